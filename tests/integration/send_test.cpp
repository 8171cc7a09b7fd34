// Sending: what goes out whole, what is refused and how, one send in flight per client, and
// sending to all clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Fixture.h"

class SendTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(start(2), 0);
        s = connect(client);
    }

    // Sends a marker and checks that it is the first thing the client gets: whatever was
    // requested before it and sent nothing really sent nothing.
    void expectOnlyMarkerArrives() {
        lib.send(s, "MARK", 4);
        std::string got;
        ASSERT_TRUE(client.recvExactly(4, got));
        EXPECT_EQ(got, "MARK");
    }

    net::Client client;
    SOCKET s = INVALID_SOCKET;
};

TEST_F(SendTest, FullBufferGoesOutWholeAndReachesTheSendCallback) {
    std::string block(1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    EXPECT_EQ(lib.send(s, block.data(), 1024), 0);
    std::string got;
    ASSERT_TRUE(client.recvExactly(1024, got));
    EXPECT_EQ(got, block);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 1));
    EXPECT_EQ(rec.of(host::Kind::Send)[0].len, 1024);
    EXPECT_EQ(rec.of(host::Kind::Send)[0].socket, s);
}

TEST_F(SendTest, RefusedRequestsSendNothingAndLogTheirReason) {
    struct Case {
        SOCKET target;
        const char* data;
        int len;
        const char* line;
    };
    std::string big(2000, 'b');
    const Case cases[] = {
        {s, big.data(), 1025, "Error at send, buffer overflow, max 1024 byte(s)."},
        {s, big.data(), -1, "Error at send, buffer overflow, max 1024 byte(s)."},
        {s, nullptr, 5000, "Error at send, buffer overflow, max 1024 byte(s)."},
        {INVALID_SOCKET, "x", 1, "Error at send, the socket is an INVALID_SOCKET."},
        {s + 1000, "x", 1,
         "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map."},
        {s, "x", 0, "Error at send, the data is empty."},
        {s, nullptr, 10, "Error at send, the data is empty."},
    };
    for (const Case& c : cases) {
        std::size_t before = rec.logLines().size();
        std::size_t traced = rec.traceLines().size();
        EXPECT_EQ(lib.send(c.target, c.data, c.len), 0);
        ASSERT_TRUE(rec.waitForLogLines(before + 1)) << c.line;
        ASSERT_TRUE(rec.waitForCount(host::Kind::Trace, traced + 1)) << c.line;
        EXPECT_EQ(rec.logLines().back(), c.line);
        EXPECT_EQ(rec.traceLines().back(), c.line);
    }
    expectOnlyMarkerArrives();
    // A refused empty send leaves the client connected.
    EXPECT_EQ(clientCount(), 1);
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 0u);
}

TEST_F(SendTest, BackToBackSendsBothArriveTheSecondAfterTheFirstCompleted) {
    std::string first(1024, '1'), second(700, '2');
    lib.send(s, first.data(), 1024);
    lib.send(s, second.data(), 700);
    std::string got;
    ASSERT_TRUE(client.recvExactly(1724, got));
    EXPECT_EQ(got, first + second);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 2));
    auto sends = rec.of(host::Kind::Send);
    EXPECT_EQ(sends[0].len, 1024);
    EXPECT_EQ(sends[1].len, 700);
    // The wait for the busy record is silent.
    for (const std::string& line : rec.logLines()) {
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    }
}

TEST_F(SendTest, SendToAllReachesTheClientsRegisteredWhenItRuns) {
    net::Client other;
    SOCKET s2 = connect(other);
    EXPECT_EQ(lib.send2all("hello all", 9), 0);
    for (net::Client* c : {&client, &other}) {
        std::string got;
        ASSERT_TRUE(c->recvExactly(9, got));
        EXPECT_EQ(got, "hello all");
    }
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 2));
    auto sends = rec.of(host::Kind::Send);
    std::vector<SOCKET> targets{sends[0].socket, sends[1].socket};
    std::sort(targets.begin(), targets.end());
    std::vector<SOCKET> expected{s, s2};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(targets, expected);

    // Too long for everybody: one overflow line per client, nothing sent.
    std::size_t before = rec.logLines().size();
    std::string big(1500, 'z');
    lib.send2all(big.data(), 1500);
    ASSERT_TRUE(rec.waitForLogLines(before + 2));
    EXPECT_EQ(rec.logLines()[before], "Error at send, buffer overflow, max 1024 byte(s).");
    EXPECT_EQ(rec.logLines()[before + 1], "Error at send, buffer overflow, max 1024 byte(s).");
    expectOnlyMarkerArrives();
}

TEST_F(SendTest, SendToAllWithNoClientsReportsNothing) {
    client.close();
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    std::size_t before = rec.logLines().size();
    std::size_t sends = rec.count(host::Kind::Send);
    lib.send2all("x", 1);
    // A later request shows that the send to all has run.
    lib.disconnect(INVALID_SOCKET, 0);
    ASSERT_TRUE(rec.waitForLog("Error at disconnect, the socket is an INVALID_SOCKET."));
    EXPECT_EQ(logFrom(before),
              std::vector<std::string>{"Error at disconnect, the socket is an INVALID_SOCKET."});
    EXPECT_EQ(rec.count(host::Kind::Send), sends);
}

TEST_F(SendTest, SendsToAClientThatDoesNotReadWaitAndKeepTheirOrder) {
    // Far more than the socket buffers hold: most of these wait for the record to come free.
    const int count = 3000;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        std::string block(1024, static_cast<char>('a' + i % 26));
        std::memcpy(block.data(), &i, sizeof i);
        lib.send(s, block.data(), 1024);
        expected += block;
    }
    // Meanwhile another client is served at once.
    net::Client other;
    SOCKET s2 = connect(other);
    lib.send(s2, "quick", 5);
    std::string got;
    ASSERT_TRUE(other.recvExactly(5, got));
    EXPECT_EQ(got, "quick");
    ASSERT_TRUE(client.recvExactly(expected.size(), got, std::chrono::seconds(30)));
    EXPECT_TRUE(got == expected) << "the blocks arrived out of order";
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, count + 1));
}

TEST_F(SendTest, ASlowReaderGetsThousandsOfNumberedSendsInTheOrderRequested) {
    // More than the socket buffers hold, read a little at a time while the sends are still being
    // requested, so that sends go out in parts, wait for room in the socket and are posted while
    // earlier ones are still under way. Blocks of every size carry their number, so a
    // reordered, lost or doubled block shows where it happened.
    const int count = 20000;
    std::vector<std::string> blocks;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        std::string block(static_cast<std::size_t>(8 + (i * 37) % 1017), static_cast<char>(i));
        std::memcpy(block.data(), &i, sizeof i);
        blocks.push_back(block);
        expected += block;
    }
    std::thread requester([&] {
        for (const std::string& block : blocks)
            lib.send(s, block.data(), static_cast<int>(block.size()));
    });
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int reads = 1; got.size() < expected.size() && std::chrono::steady_clock::now() < deadline;
         ++reads) {
        got += client.recvSome(2048, std::chrono::milliseconds(100));
        if (reads % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pace
    }
    requester.join();
    ASSERT_EQ(got.size(), expected.size());
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        int number = -1;
        std::memcpy(&number, got.data() + at, sizeof number);
        ASSERT_EQ(number, i) << "at byte " << at;
        ASSERT_EQ(got.compare(at, blocks[i].size(), blocks[i]), 0) << "block " << i;
        at += blocks[i].size();
    }
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, count));
}

#if defined(__linux__)
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
const std::string kInvalidDisconnectLine = "Error at disconnect, the socket is an INVALID_SOCKET.";

}  // namespace

// The job thread as the system sees it: whether it sleeps while it has nothing to do.
class JobThreadTest : public SendTest {
protected:
    // The job thread's id, taken in the log call of a line that it writes for a request.
    threads::Id jobThread() {
        auto id = std::make_shared<std::promise<threads::Id>>();
        auto taken = std::make_shared<std::atomic<bool>>(false);
        rec.onEvent = [id, taken](const host::Event& e, const char*) {
            if (e.kind == host::Kind::Log && e.text == kInvalidDisconnectLine &&
                !taken->exchange(true))
                id->set_value(threads::current());
        };
        lib.disconnect(INVALID_SOCKET, 0);
        std::future<threads::Id> got = id->get_future();
        if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
        rec.onEvent = nullptr;
        return got.get();
    }

    // Waits until the job thread, idle for long, has just gone to sleep again after a wait of
    // more than half a second: unless it is woken, it now sleeps for a whole idle wait.
    static bool waitForALongIdleWaitToBegin(threads::Id id) {
        auto until = Clock::now() + std::chrono::seconds(10);
        std::uint64_t sleeps = threads::voluntarySleeps(id);
        auto since = Clock::now();
        while (Clock::now() < until) {
            std::uint64_t now = threads::voluntarySleeps(id);
            if (now != sleeps) {
                if (Clock::now() - since > milliseconds(500)) return true;
                sleeps = now;
                since = Clock::now();
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        return false;
    }

    // Waits until no send callback has come for a while: the socket buffers are full.
    bool waitUntilSendsStop() {
        auto until = Clock::now() + std::chrono::seconds(30);
        std::size_t sends = rec.count(host::Kind::Send);
        auto since = Clock::now();
        while (Clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(50));
            std::size_t now = rec.count(host::Kind::Send);
            if (now != sends) {
                sends = now;
                since = Clock::now();
            } else if (Clock::now() - since > milliseconds(300)) {
                return true;
            }
        }
        return false;
    }
};

// A request made after a long idle time is carried out at once: the job thread is woken, not
// left to the end of its idle wait of a second.
TEST_F(JobThreadTest, ASendAfterALongIdleTimeGoesOutAtOnce) {
    threads::Id job = jobThread();
    ASSERT_NE(job, 0);
    ASSERT_TRUE(waitForALongIdleWaitToBegin(job));
    auto requested = Clock::now();
    lib.send(s, "x", 1);
    std::string got;
    ASSERT_TRUE(client.recvExactly(1, got));
    EXPECT_LT(Clock::now() - requested, milliseconds(200));
}

// Sends that wait for a client that does not read cost the job thread nothing while they wait:
// it sleeps until the client's send record comes free.
TEST_F(JobThreadTest, SendsWaitingForAClientThatDoesNotReadLeaveTheJobThreadAsleep) {
    threads::Id job = jobThread();
    ASSERT_NE(job, 0);
    const std::size_t count = 20000;  // 20 MB, several times what the socket buffers hold
    std::string block(1024, 'w');
    for (std::size_t i = 0; i < count; ++i) lib.send(s, block.data(), 1024);
    ASSERT_TRUE(waitUntilSendsStop());
    ASSERT_LT(rec.count(host::Kind::Send), count) << "no send had to wait";
    auto begin = Clock::now();
    auto before = threads::cpuTime(job);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the time measured
    auto used = threads::cpuTime(job) - before;
    auto elapsed = Clock::now() - begin;
    EXPECT_LT(used * 5, elapsed) << "the job thread used "
                                 << std::chrono::duration_cast<milliseconds>(used).count()
                                 << " ms of processor time in "
                                 << std::chrono::duration_cast<milliseconds>(elapsed).count()
                                 << " ms";
}
#endif
