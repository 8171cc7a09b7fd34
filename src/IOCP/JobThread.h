// The job thread: it carries out every piece of socket work that somebody requested, in the order
// requested. It takes all queued jobs at once and carries them out in runs of up to
// JOBS_PER_HOLD under one hold of the client lock, so that a long batch does not hold up the
// workers' completions; the receives and sends a run posts are prepared in the hold and made when
// its work is done (PostBatch.h), inside one wake-up batch of the port.
//
// Receives and sends are posted only here and completed only by the workers; a client has at
// most one of each outstanding. A send that finds its client's send record busy waits with the
// client (parked) until a worker says the record came free (ClientTable::markSendReady).
#pragma once

#include <atomic>

#include "ClientTable.h"
#include "JobQueue.h"
#include "Log.h"
#include "PostBatch.h"
#include "ThreadRole.h"

namespace iocp {

class JobThread {
public:
    JobThread(ThreadRole& role, ClientTable& clients, JobQueue& jobs, Log& log,
              const std::atomic<BYTE>& running)
        : role(role),
          m_clients(clients),
          m_jobs(jobs),
          m_log(log),
          m_running(running),
          m_posts(log) {}
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    ThreadRole& role;

    // The job thread's loop: carries out the queued jobs until the run stops, then drops whatever
    // is queued.
    void run() REQUIRES(role) EXCLUDES(m_clients.lock);

private:
    void runHeld(JobChain& batch, JobChain& done) REQUIRES(role) EXCLUDES(m_clients.lock);
    // The job's result; HX_IOCP_E_BUSY for a send parked for later.
    int runJob(Job& job) REQUIRES(role, m_clients.lock);
    void postRecv(const Job& job) REQUIRES(role, m_clients.lock);
    int send(Job& job) REQUIRES(role, m_clients.lock);
    void parkSend(FifoList<Job>::Node* node) REQUIRES(role, m_clients.lock);
    void sendParked() REQUIRES(role) EXCLUDES(m_clients.lock);
    bool postReadySends(JobChain& done) REQUIRES(role, m_clients.lock);
    // The calls that the hold prepared: made at its end (POSIX), after it (Windows).
    void postInHold() REQUIRES(role, m_clients.lock);
    void postAfterHold() REQUIRES(role) EXCLUDES(m_clients.lock);

    ClientTable& m_clients;
    JobQueue& m_jobs;
    Log& m_log;
    const std::atomic<BYTE>& m_running;
    PostBatch m_posts GUARDED_BY(role);
};

}  // namespace iocp
