// The futex calls under the layer's own event and condition variable: a thread sleeps on a
// 32-bit word while it holds an expected value, and a wake-up ends the sleep of threads on it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace native::detail {

using FutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(FutexWord) == sizeof(std::uint32_t) && FutexWord::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Sleeps while `word` holds `expected`, until a wake-up, a signal, or `at` (absolute, on
// CLOCK_MONOTONIC, which a bitset wait measures; null: no deadline). False only when the deadline
// passed; every other return is a look again for the caller, who loops on its own condition.
inline bool futexWait(FutexWord& word, std::uint32_t expected, const timespec* at) {
    long r = ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE, expected, at, nullptr,
                       FUTEX_BITSET_MATCH_ANY);
    return r == 0 || errno != ETIMEDOUT;
}

// Wakes up to `count` threads sleeping on `word`.
inline void futexWake(FutexWord& word, int count) {
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void futexWakeAll(FutexWord& word) {
    futexWake(word, INT_MAX);
}

}  // namespace native::detail
