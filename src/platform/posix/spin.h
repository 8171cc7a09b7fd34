// The layer's locks try a little before they sleep: their holds are short, and a lock handed
// over while the next taker still runs costs no system call on either side (a sleeping taker
// costs a futex wait, its waker a futex wake, and the taker a context switch).
#pragma once

namespace native::detail {

// Tries of a lock before its taker sleeps: a few microseconds of pauses at most, less than what
// a wake-up costs the two threads.
constexpr int kLockSpins = 100;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// `tryLock` up to kLockSpins times, then `lock`, which may sleep.
template <class TryLock, class Lock>
void spinThenLock(TryLock tryLock, Lock lock) {
    for (int i = 0; i < kLockSpins; ++i) {
        if (tryLock()) return;
        cpuRelax();
    }
    lock();
}

}  // namespace native::detail
