// The idle sweep, on a frozen tick clock: a silent client leaves once it has been silent for more
// than the survival time, whatever the number of workers, whether it spoke, when it was admitted
// and whether others keep the workers busy; the survival time exactly and one millisecond more;
// the wrap of the tick counter; a worker's wait that ends when the next client becomes idle; and
// a disconnect of the sweep that acts only on a client still idle, and one that cannot be queued.
#include <atomic>
#include <thread>

#include "Fixture.h"

namespace {
constexpr unsigned int kSurvival = 60000;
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

    // One client, admitted at 1000 and silent; the clock past its survival time. Returns with the
    // sweep run and the job thread held with the batch of the client's disconnect job; the next
    // hold(lib, IOCPTEST_HOLD_JOBS, false) lets it run.
    void holdTheSweepsDisconnect(net::Client& idle, SOCKET& s) {
        const int jobs = IOCPTEST_HOLD_JOBS;
        setClock(1000);
        lib.limitWaits(20);
        ASSERT_EQ(start(1, kSurvival), 0);
        s = connectAt(idle, 1000);
        allJobsRun();

        host::hold(lib, jobs, true);
        lib.disconnect(INVALID_SOCKET, 0);
        ASSERT_TRUE(rec.waitForCount(host::Kind::Held, 1));  // the job thread, with the marker
        setClock(1000 + kSurvival + 1);
        ASSERT_NO_FATAL_FAILURE(awaitHandledWakeup());  // the sweep is requested
        std::size_t held = rec.count(host::Kind::Held);
        host::hold(lib, jobs, true);  // the marker runs; the sweep's batch is held
        ASSERT_TRUE(rec.waitForCount(host::Kind::Held, held + 1));
        host::hold(lib, jobs, true);  // the sweep runs; the batch of its disconnect is held
        ASSERT_TRUE(rec.waitForCount(host::Kind::Held, held + 2));
    }

    // Every job queued so far has run.
    void allJobsRun() { awaitQueuedJobs(1); }

    // Once this returns, the clock as it is now has been seen: a worker has handled a wake-up
    // that it took after this call (a worker held at its next wake-up is one that handled the
    // one before), every job queued by then has run, and so have the jobs that those queued (a
    // sweep's disconnects). The workers' waits must be limited (limitWaits) from the start.
    void settle() {
        ASSERT_NO_FATAL_FAILURE(awaitHandledWakeup());
        ASSERT_NO_FATAL_FAILURE(awaitQueuedJobs());
    }

    // A worker has handled a wake-up that it took after this call.
    void awaitHandledWakeup() {
        const int point = IOCPTEST_HOLD_COMPLETIONS;
        std::size_t from = rec.events().size();
        std::thread::id worker;
        std::size_t firstAt = 0;
        host::hold(lib, point, true);
        ASSERT_TRUE(rec.waitFor([&](const std::vector<host::Event>& all) {
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].kind != host::Kind::Held || all[i].len != point) continue;
                worker = all[i].thread;
                firstAt = i;
                return true;
            }
            return false;
        })) << "no worker woke";
        host::hold(lib, point, true);  // lets it handle that wake-up; holds it at the next
        ASSERT_TRUE(rec.waitFor([&](const std::vector<host::Event>& all) {
            for (std::size_t i = firstAt + 1; i < all.size(); ++i)
                if (all[i].kind == host::Kind::Held && all[i].thread == worker) return true;
            return false;
        })) << "the worker did not come back to its wait";
        host::hold(lib, point, false);
    }

    std::size_t disconnectsOf(SOCKET s) const {
        auto all = rec.of(host::Kind::Disconnect);
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [s](const host::Event& e) { return e.socket == s; }));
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

    // One millisecond later the next client is past it: the sweep is due again at once.
    setClock(1000 + kSurvival + 1);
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

// The sweep judged the only client idle; it speaks before its disconnect job runs, which then
// leaves it. Nothing else is registered, so only the block it sent tells the schedule when the
// client is due next: a survival time after that block it leaves.
TEST_F(SweepTest, AClientThatSpokeWhileItsDisconnectWaitedLeavesASurvivalTimeAfterThat) {
    net::Client idle;
    SOCKET s = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(holdTheSweepsDisconnect(idle, s));

    const unsigned int spoke = 1000 + kSurvival + 1000;
    setClock(spoke);
    ASSERT_TRUE(idle.sendAll("i"));
    ASSERT_TRUE(rec.waitForCount(host::Kind::Recv, 1));
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    std::string got;
    ASSERT_TRUE(idle.recvExactly(1, got)) << "the client that spoke was dropped";
    allJobsRun();
    EXPECT_EQ(disconnectsOf(s), 0u);

    setClock(spoke + kSurvival);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(disconnectsOf(s), 0u);
    setClock(spoke + kSurvival + 1);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(disconnectsOf(s), 1u) << "not dropped a survival time after it spoke";
}

// The sweep judged the only client idle; before its disconnect job runs, the clock steps back a
// millisecond, so that the job finds the client not idle, which has said nothing. The job puts
// it back in the schedule: it leaves once the clock is past its time again.
TEST_F(SweepTest, AClientItsDisconnectFindsNotIdleIsDueAgain) {
    net::Client idle;
    SOCKET s = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(holdTheSweepsDisconnect(idle, s));

    setClock(1000 + kSurvival);
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    allJobsRun();
    EXPECT_EQ(disconnectsOf(s), 0u) << "dropped at the survival time exactly";
    setClock(1000 + kSurvival + 1);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(disconnectsOf(s), 1u) << "left out of the schedule";
}

// Survival times up to 2^31 - 1 ms drop a silent client one millisecond after them; larger ones,
// up to 0xFFFFFFFF, keep it however long it is silent (up to the largest tick difference,
// 2^32 - 1 ms), and are logged as given.
class SurvivalLimitTest : public SweepTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(SurvivalLimitTest, TheLargestSurvivalTimeDropsLargerOnesKeepSilentClients) {
    const unsigned int survival = GetParam();
    const bool drops = survival <= HX_IOCP_MAX_SURVIVAL_TIME;
    const unsigned int kAdmitted = 1000;
    setClock(kAdmitted);
    lib.limitWaits(20);
    ASSERT_EQ(start(1, survival), 0);
    EXPECT_TRUE(rec.hasLog("SOCKET SURVIVAL TIME: " + std::to_string(survival) + " ms."));
    net::Client idle;
    SOCKET s = connectAt(idle, kAdmitted);
    const unsigned int kept[] = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (unsigned int silent : kept) {
        if (drops && silent > survival) break;
        setClock(kAdmitted + silent);
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_EQ(disconnectsOf(s), 0u) << "dropped after " << silent << " ms of silence";
    }
    if (drops) {
        setClock(kAdmitted + survival + 1);
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(disconnectsOf(s), 1u) << "not dropped after the survival time";
    } else {
        EXPECT_TRUE(stillRegistered(idle, s));
    }
}

INSTANTIATE_TEST_SUITE_P(Times, SurvivalLimitTest,
                         ::testing::Values(0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu));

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

// Out of memory for an idle client's disconnect job (the job list has no node for it): the
// sweep leaves the client due at once, so the next wake-up sweeps again and drops it, instead
// of leaving it out of the schedule until it speaks.
TEST_F(SweepTest, AnIdleClientWhoseDisconnectCannotBeQueuedIsDueAgainAtOnce) {
    setClock(1000);
    lib.limitWaits(20);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client idle;
    SOCKET s = connectAt(idle, 1000);
    allJobsRun();
    // Nothing else queues: the next job is the sweep's request, the one after it the disconnect.
    lib.fail(IOCPTEST_JOBNODE, 0, 1, 1);
    setClock(1000 + kSurvival + 1);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1, std::chrono::seconds(5)))
        << "the idle client stayed";
    EXPECT_EQ(disconnectsOf(s), 1u);
    EXPECT_TRUE(idle.waitClosed());
}

// The only worker never times out while another client keeps it busy; the idle client leaves
// all the same, and what the server sends it is no activity of its own.
TEST_F(SweepTest, TrafficOfOthersAndSendsToTheClientDoNotKeepItConnected) {
    setClock(5000);
    ASSERT_EQ(start(1, kSurvival), 0);
    net::Client idle, busy;
    SOCKET sIdle = connectAt(idle, 5000);
    connectAt(busy, 5000);
    setClock(5000 + kSurvival / 2);
    ping(busy);
    EXPECT_TRUE(stillRegistered(idle, sIdle));
    setClock(5000 + kSurvival + 1);
    ping(busy);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1));
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, sIdle);
    EXPECT_EQ(clientCount(), 1);
}

// ---- When a silent client leaves ---------------------------------------------------------

namespace {

struct IdleCase {
    const char* name;
    int workers;
    bool spoke;          // sent a block after its admission
    bool admittedLater;  // admitted 20 s into the run, between two of the workers' waits
    bool traffic;        // another client keeps the workers busy all along
};

std::ostream& operator<<(std::ostream& out, const IdleCase& c) {
    return out << c.name;
}

constexpr unsigned int kStart = 1000000;

}  // namespace

class IdleDropTest : public SweepTest, public ::testing::WithParamInterface<IdleCase> {
protected:
    void TearDown() override {
        stopTraffic();
        SweepTest::TearDown();
    }

    // A client that sends and reads back one byte after another until stopped.
    void startTraffic() {
        SOCKET s = connect(busy);
        ASSERT_NE(s, INVALID_SOCKET);
        pinger = std::thread([this] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::string got;
            while (!stopPinging.load() && std::chrono::steady_clock::now() < deadline) {
                if (!busy.sendAll("p") || !busy.recvExactly(1, got)) break;
                pings.fetch_add(1);
            }
        });
    }
    // Moves the clock; with traffic, the busy client is stamped at the new time (the second
    // round trip from here was received after the move).
    void step(unsigned int ticks) {
        setClock(ticks);
        if (!pinger.joinable()) return;
        int from = pings.load();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pings.load() < from + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GE(pings.load(), from + 2) << "the busy client stopped";
    }
    void stopTraffic() {
        stopPinging.store(true);
        if (pinger.joinable()) pinger.join();
    }

    net::Client busy;
    std::thread pinger;
    std::atomic<bool> stopPinging{false};
    std::atomic<int> pings{0};
};

// A silent client is dropped once it has been silent for more than the survival time since its
// admission or its last block, by the first wake-up of any worker after that, and not before:
// at a second before and at the survival time exactly it is still there.
TEST_P(IdleDropTest, ASilentClientLeavesRightAfterItsSurvivalTime) {
    const IdleCase& c = GetParam();
    setClock(kStart);
    lib.limitWaits(20);  // from the workers' first wait on
    ASSERT_EQ(start(c.workers, kSurvival), 0);
    if (c.traffic) {
        ASSERT_NO_FATAL_FAILURE(startTraffic());
    }

    const unsigned int admitted = c.admittedLater ? kStart + 20000 : kStart;
    ASSERT_NO_FATAL_FAILURE(step(admitted));
    net::Client idle;
    SOCKET s = connectAt(idle, admitted);
    unsigned int last = admitted;
    if (c.spoke) {
        last = admitted + 10000;
        ASSERT_NO_FATAL_FAILURE(step(last));
        ping(idle);
    }
    for (unsigned int silent : {kSurvival - 1000, kSurvival}) {
        ASSERT_NO_FATAL_FAILURE(step(last + silent));
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_EQ(disconnectsOf(s), 0u) << "dropped after " << silent << " ms of silence";
    }
    ASSERT_NO_FATAL_FAILURE(step(last + kSurvival + 1));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(disconnectsOf(s), 1u) << "not dropped at once after the survival time";
    EXPECT_TRUE(idle.waitClosed());
    // Later sweeps leave it alone: one disconnect, and no refusal of a second one.
    ASSERT_NO_FATAL_FAILURE(step(last + kSurvival + kSurvival / 2));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(disconnectsOf(s), 1u);
    EXPECT_FALSE(rec.hasLog("Error at disconnect, HashTable has a NULL item."));
    if (c.traffic) {
        EXPECT_GT(pings.load(), 0);
        EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u) << "the busy client was dropped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleDropTest,
    ::testing::Values(IdleCase{"OneWorkerNeverSpoke", 1, false, false, false},
                      IdleCase{"TwoWorkersNeverSpoke", 2, false, false, false},
                      IdleCase{"TwoWorkersSpoke", 2, true, false, false},
                      IdleCase{"FourWorkersAdmittedLater", 4, false, true, false},
                      IdleCase{"FourWorkersSpokeAdmittedLater", 4, true, true, false},
                      IdleCase{"SixteenWorkersSpoke", 16, true, false, false},
                      IdleCase{"OneWorkerBusy", 1, false, false, true},
                      IdleCase{"TwoWorkersSpokeBusy", 2, true, false, true},
                      IdleCase{"FourWorkersAdmittedLaterBusy", 4, false, true, true},
                      IdleCase{"SixteenWorkersSpokeAdmittedLaterBusy", 16, true, true, true}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// With no limit on the waits: a worker that wakes before the next client's moment waits only
// until it, so the client leaves although no other wake-up comes (a whole survival time of
// waiting would outlast the test's deadline).
class IdleWaitTest : public SweepTest, public ::testing::WithParamInterface<int> {};

TEST_P(IdleWaitTest, AWorkersWaitEndsWhenTheNextClientBecomesIdle) {
    setClock(kStart);
    ASSERT_EQ(start(GetParam(), kSurvival), 0);
    net::Client idle, busy;
    SOCKET s = connectAt(idle, kStart);
    connectAt(busy, kStart + kSurvival - 300);
    ping(busy);
    // The worker that handles the echo's completion waits 301 ms at most from there; a job run
    // after its send callback shows that the handling, which holds the client lock, is over.
    ASSERT_TRUE(rec.waitForCount(host::Kind::Send, 1));
    allJobsRun();
    setClock(kStart + kSurvival + 1);
    ASSERT_TRUE(rec.waitForCount(host::Kind::Disconnect, 1, std::chrono::seconds(5)))
        << "no worker woke when the client became idle";
    EXPECT_EQ(rec.of(host::Kind::Disconnect)[0].socket, s);
    EXPECT_TRUE(idle.waitClosed());
}

INSTANTIATE_TEST_SUITE_P(Workers, IdleWaitTest, ::testing::Values(1, 4, 16));
