// The locks of the POSIX layer: a mutex that Clang's thread-safety analysis knows as a capability,
// its guards and a condition variable that waits on it.
//
// With assertions on (no NDEBUG: the debug and sanitizer builds) a mutex knows the thread that
// holds it, so that assertHeld() checks at run time what the analysis cannot see at compile time.
// With NDEBUG a Mutex is a std::mutex and a wait is a std::condition_variable's wait, no more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "annotations.h"
#include "lockowner.h"
#include "posix.h"

namespace native::detail {

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() {
        m_mutex.lock();
        m_owner.taken();
    }
    void unlock() RELEASE() {
        m_owner.released();
        m_mutex.unlock();
    }

    // Ends the process with the caller's place when the calling thread does not hold the mutex;
    // the analysis takes it as held after the call.
    void assertHeld(IOCP_CALLER_PLACE) const ASSERT_CAPABILITY(this) {
        m_owner.check(CodePlace{file, line, function});
    }

private:
    friend class CondVar;

    std::mutex m_mutex;
    LockOwner m_owner;
};

// The tag of a guard's constructor that takes over a mutex that the caller already holds.
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds a mutex for the lifetime of the guard.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    MutexLock(Mutex& mutex, AdoptLock) REQUIRES(mutex) : m_mutex(mutex) {}
    ~MutexLock() RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// Holds a mutex, or held it: unlock() and lock() release it and take it again in the middle of
// the guard's lifetime; the end releases it when it is held.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    UniqueLock(Mutex& mutex, AdoptLock) REQUIRES(mutex) : m_mutex(mutex) {}
    ~UniqueLock() RELEASE() {
        if (m_held) m_mutex.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        m_mutex.lock();
        m_held = true;
    }
    void unlock() RELEASE() {
        m_held = false;
        m_mutex.unlock();
    }

private:
    Mutex& m_mutex;
    bool m_held = true;
};

// A condition variable over a Mutex. A wait releases the mutex while it blocks and holds it
// again when it returns, whatever guard holds it.
class CondVar {
public:
    void notifyOne() { m_cond.notify_one(); }
    void notifyAll() { m_cond.notify_all(); }

    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
        mutex.m_owner.released();
        m_cond.wait(lock);
        mutex.m_owner.taken();
        lock.release();
    }
    // False when the deadline passed first.
    template <class Clock, class Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
        mutex.m_owner.released();
        std::cv_status status = m_cond.wait_until(lock, deadline);
        mutex.m_owner.taken();
        lock.release();
        return status == std::cv_status::no_timeout;
    }

private:
    std::condition_variable m_cond;
};

}  // namespace native::detail
