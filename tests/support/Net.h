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

// A TCP port that nobody listens on right now, outside the range of outgoing connections.
int freePort();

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
