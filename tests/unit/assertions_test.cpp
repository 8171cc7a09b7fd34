// What builds with assertions check at run time (Debug, the sanitizer builds, the mingw64 suite):
// a lock that the caller must hold, and the role of the calling thread. Each failed check ends
// the process with the caller's place.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ThreadRole.h"
#include "platform.h"
#if !defined(_WIN32)
#include "posix/mutex.h"
#endif

namespace {

#ifdef NDEBUG
constexpr bool kAssertionsOn = false;
#else
constexpr bool kAssertionsOn = true;
#endif

class AssertionsDeathTest : public testing::Test {
protected:
    void SetUp() override {
        if (!kAssertionsOn) GTEST_SKIP() << "assertions are off in this build (NDEBUG)";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(AssertionsDeathTest, ACriticalSectionNotHeldByTheCallerEndsTheProcessThere) {
    os::CriticalSection cs;
    EXPECT_DEATH(cs.assertLocked(), "assertions_test.cpp:.*: lock not held");
    // Held by another thread is not held by the caller.
    EXPECT_DEATH(
        {
            std::promise<void> held;
            std::promise<void> never;
            std::thread holder([&] {
                os::Lock lock(cs);
                held.set_value();
                never.get_future().wait();
            });
            held.get_future().wait();
            cs.assertLocked();
        },
        "lock not held");
    os::Lock lock(cs);
    cs.assertLocked();
}

TEST_F(AssertionsDeathTest, AThreadWithoutTheRoleEndsTheProcessThere) {
    iocp::ThreadRoles roles;
    EXPECT_DEATH(roles.jobThread.assertCurrent(), "assertions_test.cpp:.*: not on the job thread");
    {
        iocp::InRole inRole(roles.worker);
        EXPECT_DEATH(roles.listener.assertCurrent(), "not on the listener");
        roles.worker.assertCurrent();
    }
    EXPECT_DEATH(roles.worker.assertCurrent(), "not on the worker");
}

#if !defined(_WIN32)
TEST_F(AssertionsDeathTest, APortLayerMutexNotHeldEndsTheProcessThere) {
    native::detail::Mutex mutex;
    EXPECT_DEATH(mutex.assertHeld(), "assertions_test.cpp:.*: lock not held");
    native::detail::MutexLock lock(mutex);
    mutex.assertHeld();
}
#endif

}  // namespace
