// A seeded random walk of export calls and client actions, checked after every step against a
// small model of what a host can observe: the registered clients and their count, the bytes
// each client's receive callbacks delivered, in order, the bytes each client got from the host,
// and (through the tracker) the pairing and order of the callbacks and the end of each run.
//
// IOCP_MODEL_SEED=<n> replays one seed; IOCP_MODEL_SEEDS and IOCP_MODEL_STEPS set how many seeds
// and steps a run walks (by default a few, for the test suite).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "Server.h"

namespace rel {
namespace {

constexpr SOCKET kNeverAdmitted = 0x7FFFFF0;  // beyond any descriptor of the test process

unsigned envOr(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

struct ModelClient {
    net::Client conn;
    std::string toServer;  // everything it sent, which the receive callbacks must deliver
};

const char* const kActionNames[] = {"connect",          "client sends",     "client closes",
                                    "client resets",    "host sends",       "host sends to all",
                                    "host disconnects", "refused requests", "host disconnects all",
                                    "restart"};

class Walk {
public:
    Walk(ServerRun& run, const host::Exports& lib, Tracker& t, unsigned seed)
        : m_run(run), m_lib(lib), m_t(t), m_gen(seed) {}

    // One random step; an empty text when the server still matches the model.
    std::string step() {
        int action = pick();
        if (m_verbose) std::fprintf(stderr, "step %s\n", kActionNames[action]);
        switch (action) {
            case 0:
                return connect();
            case 1:
                return clientSends();
            case 2:
                return clientLeaves(false);
            case 3:
                return clientLeaves(true);
            case 4:
                return hostSends();
            case 5:
                return hostSendsToAll();
            case 6:
                return hostDisconnects();
            case 7:
                return refusedRequest();
            case 8:
                return hostDisconnectsAll();
            default:
                return restart();
        }
    }

    std::string checkCount() {
        int n = -1;
        m_lib.getClientCount(&n);
        if (n != static_cast<int>(m_clients.size()))
            return "count " + std::to_string(n) + ", model " + std::to_string(m_clients.size());
        return "";
    }

    int peak() const { return m_peak; }

private:
    // Weighted so that the walk keeps a few clients most of the time.
    int pick() {
        static const std::vector<int> weights = {6, 10, 2, 2, 8, 2, 2, 2, 1, 1};
        std::discrete_distribution<int> d(weights.begin(), weights.end());
        int action = d(m_gen);
        if (m_clients.empty() && action >= 1 && action <= 6 && action != 5) return 0;
        if (m_clients.size() >= 6 && action == 0) return 1;
        return action;
    }

    std::string bytes(std::size_t maxLen) {
        std::string b(1 + m_gen() % maxLen, '\0');
        for (char& c : b) c = static_cast<char>(m_gen());
        return b;
    }

    SOCKET anyClient() {
        auto it = m_clients.begin();
        std::advance(it, static_cast<long>(m_gen() % m_clients.size()));
        return it->first;
    }

    bool waitOpen(SOCKET s, bool open) {
        return m_t.waitUntil([&](const Tracker& x) { return x.client(s).open == open; });
    }

    std::string connect() {
        ModelClient c;
        SOCKET s = m_run.admit(c.conn);
        if (s == INVALID_SOCKET) return "connect: no connect callback";
        if (m_clients.count(s) != 0) return "connect: socket of a registered client reused";
        m_clients[s] = std::move(c);
        m_peak = std::max(m_peak, static_cast<int>(m_clients.size()));
        return "";
    }

    std::string clientSends() {
        SOCKET s = anyClient();
        ModelClient& c = m_clients[s];
        std::string b = bytes(3000);
        if (!c.conn.sendAll(b)) return "client send failed";
        c.toServer += b;
        const std::string& want = c.toServer;
        if (!m_t.waitUntil(
                [&](const Tracker& x) { return x.client(s).received.size() >= want.size(); }))
            return "receive callbacks delivered " + std::to_string(m_t.client(s).received.size()) +
                   " of " + std::to_string(want.size()) + " bytes";
        if (m_t.client(s).received != want) return "received bytes differ from those sent";
        return "";
    }

    std::string clientLeaves(bool reset) {
        SOCKET s = anyClient();
        if (reset)
            m_clients[s].conn.reset();
        else
            m_clients[s].conn.close();
        m_clients.erase(s);
        return waitOpen(s, false) ? "" : "no disconnect callback after the peer left";
    }

    // Waits until the job thread has carried out every job queued before: jobs run in order,
    // and a send to a socket without a client is refused with a line of its own.
    bool barrier() {
        const std::string refused =
            "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.";
        std::size_t before = m_t.logCount(shapeOf(refused));
        m_lib.send(kNeverAdmitted, "x", 1);
        return m_run.logged(refused, before + 1);
    }

    std::string expectDelivered(ModelClient& c, const std::string& b) {
        std::string got;
        if (!c.conn.recvExactly(b.size(), got)) return "client got " + std::to_string(got.size());
        return got == b ? "" : "client got other bytes than the host sent";
    }

    std::string hostSends() {
        SOCKET s = anyClient();
        std::string b = bytes(HX_IOCP_MAX_BUFFER_SIZE);
        m_lib.send(s, b.data(), static_cast<int>(b.size()));
        return expectDelivered(m_clients[s], b);
    }

    std::string hostSendsToAll() {
        std::string b = bytes(HX_IOCP_MAX_BUFFER_SIZE);
        m_lib.send2all(b.data(), static_cast<int>(b.size()));
        // Its sends are queued when the job runs, for the clients registered then: wait for it.
        if (!barrier()) return "send to all was not carried out";
        for (auto& [s, c] : m_clients)
            if (std::string e = expectDelivered(c, b); !e.empty()) return "to all: " + e;
        return "";
    }

    std::string hostDisconnects() {
        SOCKET s = anyClient();
        m_lib.disconnect(s, 0);
        bool closed = m_clients[s].conn.waitClosed();
        m_clients.erase(s);
        if (!waitOpen(s, false)) return "no disconnect callback after the host's request";
        return closed ? "" : "the peer's connection stayed open";
    }

    std::string hostDisconnectsAll() {
        m_lib.disconnect(kNeverAdmitted, 1);
        if (!barrier()) return "disconnect all was not carried out";
        for (auto& [s, c] : m_clients)
            if (!c.conn.waitClosed()) return "disconnect all left a connection open";
        m_clients.clear();
        return m_t.waitUntil([](const Tracker& x) { return x.figures().open == 0; })
                   ? ""
                   : "disconnect all left registered clients";
    }

    // Requests for a socket that no client has are refused, each with its line.
    std::string refusedRequest() {
        std::size_t sends = m_t.logCount(shapeOf(
            "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map."));
        std::size_t disconnects =
            m_t.logCount(shapeOf("Error at disconnect, HashTable has a NULL item."));
        m_lib.send(kNeverAdmitted, "x", 1);
        m_lib.disconnect(kNeverAdmitted, 0);
        bool ok = m_run.logged(
                      "Error at send, the socket is not an INVALID_SOCKET, but does not belong to "
                      "the map.",
                      sends + 1) &&
                  m_run.logged("Error at disconnect, HashTable has a NULL item.", disconnects + 1);
        return ok ? "" : "a refused request was not reported";
    }

    // A stop releases every client; MAX CLIENT counts the contexts the run allocated, at least
    // the most clients registered at once.
    std::string restart() {
        if (!m_run.stop()) return "no end-of-log call";
        for (auto& [s, c] : m_clients)
            if (!c.conn.waitClosed()) return "a client outlived the drain";
        m_clients.clear();
        Figures f = m_t.figures();
        if (f.open != 0) return "the drain left registered clients";
        if (f.maxClientLine < m_runPeak)
            return "MAX CLIENT " + std::to_string(f.maxClientLine) + " below the peak " +
                   std::to_string(m_runPeak);
        m_runPeak = 0;
        host::Started started = m_run.start();
        return started == 0 ? "" : "no new start: " + ::testing::PrintToString(started);
    }

    bool m_verbose = std::getenv("IOCP_MODEL_VERBOSE") != nullptr;
    ServerRun& m_run;
    const host::Exports& m_lib;
    Tracker& m_t;
    std::mt19937 m_gen;
    std::map<SOCKET, ModelClient> m_clients;
    int m_peak = 0;
    int m_runPeak = 0;
};

using Model = ServerRun;

TEST_F(Model, RandomWalksMatchTheModel) {
    const unsigned steps = envOr("IOCP_MODEL_STEPS", 150);
    const unsigned first = envOr("IOCP_MODEL_SEED", 1);
    const unsigned seeds =
        std::getenv("IOCP_MODEL_SEED") != nullptr ? 1 : envOr("IOCP_MODEL_SEEDS", 4);
    unsigned walked = 0;
    for (unsigned seed = first; seed < first + seeds; ++seed) {
        t.install(lib);
        t.keepBytes = true;
        if (std::getenv("IOCP_MODEL_VERBOSE") != nullptr)
            t.setAction([](Cb cb, SOCKET s, const char* text, unsigned) {
                if (cb == Cb::Log) std::fprintf(stderr, "  log %s\n", text);
                if (cb == Cb::Connect)
                    std::fprintf(stderr, "  connect %lu\n", static_cast<unsigned long>(s));
                if (cb == Cb::Disconnect)
                    std::fprintf(stderr, "  disconnect %lu\n", static_cast<unsigned long>(s));
            });
        ASSERT_EQ(start(), 0);
        Walk walk(*this, lib, t, seed);
        for (unsigned i = 0; i < steps; ++i) {
            std::string failure = walk.step();
            if (failure.empty()) failure = walk.checkCount();
            ASSERT_TRUE(failure.empty())
                << failure << "\nreplay: IOCP_MODEL_SEED=" << seed << " IOCP_MODEL_STEPS=" << steps
                << " (failed at step " << i << ")\n"
                << t.summary();
            ++walked;
        }
        ASSERT_TRUE(stop()) << "seed " << seed;
        EXPECT_EQ(t.figures().violations, 0u) << "replay: IOCP_MODEL_SEED=" << seed << "\n"
                                              << t.summary();
        EXPECT_EQ(t.figures().connects, t.figures().disconnects) << "seed " << seed;
    }
    printFigure("model", "seeds " + std::to_string(seeds) + " from " + std::to_string(first) +
                             ", steps " + std::to_string(walked));
}

}  // namespace
}  // namespace rel
