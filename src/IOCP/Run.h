// The run: its state and the moves between them, the start with its steps, the stop request, the
// drain that ends every run, and the joins of the run's threads.
//
// The state moves only in moveTo, under the state lock, which is never held across a callback or
// a wait for a thread. A start claims the server (Starting) and runs its steps with no lock held;
// it is Running for the exports only once every step succeeded. A stop asked for while Starting
// is kept and carried out as soon as the start has finished; a start that fails undoes itself,
// and that undo is the whole of the stop.
//
// Who waits for whom: a start on a plain host thread waits while another start is under way,
// while a stop drains, and until the end-of-log call of the last drain has returned. A start made
// inside the run (on a thread of the run, or on the thread of the start under way, from its
// callbacks) never waits, because what it would wait for may be waiting for that very thread: it
// is refused at once while Starting or Stopping. The one thread of the run left once a drain is
// done is the job thread making the end-of-log call; a start from there goes ahead.
#pragma once

#include <atomic>
#include <condition_variable>

#include "ClientTable.h"
#include "JobQueue.h"
#include "JobThread.h"
#include "Listener.h"
#include "Log.h"
#include "Workers.h"
#include "annotations.h"
#include "platform.h"

namespace iocp {

// The run, as the exports see it. Moves, each with the state lock held, only through moveTo:
//   Stopped  -> Starting  a start claims the server (the one start under way)
//   Starting -> Running   the start succeeded and no stop was asked for meanwhile
//   Starting -> Stopping  the start succeeded with a stop asked for, or failed once its job
//                         thread ran: the drain ends the run
//   Starting -> Stopped   the start failed before its job thread ran, and has undone itself
//   Running  -> Stopping  a stop request
//   Stopping -> Stopped   the drain is done, right before its end-of-log call
enum class RunState : BYTE { Stopped, Starting, Running, Stopping };

// The parts of a run, owned by the server; the run drives them.
struct RunParts {
    ThreadRoles& roles;
    Log& log;
    JobQueue& jobs;
    ClientTable& clients;
    JobThread& jobThread;
    Workers& workers;
    Listener& listener;
};

class Run {
public:
    // The parts may not be constructed yet: the run only keeps references to them.
    explicit Run(const RunParts& parts);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The run's threads go on while set; written with the state lock held.
    std::atomic<BYTE> running{0};
    // The run's completion port; set by the start before any thread of the run exists.
    std::atomic<HANDLE> port{INVALID_HANDLE_VALUE};

    // Host threads, or callbacks of the run.
    int startup(int iPort, int nWorkers, DWORD dwSurvivalTime) EXCLUDES(m_stateLock);
    void shutdown() EXCLUDES(m_stateLock);
    // Once stopped, waits for the end of the last run's job thread (as the unload does on Linux).
    void joinStoppedRun() EXCLUDES(m_stateLock);
    // The module's unload: the last run's job thread, retired as the platform requires.
    void unload() EXCLUDES(m_stateLock);

private:
    enum class StartClaim { Claimed, Running, Starting, Stopping };
    // May wait on a host thread. On Claimed, *lastJobThread is the last run's job thread, taken
    // from the server for the start to retire.
    StartClaim claimStart(os::Thread** lastJobThread) EXCLUDES(m_stateLock);
    void moveTo(RunState next) REQUIRES(m_stateLock);
    void stopListening() REQUIRES(m_stateLock);
    // The thread of a start under way; the state is Starting.
    int startRun(int iPort, int nWorkers) EXCLUDES(m_stateLock);
    // The steps of the start, in order; false with the start's result in `code`.
    bool checkSocketLibrary(int& code);
    bool createPort(int& code);
    bool listenOn(int iPort, int& code) EXCLUDES(m_stateLock);
    bool startThreads(int nWorkers, int& code) EXCLUDES(m_stateLock);
    int undoStart(int code, bool listenerRan) EXCLUDES(m_stateLock);
    void finishStart(int result) EXCLUDES(m_stateLock);
    // The last run's job thread, taken from the server, once that run has stopped; null while a
    // run is under way or when there is none.
    os::Thread* takeStoppedJobThread() EXCLUDES(m_stateLock);
    static void retireThread(os::Thread* thread);
    // A thread of this run, or the thread of the start under way.
    bool insideRun() const;

    static UINT jobThreadProc(void* param);
    void drain() REQUIRES(m_parts.jobThread.role) EXCLUDES(m_stateLock);
    void closeRun(bool releaseClients) EXCLUDES(m_stateLock);
    void endOfLog() EXCLUDES(m_stateLock);

    RunParts m_parts;
    BYTE m_winsockReady;
    int m_winsockError;  // what WSAStartup returned at construction

    // The innermost server lock: held for a test or a move of the state only, never across a
    // callback or a wait for a thread, and no other server lock is taken under it.
    os::CriticalSection m_stateLock ACQUIRED_AFTER(m_parts.clients.lock);
    std::atomic<RunState> m_state{RunState::Stopped};   // read without the lock by quick refusals
    BYTE m_stopRequested GUARDED_BY(m_stateLock) = 0;   // a stop asked for while Starting
    int m_endOfLogPending GUARDED_BY(m_stateLock) = 0;  // drains whose end-of-log call is to return
    // The run's job thread, joined by the next start or the module's unload.
    os::Thread* m_jobThread GUARDED_BY(m_stateLock) = nullptr;
    // Notified at every move of the state and when an end-of-log call has returned; waited on by
    // starts on host threads.
    std::condition_variable_any m_stateChanged;
};

}  // namespace iocp
