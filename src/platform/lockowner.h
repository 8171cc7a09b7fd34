// The thread that holds a lock, for the locks that check their holder (os::CriticalSection, the
// POSIX layer's Mutex): known in the builds with assertions (no NDEBUG), nothing otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "annotations.h"

namespace native {

std::uintptr_t currentThreadId();  // never 0 (posix.h, win32.h)

class LockOwner {
public:
    // The calling thread took the lock (again, for a lock it may take while it holds it).
    void taken() {
#ifndef NDEBUG
        if (m_depth++ == 0) m_owner.store(currentThreadId(), std::memory_order_relaxed);
#endif
    }
    // The calling thread is about to release the lock once.
    void released() {
#ifndef NDEBUG
        if (--m_depth == 0) m_owner.store(0, std::memory_order_relaxed);
#endif
    }
    // Ends the process with `at` when the calling thread does not hold the lock.
    void check(const CodePlace& at) const {
#ifndef NDEBUG
        if (m_owner.load(std::memory_order_relaxed) != currentThreadId()) notHeld(at);
#else
        (void)at;
#endif
    }

private:
#ifndef NDEBUG
    [[noreturn]] static void notHeld(const CodePlace& at) {
        std::fprintf(stderr, "%s:%u: %s: lock not held\n", at.file, at.line, at.function);
        std::abort();
    }

    // Written by the holder only: another thread reads a value that is never its own id.
    std::atomic<std::uintptr_t> m_owner{0};
    int m_depth = 0;  // guarded by the lock
#endif
};

}  // namespace native
