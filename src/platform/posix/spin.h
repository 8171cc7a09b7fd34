// A mutex that spins before it sleeps, for short holds that several threads contend for.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>

namespace native {

namespace detail {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace detail

#if defined(__SANITIZE_THREAD__)
#define IOCP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IOCP_TSAN 1
#endif
#endif

// Tries the lock again for a while before it sleeps. The number of tries adapts: a wait that the
// tries ended sets it to about twice what that wait took, and a wait that they did not end (a
// long hold, or a holder that lost its CPU) halves it, so spinning stops where it does not pay.
// Under ThreadSanitizer every lock blocks at once: it checks the lock order of blocking
// acquisitions only.
class SpinMutex {
public:
    void lock() {
#if defined(IOCP_TSAN)
        m_mutex.lock();
#else
        if (!m_mutex.try_lock()) lockContended();
#endif
    }
    bool try_lock() {
        return m_mutex.try_lock();
    }
    void unlock() {
        m_mutex.unlock();
    }
    // The mutex itself, for a condition variable's wait (which sleeps at once).
    std::mutex& base() {
        return m_mutex;
    }

private:
    static constexpr int kMinTries = 8;
    static constexpr int kMaxTries = 1024;

    void lockContended() {
        int limit = m_tries.load(std::memory_order_relaxed);
        for (int i = 0; i < limit; ++i) {
            detail::cpuRelax();
            if (m_mutex.try_lock()) {
                m_tries.store(std::min(kMaxTries, limit + (2 * i + kMinTries - limit) / 4),
                              std::memory_order_relaxed);
                return;
            }
        }
        m_mutex.lock();
        m_tries.store(std::max(kMinTries, limit / 2), std::memory_order_relaxed);
    }

    std::mutex m_mutex;
    std::atomic<int> m_tries{kMinTries * 8};
};

}  // namespace native
