// The workers: 1 to MAX_WORKER_THREADS threads that wait on the completion port, take the packets
// of a wait (os::takeCompletions: up to COMPLETIONS_PER_HOLD) and handle them one by one under one
// hold of the client lock: for each the first row of a table of conditions acts (a failure, the
// peer's close, a receive's block, a write done). Every wake-up also asks the idle sweep whether it
// is due and how long the next wait may be. A worker ends on the first stop packet it takes, which
// is the last packet of its wait.
#pragma once

#include <atomic>

#include "ClientTable.h"
#include "HostCallbacks.h"
#include "JobQueue.h"
#include "Limits.h"
#include "Log.h"
#include "ThreadRole.h"

namespace iocp {

class Workers {
public:
    Workers(ThreadRole& role, ClientTable& clients, JobQueue& jobs, Log& log,
            HostCallbacks& callbacks, const std::atomic<HANDLE>& port)
        : role(role),
          m_clients(clients),
          m_jobs(jobs),
          m_log(log),
          m_callbacks(callbacks),
          m_port(port) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    ThreadRole& role;

    // The thread of the start: a run starts with no worker.
    void reset();
    // The thread of the start: the next worker; false with the last error set.
    bool startOne();
    // Job thread, in the drain. Stops every worker that this run started: a packet is taken by
    // exactly one thread and a worker ends on the first stop packet it takes, so one packet per
    // worker ends them all, those not yet in their loop included; then each is joined.
    void stop();

private:
    static UINT threadProc(void* param);
    void run() REQUIRES(role);
    static bool isStop(const os::Completion& c);
    void handleWakeup(const os::Completion& c) REQUIRES(role, m_clients.lock);
    void actOnWakeup(BOOL ok, DWORD code, DWORD bytes, ULONG_PTR key, PerIO* io)
        REQUIRES(role, m_clients.lock);
    void completeReceive(ClientContext* ctx, DWORD bytes) REQUIRES(role, m_clients.lock);
    void completeSend(ClientContext* ctx, DWORD bytes) REQUIRES(role, m_clients.lock);

    ClientTable& m_clients;
    JobQueue& m_jobs;
    Log& m_log;
    HostCallbacks& m_callbacks;
    const std::atomic<HANDLE>& m_port;
    // Written by the thread of the start and by the drain, which no worker outlives.
    os::Thread* m_threads[MAX_WORKER_THREADS] = {};
    int m_started = 0;
    std::atomic<int> m_nextIndex{0};  // names each worker in its log lines
};

}  // namespace iocp
