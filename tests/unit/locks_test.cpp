// The locks under the server: the critical section (the client lock, the job list's) and, on
// POSIX, the layer's mutex. Both are our own futex locks there: these check that they exclude,
// that a taker put to sleep behind a long hold is woken by the unlock, and that the critical
// section's holder may take it again while others stay out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform.h"
#if !defined(_WIN32)
#include "posix/mutex.h"
#endif

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

template <class LockType>
class LockTest : public testing::Test {};

#if defined(_WIN32)
using LockTypes = testing::Types<os::CriticalSection>;
#else
using LockTypes = testing::Types<os::CriticalSection, native::detail::Mutex>;
#endif
TYPED_TEST_SUITE(LockTest, LockTypes);

// Ends the test program when `done` is not ready by the deadline: a taker stuck on a lock cannot
// be joined, and the future's end would wait for it.
void awaitOrEnd(std::future<void>& done, const char* what) {
    if (done.wait_for(kDeadline) == std::future_status::ready) return done.get();
    std::fprintf(stderr, "locks_test: %s within %lld s\n", what,
                 static_cast<long long>(kDeadline.count()));
    std::_Exit(1);
}

// Runs `body` on `count` threads until all return.
template <class Body>
void runOnThreads(int count, Body body) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < count; ++i) done.push_back(std::async(std::launch::async, body));
    for (auto& f : done) awaitOrEnd(f, "a taker did not get the lock");
}

// A read, a pause and a write of a plain counter under the lock: without exclusion, takers that
// overlap lose increments.
TYPED_TEST(LockTest, ExcludesTakersOnEveryThread) {
    TypeParam lock;
    long counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    runOnThreads(kThreads, [&] {
        for (int i = 0; i < kRounds; ++i) {
            lock.lock();
            long seen = counter;
            if (i % 64 == 0) std::this_thread::yield();
            counter = seen + 1;
            lock.unlock();
        }
    });
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// The hold outlasts the takers' spins, so they sleep: each unlock must wake one of them.
TYPED_TEST(LockTest, WakesTakersThatSleptThroughALongHold) {
    TypeParam lock;
    std::atomic<int> inside{0};
    lock.lock();
    auto takers = std::async(std::launch::async, [&] {
        runOnThreads(3, [&] {
            lock.lock();
            inside.fetch_add(1);
            lock.unlock();
        });
    });
    // No event tells that a taker sleeps: 50 ms is far beyond its spins of a few microseconds.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inside.load(), 0) << "a taker got in while the lock was held";
    lock.unlock();
    awaitOrEnd(takers, "the takers asleep behind the hold were not all woken");
    EXPECT_EQ(inside.load(), 3);
}

// The analysis knows no lock that its holder may take again: these two are out of its sight.
void takeTwiceGiveBackOnce(os::CriticalSection& cs) NO_THREAD_SAFETY_ANALYSIS {
    cs.lock();
    cs.lock();
    cs.unlock();
}
void giveBackTheLast(os::CriticalSection& cs) NO_THREAD_SAFETY_ANALYSIS {
    cs.unlock();
}

TEST(CriticalSectionTest, ItsHolderTakesItAgainAndOthersWaitForTheLastRelease) {
    os::CriticalSection cs;
    takeTwiceGiveBackOnce(cs);
    auto other = std::async(std::launch::async, [&] {
        cs.lock();
        cs.unlock();
    });
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout)
        << "another thread took the section while its holder still held it once";
    giveBackTheLast(cs);
    awaitOrEnd(other, "the section was not free after its holder's last release");
}

}  // namespace
