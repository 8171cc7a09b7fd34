// echo_epoll: an echo server on edge-triggered epoll loops, one thread each.
//
//   echo_epoll --port N [--threads T]
//
// Reads up to 1024 bytes at a time and writes them back. A connection whose echo does not fit
// into its socket keeps the rest and reads nothing more until it has been written. With T > 1
// each thread has its own listening socket on the port, the T of them in one SO_REUSEPORT group
// so that the kernel spreads the connections over them, and serves the connections it accepts
// in its own loop: no state is shared between the threads.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr int kBlock = 1024;

struct Conn {
    int fd;
    char buf[kBlock];
    int pending = 0;  // bytes of buf still to write, from `from`
    int from = 0;
};

int boundSocket(int port, bool shared) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("echo_epoll: bind");
        std::exit(1);
    }
    return fd;
}

// `count` listening sockets on the port, all listening before any thread serves. A port that
// another program holds must fail the group as it fails a single socket, since another
// SO_REUSEPORT group of the same user would take ours in, and part of the connections with it:
// a plain bind comes first, which a listener on the port refuses.
std::vector<int> listenOn(int port, int count) {
    bool shared = count > 1;
    if (shared) ::close(boundSocket(port, false));
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = boundSocket(port, shared);
        if (::listen(fd, 1024) != 0) {
            std::perror("echo_epoll: listen");
            std::exit(1);
        }
        fds.push_back(fd);
    }
    return fds;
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

// One thread's loop: the connections that its listening socket accepts, until the process ends.
[[noreturn]] void serveLoop(int lfd) {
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

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: echo_epoll --port N [--threads T]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0)
            threads = std::atoi(argv[i + 1]);
        else
            usage();
    }
    if (argc % 2 == 0 || port <= 0 || port > 65535 || threads < 1 || threads > 256) usage();
    // The threads exist before the port listens, so that whoever watches the server's threads
    // once it listens (the load generator's counters) finds them all. The main thread serves
    // the last socket itself: T threads in all.
    std::promise<std::vector<int>> listening;
    std::shared_future<std::vector<int>> fds = listening.get_future().share();
    for (int i = 0; i + 1 < threads; ++i)
        std::thread([fds, i] { serveLoop(fds.get()[static_cast<std::size_t>(i)]); }).detach();
    listening.set_value(listenOn(port, threads));
    serveLoop(fds.get().back());
}
