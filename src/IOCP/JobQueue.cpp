// The job list and the job thread's wake-ups.
#include "JobQueue.h"

#include <chrono>

#include "IOCPServer.h"

namespace iocp {

void releaseElement(Job& job) {
    delete[] job.data;
    job.data = nullptr;
}

namespace {
// Set on a worker inside a WakeHold: a wake-up of the job thread that it asks for is then owed
// (t_wakeOwed) and made at the hold's end.
thread_local bool t_holdWake = false;
thread_local bool t_wakeOwed = false;
thread_local bool t_signalled = false;  // a signal came from this thread inside its hold

#ifndef IOCP_JOBSPIN_US
#define IOCP_JOBSPIN_US 30
#endif
using Clock = std::chrono::steady_clock;
// How long the job thread spins for new work before it sleeps, while traffic flows.
constexpr auto kSpinTime = std::chrono::microseconds(IOCP_JOBSPIN_US);
// Traffic flows while a wait ends with new work this soon after it began.
constexpr auto kTrafficGap = std::chrono::milliseconds(1);
}  // namespace

void JobQueue::push(Job job) {
    {
        os::Lock lock(m_cs);
        if (!m_list.pushBack(job)) releaseElement(job);
    }
    signal();
}

void JobQueue::append(FifoList<Job>::Node* node) {
    os::Lock lock(m_cs);
    m_list.append(node);
}

void JobQueue::appendChain(JobChain& chain) {
    os::Lock lock(m_cs);
    m_list.appendChain(chain);
}

void JobQueue::clear() {
    os::Lock lock(m_cs);
    m_list.clear();
}

JobChain JobQueue::takeAll() {
    os::Lock lock(m_cs);
    return m_list.takeAll();
}

void JobQueue::recycle(JobChain& done) {
    if (done.empty()) return;
    os::Lock lock(m_cs);
    m_list.recycle(done);
}

void JobQueue::waitForWork(unsigned seen, const std::atomic<BYTE>& running) {
    auto start = Clock::now();
    if (m_spin && spinForWork(seen, start + kSpinTime)) return;
    bool signalled = false;
    m_waiting.store(1);
    if (m_seq.load() == seen && running.load()) {
        bool longIdle = m_idleWaits >= IDLE_WAIT_LONG_MS / IDLE_WAIT_MS;
        signalled = m_event.wait(longIdle ? IDLE_WAIT_LONG_MS : IDLE_WAIT_MS);
        if (!signalled) ++m_idleWaits;
    }
    m_waiting.store(0);
    m_spin = IOCP_JOBSPIN_US > 0 && signalled && Clock::now() - start < kTrafficGap;
}

bool JobQueue::spinForWork(unsigned seen, Clock::time_point end) const {
    while (m_seq.load(std::memory_order_relaxed) == seen) {
        if (Clock::now() >= end) return false;
        os::cpuPause();
    }
    return true;
}

void JobQueue::signal() {
    m_seq.fetch_add(1);
    if (t_holdWake) t_signalled = true;
    if (!m_waiting.load() || !m_waiting.exchange(0)) return;
    if (t_holdWake)
        t_wakeOwed = true;
    else
        m_event.set();
}

JobQueue::WakeHold::WakeHold(JobQueue& queue) : m_queue(queue) {
    t_holdWake = true;
}

bool JobQueue::WakeHold::signalled() const {
#if IOCP_LOOK_AWAKE
    return t_signalled && !t_wakeOwed;
#else
    return t_signalled;
#endif
}

JobQueue::WakeHold::~WakeHold() {
    t_holdWake = false;
    t_signalled = false;
    if (t_wakeOwed) {
        t_wakeOwed = false;
        m_queue.m_event.set();
    }
}

}  // namespace iocp
