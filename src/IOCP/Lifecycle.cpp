// A run of the server: startup, the stop request, and the drain that ends every run.
//
// The state (RunState, in IOCPServer.h) moves only in moveTo, under m_csState, which is never
// held across a callback or a wait for a thread. A start claims the server (Starting) and runs
// its steps with no lock held; it is Running for the exports only once every step succeeded.
// A stop asked for while Starting is kept and carried out as soon as the start has finished;
// a start that fails undoes itself, and that undo is the whole of the stop.
//
// Who waits for whom: a start on a plain host thread waits while another start is under way,
// while a stop drains, and until the end-of-log call of the last drain has returned. A start
// made inside the run (on a server thread, or on the thread of the start under way, from its
// callbacks) never waits, because what it would wait for may be waiting for that very thread:
// it is refused at once while Starting or Stopping. The one server thread left once a drain is
// done is the job thread making the end-of-log call; a start from there goes ahead.
#include <algorithm>
#include <utility>

#include "IOCPServer.h"

namespace iocp {

namespace {
// The server whose thread this is, for its server threads and for the thread of a start under
// way; null elsewhere.
thread_local const CIOCPServer* t_serverOfThread = nullptr;
thread_local const CIOCPServer* t_startingServer = nullptr;
}  // namespace

void CIOCPServer::markServerThread(const CIOCPServer* server) {
    t_serverOfThread = server;
}

bool CIOCPServer::onServerThread() const {
    return t_serverOfThread == this;
}

bool CIOCPServer::insideRun() const {
    return onServerThread() || t_startingServer == this;
}

// Any thread.
int CIOCPServer::startup(int iPort, int nWorkers, DWORD dwSurvivalTime) {
    if (iPort < 1024 || iPort > 65535) {
        // Refused at once, whatever a start under way will come to.
        if (m_state.load() == RunState::Running) {
            report(Msg::Running);
            return 0;
        }
        report(Msg::PortRange);
        return HX_IOCP_E_PORT;
    }
    switch (claimStart()) {
        case StartClaim::Running:
            report(Msg::Running);
            return 0;
        case StartClaim::Starting:
            report(Msg::StartWhileStarting);
            return HX_IOCP_E_STARTING;
        case StartClaim::Stopping:
            report(Msg::StartWhileStopping);
            return HX_IOCP_E_STOPPING;
        case StartClaim::Claimed:
            break;
    }
    // The last run's job thread has made its end-of-log call (or this is that call): it is done
    // with the server's state.
    retireThread(std::exchange(m_pJobThread, nullptr));
    // Only the start that claimed the server changes its settings.
    m_dwSurvivalTime.store(std::max(dwSurvivalTime, DEFAULT_SURVIVAL_TIME));
    t_startingServer = this;
    int result = startRun(iPort, std::clamp(nWorkers, 1, MAX_WORKER_THREADS));
    t_startingServer = nullptr;
    finishStart(result);
    return result;
}

// Takes m_csState. What a start with valid arguments does: on Claimed the state is Starting
// and the calling thread runs the start.
CIOCPServer::StartClaim CIOCPServer::claimStart() {
    const bool inside = insideRun();
    os::Lock lock(m_csState);
    for (;;) {
        // A drain's end-of-log call is its run's last word: a host thread starts nothing, nor
        // learns of a new run, before it has returned.
        bool endOfLogDone = inside || m_nEndOfLogPending == 0;
        switch (m_state.load()) {
            case RunState::Stopped:
                if (!endOfLogDone) break;
                moveTo(RunState::Starting);
                return StartClaim::Claimed;
            case RunState::Running:
                if (endOfLogDone) return StartClaim::Running;
                break;
            case RunState::Starting:
                if (inside) return StartClaim::Starting;
                break;
            case RunState::Stopping:
                if (inside) return StartClaim::Stopping;
                break;
        }
        m_cvState.wait(m_csState);
    }
}

// m_csState held. The one place where the state changes.
void CIOCPServer::moveTo(RunState next) {
    m_csState.assertLocked();
    switch (next) {
        case RunState::Starting:
            m_bStopRequested = 0;
            m_bRunning.store(1);
            break;
        case RunState::Stopping:
            // Before the drain can make its end-of-log call, so that no start sees neither.
            ++m_nEndOfLogPending;
            stopListening();
            m_jobs.signal();  // the job thread notices the stop now, not after its idle wait
            break;
        case RunState::Running:
        case RunState::Stopped:
            break;
    }
    m_state.store(next);
    m_cvState.notify_all();
}

// m_csState held. The run's threads stop going on; the listener, woken in accept by the close
// of its socket, leaves.
void CIOCPServer::stopListening() {
    m_csState.assertLocked();
    m_bRunning.store(0);
    SOCKET listenSocket = m_sockListen.exchange(INVALID_SOCKET);
    if (listenSocket != INVALID_SOCKET) os::closesocket(listenSocket);
}

// The thread of the start (Starting, no lock held). Every step that fails reports, undoes what
// the start created and returns the system's code; once the job thread runs, the drain that
// finishStart asks for does the undo.
int CIOCPServer::startRun(int iPort, int nWorkers) {
    report(Msg::Banner);
    report(Msg::Hyphens);
    if (!m_bWinsockReady) {
        int code = os::WSAGetLastError();
        if (code == 0) code = m_nWinsockError;  // never report a failed start as success
        report(Msg::WinsockFailed, code);
        return code;
    }
    report(Msg::WinsockLoaded);

    HANDLE port = os::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    m_hCompletionPort.store(port);
    if (port == nullptr) {
        DWORD code = os::GetLastError();
        report(Msg::PortFailed, code);
        return static_cast<int>(code);
    }
    report(Msg::PortCreated);

    SOCKET listenSocket = os::WSASocket(AF_INET, SOCK_STREAM, 0, WSA_FLAG_OVERLAPPED);
    if (listenSocket == INVALID_SOCKET) {
        int code = os::WSAGetLastError();
        report(Msg::SocketFailed, code);
        os::CloseHandle(port);
        return code;
    }
    {
        os::Lock lock(m_csState);
        m_sockListen.store(listenSocket);
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(iPort));
    if (os::bind(listenSocket, addr) == SOCKET_ERROR) {
        int code = os::WSAGetLastError();
        report(Msg::BindFailed, code);
        return undoStart(code, false);
    }
    if (os::listen(listenSocket, LISTEN_BACKLOG) == SOCKET_ERROR) {
        int code = os::WSAGetLastError();
        report(Msg::ListenFailed, code);
        return undoStart(code, false);
    }

    // Jobs left by an earlier run, or requested while stopped, name contexts that the drain
    // freed and sockets of that run: none of them is carried out in this one.
    m_jobs.clear();
    m_nWorkersStarted.store(0);
    m_nWorkerCount.store(0);
    {
        os::Lock lock(m_csClients);
        m_sweep.clear();
    }

    if (!startThread(&m_pListenerThread, listenerThreadProc, "iocp-listener")) {
        DWORD code = os::GetLastError();
        report(Msg::ListenerStartFailed, code);
        return undoStart(static_cast<int>(code), false);
    }
    report(Msg::ListenerStarted);

    // From the moment it is set, the job thread's drain ends the run.
    if (!startThread(&m_pJobThread, jobThreadProc, "iocp-jobs")) {
        DWORD code = os::GetLastError();
        report(Msg::JobThreadStartFailed, code);
        return undoStart(static_cast<int>(code), true);
    }
    report(Msg::JobThreadStarted);

    report(Msg::WorkerCount, nWorkers, MAX_WORKER_THREADS);
    for (int i = 0; i < nWorkers; ++i) {
        if (!startThread(&m_pWorkerThreads[i], workerThreadProc, "iocp-worker")) {
            DWORD code = os::GetLastError();
            report(Msg::WorkerStartFailed, code);
            return static_cast<int>(code);
        }
        m_nWorkersStarted.fetch_add(1);
        report(Msg::WorkerStarted, i);
    }

    report(Msg::MaxBuffer, MAX_BUFFER_SIZE);
    report(Msg::SurvivalTime, m_dwSurvivalTime.load());
    report(Msg::Waiting, MAX_BUFFER_SIZE, iPort);
    report(Msg::Launched);
    return 0;
}

// The thread of the start, before its job thread runs; no lock held. Closes the listening
// socket and the port, and, once the listener has gone, releases the clients it admitted.
int CIOCPServer::undoStart(int code, bool listenerRan) {
    {
        os::Lock lock(m_csState);
        stopListening();
    }
    closeRun(listenerRan);
    return code;
}

// The thread of the start; takes m_csState. A start that failed before its job thread ran has
// undone itself; otherwise the run goes on, or its drain ends it.
void CIOCPServer::finishStart(int result) {
    os::Lock lock(m_csState);
    if (result == 0 && !m_bStopRequested)
        moveTo(RunState::Running);
    else if (m_pJobThread != nullptr)
        moveTo(RunState::Stopping);
    else
        moveTo(RunState::Stopped);
}

bool CIOCPServer::startThread(os::Thread** slot, os::ThreadProc proc, const char* name) {
    *slot = os::startThread(proc, this, name);
    return *slot != nullptr;
}

// A thread of a run that has ended or is ending by itself: waited for, or let go when it is the
// calling thread (a start or an unload made from inside the end-of-log call).
void CIOCPServer::retireThread(os::Thread* thread) {
    if (thread == nullptr) return;
    if (os::isCurrentThread(thread))
        os::detachThread(thread);
    else
        os::joinThread(thread);
}

// Host threads; takes m_csState, not held while it waits. Once the state is Stopped the last job
// thread has at most its end-of-log call and its return left; a run that is still going is not
// waited for (nothing would end it).
void CIOCPServer::joinStoppedRun() {
    retireThread(takeStoppedJobThread());
}

os::Thread* CIOCPServer::takeStoppedJobThread() {
    os::Lock lock(m_csState);
    if (m_state.load() != RunState::Stopped) return nullptr;
    return std::exchange(m_pJobThread, nullptr);
}

// Any thread.
void CIOCPServer::shutdown() {
    os::Lock lock(m_csState);
    if (m_state.load() == RunState::Starting)
        m_bStopRequested = 1;
    else if (m_state.load() == RunState::Running)
        moveTo(RunState::Stopping);
}

UINT CIOCPServer::jobThreadProc(void* pParam) {
    auto* self = static_cast<CIOCPServer*>(pParam);
    markServerThread(self);
    self->runJobs();
    self->drain();
    return THREAD_EXIT_CODE;
}

// Job thread, no lock held.
void CIOCPServer::drain() {
    report(Msg::JobThreadExit);
    report(Msg::JobThreadDie);
    stopWorkers();
    closeRun(true);
    const char* graceful = message(Msg::Graceful).text;
    writeLog(graceful);
    report(Msg::Blank);
    os::trace(graceful);
    endOfLog();
}

// Job thread, or the thread of a failed start; no lock held; no worker runs. Joins the
// listener (a listener still admitting a client would register it after the clients are
// released, and its last lines belong before the end of the run), closes the port, and
// releases the clients and every context of the run.
void CIOCPServer::closeRun(bool releaseClients) {
    if (m_pListenerThread != nullptr) os::joinThread(std::exchange(m_pListenerThread, nullptr));
    os::CloseHandle(m_hCompletionPort.load());
    if (!releaseClients) return;
    os::Lock lock(m_csClients);
    disconnectAll();
    releaseContextPool();
}

// Job thread, at the end of its drain. The server is stopped from here on: a start from inside
// the end-of-log call goes ahead, one on a host thread waits until the call has returned.
void CIOCPServer::endOfLog() {
    {
        os::Lock lock(m_csState);
        moveTo(RunState::Stopped);
    }
    if (LogCallback log = m_pfnLog.load()) log(nullptr, 0);
    os::Lock lock(m_csState);
    --m_nEndOfLogPending;
    m_cvState.notify_all();
}

// Job thread. Stops every worker that this run started: a packet is taken by exactly one
// thread and a worker ends on the first stop packet it takes, so one packet per worker ends them
// all, those not yet in their loop included; then each is joined.
void CIOCPServer::stopWorkers() {
    HANDLE port = m_hCompletionPort.load();
    const int started = m_nWorkersStarted.load();
    for (int i = 0; i < started; ++i) {
        // A port out of memory takes the packet a little later.
        while (!os::PostQueuedCompletionStatus(port, STOP_PACKET_BYTES, 0, nullptr))
            os::Sleep(IDLE_WAIT_MS);
    }
    for (int i = 0; i < started; ++i) os::joinThread(std::exchange(m_pWorkerThreads[i], nullptr));
}

}  // namespace iocp
