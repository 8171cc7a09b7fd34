// Joinable named threads, re-entrant critical sections and auto-reset events.
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "deadline.h"
#include "futex.h"
#include "posix.h"

namespace native {

// Written by startThread before the thread runs; read by the thread and by whoever joins it.
struct Thread {
    pthread_t id;
    ThreadProc proc;
    void* param;
    const char* name;
};

namespace {

// The layer's threads hand work to each other at every message (a worker to the job thread, the
// job thread to a worker). As SCHED_BATCH threads a woken one does not preempt the running thread
// on its CPU: it takes an idle CPU, or this one when the thread there waits, so a waker finishes
// its step and goes back to its wait instead of waiting, ready, behind the thread it woke. The
// policy is inherited by the threads that these create. A refusal leaves the default policy.
void runWithoutWakeupPreemption() {
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

void* runThread(void* arg) {
    Thread* thread = static_cast<Thread*>(arg);
    pthread_setname_np(pthread_self(), thread->name);
    runWithoutWakeupPreemption();
    thread->proc(thread->param);
    return nullptr;
}

}  // namespace

Thread* startThread(ThreadProc proc, void* param, const char* name) {
    // The record keeps the pointer and not a copy of the text, so the name must stay valid until
    // runThread has read it.
    Thread* thread = new (std::nothrow) Thread{pthread_t{}, proc, param, name};
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int err = pthread_create(&thread->id, nullptr, runThread, thread);
    if (err != 0) {
        delete thread;
        SetLastError(win32ErrorFromErrno(err));
        return nullptr;
    }
    return thread;
}

// The record is gone afterwards, so a thread is either joined or detached, once, and its pointer
// is not used again.
void joinThread(Thread* thread) {
    pthread_join(thread->id, nullptr);  // not interrupted by signals
    delete thread;
}

void detachThread(Thread* thread) {
    pthread_detach(thread->id);
    delete thread;
}

// A thread holds no reference to the module, and dlclose unmaps its code as soon as the unload
// has returned: the unload waits until the thread has ended, unless it is that thread (an
// unload made from inside its last callback), which cannot wait for itself.
void retireAtUnload(Thread* thread) {
    if (isCurrentThread(thread))
        detachThread(thread);
    else
        joinThread(thread);
}

bool isCurrentThread(const Thread* thread) {
    return pthread_equal(thread->id, pthread_self()) != 0;
}

std::uintptr_t currentThreadId() {
    return static_cast<std::uintptr_t>(pthread_self());
}

void Event::set() {
    if (m_signalled.exchange(1) == 0 && m_waiters.load() > 0) detail::futexWake(m_signalled, 1);
}

// Sleeps against an absolute monotonic deadline, so a signal (EINTR) or a wake-up that another
// waiter took only costs another look.
bool Event::wait(DWORD milliseconds) {
    detail::Deadline deadline(milliseconds);
    m_waiters.fetch_add(1);
    bool signalled;
    bool inTime = true;
    while (!(signalled = m_signalled.exchange(0) == 1) && inTime)
        inTime = detail::futexWait(m_signalled, 0, deadline.at());
    m_waiters.fetch_sub(1);
    return signalled;
}

}  // namespace native
