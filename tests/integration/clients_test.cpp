// Clients coming and going: admission with its callback arguments, receiving, release on
// request, on the peer's close and on a reset.
#include <algorithm>
#include <numeric>

#include "Fixture.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

using ClientsTest = ServerTest;

TEST_F(ClientsTest, EchoReturnsBlocksUnchanged) {
    echoEverything();
    ASSERT_EQ(start(2), 0);
    net::Client client;
    connect(client);
    for (std::size_t size : {1u, 100u, 1024u}) {
        std::string sent(size, '\0');
        for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>((i * 7 + size) & 0xFF);
        ASSERT_TRUE(client.sendAll(sent));
        std::string got;
        ASSERT_TRUE(client.recvExactly(size, got)) << size;
        EXPECT_EQ(got, sent) << size;
    }
}

TEST_F(ClientsTest, LargeWriteArrivesAsBlocksOfAtMost1024WithAZeroAfterShortOnes) {
    ASSERT_EQ(start(1), 0);
    net::Client client;
    connect(client);
    std::string sent(5000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('A' + i % 26);
    ASSERT_TRUE(client.sendAll(sent));
    ASSERT_TRUE(rec.waitFor([&](const std::vector<host::Event>& all) {
        int total = 0;
        for (const auto& e : all)
            if (e.kind == host::Kind::Recv) total += e.len;
        return total >= 5000;
    }));
    std::string joined;
    for (const host::Event& e : rec.of(host::Kind::Recv)) {
        EXPECT_GE(e.len, 1);
        EXPECT_LE(e.len, 1024);
        joined.append(e.text, 0, static_cast<std::size_t>(e.len));
        if (e.len < 1024) {
            EXPECT_EQ(e.text[static_cast<std::size_t>(e.len)], '\0');
        }
    }
    EXPECT_EQ(joined, sent);
    EXPECT_GE(rec.count(host::Kind::Recv), 5u);
}

TEST_F(ClientsTest, ConnectAndDisconnectReportSocketAddressAndNetworkOrderPort) {
    ASSERT_EQ(start(2), 0);
    net::Client client;
    bool free50000 = net::Listener(50000).valid();  // else any port will do
    SOCKET s = connect(client, free50000 ? 50000 : 0);
    int local = client.localPort();
    unsigned int expected = htons(static_cast<unsigned short>(local));
    auto connects = rec.of(host::Kind::Connect);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].text, "127.0.0.1");
    EXPECT_EQ(connects[0].port, expected);
    if (local == 50000) {
        EXPECT_EQ(connects[0].port, 20675u);
    }
    EXPECT_EQ(clientCount(), 1);
    EXPECT_EQ(lastSocketOnceItIs(s), s);

    client.close();
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    auto disconnects = rec.of(host::Kind::Disconnect);
    EXPECT_EQ(disconnects[0].socket, s);
    EXPECT_EQ(disconnects[0].text, "127.0.0.1");
    EXPECT_EQ(disconnects[0].port, expected);
    EXPECT_EQ(clientCount(), 0);

    // The last socket stays after the client left, and across a restart.
    ASSERT_TRUE(stop());
    ASSERT_EQ(start(1), 0);
    SOCKET last = INVALID_SOCKET;
    lib.getLast(&last);
    EXPECT_EQ(last, s);
}

TEST_F(ClientsTest, DisconnectOneThenAgainThenAll) {
    ASSERT_EQ(start(2), 0);
    net::Client a, b, c;
    SOCKET sa = connect(a);
    connect(b);
    connect(c);
    EXPECT_EQ(clientCount(), 3);

    EXPECT_EQ(lib.disconnect(sa, 0), 0);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sa);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(clientCount(), 2);

    EXPECT_EQ(lib.disconnect(sa, 0), 0);
    ASSERT_TRUE(rec.waitForLog("Error at disconnect, HashTable has a NULL item."));
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u);
    EXPECT_EQ(lib.disconnect(INVALID_SOCKET, 0), 0);
    ASSERT_TRUE(rec.waitForLog("Error at disconnect, the socket is an INVALID_SOCKET."));

    EXPECT_EQ(lib.disconnect(12345, 1), 0);  // the socket is ignored with the all flag
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 3));
    EXPECT_TRUE(b.waitClosed());
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(clientCount(), 0);
    auto trace = rec.traceLines();
    EXPECT_EQ(
        std::count(trace.begin(), trace.end(), "Error at disconnect, HashTable has a NULL item."),
        1);
}

TEST_F(ClientsTest, PeerCloseAndPeerResetReleaseTheClient) {
    ASSERT_EQ(start(2), 0);
    net::Client closing, resetting;
    SOCKET sc = connect(closing);
    SOCKET sr = connect(resetting);
    closing.close();
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sc);

    resetting.reset();
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 2));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[1].socket, sr);
    EXPECT_EQ(clientCount(), 0);
    // The failed receive is reported before the release: by the worker that took its
    // completion, or by the job thread if the reset came before the receive was posted. Wine 8,
    // which runs the Windows build's tests here, at times completes the receive of a reset
    // connection as an orderly close, which releases the client with no line.
#if !defined(_WIN32)
    auto lines = rec.logLines();
    bool reported = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("IOCP DO NOT COMPLETE! ErrorCode = ", 0) == 0 ||
               l.rfind("Error at WSARecv, disconnect the client. ErrorCode = ", 0) == 0;
    });
    EXPECT_TRUE(reported);
#endif
}

TEST_F(ClientsTest, CountAndLastSocketFollowAdmissionsAndReleases) {
    ASSERT_EQ(start(2), 0);
    std::vector<net::Client> clients(5);
    std::vector<SOCKET> sockets;
    for (auto& c : clients) {
        sockets.push_back(connect(c));
        EXPECT_EQ(lastSocketOnceItIs(sockets.back()), sockets.back());
        EXPECT_EQ(clientCount(), static_cast<int>(sockets.size()));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].close();
        ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, i + 1));
        EXPECT_EQ(clientCount(), static_cast<int>(clients.size() - i - 1));
    }
    // Reconnecting reuses the pooled contexts: the run allocated five, not ten.
    for (auto& c : clients) connect(c);
    ASSERT_TRUE(stop());
    EXPECT_TRUE(rec.hasLog("MAX CLIENT: 5."));
}

TEST_F(ClientsTest, TheNextReceiveOfAClientReleasedFromItsReceiveCallbackIsDropped) {
    // The disconnect requested inside the callback is queued before the receive job that the
    // worker queues after it; that job names a released client and must post nothing.
    const host::Exports* exports = &lib;
    rec.onEvent = [exports](const host::Event& e, const char*) {
        if (e.kind == host::Kind::Recv) exports->disconnect(e.socket, 0);
    };
    ASSERT_EQ(start(2), 0);
    for (int round = 0; round < 20; ++round) {
        net::Client client;
        connect(client);
        ASSERT_TRUE(client.sendAll("bye"));
        ASSERT_TRUE(client.waitClosed());
        ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, static_cast<std::size_t>(round) + 1));
    }
    // A later request shows that every queued job has run.
    lib.disconnect(INVALID_SOCKET, 0);
    ASSERT_TRUE(rec.waitForLog("Error at disconnect, the socket is an INVALID_SOCKET."));
    for (const std::string& line : rec.logLines()) {
        EXPECT_EQ(line.rfind("Error at WSARecv", 0), std::string::npos) << line;
        EXPECT_NE(line, "Error at disconnect, HashTable has a NULL item.");
    }
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 20u);
    EXPECT_EQ(clientCount(), 0);
}
