#include "ClientTable.h"

namespace iocp {

template <class Callback>
void ClientTable::announce(Callback callback, const ClientContext* ctx) {
    if (callback == nullptr) return;
    const sockaddr_in& peer = ctx->key->peer;
    callback(ctx->socket, os::inet_ntoa(peer.sin_addr), static_cast<unsigned int>(peer.sin_port));
}

int ClientTable::admit(SOCKET s, const sockaddr_in& peer, HANDLE port) {
    m_roles.listener.assertCurrent();
    ClientContext* ctx = nullptr;
    DWORD code = 0;
    if (!m_pool.removeFirstIf([](ClientContext* c) { return c->reusable(); }, ctx))
        ctx = ClientContext::allocate(&code);
    if (ctx == nullptr) {
        m_log.report(Msg::AllocFailed, code);
        os::closesocket(s);
        return static_cast<int>(code);
    }
    ctx->admit(s, peer, os::GetTickCount(), ++m_nextSerial);
    if (!registerClient(ctx)) {
        m_log.report(Msg::AllocFailed, ERROR_NOT_ENOUGH_MEMORY);
        os::closesocket(s);
        m_pool.pushBack(ctx);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (os::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port,
                                   reinterpret_cast<ULONG_PTR>(ctx->key), 0) == nullptr) {
        DWORD error = os::GetLastError();
        m_log.report(Msg::AssociateFailed, error);
        release(s);
        return error != 0 ? static_cast<int>(error) : ERROR_INVALID_PARAMETER;
    }
    m_jobs.push(ctx->job(JOB_RECV));
    m_lastAdmitted.store(s);
    return 0;
}

// False when the map had no memory for the entry.
bool ClientTable::registerClient(ClientContext* ctx) {
    if (!m_map.insert(ctx->socket, ctx)) return false;
    m_count.fetch_add(1);
    noteIdleDue(ctx->lastActive, ctx->lastActive);
    announce(m_callbacks.onConnect.load(), ctx);
    return true;
}

ClientContext* ClientTable::currentContext(ULONG_PTR key, const PerIO* io) const {
    auto* clientKey = reinterpret_cast<ClientKey*>(key);
    ClientContext* ctx = m_map.lookup(clientKey->socket);
    if (ctx == nullptr || ctx->key != clientKey) return nullptr;
    return io == ctx->recvIo || io == ctx->sendIo ? ctx : nullptr;
}

// A client released meanwhile may have left its context, and its socket value, to a new client.
ClientContext* ClientTable::admissionOf(const Job& job) const {
    ClientContext* ctx = job.ctx;
    if (ctx == nullptr || ctx->serial != job.serial || m_map.lookup(job.socket) != ctx)
        return nullptr;
    return ctx;
}

int ClientTable::release(SOCKET s) {
    if (s == INVALID_SOCKET) {
        m_log.report(Msg::DisconnectInvalid);
        return HX_IOCP_E_SOCKET;
    }
    ClientContext* ctx = m_map.lookup(s);
    if (ctx == nullptr) {
        m_log.report(Msg::DisconnectUnknown);
        return HX_IOCP_E_NOCLIENT;
    }
    m_map.remove(ctx->socket);
    m_count.fetch_sub(1);
    announce(m_callbacks.onDisconnect.load(), ctx);
    os::CancelIo(reinterpret_cast<HANDLE>(ctx->socket));
    if (!ctx->leaveCloseToPosts()) os::closesocket(ctx->socket);
    ctx->returnUnsent(m_jobs);
    m_pool.pushBack(ctx);
    return 0;
}

void ClientTable::releaseAll() {
    forEach([this](ClientContext* ctx) {
        lock.assertLocked();  // for the analysis, which does not follow the lock into a lambda
        release(ctx->socket);
    });
}

void ClientTable::freePool() {
    std::size_t n = m_pool.size();
    ClientContext* ctx;
    while (m_pool.popFront(ctx)) {
        // The system writes an aborted operation's status into its OVERLAPPED; let it land
        // before the record is freed.
        for (PerIO* io : {static_cast<PerIO*>(ctx->recvIo), ctx->sendIo})
            if (io->inFlight) os::awaitAbortedIo(&io->overlapped);
        ctx->free();
    }
    m_readySends.clear();  // it may still name contexts freed above
    m_sendsReady.store(0);
    m_log.report(Msg::MaxClient, n);
}

bool ClientTable::markSendReady(ClientContext* ctx) {
    if (ctx->sendReady || ctx->parked.empty()) return false;
    ctx->sendReady = 1;
    m_readySends.pushBack(ctx);
    m_sendsReady.store(1);
    return true;
}

ClientContext* ClientTable::takeReadySend() {
    m_roles.jobThread.assertCurrent();
    ClientContext* ctx;
    while (m_readySends.popFront(ctx)) {
        ctx->sendReady = 0;
        if (m_map.lookup(ctx->socket) == ctx && ctx->sendIo->op == OP_IDLE && !ctx->parked.empty())
            return ctx;
    }
    m_sendsReady.store(0);
    return nullptr;
}

// The job names the admission it judged (context and serial), and judges it again when it runs.
// A sweep is requested only once the one before it has run, so the disconnect jobs of that one
// have run too, before this one walks: it finds no client whose disconnect is still queued.
void ClientTable::sweep() {
    m_roles.jobThread.assertCurrent();
    m_sweep.clear();
    DWORD survival = m_survivalTime.load();
    forEach([this, survival](ClientContext* ctx) {
        lock.assertLocked();
        DWORD now = os::GetTickCount();
        if (isIdle(ctx->lastActive, now, survival) && m_jobs.push(ctx->job(JOB_DISCONNECT)))
            ctx->sweepPending = 1;
        else  // out of memory for the job, an idle client is due again at once
            noteIdleDue(ctx->lastActive, now);
    });
}

// A client released meanwhile (its context and socket value perhaps another client's by now), or
// one that spoke since it was judged, stays. One that stays goes back in the schedule, which the
// sweep made without it: its receive put it back too, but a verdict of its own that differs from
// the sweep's (a clock that stepped back) would otherwise leave it there for good.
void ClientTable::releaseIfIdle(const Job& job) {
    m_roles.jobThread.assertCurrent();
    ClientContext* ctx = admissionOf(job);
    if (ctx == nullptr) return;
    ctx->sweepPending = 0;
    DWORD now = os::GetTickCount();
    if (isIdle(ctx->lastActive, now, m_survivalTime.load()))
        release(ctx->socket);
    else
        noteIdleDue(ctx->lastActive, now);
}

void ClientTable::noteActive(ClientContext* ctx, DWORD now) {
    m_roles.worker.assertCurrent();
    ctx->lastActive = now;
    if (ctx->sweepPending) noteIdleDue(now, now);
}

// A client that the schedule does not count (just admitted, or left out by the sweep), seen at
// `now`: due when it becomes idle. With a survival time that drops no client nothing is ever due.
void ClientTable::noteIdleDue(DWORD lastActive, DWORD now) {
    DWORD survival = m_survivalTime.load();
    if (dropsIdle(survival)) m_sweep.note(now, SweepSchedule::idleIn(now - lastActive, survival));
}

// Once the schedule's moment has come, the first worker to wake (its wait timed out, or a
// completion came) requests the sweep; until that sweep has run, no other is requested. The wait
// is no longer than the survival time, nor than until the sweep is due.
DWORD ClientTable::sweepIfDue() {
    m_roles.worker.assertCurrent();
    DWORD now = os::GetTickCount();
    if (m_sweep.due(now) && m_jobs.push(Job::make(JOB_TIMEOUT, INVALID_SOCKET)))
        m_sweep.requested();
    return m_sweep.wait(now, m_survivalTime.load());
}

}  // namespace iocp
