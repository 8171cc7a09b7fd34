// The job list and its wake-up protocol. Any thread appends jobs; the one job thread takes them
// all at once, carries them out and waits for more when there are none.
//
// Lock: the queue's own critical section guards the list only. It may be taken while the client
// lock is held, never the reverse, and nothing else is taken under it.
//
// Wake-ups: every append (and every other event the job thread must hear of) counts in a sequence
// number and sets the event if the job thread said it waits. A worker that handles a completion
// under the client lock holds its wake-ups (WakeHold): the one it owes is made after it released
// the lock, so that the lock is not held through the system call that wakes.
#pragma once

#include <atomic>

#include "Collections.h"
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

    // A job of no admission, with no bytes.
    static Job make(int type, SOCKET s) { return Job{type, 0, s, nullptr, nullptr, 0}; }
};

// Jobs taken off the job list, as its nodes.
using JobChain = FifoList<Job>::Chain;

// Frees the bytes that a job owns.
void releaseElement(Job& job);

class JobQueue {
public:
    // `consumer`: the role of the one thread that takes the jobs.
    explicit JobQueue(const ThreadRole& consumer) : m_consumer(consumer) {}
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Any thread. Appends the job and signals; false out of memory, when the job is lost (with its
    // bytes): nothing can be reported without a buffer either.
    bool push(Job job);
    // Any thread. A send request with its own copy of the bytes. A count above MAX_BUFFER_SIZE
    // copies nothing and is refused when the job runs; so are a count of 0 and a null pointer,
    // which then read nothing either. Out of memory for the copy, the request is lost, like a job
    // that the list has no room for.
    void pushSend(int type, SOCKET s, const char* data, int len);
    // Any thread. Puts jobs taken off the list back at its end; the caller signals.
    void append(FifoList<Job>::Node* node);
    void appendChain(JobChain& chain);
    // Any thread. Drops every queued job.
    void clear();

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
    const ThreadRole& m_consumer;  // asserted by the job thread's functions
    os::CriticalSection m_cs;
    FifoList<Job> m_list GUARDED_BY(m_cs);
    os::Event m_event;
    std::atomic<BYTE> m_waiting{0};
    std::atomic<unsigned> m_seq{0};
    DWORD m_idleWaits = 0;  // job thread: waits in a row that timed out
};

}  // namespace iocp
