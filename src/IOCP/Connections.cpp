// Clients coming and going: the listener and admission, release and the pool, the idle sweep.
//
// A context is either registered (in the map under its own socket) or pooled, never both and
// never twice in the pool. A pooled context is handed to a new client only once no completion
// of its old client is still to come (both records' inFlight clear) and no call prepared for
// it is still to be made (Posts.cpp), so that a late completion can never be taken for the new
// client's.
#include <algorithm>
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

// No completion to come, and no call prepared for the old client still to be made.
bool idleRecords(ClientContext* ctx) {
    return !ctx->recvIo->inFlight && !ctx->sendIo->inFlight && ctx->posts.load() == 0;
}

}  // namespace

UINT CIOCPServer::listenerThreadProc(void* pParam) {
    auto* self = static_cast<CIOCPServer*>(pParam);
    markServerThread(self);
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        // Whoever ends the run clears m_bRunning and closes the socket together.
        if (!self->m_bRunning.load() || self->m_sockListen.load() == INVALID_SOCKET) break;
        SOCKET s = os::accept(self->m_sockListen.load(), &peer, &len);
        if (s == INVALID_SOCKET) {
            self->report(Msg::AcceptFailed, os::WSAGetLastError());
            // A failure of a run that goes on waits a little before the next try; the close of
            // the listening socket at a stop ends the thread at once.
            if (self->m_bRunning.load()) os::Sleep(IDLE_WAIT_MS);
            continue;
        }
        os::Lock lock(self->m_csClients);
        if (self->addClientContext(peer, s) == 0) self->m_sockLast.store(s);
    }
    self->report(Msg::ListenerExit);
    self->report(Msg::ListenerDie);
    return THREAD_EXIT_CODE;
}

// Listener, m_csClients held.
int CIOCPServer::addClientContext(sockaddr_in peer, SOCKET s) {
    m_csClients.assertLocked();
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
    ctx->sweepPending = 0;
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
    m_jobs.push(makeJob(JOB_RECV, s, ctx));
    return 0;
}

// Listener, m_csClients held.
int CIOCPServer::allocClientContext(ClientContext** out) {
    m_csClients.assertLocked();
    if (m_listFreeContexts.removeFirstIf(idleRecords, *out)) return 0;
    auto* ctx = static_cast<ClientContext*>(os::GlobalAlloc(GPTR, sizeof(ClientContext)));
    auto* key = static_cast<ClientKey*>(os::GlobalAlloc(GPTR, sizeof(ClientKey)));
    auto* sendIo = static_cast<PerIO*>(os::GlobalAlloc(GPTR, sizeof(PerIO)));
    auto* recvIo = static_cast<RecvIO*>(os::GlobalAlloc(GPTR, sizeof(RecvIO)));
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
    m_csClients.assertLocked();
    if (!m_mapClients.insert(ctx->socket, ctx)) return false;
    m_nClientCount.fetch_add(1);
    noteIdleDue(ctx->lastActive);
    announce(m_pfnConnect.load(), ctx);
    return true;
}

// Host thread; the job queue's lock only.
void CIOCPServer::queueDisconnect(SOCKET s, int bAll) {
    m_jobs.push(bAll == 0 ? makeJob(JOB_DISCONNECT, s)
                          : makeJob(JOB_DISCONNECTALL, INVALID_SOCKET));
}

// Any server thread, m_csClients held. The one way out for every client. A socket with a call
// prepared for it and not made yet is closed by the job thread once the call has been made.
int CIOCPServer::disconnect(SOCKET s) {
    m_csClients.assertLocked();
    if (s == INVALID_SOCKET) {
        report(Msg::DisconnectInvalid);
        return HX_IOCP_E_SOCKET;
    }
    ClientContext* ctx = m_mapClients.lookup(s);
    if (ctx == nullptr) {
        report(Msg::DisconnectUnknown);
        return HX_IOCP_E_NOCLIENT;
    }
    m_mapClients.remove(ctx->socket);
    m_nClientCount.fetch_sub(1);
    announce(m_pfnDisconnect.load(), ctx);
    os::CancelIo(reinterpret_cast<HANDLE>(ctx->socket));
    if (!closeLeftToPost(ctx)) os::closesocket(ctx->socket);
    refuseUnsent(ctx);
    m_listFreeContexts.pushBack(ctx);
    return 0;
}

// Release, m_csClients held. The requests that the client's write under way carries behind its
// first, and its waiting sends, go back to the job list in the order requested, bound to the
// admission that left: each is refused in turn, as a request for a client that left. The first
// request of the write is the one that may end in neither a callback nor a refusal.
void CIOCPServer::refuseUnsent(ClientContext* ctx) {
    m_csClients.assertLocked();
    PerIO* io = ctx->sendIo;
    if (io->op == OP_SEND && io->sendCount > 1) {
        for (DWORD i = std::max<DWORD>(io->sendReported, 1); i < io->sendCount; ++i) {
            Job job = makeJob(JOB_SEND, ctx->socket, ctx);
            job.len = static_cast<int>(io->sendBatch->bufs[i].len);
            m_jobs.push(job);  // its bytes stay with the record until the completion
        }
        io->sendReported = io->sendCount;
    }
    if (!ctx->parked.empty()) {
        m_jobs.appendChain(ctx->parked);
        ctx->parkedBytes = 0;
        m_jobs.signal();
    }
}

// Job thread, m_csClients held.
void CIOCPServer::disconnectAll() {
    m_csClients.assertLocked();
    m_mapClients.forEach([this](SOCKET, ClientContext* ctx) { disconnect(ctx->socket); });
}

// Job thread, at the end of a run, after every client was released; m_csClients held.
void CIOCPServer::releaseContextPool() {
    m_csClients.assertLocked();
    std::size_t n = m_listFreeContexts.size();
    ClientContext* ctx;
    while (m_listFreeContexts.popFront(ctx)) {
        // The system writes an aborted operation's status into its OVERLAPPED; let it land
        // before the record is freed.
        for (PerIO* io : {static_cast<PerIO*>(ctx->recvIo), ctx->sendIo})
            if (io->inFlight) os::awaitAbortedIo(&io->overlapped);
        endOperation(ctx->sendIo);
        os::GlobalFree(ctx->key);
        os::GlobalFree(ctx->recvIo);
        os::GlobalFree(ctx->sendIo);
        os::GlobalFree(ctx);
    }
    m_listReadySends.clear();  // it may still name contexts freed above
    m_bSendsReady.store(0);
    report(Msg::MaxClient, n);
}

// Job thread, m_csClients held. Queues one JOB_DISCONNECT for every client that has been silent
// for more than the survival time, and makes the schedule anew from the others. The job names
// the admission it judged (context and serial), and judges it again when it runs. A sweep is
// requested only once the one before it has run, so the disconnect jobs of that one have run
// too, before this one walks: it finds no client whose disconnect is still queued.
void CIOCPServer::checkTimeouts() {
    m_csClients.assertLocked();
    m_sweep.clear();
    DWORD survival = m_dwSurvivalTime.load();
    m_mapClients.forEach([this, survival](SOCKET, ClientContext* ctx) {
        DWORD now = os::GetTickCount();
        DWORD in = SweepSchedule::idleIn(now - ctx->lastActive, survival);
        if (in == 0 && m_jobs.push(makeJob(JOB_DISCONNECT, ctx->socket, ctx)))
            ctx->sweepPending = 1;
        else
            m_sweep.note(now, in);  // out of memory for the job, an idle client is due again
    });
}

// Job thread, m_csClients held. A client released meanwhile (its context and socket value perhaps
// another client's by now), or one that spoke since it was judged, stays.
void CIOCPServer::disconnectIfIdle(const Job& job) {
    m_csClients.assertLocked();
    ClientContext* ctx = admissionOf(job);
    if (ctx == nullptr) return;
    ctx->sweepPending = 0;
    if (isIdle(ctx)) disconnect(ctx->socket);
}

// m_csClients held. Silent for more than the survival time, in unsigned tick arithmetic that
// survives the wrap.
bool CIOCPServer::isIdle(const ClientContext* ctx) const {
    return os::GetTickCount() - ctx->lastActive > m_dwSurvivalTime.load();
}

// m_csClients held. A client admitted at `now`, or one left out of the schedule that spoke then.
void CIOCPServer::noteIdleDue(DWORD now) {
    m_csClients.assertLocked();
    m_sweep.note(now, SweepSchedule::idleIn(0, m_dwSurvivalTime.load()));
}

// Worker, m_csClients held, at the end of every wake-up's handling. Once the schedule's moment
// has come, the first worker to wake (its wait timed out, or a completion came) requests the
// sweep; until that sweep has run, no other is requested. Returns the time-out of the worker's
// next wait: no longer than the survival time, nor than until the sweep is due.
DWORD CIOCPServer::sweepIfDue() {
    m_csClients.assertLocked();
    DWORD now = os::GetTickCount();
    if (m_sweep.due(now) && m_jobs.push(makeJob(JOB_TIMEOUT, INVALID_SOCKET))) m_sweep.requested();
    return m_sweep.wait(now, m_dwSurvivalTime.load());
}

}  // namespace iocp
