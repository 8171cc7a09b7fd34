// The connections of one load thread and the loop that drives them: each thread has its own
// epoll set, sends its connections' streams and checks every byte that comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"

namespace loadgen {

// One client connection. `target` is how far the stream is meant to be sent, `sent` how far it
// was written, `received` how far it was read back and checked; received <= sent <= target.
struct Conn {
    int fd = -1;
    int id = 0;
    std::size_t offset = 0;  // where in the pattern this connection's stream begins
    std::uint64_t target = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool stall = false;                      // sends only, never reads
    bool wantsWrite = false;                 // EPOLLOUT is armed
    Clock::time_point sentAt;                // ping-pong: when the message in flight was started
    std::vector<std::uint64_t> valueCounts;  // --order any: received bytes by value
};

inline const std::uint8_t* patternAt(const Conn& c, std::uint64_t pos) {
    return g_pattern.data() + (c.offset + pos) % kPeriod;
}

// What one thread measured inside the measurement interval.
struct Tally {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t reorderedReads = 0;
    std::vector<std::uint32_t> latencyNs;
};

inline int connectTo(const Options& o, bool stall) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (stall) {
        int small = 4096;  // keep what the never-reading client absorbs small
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    timeval tv{o.connectTimeoutMs / 1000, (o.connectTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = 1;
    ::ioctl(fd, FIONBIO, &flags);
    return fd;
}

// Connects with retries until the server listens or the connect time-out has passed.
inline int connectWithRetry(const Options& o, bool stall) {
    auto deadline = Clock::now() + std::chrono::milliseconds(o.connectTimeoutMs);
    for (;;) {
        int fd = connectTo(o, stall);
        if (fd >= 0) return fd;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class Worker {
public:
    Worker(const Options& o, std::vector<Conn>& conns) : o_(o), conns_(conns) {}

    bool open() {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (Conn& c : conns_) {
            c.fd = connectWithRetry(o_, c.stall);
            if (c.fd < 0) {
                fail("connection %d: cannot connect to %s:%d (%s)", c.id, o_.host.c_str(), o_.port,
                     std::strerror(errno));
                return false;
            }
            epoll_event ev{};
            ev.events = c.stall ? 0u : EPOLLIN;
            ev.data.ptr = &c;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
            if (o_.mode == Mode::Idle && !c.stall && !greet(c)) return false;
        }
        return true;
    }

    void close() {
        for (Conn& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        if (ep_ >= 0) ::close(ep_);
    }

    // Idle mode: one byte, echoed, so the server has admitted the connection and armed its next
    // receive. Each connection is greeted before the next one is opened: the server's accept
    // queue then never holds more than one connection of each thread. A burst of connects would
    // overflow a short backlog, and the kernel, dropping handshakes, lets them through again
    // only after retransmission time-outs of a second and more.
    bool greet(Conn& c) {
        c.target = 1;
        flush(c);
        pump(Clock::now() + std::chrono::milliseconds(o_.drainMs),
             [&] { return c.received == c.target; });
        if (c.received != c.target && !g_failed.load())
            fail("connection %d: its greeting did not come back in time", c.id);
        return c.received == c.target;
    }

    // Sends the bytes of the never-reading connections: all of them, or as many as the server
    // takes before it stops reading.
    void backUp(Clock::time_point deadline) {
        constexpr auto kStuck = std::chrono::milliseconds(300);
        for (Conn& c : conns_)
            if (c.stall) {
                c.target = static_cast<std::uint64_t>(o_.stallBytes);
                flush(c);
            }
        std::uint64_t sent = stallSent();
        Clock::time_point moved = Clock::now();
        while (!g_failed.load() && sent < static_cast<std::uint64_t>(o_.stallBytes) &&
               Clock::now() - moved < kStuck && Clock::now() < deadline) {
            pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)),
                 [] { return false; });
            if (stallSent() != sent) moved = Clock::now();
            sent = stallSent();
        }
    }

    // The never-reading connection: its descriptor, or -1.
    int stallFd() const {
        for (const Conn& c : conns_)
            if (c.stall) return c.fd;
        return -1;
    }

    // Ping-pong and stream modes: generates load until `stopAt`, counting what completes in
    // [t0, stopAt); then sends no more and waits for every byte in flight to come back.
    void load(Clock::time_point t0, Clock::time_point stopAt) {
        t0_ = t0;
        stopAt_ = stopAt;
        for (Conn& c : conns_) {
            if (c.stall)
                c.target = static_cast<std::uint64_t>(o_.stallBytes);
            else
                startMessages(c, Clock::now());
            flush(c);
        }
        pump(stopAt, [] { return false; });
        generating_ = false;
        pump(Clock::now() + std::chrono::milliseconds(o_.drainMs), [&] { return allEchoed(); });
        for (const Conn& c : conns_)
            if (!c.stall && c.received != c.target)
                fail("connection %d: %" PRIu64 " of %" PRIu64 " bytes came back", c.id, c.received,
                     c.target);
        if (o_.anyOrder)
            for (const Conn& c : conns_)
                if (!c.stall) checkValueCounts(c);
    }

    bool allEchoed() const {
        for (const Conn& c : conns_)
            if (!c.stall && c.received != c.target) return false;
        return true;
    }

    Tally& tally() { return tally_; }
    std::uint64_t stallSent() const {
        std::uint64_t n = 0;
        for (const Conn& c : conns_)
            if (c.stall) n += c.sent;
        return n;
    }

private:
    // Queues as many new messages as the mode allows.
    void startMessages(Conn& c, Clock::time_point now) {
        if (!generating_ || o_.mode == Mode::Idle) return;
        std::uint64_t size = static_cast<std::uint64_t>(o_.size);
        std::uint64_t limit = o_.mode == Mode::PingPong ? 1 : static_cast<std::uint64_t>(o_.window);
        while (c.target - c.received < limit * size) {
            c.target += size;
            if (o_.mode == Mode::PingPong) c.sentAt = now;
        }
    }

    // Writes the stream up to its target in writes of at most one message.
    void flush(Conn& c) {
        while (c.sent < c.target) {
            std::uint64_t inMessage = o_.size - c.sent % static_cast<std::uint64_t>(o_.size);
            std::size_t len = static_cast<std::size_t>(std::min(c.target - c.sent, inMessage));
            ssize_t n = ::send(c.fd, patternAt(c, c.sent), len, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                armWrite(c, true);
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            fail("connection %d: send failed (%s)", c.id, std::strerror(errno));
            return;
        }
        armWrite(c, false);
    }

    void armWrite(Conn& c, bool on) {
        if (c.wantsWrite == on) return;
        c.wantsWrite = on;
        epoll_event ev{};
        ev.events = (c.stall ? 0u : EPOLLIN) | (on ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void readEchoes(Conn& c) {
        for (;;) {
            ssize_t n = ::recv(c.fd, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                fail("connection %d: the server closed it after %" PRIu64 " bytes (%s)", c.id,
                     c.received, n == 0 ? "end of stream" : std::strerror(errno));
                return;
            }
            std::uint64_t got = static_cast<std::uint64_t>(n);
            if (c.received + got > c.sent) {
                fail("connection %d: %" PRIu64 " bytes came back, only %" PRIu64 " were sent", c.id,
                     c.received + got, c.sent);
                return;
            }
            if (std::memcmp(buf_, patternAt(c, c.received), static_cast<std::size_t>(n)) != 0) {
                if (!o_.anyOrder) {
                    reportMismatch(c, static_cast<std::size_t>(n));
                    return;
                }
                ++tally_.reorderedReads;
            }
            if (o_.anyOrder) {
                if (c.valueCounts.empty()) c.valueCounts.assign(256, 0);
                for (ssize_t i = 0; i < n; ++i) ++c.valueCounts[buf_[i]];
            }
            countCompleted(c, got);
            c.received += got;
        }
    }

    // Names the first wrong byte, and where in the stream the bytes read would belong if they
    // are a block of it that came back out of order.
    void reportMismatch(const Conn& c, std::size_t n) {
        const std::uint8_t* want = patternAt(c, c.received);
        std::size_t at = 0;
        while (buf_[at] == want[at]) ++at;
        std::size_t probe = std::min<std::size_t>(n - at, 16);
        // Within less than one period of the pattern, so that a match names one position.
        std::uint64_t here = c.received + at;
        std::uint64_t low = here >= kPeriod / 2 ? here - kPeriod / 2 : 0;
        std::uint64_t high = std::min<std::uint64_t>(c.sent, low + kPeriod - 1);
        long long from = -1;
        for (std::uint64_t pos = low; pos + probe <= high && from < 0; ++pos)
            if (pos != here && std::memcmp(buf_ + at, patternAt(c, pos), probe) == 0)
                from = static_cast<long long>(pos);
        if (from >= 0)
            fail("connection %d: byte %" PRIu64
                 " of the stream came back out of order: the"
                 " bytes read there were sent at byte %lld",
                 c.id, c.received + at, from);
        else
            fail("connection %d: byte %" PRIu64 " of the stream came back altered", c.id,
                 c.received + at);
    }

    void checkValueCounts(const Conn& c) {
        std::vector<std::uint64_t> sent(256, 0);
        for (std::uint64_t pos = 0; pos < c.sent; pos += kReadChunk) {
            std::size_t len =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, c.sent - pos));
            const std::uint8_t* p = patternAt(c, pos);
            for (std::size_t i = 0; i < len; ++i) ++sent[p[i]];
        }
        if (c.sent == 0) return;
        if (c.valueCounts != sent)
            fail("connection %d: the bytes that came back are not the bytes sent", c.id);
    }

    // Credits the messages that the bytes just read complete.
    void countCompleted(Conn& c, std::uint64_t got) {
        Clock::time_point now = Clock::now();
        std::uint64_t size = static_cast<std::uint64_t>(o_.size);
        std::uint64_t done = (c.received + got) / size - c.received / size;
        if (now < t0_ || now >= stopAt_) return;
        tally_.bytes += got;
        if (done == 0) return;
        tally_.messages += done;
        if (o_.mode == Mode::PingPong && c.sentAt >= t0_) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sentAt).count();
            tally_.latencyNs.push_back(
                static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
        }
    }

    template <class Done>
    void pump(Clock::time_point until, Done done) {
        epoll_event events[256];
        while (!g_failed.load() && !done()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            int n = ::epoll_wait(ep_, events, 256, static_cast<int>(std::min<long long>(left, 50)));
            for (int i = 0; i < n && !g_failed.load(); ++i) {
                Conn& c = *static_cast<Conn*>(events[i].data.ptr);
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    if (!c.stall) readEchoes(c);
                    startMessages(c, Clock::now());
                }
                flush(c);
            }
        }
    }

    const Options& o_;
    std::vector<Conn>& conns_;
    int ep_ = -1;
    bool generating_ = true;
    Clock::time_point t0_, stopAt_;
    Tally tally_;
    alignas(64) std::uint8_t buf_[kReadChunk];
};

}  // namespace loadgen
