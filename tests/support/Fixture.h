// The fixture of the integration tests: the test module loaded as a host loads it, every
// callback recorded, and the server stopped again at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "Net.h"
#include "Threads.h"

// Holds the threads that reach it until it is opened. A thread goes on by itself after
// `deadline`, so that a test that fails before it opens the gate ends instead of hanging.
// Thread: any.
class Gate {
public:
    void pass(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_opened.wait_for(lock, deadline, [this] { return m_open; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// A start made on a host thread of its own, as a host may make it from any of its threads.
class StartOnHostThread {
public:
    StartOnHostThread(const host::Exports& lib, int port) {
        std::promise<threads::Id> started;
        std::future<threads::Id> id = started.get_future();
        m_result =
            std::async(std::launch::async, [&lib, port, started = std::move(started)]() mutable {
                started.set_value(threads::current());
                return lib.startup(port, 2, 60000);
            });
        m_id = id.get();
    }
    threads::Id id() const { return m_id; }
    bool returned() const {
        return m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits until the start has returned; false when the deadline passes first.
    bool waitReturned(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        return m_result.wait_for(deadline) == std::future_status::ready;
    }
    int result() { return m_result.get(); }

private:
    threads::Id m_id = 0;
    std::future<int> m_result;
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() : lib(host::load(IOCP_TEST_MODULE)), rec(host::recorder()) {}

    void SetUp() override {
        net::init();
        rec.clear();  // the tests of one program share the process, and so the recorder
        host::installRecorder(lib);
    }

    void TearDown() override {
        endOfLog.open();
        if (running) {
            EXPECT_TRUE(host::shutdownAndWait(lib)) << "no end-of-log call";
        }
        // The last run's job thread may still be on its way out of the end-of-log call, which
        // uses this fixture's gate: wait for its end, as the module's unload does.
        if (lib.awaitStoppedRun != nullptr) lib.awaitStoppedRun();
        rec.onEvent = nullptr;
        lib.reset();
        // Every line reaches the log with the length of its text.
        for (const host::Event& e : rec.of(host::Kind::Log))
            EXPECT_EQ(static_cast<std::size_t>(e.len), e.text.size()) << e.text;
    }

    // Starts on a free port; returns startup's result. `running` follows success.
    host::Started start(int workers = 2, unsigned int survival = 60000) {
        port = net::freePort();
        std::size_t from = rec.logLines().size();
        host::Started result{lib.startup(port, workers, survival), port, {}};
        if (result.code != 0) result.log = logFrom(from);
        running = running || result.code == 0;
        return result;
    }

    bool stop() {
        running = false;
        return host::shutdownAndWait(lib);
    }

    // Connects a client and waits for its connect callback; returns the server's socket for it.
    SOCKET connect(net::Client& client, int localPort = 0) {
        std::size_t before = rec.count(host::Kind::Connect);
        EXPECT_TRUE(client.connect(port, localPort));
        EXPECT_TRUE(rec.waitForCount(host::Kind::Connect, before + 1)) << "no connect callback";
        auto connects = rec.of(host::Kind::Connect);
        return connects.size() > before ? connects[before].socket : INVALID_SOCKET;
    }

    // Connects a client that reads nothing, with a receive buffer of 4 KiB, so that what the
    // server sends it soon waits; returns the server's socket for it.
    SOCKET connectNonReader(net::Client& client) {
        std::size_t before = rec.count(host::Kind::Connect);
        EXPECT_TRUE(client.open() && client.setReceiveBuffer(4096) && client.connectOpened(port));
        EXPECT_TRUE(rec.waitForCount(host::Kind::Connect, before + 1)) << "no connect callback";
        auto connects = rec.of(host::Kind::Connect);
        return connects.size() > before ? connects[before].socket : INVALID_SOCKET;
    }

    int clientCount() const {
        int n = -1;
        lib.getClientCount(&n);
        return n;
    }

    // The last-socket query is written just after the connect callback returns: polls it.
    SOCKET lastSocketOnceItIs(SOCKET expected) const {
        SOCKET last = INVALID_SOCKET;
        for (int i = 0; i < 1000; ++i) {
            lib.getLast(&last);
            if (last == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return last;
    }

    // Makes the server echo every received block back to its client.
    void echoEverything() {
        const host::Exports* exports = &lib;
        rec.onEvent = [exports](const host::Event& e, const char* data) {
            if (e.kind == host::Kind::Recv) exports->send(e.socket, data, e.len);
        };
    }

    // Lines logged from the first `from` on.
    std::vector<std::string> logFrom(std::size_t from) const {
        auto lines = rec.logLines();
        return std::vector<std::string>(
            lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
    }

    // Holds the end-of-log calls at `endOfLog` until the test opens it.
    void holdEndOfLog() {
        rec.onEvent = [this](const host::Event& e, const char*) {
            if (e.kind == host::Kind::EndOfLog) endOfLog.pass();
        };
    }

    // Every job queued so far has run: a marker request (a disconnect of INVALID_SOCKET) is
    // queued and its log line awaited. Each further round also waits for what the jobs before
    // the last marker queued (a sweep's disconnects, a release's refusals, a hold's posts): a job
    // queued once a marker is logged runs after it.
    void awaitQueuedJobs(int rounds = 2) {
        const std::string marker = "Error at disconnect, the socket is an INVALID_SOCKET.";
        for (int round = 0; round < rounds; ++round) {
            std::size_t seen = logCountFrom(0, marker);
            lib.disconnect(INVALID_SOCKET, 0);
            ASSERT_TRUE(rec.waitFor([&](const std::vector<host::Event>& all) {
                return static_cast<std::size_t>(
                           std::count_if(all.begin(), all.end(), [&](const host::Event& e) {
                               return e.kind == host::Kind::Log && e.text == marker;
                           })) > seen;
            }));
        }
    }

    // How often `text` was logged from event `from` on.
    std::size_t logCountFrom(std::size_t from, const std::string& text) const {
        auto events = rec.events();
        return static_cast<std::size_t>(std::count_if(
            events.begin() + static_cast<long>(std::min(from, events.size())), events.end(),
            [&](const host::Event& e) { return e.kind == host::Kind::Log && e.text == text; }));
    }

    const host::Exports& lib;
    host::Recorder& rec;
    int port = 0;
    bool running = false;
    Gate endOfLog;
};
