// CIOCPServer: the one server of a loaded module, the owner of its parts and the target of the
// exports. Each part is a class of its own (see docs/design.md for the map):
//   Log          the catalogue's lines to the host's callback and the debug trace
//   JobQueue     the job list and the job thread's wake-ups
//   ClientTable  the registered clients, the pool, admission and release, the idle sweep; its
//                lock (the client lock) guards every context
//   JobThread    the socket work: jobs carried out, receives and sends posted (PostBatch)
//   Workers      the completion port's threads
//   Listener     the listening socket and the thread that admits clients
//   Run          the run's state, the start, the stop and the drain
// The connect, receive, send and disconnect callbacks run with the client lock held; the request
// operations take only the job queue's lock, startup and shutdown only the run's state lock, so
// callbacks may call them.
#pragma once

#include "ClientTable.h"
#include "HostCallbacks.h"
#include "IOCP.h"
#include "JobQueue.h"
#include "JobThread.h"
#include "Listener.h"
#include "Log.h"
#include "Run.h"
#include "ThreadRole.h"
#include "Workers.h"

namespace iocp {

class CIOCPServer;
// The module's one server.
CIOCPServer& moduleServer();

class CIOCPServer {
public:
    CIOCPServer();
    // The module's unload, before any part is gone.
    ~CIOCPServer() { m_run.unload(); }
    CIOCPServer(const CIOCPServer&) = delete;
    CIOCPServer& operator=(const CIOCPServer&) = delete;

    // Any thread, no lock.
    void setCallbacks(LogCallback log, ConnectCallback onConnect, RecvCallback onRecv,
                      SendCallback onSend, DisconnectCallback onDisconnect);
    int getClientCount() const { return m_clients.count(); }
    SOCKET getLastSocket() const { return m_clients.lastAdmitted(); }

    // Host threads, or callbacks; the run's state lock.
    int startup(int iPort, int nWorkers, DWORD dwSurvivalTime) {
        return m_run.startup(iPort, nWorkers, dwSurvivalTime);
    }
    void shutdown() { m_run.shutdown(); }
    // Once stopped, waits for the end of the last run's job thread (as the unload does on Linux).
    void awaitStoppedRun() { m_run.joinStoppedRun(); }

    // Any thread; the job queue's lock only. A request made while no run goes on is not kept.
    void queueSend(SOCKET s, const char* data, int len) {
        if (m_run.running.load()) m_jobs.requestSend(JOB_SEND, s, data, len, 1);
    }
    // Counted for itself and for a copy to each client registered now.
    void queueSend2All(const char* data, int len) {
        if (!m_run.running.load()) return;
        auto reach = static_cast<std::size_t>(m_clients.count()) + 1;
        m_jobs.requestSend(JOB_SEND2ALL, INVALID_SOCKET, data, len, reach);
    }
    void queueDisconnect(SOCKET s, int bAll) {
        if (!m_run.running.load()) return;
        m_jobs.request(
            bAll == 0 ? Job::make(JOB_DISCONNECT, s) : Job::make(JOB_DISCONNECTALL, INVALID_SOCKET),
            1);
    }

private:
    // In the order of construction: the run (which starts the socket library) first, since the
    // other parts read its flag and its port; it keeps references to the parts after it.
    ThreadRoles m_roles;
    Log m_log;
    HostCallbacks m_callbacks;
    JobQueue m_jobs;
    Run m_run;
    ClientTable m_clients;
    JobThread m_jobThread;
    Workers m_workers;
    Listener m_listener;
};

}  // namespace iocp
