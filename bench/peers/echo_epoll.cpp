// echo_epoll: a single-threaded echo server on an edge-triggered epoll loop.
//
//   echo_epoll --port N
//
// Reads up to 1024 bytes at a time and writes them back. A connection whose echo does not fit
// into its socket keeps the rest and reads nothing more until it has been written.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBlock = 1024;

struct Conn {
    int fd;
    char buf[kBlock];
    int pending = 0;  // bytes of buf still to write, from `from`
    int from = 0;
};

int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1024) != 0) {
        std::perror("echo_epoll: listen");
        std::exit(1);
    }
    return fd;
}

void closeConn(Conn* c) {
    ::close(c->fd);
    delete c;
}

// Writes what is pending; false when the socket is full or failed.
bool writePending(Conn* c) {
    while (c->pending > 0) {
        ssize_t n = ::send(c->fd, c->buf + c->from, static_cast<size_t>(c->pending), MSG_NOSIGNAL);
        if (n < 0) return false;
        c->from += static_cast<int>(n);
        c->pending -= static_cast<int>(n);
    }
    return true;
}

// Edge-triggered: runs until the socket would block. Returns false when the connection ended.
bool serve(Conn* c) {
    for (;;) {
        if (!writePending(c)) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        ssize_t n = ::recv(c->fd, c->buf, kBlock, 0);
        if (n > 0) {
            c->from = 0;
            c->pending = static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void acceptAll(int ep, int lfd) {
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn* c = new Conn{fd, {}, 0, 0};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: echo_epoll --port N\n");
        return 2;
    }
    int lfd = listenOn(std::atoi(argv[2]));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    epoll_event events[256];
    for (;;) {
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(events[i].data.ptr);
            if (c == nullptr)
                acceptAll(ep, lfd);
            else if (!serve(c))
                closeConn(c);
        }
    }
}
