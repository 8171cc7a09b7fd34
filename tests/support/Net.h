// Loopback clients for the tests: blocking sockets with deadlines on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using NetSocket = SOCKET;
#else
using NetSocket = int;
#endif

namespace net {

// Starts the socket library of the test process (Windows); idempotent.
void init();

// A TCP port for a test's server, below the range of outgoing connections, that no other test
// process is given while this one runs: the port's claim (claimPort) is held until the process
// ends. The port itself stays unbound, for the server to bind.
int freePort();

// Claims `port` for this process: false when another test process (or this one) holds its claim
// or when a listener cannot bind it now. The claim is a socket bound without sharing to the
// port's partner, port + kClaimOffset, which every test process takes first; binding the port
// itself would keep the server from binding it on Windows, where only a socket that asks to
// share may bind a port that another socket holds.
bool claimPort(int port);

// Test servers' ports are [kFirstPort, kFirstPort + kPortCount); their claims lie just above.
constexpr int kFirstPort = 20000;
constexpr int kPortCount = 6000;
constexpr int kClaimOffset = kPortCount;

class Client {
public:
    Client() = default;
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:port, from localPort when it is not 0.
    bool connect(int port, int localPort = 0);
    // Makes the socket now and connects it later: for a test that needs the socket to exist
    // before the connection does.
    bool open();
    bool connectOpened(int port);
    // Sets the socket's receive buffer (SO_RCVBUF); before the connection, to limit its window.
    bool setReceiveBuffer(int bytes);
    bool sendAll(const std::string& bytes);
    // Reads exactly n bytes, or fails when the deadline passes or the stream ends first.
    bool recvExactly(std::size_t n, std::string& out,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Reads whatever arrives within `wait`, up to n bytes; "" when nothing came.
    std::string recvSome(std::size_t n, std::chrono::milliseconds wait);
    // True when the peer closed the stream (or reset it) before the deadline; what arrived
    // until then is appended to *got when it is given.
    bool waitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10),
                    std::string* got = nullptr);
    void close();
    // Closes with an RST instead of a FIN.
    void reset();
    // Ends this side's stream (a FIN) and keeps the socket open to read.
    bool shutdownSend();
    int localPort() const;
    bool valid() const;

private:
    NetSocket m_socket = static_cast<NetSocket>(-1);
};

// A socket that listens on 127.0.0.1:port (0 picks a free port), to hold a port in tests.
class Listener {
public:
    explicit Listener(int port = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return m_port; }
    bool valid() const;

private:
    NetSocket m_socket = static_cast<NetSocket>(-1);
    int m_port = 0;
};

}  // namespace net
