/*
 * Gives the tests blocking TCP clients, listeners and free ports on both Winsock and POSIX
 * sockets. Differences between the platforms are settled near the top, so that the classes can
 * share most of their code. A Client owns one socket, opens and connects it in one step or two,
 * and bounds its reads by waiting for readability before each recv. freePort hands out ports that
 * claimPort has reserved against other processes using the same scheme.
 */
#include "Net.h"

#include <atomic>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#define CLOSE_SOCKET closesocket
using socklen_t = int;
namespace {
constexpr NetSocket kNone = INVALID_SOCKET;
// Windows raises no signal when a send meets a closed connection, so no flag is needed.
constexpr int kNoSignal = 0;
}  // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#define CLOSE_SOCKET ::close
namespace {
constexpr NetSocket kNone = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;  // a peer's close fails the send, not the test program
}  // namespace
#endif

namespace net {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Waits until the socket is readable; false when `wait` ran out.
bool readable(NetSocket s, std::chrono::milliseconds wait) {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits the wait into seconds and microseconds: 1500 ms gives 1 and 500000. Winsock ignores
    // the first argument of select.
    timeval tv{static_cast<long>(wait.count() / 1000),
               static_cast<long>(wait.count() % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    pollfd p{s, POLLIN, 0};
    // Poll also reports a hang-up or an error as a positive result, so a closed connection counts
    // as readable and the recv that follows tells which it is.
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
#endif
}

using Clock = std::chrono::steady_clock;

unsigned long processId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// Never negative: a negative timeout would make poll wait without end. With the deadline past, the
// caller still gets one immediate check.
std::chrono::milliseconds left(Clock::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
}

}  // namespace

void init() {
#if defined(_WIN32)
    // The initialiser of a static runs once even if several threads arrive together, so init may
    // be called before any socket use. 0x0202 asks for Winsock 2.2.
    static bool started = [] {
        WSADATA data;
        return WSAStartup(0x0202, &data) == 0;
    }();
    (void)started;
#endif
}

namespace {

// A socket bound to 0.0.0.0:port without SO_REUSEADDR, listening when `listens`; kNone when
// the port is taken.
NetSocket bindExclusively(int port, bool listens) {
    init();
    NetSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A failed socket call skips the bind and falls through to return kNone; a failed bind or
    // listen closes the socket first, so no handle leaks.
    if (s != kNone && (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                       (listens && ::listen(s, 16) != 0))) {
        CLOSE_SOCKET(s);
        s = kNone;
    }
    return s;
}

}  // namespace

// The socket on port + kClaimOffset acts as a lock between processes: of two that try the same
// port, only the one that binds it goes on to the probe. This process cannot claim the port twice
// either, as its own claim stays open.
bool claimPort(int port) {
    // Deliberately kept open until the process ends: the claim lasts as long as the test.
    NetSocket claim = bindExclusively(port + kClaimOffset, false);
    if (claim == kNone) return false;
    NetSocket probe = bindExclusively(port, true);
    if (probe != kNone) {
        // The probe only shows that the port can be listened on; it is closed so that the server
        // under test can bind the port.
        CLOSE_SOCKET(probe);
        return true;
    }
    CLOSE_SOCKET(claim);
    return false;
}

// Ports below the system's range for outgoing connections (32768 and up on Linux, 49152 on
// Windows), so that no client socket takes one. Each process starts at a place of its own in
// the range and takes the next port it can claim.
int freePort() {
    // The multiplication spreads neighbouring process ids apart, and unsigned arithmetic wraps
    // without harm. The counter is atomic, so threads asking together try different ports.
    static std::atomic<unsigned> next{
        static_cast<unsigned>(processId()) * 2654435761u +
        static_cast<unsigned>(Clock::now().time_since_epoch().count())};
    for (int tries = 0; tries < kPortCount; ++tries) {
        int port = kFirstPort + static_cast<int>(next.fetch_add(1) % kPortCount);
        if (claimPort(port)) return port;
    }
    // With no port claimed, the system picks one. The temporary listener closes at the end of this
    // statement, so this port is free again but carries no claim.
    return Listener(0).port();
}

Client::~Client() {
    close();
}

// The source is left with kNone, so its destructor does not close the socket that has moved.
Client::Client(Client&& other) noexcept : m_socket(std::exchange(other.m_socket, kNone)) {}

Client& Client::operator=(Client&& other) noexcept {
    // Without this test, a self-move would close the client's own socket.
    if (this != &other) {
        close();
        m_socket = std::exchange(other.m_socket, kNone);
    }
    return *this;
}

bool Client::connect(int port, int localPort) {
    if (!open()) return false;
    // A fixed local port lets a test reconnect from the same address. SO_REUSEADDR must be set
    // before the bind; it allows a port whose previous connection is still in TIME_WAIT.
    if (localPort != 0) {
        int on = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                     sizeof on);
        sockaddr_in local = loopback(localPort);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    return connectOpened(port);
}

bool Client::open() {
    init();
    // Any earlier socket is closed first, so one Client can be used for several connections in
    // turn.
    close();
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    return m_socket != kNone;
}

bool Client::connectOpened(int port) {
    sockaddr_in addr = loopback(port);
    return ::connect(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Call it between open and connectOpened: TCP settles its window scaling in the handshake, so a
// size set later may not limit the peer as intended.
bool Client::setReceiveBuffer(int bytes) {
    return ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes) == 0;
}

bool Client::sendAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Send may take only part of the data: if 4096 of 10000 bytes go out, the next round
        // offers 5904 from offset 4096. There is no deadline, so a peer that stops reading can
        // block this call.
        int n = static_cast<int>(::send(m_socket, bytes.data() + done,
                                        static_cast<int>(bytes.size() - done), kNoSignal));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::recvExactly(std::size_t n, std::string& out, std::chrono::milliseconds deadline) {
    // One deadline covers the whole read, not each block. On failure `out` keeps what had arrived.
    auto until = Clock::now() + deadline;
    out.clear();
    char buf[4096];
    while (out.size() < n) {
        if (!readable(m_socket, left(until))) return false;
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // read: for n = 5000, at most 4096 and then, after a full block, 904.
        std::size_t want = std::min(sizeof buf, n - out.size());
        int got = static_cast<int>(::recv(m_socket, buf, static_cast<int>(want), 0));
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

// Makes a single recv, so fewer than n bytes are normal. A timeout, a close and an error all give
// an empty string.
std::string Client::recvSome(std::size_t n, std::chrono::milliseconds wait) {
    std::string out;
    if (!readable(m_socket, wait)) return out;
    out.resize(n);
    int got = static_cast<int>(::recv(m_socket, out.data(), static_cast<int>(n), 0));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

bool Client::waitClosed(std::chrono::milliseconds deadline, std::string* got) {
    auto until = Clock::now() + deadline;
    char buf[4096];
    for (;;) {
        if (!readable(m_socket, left(until))) return false;
        int n = static_cast<int>(::recv(m_socket, buf, sizeof buf, 0));
        // An orderly close (0) and a reset (negative) both count as closed. Data still arriving is
        // read off first, because the close is seen only after it.
        if (n <= 0) return true;
        if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
    }
}

void Client::close() {
    if (m_socket != kNone) CLOSE_SOCKET(m_socket);
    // Clearing the handle makes a second close harmless, so the destructor may follow an explicit
    // close.
    m_socket = kNone;
}

void Client::reset() {
    if (m_socket == kNone) return;
    linger lg{};
    // Lingering for zero seconds makes the close abort the connection: unsent data is dropped and
    // the peer gets a reset instead of an orderly end.
    lg.l_onoff = 1;
    lg.l_linger = 0;
    ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    close();
}

// Ends only the sending direction: the peer reads end of stream, while this client can still
// receive.
bool Client::shutdownSend() {
#if defined(_WIN32)
    return ::shutdown(m_socket, SD_SEND) == 0;
#else
    return ::shutdown(m_socket, SHUT_WR) == 0;
#endif
}

int Client::localPort() const {
    // Zeroed first, so the result is 0 if the socket has no address to report.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool Client::valid() const {
    return m_socket != kNone;
}

Listener::Listener(int port) : m_socket(bindExclusively(port, true)) {
    if (m_socket == kNone) return;
    // Asks for the bound address because port 0 lets the system choose, and the real number is
    // known only after the bind.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
}

Listener::~Listener() {
    if (m_socket != kNone) CLOSE_SOCKET(m_socket);
}

bool Listener::valid() const {
    return m_socket != kNone;
}

}  // namespace net
