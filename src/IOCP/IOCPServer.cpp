// Construction, callbacks and queries, the log, and the making of jobs.
#include "IOCPServer.h"

#include <cstring>

namespace iocp {

CIOCPServer::CIOCPServer()
    : m_bWinsockReady(0),
      m_bRunning(0),
      m_hCompletionPort(INVALID_HANDLE_VALUE),
      m_sockListen(INVALID_SOCKET),
      m_sockLast(INVALID_SOCKET),
      m_nClientCount(0),
      m_nWorkerCount(0),
      m_dwSurvivalTime(DEFAULT_SURVIVAL_TIME),
      m_pfnLog(nullptr),
      m_pfnConnect(nullptr),
      m_pfnRecv(nullptr),
      m_pfnSend(nullptr),
      m_pfnDisconnect(nullptr),
      m_pListenerThread(nullptr),
      m_pWorkerThreads{},
      m_pJobThread(nullptr),
      m_nWorkersStarted(0),
      m_state(RunState::Stopped),
      m_bStopRequested(0),
      m_nEndOfLogPending(0),
      m_dwNextSerial(0) {
    // No log callback can be installed yet, so a failure here is only remembered.
    WSADATA data;
    m_nWinsockError = os::WSAStartup(0x0202, &data);
    m_bWinsockReady = m_nWinsockError == 0 ? 1 : 0;
}

// The module's unload. Stops no thread and frees no context: the host shuts the server down and
// waits for the end-of-log call before it unloads the module. The job thread that made that call
// is retired as the platform requires at an unload (retireAtUnload): on Linux it is waited for,
// so that the module's code and state outlive it; on Windows it holds the module until it has
// left the module's code, so it has left it here, but its exit may still be under way and need
// the loader lock that the unload holds: it is let go without a wait.
CIOCPServer::~CIOCPServer() {
    if (os::Thread* thread = takeStoppedJobThread()) os::retireAtUnload(thread);
    os::WSACleanup();
}

void CIOCPServer::setCallbacks(LogCallback log, ConnectCallback onConnect, RecvCallback onRecv,
                               SendCallback onSend, DisconnectCallback onDisconnect) {
    m_pfnLog.store(log);
    m_pfnConnect.store(onConnect);
    m_pfnRecv.store(onRecv);
    m_pfnSend.store(onSend);
    m_pfnDisconnect.store(onDisconnect);
}

int CIOCPServer::getClientCount() const {
    return m_nClientCount.load();
}

SOCKET CIOCPServer::getLastSocket() const {
    return m_sockLast.load();
}

void CIOCPServer::writeLog(std::string_view text) {
    LogCallback log = m_pfnLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char buffer[LOG_BUFFER_SIZE];
    std::size_t len = text.size() < sizeof buffer ? text.size() : sizeof buffer - 1;
    std::memcpy(buffer, text.data(), len);
    buffer[len] = '\0';
    log(buffer, static_cast<int>(len));
}

void CIOCPServer::deliver(unsigned sinks, const char* text) {
    if (sinks & kLog) writeLog(text);
    if (sinks & kTrace) os::trace(text);
}

Job CIOCPServer::makeJob(int type, SOCKET s, ClientContext* ctx) {
    Job job;
    job.type = type;
    job.socket = s;
    job.len = 0;
    job.data = nullptr;
    job.ctx = ctx;
    job.serial = ctx != nullptr ? ctx->serial : 0;
    return job;
}

}  // namespace iocp
