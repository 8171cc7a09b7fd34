// The completion port and overlapped sockets as the server uses them, on the platform seam: on
// Windows the real API, on POSIX our own layer, which must behave the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Net.h"
#include "platform.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <tuple>

#include "Signals.h"
#endif

namespace {

constexpr DWORD kWait = 5000;  // ms; a packet that should come comes at once

// What a closesocket does to an operation under way on the socket. Windows aborts a pending
// receive with 995 and fails a blocked accept with WSAEINTR, and so does our POSIX layer; wine 8,
// which runs the Windows build's tests here, gives 676 and 995 instead.
#if defined(_WIN32)
constexpr DWORD kWineReceiveClosed = 676;
bool abortedByClose(DWORD code) {
    return code == ERROR_OPERATION_ABORTED || code == kWineReceiveClosed;
}
bool acceptEndedByClose(int code) {
    return code == WSAEINTR || code == WSA_OPERATION_ABORTED;
}
#else
bool abortedByClose(DWORD code) {
    return code == ERROR_OPERATION_ABORTED;
}
bool acceptEndedByClose(int code) {
    return code == WSAEINTR;
}
#endif

struct Packet {
    BOOL ok = FALSE;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    DWORD error = 0;
};

Packet wait(HANDLE port, DWORD ms = kWait) {
    Packet p;
    p.ok = native::GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.ov, ms);
    p.error = p.ok ? 0 : native::GetLastError();
    return p;
}

// Waits until the socket has data to read (at most 5 s).
bool readable(SOCKET s) {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{5, 0};
    return select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    pollfd p{static_cast<int>(s), POLLIN, 0};
    return ::poll(&p, 1, 5000) > 0;
#endif
}

int localPortOf(SOCKET s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
#if defined(_WIN32)
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
#else
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), &len);
#endif
    return ntohs(addr.sin_port);
}

struct Op {
    OVERLAPPED ov{};
    char buf[1024]{};
    WSABUF wsabuf{sizeof buf, buf};
};

// A port, a listening socket of the platform, and one accepted connection with its client.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(native::WSAStartup(0x0202, &data), 0);
        port = native::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
        listener = listenOn(0);
        ASSERT_NE(listener, INVALID_SOCKET);
    }

    void TearDown() override {
        if (server != INVALID_SOCKET) native::closesocket(server);
        if (listener != INVALID_SOCKET) native::closesocket(listener);
        native::CloseHandle(port);
        native::WSACleanup();
    }

    SOCKET listenOn(int wanted) {
        SOCKET s = native::WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<unsigned short>(wanted));
        if (native::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            native::listen(s, 20) != 0) {
            lastError = native::WSAGetLastError();
            native::closesocket(s);
            return INVALID_SOCKET;
        }
        listenPort = localPortOf(s);
        return s;
    }

    // Connects `client` and accepts it as `server`, associated with the port under `key`.
    void acceptClient(ULONG_PTR key = 42) {
        ASSERT_TRUE(client.connect(listenPort));
        sockaddr_in peer{};
        int len = sizeof peer;
        server = native::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_NE(server, INVALID_SOCKET);
        EXPECT_EQ(len, 16);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(peer.sin_port), client.localPort());
        ASSERT_EQ(native::CreateIoCompletionPort(reinterpret_cast<HANDLE>(server), port, key, 0),
                  port);
    }

    int recv(Op& op) {
        DWORD got = 0, flags = 0;
        return native::WSARecv(server, &op.wsabuf, 1, &got, &flags, &op.ov, nullptr);
    }

#if !defined(_WIN32)
    // The accepted socket's send buffer at its smallest, so that a large send is taken in parts.
    void shrinkSendBuffer() {
        int small = 4096;
        ::setsockopt(static_cast<int>(server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }

    // For a send under way that fills the buffers: no completion comes while the reader makes no
    // room; then a port's thread waits for it while the client reads `chunk` bytes at a time, and
    // the send completes once, as `ov`'s, with every byte in order.
    void expectTakenInParts(const std::string& expected, std::size_t chunk, OVERLAPPED* ov) {
        EXPECT_EQ(wait(port, 100).error, WAIT_TIMEOUT);
        auto completion = std::async(std::launch::async, [this] { return wait(port); });
        std::string got, part;
        while (got.size() < expected.size() &&
               client.recvExactly(std::min(chunk, expected.size() - got.size()), part))
            got += part;
        EXPECT_TRUE(got == expected) << "received " << got.size() << " bytes, not the ones sent";
        Packet p = completion.get();
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.ov, ov);
        EXPECT_EQ(p.bytes, expected.size());
    }
#endif

    HANDLE port = nullptr;
    SOCKET listener = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    int listenPort = 0;
    int lastError = 0;
    net::Client client;
};

}  // namespace

TEST_F(PortTest, WaitTimesOutWithNoPacket) {
    auto before = std::chrono::steady_clock::now();
    Packet p = wait(port, 50);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, WAIT_TIMEOUT);
    EXPECT_EQ(p.ov, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(45));
}

TEST_F(PortTest, PostedPacketsArriveAsPosted) {
    Op op;
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 0xFFFFFFFFu, 0, nullptr));
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 7, 99, &op.ov));
    Packet stop = wait(port);
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.bytes, 0xFFFFFFFFu);
    EXPECT_EQ(stop.key, 0u);
    EXPECT_EQ(stop.ov, nullptr);
    Packet p = wait(port);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.bytes, 7u);
    EXPECT_EQ(p.key, 99u);
    EXPECT_EQ(p.ov, &op.ov);
}

TEST_F(PortTest, ReceiveCompletesThroughThePortAtOnceOrLater) {
    acceptClient();
    // Data already there: the call succeeds at once (Windows) or leaves the receive to the
    // port's threads (our POSIX layer); either way the packet is queued.
    ASSERT_TRUE(client.sendAll("early"));
    ASSERT_TRUE(readable(server));
    Op first;
    int r = recv(first);
    ASSERT_TRUE(r == 0 || native::WSAGetLastError() == WSA_IO_PENDING);
    Packet p = wait(port);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.key, 42u);
    EXPECT_EQ(p.ov, &first.ov);
    EXPECT_EQ(std::string(first.buf, p.bytes), "early");

    // No data yet: pending, completed when the data comes.
    Op second;
    ASSERT_EQ(recv(second), SOCKET_ERROR);
    ASSERT_EQ(native::WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_FALSE(HasOverlappedIoCompleted(&second.ov));
    ASSERT_TRUE(client.sendAll("later"));
    p = wait(port);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &second.ov);
    EXPECT_EQ(std::string(second.buf, p.bytes), "later");
    EXPECT_TRUE(HasOverlappedIoCompleted(&second.ov));
}

TEST_F(PortTest, OrderlyCloseCompletesTheReceiveWithZeroBytes) {
    acceptClient();
    Op op;
    ASSERT_EQ(recv(op), SOCKET_ERROR);
    client.close();
    Packet p = wait(port);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(p.ov, &op.ov);
}

TEST_F(PortTest, ResetFailsThePendingReceive) {
    acceptClient();
    Op op;
    ASSERT_EQ(recv(op), SOCKET_ERROR);
    client.reset();
    Packet p = wait(port);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.ov, &op.ov);
    EXPECT_EQ(p.error, ERROR_NETNAME_DELETED);
}

TEST_F(PortTest, ClosingTheSocketAbortsItsPendingReceive) {
    acceptClient();
    Op op;
    ASSERT_EQ(recv(op), SOCKET_ERROR);
    native::closesocket(server);
    server = INVALID_SOCKET;
    Packet p = wait(port);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.ov, &op.ov);
    EXPECT_TRUE(abortedByClose(p.error)) << p.error;
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(PortTest, CancelIoCancelsOnlyTheCallingThreadsOperations) {
    acceptClient();
    Op op;
    ASSERT_EQ(recv(op), SOCKET_ERROR);
    std::thread other([&] { native::CancelIo(reinterpret_cast<HANDLE>(server)); });
    other.join();
    EXPECT_EQ(wait(port, 50).error, WAIT_TIMEOUT);
    native::CancelIo(reinterpret_cast<HANDLE>(server));
    Packet p = wait(port);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.ov, &op.ov);
    EXPECT_EQ(p.error, ERROR_OPERATION_ABORTED);
}

// A take of several packets hands each one out as a lone wait would: in order, and a failed
// operation's with the code that GetLastError reads after GetQueuedCompletionStatus for it.
TEST_F(PortTest, PacketsTakenTogetherComeAsLoneWaitsGiveThem) {
    acceptClient();
    Op posted, aborted;
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 7, 99, &posted.ov));
    ASSERT_EQ(recv(aborted), SOCKET_ERROR);
    native::CancelIo(reinterpret_cast<HANDLE>(server));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!HasOverlappedIoCompleted(&aborted.ov) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();  // Windows may complete the cancellation a little later
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 0xFFFFFFFFu, 0, nullptr));

    std::vector<os::Completion> got;
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        os::Completion taken[4];
        ULONG count = os::takeCompletions(port, taken, 100);
        for (ULONG i = 0; i < count; ++i)
            if (taken[i].ok || taken[i].ov != nullptr) got.push_back(taken[i]);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].bytes, 7u);
    EXPECT_EQ(got[0].key, 99u);
    EXPECT_EQ(got[0].ov, &posted.ov);
    EXPECT_FALSE(got[1].ok);
    EXPECT_EQ(got[1].code, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(got[1].bytes, 0u);
    EXPECT_EQ(got[1].key, 42u);
    EXPECT_EQ(got[1].ov, &aborted.ov);
    EXPECT_TRUE(got[2].ok);
    EXPECT_EQ(got[2].bytes, 0xFFFFFFFFu);
    EXPECT_EQ(got[2].ov, nullptr);
}

// Receives that wait for data hold no thread of the port: a packet queued behind the receives
// of many sockets is handed out at once.
TEST_F(PortTest, APacketBehindManyReceivesThatWaitForDataComesAtOnce) {
    constexpr int kSockets = 12;
    std::vector<net::Client> clients(kSockets);
    std::vector<SOCKET> accepted;
    for (auto& c : clients) {
        ASSERT_TRUE(c.connect(listenPort));
        sockaddr_in peer{};
        int len = sizeof peer;
        SOCKET s = native::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_NE(s, INVALID_SOCKET);
        accepted.push_back(s);
        ASSERT_EQ(native::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 7, 0), port);
    }
    os::Completion taken[4];
    os::takeCompletions(port, taken, 50);  // what the new sockets' readiness gives, if anything
    std::vector<Op> ops(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        DWORD got = 0, flags = 0;
        ASSERT_EQ(
            native::WSARecv(accepted[i], &ops[i].wsabuf, 1, &got, &flags, &ops[i].ov, nullptr),
            SOCKET_ERROR);
    }
    Op posted;
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 7, 99, &posted.ov));
    auto before = std::chrono::steady_clock::now();
    ULONG count = os::takeCompletions(port, taken, kWait);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(taken[0].ov, &posted.ov);
    for (SOCKET s : accepted) native::closesocket(s);
}

// A posted packet is a message to the one thread that takes it (the server's stop): a take
// ends with it, and what is queued behind it goes to the next take.
TEST_F(PortTest, APostedPacketIsTheLastOfItsTake) {
    Op first, second;
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 0xFFFFFFFFu, 0, nullptr));
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 7, 99, &first.ov));
    ASSERT_TRUE(native::PostQueuedCompletionStatus(port, 8, 99, &second.ov));
    for (OVERLAPPED* expected : {static_cast<OVERLAPPED*>(nullptr), &first.ov, &second.ov}) {
        os::Completion taken[4];
        ASSERT_EQ(os::takeCompletions(port, taken, kWait), 1u);
        EXPECT_TRUE(taken[0].ok);
        EXPECT_EQ(taken[0].ov, expected);
    }
}

TEST_F(PortTest, SendCompletesThroughThePortWithItsByteCount) {
    acceptClient();
    Op op;
    std::memcpy(op.buf, "0123456789", 10);
    op.wsabuf.len = 10;
    DWORD sent = 0;
    int r = native::WSASend(server, &op.wsabuf, 1, &sent, 0, &op.ov, nullptr);
    EXPECT_TRUE(r == 0 || native::WSAGetLastError() == WSA_IO_PENDING);
    Packet p = wait(port);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.ov, &op.ov);
    EXPECT_EQ(p.bytes, 10u);
    std::string got;
    ASSERT_TRUE(client.recvExactly(10, got));
    EXPECT_EQ(got, "0123456789");
}

TEST_F(PortTest, ClosingTheListeningSocketWakesABlockedAccept) {
    std::atomic<SOCKET> accepted{0};
    std::atomic<int> error{0};
    std::thread blocked([&] {
        sockaddr_in peer{};
        int len = sizeof peer;
        accepted = native::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        error = native::WSAGetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block; not a sync
    native::closesocket(listener);
    listener = INVALID_SOCKET;
    blocked.join();
    EXPECT_EQ(accepted.load(), INVALID_SOCKET);
    EXPECT_TRUE(acceptEndedByClose(error.load())) << error.load();
}

TEST_F(PortTest, APortHeldByAListenerRefusesBindButTimeWaitDoesNot) {
    // Connections closed by the server side stay in TIME_WAIT on its port.
    acceptClient();
    native::closesocket(server);
    server = INVALID_SOCKET;
    EXPECT_TRUE(client.waitClosed());
    int held = listenPort;
    EXPECT_EQ(listenOn(held), INVALID_SOCKET);
    EXPECT_EQ(lastError, WSAEADDRINUSE);
    native::closesocket(listener);
    listener = listenOn(held);
    EXPECT_NE(listener, INVALID_SOCKET) << lastError;
}

TEST_F(PortTest, AReusedDescriptorIsNotTouchedByItsPredecessorsOperations) {
    acceptClient(1);
    Op old;
    ASSERT_EQ(recv(old), SOCKET_ERROR);
    SOCKET oldSocket = server;
    native::closesocket(server);
    Packet aborted = wait(port);
    EXPECT_EQ(aborted.ov, &old.ov);
    net::Client oldClient = std::move(client);
    acceptClient(2);  // on POSIX the new socket gets the lowest free descriptor: the old one
    if (server != oldSocket) GTEST_LOG_(INFO) << "descriptor not reused here";
    Op fresh;
    ASSERT_EQ(recv(fresh), SOCKET_ERROR);
    ASSERT_TRUE(oldClient.sendAll("to the old one"));
    ASSERT_TRUE(client.sendAll("new"));
    Packet p = wait(port);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.key, 2u);
    EXPECT_EQ(p.ov, &fresh.ov);
    EXPECT_EQ(std::string(fresh.buf, p.bytes), "new");
    EXPECT_STREQ(old.buf, "");
}

TEST_F(PortTest, ASendThatFailsAfterItWasPostedCompletesWithItsCode) {
    acceptClient();
    // More than the socket buffers hold for a client that does not read: the send stays pending
    // until the reset fails it. No receive is under way, so the failure is the send's alone.
    std::vector<char> big(16 << 20, 'x');
    WSABUF wsabuf{static_cast<unsigned long>(big.size()), big.data()};
    OVERLAPPED ov{};
    DWORD sent = 0;
    ASSERT_EQ(native::WSASend(server, &wsabuf, 1, &sent, 0, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(native::WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(wait(port, 100).error, WAIT_TIMEOUT) << "a send larger than the buffers completed";
    client.reset();
    Packet p = wait(port);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.ov, &ov);
    EXPECT_EQ(p.key, 42u);
    EXPECT_NE(p.error, 0u);
#if !defined(_WIN32)
    EXPECT_EQ(p.error, ERROR_NETNAME_DELETED);
#endif
    EXPECT_LT(p.bytes, big.size());
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
}

TEST_F(PortTest, AReceiveAfterAResetThatThePortSawFailsInTheCall) {
    acceptClient();
    client.reset();
    EXPECT_EQ(wait(port, 100).error, WAIT_TIMEOUT);  // meanwhile the port sees the reset
    Op op;
    int r = recv(op);
    int error = native::WSAGetLastError();
#if defined(_WIN32)
    // Wine 8, which runs the Windows build's tests here, completes the receive of a reset
    // connection as an orderly close instead.
    if (r == 0 || error == WSA_IO_PENDING) {
        Packet p = wait(port);
        EXPECT_EQ(p.ov, &op.ov);
        EXPECT_TRUE(!p.ok || p.bytes == 0);
        return;
    }
#endif
    EXPECT_EQ(r, SOCKET_ERROR);
    EXPECT_EQ(error, WSAECONNRESET);
    EXPECT_EQ(wait(port, 100).error, WAIT_TIMEOUT) << "a call that failed also queued a packet";
}

#if !defined(_WIN32)
// Linux gives a new socket the lowest free descriptor; the layer keeps a closed socket's value
// from the next sockets for as long as Windows would, and then lets it go.
TEST_F(PortTest, AClosedDescriptorStaysOutOfUseForTheNextRetiredCloses) {
    SOCKET closed = native::WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(closed, INVALID_SOCKET);
    native::closesocket(closed);
    for (std::size_t i = 0; i < native::kRetiredDescriptors; ++i) {
        SOCKET next = native::WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        ASSERT_NE(next, INVALID_SOCKET);
        ASSERT_NE(next, closed) << "handed out again after " << i << " later closes";
        native::closesocket(next);
    }
    EXPECT_EQ(::fcntl(static_cast<int>(closed), F_GETFD), -1)
        << "still held after " << native::kRetiredDescriptors;
}
#endif

// Every overlapped call on a socket that is closed fails in the call, with no packet.
TEST_F(PortTest, ReceiveAndSendOnAClosedSocketFailInTheCall) {
    acceptClient();
    native::closesocket(server);
    Op op;
    DWORD got = 0, flags = 0;
    EXPECT_EQ(native::WSARecv(server, &op.wsabuf, 1, &got, &flags, &op.ov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(native::WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(native::WSASend(server, &op.wsabuf, 1, &got, 0, &op.ov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(native::WSAGetLastError(), WSAENOTSOCK);
    server = INVALID_SOCKET;
    EXPECT_EQ(wait(port, 50).error, WAIT_TIMEOUT);
}

// A second close of a socket fails like a call on any value that is no open socket, and closes
// nothing. On POSIX the number goes to the next descriptor opened once the layer lets it go: a
// second close taken for a first would retire it twice, and the layer would later close the
// descriptor of its new owner.
TEST_F(PortTest, ASecondCloseOfASocketFailsAndClosesNoOtherDescriptor) {
    SOCKET s = native::WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(native::closesocket(s), 0);
    EXPECT_EQ(native::closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(native::WSAGetLastError(), WSAENOTSOCK);
#if !defined(_WIN32)
    auto closeAnother = [] {
        SOCKET next = native::WSASocket(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        return next != INVALID_SOCKET && native::closesocket(next) == 0;
    };
    int fd = static_cast<int>(s);
    for (std::size_t i = 0; i < 2 * native::kRetiredDescriptors && ::fcntl(fd, F_GETFD) != -1; ++i)
        ASSERT_TRUE(closeAnother());
    ASSERT_EQ(::fcntl(fd, F_GETFD), -1) << "the closed socket's number was never let go";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(ends[0], fd) << "the lowest free descriptor was not the one let go";
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    // As many closes again as the layer keeps retired: none of them reaches the pipe.
    for (std::size_t i = 0; i <= native::kRetiredDescriptors; ++i) ASSERT_TRUE(closeAnother());
    char c = 0;
    bool usable = ::read(fd, &c, 1) == 1 && c == 'x';
    EXPECT_TRUE(usable) << "the pipe that took the closed socket's number was closed";
    if (usable) ::close(ends[0]);  // otherwise the number is no longer the pipe's
    ::close(ends[1]);
#endif
}

#if !defined(_WIN32)
// One send per socket is under way at a time (all that the server posts): a second one while
// the first waits for room fails in the call, and the first still completes whole.
TEST_F(PortTest, ASecondSendWhileOneIsUnderWayFailsWithNoBuffers) {
    acceptClient();
    std::vector<char> big(4 << 20, 'x');
    WSABUF buf{static_cast<unsigned long>(big.size()), big.data()};
    OVERLAPPED first{}, second{};
    DWORD sent = 0;
    ASSERT_EQ(native::WSASend(server, &buf, 1, &sent, 0, &first, nullptr), SOCKET_ERROR);
    ASSERT_EQ(native::WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(native::WSASend(server, &buf, 1, &sent, 0, &second, nullptr), SOCKET_ERROR);
    EXPECT_EQ(native::WSAGetLastError(), WSAENOBUFS);
    // The port's threads perform the send (a waiting one), the client reads it all.
    auto completion = std::async(std::launch::async, [this] { return wait(port); });
    std::string got;
    ASSERT_TRUE(client.recvExactly(big.size(), got));
    Packet p = completion.get();
    EXPECT_EQ(p.ov, &first);
    EXPECT_EQ(p.bytes, big.size());
}

// A send larger than the socket's buffers is written in parts as the slow reader makes room,
// and completes once, with every byte, in order.
TEST_F(PortTest, ASendThatTheKernelTakesInPartsCompletesWhole) {
    acceptClient();
    shrinkSendBuffer();
    std::string bytes(256 << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    WSABUF buf{static_cast<unsigned long>(bytes.size()), bytes.data()};
    OVERLAPPED ov{};
    DWORD sent = 0;
    ASSERT_EQ(native::WSASend(server, &buf, 1, &sent, 0, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(native::WSAGetLastError(), WSA_IO_PENDING);
    // A port's thread performs the first part, which fills the buffers; the rest waits for room
    // that the reader makes a little at a time.
    expectTakenInParts(bytes, 4096, &ov);
}

// A gather send larger than the socket's buffers is written in parts that end inside buffers
// and across their boundaries (odd sizes, an empty one among them, more buffers than one system
// call takes), and completes once with every byte in order. Each byte is a function of its place
// in the stream, so that a part resumed from the wrong place inside a buffer shows. The WSABUF
// array is the caller's only during the call, as with Winsock: it is overwritten right after.
TEST_F(PortTest, AGatherSendTakenInPartsCompletesWholeAndInOrder) {
    acceptClient();
    shrinkSendBuffer();
    constexpr std::size_t kBuffers = 100;
    std::vector<std::string> parts(kBuffers);
    std::string expected;
    for (std::size_t i = 0; i < kBuffers; ++i) {
        parts[i].resize(i == 7 ? 0 : 1 + (i * 977) % 10007);
        for (char& c : parts[i]) {
            std::uint32_t at = static_cast<std::uint32_t>(expected.size());
            c = static_cast<char>((at * 2654435761u) >> 24);
            expected += c;
        }
    }
    std::vector<WSABUF> bufs(kBuffers);
    for (std::size_t i = 0; i < kBuffers; ++i)
        bufs[i] = {static_cast<unsigned long>(parts[i].size()), parts[i].data()};
    OVERLAPPED ov{};
    DWORD sent = 0;
    ASSERT_EQ(native::WSASend(server, bufs.data(), kBuffers, &sent, 0, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(native::WSAGetLastError(), WSA_IO_PENDING);
    std::fill(bufs.begin(), bufs.end(), WSABUF{0, nullptr});
    expectTakenInParts(expected, 1000, &ov);
}

// The receives and sends that a thread starts inside a wake-up batch are performed by that
// thread when the batch ends, with no thread waiting on the port: their completions are queued
// by then, a failure's with its code.
TEST_F(PortTest, TheEndOfAWakeupBatchPerformsTheOperationsStartedInIt) {
    acceptClient();
    Op send, receive;
    std::memcpy(send.buf, "ping", 4);
    send.wsabuf.len = 4;
    ASSERT_TRUE(client.sendAll("pong"));
    DWORD sent = 0;
    native::BeginWakeupBatch();
    ASSERT_EQ(native::WSASend(server, &send.wsabuf, 1, &sent, 0, &send.ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(recv(receive), SOCKET_ERROR);
    EXPECT_FALSE(HasOverlappedIoCompleted(&send.ov)) << "performed before the batch ended";
    native::EndWakeupBatch();
    EXPECT_TRUE(HasOverlappedIoCompleted(&send.ov));
    EXPECT_TRUE(HasOverlappedIoCompleted(&receive.ov));
    std::string got;
    ASSERT_TRUE(client.recvExactly(4, got));
    EXPECT_EQ(got, "ping");
    std::vector<OVERLAPPED*> completed;
    for (int i = 0; i < 2; ++i) {
        Packet p = wait(port, 0);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.bytes, 4u);
        completed.push_back(p.ov);
    }
    EXPECT_EQ(completed, (std::vector<OVERLAPPED*>{&receive.ov, &send.ov}));
    EXPECT_EQ(std::string(receive.buf, 4), "pong");
}

TEST_F(PortTest, ASendThatFailsAtTheEndOfAWakeupBatchCompletesWithItsCode) {
    acceptClient();
    ASSERT_EQ(native::shutdown(server, SD_SEND), 0);
    Op op;
    op.wsabuf.len = 10;
    DWORD sent = 0;
    native::BeginWakeupBatch();
    ASSERT_EQ(native::WSASend(server, &op.wsabuf, 1, &sent, 0, &op.ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(native::WSAGetLastError(), WSA_IO_PENDING);
    native::EndWakeupBatch();
    EXPECT_TRUE(HasOverlappedIoCompleted(&op.ov));
    Packet p = wait(port, 0);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.ov, &op.ov);
    EXPECT_EQ(p.key, 42u);
    EXPECT_EQ(p.error, ERROR_NETNAME_DELETED);
    EXPECT_EQ(p.bytes, 0u);
}

// A runtime that interrupts the waiting thread without pause neither ends its waits early nor
// stretches them: each ends at its deadline.
TEST(SignalledWaits, EndAtTheirDeadlines) {
    WSADATA data;
    ASSERT_EQ(native::WSAStartup(0x0202, &data), 0);
    HANDLE port = native::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    std::optional<signals::Storm> storm;
    storm.emplace();
    auto waits = std::async(std::launch::async, [port] {
        signals::nameThisThread("iocp-waiter");
        auto start = std::chrono::steady_clock::now();
        Packet p = wait(port, 300);
        auto waited = std::chrono::steady_clock::now() - start;
        native::Sleep(200);
        auto slept = std::chrono::steady_clock::now() - start - waited;
        return std::make_tuple(p, waited, slept);
    });
    ASSERT_TRUE(storm->waitForSent(1000)) << "the waiting thread was not signalled";
    bool ended = waits.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the waits did not end under signals";
    if (ended) {
        auto [p, waited, slept] = waits.get();
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, WAIT_TIMEOUT);
        EXPECT_GE(waited, std::chrono::milliseconds(300));
        EXPECT_LT(waited, std::chrono::milliseconds(2300));
        EXPECT_GE(slept, std::chrono::milliseconds(200));
        EXPECT_LT(slept, std::chrono::milliseconds(2200));
    }
    storm.reset();  // waits that restart from the beginning end too, once the signals stop
    if (!ended) waits.wait();
    native::CloseHandle(port);
    native::WSACleanup();
}
#endif
