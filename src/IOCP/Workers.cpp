#include "Workers.h"

#include <utility>

namespace iocp {

void Workers::reset() {
    m_started = 0;
    m_nextIndex.store(0);
}

bool Workers::startOne() {
    os::Thread* thread = os::startThread(threadProc, this, "iocp-worker");
    if (thread == nullptr) return false;
    m_threads[m_started++] = thread;
    return true;
}

void Workers::stop() {
    HANDLE port = m_port.load();
    for (int i = 0; i < m_started; ++i) {
        // A port out of memory takes the packet a little later.
        while (!os::PostQueuedCompletionStatus(port, STOP_PACKET_BYTES, 0, nullptr))
            os::Sleep(IDLE_WAIT_MS);
    }
    for (int i = 0; i < m_started; ++i) os::joinThread(std::exchange(m_threads[i], nullptr));
}

UINT Workers::threadProc(void* param) {
    auto* self = static_cast<Workers*>(param);
    InRole inRole(self->role);
    self->run();
    return THREAD_EXIT_CODE;
}

// Each wait takes up to COMPLETIONS_PER_HOLD packets, and they are handled in the order taken under
// one hold of the client lock. A stop packet is the last of its wait (the port ends a take at a
// posted packet), so a worker that ends has handled what came before its stop and nothing behind.
void Workers::run() {
    int index = m_nextIndex.fetch_add(1);
    DWORD wait = m_clients.survivalTime();
    os::Completion taken[COMPLETIONS_PER_HOLD];
    for (bool stop = false; !stop;) {
        ULONG count = os::takeCompletions(m_port.load(), taken, wait);
        JobQueue::WakeHold hold(m_jobs);
        os::Lock lock(m_clients.lock);
        for (ULONG i = 0; i < count && !stop; ++i) {
            stop = isStop(taken[i]);
            if (!stop) handleWakeup(taken[i]);
        }
        if (!stop) wait = m_clients.sweepIfDue();
    }
    m_log.report(Msg::WorkerExit, index);
}

bool Workers::isStop(const os::Completion& c) {
    return c.ok && c.bytes == STOP_PACKET_BYTES;
}

// One wake-up of the wait, stop packets excepted. Whatever the row that acts, a completion of one
// of our records ends that record's operation; the record keeps its write's bytes until the row
// has acted, since the send callbacks read their lengths there.
void Workers::handleWakeup(const os::Completion& c) {
    auto* io = reinterpret_cast<PerIO*>(c.ov);
    actOnWakeup(c.ok, c.code, c.bytes, c.key, io);
    if (io != nullptr) io->end();
}

// The first row of the table whose condition holds acts.
void Workers::actOnWakeup(BOOL ok, DWORD code, DWORD bytes, ULONG_PTR key, PerIO* io) {
    if (!ok && code == WAIT_TIMEOUT) return;  // the sweep's request follows every wake-up
    if (!ok) {
        m_log.report(Msg::IoFailed, code);
        // A client whose receive or send failed (the peer reset) would otherwise stay until the
        // sweep, or for ever with its sends waiting for a record that never comes free.
        if (ClientContext* ctx =
                key != 0 && io != nullptr ? m_clients.currentContext(key, io) : nullptr)
            m_clients.release(ctx->socket);
    } else if (bytes == 0 && key != 0 && io != nullptr) {
        // The end of the stream (or a send of nothing): the peer closed the connection.
        if (ClientContext* ctx = m_clients.currentContext(key, io)) m_clients.release(ctx->socket);
    } else if (bytes == 0) {
        m_log.report(Msg::UnknownNullIo);
    } else if (static_cast<std::int32_t>(bytes) <= 0 || key == 0 || io == nullptr) {
        m_log.report(Msg::Unknown);
    } else if (ClientContext* ctx = m_clients.currentContext(key, io)) {
        // A completion of a client released meanwhile is dropped: the host has had its disconnect
        // callback, and the socket value may already name a new client.
        if (io->op == OP_RECV && io == ctx->recvIo)
            completeReceive(ctx, bytes);
        else if (io->op == OP_SEND)
            completeSend(ctx, bytes);
    }
}

// The receive callback reads the block; the client's next receive is queued.
void Workers::completeReceive(ClientContext* ctx, DWORD bytes) {
    m_clients.noteActive(ctx, os::GetTickCount());
    if (RecvCallback onRecv = m_callbacks.onRecv.load())
        onRecv(ctx->socket, ctx->recvIo->buf, bytes);
    ctx->endReceive();
    m_jobs.push(ctx->job(JOB_RECV));
}

// The write's send callbacks; a write that left a gap in the stream releases the client, which
// refuses the requests it did not reach. The job thread hears of the free record only when a send
// waits for it.
void Workers::completeSend(ClientContext* ctx, DWORD bytes) {
    if (!ctx->reportSent(m_callbacks.onSend.load(), bytes)) m_clients.release(ctx->socket);
    ctx->sendIo->op = OP_IDLE;
    if (m_clients.markSendReady(ctx)) m_jobs.signal();
}

}  // namespace iocp
