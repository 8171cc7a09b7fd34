#include "JobThread.h"

namespace iocp {

void JobThread::run() {
    while (m_running.load()) {
        unsigned seen = m_jobs.seen();
        sendParked();
        JobChain batch = m_jobs.takeAll();
        if (batch.empty()) {
            m_jobs.waitForWork(seen, m_running);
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

// Up to JOBS_PER_HOLD jobs off the head of `batch` under one hold, then their posts; the finished
// jobs go to `done`.
void JobThread::runHeld(JobChain& batch, JobChain& done) {
    os::beginWakeupBatch();
    {
        os::Lock lock(m_clients.lock);
        for (int n = 0; n < JOBS_PER_HOLD; ++n) {
            auto* node = batch.takeHead();
            if (node == nullptr) break;
            if (m_running.load() && runJob(node->value) == HX_IOCP_E_BUSY)
                parkSend(node);
            else
                done.append(node);
        }
        postInHold();
    }
    postAfterHold();
    os::endWakeupBatch();  // POSIX: the receives and sends are performed here
}

void JobThread::postInHold() {
    while (os::makePostsInHold(m_posts)) m_posts.settle(m_clients);
}

void JobThread::postAfterHold() {
    while (os::makePostsAfterHold(m_posts)) {
        os::Lock lock(m_clients.lock);
        m_posts.settle(m_clients);
    }
    m_posts.clear();
}

int JobThread::runJob(Job& job) {
    switch (job.type) {
        case JOB_SEND:
            return send(job);
        case JOB_SEND2ALL:
            m_clients.forEach([&](ClientContext* ctx) {
                m_jobs.pushSend(ctx->socket, job.data, job.len);
            });
            return 0;
        case JOB_DISCONNECT:
            // The sweep's jobs name the admission they judged; the host's name a socket.
            if (job.ctx != nullptr)
                m_clients.releaseIfIdle(job);
            else
                m_clients.release(job.socket);
            return 0;
        case JOB_DISCONNECTALL:
            m_clients.releaseAll();
            return 0;
        case JOB_RECV:
            postRecv(job);
            return 0;
        case JOB_TIMEOUT:
            m_clients.sweep();
            return 0;
        default:  // no producer makes any other type
            return 0;
    }
}

// The next receive of the admission the job belongs to; a job whose client has been released
// meanwhile is dropped.
void JobThread::postRecv(const Job& job) {
    ClientContext* ctx = m_clients.admissionOf(job);
    if (ctx == nullptr) return;
    WSABUF buf = ctx->startReceive();
    m_posts.prepare(m_clients, ctx, ctx->recvIo, &buf, 1);
}

// One write of the whole request from the client's send record, or the request waits for it.
int JobThread::send(Job& job) {
    if (static_cast<unsigned>(job.len) > MAX_BUFFER_SIZE) {
        m_log.report(Msg::SendOverflow, MAX_BUFFER_SIZE);
        return HX_IOCP_E_OVERFLOW;
    }
    if (job.socket == INVALID_SOCKET) {
        m_log.report(Msg::SendInvalid);
        return HX_IOCP_E_SOCKET;
    }
    // A request of a client that left, moved back from its record or its waiting sends.
    if (job.ctx != nullptr && m_clients.admissionOf(job) == nullptr) {
        m_log.report(Msg::SendUnknown);
        return HX_IOCP_E_SOCKET;
    }
    if (job.len == 0 || job.data == nullptr) {
        // A zero-byte send would complete as zero bytes, which reads as the peer's close.
        m_log.report(Msg::SendEmpty);
        return HX_IOCP_E_EMPTY;
    }
    ClientContext* ctx = m_clients.find(job.socket);
    if (ctx == nullptr) {
        m_log.report(Msg::SendUnknown);
        return HX_IOCP_E_SOCKET;
    }
    if (ctx->sendBusy()) return HX_IOCP_E_BUSY;
    WSABUF buf = ctx->startSend(job);
    m_posts.prepare(m_clients, ctx, ctx->sendIo, &buf, 1);
    return 0;
}

// A send that found its client's send record busy costs nothing until that record comes free. A
// client whose waiting sends come to hold more than MAX_WAITING_SEND_BYTES is not reading what it
// is sent: it is released, so that its sends cannot take the memory that the process needs for
// every other client.
void JobThread::parkSend(FifoList<Job>::Node* node) {
    ClientContext* ctx = m_clients.find(node->value.socket);
    if (ctx == nullptr) {
        // Released meanwhile: the job runs again in turn and is refused.
        m_jobs.append(node);
        return;
    }
    std::size_t held = ctx->park(node);
    std::size_t bound = seam::waitingSendLimit();
    if (held > (bound != 0 ? bound : MAX_WAITING_SEND_BYTES)) {
        m_log.report(Msg::SlowReader, ctx->socket, held);
        m_clients.release(ctx->socket);
        return;
    }
    // The record may have come free since the send looked at it.
    if (ctx->sendIo->op == OP_IDLE) m_clients.markSendReady(ctx);
}

// The first waiting sends of every client whose record came free, in holds of at most as many
// posts as one hold can prepare.
void JobThread::sendParked() {
    // Read without the lock: a context marked ready after this read also wakes the job thread,
    // whose next pass sees it.
    if (!m_clients.sendsReady()) return;
    JobChain done;
    os::beginWakeupBatch();
    for (bool more = true; more;) {
        {
            os::Lock lock(m_clients.lock);
            more = postReadySends(done);
            postInHold();
        }
        postAfterHold();
    }
    os::endWakeupBatch();  // POSIX: the sends are performed here
    m_jobs.recycle(done);
}

// Posts the first waiting sends of every client whose record is free, as long as the hold's posts
// have room; their jobs go to `done`. True when the posts are full with clients still ready, which
// the next hold takes.
bool JobThread::postReadySends(JobChain& done) {
    ClientContext* ctx;
    while (!m_posts.full() && (ctx = m_clients.takeReadySend()) != nullptr) {
        DWORD count = 0;
        WSABUF one;
        WSABUF* bufs = ctx->startParked(done, one, &count);
        m_posts.prepare(m_clients, ctx, ctx->sendIo, bufs, count);
    }
    return m_clients.sendsReady();
}

}  // namespace iocp
