// Clients coming and going: admission with its callback arguments, receiving, release on
// request, on the peer's close and on a reset.
#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>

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

#if !defined(_WIN32)
namespace {

constexpr unsigned kInvalidParameter = 87;
const std::string kInvalidDisconnectLine = "Error at disconnect, the socket is an INVALID_SOCKET.";

}  // namespace

// A client that gets the descriptor of a client released before it. Linux hands a closed
// socket's descriptor out again only once the POSIX layer has let it go, after a number of
// other sockets have been closed: until a new client gets the released descriptor, each one is
// refused (its association with the port fails, and the server closes it).
class DescriptorReuseTest : public ServerTest {
protected:
    static constexpr int kMostRefused = 400;

    void TearDown() override {
        host::hold(lib, IOCPTEST_HOLD_JOBS, false);
        ServerTest::TearDown();
    }

    // Makes `action` the host's answer to each event, after the refusal of the clients that
    // admitWithDescriptor turns away.
    void setHostActions(host::Hook::Fn action) {
        const host::Exports* exports = &lib;
        rec.onEvent = [this, exports, action](const host::Event& e, const char* data) {
            if (e.kind == host::Kind::Connect && refusing.load() && e.socket != wanted.load())
                exports->fail(IOCPTEST_ASSOCIATEPORT, kInvalidParameter, 0, 1);
            if (action) action(e, data);
        };
    }

    // Admits `admitted` with the descriptor `released`; returns the server's socket for it. The
    // clients' own sockets are all made while the descriptor is still kept out of use, so that
    // none of them can take it and every lower free one is taken: the server's end of each
    // connection then gets the lowest free descriptor, and the released one as soon as it is let
    // go.
    SOCKET admitWithDescriptor(SOCKET released, net::Client& admitted) {
        std::vector<net::Client> clients(kMostRefused);
        for (net::Client& c : clients)
            if (!c.open()) return INVALID_SOCKET;
        wanted = released;
        refusing = true;
        SOCKET got = INVALID_SOCKET;
        for (net::Client& c : clients) {
            std::size_t connects = rec.count(host::Kind::Connect);
            std::size_t disconnects = rec.count(host::Kind::Disconnect);
            if (!c.connectOpened(port) || !rec.waitForCount(host::Kind::Connect, connects + 1))
                break;
            if (rec.of(host::Kind::Connect)[connects].socket == released) {
                admitted = std::move(c);
                got = released;
                break;
            }
            if (!rec.waitForCount(host::Kind::Disconnect, disconnects + 1) || !c.waitClosed())
                break;
        }
        // The next client's connect callback shows that the admission before it is complete.
        net::Client follower;
        connect(follower);
        refusing = false;
        return got;
    }

    std::size_t disconnectsOf(SOCKET s) const {
        auto all = rec.of(host::Kind::Disconnect);
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [s](const host::Event& e) { return e.socket == s; }));
    }

    // Every job queued so far has run, and none of them failed to post a receive.
    void expectNoReceiveRefused() {
        lib.disconnect(INVALID_SOCKET, 0);
        ASSERT_TRUE(rec.waitForLog(kInvalidDisconnectLine));
        for (const std::string& line : rec.logLines())
            EXPECT_NE(line.rfind("Error at WSARecv", 0), 0u) << line;
    }

    // The client is served: a block comes back from the echoing host.
    void expectEcho(net::Client& client) {
        ASSERT_TRUE(client.sendAll("ping"));
        std::string got;
        EXPECT_TRUE(client.recvExactly(4, got));
        EXPECT_EQ(got, "ping");
    }

    // Members, not locals of a test: the host's actions still run during the stop in TearDown.
    std::atomic<bool> refusing{false};
    std::atomic<SOCKET> wanted{INVALID_SOCKET};
    std::atomic<SOCKET> leaving{INVALID_SOCKET};  // the client released at its first block
    std::atomic<SOCKET> echoing{INVALID_SOCKET};  // the client whose blocks come back
};

// A receive job queued for a client that is released before the job runs belongs to that
// client's admission: the client that meanwhile got its descriptor and its pooled context has a
// receive of its own under way, and gets no second one.
TEST_F(DescriptorReuseTest, AReceiveJobOfAReleasedClientPostsNothingForTheNextClient) {
    const host::Exports* exports = &lib;
    host::Recorder* events = &rec;
    setHostActions([this, exports, events](const host::Event& e, const char* data) {
        SOCKET s = e.socket;
        if (e.kind == host::Kind::Recv && leaving.compare_exchange_strong(s, INVALID_SOCKET)) {
            // The job thread takes the release alone and is held with it: the receive job that
            // the worker queues once this callback returns comes after it.
            exports->disconnect(e.socket, 0);
            EXPECT_TRUE(events->waitForCount(host::Kind::Held, 1)) << "the job thread was not held";
        } else if (e.kind == host::Kind::Recv && e.socket == echoing.load()) {
            exports->send(e.socket, data, e.len);
        }
    });
    ASSERT_EQ(start(1), 0);
    net::Client first;
    SOCKET s = connect(first);
    leaving = s;
    // The admission has queued the first receive once the last socket names the client; once a
    // request queued after that has run, the receive is under way and no job waits.
    ASSERT_EQ(lastSocketOnceItIs(s), s);
    lib.disconnect(INVALID_SOCKET, 0);
    ASSERT_TRUE(rec.waitForLog(kInvalidDisconnectLine));
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    ASSERT_TRUE(first.sendAll("last"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
    // Let the release run; the job thread is held again before the receive job runs.
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 2));
    ASSERT_EQ(disconnectsOf(s), 1u);

    net::Client next;
    ASSERT_EQ(admitWithDescriptor(s, next), s) << "the descriptor did not come back";
    echoing = s;
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    expectNoReceiveRefused();
    EXPECT_EQ(disconnectsOf(s), 1u) << "the next client was released";
    expectEcho(next);
    ASSERT_TRUE(stop());
    // The released client's context went to the next client; the follower needed one of its own.
    EXPECT_TRUE(rec.hasLog("MAX CLIENT: 2.")) << "the next client did not get the pooled context";
}

// A completion of a client released meanwhile, taken off the port only after a new client has
// its descriptor, is not the new client's: it is not delivered as its data, and the new client
// is not released.
TEST_F(DescriptorReuseTest, ALateReceiveOfAReleasedClientIsNotTheNextClientsData) {
    const host::Exports* exports = &lib;
    setHostActions([this, exports](const host::Event& e, const char* data) {
        if (e.kind == host::Kind::Recv && e.socket == echoing.load())
            exports->send(e.socket, data, e.len);
    });
    struct Release {
        const host::Exports& lib;
        ~Release() { host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false); }
    } release{lib};
    ASSERT_EQ(start(1), 0);
    net::Client first;
    SOCKET s = connect(first);
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, true);
    // The only worker takes the receive's completion off the port and stops before it hands it
    // on; the client is released meanwhile.
    ASSERT_TRUE(first.sendAll("late"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
    lib.disconnect(s, 0);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.count(host::Kind::Recv), 0u);

    net::Client next;
    ASSERT_EQ(admitWithDescriptor(s, next), s) << "the descriptor did not come back";
    std::size_t admitted = rec.events().size();
    echoing = s;
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
    expectEcho(next);
    expectNoReceiveRefused();
    EXPECT_EQ(disconnectsOf(s), 1u) << "the next client was released";
    auto events = rec.events();
    std::vector<std::string> received;
    for (std::size_t i = admitted; i < events.size(); ++i)
        if (events[i].kind == host::Kind::Recv && events[i].socket == s)
            received.push_back(events[i].text.substr(0, static_cast<std::size_t>(events[i].len)));
    EXPECT_EQ(received, std::vector<std::string>{"ping"});
}

// The sweep judges a client idle and queues its disconnect; before the job runs, the client leaves
// and a new one, idle-looking too, is admitted with its descriptor. The job acts on the admission
// it judged, which is gone, and the new client stays.
TEST_F(DescriptorReuseTest, ASweepsDisconnectOfAReleasedClientLeavesTheNextClientWithItsSocket) {
    constexpr unsigned int kSurvival = 60000;
    const unsigned int idleSince = 1000, judged = idleSince + kSurvival + 1;
    setHostActions([this](const host::Event& e, const char* data) {
        if (e.kind == host::Kind::Recv && e.socket == echoing.load())
            lib.send(e.socket, data, e.len);
    });
    lib.freezeClock(1, idleSince);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client leaver, busy, marker, spare;
    SOCKET s = connect(leaver);
    connect(busy);
    connect(marker);
    connect(spare);
    expectNoReceiveRefused();  // every receive is under way

    // As in the sweep's tests: the job thread held with the batch after the one that swept.
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    lib.disconnect(INVALID_SOCKET, 0);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
    lib.freezeClock(1, judged);
    ASSERT_TRUE(busy.sendAll("p"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 1));
    ASSERT_TRUE(marker.sendAll("m"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 2));
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 2));
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 3));

    leaver.close();
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    // The only worker, done with the release, is held with the next block it takes: while the
    // clock goes back, no handling asks for a sweep.
    struct Release {
        const host::Exports& lib;
        ~Release() { host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false); }
    } release{lib};
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, true);
    ASSERT_TRUE(spare.sendAll("s"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 4));
    // Admitted at the judged client's time, the next client is as idle as that one was.
    lib.freezeClock(1, idleSince);
    net::Client next;
    ASSERT_EQ(admitWithDescriptor(s, next), s) << "the descriptor did not come back";
    lib.freezeClock(1, judged);
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 3));
    echoing = s;
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    expectNoReceiveRefused();
    EXPECT_EQ(disconnectsOf(s), 1u) << "the next client was released";
    expectEcho(next);
}
// Sends that waited for a client that leaves go back to the job list and are refused in turn, as
// requests of the admission that left: a new client that has the descriptor by the time they run
// gets none of their bytes.
TEST_F(DescriptorReuseTest, WaitingSendsOfAReleasedClientReachNoClientThatTookItsDescriptor) {
    setHostActions([](const host::Event&, const char*) {});
    ASSERT_EQ(start(1), 0);
    net::Client slow;
    const SOCKET s = connectNonReader(slow);
    ASSERT_NE(s, INVALID_SOCKET);
    const std::string block(1024, 'x');
    for (int i = 0; i < 3000; ++i) lib.send(s, block.data(), 1024);
    expectNoReceiveRefused();  // every request has been tried: most wait for the client

    // The job thread held, the client leaves (released by the worker): its waiting sends are in
    // the job list, behind the batch that the job thread holds.
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    lib.disconnect(INVALID_SOCKET, 0);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
    slow.reset();
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));

    net::Client next;
    ASSERT_EQ(admitWithDescriptor(s, next), s) << "the descriptor did not come back";
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    lib.send(s, "MARK", 4);
    std::string got;
    ASSERT_TRUE(next.recvExactly(4, got));
    EXPECT_EQ(got, "MARK") << "the new client got bytes of the one that left";
    EXPECT_EQ(disconnectsOf(s), 1u) << "the next client was released";
}
#endif
