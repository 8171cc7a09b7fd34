// The server inside a host whose runtime interrupts the library's threads with signals without
// pause (as garbage collectors and profilers do): blocks echo in order, in bulk or one round trip
// at a time, the idle sweep comes on time, and a stop drains and ends the log at once.
#include <optional>

#include "Fixture.h"
#include "Signals.h"

namespace {
constexpr unsigned int kSurvival = 60000;
}

class SignalsTest : public ServerTest {
protected:
    // Starts the storm and waits until it has reached the library's threads.
    void interruptLibraryThreads() {
        storm.emplace();
        ASSERT_TRUE(storm->waitForSent(20000)) << "no library thread was signalled";
    }

    void TearDown() override {
        storm.reset();
        ServerTest::TearDown();
    }

    std::optional<signals::Storm> storm;
};

TEST_F(SignalsTest, BlocksEchoInOrderAndAStopEndsTheLogWithinASecond) {
    echoEverything();
    ASSERT_EQ(start(16, kSurvival), 0);
    net::Client client;
    connect(client);
    interruptLibraryThreads();

    std::string sent;
    for (int i = 0; i < 3000; ++i) sent += std::to_string(100000 + i) + "\n";
    ASSERT_TRUE(client.sendAll(sent));
    std::string got;
    EXPECT_TRUE(client.recvExactly(sent.size(), got, std::chrono::seconds(30)));
    EXPECT_TRUE(got == sent) << "the echo differs from what was sent";

    running = false;
    EXPECT_TRUE(host::shutdownAndWait(lib, std::chrono::seconds(1)))
        << "no end-of-log call within a second of the stop";
}

// Round trips one at a time: every request wakes the job thread, and every completion a worker,
// out of waits that the signals interrupt.
TEST_F(SignalsTest, RoundTripsOneAtATimeEchoAndAStopEndsTheLogWithinASecond) {
    echoEverything();
    ASSERT_EQ(start(2, kSurvival), 0);
    net::Client client;
    connect(client);
    interruptLibraryThreads();

    for (int i = 0; i < 1000; ++i) {
        std::string line = std::to_string(100000 + i) + "\n", got;
        ASSERT_TRUE(client.sendAll(line));
        ASSERT_TRUE(client.recvExactly(line.size(), got, std::chrono::seconds(5))) << "round " << i;
        ASSERT_EQ(got, line);
    }

    running = false;
    EXPECT_TRUE(host::shutdownAndWait(lib, std::chrono::seconds(1)))
        << "no end-of-log call within a second of the stop";
}

// The workers' waits end at their time-out (shortened here from the survival time), so the
// sweep that a time-out asks for comes: the test clock stands in for the survival time.
TEST_F(SignalsTest, AnIdleClientIsDroppedOnceAWaitHasTimedOut) {
    lib.limitWaits(200);
    lib.freezeClock(1, 1000);
    // One worker: it waits in the port's poll, the wait that a signal interrupts.
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client idle;
    SOCKET s = connect(idle);
    interruptLibraryThreads();
    lib.freezeClock(1, 1000 + kSurvival + 1);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1, std::chrono::seconds(5)))
        << "the idle client was not dropped";
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, s);
    EXPECT_TRUE(idle.waitClosed());
}

// No limit on the waits, several workers: the wait of the worker that handled the last
// completion ends when the next client becomes idle, signals or not.
TEST_F(SignalsTest, AWaitEndsWhenTheNextClientBecomesIdle) {
    echoEverything();
    lib.freezeClock(1, 1000);
    ASSERT_EQ(start(4, kSurvival), 0);
    net::Client idle, busy;
    SOCKET s = connect(idle);
    interruptLibraryThreads();
    lib.freezeClock(1, 1000 + kSurvival - 300);
    connect(busy);
    ASSERT_TRUE(busy.sendAll("p"));
    std::string got;
    ASSERT_TRUE(busy.recvExactly(1, got));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 1));
    awaitQueuedJobs(1);  // the handling of the echo's completion is over
    lib.freezeClock(1, 1000 + kSurvival + 1);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1, std::chrono::seconds(5)))
        << "the idle client was not dropped";
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, s);
    EXPECT_TRUE(idle.waitClosed());
}
