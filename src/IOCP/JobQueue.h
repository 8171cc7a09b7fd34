// The job list and its wake-up protocol. Any thread appends jobs; the one job thread takes them
// all at once, carries them out and waits for more when there are none.
//
// Lock: the queue's own critical section guards the list and its count of what the queued
// requests hold. It may be taken while the client lock is held, never the reverse, and nothing
// else is taken under it.
//
// The bound: every job counts the bytes it holds (Job::charge) from its append until its node is
// recycled or dropped, also while it waits with its client (ClientContext::parked). A host's
// request is refused while what is counted is MAX_QUEUED_BYTES or more, so the count passes the
// bound by one request at most; the server's own jobs are never refused (their number is bounded
// by the clients'). A send to all counts at its request for itself and for a copy to each client
// registered then; when it runs, the copies it makes count for themselves instead.
//
// Wake-ups: every append (and every other event the job thread must hear of) counts in a sequence
// number and sets the event if the job thread said it waits. A worker that handles a completion
// under the client lock holds its wake-ups (WakeHold): the one it owes is made after it released
// the lock, so that the lock is not held through the system call that wakes.
#pragma once

#include <atomic>
#include <cstddef>

#include "Collections.h"
#include "Log.h"
#include "ThreadRole.h"
#include "platform.h"

namespace iocp {

struct ClientContext;

// One unit of work for the job thread, copied by value into and out of the job list. A send
// owns a heap copy of its bytes, exactly len of them, so that a send waiting for its client
// holds what it carries and one list node; the list frees the copy with the job.
// The kinds of job (Job::type); their numbers follow the record states', as in the design notes.
enum JobType : int {
    JOB_SEND = 3,
    JOB_SEND2ALL = 4,
    JOB_DISCONNECT = 5,
    JOB_DISCONNECTALL = 6,
    JOB_RECV = 7,
    JOB_TIMEOUT = 8,
};

struct Job {
    int type;  // a JobType
    int len;
    SOCKET socket;
    char* data;  // JOB_SEND, JOB_SEND2ALL with 1 to MAX_BUFFER_SIZE bytes; otherwise null
    // A job bound to an admission (ClientContext::job): it acts on that admission only.
    ClientContext* ctx;
    DWORD serial;
    DWORD charge;  // the bytes it counts in the job list's bound, from append to recycle

    // A job of no admission, with no bytes.
    static Job make(int type, SOCKET s) { return Job{type, 0, s, nullptr, nullptr, 0, 0}; }
};

// What a job holds: its node of the job list, and its bytes with the two words or so that the
// heap adds to them (header and rounding).
std::size_t heldBytes(const Job& job);

// Jobs taken off the job list, as its nodes.
using JobChain = FifoList<Job>::Chain;

// Frees the bytes that a job owns.
void releaseElement(Job& job);

class JobQueue {
public:
    // `consumer`: the role of the one thread that takes the jobs; `log` reports refusals.
    JobQueue(const ThreadRole& consumer, Log& log) : m_consumer(consumer), m_log(log) {}
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Any thread. The server's own job, counted with its charge and never refused: appends it and
    // signals; false out of memory, when the job is lost (with its bytes): nothing can be
    // reported without a buffer either.
    bool push(Job job);
    // Job thread: a send to all's copy for one client, counted for what it holds.
    void pushSend(SOCKET s, const char* data, int len);

    // Any thread. A host's request, counted for what it holds, its bytes `reach` times; refused
    // at the bound. The first refusal of a stretch reports "Error at queueJob" on the calling
    // thread, after the queue's lock is let go; the stretch ends once the count is below half the
    // bound, so a host that goes on requesting gets no line per request.
    void request(Job job, std::size_t reach);
    // Any thread. A send request with its own copy of the bytes, to reach `reach` times. A count
    // above MAX_BUFFER_SIZE copies nothing and is refused when the job runs; so are a count of 0
    // and a null pointer, which then read nothing either. Out of memory for the copy, the request
    // is lost, like a job that the list has no room for.
    void requestSend(int type, SOCKET s, const char* data, int len, std::size_t reach);
    // Any thread. Puts jobs taken off the list back at its end; the caller signals.
    void append(FifoList<Job>::Node* node);
    void appendChain(JobChain& chain);
    // Any thread. Drops every queued job.
    void clear();
    // The end of a run, every client released: drops every queued job and frees the list's
    // nodes. Every node is then in the list or free (none waits with a client, none is in the
    // job thread's hands).
    void reset();

    // Job thread. The count of signals so far, read before a pass that may find nothing.
    unsigned seen() const { return m_seq.load(); }
    JobChain takeAll();
    // Returns the nodes of carried-out jobs to the list's pool.
    void recycle(JobChain& done);
    // Waits for a signal unless one came since `seen`, or `running` is clear. The time-out is a
    // safety net only: IDLE_WAIT_MS while work comes and goes, growing to IDLE_WAIT_LONG_MS after
    // a second of waits that found nothing, so that an idle server costs nothing.
    void waitForWork(unsigned seen, const std::atomic<BYTE>& running);
    // A pass found work: the waits are short again.
    void busy() { m_idleWaits = 0; }

    // Any thread. Counts new work and wakes the job thread if it waits for some.
    void signal();

    // Worker: from construction to destruction, the wake-up of the job thread that the calling
    // thread's signals owe is made at the end.
    class WakeHold {
    public:
        explicit WakeHold(JobQueue& queue);
        ~WakeHold();
        WakeHold(const WakeHold&) = delete;
        WakeHold& operator=(const WakeHold&) = delete;

    private:
        JobQueue& m_queue;
    };

private:
    // Appends the job and counts it; false when the list has no node for it.
    bool add(const Job& job) REQUIRES(m_cs);
    // Jobs that went, counted off.
    void discharge(const JobChain& gone) REQUIRES(m_cs);
    void dropAll() REQUIRES(m_cs);
    static std::size_t bound();

    const ThreadRole& m_consumer;  // asserted by the job thread's functions
    Log& m_log;
    os::CriticalSection m_cs;
    FifoList<Job> m_list GUARDED_BY(m_cs);
    std::size_t m_queuedBytes GUARDED_BY(m_cs) = 0;  // the charges of the jobs not yet recycled
    bool m_refusing GUARDED_BY(m_cs) = false;        // refusals were reported in this stretch
    os::Event m_event;
    std::atomic<BYTE> m_waiting{0};
    std::atomic<unsigned> m_seq{0};
    DWORD m_idleWaits = 0;  // job thread: waits in a row that timed out
};

}  // namespace iocp
