#include "ClientContext.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace iocp {

namespace {

// The first waiting send, moved to `done`.
Job& takeParked(ClientContext& ctx, JobChain& done) {
    auto* node = ctx.parked.takeHead();
    ctx.parkedBytes -= heldBytes(node->value);
    done.append(node);
    return node->value;
}

}  // namespace

void PerIO::end() {
    inFlight = 0;
    if (sendCount > 1) {
        for (DWORD i = 0; i < sendCount; ++i) delete[] sendBatch->bufs[i].buf;
        delete sendBatch;
    } else {
        delete[] sendData;
    }
    sendCount = 0;
    sendReported = 0;
    sendData = nullptr;
}

ClientContext* ClientContext::allocate(DWORD* code) {
    auto* ctx = static_cast<ClientContext*>(os::GlobalAlloc(GPTR, sizeof(ClientContext)));
    auto* key = static_cast<ClientKey*>(os::GlobalAlloc(GPTR, sizeof(ClientKey)));
    auto* sendIo = static_cast<PerIO*>(os::GlobalAlloc(GPTR, sizeof(PerIO)));
    auto* recvIo = static_cast<RecvIO*>(os::GlobalAlloc(GPTR, sizeof(RecvIO)));
    if (ctx != nullptr && key != nullptr && sendIo != nullptr && recvIo != nullptr) {
        ctx->key = key;
        ctx->sendIo = sendIo;
        ctx->recvIo = recvIo;
        return ctx;
    }
    *code = os::GetLastError();
    if (*code == 0) *code = ERROR_NOT_ENOUGH_MEMORY;  // failure reads as a non-zero code
    os::GlobalFree(key);
    os::GlobalFree(recvIo);
    os::GlobalFree(sendIo);
    os::GlobalFree(ctx);
    return nullptr;
}

void ClientContext::free() {
    sendIo->end();
    os::GlobalFree(key);
    os::GlobalFree(recvIo);
    os::GlobalFree(sendIo);
    os::GlobalFree(this);
}

void ClientContext::admit(SOCKET s, const sockaddr_in& peer, DWORD now, DWORD newSerial) {
    lastActive = now;
    key->peer = peer;
    key->socket = s;
    std::memset(recvIo, 0, sizeof *recvIo);
    recvIo->op = OP_RECV;
    sendIo->op = OP_IDLE;
    socket = s;
    serial = newSerial;
    sweepPending = 0;
}

bool ClientContext::reusable() const {
    return !recvIo->inFlight && !sendIo->inFlight && posts.load() == 0;
}

Job ClientContext::job(int type) {
    Job job = Job::make(type, socket);
    job.ctx = this;
    job.serial = serial;
    return job;
}

WSABUF ClientContext::startReceive() {
    recvIo->op = OP_RECV;
    std::memset(recvIo->buf, 0, sizeof recvIo->buf);
    return WSABUF{MAX_BUFFER_SIZE, recvIo->buf};
}

void ClientContext::endReceive() {
    std::memset(recvIo->buf, 0, MAX_BUFFER_SIZE);
    recvIo->op = OP_IDLE;
}

WSABUF ClientContext::startSend(Job& job) {
    sendIo->sendCount = 1;
    sendIo->sendReported = 0;
    sendIo->sendData = job.data;
    job.data = nullptr;
    sendIo->op = OP_SEND;
    return WSABUF{static_cast<unsigned long>(job.len), sendIo->sendData};
}

WSABUF* ClientContext::startParked(JobChain& done, WSABUF& one, DWORD* count) {
    *count = static_cast<DWORD>(std::min<std::size_t>(parked.count, MAX_SENDS_PER_WRITE));
    SendBatch* batch = *count > 1 ? new (std::nothrow) SendBatch : nullptr;
    if (batch == nullptr) {
        *count = 1;
        one = startSend(takeParked(*this, done));
        return &one;
    }
    for (DWORD i = 0; i < *count; ++i) {
        Job& job = takeParked(*this, done);
        batch->bufs[i] = WSABUF{static_cast<unsigned long>(job.len), job.data};
        job.data = nullptr;
    }
    sendIo->sendCount = static_cast<BYTE>(*count);
    sendIo->sendReported = 0;
    sendIo->sendBatch = batch;
    sendIo->op = OP_SEND;
    return batch->bufs;
}

std::size_t ClientContext::park(FifoList<Job>::Node* node) {
    // Should the send be moved back to the job list at the release, it is refused even if a new
    // client has the socket value by then.
    node->value.ctx = this;
    node->value.serial = serial;
    parked.append(node);
    parkedBytes += heldBytes(node->value);
    return parkedBytes;
}

bool ClientContext::leaveCloseToPosts() {
    unsigned before = posts.fetch_or(POST_CLOSE_LEFT);
    if ((before & ~POST_CLOSE_LEFT) != 0) return true;
    posts.store(0);
    return false;
}

void ClientContext::closeLeftSocket() {
    posts.store(0);
    os::closesocket(socket);
}

bool ClientContext::reportSent(SendCallback onSend, DWORD bytes) {
    PerIO& io = *sendIo;
    if (io.sendCount <= 1) {
        if (onSend != nullptr) onSend(socket, bytes);
        return true;
    }
    const WSABUF* bufs = io.sendBatch->bufs;
    DWORD left = bytes;
    bool whole = true;
    while (io.sendReported < io.sendCount && left > 0) {
        auto len = static_cast<DWORD>(bufs[io.sendReported].len);
        DWORD went = std::min(len, left);
        left -= went;
        whole = went == len;
        ++io.sendReported;
        if (onSend != nullptr) onSend(socket, went);
    }
    return whole && io.sendReported == io.sendCount;
}

void ClientContext::returnUnsent(JobQueue& jobs) {
    PerIO& io = *sendIo;
    if (io.op == OP_SEND && io.sendCount > 1) {
        for (DWORD i = std::max<DWORD>(io.sendReported, 1); i < io.sendCount; ++i) {
            Job unsent = job(JOB_SEND);
            unsent.len = static_cast<int>(io.sendBatch->bufs[i].len);
            jobs.push(unsent);  // its bytes stay with the record until the operation ends
        }
        io.sendReported = io.sendCount;
    }
    if (!parked.empty()) {
        jobs.appendChain(parked);
        parkedBytes = 0;
        jobs.signal();
    }
}

}  // namespace iocp
