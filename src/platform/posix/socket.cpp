// Winsock calls on Linux sockets.
//
// The listening socket is blocking; accepted sockets are non-blocking, since all their I/O is
// overlapped and progressed by the completion port. A descriptor is never closed while a thread
// is blocked in accept on it, so the kernel cannot hand the value to a new socket that such a
// thread would then use.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"

namespace native {

using detail::kAdoptLock;
using detail::Mutex;
using detail::MutexLock;
using detail::Packet;
using detail::PendingOp;
using detail::Slot;
using detail::UniqueLock;

namespace {

std::atomic<int> g_startups{0};

constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAVERNOTSUPPORTED = 10092;

// A request that names a client by its socket value could otherwise reach the next client to
// connect: a closed socket's descriptor is pointed at /dev/null, out of use, until
// kRetiredDescriptors (posix.h) later sockets have been closed. The ring and the /dev/null
// descriptor are released when the socket library's last user leaves (WSACleanup), so that a
// module loaded and unloaded again holds nothing.
Mutex g_retiredMutex ACQUIRED_AFTER(Slot::mutex);
int g_retired[kRetiredDescriptors] GUARDED_BY(g_retiredMutex);
std::size_t g_retiredHead GUARDED_BY(g_retiredMutex) = 0;
std::size_t g_retiredCount GUARDED_BY(g_retiredMutex) = 0;
int g_nullFd GUARDED_BY(g_retiredMutex) = -1;

// Closes the socket behind fd and keeps the descriptor number out of use for a while.
void retireDescriptor(int fd) EXCLUDES(g_retiredMutex) {
    MutexLock lock(g_retiredMutex);
    if (g_nullFd < 0) g_nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int duplicated;
    do {
        duplicated = g_nullFd < 0 ? -1 : ::dup3(g_nullFd, fd, O_CLOEXEC);
    } while (duplicated < 0 && errno == EINTR);  // the close of fd's socket was interrupted
    if (duplicated < 0) {
        ::close(fd);
        return;
    }
    if (g_retiredCount == kRetiredDescriptors) {
        ::close(g_retired[g_retiredHead]);
        g_retired[g_retiredHead] = fd;
        g_retiredHead = (g_retiredHead + 1) % kRetiredDescriptors;
    } else {
        g_retired[(g_retiredHead + g_retiredCount) % kRetiredDescriptors] = fd;
        ++g_retiredCount;
    }
}

// Closes every retired descriptor and the /dev/null descriptor.
void releaseRetiredDescriptors() EXCLUDES(g_retiredMutex) {
    MutexLock lock(g_retiredMutex);
    for (; g_retiredCount > 0; --g_retiredCount) {
        ::close(g_retired[g_retiredHead]);
        g_retiredHead = (g_retiredHead + 1) % kRetiredDescriptors;
    }
    if (g_nullFd >= 0) ::close(g_nullFd);
    g_nullFd = -1;
}

bool ready() {
    if (g_startups.load(std::memory_order_relaxed) > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

int fdOf(SOCKET s) {
    return s > 0x7FFFFFFFu ? -1 : static_cast<int>(s);
}

Slot* slotOf(SOCKET s) {
    return detail::slotAt(fdOf(s));
}

// Takes the mutex of `slot` (null: none) and keeps it when the slot holds an open socket; false
// with WSAENOTSOCK set otherwise. The caller's guard adopts the mutex.
bool lockOpen(Slot* slot) TRY_ACQUIRE(true, slot->mutex) {
    if (slot != nullptr) {
        slot->mutex.lock();
        if (slot->open) return true;
        slot->mutex.unlock();
    }
    WSASetLastError(WSAENOTSOCK);
    return false;
}

// A number of the calling thread, never 0, that no other thread of the process has (until 2^32
// threads have asked): what an operation keeps of the thread that started it, in 4 bytes.
std::uint32_t threadNumber() {
    static std::atomic<std::uint32_t> s_last{0};
    OS_THREAD_LOCAL std::uint32_t t_number = 0;
    if (t_number == 0) t_number = s_last.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_number;
}

int fail(int err) {
    WSASetLastError(wsaErrorFromErrno(err));
    return SOCKET_ERROR;
}

// Takes the caller's buffers into `op`, which has none under way; 0, or the Winsock code of a
// refusal (the bytes would not fit a completion's count, or no memory for a gather's array).
int capture(PendingOp& op, const WSABUF* bufs, DWORD count) {
    std::uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) total += bufs[i].len;
    if (total > 0xFFFFFFFFu) return WSAEINVAL;
    if (count == 1) {
        op.buf = bufs[0].buf;
    } else {
        op.gather = new (std::nothrow) WSABUF[count];
        if (op.gather == nullptr) return WSAENOBUFS;
        std::copy(bufs, bufs + count, op.gather);
    }
    op.count = count;
    op.len = static_cast<DWORD>(total);
    op.done = 0;
    return 0;
}

// Starts the overlapped operation `op` of `slot`, releasing the slot's mutex before any post to
// the port. A failure that the slot already knows (a reset seen) is the call's result, with no
// packet, as on Windows. Otherwise the operation is left pending and its I/O is performed by a
// thread in GetQueuedCompletionStatus (the one that takes the request queued here, or the poller
// when readiness comes), or by the calling thread at the end of its wake-up batch. Its completion
// is always a packet on the port, never the call's result. A socket with no port performs its
// I/O here, and the call succeeds when that completed it.
int startOp(Slot& slot, SOCKET s, PendingOp& op, const WSABUF* bufs, DWORD count, OVERLAPPED* ov,
            DWORD* transferred) RELEASE(slot.mutex) {
    UniqueLock lock(slot.mutex, kAdoptLock);
    if (op.ov != nullptr) {
        // One receive and one send at a time per socket: all that the server posts.
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    if (slot.failure != 0) return fail(slot.failure);
    int captured = capture(op, bufs, count);
    if (captured != 0) {
        WSASetLastError(captured);
        return SOCKET_ERROR;
    }
    op.ov = ov;
    op.issuer = threadNumber();
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
    detail::Port* port = slot.port;
    if (port == nullptr) {
        Packet done[detail::kMaxProgress];
        std::size_t count = detail::progress(slot, fdOf(s), done);
        lock.unlock();
        for (std::size_t i = 0; i < count; ++i) {
            if (done[i].ov != ov) continue;
            if (done[i].error != 0) return fail(done[i].cause);
            if (transferred != nullptr) *transferred = done[i].bytes;
            return 0;
        }
        WSASetLastError(WSA_IO_PENDING);
        return SOCKET_ERROR;
    }
    // Without readiness the next edge performs the operation; one request serves both.
    bool ready = &op == &slot.recv ? slot.readable : slot.writable;
    Packet request = Packet::request(fdOf(s), slot.generation);
    bool queue = ready && !slot.startQueued;
    if (queue) {
        slot.startQueued = true;
        detail::retainPort(port);
    }
    lock.unlock();
    if (queue) {
        detail::postRequest(port, request);
        detail::releasePort(port);
    }
    WSASetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
    if ((version & 0xFF) < 1 || version == 0x0001) return WSAVERNOTSUPPORTED;
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
        std::strcpy(data->szDescription, "WinSock 2.0");
        std::strcpy(data->szSystemStatus, "Running");
    }
    g_startups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int count = g_startups.load();
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) {
        releaseRetiredDescriptors();
        detail::releaseSlots();
    }
    if (count > 0) return 0;
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
}

SOCKET WSASocket(int af, int type, int protocol, void*, unsigned, DWORD) {
    if (!ready()) return INVALID_SOCKET;
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail(errno);
        return INVALID_SOCKET;
    }
    detail::openSlot(fd);
    return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* addr, int len) {
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) return SOCKET_ERROR;
    MutexLock lock(slot->mutex, kAdoptLock);
    // As on Windows, connections of an earlier listener left in TIME_WAIT do not hold the port;
    // a socket that listens on it still does (Linux refuses that even with SO_REUSEADDR).
    int on = 1;
    ::setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fdOf(s), addr, static_cast<socklen_t>(len)) != 0) return fail(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) return SOCKET_ERROR;
    MutexLock lock(slot->mutex, kAdoptLock);
    if (::listen(fdOf(s), backlog) != 0) return fail(errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* len) {
    if (!ready()) return INVALID_SOCKET;
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) return INVALID_SOCKET;
    UniqueLock lock(slot->mutex, kAdoptLock);
    ++slot->blockedCallers;
    lock.unlock();

    socklen_t addrLen = len != nullptr ? static_cast<socklen_t>(*len) : 0;
    int fd;
    do {
        fd = ::accept4(fdOf(s), addr, len != nullptr ? &addrLen : nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int err = errno;

    lock.lock();
    --slot->blockedCallers;
    bool closed = !slot->open;
    if (closed && slot->blockedCallers == 0 && slot->closeDeferred) {
        retireDescriptor(fdOf(s));
        slot->closeDeferred = false;
    }
    lock.unlock();

    if (closed) {
        if (fd >= 0) ::close(fd);
        WSASetLastError(WSAEINTR);  // a blocking call interrupted by closesocket
        return INVALID_SOCKET;
    }
    if (fd < 0) {
        fail(err);
        return INVALID_SOCKET;
    }
    if (len != nullptr) *len = static_cast<int>(addrLen);
    detail::openSlot(fd);
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) return SOCKET_ERROR;
    UniqueLock lock(slot->mutex, kAdoptLock);
    slot->open = false;
    ++slot->generation;  // readiness events still in flight for this socket are now stale
    Packet aborted[2];
    std::size_t count = 0;
    for (PendingOp* op : {&slot->recv, &slot->send})
        if (op->ov != nullptr)
            aborted[count++] = detail::completeOp(*slot, *op, 0, ERROR_OPERATION_ABORTED, 0);
    detail::Port* port = slot->port;
    slot->port = nullptr;
    if (slot->blockedCallers > 0) {
        // Wakes the threads blocked in accept; the last of them closes the descriptor.
        ::shutdown(fdOf(s), SHUT_RDWR);
        slot->closeDeferred = true;
    } else {
        retireDescriptor(fdOf(s));  // under the slot mutex: a successor waits for the slot's reset
    }
    lock.unlock();
    if (port != nullptr) {
        detail::postPackets(port, aborted, count);
        detail::releasePort(port);
    }
    return 0;
}

int shutdown(SOCKET s, int how) {
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) return SOCKET_ERROR;
    MutexLock lock(slot->mutex, kAdoptLock);
    if (::shutdown(fdOf(s), how) != 0) return fail(errno);
    return 0;
}

namespace {

// Checks the arguments of an overlapped call and starts the operation `which` of s.
// A receive takes one buffer, all that the server posts; a send any number (a gather write).
int startOverlapped(SOCKET s, WSABUF* bufs, DWORD count, OVERLAPPED* ov, DWORD* transferred,
                    PendingOp Slot::*which) {
    DWORD maxCount = which == &Slot::recv ? 1 : 0xFFFFFFFFu;
    if (count == 0 || count > maxCount || bufs == nullptr || ov == nullptr) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) return SOCKET_ERROR;
    return startOp(*slot, s, slot->*which, bufs, count, ov, transferred);
}

}  // namespace

int WSARecv(SOCKET s, WSABUF* bufs, DWORD count, DWORD* received, DWORD* flags, OVERLAPPED* ov,
            void*) {
    if (flags != nullptr) *flags = 0;
    return startOverlapped(s, bufs, count, ov, received, &Slot::recv);
}

int WSASend(SOCKET s, WSABUF* bufs, DWORD count, DWORD* sent, DWORD, OVERLAPPED* ov, void*) {
    return startOverlapped(s, bufs, count, ov, sent, &Slot::send);
}

char* inet_ntoa(in_addr addr) {
    return ::inet_ntoa(addr);
}

BOOL CancelIo(HANDLE handle) {
    SOCKET s = reinterpret_cast<SOCKET>(handle);
    Slot* slot = slotOf(s);
    if (!lockOpen(slot)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    UniqueLock lock(slot->mutex, kAdoptLock);
    Packet cancelled[2];
    std::size_t count = 0;
    std::uint32_t self = threadNumber();
    for (PendingOp* op : {&slot->recv, &slot->send})
        if (op->ov != nullptr && op->issuer == self)
            cancelled[count++] = detail::completeOp(*slot, *op, 0, ERROR_OPERATION_ABORTED, 0);
    detail::Port* port = slot->port;
    if (port != nullptr && count > 0) detail::retainPort(port);
    lock.unlock();
    if (port != nullptr && count > 0) {
        detail::postPackets(port, cancelled, count);
        detail::releasePort(port);
    }
    return TRUE;
}

}  // namespace native
