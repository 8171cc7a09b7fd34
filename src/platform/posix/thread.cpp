// Threads that clean up after themselves, re-entrant critical sections and auto-reset events.
#include <time.h>

#include <cerrno>
#include <new>

#include "posix.h"

namespace native {

struct Thread {
    ThreadProc proc;
    void* param;
};

namespace {

void* runThread(void* arg) {
    Thread* thread = static_cast<Thread*>(arg);
    ThreadProc proc = thread->proc;
    void* param = thread->param;
    delete thread;
    proc(param);
    return nullptr;
}

timespec deadlineAfter(DWORD milliseconds) {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

}  // namespace

Thread* startThread(ThreadProc proc, void* param) {
    Thread* thread = new (std::nothrow) Thread{proc, param};
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    // The new thread may run and delete its record before pthread_create returns: the caller
    // only tests the result for null.
    Thread* handle = thread;
    int err = pthread_create(&id, &attr, runThread, thread);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete thread;
        SetLastError(win32ErrorFromErrno(err));
        return nullptr;
    }
    return handle;
}

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() {
    pthread_mutex_destroy(&m_mutex);
}
void CriticalSection::lock() {
    pthread_mutex_lock(&m_mutex);
}
void CriticalSection::unlock() {
    pthread_mutex_unlock(&m_mutex);
}

Event::Event() {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void Event::set() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

bool Event::wait(DWORD milliseconds) {
    timespec at = deadlineAfter(milliseconds);
    pthread_mutex_lock(&m_mutex);
    while (!m_signalled) {
        if (milliseconds == INFINITE)
            pthread_cond_wait(&m_cond, &m_mutex);
        else if (pthread_cond_timedwait(&m_cond, &m_mutex, &at) == ETIMEDOUT)
            break;
    }
    bool signalled = m_signalled;
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return signalled;
}

}  // namespace native
