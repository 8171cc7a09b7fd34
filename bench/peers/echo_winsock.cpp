// echo_winsock: a plain Winsock echo server on one I/O completion port, for Windows (and wine).
//
//   echo_winsock --port N
//
// The main thread accepts; one worker thread waits on GetQueuedCompletionStatus. A connection
// has one overlapped operation in flight at a time: a WSARecv of up to 1024 bytes, then a
// WSASend of the bytes it got (again for the rest after a partial send), then the next
// WSARecv. A receive of 0 bytes or a failed operation closes the connection.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kBlock = 1024;

// Owned by the thread that holds its one operation: the accept thread until the first receive
// is posted, then the worker.
struct Conn {
    OVERLAPPED ov;  // of the operation in flight
    SOCKET s;
    bool sending;
    DWORD len;   // bytes of buf to send back
    DWORD sent;  // of them, those sent
    char buf[kBlock];
};

void closeConn(Conn* c) {
    ::closesocket(c->s);
    delete c;
}

// Starts the operation; false when it failed at once (no completion will come for it).
bool started(int rc) {
    return rc == 0 || ::WSAGetLastError() == WSA_IO_PENDING;
}

bool postRecv(Conn* c) {
    std::memset(&c->ov, 0, sizeof c->ov);
    c->sending = false;
    WSABUF b{kBlock, c->buf};
    DWORD flags = 0;
    return started(::WSARecv(c->s, &b, 1, nullptr, &flags, &c->ov, nullptr));
}

bool postSend(Conn* c) {
    std::memset(&c->ov, 0, sizeof c->ov);
    c->sending = true;
    WSABUF b{c->len - c->sent, c->buf + c->sent};
    return started(::WSASend(c->s, &b, 1, nullptr, 0, &c->ov, nullptr));
}

// The next operation after a completion of `n` bytes; false when the connection is done.
bool advance(Conn* c, DWORD n) {
    if (!c->sending) {
        if (n == 0) return false;
        c->len = n;
        c->sent = 0;
        return postSend(c);
    }
    c->sent += n;
    return c->sent < c->len ? postSend(c) : postRecv(c);
}

// Worker thread: handles every completion of the port.
DWORD WINAPI work(void* port) {
    for (;;) {
        DWORD n = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        BOOL ok = ::GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE);
        if (ov == nullptr) {
            std::fprintf(stderr, "echo_winsock: GetQueuedCompletionStatus failed (%lu)\n",
                         ::GetLastError());
            std::exit(1);
        }
        Conn* c = reinterpret_cast<Conn*>(key);
        if (!ok || !advance(c, n)) closeConn(c);
    }
}

SOCKET listenOn(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = ::htonl(INADDR_ANY);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        std::fprintf(stderr, "echo_winsock: cannot listen on port %d (%d)\n", port,
                     ::WSAGetLastError());
        std::exit(1);
    }
    return s;
}

// Accept thread: ties each new socket to the port and posts its first receive.
void acceptForever(SOCKET listener, HANDLE port) {
    for (;;) {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        BOOL one = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        Conn* c = new Conn{};
        c->s = s;
        if (::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port,
                                     reinterpret_cast<ULONG_PTR>(c), 0) == nullptr ||
            !postRecv(c))
            closeConn(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: echo_winsock --port N\n");
        return 2;
    }
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::fprintf(stderr, "echo_winsock: WSAStartup failed\n");
        return 1;
    }
    SOCKET listener = listenOn(std::atoi(argv[2]));
    HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    HANDLE worker = port ? ::CreateThread(nullptr, 0, work, port, 0, nullptr) : nullptr;
    if (worker == nullptr) {
        std::fprintf(stderr, "echo_winsock: cannot start the worker (%lu)\n", ::GetLastError());
        return 1;
    }
    ::CloseHandle(worker);
    acceptForever(listener, port);
}
