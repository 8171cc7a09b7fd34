// Sending: what goes out whole, what is refused and how, one send in flight per client, and
// sending to all clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"

class SendTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(start(workers()), 0);
        s = connect(client);
    }
    virtual int workers() const { return 2; }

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

namespace {

// Block `i` of a numbered stream: 1024 bytes, the number first.
std::string numberedBlock(int i) {
    std::string block(1024, static_cast<char>('a' + i % 26));
    std::memcpy(block.data(), &i, sizeof i);
    return block;
}

}  // namespace

// A peer that never reads, sent to by a host that keeps sending: its sends wait until they hold
// more than the bound, then it is released as a slow reader and the sends behind it are
// refused. Another client is served all along, and the slow peer got the start of its stream.
TEST_F(SendTest, APeerThatNeverReadsIsReleasedOnceItsWaitingSendsHoldMoreThanTheBound) {
    net::Client slow;
    const SOCKET slowSocket = connectNonReader(slow);
    ASSERT_NE(slowSocket, INVALID_SOCKET);
    const std::string refused =
        "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.";

    // Counted as they come (the recorder's own waits would scan its many events at every one),
    // in a record that the callbacks may still reach if the test ends early.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        std::size_t sent = 0, sentBytes = 0, refusals = 0;
    };
    auto seen = std::make_shared<Seen>();
    rec.onEvent = [seen, slowSocket, refused](const host::Event& e, const char*) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (e.kind == host::Kind::Disconnect && e.socket == slowSocket) seen->released = true;
        if (e.kind == host::Kind::Send && e.socket == slowSocket) {
            ++seen->sent;
            seen->sentBytes += static_cast<std::size_t>(e.len);
        }
        if (e.kind == host::Kind::Log && e.text == refused) ++seen->refusals;
        seen->changed.notify_all();
    };
    auto isReleased = [&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->released;
    };

    // Twice what the bound holds, unless the release comes first.
    const int most = 2 * (HX_IOCP_MAX_WAITING_SEND_BYTES / 1024);
    int requested = 0;
    while (requested < most && !isReleased()) {
        lib.send(slowSocket, numberedBlock(requested).data(), 1024);
        if (++requested % 4096 == 0) {
            lib.send(s, "ping", 4);
            std::string got;
            ASSERT_TRUE(client.recvExactly(4, got)) << "after " << requested << " sends";
            ASSERT_EQ(got, "ping");
        }
    }
    std::size_t sentBytes = 0;
    {
        std::unique_lock<std::mutex> lock(seen->mutex);
        ASSERT_TRUE(
            seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->released; }))
            << "a peer that never reads was not released after " << requested << " sends";
        // Each send was carried out or refused, but at most the first of the write under way
        // at the release.
        ASSERT_TRUE(seen->changed.wait_for(
            lock, std::chrono::seconds(20),
            [&] { return seen->sent + seen->refusals + 1 >= static_cast<std::size_t>(requested); }))
            << seen->sent << " sent and " << seen->refusals << " refused of " << requested;
        EXPECT_LE(seen->sent + seen->refusals, static_cast<std::size_t>(requested));
        sentBytes = seen->sentBytes;
    }

    const std::string head =
        "Error at send, slow reader, socket " + std::to_string(slowSocket) + " has ";
    const std::string tail = " byte(s) waiting, disconnect the client.";
    std::vector<std::string> lines;
    for (const std::string& line : rec.logLines())
        if (line.compare(0, head.size(), head) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_GT(lines[0].size(), head.size() + tail.size());
    ASSERT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    unsigned long waiting = std::stoul(lines[0].substr(head.size()));
    EXPECT_GT(waiting, static_cast<unsigned long>(HX_IOCP_MAX_WAITING_SEND_BYTES));
    EXPECT_LT(waiting, static_cast<unsigned long>(HX_IOCP_MAX_WAITING_SEND_BYTES) + 2048);
    std::vector<std::string> traced = rec.traceLines();
    EXPECT_EQ(std::count(traced.begin(), traced.end(), lines[0]), 1);

    // The other client is still served.
    EXPECT_EQ(clientCount(), 1);
    lib.send(s, "after", 5);
    std::string got;
    ASSERT_TRUE(client.recvExactly(5, got));
    EXPECT_EQ(got, "after");

    // What the slow peer got is its stream from the start, with every send it was told of.
    got.clear();
    ASSERT_TRUE(slow.waitClosed(std::chrono::seconds(30), &got));
    EXPECT_GE(got.size(), sentBytes);
    for (std::size_t at = 0; at < got.size(); at += 1024) {
        std::string block = numberedBlock(static_cast<int>(at / 1024));
        ASSERT_EQ(got.compare(at, 1024, block, 0, std::min<std::size_t>(1024, got.size() - at)), 0)
            << "block " << at / 1024;
    }
}

// A client that reads nothing, thousands of requests queued for it, leaves: by its half-close, by
// a reset, or by the host's disconnect. Every request but the first of the write under way at the
// release ends in one send callback or one refusal, the callbacks first, so that a host that
// paces its sends on the callbacks keeps count.
enum class Departure { HalfClose, Reset, HostDisconnect };

std::ostream& operator<<(std::ostream& out, Departure d) {
    return out << (d == Departure::HalfClose ? "HalfClose"
                   : d == Departure::Reset   ? "Reset"
                                             : "HostDisconnect");
}

class DepartureTest : public SendTest, public ::testing::WithParamInterface<Departure> {
protected:
    void TearDown() override {
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
        SendTest::TearDown();
    }

    const std::string kRefused =
        "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.";
};

TEST_P(DepartureTest, EveryRequestButOneEndsInACallbackOrARefusal) {
    net::Client slow;
    const SOCKET slowSocket = connectNonReader(slow);
    ASSERT_NE(slowSocket, INVALID_SOCKET);

    auto sendsSoFar = [&] {
        auto sends = rec.of(host::Kind::Send);
        return std::count_if(sends.begin(), sends.end(),
                             [&](const host::Event& e) { return e.socket == slowSocket; });
    };
    // The first request's completion is held until every other request waits for the record,
    // so that they go out as gather writes of several; since the client reads nothing, one of
    // those writes is under way for good once the sends have stopped coming.
    const int requested = 6000;
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, true);
    lib.send(slowSocket, numberedBlock(0).data(), 1024);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
    for (int i = 1; i < requested; ++i) lib.send(slowSocket, numberedBlock(i).data(), 1024);
    ASSERT_NO_FATAL_FAILURE(awaitQueuedJobs());
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
    // No event says that the last write will not complete: the count must stand still a while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int still = 0; still < 3 && std::chrono::steady_clock::now() < deadline;) {
        auto before = sendsSoFar();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        still = sendsSoFar() == before ? still + 1 : 0;
    }
    switch (GetParam()) {
        case Departure::HalfClose:
            ASSERT_TRUE(slow.shutdownSend());
            break;
        case Departure::Reset:
            slow.reset();
            break;
        case Departure::HostDisconnect:
            lib.disconnect(slowSocket, 0);
            break;
    }
    ASSERT_TRUE(rec.waitFor([&](const std::vector<host::Event>& all) {
        return std::any_of(all.begin(), all.end(), [&](const host::Event& e) {
            return e.kind == host::Kind::Disconnect && e.socket == slowSocket;
        });
    }));
    auto accounted = [&](const std::vector<host::Event>& all) {
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const host::Event& e) {
            return (e.kind == host::Kind::Send && e.socket == slowSocket) ||
                   (e.kind == host::Kind::Log && e.text == kRefused);
        }));
    };
    EXPECT_TRUE(rec.waitFor([&](const auto& all) { return accounted(all) >= requested - 1; }));
    ASSERT_NO_FATAL_FAILURE(awaitQueuedJobs());

    std::vector<host::Event> all = rec.events();
    int sent = 0, refused = 0;
    std::size_t lastSent = 0, firstRefused = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind == host::Kind::Send && all[i].socket == slowSocket) {
            ++sent;
            lastSent = i;
            EXPECT_EQ(all[i].len, 1024);
        } else if (all[i].kind == host::Kind::Log && all[i].text == kRefused) {
            ++refused;
            firstRefused = std::min(firstRefused, i);
        }
    }
    std::cout << GetParam() << ": " << sent << " send callbacks and " << refused << " refusals of "
              << requested << " requests\n";
    EXPECT_GE(sent + refused, requested - 1);
    EXPECT_LE(sent + refused, requested);
    EXPECT_GT(refused, 0) << "nothing waited at the release";
    EXPECT_LT(lastSent, firstRefused) << "a send callback after a refusal";
    EXPECT_EQ(clientCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, DepartureTest,
                         ::testing::Values(Departure::HalfClose, Departure::Reset,
                                           Departure::HostDisconnect),
                         [](const ::testing::TestParamInfo<Departure>& info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

// Sends requested while the client's write is under way: the worker that takes that write's
// completion is held, so that the sends are parked for sure before the record comes free.
class ParkedSendsTest : public SendTest {
protected:
    int workers() const override { return 1; }
    void TearDown() override {
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
        SendTest::TearDown();
    }

    // Sends "first", holds its completion, and requests `blocks` behind it. A refused request
    // queued after them tells when the job thread has parked them all.
    void parkBehindAHeldWrite(const std::vector<std::string>& blocks) {
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, true);
        lib.send(s, "first", 5);
        ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
        for (const std::string& block : blocks)
            lib.send(s, block.data(), static_cast<int>(block.size()));
        lib.disconnect(INVALID_SOCKET, 0);
        ASSERT_TRUE(rec.waitForLog("Error at disconnect, the socket is an INVALID_SOCKET."));
    }

    std::vector<int> sendLengths() const {
        std::vector<int> lengths;
        for (const host::Event& e : rec.of(host::Kind::Send)) lengths.push_back(e.len);
        return lengths;
    }
};

// The sends parked behind a busy record go out as one write when it comes free (a second
// WSASend would fail and release the client), with one callback per request, in order, each
// with its length, and the peer gets their bytes in order.
TEST_F(ParkedSendsTest, GoOutAsOneWriteWithOneCallbackPerRequestInOrder) {
    const std::vector<int> sizes = {1024, 1, 700, 513, 1000};
    std::vector<std::string> blocks;
    std::string expected = "first";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        blocks.emplace_back(static_cast<std::size_t>(sizes[i]), static_cast<char>('a' + i));
        expected += blocks.back();
    }
    ASSERT_NO_FATAL_FAILURE(parkBehindAHeldWrite(blocks));
    lib.fail(IOCPTEST_WSASEND, 10054, 1, 1);
    host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
    std::string got;
    ASSERT_TRUE(client.recvExactly(expected.size(), got));
    EXPECT_TRUE(got == expected) << "the blocks arrived out of order";
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 1 + sizes.size()));
    std::vector<int> lengths = {5};
    lengths.insert(lengths.end(), sizes.begin(), sizes.end());
    EXPECT_EQ(sendLengths(), lengths);
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 0u);
    EXPECT_EQ(clientCount(), 1);
}

// A write of parked sends that fails, in the call or in its I/O, releases the client once, with
// no callback for any of its requests: all of them but the first are refused, as requests for a
// client that left. Their bytes are freed (the sanitizer builds see a leak or a second free).
TEST_F(ParkedSendsTest, AFailedWriteOfSeveralReleasesTheClientOnceAndRefusesAllButItsFirst) {
    const std::string refused =
        "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.";
    for (int call : {IOCPTEST_WSASEND, IOCPTEST_SENDIO}) {
        SCOPED_TRACE(call);
        rec.clear();
        ASSERT_NO_FATAL_FAILURE(parkBehindAHeldWrite({std::string(1024, 'x'), "y", "z"}));
        lib.fail(call, 10054, 0, 1);
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
        ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
        EXPECT_TRUE(client.waitClosed());
        ASSERT_NO_FATAL_FAILURE(awaitQueuedJobs());
        EXPECT_EQ(logCountFrom(0, refused), 2u);
        EXPECT_EQ(sendLengths(), std::vector<int>{5});
        EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u);
        EXPECT_EQ(clientCount(), 0);
        lib.reset();
        client = net::Client();
        s = connect(client);
    }
}

// A gather write of parked sends that the system took only in part: the requests it sent have
// their callbacks, the one it stopped in with the bytes of it that went, and the client is
// released once, which refuses the requests that the write did not reach.
TEST_F(ParkedSendsTest, AWriteOfSeveralTakenInPartReportsWhatWentAndRefusesTheRest) {
    const std::string refused =
        "Error at send, the socket is not an INVALID_SOCKET, but does not belong to the map.";
    struct Case {
        unsigned int taken;
        std::vector<int> lengths;
        std::size_t refused;
    } cases[] = {
        {600, {5, 600}, 2},                      // inside the first request
        {1024, {5, 1024}, 2},                    // between two requests
        {1024 + 1 + 300, {5, 1024, 1, 300}, 0},  // inside the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        rec.clear();
        ASSERT_NO_FATAL_FAILURE(
            parkBehindAHeldWrite({std::string(1024, 'a'), "b", std::string(700, 'c')}));
        lib.fail(IOCPTEST_SHORTCOMPLETION, c.taken, 1, 1);  // the held write's completion passes
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
        ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
        ASSERT_NO_FATAL_FAILURE(awaitQueuedJobs());
        EXPECT_EQ(sendLengths(), c.lengths);
        EXPECT_EQ(logCountFrom(0, refused), c.refused);
        EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u);
        EXPECT_TRUE(client.waitClosed());
        lib.reset();
        client = net::Client();
        s = connect(client);
    }
}

// The bound of a client's waiting sends, lowered so that a few sends reach it. What one waiting
// send of 1024 bytes counts for is learnt from the release at a bound of one byte.
class WaitingSendBoundTest : public ParkedSendsTest {
protected:
    const std::string kHead = "Error at send, slow reader, socket ";

    // The bytes that the slow-reader line of the last release says were waiting.
    std::size_t waitingAtRelease() {
        for (const std::string& line : rec.logLines()) {
            if (line.compare(0, kHead.size(), kHead) != 0) continue;
            std::size_t at = line.find(" has ");
            return at == std::string::npos ? 0 : std::stoul(line.substr(at + 5));
        }
        return 0;
    }

    // The next test client, once the last one was released.
    void reconnect() {
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
        ASSERT_TRUE(client.waitClosed());
        rec.clear();
        client = net::Client();
        s = connect(client);
    }

    std::size_t shareOfAWaitingSend() {
        lib.limitWaitingSends(1);
        parkBehindAHeldWrite({block});
        EXPECT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
        std::size_t share = waitingAtRelease();
        EXPECT_GT(share, 1024u);
        reconnect();
        return share;
    }

    const std::string block = std::string(1024, 'w');
};

// Waiting sends that hold exactly the bound stay; one more releases the client.
TEST_F(WaitingSendBoundTest, SendsHoldingExactlyTheBoundStayOneMoreReleases) {
    std::size_t share = shareOfAWaitingSend();
    lib.limitWaitingSends(static_cast<unsigned int>(3 * share));
    ASSERT_NO_FATAL_FAILURE(parkBehindAHeldWrite({block, block, block}));
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 0u) << "released at the bound itself";
    lib.send(s, block.data(), 1024);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(waitingAtRelease(), 4 * share);
}

// A reader that keeps up: sends wait, go out and are counted off, round after round, until far
// more than the bound has waited in all, and the client is never released.
TEST_F(WaitingSendBoundTest, SendsThatWentOutAreCountedOff) {
    std::size_t share = shareOfAWaitingSend();
    lib.limitWaitingSends(static_cast<unsigned int>(3 * share));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        rec.clear();
        ASSERT_NO_FATAL_FAILURE(parkBehindAHeldWrite({block, block, block}));
        host::hold(lib, IOCPTEST_HOLD_COMPLETIONS, false);
        std::string got;
        ASSERT_TRUE(client.recvExactly(5 + 3 * 1024, got));
        ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 4));
        ASSERT_EQ(rec.count(host::Kind::Disconnect), 0u);
    }
    EXPECT_EQ(clientCount(), 1);
}

// The job thread makes its sends after its hold of the client lock. A client released between
// the hold and the call keeps its socket open until the call has been made: the next client
// gets another socket value, and the bytes for the released one never reach it. A release by a
// worker (the peer's close) while the job thread is about to make the call (Windows): the call
// is made, or fails at once, which is reported without a second release. A release by the job
// thread in the hold that prepared the send (the host's disconnect): no call is made.
class PostAfterTheHoldTest : public ServerTest {
protected:
    static constexpr unsigned kReset = 10054;  // WSAECONNRESET

    void TearDown() override {
        host::hold(lib, IOCPTEST_HOLD_JOBS, false);
        host::hold(lib, IOCPTEST_HOLD_POSTS, false);
        ServerTest::TearDown();
    }

    // Waits until `n` threads in all have stopped at `point`.
    bool heldAt(int point, std::size_t n) {
        return rec.waitFor([&](const std::vector<host::Event>& all) {
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](auto& e) {
                       return e.kind == host::Kind::Held && e.len == point;
                   })) >= n;
        });
    }

    // Disconnect callbacks of `s` from event `from` on; socket values come back from one
    // client to a later one.
    static std::size_t disconnectsOf(const std::vector<host::Event>& all, SOCKET s,
                                     std::size_t from) {
        return static_cast<std::size_t>(
            std::count_if(all.begin() + static_cast<long>(std::min(from, all.size())), all.end(),
                          [s](const host::Event& e) {
                              return e.kind == host::Kind::Disconnect && e.socket == s;
                          }));
    }

    bool released(SOCKET s, std::size_t from) {
        return rec.waitFor(
            [&](const std::vector<host::Event>& all) { return disconnectsOf(all, s, from) > 0; });
    }
};

TEST_F(PostAfterTheHoldTest, AClientReleasedBeforeItsSendIsMadeKeepsItsSocketUntilThen) {
    const std::string forLeaver = "for the client that left", forNext = "for the next client";
    struct Case {
        const char* name;
        bool releasedByPeer;  // else by the host, in the hold that prepares the send
        bool callFails;       // the next WSASend fails
    };
    const Case cases[] = {
#if defined(_WIN32)  // where the calls are made after the hold, with no lock held
        {"peer's close, call made", true, false},
        {"peer's close, call failing", true, true},
#endif
        {"host's disconnect, no call", false, true},
    };
    ASSERT_EQ(start(2), 0);
    std::size_t postsHeld = 0, jobsHeld = 0, failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Client leaver;
        std::size_t from = rec.events().size();
        SOCKET s = connect(leaver);
        // The admission has queued the first receive once the last socket names the client.
        ASSERT_EQ(lastSocketOnceItIs(s), s);
        awaitQueuedJobs();
        if (c.callFails) lib.fail(IOCPTEST_WSASEND, kReset, 0, 1);
        if (c.releasedByPeer) {
            host::hold(lib, IOCPTEST_HOLD_POSTS, true);
            lib.send(s, forLeaver.data(), static_cast<int>(forLeaver.size()));
            ASSERT_TRUE(heldAt(IOCPTEST_HOLD_POSTS, ++postsHeld));
            leaver.close();
        } else {
            // Held with an earlier job, so that the send and the release are taken together.
            host::hold(lib, IOCPTEST_HOLD_JOBS, true);
            lib.disconnect(INVALID_SOCKET, 0);
            ASSERT_TRUE(heldAt(IOCPTEST_HOLD_JOBS, ++jobsHeld));
            lib.send(s, forLeaver.data(), static_cast<int>(forLeaver.size()));
            lib.disconnect(s, 0);
            host::hold(lib, IOCPTEST_HOLD_JOBS, false);
        }
        ASSERT_TRUE(released(s, from)) << "the client was not released";

        net::Client next;
        std::size_t admitted = rec.events().size();
        SOCKET n = connect(next);
        // A dropped post leaves nothing to wait for: the socket is closed, its value free.
        if (c.releasedByPeer) {
            EXPECT_NE(n, s) << "the released socket was closed before the send on it was made";
        }
        host::hold(lib, IOCPTEST_HOLD_POSTS, false);
        awaitQueuedJobs();                    // the released client's send made or dropped
        lib.fail(IOCPTEST_WSASEND, 0, 0, 0);  // a failure that no call took
        lib.send(n, forNext.data(), static_cast<int>(forNext.size()));
        std::string got;
        EXPECT_TRUE(next.recvExactly(forNext.size(), got));
        EXPECT_EQ(got, forNext);
        awaitQueuedJobs();
        if (c.callFails && c.releasedByPeer) ++failures;
        auto lines = rec.logLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Error at WSASend", 0) == 0;
                                }),
                  static_cast<long>(failures))
            << "a call on the released socket failed";
        EXPECT_EQ(logCountFrom(0, "Error at WSASend. ErrorCode = 10054"), failures);
        EXPECT_EQ(disconnectsOf(rec.events(), s, from), 1u);
        auto sends = rec.of(host::Kind::Send);
        EXPECT_EQ(std::count_if(sends.begin(), sends.end(),
                                [&](const host::Event& e) {
                                    return static_cast<std::size_t>(e.len) == forLeaver.size();
                                }),
                  0)
            << "a send callback for the released client's send";
        EXPECT_EQ(clientCount(), 1);
        next.close();
        ASSERT_TRUE(released(n, admitted));
    }
    for (const std::string& line : rec.logLines()) {
        EXPECT_EQ(line.rfind("Error at WSARecv", 0), std::string::npos) << line;
        EXPECT_EQ(line.find("HashTable"), std::string::npos) << line;
    }
    ASSERT_TRUE(stop());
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
