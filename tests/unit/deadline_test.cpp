// The POSIX layer's waits and their deadlines. The conversion of a DWORD time-out runs on a clock
// of the test's own, so that time-outs of 24 and 49 days are checked without waiting them: the
// absolute waits (an event's, a sleep, a thread of the port on its condition) are given the whole
// time-out, and the port's poll, whose int of milliseconds holds at most 2^31 - 1, waits in pieces
// that add up to it. The real waits end at short deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>

#include "posix/deadline.h"

namespace {

using native::detail::Deadline;

constexpr std::int64_t kNsPerMs = 1000000;
constexpr DWORD kMs = 50;                   // of the real waits
constexpr timespec kNow{86400, 999500000};  // half a millisecond before a whole second

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec at(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

TEST(Deadline, EveryTimeOutButInfiniteIsWaitedInFull) {
    for (DWORD ms : {1u, 1500u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
        Deadline deadline(ms, kNow);
        ASSERT_NE(deadline.at(), nullptr) << ms;
        EXPECT_EQ(nanoseconds(*deadline.at()) - nanoseconds(kNow), ms * kNsPerMs) << ms;
        EXPECT_LT(deadline.at()->tv_nsec, 1000000000) << ms;

        // The poll as the port makes it: each piece waits what is left, then it looks again.
        std::int64_t now = nanoseconds(kNow);
        std::int64_t polled = 0;
        for (int pieces = 0; pieces < 3; ++pieces) {
            int left = deadline.millisecondsLeft(at(now));
            if (left == 0) break;
            ASSERT_GT(left, 0) << ms << " ms: a poll without end";
            polled += left;
            now += left * kNsPerMs;
        }
        EXPECT_EQ(polled, std::int64_t{ms}) << ms << " ms polled for " << polled;
        EXPECT_EQ(deadline.millisecondsLeft(at(now)), 0) << ms;
    }
}

TEST(Deadline, ThePollRoundsUpAndEndsAtTheDeadline) {
    Deadline deadline(100, kNow);
    std::int64_t end = nanoseconds(kNow) + 100 * kNsPerMs;
    struct Case {
        std::int64_t before;  // ns before the deadline
        int left;
    } cases[] = {{100 * kNsPerMs, 100}, {kNsPerMs / 2, 1}, {1, 1}, {0, 0}, {-kNsPerMs, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(deadline.millisecondsLeft(at(end - c.before)), c.left)
            << c.before << " ns before";
    EXPECT_EQ(Deadline(0, kNow).millisecondsLeft(kNow), 0);
}

TEST(Deadline, InfiniteHasNone) {
    Deadline deadline(INFINITE, kNow);
    EXPECT_EQ(deadline.at(), nullptr);
    EXPECT_EQ(deadline.millisecondsLeft(kNow), -1);
}

// An event's wait, a sleep, and the port's two waits (the thread in the poll, the one on the
// condition behind it) each end at a short deadline.
TEST(Deadline, RealWaitsEndAtTheirDeadlines) {
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto wait) {
        auto start = Clock::now();
        wait();
        return Clock::now() - start;
    };
    auto inTime = [](Clock::duration waited) {
        return waited >= std::chrono::milliseconds(kMs) && waited < std::chrono::seconds(5);
    };
    native::Event event;
    bool set = true;
    EXPECT_TRUE(inTime(timed([&] { set = event.wait(kMs); })));
    EXPECT_FALSE(set);
    EXPECT_TRUE(inTime(timed([] { native::Sleep(kMs); })));

    HANDLE port = native::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    auto portWait = [&] {
        DWORD bytes = 0, error = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        auto waited = timed([&] {
            if (!native::GetQueuedCompletionStatus(port, &bytes, &key, &ov, kMs))
                error = native::GetLastError();
        });
        return error == WAIT_TIMEOUT && inTime(waited);
    };
    auto first = std::async(std::launch::async, portWait);
    auto second = std::async(std::launch::async, portWait);
    for (auto* waiter : {&first, &second}) {
        ASSERT_EQ(waiter->wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(waiter->get());
    }
    native::CloseHandle(port);
}
