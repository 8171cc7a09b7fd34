// The idle sweep, on a frozen tick clock: the survival time exactly and one millisecond more,
// the wrap of the tick counter, sweeps while other clients keep the workers busy, one sweep per
// survival time, and a disconnect of the sweep that acts only on a client still idle.
#include "Fixture.h"

namespace {
constexpr unsigned int kSurvival = 60000;
const std::string kInvalidDisconnectLine = "Error at disconnect, the socket is an INVALID_SOCKET.";
}  // namespace

class SweepTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        echoEverything();
    }

    void TearDown() override {
        host::hold(lib, IOCPTEST_HOLD_JOBS, false);
        ServerTest::TearDown();
    }

    void setClock(unsigned int ticks) { lib.freezeClock(1, ticks); }

    // A client admitted at `ticks`, its first receive queued (the last socket names it once the
    // admission has queued it).
    SOCKET connectAt(net::Client& client, unsigned int ticks) {
        setClock(ticks);
        SOCKET s = connect(client);
        EXPECT_EQ(lastSocketOnceItIs(s), s);
        return s;
    }

    // Makes the worker's next wait time out at once (as a whole survival time without packets
    // would), then wakes the worker with a block from `busy`: the time-out asks for a sweep.
    void sweepNow(net::Client& busy) {
        lib.fail(IOCPTEST_GETQUEUED, 258, 0, 1);
        ping(busy);
    }

    void ping(net::Client& c) {
        ASSERT_TRUE(c.sendAll("p"));
        std::string got;
        ASSERT_TRUE(c.recvExactly(1, got));
    }

    // Every job queued so far has run.
    void allJobsRun() {
        auto marks = [](const std::vector<host::Event>& events) {
            return std::count_if(events.begin(), events.end(), [](const host::Event& e) {
                return e.kind == host::Kind::Log && e.text == kInvalidDisconnectLine;
            });
        };
        auto before = marks(rec.events());
        lib.disconnect(INVALID_SOCKET, 0);
        ASSERT_TRUE(rec.waitFor([&](const auto& events) { return marks(events) > before; }));
    }

    // True when `s` is still registered after every job queued so far has run.
    bool stillRegistered(net::Client& c, SOCKET s) {
        lib.send(s, "still", 5);
        std::string got;
        return c.recvExactly(5, got) && got == "still";
    }
};

TEST_F(SweepTest, IdleExactlyTheSurvivalTimeStaysOneMoreMillisecondIsDropped) {
    setClock(1000);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client idle, busy, older;
    SOCKET sOlder = connectAt(older, 999);
    SOCKET sIdle = connectAt(idle, 1000);
    connectAt(busy, 1000);

    setClock(1000 + kSurvival);
    sweepNow(busy);
    // The older client is one millisecond past the limit; the sweep drops it.
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sOlder);
    EXPECT_TRUE(stillRegistered(idle, sIdle));

    // The next sweep comes a whole survival time after this one, not a millisecond later.
    setClock(1000 + kSurvival + 1);
    sweepNow(busy);
    EXPECT_TRUE(stillRegistered(idle, sIdle));
    setClock(1000 + 2 * kSurvival);
    sweepNow(busy);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 2));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[1].socket, sIdle);
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_EQ(clientCount(), 1);
}

// Every worker whose wait times out asks for a sweep; within one survival time only the first
// is made, and an idle client gets one disconnect job, not one per request.
TEST_F(SweepTest, TimeOutsOfManyWaitsMakeOneSweepAndOneDisconnectPerIdleClient) {
    setClock(1000);
    ASSERT_EQ(start(4, kSurvival), 0);
    net::Client idle, busy;
    SOCKET sIdle = connectAt(idle, 1000);
    // Not idle whenever the first time-out comes.
    connectAt(busy, 1000 + kSurvival / 2);
    setClock(1000 + kSurvival + 1);
    lib.fail(IOCPTEST_GETQUEUED, 258, 0, 8);
    ping(busy);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sIdle);
    allJobsRun();
    EXPECT_FALSE(rec.hasLog("Error at disconnect, HashTable has a NULL item."));
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u);
}

// The sweep judges a client idle and queues its disconnect; the client speaks before the job
// runs. The job judges it again and leaves it.
TEST_F(SweepTest, AClientThatSpeaksBeforeItsDisconnectRunsStays) {
    setClock(1000);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client idle, busy, marker;
    SOCKET sIdle = connectAt(idle, 1000);
    connectAt(busy, 1000);
    connectAt(marker, 1000);
    allJobsRun();  // every receive is under way

    // The job thread held on a batch of its own, the sweep's request is queued behind it.
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);
    lib.disconnect(INVALID_SOCKET, 0);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));
    setClock(1000 + kSurvival + 1);
    ASSERT_TRUE(busy.sendAll("p"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 1));
    // One worker: the marker's block is handled once the busy client's handling, with its
    // request for a sweep, is over.
    ASSERT_TRUE(marker.sendAll("m"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 2));
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);  // the next batch holds the sweep
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 2));
    host::hold(lib, IOCPTEST_HOLD_JOBS, true);  // and the one after it the idle client's disconnect
    ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 3));

    ASSERT_TRUE(idle.sendAll("i"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 3));
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    std::string got;
    EXPECT_TRUE(idle.recvExactly(1, got)) << "the client that spoke was dropped";
    allJobsRun();
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 0u);
    EXPECT_TRUE(stillRegistered(idle, sIdle));
}

TEST_F(SweepTest, TheWrapOfTheTickCounterGivesTheTrueSmallIdleTime) {
    const unsigned int beforeWrap = 0xFFFFFF00u;
    const unsigned int afterWrap = 0x100u;  // 512 ms later
    // Started a survival time before the sweep, on the far side of the wrap too.
    setClock(afterWrap - kSurvival);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client stale, recent, busy;
    SOCKET sStale = connectAt(stale, afterWrap - kSurvival - 1);  // wraps below zero too
    SOCKET sRecent = connectAt(recent, beforeWrap);
    connectAt(busy, afterWrap);

    setClock(afterWrap);
    sweepNow(busy);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sStale);
    EXPECT_TRUE(stillRegistered(recent, sRecent));
}

TEST_F(SweepTest, BusyWorkersStillSweepOncePerSurvivalTime) {
    setClock(5000);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client idle, busy;
    SOCKET sIdle = connectAt(idle, 5000);
    connectAt(busy, 5000);
    // Traffic keeps the only worker's wait from ever timing out.
    setClock(5000 + kSurvival / 2);
    ping(busy);
    EXPECT_TRUE(stillRegistered(idle, sIdle));
    // Sends to the idle client are no activity of its own.
    setClock(5000 + kSurvival + 1);
    ping(busy);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sIdle);
    EXPECT_EQ(clientCount(), 1);
}
