// The lock under the layer's Mutex: one futex word, taken and given back with one atomic
// instruction each while nobody sleeps on it, with no call into the C library (the slot's and the
// port's locks are taken several times per message).
//
// The word: 0 free, 1 held, 2 held and a taker asleep or on its way to sleep. A taker that finds
// it held marks it 2 and sleeps while it reads 2; an unlock that finds 2 wakes one sleeper, which
// marks it 2 again as it takes it, since it cannot know whether others still sleep (a wake-up too
// many costs a system call, never a lost taker).
#pragma once

#include <atomic>
#include <cstdint>

#include "futex.h"
#include "spin.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NATIVE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NATIVE_TSAN 1
#endif
// The thread sanitizer's view of the lock: without it, it would see the data guarded by the lock
// as raced on. Nothing in other builds.
#if defined(NATIVE_TSAN)
#include <sanitizer/tsan_interface.h>
#define NATIVE_TSAN_MUTEX(event, ...) __tsan_mutex_##event(this, __VA_ARGS__)
#else
#define NATIVE_TSAN_MUTEX(event, ...) ((void)0)
#endif

namespace native::detail {

class FutexMutex {
public:
    FutexMutex() { NATIVE_TSAN_MUTEX(create, 0); }
    FutexMutex(const FutexMutex&) = delete;
    FutexMutex& operator=(const FutexMutex&) = delete;

    // Tries kLockSpins times before it sleeps.
    void lock() {
        NATIVE_TSAN_MUTEX(pre_lock, 0);
        spinThenLock([this] { return takeFree(); }, [this] { sleepUntilTaken(); });
        NATIVE_TSAN_MUTEX(post_lock, 0, 0);
    }
    void unlock() {
        NATIVE_TSAN_MUTEX(pre_unlock, 0);
        if (m_word.exchange(0, std::memory_order_release) == 2) futexWake(m_word, 1);
        NATIVE_TSAN_MUTEX(post_unlock, 0);
    }

private:
    // Looks before it writes, so that spinning takers leave the holder's cache line alone.
    bool takeFree() {
        std::uint32_t free = 0;
        return m_word.load(std::memory_order_relaxed) == 0 &&
               m_word.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    // A signal or a wake-up taken by another costs another look.
    void sleepUntilTaken() {
        while (m_word.exchange(2, std::memory_order_acquire) != 0) futexWait(m_word, 2, nullptr);
    }

    FutexWord m_word{0};
};

}  // namespace native::detail
