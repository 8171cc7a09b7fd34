// Failures of the admission and I/O paths, made through the test seam: each is reported with its
// line, leaves the count, the last socket and the pool right, and the next client is served.
#include "Server.h"

namespace rel {
namespace {

constexpr unsigned kOutOfMemory = 14;  // ERROR_OUTOFMEMORY, not the layer's own default of 8
constexpr unsigned kInvalidParameter = 87;
constexpr unsigned kReset = 10054;  // WSAECONNRESET

using Faults = ServerRun;

// Each of the four blocks of a new context in turn; every run starts with an empty pool, so
// the admission has to allocate, and ends with exactly the one context of the good client.
TEST_F(Faults, EachBlockOfANewContextFailingDropsOnlyThatClient) {
    SOCKET last = lastSocket();
    for (int block = 0; block < 4; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        t.install(lib);
        echo();
        ASSERT_EQ(start(), 0);
        lib.fail(IOCPTEST_GLOBALALLOC, kOutOfMemory, block, 1);
        net::Client refused;
        ASSERT_TRUE(refused.connect(port));
        EXPECT_TRUE(logged("Error at addClientContext, GlobalAlloc fault. ErrorCode = 14"));
        EXPECT_TRUE(refused.waitClosed()) << "the accepted socket stays open";
        EXPECT_EQ(t.figures().connects, 0u);
        EXPECT_EQ(clientCount(), 0);
        EXPECT_EQ(lastSocket(), last) << "a failed admission is no admission";

        EXPECT_TRUE(serves());
        last = lastSocket();
        EXPECT_EQ(last, t.figures().lastConnected);
        ASSERT_TRUE(stop());
        EXPECT_EQ(t.figures().maxClientLine, 1) << "blocks of the failed admission kept";
    }
}

// The admission is undone after the connect callback: the host sees the pair, and the context
// goes to the pool, where the next client finds it.
TEST_F(Faults, AssociationFailureUndoesTheAdmissionAndRecyclesTheContext) {
    echo();
    ASSERT_EQ(start(), 0);
    SOCKET last = lastSocket();
    lib.fail(IOCPTEST_ASSOCIATEPORT, kInvalidParameter, 0, 1);
    net::Client refused;
    ASSERT_TRUE(refused.connect(port));
    EXPECT_TRUE(logged("Error at addClientContext, CreateIoCompletionPort fault. ErrorCode = 87"));
    EXPECT_TRUE(disconnected(1));
    EXPECT_TRUE(refused.waitClosed());
    Figures f = t.figures();
    EXPECT_EQ(f.connects, 1u);
    EXPECT_EQ(f.disconnects, 1u);
    EXPECT_EQ(clientCount(), 0);
    EXPECT_EQ(lastSocket(), last) << "an undone admission is no admission";

    EXPECT_TRUE(serves());
    ASSERT_TRUE(stop());
    EXPECT_EQ(t.figures().maxClientLine, 1);
}

TEST_F(Faults, AcceptFailureDropsTheConnectionAndTheListenerGoesOn) {
    echo();
    ASSERT_EQ(start(), 0);
    lib.fail(IOCPTEST_ACCEPT, kReset, 0, 1);
    net::Client dropped;
    ASSERT_TRUE(dropped.connect(port));
    EXPECT_TRUE(logged("Error at accept. ErrorCode = 10054"));
    EXPECT_TRUE(dropped.waitClosed());
    EXPECT_EQ(t.figures().connects, 0u);
    EXPECT_TRUE(serves());
    ASSERT_TRUE(stop());
    EXPECT_EQ(t.figures().maxClientLine, 1);
}

// The first receive of a client, and the one after its first data. The host does not answer
// the victim: a send of its in flight when it is released would keep its context from the next
// client until that completion came.
TEST_F(Faults, ReceiveThatCannotBePostedDisconnectsTheClient) {
    ASSERT_EQ(start(), 0);
    for (int skip = 0; skip < 2; ++skip) {
        SCOPED_TRACE("receive " + std::to_string(skip));
        t.setAction(nullptr);
        std::uint64_t disconnects = t.figures().disconnects;
        lib.fail(IOCPTEST_WSARECV, kReset, skip, 1);
        net::Client victim;
        SOCKET s = admit(victim);
        ASSERT_NE(s, INVALID_SOCKET);
        if (skip == 1) {
            EXPECT_TRUE(victim.sendAll("one"));
            EXPECT_TRUE(t.waitUntil([&](const Tracker& x) { return x.client(s).recvBytes == 3; }));
        }
        EXPECT_TRUE(logged("Error at WSARecv, disconnect the client. ErrorCode = 10054", skip + 1));
        EXPECT_TRUE(disconnected(disconnects + 1));
        EXPECT_TRUE(victim.waitClosed());
        EXPECT_EQ(clientCount(), 0);
        echo();
        EXPECT_TRUE(serves());
    }
    ASSERT_TRUE(stop());
    EXPECT_EQ(t.figures().maxClientLine, 1) << "a released context was not reused";
}

// The failing send is made from the receive callback, as an echoing host makes it: it is queued
// before the client's next receive, which is then never posted, so the release leaves no
// operation of the context under way and the next client may have it at once.
TEST_F(Faults, SendThatCannotBePostedDisconnectsTheClientAndLaterSendsAreRefused) {
    ASSERT_EQ(start(), 0);
    net::Client victim;
    SOCKET s = admit(victim);
    ASSERT_NE(s, INVALID_SOCKET);
    lib.fail(IOCPTEST_WSASEND, kReset, 0, 1);
    echo();
    EXPECT_TRUE(victim.sendAll("lost"));
    EXPECT_TRUE(logged("Error at WSASend. ErrorCode = 10054"));
    EXPECT_TRUE(disconnected(1));
    EXPECT_TRUE(victim.waitClosed());
    EXPECT_EQ(clientCount(), 0);
    EXPECT_EQ(t.figures().sends, 0u) << "a send callback for a send that was never posted";
    lib.send(s, "late", 4);
    EXPECT_TRUE(logged(
        "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map."));
    EXPECT_TRUE(serves());
    ASSERT_TRUE(stop());
    EXPECT_EQ(t.figures().maxClientLine, 1);
}

// The send fails in its I/O, after the call: on POSIX its completion brings the failure, and the
// client is released as for a failed receive (on Windows the call itself fails, with its own
// line). The host sends three blocks per receive: the two behind the failing one wait for its
// record and are refused after the release, each with its line, as requests for a client that
// left.
TEST_F(Faults, SendThatFailsAfterItWasPostedReleasesTheClient) {
    ASSERT_EQ(start(), 0);
    net::Client victim;
    SOCKET s = admit(victim);
    ASSERT_NE(s, INVALID_SOCKET);
    lib.fail(IOCPTEST_SENDIO, 0, 0, 1);
    const host::Exports* exports = &lib;
    t.setAction([exports](Cb cb, SOCKET c, const char* data, unsigned len) {
        if (cb != Cb::Recv) return;
        for (int i = 0; i < 3; ++i) exports->send(c, data, static_cast<int>(len));
    });
    EXPECT_TRUE(victim.sendAll("lost"));
    const std::string completionFailed = shapeOf("IOCP DO NOT COMPLETE! ErrorCode = 64");
    const std::string callFailed = shapeOf("Error at WSASend. ErrorCode = 10058");
    EXPECT_TRUE(t.waitUntil([&](const Tracker& x) {
        return x.logCount(completionFailed) + x.logCount(callFailed) > 0;
    }));
#if !defined(_WIN32)
    EXPECT_EQ(t.logCount(callFailed), 0u) << "the failure came in the call";
#endif
    EXPECT_TRUE(disconnected(1));
    EXPECT_TRUE(victim.waitClosed());
    EXPECT_EQ(clientCount(), 0);
    EXPECT_TRUE(logged(
        "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.", 2));
    EXPECT_EQ(t.figures().sends, 0u) << "a send callback for a send that failed";
    EXPECT_EQ(lastSocket(), s);
    echo();
    EXPECT_TRUE(serves());
    ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace rel
