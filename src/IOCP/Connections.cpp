// Clients coming and going: the listener and admission, release and the pool, the idle sweep.
//
// A context is either registered (in the map under its own socket) or pooled, never both and
// never twice in the pool. A pooled context is handed to a new client only once no completion
// of its old client is still to come (both records' inFlight clear), so that a late completion
// can never be taken for the new client's.
#include <cstring>

#include "IOCPServer.h"

namespace iocp {

namespace {

template <class Callback>
void announce(Callback callback, const ClientContext* ctx) {
    if (callback == nullptr) return;
    const sockaddr_in& peer = ctx->key->peer;
    callback(ctx->socket, os::inet_ntoa(peer.sin_addr), static_cast<unsigned int>(peer.sin_port));
}

bool idleRecords(ClientContext* ctx) {
    return !ctx->recvIo->inFlight && !ctx->sendIo->inFlight;
}

}  // namespace

UINT CIOCPServer::listenerThreadProc(void* pParam) {
    auto* self = static_cast<CIOCPServer*>(pParam);
    markServerThread(self);
    self->m_bListenerAlive.store(1);
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        // Whoever ends the run clears m_bRunning and closes the socket together.
        if (!self->m_bRunning.load() || self->m_sockListen.load() == INVALID_SOCKET) break;
        SOCKET s = os::accept(self->m_sockListen.load(), &peer, &len);
        if (s == INVALID_SOCKET) {
            self->report(Msg::AcceptFailed, os::WSAGetLastError());
            os::Sleep(IDLE_WAIT_MS);
            continue;
        }
        os::Lock lock(self->m_csClients);
        if (self->addClientContext(peer, s) == 0) self->m_sockLast.store(s);
    }
    self->report(Msg::ListenerExit);
    self->report(Msg::ListenerDie);
    // Cleared after the last line: the drain waits for it before its end-of-log call.
    self->m_bListenerAlive.store(0);
    return THREAD_EXIT_CODE;
}

// Listener, m_csClients held.
int CIOCPServer::addClientContext(sockaddr_in peer, SOCKET s) {
    ClientContext* ctx = nullptr;
    int code = allocClientContext(&ctx);
    if (code != 0) {
        os::closesocket(s);
        return code;
    }
    ctx->lastActive = os::GetTickCount();
    ctx->key->peer = peer;
    ctx->key->socket = s;
    std::memset(ctx->recvIo, 0, sizeof *ctx->recvIo);
    ctx->recvIo->op = OP_RECV;
    ctx->sendIo->op = OP_IDLE;
    ctx->socket = s;
    ctx->serial = ++m_dwNextSerial;
    if (!registerClient(ctx)) {
        report(Msg::AllocFailed, ERROR_NOT_ENOUGH_MEMORY);
        os::closesocket(s);
        m_listFreeContexts.pushBack(ctx);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    HANDLE port = m_hCompletionPort.load();
    if (os::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port,
                                   reinterpret_cast<ULONG_PTR>(ctx->key), 0) == nullptr) {
        DWORD error = os::GetLastError();
        report(Msg::AssociateFailed, error);
        disconnect(s);
        return error != 0 ? static_cast<int>(error) : ERROR_INVALID_PARAMETER;
    }
    queueJob(makeJob(JOB_RECV, s, ctx));
    return 0;
}

// Listener, m_csClients held.
int CIOCPServer::allocClientContext(ClientContext** out) {
    if (m_listFreeContexts.removeFirstIf(idleRecords, *out)) return 0;
    auto* ctx = static_cast<ClientContext*>(os::GlobalAlloc(GPTR, sizeof(ClientContext)));
    auto* key = static_cast<ClientKey*>(os::GlobalAlloc(GPTR, sizeof(ClientKey)));
    auto* sendIo = static_cast<PerIO*>(os::GlobalAlloc(GPTR, sizeof(PerIO)));
    auto* recvIo = static_cast<PerIO*>(os::GlobalAlloc(GPTR, sizeof(PerIO)));
    if (ctx != nullptr && key != nullptr && sendIo != nullptr && recvIo != nullptr) {
        ctx->key = key;
        ctx->sendIo = sendIo;
        ctx->recvIo = recvIo;
        *out = ctx;
        return 0;
    }
    DWORD code = os::GetLastError();
    if (code == 0) code = ERROR_NOT_ENOUGH_MEMORY;  // the caller knows failure by a non-zero code
    report(Msg::AllocFailed, code);
    os::GlobalFree(key);
    os::GlobalFree(recvIo);
    os::GlobalFree(sendIo);
    os::GlobalFree(ctx);
    *out = nullptr;
    return static_cast<int>(code);
}

// Listener, m_csClients held. False when the map had no memory for the entry.
bool CIOCPServer::registerClient(ClientContext* ctx) {
    if (!m_mapClients.insert(ctx->socket, ctx)) return false;
    m_nClientCount.fetch_add(1);
    announce(m_pfnConnect.load(), ctx);
    return true;
}

// Host thread; m_csJobs only.
void CIOCPServer::queueDisconnect(SOCKET s, int bAll) {
    queueJob(bAll == 0 ? makeJob(JOB_DISCONNECT, s) : makeJob(JOB_DISCONNECTALL, INVALID_SOCKET));
}

// Any server thread, m_csClients held. The one way out for every client.
int CIOCPServer::disconnect(SOCKET s) {
    if (s == INVALID_SOCKET) {
        report(Msg::DisconnectInvalid);
        return HX_IOCP_E_SOCKET;
    }
    ClientContext* ctx = m_mapClients.lookup(s);
    if (ctx == nullptr) {
        report(Msg::DisconnectUnknown);
        return HX_IOCP_E_NOCLIENT;
    }
    queueJob(makeJob(JOB_CLOSED, s));
    m_mapClients.remove(ctx->socket);
    m_nClientCount.fetch_sub(1);
    announce(m_pfnDisconnect.load(), ctx);
    os::CancelIo(reinterpret_cast<HANDLE>(ctx->socket));
    os::closesocket(ctx->socket);
    if (!ctx->parked.empty()) {
        // Its waiting sends run in turn and are refused, as requests for a client that left.
        {
            os::Lock jobs(m_csJobs);
            m_listJobs.appendChain(ctx->parked);
        }
        ctx->parkedBytes = 0;
        signalWork();
    }
    m_listFreeContexts.pushBack(ctx);
    return 0;
}

// Job thread; takes m_csClients.
void CIOCPServer::disconnectAll() {
    os::Lock lock(m_csClients);
    m_mapClients.forEach([this](SOCKET, ClientContext* ctx) { disconnect(ctx->socket); });
}

// Job thread, at the end of a run, after every client was released; takes m_csClients.
void CIOCPServer::releaseContextPool() {
    os::Lock lock(m_csClients);
    std::size_t n = m_listFreeContexts.size();
    ClientContext* ctx;
    while (m_listFreeContexts.popFront(ctx)) {
        // The system writes an aborted operation's status into its OVERLAPPED; let it land
        // before the record is freed.
        for (PerIO* io : {ctx->recvIo, ctx->sendIo}) {
            for (int tries = 0;
                 io->inFlight && !HasOverlappedIoCompleted(&io->overlapped) && tries < 1000;
                 ++tries)
                os::Sleep(1);
        }
        os::GlobalFree(ctx->key);
        os::GlobalFree(ctx->recvIo);
        os::GlobalFree(ctx->sendIo);
        os::GlobalFree(ctx);
    }
    m_listReadySends.clear();  // it may still name contexts freed above
    m_bSendsReady.store(0);
    report(Msg::MaxClient, n);
}

// Job thread; takes m_csClients. Queues a JOB_DISCONNECT for every client that has been silent
// for more than the survival time, in unsigned tick arithmetic that survives the wrap.
void CIOCPServer::checkTimeouts() {
    os::Lock lock(m_csClients);
    m_mapClients.forEach([this](SOCKET, ClientContext* ctx) {
        DWORD idle = os::GetTickCount() - ctx->lastActive;
        if (idle > m_dwSurvivalTime.load()) queueJob(makeJob(JOB_DISCONNECT, ctx->socket, ctx));
    });
}

// Worker, m_csClients held. A worker's wait times out only when no packet came for a whole
// survival time; with traffic the sweep is requested here instead, once per survival time.
void CIOCPServer::requestSweepIfDue() {
    DWORD now = os::GetTickCount();
    if (now - m_dwLastSweep.load() >= m_dwSurvivalTime.load()) requestSweep(now);
}

// Worker, m_csClients held.
void CIOCPServer::requestSweep(DWORD now) {
    m_dwLastSweep.store(now);
    queueJob(makeJob(JOB_TIMEOUT, INVALID_SOCKET));
}

}  // namespace iocp
