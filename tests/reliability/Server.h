// The fixture of the reliability tests: the test module loaded as a host loads it, the checking
// host of Tracker.h installed, and helpers that start, stop and probe one run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Host.h"
#include "Net.h"
#include "Tracker.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

namespace rel {

class ServerRun : public ::testing::Test {
public:
    ServerRun() : lib(host::load(IOCP_TEST_MODULE)), t(tracker()) {}

    void SetUp() override {
        net::init();
        lib.reset();
        t.install(lib);
    }

    // Every run that a test started is stopped, and no run broke a host's expectations.
    void TearDown() override {
        if (running) {
            EXPECT_TRUE(stop()) << "no end-of-log call";
        }
        t.setAction(nullptr);
        lib.reset();
        EXPECT_EQ(t.figures().violations, 0u) << t.summary();
    }

    host::Started start(int workers = 2) {
        port = net::freePort();
        t.beginRun();
        host::Started result{lib.startup(port, workers, 60000), port, {}};
        if (result.code != 0) result.log = t.runLog();
        running = result.code == 0;
        return result;
    }

    bool stop() {
        running = false;
        lib.shutdown();
        return t.waitEndOfLog();
    }

    // Makes the host echo every received block to its client.
    void echo() {
        const host::Exports* exports = &lib;
        t.setAction([exports](Cb cb, SOCKET s, const char* data, unsigned len) {
            if (cb == Cb::Recv) exports->send(s, data, static_cast<int>(len));
        });
    }

    // Connects a client and waits for its connect callback, told from those of other clients by
    // the peer's port; its socket, or INVALID_SOCKET.
    SOCKET admit(net::Client& client) {
        std::uint64_t before = t.figures().connects;
        if (!client.connect(port)) return INVALID_SOCKET;
        auto from = htons(static_cast<unsigned short>(client.localPort()));
        SOCKET s = INVALID_SOCKET;
        t.waitUntil([&](const Tracker& x) {
            s = x.admittedFrom(from, before);
            return s != INVALID_SOCKET;
        });
        return s;
    }

    // Waits until `shape` (digits as '#') has been logged n times.
    bool logged(const std::string& line, std::size_t n = 1) {
        return t.waitUntil([&](const Tracker& x) { return x.logCount(shapeOf(line)) >= n; });
    }

    bool disconnected(std::uint64_t n) {
        return t.waitUntil([&](const Tracker& x) { return x.figures().disconnects >= n; });
    }

    int clientCount() const {
        int n = -1;
        lib.getClientCount(&n);
        return n;
    }

    SOCKET lastSocket() const {
        SOCKET s = 0;
        lib.getLast(&s);
        return s;
    }

    // A new client is admitted, gets its bytes echoed and is released when it closes: the
    // server still works. The echo's send callbacks are awaited before the close: the peer may
    // read the bytes before a worker handles the send's completion, and a context released with
    // its send still under way would not be free for the next client at once.
    ::testing::AssertionResult serves() {
        net::Client c;
        SOCKET s = admit(c);
        if (s == INVALID_SOCKET) return ::testing::AssertionFailure() << "not admitted";
        const std::string ping = "still serving";
        std::string back;
        if (!c.sendAll(ping) || !c.recvExactly(ping.size(), back) || back != ping)
            return ::testing::AssertionFailure() << "no echo: '" << back << "'";
        if (!t.waitUntil([&](const Tracker& x) { return x.client(s).sentBytes == ping.size(); }))
            return ::testing::AssertionFailure() << "no send callback for the echo";
        std::uint64_t disconnects = t.figures().disconnects;
        c.close();
        if (!disconnected(disconnects + 1))
            return ::testing::AssertionFailure() << "no disconnect after the close";
        return ::testing::AssertionSuccess();
    }

    const host::Exports& lib;
    Tracker& t;
    int port = 0;
    bool running = false;
};

}  // namespace rel
