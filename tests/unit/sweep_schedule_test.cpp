// The idle sweep: the verdict on one client across the wrap of the tick counter and at the
// largest survival times; the schedule's earliest moment kept, the wrap, survival times up to
// the largest tick difference, and the workers' waits in each state.
#include <gtest/gtest.h>

#include "ClientTable.h"
#include "SweepSchedule.h"

using iocp::ClientTable;
using iocp::SWEEP_RETRY_MS;
using iocp::SweepSchedule;

namespace {
constexpr DWORD kSurvival = 60000;
constexpr DWORD kNearWrap = 0xFFFFFF00u;
}  // namespace

// Each wrap case fails for one of the comparisons that read right away from the wrap: `now >
// lastActive + survival` (a client then stays until the next wrap, 49.7 days, or leaves at once
// after it spoke) and `now - survival > lastActive` (one that spoke after the wrap leaves).
TEST(IdleVerdict, HoldsAcrossTheWrapAndKeepsClientsAboveTheLargestSurvivalTime) {
    struct Case {
        DWORD lastActive, now, survival;
        bool idle;
    } cases[] = {
        {1000, 1000 + kSurvival, kSurvival, false},
        {1000, 1000 + kSurvival + 1, kSurvival, true},
        // Across the wrap.
        {0xFFFF0000u, 0x100u, kSurvival, true},        // the sum does not wrap, `now` does
        {0xFFFFFF00u, 0xFFFFFF80u, kSurvival, false},  // the sum wraps, `now` not yet
        {0x50u, 0x100u, kSurvival, false},             // `now - survival` wraps
        {0xFFFFFF00u, 0x100u, kSurvival, false},       // the sum and `now` wrap
        {0x100u - kSurvival - 1, 0x100u, kSurvival, true},
        {0xFFFFFF9Bu, 0xFFFFFF9Bu + kSurvival, kSurvival, false},  // exactly, through the wrap
        {0xFFFFFF9Bu, 0xFFFFFF9Bu + kSurvival + 1, kSurvival, true},
        // The largest survival time that drops, and larger ones, which keep every client.
        {5, 5 + 0x7FFFFFFFu, 0x7FFFFFFFu, false},
        {5, 5 + 0x80000000u, 0x7FFFFFFFu, true},
        {5, 4, 0x7FFFFFFFu, true},  // silent for 2^32 - 1 ms
        {5, 4, 0x80000000u, false},
        {5, 4, 0xFFFFFFFEu, false},
        {5, 4, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientTable::isIdle(c.lastActive, c.now, c.survival), c.idle)
            << std::hex << "last active 0x" << c.lastActive << ", now 0x" << c.now
            << ", survival 0x" << c.survival;
}

TEST(SweepSchedule, IdleInCountsFromTheLastActivityToOneMillisecondPastTheSurvivalTime) {
    struct Case {
        DWORD elapsed, survival, in;
    } cases[] =
        {
            {0, kSurvival, kSurvival + 1}, {kSurvival, kSurvival, 1},
            {kSurvival + 1, kSurvival, 0}, {0xFFFFFFFFu, kSurvival, 0},
            {0, 0xFFFFFFFFu, 0xFFFFFFFFu},  // no client is ever idle: the longest wait
            {5, 0xFFFFFFFEu, 0xFFFFFFFAu},
        };
    for (const Case& c : cases)
        EXPECT_EQ(SweepSchedule::idleIn(c.elapsed, c.survival), c.in)
            << c.elapsed << " ms of " << c.survival;
}

TEST(SweepSchedule, KeepsTheEarliestMomentAcrossTheWrap) {
    SweepSchedule schedule;
    EXPECT_FALSE(schedule.due(kNearWrap));
    EXPECT_EQ(schedule.wait(kNearWrap, kSurvival), kSurvival);  // nothing registered
    schedule.note(kNearWrap, 1000);       // due 0xFFFFFF00 + 1000, past the wrap
    schedule.note(kNearWrap + 10, 5000);  // later: ignored
    EXPECT_EQ(schedule.wait(kNearWrap + 10, kSurvival), 990u);
    schedule.note(kNearWrap + 500, 200);  // earlier: taken
    DWORD afterWrap = kNearWrap + 699;    // wraps to 0x1BB
    EXPECT_LT(afterWrap, kNearWrap);
    EXPECT_EQ(schedule.wait(afterWrap, kSurvival), 1u);
    EXPECT_FALSE(schedule.due(afterWrap));
    EXPECT_TRUE(schedule.due(afterWrap + 1));
    EXPECT_EQ(schedule.wait(afterWrap + 1, kSurvival), SWEEP_RETRY_MS);  // request not queued
}

TEST(SweepSchedule, ARequestedSweepMakesTheScheduleAnewAndIsNotRequestedTwice) {
    SweepSchedule schedule;
    schedule.note(100, 0);
    EXPECT_TRUE(schedule.due(100));
    schedule.requested();
    EXPECT_FALSE(schedule.due(5000));
    EXPECT_EQ(schedule.wait(5000, kSurvival), SWEEP_RETRY_MS);
    schedule.note(5000, 10);  // the requested sweep sees this client itself
    EXPECT_FALSE(schedule.due(6000));
    schedule.clear();  // the sweep runs
    schedule.note(6000, 300);
    EXPECT_EQ(schedule.wait(6000, kSurvival), 300u);
    EXPECT_EQ(schedule.wait(6000, 200), 200u);  // never longer than the survival time
    EXPECT_TRUE(schedule.due(6300));
}
