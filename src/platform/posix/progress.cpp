// The progress of a socket's pending receive and send: the system calls that its readiness
// allows, and the completions that they give.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "internal.h"

namespace native {

namespace detail {

Packet completeOp(Slot& slot, PendingOp& op, DWORD bytes, DWORD error, int cause) {
    Packet packet = Packet::completion(bytes, slot.key, op.ov, error, cause);
    op.ov->Internal = error == 0 ? 0 : (0xC0000000u | error);
    op.ov->InternalHigh = bytes;
    if (op.count > 1) delete[] op.gather;
    op = {};
    return packet;
}

namespace {

// Completes `op` with the failure `err` of its system call. A failure of the connection is kept
// for the calls that come later; EPIPE is not one of its own (it follows a failure already kept,
// or this side's shutdown).
Packet failOp(Slot& slot, PendingOp& op, int err) REQUIRES(slot.mutex) {
    if (slot.failure == 0 && err != EPIPE) slot.failure = err;
    return completeOp(slot, op, op.done, completionErrorFromErrno(err), err);
}

// Buffers that one sendmsg call takes: a gather send with more goes out in several calls.
constexpr DWORD kIovecsPerCall = 64;

// One system call for what `op` has not sent yet: a send of one buffer, or a sendmsg from the
// buffer that op.done falls in; *offered receives the bytes it offered the kernel.
ssize_t sendRest(int fd, const PendingOp& op, std::size_t* offered) {
    if (op.count == 1) {
        *offered = op.len - op.done;
        return ::send(fd, op.buf + op.done, *offered, MSG_NOSIGNAL);
    }
    const WSABUF* bufs = op.gather;
    DWORD index = 0;
    DWORD skip = op.done;
    while (index < op.count && skip >= bufs[index].len) skip -= bufs[index++].len;
    iovec iov[kIovecsPerCall];
    std::size_t n = 0;
    *offered = 0;
    for (; index < op.count && n < kIovecsPerCall; ++index, ++n, skip = 0) {
        iov[n] = {bufs[index].buf + skip, bufs[index].len - skip};
        *offered += iov[n].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

}  // namespace

std::size_t progress(Slot& slot, int fd, Packet* out) {
    std::size_t count = 0;
    PendingOp& rx = slot.recv;
    while (rx.ov != nullptr && slot.readable) {
        ssize_t n = ::recv(fd, rx.buf, rx.len, 0);
        if (n >= 0) {
            // A short read emptied the receive buffer; the next arrival raises a new edge,
            // unless the end of the stream has already arrived behind the data.
            if (n > 0 && static_cast<DWORD>(n) < rx.len && !slot.peerShutdown)
                slot.readable = false;
            out[count++] = completeOp(slot, rx, static_cast<DWORD>(n), 0, 0);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            slot.readable = false;
        } else if (errno != EINTR) {
            out[count++] = failOp(slot, rx, errno);
        }
    }
    PendingOp& tx = slot.send;
    while (tx.ov != nullptr && slot.writable) {
        std::size_t offered = 0;
        ssize_t n = sendRest(fd, tx, &offered);
        if (n >= 0) {
            tx.done += static_cast<DWORD>(n);
            if (tx.done == tx.len)
                out[count++] = completeOp(slot, tx, tx.len, 0, 0);
            else if (static_cast<std::size_t>(n) < offered)
                slot.writable = false;  // the kernel took less: wait for room
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            slot.writable = false;
        } else if (errno != EINTR) {
            out[count++] = failOp(slot, tx, errno);
        }
    }
    return count;
}

}  // namespace detail
}  // namespace native
