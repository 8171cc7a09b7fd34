// The job list and the job thread's wake-ups.
#include "JobQueue.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "Limits.h"

namespace iocp {

void releaseElement(Job& job) {
    delete[] job.data;
    job.data = nullptr;
}

std::size_t heldBytes(const Job& job) {
    std::size_t node = sizeof(FifoList<Job>::Node);
    return job.data == nullptr ? node
                               : node + 2 * sizeof(void*) + static_cast<std::size_t>(job.len);
}

namespace {
// Set on a worker inside a WakeHold: a wake-up of the job thread that it asks for is then owed
// (t_wakeOwed) and made at the hold's end.
OS_THREAD_LOCAL bool t_holdWake = false;
OS_THREAD_LOCAL bool t_wakeOwed = false;

// A send's job with its own copy of the bytes; false out of memory for the copy.
bool copySend(int type, SOCKET s, const char* data, int len, Job& job) {
    job = Job::make(type, s);
    job.len = data == nullptr && static_cast<unsigned>(len) <= MAX_BUFFER_SIZE ? 0 : len;
    if (job.len > 0 && job.len <= MAX_BUFFER_SIZE) {
        job.data = new (std::nothrow) char[static_cast<std::size_t>(len)];
        if (job.data == nullptr) return false;
        std::memcpy(job.data, data, static_cast<std::size_t>(len));
    }
    return true;
}

// The job's charge when its bytes are to reach `reach` times; beyond what a DWORD counts, the
// bound is passed anyway.
DWORD chargeOf(const Job& job, std::size_t reach) {
    constexpr std::size_t most = std::numeric_limits<DWORD>::max();
    std::size_t held = heldBytes(job);
    return static_cast<DWORD>(reach > most / held ? most : held * reach);
}

}  // namespace

std::size_t JobQueue::bound() {
    std::size_t limit = seam::queuedBytesLimit();
    return limit != 0 ? limit : MAX_QUEUED_BYTES;
}

bool JobQueue::add(const Job& job) {
    std::uint32_t unused;
    if (seam::fails(seam::Call::JobNode, &unused) || !m_list.pushBack(job)) return false;
    m_queuedBytes += job.charge;
    return true;
}

void JobQueue::discharge(const JobChain& gone) {
    for (auto* node = gone.head; node != nullptr; node = node->next)
        m_queuedBytes -= node->value.charge;
    if (m_queuedBytes < bound() / 2) m_refusing = false;
}

bool JobQueue::push(Job job) {
    bool queued;
    {
        os::Lock lock(m_cs);
        queued = add(job);
    }
    if (!queued) {
        releaseElement(job);
        return false;
    }
    signal();
    return true;
}

void JobQueue::pushSend(SOCKET s, const char* data, int len) {
    Job job;
    if (!copySend(JOB_SEND, s, data, len, job)) return;
    job.charge = chargeOf(job, 1);
    push(job);
}

void JobQueue::request(Job job, std::size_t reach) {
    job.charge = chargeOf(job, reach);
    bool queued = false;
    bool report = false;
    std::size_t held;
    {
        os::Lock lock(m_cs);
        held = m_queuedBytes;
        if (held < bound())
            queued = add(job);
        else
            report = !std::exchange(m_refusing, true);
    }
    if (queued) {
        signal();
        return;
    }
    releaseElement(job);
    if (report) m_log.report(Msg::QueueFull, held, bound());
}

void JobQueue::requestSend(int type, SOCKET s, const char* data, int len, std::size_t reach) {
    Job job;
    if (copySend(type, s, data, len, job)) request(job, reach);
}

void JobQueue::append(FifoList<Job>::Node* node) {
    os::Lock lock(m_cs);
    m_list.append(node);
}

void JobQueue::appendChain(JobChain& chain) {
    os::Lock lock(m_cs);
    m_list.appendChain(chain);
}

void JobQueue::dropAll() {
    JobChain all = m_list.takeAll();
    discharge(all);
    m_list.recycle(all);
}

void JobQueue::clear() {
    os::Lock lock(m_cs);
    dropAll();
}

void JobQueue::reset() {
    os::Lock lock(m_cs);
    dropAll();
    m_list.reset();
}

JobChain JobQueue::takeAll() {
    m_consumer.assertCurrent();
    os::Lock lock(m_cs);
    return m_list.takeAll();
}

void JobQueue::recycle(JobChain& done) {
    if (done.empty()) return;
    os::Lock lock(m_cs);
    discharge(done);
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
