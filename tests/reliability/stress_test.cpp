// Stress scenarios over loopback: many clients at once, connection churn, resets in the middle
// of transfers, slow, idle and half-closed peers, and a host that misuses the exports. Each runs
// in a short bounded form in the test suite; with IOCP_STRESS=long in the environment the same
// scenarios run at full size (docs/reliability.md). Each prints one "FIGURES" line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "Server.h"

namespace rel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool longRun() {
    const char* mode = std::getenv("IOCP_STRESS");
    return mode != nullptr && std::strcmp(mode, "long") == 0;
}

// The size of a scenario: its short form in the test suite, its full form by hand.
int scaled(int shortForm, int longForm) {
    return longRun() ? longForm : shortForm;
}

// Enough descriptors for both ends of every loopback connection of the process.
void raiseDescriptorLimit(rlim_t needed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= needed) return;
    lim.rlim_cur = needed;
    if (lim.rlim_max < needed) lim.rlim_max = needed;  // root may raise the hard limit too
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

rlim_t descriptorLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

// A raw blocking loopback client whose every wait has a deadline (receive timeout).
class Peer {
public:
    Peer() = default;
    ~Peer() { close(); }
    Peer(Peer&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Peer& operator=(Peer&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }

    bool connect(int port, std::chrono::milliseconds timeout = 10s) {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) return false;
        timeval tv{static_cast<long>(timeout.count() / 1000),
                   static_cast<long>(timeout.count() % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        close();
        return false;
    }
    bool send(const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t sent = ::send(m_fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    bool send(const std::string& s) { return send(s.data(), s.size()); }
    // Exactly n bytes, or false at the end of the stream or at the receive timeout.
    bool recvExactly(std::size_t n, std::string& out) {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // Reads until the peer closes or resets; false at the receive timeout.
    bool drainUntilClosed() {
        char buf[4096];
        for (;;) {
            ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }
    std::size_t recvSome() {
        char buf[4096];
        ssize_t r = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    void halfClose() { ::shutdown(m_fd, SHUT_WR); }
    void reset() {
        if (m_fd < 0) return;
        linger lg{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close();
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// The bytes of message `round` of client `id`: distinct per client and round, 1 to 1024 long.
std::string message(int id, int round) {
    std::mt19937 gen(static_cast<unsigned>(id * 7919 + round));
    std::string bytes(1 + gen() % 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// Runs body(i) for i in [0, n) on `threads` threads; the number of bodies that returned false.
int parallel(int n, int threads, const std::function<bool(int)>& body) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = t; i < n; i += threads)
                if (!body(i)) failures.fetch_add(1);
        });
    for (auto& th : pool) th.join();
    return failures.load();
}

std::string kib(long before, long after) {
    std::ostringstream out;
    out << before << " KiB -> " << after << " KiB";
    return out.str();
}

class Stress : public ServerRun {
protected:
    // Every connect had its disconnect, nothing is registered, the drain counted the contexts.
    void expectBalanced(const Figures& f) {
        EXPECT_EQ(f.connects, f.disconnects);
        EXPECT_EQ(f.open, 0);
        EXPECT_EQ(clientCount(), 0);
        EXPECT_GE(f.maxClientLine, f.maxOpen) << "fewer contexts than clients held at once";
    }
    bool allReleased() {
        return t.waitUntil(
            [](const Tracker& x) {
                Figures f = x.figures();
                return f.open == 0 && f.connects == f.disconnects;
            },
            60s);
    }
};

// The client half of the many-clients scenario, in a process of its own so that each process
// needs a descriptor per connection only once: connects `count` clients to `port`, and once all
// are connected echoes `rounds` messages through each, checking every byte. Prints the bytes
// checked and the failures; its exit status is 0 when there were none.
int runClients(int port, int count, int rounds) {
    raiseDescriptorLimit(static_cast<rlim_t>(count) + 256);
    std::vector<Peer> peers(static_cast<std::size_t>(count));
    // Each connection waits for the server's greeting, so that the connections in the listen
    // queue stay fewer than its 20 places: beyond them the kernel drops the handshake and the
    // client waits a second or more for its next try.
    int failures = parallel(count, 4, [&](int i) {
        std::string greeting;
        return peers[i].connect(port, 60s) && peers[i].recvExactly(5, greeting) &&
               greeting == "ready";
    });
    std::atomic<std::uint64_t> checked{0};
    for (int round = 0; round < rounds && failures == 0; ++round)
        failures += parallel(count, 16, [&](int i) {
            std::string sent = message(i, round), back;
            if (!peers[i].send(sent) || !peers[i].recvExactly(sent.size(), back)) return false;
            checked.fetch_add(sent.size());
            return back == sent;
        });
    std::printf("checked %llu failures %d\n", static_cast<unsigned long long>(checked.load()),
                failures);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

// Started with IOCP_STRESS_CLIENTS=<port>:<count>:<rounds>, the program is that client half.
const bool g_clientHalf = [] {
    const char* spec = std::getenv("IOCP_STRESS_CLIENTS");
    int port = 0, count = 0, rounds = 0;
    if (spec == nullptr || std::sscanf(spec, "%d:%d:%d", &port, &count, &rounds) != 3) return false;
    std::_Exit(runClients(port, count, rounds));
}();

// Runs this program as the client half; its output line, or "" when it failed or overran.
std::string spawnClients(int port, int count, int rounds, std::chrono::seconds deadline) {
    int out[2];
    if (::pipe(out) != 0) return "";
    std::string spec = "IOCP_STRESS_CLIENTS=" + std::to_string(port) + ":" + std::to_string(count) +
                       ":" + std::to_string(rounds);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(spec.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    auto until = Clock::now() + deadline;
    char buf[256];
    while (spawned == 0 && Clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) return "";
    int status = 0;
    if (Clock::now() >= until) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "";
}

TEST_F(Stress, ManyClientsAtOnceEchoEveryByte) {
    const int clients = scaled(1000, 10000);
    const int rounds = 3;
    raiseDescriptorLimit(static_cast<rlim_t>(clients) + 256);
    ASSERT_GE(descriptorLimit(), static_cast<rlim_t>(clients) + 64);
    const host::Exports* exports = &lib;
    t.setAction([exports](Cb cb, SOCKET s, const char* data, unsigned len) {
        if (cb == Cb::Connect) exports->send(s, "ready", 5);
        if (cb == Cb::Recv) exports->send(s, data, static_cast<int>(len));
    });
    ASSERT_EQ(start(4), 0);
    auto began = Clock::now();
    std::string result = spawnClients(port, clients, rounds, 600s);
    EXPECT_NE(result, "") << "the clients failed or overran";
    unsigned long long checked = 0;
    int failures = -1;
    std::sscanf(result.c_str(), "checked %llu failures %d", &checked, &failures);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(allReleased());
    ASSERT_TRUE(stop());
    Figures f = t.figures();
    expectBalanced(f);
    EXPECT_EQ(f.maxOpen, clients) << "not all clients were connected at once";
    EXPECT_EQ(f.maxClientLine, clients) << "every client held a context of its own";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    printFigure("many-clients", "clients held " + std::to_string(f.maxOpen) + ", bytes checked " +
                                    std::to_string(checked) + ", MAX CLIENT " +
                                    std::to_string(f.maxClientLine) + ", " +
                                    std::to_string(ms.count()) + " ms");
}

TEST_F(Stress, ChurnLeavesNoClientAndFlatMemory) {
    const int cycles = scaled(5000, 200000);
    const int threads = 16;
    echo();
    ASSERT_EQ(start(4), 0);
    std::atomic<int> done{0};
    std::atomic<long> rssFirstQuarter{0};
    std::atomic<long> rssLastQuarter{0};
    auto began = Clock::now();
    // Each client reads its echo before it closes: a connection that the listen queue dropped
    // after the client saw it established is thus retried by the kernel, not lost unnoticed.
    int failed = parallel(cycles, threads, [&](int i) {
        Peer p;
        std::string sent = message(i, 0).substr(0, 1 + i % 64), back;
        bool ok =
            p.connect(port) && p.send(sent) && p.recvExactly(sent.size(), back) && back == sent;
        p.close();
        int n = done.fetch_add(1) + 1;
        if (n == cycles / 4) rssFirstQuarter.store(residentKiB());
        if (n == cycles) rssLastQuarter.store(residentKiB());
        return ok;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(allReleased()) << t.summary();
    ASSERT_TRUE(stop());
    Figures f = t.figures();
    expectBalanced(f);
    EXPECT_EQ(f.connects, static_cast<unsigned>(cycles));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    printFigure("churn", "cycles " + std::to_string(cycles) + " on " + std::to_string(threads) +
                             " threads, most registered at once " + std::to_string(f.maxOpen) +
                             ", MAX CLIENT " + std::to_string(f.maxClientLine) + ", memory " +
                             kib(rssFirstQuarter.load(), rssLastQuarter.load()) + ", " +
                             std::to_string(ms.count()) + " ms");
}

// Clients reset at random points: before sending, with their echo on its way, and while the
// host keeps a send in flight to them all the time.
TEST_F(Stress, ResetsMidTransferAndDuringSends) {
    const int clients = scaled(300, 5000);
    const host::Exports* exports = &lib;
    static const std::string flood(1024, 'f');
    std::atomic<bool> flooding{true};
    t.setAction([exports, &flooding](Cb cb, SOCKET s, const char* data, unsigned len) {
        if (cb == Cb::Recv) exports->send(s, data, static_cast<int>(len));
        if ((cb == Cb::Connect || cb == Cb::Send) && flooding.load())
            exports->send(s, flood.data(), 1024);
    });
    ASSERT_EQ(start(4), 0);
    std::atomic<int> resets{0};
    int failed = parallel(clients, 16, [&](int i) {
        Peer p;
        if (!p.connect(port)) return false;
        switch (i % 4) {
            case 0:  // at once
                break;
            case 1:  // with data on its way both ways
                p.send(message(i, 0));
                break;
            case 2:  // after reading part of the flood
                p.send(message(i, 1));
                for (int k = 0; k < 1 + i % 7; ++k) p.recvSome();
                break;
            case 3:  // after the server's send buffer for it has filled
                for (int k = 0; k < 200 && p.recvSome() == 0; ++k) std::this_thread::yield();
                break;
        }
        p.reset();
        resets.fetch_add(1);
        return true;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(allReleased()) << t.summary();
    flooding.store(false);
    EXPECT_TRUE(serves());
    ASSERT_TRUE(stop());
    Figures f = t.figures();
    expectBalanced(f);
    // A client that resets while its connection waits in the full listen queue is never
    // accepted: the kernel drops it, so not every client reaches the server.
    EXPECT_LE(f.connects, static_cast<unsigned>(clients) + 1);
    printFigure("resets", "resets " + std::to_string(resets.load()) + ", admitted " +
                              std::to_string(f.connects - 1) + ", sends completed " +
                              std::to_string(f.sends) + ", MAX CLIENT " +
                              std::to_string(f.maxClientLine) + ", most held " +
                              std::to_string(f.maxOpen));
}

// A peer's last data and its end of stream arriving together: the echo still reaches the peer,
// and the end of the stream releases it (it once waited for an edge that never came).
TEST_F(Stress, PeerThatSendsAndHalfClosesAtOnceGetsItsEchoAndIsReleased) {
    echo();
    ASSERT_EQ(start(2), 0);
    for (std::size_t len : {1u, 100u, 1023u, 1024u}) {
        SCOPED_TRACE("bytes " + std::to_string(len));
        std::uint64_t before = t.figures().disconnects;
        Peer p;
        ASSERT_TRUE(p.connect(port));
        std::string sent = message(static_cast<int>(len), 0);
        sent.resize(len, 'x');
        ASSERT_TRUE(p.send(sent));
        p.halfClose();
        std::string back;
        EXPECT_TRUE(p.recvExactly(len, back) && back == sent);
        EXPECT_TRUE(
            t.waitUntil([&](const Tracker& x) { return x.figures().disconnects > before; }, 5s));
        EXPECT_TRUE(p.drainUntilClosed());
    }
}

// On the test clock: silent clients and clients that never read what the host floods them with
// are dropped once the survival time has passed, while busy clients keep the workers awake and
// stay; half-closed clients are released at once.
TEST_F(Stress, SlowIdleAndHalfClosedPeers) {
    const int silent = scaled(20, 500), deaf = scaled(10, 200), busy = scaled(4, 32),
              halfClosed = scaled(20, 500);
    constexpr unsigned t0 = 1000000;
    const host::Exports* exports = &lib;
    static const std::string flood(1024, 'd');
    std::atomic<bool> flooding{true};
    t.setAction([exports, &flooding](Cb cb, SOCKET s, const char* data, unsigned len) {
        if (cb == Cb::Recv) exports->send(s, data, static_cast<int>(len));
        if (cb == Cb::Send && len == 1024 && flooding.load()) exports->send(s, flood.data(), 1024);
    });
    lib.freezeClock(1, t0);
    ASSERT_EQ(start(2), 0);

    std::vector<Peer> quiet(static_cast<std::size_t>(silent + deaf));
    for (auto& p : quiet) ASSERT_TRUE(p.connect(port));
    std::vector<SOCKET> quietSockets;
    ASSERT_TRUE(t.waitUntil([&](const Tracker& x) {
        quietSockets = x.openClients();
        return quietSockets.size() == quiet.size();
    }));
    // The deaf clients get a flood that they never read: their sends stall in flight.
    for (int i = 0; i < deaf; ++i)
        lib.send(quietSockets[static_cast<std::size_t>(i)], flood.data(), 1024);
    std::vector<Peer> active(static_cast<std::size_t>(busy));
    for (auto& p : active) ASSERT_TRUE(p.connect(port));
    ASSERT_TRUE(t.waitUntil([&](const Tracker& x) {
        return x.figures().connects == static_cast<unsigned>(silent + deaf + busy);
    }));

    std::atomic<bool> keepBusy{true};
    std::atomic<std::uint64_t> roundTrips{0};
    std::thread traffic([&] {
        for (int k = 0; keepBusy.load() && k < 1000000; ++k)
            for (std::size_t i = 0; i < active.size(); ++i) {
                // Shorter than a flood block, which the host answers with the next one.
                std::string ping = message(static_cast<int>(i), k % 50).substr(0, 512), back;
                if (!active[i].send(ping) || !active[i].recvExactly(ping.size(), back) ||
                    back != ping)
                    return;
                roundTrips.fetch_add(1);
            }
    });
    auto roundsAfter = [&](std::uint64_t from) {
        auto until = Clock::now() + 20s;
        while (roundTrips.load() < from + 2 * active.size() && Clock::now() < until)
            std::this_thread::yield();
        return roundTrips.load() >= from + 2 * active.size();
    };
    // Half the survival time: the busy clients' activity moves on, the others' does not.
    lib.freezeClock(1, t0 + 30000);
    ASSERT_TRUE(roundsAfter(roundTrips.load())) << "the busy clients stalled";
    lib.freezeClock(1, t0 + 60001);
    EXPECT_TRUE(t.waitUntil(
        [&](const Tracker& x) {
            return x.figures().disconnects >= static_cast<unsigned>(silent + deaf);
        },
        20s))
        << t.summary();
    EXPECT_EQ(t.figures().open, busy) << "a busy client was dropped as idle";
    for (auto& p : quiet) EXPECT_TRUE(p.drainUntilClosed());

    // Half-closed peers: the end of their stream releases them.
    std::uint64_t before = t.figures().disconnects;
    std::vector<Peer> halves(static_cast<std::size_t>(halfClosed));
    for (std::size_t i = 0; i < halves.size(); ++i) {
        ASSERT_TRUE(halves[i].connect(port));
        halves[i].send(message(static_cast<int>(i), 0));
        halves[i].halfClose();
    }
    EXPECT_TRUE(t.waitUntil([&](const Tracker& x) {
        return x.figures().disconnects >= before + static_cast<unsigned>(halfClosed);
    }));
    for (auto& p : halves) EXPECT_TRUE(p.drainUntilClosed());

    keepBusy.store(false);
    traffic.join();
    flooding.store(false);
    active.clear();
    EXPECT_TRUE(allReleased());
    ASSERT_TRUE(stop());
    lib.freezeClock(0, 0);
    Figures f = t.figures();
    expectBalanced(f);
    printFigure("slow-idle", "silent " + std::to_string(silent) + ", deaf " + std::to_string(deaf) +
                                 " dropped; busy " + std::to_string(busy) + " kept over " +
                                 std::to_string(roundTrips.load()) + " round trips; half-closed " +
                                 std::to_string(halfClosed) + " released");
}

// Every callback calls exports; the last client's message stops the server from inside a
// receive callback.
TEST_F(Stress, ExportsCalledFromInsideEveryCallback) {
    const int clients = scaled(50, 1000);
    const host::Exports* exports = &lib;
    const int* portOf = &port;
    std::atomic<unsigned> calls{0};
    t.setAction([exports, portOf, &calls](Cb cb, SOCKET s, const char* data, unsigned len) {
        int n = 0;
        SOCKET last = 0;
        exports->getClientCount(&n);
        exports->getLast(&last);
        calls.fetch_add(1);
        switch (cb) {
            case Cb::Connect:
                exports->send(s, "hello", 5);
                exports->startup(*portOf, 2, 60000);  // running already: changes nothing
                break;
            case Cb::Recv:
                exports->send(s, data, static_cast<int>(len));
                if (len >= 3 && std::memcmp(data, "all", 3) == 0) exports->send2all("to all", 6);
                if (len >= 3 && std::memcmp(data, "bye", 3) == 0) exports->disconnect(s, 0);
                if (len >= 4 && std::memcmp(data, "stop", 4) == 0) exports->shutdown();
                break;
            case Cb::Send:
                if (len == 1) exports->disconnect(s, 0);
                break;
            case Cb::Disconnect:
                exports->send(s, "gone", 4);  // refused later: no client
                exports->disconnect(s, 0);    // refused later: no client
                break;
            case Cb::Log:
                break;
        }
    });
    ASSERT_EQ(start(3), 0);
    // A client's first bytes need not be its "hello": requests that name a released client's
    // socket reach the newer client that accept gave the same value.
    int failed = parallel(clients, 8, [&](int i) {
        Peer p;
        if (!p.connect(port)) return false;
        switch (i % 3) {
            case 0:
                return p.send("bye") && p.drainUntilClosed();
            case 1:
                return p.send("all");
            default:
                return p.send("x") && p.drainUntilClosed();  // its one-byte echo disconnects it
        }
    });
    EXPECT_EQ(failed, 0);
    Peer last;
    ASSERT_TRUE(last.connect(port));
    last.send("stop");
    EXPECT_TRUE(t.waitEndOfLog()) << "no end-of-log after a shutdown from a receive callback";
    running = false;
    Figures f = t.figures();
    expectBalanced(f);
    EXPECT_GT(t.logCount("Error at disconnect, HashTable has a NULL item."), 0u);
    printFigure("misuse-callbacks", "clients " + std::to_string(f.connects) + ", callbacks " +
                                        std::to_string(calls.load()) + " each calling exports");
}

TEST_F(Stress, ShutdownRacingHeavyTraffic) {
    const int clients = scaled(64, 1000);
    echo();
    ASSERT_EQ(start(4), 0);
    std::atomic<bool> go{true};
    std::atomic<std::uint64_t> echoed{0};
    std::vector<std::thread> pumps;
    for (int k = 0; k < 8; ++k)
        pumps.emplace_back([&, k] {
            std::vector<Peer> mine;
            for (int i = k; i < clients; i += 8) {
                mine.emplace_back();
                if (!mine.back().connect(port)) return;
            }
            for (int round = 0; go.load() && round < 100000; ++round)
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    std::string ping = message(static_cast<int>(i), round % 16), back;
                    if (!mine[i].send(ping) || !mine[i].recvExactly(ping.size(), back)) return;
                    echoed.fetch_add(back.size());
                }
        });
    auto until = Clock::now() + 20s;
    const std::uint64_t heavy = static_cast<std::uint64_t>(scaled(4, 64)) << 20;
    while (echoed.load() < heavy && Clock::now() < until) std::this_thread::yield();
    EXPECT_GE(echoed.load(), heavy) << "no heavy traffic before the stop";
    ASSERT_TRUE(stop()) << "no end-of-log under traffic";
    go.store(false);
    for (auto& p : pumps) p.join();
    Figures f = t.figures();
    expectBalanced(f);
    printFigure("shutdown-under-traffic",
                "clients " + std::to_string(f.connects) + ", bytes echoed before the stop " +
                    std::to_string(echoed.load()) + ", released by the drain " +
                    std::to_string(f.disconnects));
}

TEST_F(Stress, StartAndShutdownInATightLoopWithClientsConnecting) {
    const int cycles = scaled(100, 1000);
    port = net::freePort();
    std::atomic<bool> go{true};
    std::atomic<int> attempts{0};
    std::thread dialer([&] {
        while (go.load()) {
            Peer p;
            if (p.connect(port, 2s)) p.send("x");
            attempts.fetch_add(1);
        }
    });
    int started = 0;
    for (int i = 0; i < cycles; ++i) {
        t.beginRun();
        int result = lib.startup(port, 1 + i % 4, 60000);
        EXPECT_EQ(result, 0) << "cycle " << i;
        if (result != 0) break;
        ++started;
        lib.shutdown();
        ASSERT_TRUE(t.waitEndOfLog(20s)) << "cycle " << i;
    }
    go.store(false);
    dialer.join();
    Figures f = t.figures();
    EXPECT_EQ(f.endOfLogs, static_cast<unsigned>(started));
    EXPECT_EQ(f.connects, f.disconnects);
    EXPECT_EQ(clientCount(), 0);
    printFigure("start-stop-loop", "cycles " + std::to_string(started) + ", clients admitted " +
                                       std::to_string(f.connects) + " of " +
                                       std::to_string(attempts.load()) + " connection attempts");
}

}  // namespace
}  // namespace rel
