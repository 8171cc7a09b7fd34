// loadgen: drives an echo server over TCP and checks every echoed byte.
//
//   loadgen --port N [--mode pingpong|stream|idle|watch] [--conns N] [--size B] [--window W]
//           [--duration-ms D] [--warmup-ms W] [--threads T] [--server-pid PID[,PID...]]
//           [--stall-bytes B] [--order strict|any] [--drain-ms D] [--host ADDR]
//           [--count-syscalls 0|1]
//
// Every connection sends a byte stream cut from one pseudo-random pattern at an offset of its
// own, and checks that the stream it reads back is the same stream: the server may split or
// join the bytes in any way (the IOCP library hands on each receive as one block), but a lost,
// extra, reordered or altered byte is an error. Errors go to stderr and make the exit code 1.
// With --order any, blocks that come back in another order are counted instead
// ("reordered_reads"), and the check is that every connection got back exactly as many bytes
// of each value as it sent.
//
// Modes:
//   pingpong  each connection sends one message of --size bytes and waits for all of it to come
//             back before it sends the next; round-trip latencies give p50/p99/p99.9.
//   stream    each connection keeps --window messages of --size bytes in flight.
//   idle      each connection sends one byte and waits for its echo before the next one is opened,
//             then all stay silent for --duration-ms; with --server-pid the server's CPU time over
//             that time and its resident memory per connection are reported.
//   watch     no connections: only the figures of the server and the machine over
//             --duration-ms after --warmup-ms, for a run whose load comes from another program.
// At the end every connection waits up to --drain-ms (5000) for the rest of its echo.
// --stall-bytes B adds one connection that sends B bytes and never reads, so that the echo of
// those bytes backs up inside the server for the whole run. The run starts once the server has
// read all of them or stopped reading them ("stall_ingest_ms" says how long that took,
// "stall_unread" how many it left unread).
//
// The result is one JSON object on stdout. With --server-pid PID[,PID...] it includes, over the
// measured interval, the CPU time and context switches of those processes together (a server
// and its helpers, such as wineserver for a program under wine) and the CPU time of each thread
// of the first one, in creation order. It always includes the steal time of the interval on the
// CPUs of the server and of the load generator, and the busy time of other programs on the
// server's CPUs. With --count-syscalls 1 (profiling only) it includes the system calls of the
// first server process's threads ("server_syscalls").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { PingPong, Stream, Idle, Watch };

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    Mode mode = Mode::PingPong;
    int conns = 1;
    int size = 64;
    int window = 16;
    int durationMs = 2000;
    int warmupMs = 200;
    int threads = 1;
    std::vector<int> serverPids;  // the server, then any process that works for it
    long stallBytes = 0;
    int connectTimeoutMs = 5000;
    int drainMs = 5000;
    bool anyOrder = false;
    bool countSyscalls = false;
};

constexpr int kMaxMessage = 1024;
constexpr int kStallIngestMs = 120000;  // for the server to read the never-reading client's bytes
constexpr std::size_t kReadChunk = 64 * 1024;
// The pattern's period is a prime, so that no message size lines a shifted stream up with
// itself; the table repeats its start so that any slice up to kReadChunk is contiguous.
constexpr std::size_t kPeriod = 65521;

std::vector<std::uint8_t> makePattern() {
    std::vector<std::uint8_t> table(kPeriod + kReadChunk);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        table[i] = static_cast<std::uint8_t>(x >> 32);
    }
    for (std::size_t i = kPeriod; i < table.size(); ++i) table[i] = table[i - kPeriod];
    return table;
}

const std::vector<std::uint8_t> g_pattern = makePattern();

std::atomic<bool> g_failed{false};
std::mutex g_errMutex;

void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(g_errMutex);
    if (!g_failed.exchange(true)) {
        std::fputs("loadgen: ", stderr);
        va_list args;
        va_start(args, fmt);
        std::vfprintf(stderr, fmt, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
}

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

const std::uint8_t* patternAt(const Conn& c, std::uint64_t pos) {
    return g_pattern.data() + (c.offset + pos) % kPeriod;
}

// What one thread measured inside the measurement interval.
struct Tally {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t reorderedReads = 0;
    std::vector<std::uint32_t> latencyNs;
};

int connectTo(const Options& o, bool stall) {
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
int connectWithRetry(const Options& o, bool stall) {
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

// ---- The server process and the CPUs as /proc shows them ------------------------------------

struct ThreadSample {
    long tid;
    std::uint64_t order;  // creation order: start time, then the thread id counted from the pid
    std::uint64_t cpuNs;
    std::uint64_t systemTicks;
};

struct ProcessSample {
    std::uint64_t cpuNs = 0;
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    std::uint64_t voluntarySwitches = 0;
    std::uint64_t involuntarySwitches = 0;
    long rssKiB = 0;
    std::vector<ThreadSample> threads;  // in creation order
};

// One CPU's line of /proc/stat, in clock ticks.
struct CpuTicks {
    std::uint64_t busy = 0;  // user, nice, system, irq, softirq
    std::uint64_t steal = 0;
    std::uint64_t total = 0;  // all of the above, idle and iowait
};

struct Sample {
    std::vector<ProcessSample> processes;  // in --server-pid order
    std::vector<CpuTicks> cpus;            // by CPU number
    std::uint64_t syscalls = 0;            // with --count-syscalls
};

// --count-syscalls: a counter of the raw_syscalls:sys_enter tracepoint on every thread that the
// first server process has when the counting starts. For profiling only: a counted system call
// costs a little more.
class SyscallCounter {
public:
    // Opens the counters; false, after a message, when the kernel does not allow it.
    bool open(int pid) {
        long id = tracepointId();
        if (id < 0) {
            fail("no raw_syscalls:sys_enter tracepoint under /sys/kernel/tracing");
            return false;
        }
        std::string base = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = ::opendir(base.c_str());
        if (d == nullptr) {
            fail("no process %d", pid);
            return false;
        }
        bool opened = true;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = openCounter(id, std::atoi(e->d_name));
            if (fd < 0) {
                fail("cannot count the system calls of thread %s (%s)", e->d_name,
                     std::strerror(errno));
                opened = false;
                break;
            }
            fds_.push_back(fd);
        }
        ::closedir(d);
        return opened && !fds_.empty();
    }

    bool counting() const { return !fds_.empty(); }

    std::uint64_t read() const {
        std::uint64_t total = 0;
        for (int fd : fds_) {
            std::uint64_t n = 0;
            if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) total += n;
        }
        return total;
    }

private:
    static int openCounter(long id, int tid) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<std::uint64_t>(id);
        return static_cast<int>(
            ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }

    static long tracepointId() {
        for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream in(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
            long id = -1;
            if (in >> id) return id;
        }
        return -1;
    }

    std::vector<int> fds_;
};

SyscallCounter g_syscalls;

std::uint64_t taskCpuNs(const std::string& dir) {
    std::ifstream in(dir + "/schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) return ns;
    return 0;
}

// The fields of a stat file after the command name, which may hold spaces; fields[0] is the
// third field of the file (the state).
std::vector<std::string> statFields(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

std::uint64_t statField(const std::vector<std::string>& fields, int number) {
    std::size_t i = static_cast<std::size_t>(number - 3);
    return i < fields.size() ? std::strtoull(fields[i].c_str(), nullptr, 10) : 0;
}

long pidMax() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long n = 32768;
    in >> n;
    return n;
}

// Thread ids are handed out upwards from the pid and wrap at pid_max; threads started in the
// same clock tick are told apart by how far past the pid their id lies.
std::uint64_t creationOrder(int pid, long tid, std::uint64_t startTicks) {
    static const long kPidMax = pidMax();
    long past = ((tid - pid) % kPidMax + kPidMax) % kPidMax;
    return startTicks * static_cast<std::uint64_t>(kPidMax) + static_cast<std::uint64_t>(past);
}

void addStatus(const std::string& path, ProcessSample& s, bool switches) {
    std::ifstream in(path);
    std::string line;
    auto value = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
    while (std::getline(in, line)) {
        if (switches && line.rfind("voluntary_ctxt_switches:", 0) == 0)
            s.voluntarySwitches += value();
        else if (switches && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            s.involuntarySwitches += value();
        else if (!switches && line.rfind("VmRSS:", 0) == 0)
            s.rssKiB = static_cast<long>(value());
    }
}

ProcessSample sampleProcess(int pid) {
    ProcessSample s;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR* d = ::opendir((base + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string dir = base + "/task/" + e->d_name;
            long tid = std::strtol(e->d_name, nullptr, 10);
            std::vector<std::string> stat = statFields(dir + "/stat");
            ThreadSample t{tid, creationOrder(pid, tid, statField(stat, 22)), taskCpuNs(dir),
                           statField(stat, 15)};
            s.cpuNs += t.cpuNs;
            addStatus(dir + "/status", s, true);
            s.threads.push_back(t);
        }
        ::closedir(d);
    }
    std::sort(s.threads.begin(), s.threads.end(),
              [](const ThreadSample& a, const ThreadSample& b) { return a.order < b.order; });
    std::vector<std::string> fields = statFields(base + "/stat");
    s.userTicks = statField(fields, 14);
    s.systemTicks = statField(fields, 15);
    addStatus(base + "/status", s, false);
    return s;
}

std::vector<CpuTicks> sampleCpus() {
    std::vector<CpuTicks> cpus;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream fields(line.substr(3));
        std::size_t cpu = 0;
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                      steal = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (cpus.size() <= cpu) cpus.resize(cpu + 1);
        cpus[cpu].busy = user + nice + system + irq + softirq;
        cpus[cpu].steal = steal;
        cpus[cpu].total = cpus[cpu].busy + idle + iowait + steal;
    }
    return cpus;
}

Sample sample(const std::vector<int>& pids) {
    Sample s;
    for (int pid : pids) s.processes.push_back(sampleProcess(pid));
    s.cpus = sampleCpus();
    s.syscalls = g_syscalls.read();
    return s;
}

// The CPUs that a process (0: this one) may run on.
std::vector<std::size_t> cpusOf(int pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<std::size_t> cpus;
    if (::sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
    for (std::size_t i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// Bytes that the server has not read yet from the connection whose client end is `fd`: what
// is still in that socket's send queue plus what waits in the server end's receive queue
// (/proc/net/tcp, found by the pair of ports). -1 when the server end is not found.
long unreadByServer(int fd, int serverPort) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    int queued = 0;
    ::ioctl(fd, TIOCOUTQ, &queued);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned lip, lport, rip, rport, state;
        unsigned long tx, rx;
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &lip, &lport, &rip, &rport,
                        &state, &tx, &rx) == 7 &&
            static_cast<int>(lport) == serverPort && rport == ntohs(local.sin_port))
            return queued + static_cast<long>(rx);
    }
    return -1;
}

// Waits until the server has read every byte of the never-reading connection, or has stopped
// reading it (a server that stops reading a client whose echo does not drain): the run then
// measures the backed-up state, not the server taking the bytes in. Returns how long that took
// in milliseconds; `unread` gets what the server left unread.
double waitUntilServerSettled(int fd, int serverPort, Clock::time_point deadline, long* unread) {
    constexpr auto kSettled = std::chrono::milliseconds(300);
    Clock::time_point start = Clock::now();
    Clock::time_point changed = start;
    long last = unreadByServer(fd, serverPort);
    while (last != 0 && Clock::now() - changed < kSettled) {
        if (Clock::now() >= deadline) {
            fail("the server went on reading the never-reading client's bytes for too long");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        long now = unreadByServer(fd, serverPort);
        if (now != last) changed = Clock::now();
        last = now;
    }
    *unread = last;
    return std::chrono::duration<double, std::milli>((last == 0 ? Clock::now() : changed) - start)
        .count();
}

// ---- Options and the report ----------------------------------------------------------------

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "loadgen: %s\n"
                 "usage: loadgen --port N [--mode pingpong|stream|idle|watch] [--conns N]\n"
                 "               [--size B] [--window W] [--duration-ms D] [--warmup-ms W]\n"
                 "               [--threads T] [--server-pid PID[,PID...]] [--stall-bytes B]\n"
                 "               [--order strict|any] [--count-syscalls 0|1]\n"
                 "               [--drain-ms D] [--host ADDR]\n",
                 why);
    std::exit(2);
}

long number(const char* text, long min, long max, const char* name) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > max)
        usage((std::string(name) + " is out of range").c_str());
    return v;
}

std::vector<int> pidList(const char* text) {
    std::vector<int> pids;
    std::istringstream in(text);
    for (std::string pid; std::getline(in, pid, ',');)
        pids.push_back(static_cast<int>(number(pid.c_str(), 1, 1 << 30, "--server-pid")));
    return pids;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + a).c_str());
        const char* v = argv[++i];
        if (a == "--port")
            o.port = static_cast<int>(number(v, 1, 65535, "--port"));
        else if (a == "--host")
            o.host = v;
        else if (a == "--conns")
            o.conns = static_cast<int>(number(v, 1, 200000, "--conns"));
        else if (a == "--size")
            o.size = static_cast<int>(number(v, 1, kMaxMessage, "--size"));
        else if (a == "--window")
            o.window = static_cast<int>(number(v, 1, 4096, "--window"));
        else if (a == "--duration-ms")
            o.durationMs = static_cast<int>(number(v, 1, 3600000, "--duration-ms"));
        else if (a == "--warmup-ms")
            o.warmupMs = static_cast<int>(number(v, 0, 60000, "--warmup-ms"));
        else if (a == "--drain-ms")
            o.drainMs = static_cast<int>(number(v, 1, 600000, "--drain-ms"));
        else if (a == "--threads")
            o.threads = static_cast<int>(number(v, 1, 256, "--threads"));
        else if (a == "--server-pid")
            o.serverPids = pidList(v);
        else if (a == "--count-syscalls")
            o.countSyscalls = number(v, 0, 1, "--count-syscalls") == 1;
        else if (a == "--stall-bytes")
            o.stallBytes = number(v, 0, 1L << 32, "--stall-bytes");
        else if (a == "--order") {
            std::string m = v;
            if (m != "strict" && m != "any") usage("--order is strict or any");
            o.anyOrder = m == "any";
        } else if (a == "--mode") {
            std::string m = v;
            if (m == "pingpong")
                o.mode = Mode::PingPong;
            else if (m == "stream")
                o.mode = Mode::Stream;
            else if (m == "idle")
                o.mode = Mode::Idle;
            else if (m == "watch")
                o.mode = Mode::Watch;
            else
                usage("--mode is pingpong, stream, idle or watch");
        } else
            usage(("unknown option " + a).c_str());
    }
    if (o.port == 0 && o.mode != Mode::Watch) usage("--port is required");
    if (o.serverPids.empty() && (o.mode == Mode::Watch || o.countSyscalls))
        usage("watch and --count-syscalls need --server-pid");
    o.threads = std::min(o.threads, o.conns);
    return o;
}

// The process needs a descriptor per connection.
void raiseDescriptorLimit(int conns) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlim_t want = static_cast<rlim_t>(conns) + 64;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(want, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

double percentileUs(std::vector<std::uint32_t>& ns, double p) {
    if (ns.empty()) return 0;
    std::size_t k = std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()));
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(k), ns.end());
    return ns[k] / 1000.0;
}

const char* modeName(Mode m) {
    static const char* const names[] = {"pingpong", "stream", "idle", "watch"};
    return names[static_cast<int>(m)];
}

double percentOfCore(std::uint64_t ns, double seconds) {
    return ns / 1e7 / seconds;
}

double ticksPercentOfCore(std::uint64_t ticks, double seconds) {
    static const double kHz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return ticks * 100.0 / kHz / seconds;
}

// Each thread's CPU time from `a` to `b` and the system part of it, in creation order; a thread
// that started in between counts from zero.
void printThreads(std::ostringstream& out, const ProcessSample& a, const ProcessSample& b,
                  double seconds) {
    std::ostringstream cpu, system;
    for (std::size_t i = 0; i < b.threads.size(); ++i) {
        const ThreadSample& t = b.threads[i];
        ThreadSample before{t.tid, t.order, 0, 0};
        for (const ThreadSample& u : a.threads)
            if (u.tid == t.tid) before = u;
        cpu << (i ? "," : "") << percentOfCore(t.cpuNs - before.cpuNs, seconds);
        system << (i ? "," : "") << ticksPercentOfCore(t.systemTicks - before.systemTicks, seconds);
    }
    out << ",\"server_threads_cpu_pct\":[" << cpu.str() << "],\"server_threads_sys_pct\":["
        << system.str() << "]";
}

// The server's cost from `a` to `b`: its CPU time (the scheduler's run time of every thread of
// every process in --server-pid), the user and system parts of it (clock ticks), its context
// switches, and its first process's threads in creation order.
void printServer(std::ostringstream& out, const Sample& a, const Sample& b, double seconds) {
    std::uint64_t cpu = 0, user = 0, system = 0, voluntary = 0, involuntary = 0;
    std::ostringstream each;
    for (std::size_t p = 0; p < b.processes.size(); ++p) {
        const ProcessSample &x = a.processes[p], &y = b.processes[p];
        cpu += y.cpuNs - x.cpuNs;
        user += y.userTicks - x.userTicks;
        system += y.systemTicks - x.systemTicks;
        voluntary += y.voluntarySwitches - x.voluntarySwitches;
        involuntary += y.involuntarySwitches - x.involuntarySwitches;
        each << (p ? "," : "") << percentOfCore(y.cpuNs - x.cpuNs, seconds);
    }
    out << ",\"server_cpu_pct\":" << percentOfCore(cpu, seconds)
        << ",\"server_user_pct\":" << ticksPercentOfCore(user, seconds)
        << ",\"server_sys_pct\":" << ticksPercentOfCore(system, seconds)
        << ",\"server_ctxsw\":" << voluntary + involuntary
        << ",\"server_ctxsw_involuntary\":" << involuntary;
    if (b.processes.size() > 1) out << ",\"server_procs_cpu_pct\":[" << each.str() << "]";
    if (g_syscalls.counting()) out << ",\"server_syscalls\":" << b.syscalls - a.syscalls;
    printThreads(out, a.processes[0], b.processes[0], seconds);
}

// The machine from `a` to `b`: the share of time stolen by the hypervisor on the CPUs of the
// server and of this process together, and the busy time on the server's CPUs that was not the
// server's (other programs, interrupts), in % of one core. `serverCpus` is empty when no server
// is watched.
void printMachine(std::ostringstream& out, const Sample& a, const Sample& b, double seconds,
                  const std::vector<std::size_t>& serverCpus) {
    std::vector<std::size_t> watched = cpusOf(0);
    watched.insert(watched.end(), serverCpus.begin(), serverCpus.end());
    std::sort(watched.begin(), watched.end());
    watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
    std::uint64_t steal = 0, total = 0, busy = 0, maxSteal = 0, serverNs = 0;
    for (std::size_t cpu : watched) {
        if (cpu >= b.cpus.size() || cpu >= a.cpus.size()) continue;
        std::uint64_t st = b.cpus[cpu].steal - a.cpus[cpu].steal;
        std::uint64_t all = b.cpus[cpu].total - a.cpus[cpu].total;
        steal += st;
        total += all;
        if (all > 0) maxSteal = std::max(maxSteal, st * 1000 / all);
    }
    for (std::size_t cpu : serverCpus)
        if (cpu < b.cpus.size() && cpu < a.cpus.size()) busy += b.cpus[cpu].busy - a.cpus[cpu].busy;
    for (std::size_t p = 0; p < b.processes.size(); ++p)
        serverNs += b.processes[p].cpuNs - a.processes[p].cpuNs;
    out << ",\"steal_pct\":" << (total ? steal * 100.0 / total : 0.0)
        << ",\"steal_pct_worst_cpu\":" << maxSteal / 10.0;
    if (!serverCpus.empty())
        out << ",\"others_on_server_cpus_pct\":"
            << std::max(0.0, ticksPercentOfCore(busy, seconds) - percentOfCore(serverNs, seconds));
}

// Watch mode: the server's cost and the machine's over a window that another load generator
// (wrk) fills.
int watch(const Options& o) {
    std::vector<std::size_t> serverCpus = cpusOf(o.serverPids[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.warmupMs));
    Sample before = sample(o.serverPids);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.durationMs));
    Sample after = sample(o.serverPids);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "{\"mode\":\"watch\",\"seconds\":" << seconds;
    printServer(out, before, after, seconds);
    printMachine(out, before, after, seconds, serverCpus);
    out << "}";
    std::puts(out.str().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.countSyscalls && !g_syscalls.open(o.serverPids[0])) return 1;
    if (o.mode == Mode::Watch) return watch(o);
    raiseDescriptorLimit(o.conns + 1);

    std::vector<std::vector<Conn>> groups(static_cast<std::size_t>(o.threads));
    for (int i = 0; i < o.conns; ++i) {
        Conn c;
        c.id = i;
        c.offset = static_cast<std::size_t>(i) * 7919 % kPeriod;
        groups[static_cast<std::size_t>(i % o.threads)].push_back(c);
    }
    if (o.stallBytes > 0) {
        Conn c;
        c.id = o.conns;
        c.stall = true;
        groups[0].push_back(c);
    }
    std::vector<Worker*> workers;
    for (auto& g : groups) workers.push_back(new Worker(o, g));

    bool watching = !o.serverPids.empty();
    std::vector<std::size_t> serverCpus =
        watching ? cpusOf(o.serverPids[0]) : std::vector<std::size_t>{};
    Sample empty = sample(o.serverPids);
    Sample before, after;
    Clock::time_point t0, t1;
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    auto runAll = [&](auto body) {
        threads.clear();
        for (Worker* w : workers) threads.emplace_back([&, w] { body(*w); });
        for (auto& t : threads) t.join();
    };

    runAll([&](Worker& w) {
        if (w.open()) opened.fetch_add(1);
    });
    double ingestMs = 0;
    long unread = 0;
    if (!g_failed.load() && o.stallBytes > 0) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kStallIngestMs);
        workers[0]->backUp(deadline);
        if (!g_failed.load())
            ingestMs = waitUntilServerSettled(workers[0]->stallFd(), o.port, deadline, &unread);
    }
    if (!g_failed.load() && o.mode == Mode::Idle) {
        before = sample(o.serverPids);
        t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(o.durationMs));
        t1 = Clock::now();
        after = sample(o.serverPids);
    } else if (!g_failed.load()) {
        Clock::time_point start = Clock::now();
        t0 = start + std::chrono::milliseconds(o.warmupMs);
        t1 = t0 + std::chrono::milliseconds(o.durationMs);
        std::thread sampler([&] {
            std::this_thread::sleep_until(t0);
            before = sample(o.serverPids);
            std::this_thread::sleep_until(t1);
            after = sample(o.serverPids);
        });
        runAll([&](Worker& w) { w.load(t0, t1); });
        sampler.join();
    }

    Tally total;
    std::uint64_t stallSent = 0;
    for (Worker* w : workers) {
        Tally& t = w->tally();
        total.messages += t.messages;
        total.bytes += t.bytes;
        total.reorderedReads += t.reorderedReads;
        total.latencyNs.insert(total.latencyNs.end(), t.latencyNs.begin(), t.latencyNs.end());
        stallSent += w->stallSent();
        w->close();
        delete w;
    }
    if (g_failed.load()) return 1;

    double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "{\"mode\":\"" << modeName(o.mode) << "\",\"conns\":" << o.conns
        << ",\"size\":" << o.size << ",\"window\":" << o.window << ",\"seconds\":" << seconds
        << ",\"messages\":" << total.messages << ",\"msgs_per_s\":" << total.messages / seconds
        << ",\"mib_per_s\":" << total.bytes / seconds / (1024.0 * 1024.0);
    if (o.mode == Mode::PingPong)
        out << ",\"p50_us\":" << percentileUs(total.latencyNs, 0.50)
            << ",\"p99_us\":" << percentileUs(total.latencyNs, 0.99)
            << ",\"p999_us\":" << percentileUs(total.latencyNs, 0.999);
    if (o.stallBytes > 0)
        out << ",\"stall_sent\":" << stallSent << ",\"stall_ingest_ms\":" << ingestMs
            << ",\"stall_unread\":" << unread;
    if (o.anyOrder) out << ",\"reordered_reads\":" << total.reorderedReads;
    if (watching) {
        printServer(out, before, after, seconds);
        long emptyKiB = empty.processes[0].rssKiB, loadedKiB = before.processes[0].rssKiB;
        out << ",\"server_rss_kib_empty\":" << emptyKiB
            << ",\"server_rss_kib_loaded\":" << loadedKiB
            << ",\"rss_bytes_per_conn\":" << (loadedKiB - emptyKiB) * 1024.0 / o.conns;
    }
    printMachine(out, before, after, seconds, serverCpus);
    out << "}";
    std::puts(out.str().c_str());
    return 0;
}
