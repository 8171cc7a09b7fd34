// The idle sweep, on a frozen tick clock: the survival time exactly and one millisecond more,
// the wrap of the tick counter, and sweeps while other clients keep the workers busy.
#include "Fixture.h"

namespace {
constexpr unsigned int kSurvival = 60000;
}

class SweepTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        echoEverything();
    }

    void setClock(unsigned int ticks) { lib.freezeClock(1, ticks); }

    // A client admitted at `ticks`.
    SOCKET connectAt(net::Client& client, unsigned int ticks) {
        setClock(ticks);
        return connect(client);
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

    setClock(1000 + kSurvival + 1);
    sweepNow(busy);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 2));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[1].socket, sIdle);
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_EQ(clientCount(), 1);
}

TEST_F(SweepTest, TheWrapOfTheTickCounterGivesTheTrueSmallIdleTime) {
    const unsigned int beforeWrap = 0xFFFFFF00u;
    const unsigned int afterWrap = 0x100u;  // 512 ms later
    setClock(beforeWrap);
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
