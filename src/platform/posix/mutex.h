// The locks of the POSIX layer: a mutex that Clang's thread-safety analysis knows as a capability,
// its guards and a condition variable that waits on it.
//
// With assertions on (no NDEBUG: the debug and sanitizer builds) a mutex knows the thread that
// holds it, so that assertHeld() checks at run time what the analysis cannot see at compile time.
// With NDEBUG a Mutex is a FutexMutex, no more.
#pragma once

#include "annotations.h"
#include "futex.h"
#include "futexmutex.h"
#include "lockowner.h"
#include "posix.h"

namespace native::detail {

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
    FutexMutex m_mutex;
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

// A condition variable over a Mutex, on a futex word that counts the notifications: a wait reads
// the count with the mutex held and sleeps until it changes, so a notification made after the
// mutex was released (the port's, which wakes no thread into a held mutex) is never lost. A
// wait may return without a notification; its caller looks at its condition again.
class CondVar {
public:
    void notifyOne() {
        m_notified.fetch_add(1);
        futexWake(m_notified, 1);
    }
    void notifyAll() {
        m_notified.fetch_add(1);
        futexWakeAll(m_notified);
    }

    // Until a notification, or `at` on CLOCK_MONOTONIC (null: no deadline).
    void waitUntil(Mutex& mutex, const timespec* at) REQUIRES(mutex) { sleep(mutex, at); }

private:
    void sleep(Mutex& mutex, const timespec* at) REQUIRES(mutex) {
        std::uint32_t seen = m_notified.load();
        mutex.unlock();
        futexWait(m_notified, seen, at);
        mutex.lock();
    }

    FutexWord m_notified{0};
};

}  // namespace native::detail
