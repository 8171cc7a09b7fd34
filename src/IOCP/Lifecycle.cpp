// A run of the server: startup, the stop request, and the drain that ends every run.
//
// States: stopped; running (m_bRunning) from a successful start; stopping (m_bStopping) from
// the stop request, or from a start that failed after its job thread ran, until the drain has
// stopped every thread and freed every context; then the end-of-log call (m_nEndOfLogPending
// until it has returned); then stopped again. A new start may begin from inside that call, or
// on a host thread once it has returned.
#include <algorithm>

#include "IOCPServer.h"

namespace iocp {

namespace {
// The server whose thread this is; null on host threads.
thread_local const CIOCPServer* t_serverOfThread = nullptr;
}  // namespace

void CIOCPServer::markServerThread(const CIOCPServer* server) {
    t_serverOfThread = server;
}

bool CIOCPServer::onServerThread() const {
    return t_serverOfThread == this;
}

// Host thread.
int CIOCPServer::startup(int iPort, int nWorkers, DWORD dwSurvivalTime) {
    if (m_bRunning.load()) {
        report(Msg::Running);
        return 0;
    }
    if (iPort < 1024 || iPort > 65535) {
        report(Msg::PortRange);
        return HX_IOCP_E_PORT;
    }
    nWorkers = std::clamp(nWorkers, 1, MAX_WORKER_THREADS);
    m_dwSurvivalTime.store(std::max(dwSurvivalTime, DEFAULT_SURVIVAL_TIME));

    // The drain still uses the port, the worker count and the alive flags that a start
    // resets, and a host takes the end-of-log call for the end of the run: a start on a host
    // thread waits until that call has returned, with no lock held (a start made from inside
    // the call takes the state lock). A server thread cannot wait: the drain may be waiting
    // for it. The one server thread left once the drain is done is the job thread making the
    // end-of-log call; a start from there goes ahead.
    for (;;) {
        if (refusedWhileStopping()) return HX_IOCP_E_STOPPING;
        bool waits = !onServerThread();
        if (waits) waitForEndOfLog();
        os::Lock lock(m_csState);
        if (refusedWhileStopping()) return HX_IOCP_E_STOPPING;
        if (waits && m_nEndOfLogPending.load() != 0) continue;  // another run came and went
        // Repeated under the lock: of two starts at once, the second finds the first one's run.
        if (m_bRunning.load()) {
            report(Msg::Running);
            return 0;
        }
        return startRun(iPort, nWorkers);
    }
}

// Host thread, no lock held.
void CIOCPServer::waitForEndOfLog() {
    if (m_nEndOfLogPending.load() == 0) return;
    while (m_nEndOfLogPending.load() != 0) m_evDrained.wait(100);
    m_evDrained.set();  // passes the wake on to any other waiting start
}

// m_csState held; before m_bRunning is cleared, so that no start sees neither flag.
void CIOCPServer::beginStopping() {
    m_nEndOfLogPending.fetch_add(1);
    m_bStopping.store(1);
}

// Any thread. True (and reported) when a stop drains and the caller is one of its threads.
bool CIOCPServer::refusedWhileStopping() {
    if (!m_bStopping.load() || !onServerThread()) return false;
    report(Msg::StartWhileStopping);
    return true;
}

// Host thread, m_csState held. Every step that fails reports, undoes what the run created
// and returns the system's code.
int CIOCPServer::startRun(int iPort, int nWorkers) {
    m_bRunning.store(1);
    report(Msg::Banner);
    report(Msg::Hyphens);
    if (!m_bWinsockReady) {
        int code = os::WSAGetLastError();
        if (code == 0) code = m_nWinsockError;  // never report a failed start as success
        report(Msg::WinsockFailed, code);
        m_bRunning.store(0);
        return code;
    }
    report(Msg::WinsockLoaded);

    HANDLE port = os::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    m_hCompletionPort.store(port);
    if (port == nullptr) {
        DWORD code = os::GetLastError();
        report(Msg::PortFailed, code);
        m_bRunning.store(0);
        return static_cast<int>(code);
    }
    report(Msg::PortCreated);

    SOCKET listenSocket = os::WSASocket(AF_INET, SOCK_STREAM, 0, WSA_FLAG_OVERLAPPED);
    m_sockListen.store(listenSocket);
    if (listenSocket == INVALID_SOCKET) {
        int code = os::WSAGetLastError();
        report(Msg::SocketFailed, code);
        m_bRunning.store(0);
        os::CloseHandle(port);
        return code;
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
    {
        os::Lock jobs(m_csJobs);
        m_listJobs.clear();
    }
    m_nWorkersStarted.store(0);
    m_nWorkerCount.store(0);
    m_dwLastSweep.store(os::GetTickCount());

    // Set before the thread runs, so that the drain also waits for a listener not yet begun.
    m_bListenerAlive.store(1);
    if (!startThread(&m_pListenerThread, listenerThreadProc)) {
        m_bListenerAlive.store(0);
        DWORD code = os::GetLastError();
        report(Msg::ListenerStartFailed, code);
        return undoStart(static_cast<int>(code), false);
    }
    report(Msg::ListenerStarted);

    if (!startThread(&m_pJobThread, jobThreadProc)) {
        DWORD code = os::GetLastError();
        report(Msg::JobThreadStartFailed, code);
        return undoStart(static_cast<int>(code), false);
    }
    report(Msg::JobThreadStarted);

    report(Msg::WorkerCount, nWorkers, MAX_WORKER_THREADS);
    for (int i = 0; i < nWorkers; ++i) {
        if (!startThread(&m_pWorkerThreads[i], workerThreadProc)) {
            DWORD code = os::GetLastError();
            report(Msg::WorkerStartFailed, code);
            return undoStart(static_cast<int>(code), true);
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

// m_csState held. Closing the listening socket ends the listener. Once the job thread runs, its
// drain stops the workers already started and then closes the port, exactly once; before that
// the port is closed here, after the listener has gone, so that it cannot outlive the run.
int CIOCPServer::undoStart(int code, bool jobThreadStarted) {
    if (jobThreadStarted) {
        endRun();
        return code;
    }
    os::closesocket(m_sockListen.load());
    m_sockListen.store(INVALID_SOCKET);
    m_bRunning.store(0);
    while (m_bListenerAlive.load()) os::Sleep(1);
    os::CloseHandle(m_hCompletionPort.load());
    return code;
}

// m_csState held. Ends a run whose job thread runs: the listener leaves with its socket, the
// job thread notices the stop now rather than after its idle wait, and its drain does the rest.
void CIOCPServer::endRun() {
    beginStopping();
    m_bRunning.store(0);
    os::closesocket(m_sockListen.load());
    m_sockListen.store(INVALID_SOCKET);
    signalWork();
}

bool CIOCPServer::startThread(os::Thread** slot, os::ThreadProc proc) {
    *slot = os::startThread(proc, this);
    return *slot != nullptr;
}

// Host thread, or a callback on a server thread.
void CIOCPServer::shutdown() {
    if (!m_bRunning.load()) return;
    os::Lock lock(m_csState);
    // A start that failed while this call waited for the lock has left nothing to stop.
    if (m_bRunning.load()) endRun();
}

UINT CIOCPServer::jobThreadProc(void* pParam) {
    auto* self = static_cast<CIOCPServer*>(pParam);
    markServerThread(self);
    self->m_bJobThreadAlive.store(1);
    self->runJobs();
    self->drain();
    return THREAD_EXIT_CODE;
}

// Job thread, no lock held.
void CIOCPServer::drain() {
    m_bJobThreadAlive.store(0);
    report(Msg::JobThreadExit);
    report(Msg::JobThreadDie);
    stopWorkers();
    // A listener still admitting a client would register it after the clients are released.
    while (m_bListenerAlive.load()) os::Sleep(1);
    os::CloseHandle(m_hCompletionPort.load());
    disconnectAll();
    releaseContextPool();
    const char* graceful = message(Msg::Graceful).text;
    writeLog(graceful);
    report(Msg::Blank);
    os::trace(graceful);
    m_bStopping.store(0);
    m_bDrainEnding.store(1);
    if (LogCallback log = m_pfnLog.load()) log(nullptr, 0);
    m_nEndOfLogPending.fetch_sub(1);
    m_evDrained.set();
    m_bDrainEnding.store(0);
}

// Job thread. Stops every worker that this run started through the port: each stop packet
// ends whichever worker takes it, so packets go out every 10 ms until worker i has stopped.
void CIOCPServer::stopWorkers() {
    // A worker that has not yet taken its index is waited for, not missed.
    while (m_nWorkerCount.load() < m_nWorkersStarted.load()) os::Sleep(1);
    HANDLE port = m_hCompletionPort.load();
    for (int i = 0; i < m_nWorkerCount.load(); ++i) {
        while (m_bWorkerAlive[i].load()) {
            os::PostQueuedCompletionStatus(port, STOP_PACKET_BYTES, 0, nullptr);
            os::Sleep(IDLE_WAIT_MS);
        }
        m_pWorkerThreads[i] = nullptr;
    }
}

}  // namespace iocp
