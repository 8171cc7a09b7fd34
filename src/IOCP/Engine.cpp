// The I/O engine: the workers on the completion port, the job thread, sending and receiving.
//
// Receives and sends are posted only by the job thread and completed only by the workers; a
// client has at most one of each outstanding. Every handling of a completion, and every piece
// of socket work, runs under m_csClients, so they happen one at a time. The job thread carries
// out its jobs in runs of up to JOBS_PER_HOLD under one hold of m_csClients; the receives and
// sends that a run posts are prepared in the hold and made right after it (Posts.cpp), inside
// the run's wake-up batch, whose end (on POSIX by the job thread itself, see posix.h) wakes the
// port's threads once for their completions.
#include <algorithm>
#include <cstring>
#include <new>

#include "IOCPServer.h"

namespace iocp {

namespace {

// What a parked send holds: its bytes, its node of the job list, and the two words or so that
// the heap adds to the copy of the bytes (its header and rounding), so that the count is the
// memory the send takes.
std::size_t heldBytes(const Job& job) {
    return sizeof(FifoList<Job>::Node) + 2 * sizeof(void*) + static_cast<std::size_t>(job.len);
}

}  // namespace

// ---- Workers -------------------------------------------------------------------------------

UINT CIOCPServer::workerThreadProc(void* pParam) {
    auto* self = static_cast<CIOCPServer*>(pParam);
    markServerThread(self);
    int index = self->takeWorkerIndex();
    DWORD wait = self->m_dwSurvivalTime.load();
    for (;;) {
        DWORD dwTrans = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        BOOL ok = os::GetQueuedCompletionStatus(self->m_hCompletionPort.load(), &dwTrans, &key, &ov,
                                                wait);
        DWORD code = ok ? 0 : os::GetLastError();
        bool stop = ok && dwTrans == STOP_PACKET_BYTES;
        {
            JobQueue::WakeHold hold(self->m_jobs);
            os::Lock lock(self->m_csClients);
            if (stop) break;
            self->handleWakeup(ok, code, dwTrans, key, reinterpret_cast<PerIO*>(ov));
            wait = self->sweepIfDue();
        }
    }
    self->report(Msg::WorkerExit, index);
    return THREAD_EXIT_CODE;
}

// Worker. The index names the worker in its log lines.
int CIOCPServer::takeWorkerIndex() {
    os::Lock lock(m_csWorkers);
    int index = m_nWorkerCount.load();
    m_nWorkerCount.store(index + 1);
    return index;
}

// Worker, m_csClients held. One wake-up of the wait, stop packets excepted. Whatever the row
// that acts, a completion of one of our records ends that record's operation; the record keeps
// its write's bytes until the row has acted, since the send callbacks read their lengths there.
void CIOCPServer::handleWakeup(BOOL ok, DWORD code, DWORD dwTrans, ULONG_PTR key, PerIO* io) {
    actOnWakeup(ok, code, dwTrans, key, io);
    if (io != nullptr) endOperation(io);
}

// Worker, m_csClients held. The first row of the table whose condition holds acts.
void CIOCPServer::actOnWakeup(BOOL ok, DWORD code, DWORD dwTrans, ULONG_PTR key, PerIO* io) {
    m_csClients.assertLocked();
    if (!ok && code == WAIT_TIMEOUT) return;  // the sweep's request follows every wake-up
    if (!ok) {
        report(Msg::IoFailed, code);
        // A client whose receive or send failed (the peer reset) would otherwise stay until the
        // sweep, or for ever with its sends waiting for a record that never comes free.
        if (ClientContext* ctx = key != 0 && io != nullptr ? currentContext(key, io) : nullptr)
            disconnect(ctx->socket);
    } else if (dwTrans == 0 && key != 0 && io != nullptr) {
        // The end of the stream (or a send of nothing): the peer closed the connection.
        if (ClientContext* ctx = currentContext(key, io)) disconnect(ctx->socket);
    } else if (dwTrans == 0) {
        report(Msg::UnknownNullIo);
    } else if (static_cast<std::int32_t>(dwTrans) <= 0 || key == 0 || io == nullptr) {
        report(Msg::Unknown);
    } else {
        dispatchData(key, io, dwTrans);
    }
}

// m_csClients held. The record's operation is over: nothing of it is under way any more, and
// the bytes of its write are freed.
void CIOCPServer::endOperation(PerIO* io) {
    io->inFlight = 0;
    if (io->sendCount > 1) {
        for (DWORD i = 0; i < io->sendCount; ++i) delete[] io->sendBatch->bufs[i].buf;
        delete io->sendBatch;
    } else {
        delete[] io->sendData;
    }
    io->sendCount = 0;
    io->sendReported = 0;
    io->sendData = nullptr;
}

// m_csClients held.
ClientContext* CIOCPServer::currentContext(ULONG_PTR key, PerIO* io) const {
    m_csClients.assertLocked();
    auto* clientKey = reinterpret_cast<ClientKey*>(key);
    ClientContext* ctx = m_mapClients.lookup(clientKey->socket);
    if (ctx == nullptr || ctx->key != clientKey) return nullptr;
    return io == ctx->recvIo || io == ctx->sendIo ? ctx : nullptr;
}

// Worker, m_csClients held. A completion of a client that was released meanwhile is dropped:
// the host has had its disconnect callback, and the socket value may already name a new client.
void CIOCPServer::dispatchData(ULONG_PTR key, PerIO* io, DWORD dwTrans) {
    m_csClients.assertLocked();
    ClientContext* ctx = currentContext(key, io);
    if (ctx == nullptr) return;
    if (io->op == OP_RECV && io == ctx->recvIo) {
        ctx->lastActive = os::GetTickCount();
        if (ctx->sweepPending) noteIdleDue(ctx->lastActive);
        char* buf = ctx->recvIo->buf;
        if (RecvCallback onRecv = m_pfnRecv.load()) onRecv(ctx->socket, buf, dwTrans);
        std::memset(buf, 0, MAX_BUFFER_SIZE);
        ctx->recvIo->op = OP_IDLE;
        m_jobs.push(makeJob(JOB_RECV, ctx->socket, ctx));
    } else if (io->op == OP_SEND) {
        reportSent(ctx, *io, dwTrans);
        ctx->sendIo->op = OP_IDLE;
        // The job thread hears of it only when a send waits for this record.
        if (markSendReady(ctx)) m_jobs.signal();
    }
}

// Worker, m_csClients held. One send callback per request of the completed write, in the order
// requested: a write of one request reports the count of the completion, a gather write each
// request's length. A gather write that took fewer bytes than it carried left a gap in the
// stream: the requests it sent have their callbacks (the one it stopped in, with the bytes of it
// that went), and the client is released, which refuses the requests it did not reach.
void CIOCPServer::reportSent(ClientContext* ctx, PerIO& io, DWORD dwTrans) {
    m_csClients.assertLocked();
    SendCallback onSend = m_pfnSend.load();
    if (io.sendCount <= 1) {
        if (onSend != nullptr) onSend(ctx->socket, dwTrans);
        return;
    }
    const WSABUF* bufs = io.sendBatch->bufs;
    DWORD left = dwTrans;
    bool whole = true;
    while (io.sendReported < io.sendCount && left > 0) {
        auto len = static_cast<DWORD>(bufs[io.sendReported].len);
        DWORD went = std::min(len, left);
        left -= went;
        whole = went == len;
        ++io.sendReported;
        if (onSend != nullptr) onSend(ctx->socket, went);
    }
    if (!whole || io.sendReported < io.sendCount) disconnect(ctx->socket);
}

// ---- Job thread ----------------------------------------------------------------------------

// Job thread, no lock held. Takes all queued jobs under one lock and carries them out in order
// until the stop is noticed; then drops whatever is queued.
void CIOCPServer::runJobs() {
    while (m_bRunning.load()) {
        unsigned seen = m_jobs.seen();
        sendParked();
        JobChain batch = m_jobs.takeAll();
        if (batch.empty()) {
            m_jobs.waitForWork(seen, m_bRunning);
            continue;
        }
        os::holdPoint(seam::Hold::Jobs);  // a test may stop the job thread here, no lock held
        m_jobs.busy();
        JobChain done;
        while (!batch.empty()) runHeld(batch, done);
        m_jobs.recycle(done);
    }
    m_jobs.clear();
}

// Job thread, no lock held. Carries out up to JOBS_PER_HOLD jobs off the head of `batch` under one
// hold of m_csClients, so that a long batch does not hold up the workers' completions, then makes
// the posts they prepared; the finished jobs go to `done`.
void CIOCPServer::runHeld(JobChain& batch, JobChain& done) {
    os::WakeupBatch wakeups;
    {
        os::Lock lock(m_csClients);
        for (int n = 0; n < JOBS_PER_HOLD; ++n) {
            auto* node = batch.takeHead();
            if (node == nullptr) break;
            if (m_bRunning.load() && runJob(node->value) == HX_IOCP_E_BUSY)
                parkSend(node);
            else
                done.append(node);
        }
        makePostsInHold();
    }
    makePosts();
}

// Job thread, m_csClients held. A send that found its client's send record busy waits with the
// client, so that it costs nothing until that record comes free. A client whose waiting sends
// come to hold more than MAX_WAITING_SEND_BYTES is not reading what it is sent: it is released,
// so that its sends cannot take the memory that the process needs for every other client.
void CIOCPServer::parkSend(FifoList<Job>::Node* node) {
    m_csClients.assertLocked();
    ClientContext* ctx = m_mapClients.lookup(node->value.socket);
    if (ctx == nullptr) {
        // Released meanwhile: the job runs again in turn and is refused.
        m_jobs.append(node);
        return;
    }
    // A waiting send belongs to this admission: should it be moved back to the job list at the
    // release, it is refused even if a new client has the socket value by then.
    node->value.ctx = ctx;
    node->value.serial = ctx->serial;
    ctx->parked.append(node);
    ctx->parkedBytes += heldBytes(node->value);
    std::size_t bound = seam::waitingSendLimit();
    if (ctx->parkedBytes > (bound != 0 ? bound : MAX_WAITING_SEND_BYTES)) {
        report(Msg::SlowReader, ctx->socket, ctx->parkedBytes);
        disconnect(ctx->socket);
        return;
    }
    // The record may have come free since the send looked at it.
    if (ctx->sendIo->op == OP_IDLE) markSendReady(ctx);
}

// m_csClients held. True when the context was queued for sendParked.
bool CIOCPServer::markSendReady(ClientContext* ctx) {
    m_csClients.assertLocked();
    if (ctx->sendReady || ctx->parked.empty()) return false;
    ctx->sendReady = 1;
    m_listReadySends.pushBack(ctx);
    m_bSendsReady.store(1);
    return true;
}

// Job thread, no lock held. Posts the first parked sends of every client whose record came free,
// in holds of at most as many posts as one hold can prepare.
void CIOCPServer::sendParked() {
    // Read without the lock: a context marked ready after this read also wakes the job thread,
    // whose next pass sees it.
    if (!m_bSendsReady.load()) return;
    JobChain done;
    {
        os::WakeupBatch wakeups;
        bool more = true;
        while (more) {
            {
                os::Lock lock(m_csClients);
                more = postReadySends(done);
                makePostsInHold();
            }
            makePosts();
        }
    }
    m_jobs.recycle(done);
}

// Job thread, m_csClients held. Posts the first waiting sends of every client whose record is
// free, as long as the hold's posts have room; their jobs go to `done`. True when the posts are
// full with clients still ready, which the job thread's next pass takes.
bool CIOCPServer::postReadySends(JobChain& done) {
    m_csClients.assertLocked();
    m_bSendsReady.store(0);
    ClientContext* ctx;
    while (!m_posts.full() && m_listReadySends.popFront(ctx)) {
        ctx->sendReady = 0;
        if (m_mapClients.lookup(ctx->socket) != ctx || ctx->sendIo->op != OP_IDLE) continue;
        postParked(ctx, done);
    }
    if (m_listReadySends.empty()) return false;
    m_bSendsReady.store(1);
    return true;
}

// Job thread, m_csClients held.
int CIOCPServer::runJob(Job& job) {
    m_csClients.assertLocked();
    switch (job.type) {
        case JOB_SEND:
            return send(job);
        case JOB_SEND2ALL:
            m_mapClients.forEach(
                [&](SOCKET, ClientContext* ctx) { queueSend(ctx->socket, job.data, job.len); });
            return 0;
        case JOB_DISCONNECT:
            // The sweep's jobs name the admission they judged; the host's name a socket.
            if (job.ctx != nullptr)
                disconnectIfIdle(job);
            else
                disconnect(job.socket);
            return 0;
        case JOB_DISCONNECTALL:
            disconnectAll();
            return 0;
        case JOB_RECV:
            postRecv(job);
            return 0;
        case JOB_TIMEOUT:
            checkTimeouts();
            return 0;
        default:  // no producer makes any other type
            return 0;
    }
}

// m_csClients held. A job made for an admission (a receive, a disconnect of the sweep) acts on
// that admission only: a client released meanwhile may have left its context, and its socket
// value, to a new client.
ClientContext* CIOCPServer::admissionOf(const Job& job) const {
    m_csClients.assertLocked();
    ClientContext* ctx = job.ctx;
    if (ctx == nullptr || ctx->serial != job.serial || m_mapClients.lookup(job.socket) != ctx)
        return nullptr;
    return ctx;
}

// Job thread, m_csClients held. Posts the next receive of the admission the job belongs to; a
// job whose client has been released meanwhile is dropped.
void CIOCPServer::postRecv(const Job& job) {
    m_csClients.assertLocked();
    ClientContext* ctx = admissionOf(job);
    if (ctx == nullptr) return;
    RecvIO* io = ctx->recvIo;
    io->op = OP_RECV;
    std::memset(io->buf, 0, sizeof io->buf);
    WSABUF buf{MAX_BUFFER_SIZE, io->buf};
    preparePost(ctx, io, &buf, 1);
}

// ---- Sending -------------------------------------------------------------------------------

// Any thread; the job queue's lock only.
void CIOCPServer::queueSend(SOCKET s, const char* data, int len) {
    queueSendJob(JOB_SEND, s, data, len);
}

void CIOCPServer::queueSend2All(const char* data, int len) {
    queueSendJob(JOB_SEND2ALL, INVALID_SOCKET, data, len);
}

// A count above MAX_BUFFER_SIZE copies nothing and is refused when the job runs; so are a
// count of 0 and a null pointer, which then read nothing either. Out of memory for the copy,
// the request is lost, like a job that the job list has no room for.
void CIOCPServer::queueSendJob(int type, SOCKET s, const char* data, int len) {
    Job job = makeJob(type, s);
    job.len = data == nullptr && static_cast<unsigned>(len) <= MAX_BUFFER_SIZE ? 0 : len;
    if (job.len > 0 && job.len <= MAX_BUFFER_SIZE) {
        job.data = new (std::nothrow) char[static_cast<std::size_t>(len)];
        if (job.data == nullptr) return;
        std::memcpy(job.data, data, static_cast<std::size_t>(len));
    }
    m_jobs.push(job);
}

// Job thread, m_csClients held. One WSASend of the whole request from the client's send record.
int CIOCPServer::send(Job& job) {
    m_csClients.assertLocked();
    SOCKET s = job.socket;
    int len = job.len;
    const char* data = job.data;
    if (static_cast<unsigned>(len) > MAX_BUFFER_SIZE) {
        report(Msg::SendOverflow, MAX_BUFFER_SIZE);
        return HX_IOCP_E_OVERFLOW;
    }
    if (s == INVALID_SOCKET) {
        report(Msg::SendInvalid);
        return HX_IOCP_E_SOCKET;
    }
    // A request of a client that left, moved back from its record or its waiting sends.
    if (job.ctx != nullptr && admissionOf(job) == nullptr) {
        report(Msg::SendUnknown);
        return HX_IOCP_E_SOCKET;
    }
    if (len == 0 || data == nullptr) {
        // A zero-byte send would complete as zero bytes, which reads as the peer's close.
        report(Msg::SendEmpty);
        return HX_IOCP_E_EMPTY;
    }
    ClientContext* ctx = m_mapClients.lookup(s);
    if (ctx == nullptr) {
        report(Msg::SendUnknown);
        return HX_IOCP_E_SOCKET;
    }
    // Behind the sends that wait for this client's record, so one client's sends keep their order.
    if (ctx->sendIo->op != OP_IDLE || !ctx->parked.empty()) return HX_IOCP_E_BUSY;
    postSend(ctx, job);
    return 0;
}

// Job thread, m_csClients held, the send record idle. One WSASend of the whole request, from
// the job's own copy of the bytes, which the record keeps until the completion.
void CIOCPServer::postSend(ClientContext* ctx, Job& job) {
    m_csClients.assertLocked();
    PerIO* io = ctx->sendIo;
    io->sendCount = 1;
    io->sendReported = 0;
    io->sendData = job.data;
    job.data = nullptr;
    io->op = OP_SEND;
    WSABUF buf{static_cast<unsigned long>(job.len), io->sendData};
    preparePost(ctx, io, &buf, 1);
}

// Job thread, m_csClients held, the send record idle and sends parked. The first of them, up to
// MAX_SENDS_PER_WRITE, go in one write (a gather write when there are several), whose record
// keeps their bytes until the completion; their jobs go to `done`. Out of memory for the array
// of a gather write, the first goes alone.
void CIOCPServer::postParked(ClientContext* ctx, JobChain& done) {
    m_csClients.assertLocked();
    auto count = static_cast<DWORD>(std::min<std::size_t>(ctx->parked.count, MAX_SENDS_PER_WRITE));
    SendBatch* batch = count > 1 ? new (std::nothrow) SendBatch : nullptr;
    if (batch == nullptr) {
        if (count > 0) postSend(ctx, takeParked(ctx, done).value);
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        Job& job = takeParked(ctx, done).value;
        batch->bufs[i] = WSABUF{static_cast<unsigned long>(job.len), job.data};
        job.data = nullptr;
    }
    PerIO* io = ctx->sendIo;
    io->sendCount = static_cast<BYTE>(count);
    io->sendReported = 0;
    io->sendBatch = batch;
    io->op = OP_SEND;
    preparePost(ctx, io, batch->bufs, count);
}

// m_csClients held, a send parked. The first parked send, moved to `done`.
FifoList<Job>::Node& CIOCPServer::takeParked(ClientContext* ctx, JobChain& done) {
    auto* node = ctx->parked.takeHead();
    ctx->parkedBytes -= heldBytes(node->value);
    done.append(node);
    return *node;
}

}  // namespace iocp
