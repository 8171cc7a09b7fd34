#include "Run.h"

#include <algorithm>
#include <utility>

namespace iocp {

namespace {
// The run whose start the calling thread is making; null elsewhere.
OS_THREAD_LOCAL const Run* t_startingRun = nullptr;
}  // namespace

Run::Run(const RunParts& parts) : m_parts(parts) {
    // No log callback can be installed yet, so a failure here is only remembered.
    WSADATA data;
    m_winsockError = os::WSAStartup(0x0202, &data);
    m_winsockReady = m_winsockError == 0 ? 1 : 0;
}

Run::~Run() {
    os::WSACleanup();
}

// Stops no thread and frees no context: the host shuts the server down and waits for the
// end-of-log call before it unloads the module. The job thread that made that call is retired as
// the platform requires at an unload (retireAtUnload): on Linux it is waited for, so that the
// module's code and state outlive it; on Windows it holds the module until it has left the
// module's code, so it has left it here, but its exit may still be under way and need the loader
// lock that the unload holds: it is let go without a wait.
void Run::unload() {
    if (os::Thread* thread = takeStoppedJobThread()) os::retireAtUnload(thread);
}

bool Run::insideRun() const {
    return t_startingRun == this || m_parts.roles.onServerThread();
}

int Run::startup(int iPort, int nWorkers, DWORD dwSurvivalTime) {
    Log& log = m_parts.log;
    if (iPort < 1024 || iPort > 65535) {
        // Refused at once, whatever a start under way will come to.
        if (m_state.load() == RunState::Running) {
            log.report(Msg::Running);
            return 0;
        }
        log.report(Msg::PortRange);
        return HX_IOCP_E_PORT;
    }
    os::Thread* lastJobThread = nullptr;
    switch (claimStart(&lastJobThread)) {
        case StartClaim::Running:
            log.report(Msg::Running);
            return 0;
        case StartClaim::Starting:
            log.report(Msg::StartWhileStarting);
            return HX_IOCP_E_STARTING;
        case StartClaim::Stopping:
            log.report(Msg::StartWhileStopping);
            return HX_IOCP_E_STOPPING;
        case StartClaim::Claimed:
            break;
    }
    // The last run's job thread has made its end-of-log call (or this is that call): it is done
    // with the server's state.
    retireThread(lastJobThread);
    // Only the start that claimed the server changes its settings.
    m_parts.clients.setSurvivalTime(std::max(dwSurvivalTime, DEFAULT_SURVIVAL_TIME));
    t_startingRun = this;
    int result = startRun(iPort, std::clamp(nWorkers, 1, MAX_WORKER_THREADS));
    t_startingRun = nullptr;
    finishStart(result);
    return result;
}

// What a start with valid arguments does: on Claimed the state is Starting and the calling thread
// runs the start.
Run::StartClaim Run::claimStart(os::Thread** lastJobThread) {
    const bool inside = insideRun();
    os::Lock lock(m_stateLock);
    for (;;) {
        // A drain's end-of-log call is its run's last word: a host thread starts nothing, nor
        // learns of a new run, before it has returned.
        bool endOfLogDone = inside || m_endOfLogPending == 0;
        switch (m_state.load()) {
            case RunState::Stopped:
                if (!endOfLogDone) break;
                *lastJobThread = std::exchange(m_jobThread, nullptr);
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
        m_stateChanged.wait(m_stateLock);
    }
}

// The one place where the state changes.
void Run::moveTo(RunState next) {
    switch (next) {
        case RunState::Starting:
            m_stopRequested = 0;
            running.store(1);
            break;
        case RunState::Stopping:
            // Before the drain can make its end-of-log call, so that no start sees neither.
            ++m_endOfLogPending;
            stopListening();
            m_parts.jobs.signal();  // the job thread notices the stop now, not after its idle wait
            break;
        case RunState::Running:
        case RunState::Stopped:
            break;
    }
    m_state.store(next);
    m_stateChanged.notify_all();
}

// The run's threads stop going on; the listener, woken in accept by the close of its socket,
// leaves.
void Run::stopListening() {
    running.store(0);
    m_parts.listener.close();
}

// Every step that fails reports, undoes what the start created and gives the system's code;
// once the job thread runs, the drain that finishStart asks for does the undo.
int Run::startRun(int iPort, int nWorkers) {
    Log& log = m_parts.log;
    log.report(Msg::Banner);
    log.report(Msg::Hyphens);
    int code = 0;
    if (!checkSocketLibrary(code) || !createPort(code) || !listenOn(iPort, code)) return code;
    // Jobs left by an earlier run, or requested while stopped, name contexts that the drain
    // freed and sockets of that run: none of them is carried out in this one.
    m_parts.jobs.clear();
    m_parts.workers.reset();
    {
        os::Lock lock(m_parts.clients.lock);
        m_parts.clients.clearSchedule();
    }
    if (!startThreads(nWorkers, code)) return code;
    log.report(Msg::MaxBuffer, MAX_BUFFER_SIZE);
    log.report(Msg::SurvivalTime, m_parts.clients.survivalTime());
    log.report(Msg::Waiting, MAX_BUFFER_SIZE, iPort);
    log.report(Msg::Launched);
    return 0;
}

bool Run::checkSocketLibrary(int& code) {
    if (!m_winsockReady) {
        code = os::WSAGetLastError();
        if (code == 0) code = m_winsockError;  // never report a failed start as success
        m_parts.log.report(Msg::WinsockFailed, code);
        return false;
    }
    m_parts.log.report(Msg::WinsockLoaded);
    return true;
}

bool Run::createPort(int& code) {
    HANDLE newPort = os::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    port.store(newPort);
    if (newPort == nullptr) {
        code = static_cast<int>(os::GetLastError());
        m_parts.log.report(Msg::PortFailed, code);
        return false;
    }
    m_parts.log.report(Msg::PortCreated);
    return true;
}

// The listening socket, bound to any address on `iPort`.
bool Run::listenOn(int iPort, int& code) {
    Log& log = m_parts.log;
    SOCKET listenSocket = os::WSASocket(AF_INET, SOCK_STREAM, 0, WSA_FLAG_OVERLAPPED);
    if (listenSocket == INVALID_SOCKET) {
        code = os::WSAGetLastError();
        log.report(Msg::SocketFailed, code);
        os::CloseHandle(port.load());
        return false;
    }
    {
        os::Lock lock(m_stateLock);
        m_parts.listener.adopt(listenSocket);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(iPort));
    if (os::bind(listenSocket, addr) == SOCKET_ERROR) {
        code = os::WSAGetLastError();
        log.report(Msg::BindFailed, code);
        code = undoStart(code, false);
        return false;
    }
    if (os::listen(listenSocket, LISTEN_BACKLOG) == SOCKET_ERROR) {
        code = os::WSAGetLastError();
        log.report(Msg::ListenFailed, code);
        code = undoStart(code, false);
        return false;
    }
    return true;
}

// The listener, the job thread and the workers, in that order.
bool Run::startThreads(int nWorkers, int& code) {
    Log& log = m_parts.log;
    if (!m_parts.listener.start()) {
        code = static_cast<int>(os::GetLastError());
        log.report(Msg::ListenerStartFailed, code);
        code = undoStart(code, false);
        return false;
    }
    log.report(Msg::ListenerStarted);
    // From the moment it is set, the job thread's drain ends the run.
    os::Thread* jobThread = os::startThread(jobThreadProc, this, "iocp-jobs");
    if (jobThread == nullptr) {
        code = static_cast<int>(os::GetLastError());
        log.report(Msg::JobThreadStartFailed, code);
        code = undoStart(code, true);
        return false;
    }
    {
        os::Lock lock(m_stateLock);
        m_jobThread = jobThread;
    }
    log.report(Msg::JobThreadStarted);
    log.report(Msg::WorkerCount, nWorkers, MAX_WORKER_THREADS);
    for (int i = 0; i < nWorkers; ++i) {
        if (!m_parts.workers.startOne()) {
            code = static_cast<int>(os::GetLastError());
            log.report(Msg::WorkerStartFailed, code);
            return false;
        }
        log.report(Msg::WorkerStarted, i);
    }
    return true;
}

// Before the job thread runs. Closes the listening socket and the port, and, once the listener
// has gone, releases the clients it admitted.
int Run::undoStart(int code, bool listenerRan) {
    {
        os::Lock lock(m_stateLock);
        stopListening();
    }
    closeRun(listenerRan);
    return code;
}

// A start that failed before its job thread ran has undone itself; otherwise the run goes on, or
// its drain ends it.
void Run::finishStart(int result) {
    os::Lock lock(m_stateLock);
    if (result == 0 && !m_stopRequested)
        moveTo(RunState::Running);
    else if (m_jobThread != nullptr)
        moveTo(RunState::Stopping);
    else
        moveTo(RunState::Stopped);
}

// A thread of a run that has ended or is ending by itself: waited for, or let go when it is the
// calling thread (a start or an unload made from inside the end-of-log call).
void Run::retireThread(os::Thread* thread) {
    if (thread == nullptr) return;
    if (os::isCurrentThread(thread))
        os::detachThread(thread);
    else
        os::joinThread(thread);
}

// Once the state is Stopped the last job thread has at most its end-of-log call and its return
// left; a run that is still going is not waited for (nothing would end it).
void Run::joinStoppedRun() {
    retireThread(takeStoppedJobThread());
}

os::Thread* Run::takeStoppedJobThread() {
    os::Lock lock(m_stateLock);
    if (m_state.load() != RunState::Stopped) return nullptr;
    return std::exchange(m_jobThread, nullptr);
}

void Run::shutdown() {
    os::Lock lock(m_stateLock);
    if (m_state.load() == RunState::Starting)
        m_stopRequested = 1;
    else if (m_state.load() == RunState::Running)
        moveTo(RunState::Stopping);
}

UINT Run::jobThreadProc(void* param) {
    auto* self = static_cast<Run*>(param);
    InRole inRole(self->m_parts.jobThread.role);
    self->m_parts.jobThread.run();
    self->drain();
    return THREAD_EXIT_CODE;
}

void Run::drain() {
    Log& log = m_parts.log;
    log.report(Msg::JobThreadExit);
    log.report(Msg::JobThreadDie);
    m_parts.workers.stop();
    closeRun(true);
    const char* graceful = message(Msg::Graceful).text;
    log.write(graceful);
    log.report(Msg::Blank);
    os::trace(graceful);
    endOfLog();
}

// The job thread, or the thread of a failed start; no worker runs. Joins the listener (a listener
// still admitting a client would register it after the clients are released, and its last lines
// belong before the end of the run), closes the port, releases the clients and every context of
// the run, drops the jobs with the job list's nodes, and gives the freed memory back.
void Run::closeRun(bool releaseClients) {
    m_parts.listener.join();
    os::CloseHandle(port.load());
    if (releaseClients) {
        ClientTable& clients = m_parts.clients;
        os::Lock lock(clients.lock);
        clients.releaseAll();
        clients.freePool();
    }
    m_parts.jobs.reset();
    os::ReleaseFreeMemory();
}

// The server is stopped from here on: a start from inside the end-of-log call goes ahead, one on
// a host thread waits until the call has returned.
void Run::endOfLog() {
    {
        os::Lock lock(m_stateLock);
        moveTo(RunState::Stopped);
    }
    m_parts.log.endOfLog();
    os::Lock lock(m_stateLock);
    --m_endOfLogPending;
    m_stateChanged.notify_all();
}

}  // namespace iocp
