// The client table: the registered clients (socket map, count, admission serials), the pool of
// released contexts, and the idle sweep with its schedule. Admission and release are here, the
// one way in and the one way out for every client.
//
// A context is either registered (in the map under its own socket) or pooled, never both and
// never twice in the pool. A pooled context goes to a new client only once it is reusable
// (ClientContext::reusable), so that a late completion can never be taken for the new client's.
//
// `lock` is the client lock: it guards the table and every context with its records. The
// connect, receive, send and disconnect callbacks run with it held. Lock order: the client lock
// before the job queue's, which may be taken under it, never the reverse.
#pragma once

#include <atomic>

#include "ClientContext.h"
#include "Collections.h"
#include "HostCallbacks.h"
#include "JobQueue.h"
#include "Limits.h"
#include "Log.h"
#include "SweepSchedule.h"
#include "ThreadRole.h"
#include "annotations.h"
#include "platform.h"

namespace iocp {

class ClientTable {
public:
    ClientTable(const ThreadRoles& roles, Log& log, HostCallbacks& callbacks, JobQueue& jobs)
        : m_roles(roles), m_log(log), m_callbacks(callbacks), m_jobs(jobs) {}
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    os::CriticalSection lock;

    // Any thread, no lock.
    int count() const { return m_count.load(); }
    SOCKET lastAdmitted() const { return m_lastAdmitted.load(); }
    DWORD survivalTime() const { return m_survivalTime.load(); }
    // The start that claimed the server, before any thread of its run exists.
    void setSurvivalTime(DWORD ms) { m_survivalTime.store(ms); }

    // Listener. Registers the accepted socket with a context, associates it with the port and
    // queues its first receive; the system's code when it failed, the socket closed.
    int admit(SOCKET s, const sockaddr_in& peer, HANDLE port) REQUIRES(lock);

    // The client of socket `s`, if registered.
    ClientContext* find(SOCKET s) const REQUIRES(lock) { return m_map.lookup(s); }
    // The context whose operation `io` is, if it still belongs to the client it was posted for;
    // null for a completion of a released client.
    ClientContext* currentContext(ULONG_PTR key, const PerIO* io) const REQUIRES(lock);
    // The context of the admission that `job` was made for, if that client is still registered.
    ClientContext* admissionOf(const Job& job) const REQUIRES(lock);
    template <class Visit>
    void forEach(Visit visit) REQUIRES(lock) {
        m_map.forEach([&](SOCKET, ClientContext* ctx) { visit(ctx); });
    }

    // Any server thread. Releases the client of socket `s`: its disconnect callback, its socket
    // closed (by the last call prepared for it, if any is still to be made), its unsent requests
    // refused, its context pooled.
    int release(SOCKET s) REQUIRES(lock);
    void releaseAll() REQUIRES(lock);
    // Job thread, at the end of a run, every client released: frees every pooled context and
    // reports their number.
    void freePool() REQUIRES(lock);

    // ---- Waiting sends ----
    // Worker, or the job thread parking a send: `ctx`'s send record is free and sends wait for
    // it. True when the context was queued for the job thread, which the caller then wakes.
    bool markSendReady(ClientContext* ctx) REQUIRES(lock);
    // Job thread: the next registered client whose record is free and whose sends wait, if any.
    ClientContext* takeReadySend() REQUIRES(lock);
    // Any thread, no lock: some client may be ready. A context marked ready after this read also
    // wakes the job thread, whose next pass sees it.
    bool sendsReady() const { return m_sendsReady.load() != 0; }

    // ---- The idle sweep ----
    // A run starts with nothing due.
    void clearSchedule() REQUIRES(lock) { m_sweep.clear(); }
    // Job thread (JOB_TIMEOUT): queues a disconnect job for every client that has been silent for
    // more than the survival time, and makes the schedule anew from the others.
    void sweep() REQUIRES(lock);
    // Job thread: a disconnect job of the sweep, for the admission it judged.
    void releaseIfIdle(const Job& job) REQUIRES(lock);
    // Worker: a receive brought `ctx` a block at tick `now`.
    void noteActive(ClientContext* ctx, DWORD now) REQUIRES(lock);
    // Worker, at the end of every wake-up's handling: requests the sweep once it is due; returns
    // the time-out of the worker's next wait.
    DWORD sweepIfDue() REQUIRES(lock);

    // A client last active at `lastActive` is idle at `now`: silent for more than `survival`,
    // in unsigned tick arithmetic that survives the wrap; never with a survival time above
    // MAX_SURVIVAL_TIME.
    static bool isIdle(DWORD lastActive, DWORD now, DWORD survival) {
        return dropsIdle(survival) && SweepSchedule::idleIn(now - lastActive, survival) == 0;
    }

private:
    ClientContext* takeContext() REQUIRES(lock);
    bool registerClient(ClientContext* ctx) REQUIRES(lock);
    static bool dropsIdle(DWORD survival) { return survival <= MAX_SURVIVAL_TIME; }
    void noteIdleDue(DWORD lastActive, DWORD now) REQUIRES(lock);
    template <class Callback>
    static void announce(Callback callback, const ClientContext* ctx);

    // Asserted at run time by the functions that one thread of the run calls: the analysis
    // cannot match another part's role here.
    const ThreadRoles& m_roles;
    Log& m_log;
    HostCallbacks& m_callbacks;
    JobQueue& m_jobs;

    SocketMap<SOCKET, ClientContext> m_map GUARDED_BY(lock);
    FifoList<ClientContext*> m_pool GUARDED_BY(lock);
    SweepSchedule m_sweep GUARDED_BY(lock);
    DWORD m_nextSerial GUARDED_BY(lock) = 0;
    // Contexts whose waiting sends may go, their record free; it may name released contexts,
    // which takeReadySend skips.
    FifoList<ClientContext*> m_readySends GUARDED_BY(lock);
    std::atomic<BYTE> m_sendsReady{0};  // written with the lock held: the list has some
    // Written with the lock held, read without it by the exports and the workers' waits.
    std::atomic<int> m_count{0};
    std::atomic<SOCKET> m_lastAdmitted{INVALID_SOCKET};
    std::atomic<DWORD> m_survivalTime{DEFAULT_SURVIVAL_TIME};
};

}  // namespace iocp
