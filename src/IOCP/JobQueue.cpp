// The job list and the job thread's wake-ups.
#include "JobQueue.h"

#include <cstring>
#include <new>

#include "Limits.h"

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
}  // namespace

bool JobQueue::push(Job job) {
    bool queued;
    {
        os::Lock lock(m_cs);
        queued = m_list.pushBack(job);
    }
    if (!queued) {
        releaseElement(job);
        return false;
    }
    signal();
    return true;
}

void JobQueue::pushSend(int type, SOCKET s, const char* data, int len) {
    Job job = Job::make(type, s);
    job.len = data == nullptr && static_cast<unsigned>(len) <= MAX_BUFFER_SIZE ? 0 : len;
    if (job.len > 0 && job.len <= MAX_BUFFER_SIZE) {
        job.data = new (std::nothrow) char[static_cast<std::size_t>(len)];
        if (job.data == nullptr) return;
        std::memcpy(job.data, data, static_cast<std::size_t>(len));
    }
    push(job);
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
    m_consumer.assertCurrent();
    os::Lock lock(m_cs);
    return m_list.takeAll();
}

void JobQueue::recycle(JobChain& done) {
    if (done.empty()) return;
    os::Lock lock(m_cs);
    m_list.recycle(done);
}

void JobQueue::waitForWork(unsigned seen, const std::atomic<BYTE>& running) {
    m_consumer.assertCurrent();
    m_waiting.store(1);
    if (m_seq.load() == seen && running.load()) {
        bool longIdle = m_idleWaits >= IDLE_WAIT_LONG_MS / IDLE_WAIT_MS;
        if (!m_event.wait(longIdle ? IDLE_WAIT_LONG_MS : IDLE_WAIT_MS)) ++m_idleWaits;
    }
    m_waiting.store(0);
}

void JobQueue::signal() {
    m_seq.fetch_add(1);
    if (!m_waiting.load() || !m_waiting.exchange(0)) return;
    if (t_holdWake)
        t_wakeOwed = true;
    else
        m_event.set();
}

JobQueue::WakeHold::WakeHold(JobQueue& queue) : m_queue(queue) {
    t_holdWake = true;
}

JobQueue::WakeHold::~WakeHold() {
    t_holdWake = false;
    if (t_wakeOwed) {
        t_wakeOwed = false;
        m_queue.m_event.set();
    }
}

}  // namespace iocp
