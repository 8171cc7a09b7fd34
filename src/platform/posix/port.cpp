// The completion port: a queue of completion packets over an epoll set of its sockets.
//
// Threads in GetQueuedCompletionStatus(Ex) take queued packets first: one, or with the Ex call
// as many as are queued, up to its count; a request that they take they perform, but once a
// thread holds a packet it performs a few more at most and leaves the rest to the next thread.
// A packet posted with PostQueuedCompletionStatus is the last of a take: it is a message to one
// thread (the server's stop packet), which then takes nothing queued behind it. When the queue is
// empty one of them, the poller, waits in epoll_wait; the others wait on the condition variable.
// The poller performs the I/O that readiness allows itself and keeps the resulting packets for its
// own return, so a completion reaches a waiting thread without a hand-off between threads.
//
// WSARecv and WSASend perform no I/O: they queue a request for the socket, and the thread that
// takes the request performs the operations and returns their completion itself. So the system
// calls run on the port's threads, outside whatever locks the caller of WSASend holds.
//
// Every post (a request, PostQueuedCompletionStatus, operations aborted by closesocket or
// CancelIo) wakes one waiting thread, or the poller through its eventfd when nobody else waits;
// a thread that takes packets and leaves more behind wakes the next. The wake-up's system call
// is made after the port's mutex is released. Between
// BeginWakeupBatch and EndWakeupBatch a thread's posts wake nobody, and the requests it starts
// are kept: the end of a batch of requests for one or two sockets performs them on that thread
// (a larger one queues them), then queues their completions and wakes one thread for all of
// them. So at low load the job thread, which ends its batch outside the server's locks, makes
// the system calls of its receives and sends itself, and only their completions cross threads.
//
// Sockets are registered once, edge-triggered, when they are associated with the port; the
// event's data names the descriptor and the generation of its slot, so an event that outlives
// its socket is recognised and dropped.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "deadline.h"
#include "internal.h"

namespace native {
namespace detail {

namespace {
constexpr std::uint32_t kPortMagic = 0x504F5254;  // "PORT"
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};
constexpr int kEventBatch = 64;
// The most packets that one GetQueuedCompletionStatusEx hands out.
constexpr std::size_t kMaxEntriesTaken = 64;
// The requests that one take performs once it holds a packet to return: the ones behind them go
// to other threads, so that their system calls run beside the handling of what this one took.
constexpr int kRequestsPerTake = 4;
}  // namespace

// The wake-up that a post owes: a waiting thread's, or the poller's.
enum class Wake { None, Notify, Poller };

struct Port {
    std::uint32_t magic = kPortMagic;
    std::atomic<int> refs{1};  // the handle's, one per associated socket, one per caller inside
    int epfd = -1;
    int wakefd = -1;

    Mutex mutex ACQUIRED_AFTER(Slot::mutex);
    CondVar cond;
    // A ring buffer of `count` packets from `head`; its size is 0 or a power of two.
    std::vector<Packet> ring GUARDED_BY(mutex);
    std::size_t head GUARDED_BY(mutex) = 0;
    std::size_t count GUARDED_BY(mutex) = 0;
    int waiters GUARDED_BY(mutex) = 0;         // threads waiting on `cond`
    int wakesPending GUARDED_BY(mutex) = 0;    // of them, notified and not yet awake
    bool polling GUARDED_BY(mutex) = false;    // a thread is in epoll_wait
    bool wakeArmed GUARDED_BY(mutex) = false;  // wakefd was written and not yet drained
    bool closed GUARDED_BY(mutex) = false;

    void push(const Packet& packet) REQUIRES(mutex) {
        if (count == ring.size()) grow();
        ring[(head + count) & mask()] = packet;
        ++count;
    }
    bool requestFirst() const REQUIRES(mutex) { return ring[head].kind == PacketKind::Request; }
    Packet pop() REQUIRES(mutex) {
        Packet packet = ring[head];
        head = (head + 1) & mask();
        --count;
        return packet;
    }
    std::size_t mask() const REQUIRES(mutex) { return ring.size() - 1; }
    void grow() REQUIRES(mutex) {
        std::vector<Packet> larger(ring.empty() ? 64 : ring.size() * 2);
        for (std::size_t i = 0; i < count; ++i) larger[i] = ring[(head + i) & mask()];
        ring.swap(larger);
        head = 0;
    }
    // Wakes one thread for queued packets, unless one is already on its way. The system call is
    // left to the caller for after the mutex (finishWake): a thread woken with the mutex still
    // held would wake only to wait for it.
    [[nodiscard]] Wake wakeOne() REQUIRES(mutex) {
        if (waiters > wakesPending) {
            ++wakesPending;
            return Wake::Notify;
        }
        if (waiters == 0 && polling && !wakeArmed) {
            wakeArmed = true;
            return Wake::Poller;
        }
        return Wake::None;
    }
    void finishWake(Wake wake) EXCLUDES(mutex) {
        if (wake == Wake::Notify) {
            cond.notifyOne();
        } else if (wake == Wake::Poller) {
            std::uint64_t one = 1;
            ssize_t written = ::write(wakefd, &one, sizeof one);
            (void)written;
        }
    }
};

// Declared again where Port is complete, so that the analysis knows the lock that they take.
void postPackets(Port* port, const Packet* packets, std::size_t count) EXCLUDES(port->mutex);
void postRequest(Port* port, const Packet& request) EXCLUDES(port->mutex);

void retainPort(Port* port) {
    port->refs.fetch_add(1, std::memory_order_relaxed);
}

void releasePort(Port* port) {
    if (port->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ::close(port->epfd);
    ::close(port->wakefd);
    port->magic = 0;
    delete port;
}

namespace {

// The batch's end, no lock held. A batch that started requests for at most kPerformedAtEnd
// sockets performs them on the calling thread, in order, and queues their completions, whose
// wake-up is still owed: at low load that saves the wake-up of a port's thread for the system
// calls. A larger batch queues its requests for the port's threads, which perform them in
// parallel.
constexpr std::size_t kPerformedAtEnd = 2;

// A request that a batch started, with its port, retained until the request has been performed
// or queued.
struct KeptRequest {
    Port* port;
    int fd;
    std::uint32_t generation;
};

// The calling thread's batch: how deep its Begin/End calls nest, the requests it started (the
// first kPerformedAtEnd in `first`, the others in `more`, made by the thread's first batch that
// needs it and freed at the thread's end) and the port that it owes a wake-up (retained until the
// wake-up is made). Trivially destructible, so that the thread-local needs no guard. The batches
// of one or two sockets, the usual ones, need no heap: a thread that makes no larger one (the
// process's main thread among them, whose pthread keys are not run at its exit) allocates nothing.
struct WakeupBatch {
    int depth;
    std::size_t kept;
    KeptRequest first[kPerformedAtEnd];
    std::vector<KeptRequest>* more;
    Port* owed;
};
static_assert(std::is_trivially_destructible_v<WakeupBatch>);
OS_THREAD_LOCAL WakeupBatch t_batch;

// The calling thread's `more`, which a pthread key frees when the thread ends.
std::vector<KeptRequest>& moreRequests() {
    static pthread_key_t s_owner = [] {
        pthread_key_t key;
        pthread_key_create(&key, [](void* more) {
            delete static_cast<std::vector<KeptRequest>*>(more);
            t_batch.more = nullptr;
        });
        return key;
    }();
    if (t_batch.more == nullptr) {
        t_batch.more = new std::vector<KeptRequest>;
        pthread_setspecific(s_owner, t_batch.more);
    }
    return *t_batch.more;
}

void keepRequest(const KeptRequest& request) {
    std::size_t at = t_batch.kept++;
    if (at < kPerformedAtEnd)
        t_batch.first[at] = request;
    else
        moreRequests().push_back(request);
}

const KeptRequest& keptRequest(std::size_t at) {
    return at < kPerformedAtEnd ? t_batch.first[at] : (*t_batch.more)[at - kPerformedAtEnd];
}

// No port mutex held. Makes the wake-up that the calling thread's batch owes, if any.
void payOwedWakeup() {
    Port* port = t_batch.owed;
    if (port == nullptr) return;
    t_batch.owed = nullptr;
    Wake wake = Wake::None;
    {
        MutexLock lock(port->mutex);
        if (!port->closed && port->count > 0) wake = port->wakeOne();
    }
    port->finishWake(wake);
    releasePort(port);
}

// No port mutex held. True when the wake-up for a post to `port` is owed to the end of the
// calling thread's batch instead of made now.
bool oweWakeup(Port* port) {
    if (t_batch.depth == 0) return false;
    if (t_batch.owed != port) {
        payOwedWakeup();
        retainPort(port);
        t_batch.owed = port;
    }
    return true;
}

std::size_t performRequest(Port* port, const Packet& request, Packet* out) EXCLUDES(port->mutex);

void endBatchRequests() {
    bool perform = t_batch.kept <= kPerformedAtEnd;
    for (std::size_t i = 0; i < t_batch.kept; ++i) {
        const KeptRequest& kept = keptRequest(i);
        Packet request = Packet::request(kept.fd, kept.generation);
        if (perform) {
            Packet done[kMaxProgress];
            postPackets(kept.port, done, performRequest(kept.port, request, done));
        } else {
            postPackets(kept.port, &request, 1);
        }
        releasePort(kept.port);
    }
    if (t_batch.kept > kPerformedAtEnd) t_batch.more->clear();
    t_batch.kept = 0;
}

}  // namespace

void postRequest(Port* port, const Packet& request) {
    if (t_batch.depth > 0) {
        retainPort(port);
        keepRequest(KeptRequest{port, request.startFd, request.startGeneration});
        return;
    }
    postPackets(port, &request, 1);
}

void postPackets(Port* port, const Packet* packets, std::size_t count) {
    if (count == 0) return;
    bool owed = oweWakeup(port);
    Wake wake = Wake::None;
    {
        MutexLock lock(port->mutex);
        if (port->closed) return;  // a closed port drops what still completes on its sockets
        for (std::size_t i = 0; i < count; ++i) port->push(packets[i]);
        if (!owed) wake = port->wakeOne();
    }
    port->finishWake(wake);
}

bool watch(Port* port, Slot& slot, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<std::uint32_t>(fd) | (std::uint64_t{slot.generation} << 32);
    if (::epoll_ctl(port->epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    return errno == EEXIST && ::epoll_ctl(port->epfd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

namespace {

Port* portOf(HANDLE handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr || handle == INVALID_HANDLE_VALUE || port->magic != kPortMagic)
        return nullptr;
    return port;
}

Port* createPort() {
    Port* port = new (std::nothrow) Port;
    if (port == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    port->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    port->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (port->epfd < 0 || port->wakefd < 0 ||
        ::epoll_ctl(port->epfd, EPOLL_CTL_ADD, port->wakefd, &ev) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        if (port->epfd >= 0) ::close(port->epfd);
        if (port->wakefd >= 0) ::close(port->wakefd);
        delete port;
        return nullptr;
    }
    return port;
}

HANDLE associate(int fd, Port* port, ULONG_PTR key) {
    Slot* slot = slotAt(fd);
    if (slot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    MutexLock lock(slot->mutex);
    if (!slot->open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (slot->port != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a handle is associated with one port, once
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (!watch(port, *slot, fd)) {
        SetLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    retainPort(port);
    slot->port = port;
    slot->key = key;
    return port;
}

// No operation pending. Keeps the error that the socket reports (a reset) for the next WSARecv or
// WSASend, which would otherwise find only the end of the stream.
void keepSocketError(Slot& slot, int fd) REQUIRES(slot.mutex) {
    int err = 0;
    socklen_t len = sizeof err;
    if (slot.failure == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        slot.failure = err;
}

// Takes the request `request` off the queue (no lock held): performs the pending operations of
// its socket, unless that socket was closed since, and stores their completions in `out`;
// returns how many.
std::size_t performRequest(Port* port, const Packet& request, Packet* out) {
    Slot* slot = slotAt(request.startFd);
    MutexLock lock(slot->mutex);
    if (!slot->open || slot->generation != request.startGeneration || slot->port != port) return 0;
    slot->startQueued = false;
    return progress(*slot, request.startFd, out);
}

// The packets that one batch of readiness events gives at most.
constexpr std::size_t kPacketsPerPoll = kEventBatch * kMaxProgress;

// Applies one batch of readiness events; stores the resulting packets in `out`, which has room
// for kPacketsPerPoll, and returns how many.
std::size_t applyEvents(Port* port, const epoll_event* events, int n, Packet* out)
    EXCLUDES(port->mutex) {
    std::size_t stored = 0;
    for (int i = 0; i < n; ++i) {
        std::uint64_t token = events[i].data.u64;
        if (token == kWakeToken) {
            std::uint64_t value;
            ssize_t got = ::read(port->wakefd, &value, sizeof value);
            (void)got;
            MutexLock lock(port->mutex);
            port->wakeArmed = false;
            continue;
        }
        int fd = static_cast<int>(token & 0xFFFFFFFFu);
        Slot* slot = slotAt(fd);
        MutexLock lock(slot->mutex);
        if (!slot->open || slot->generation != static_cast<std::uint32_t>(token >> 32) ||
            slot->port != port)
            continue;
        std::uint32_t ready = events[i].events;
        if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) slot->readable = true;
        if (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) slot->peerShutdown = true;
        if (ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) slot->writable = true;
        if ((ready & EPOLLERR) && slot->recv.ov == nullptr && slot->send.ov == nullptr)
            keepSocketError(*slot, fd);
        stored += progress(*slot, fd, out + stored);
    }
    return stored;
}

// Performs the request just taken off the queue, with the port's mutex released meanwhile, and
// turns `packet` into the first completion that it gave; the others are queued. False when it
// gave none (the operations wait for readiness, or the socket was closed).
bool takeRequest(Port* port, Packet& packet) REQUIRES(port->mutex) {
    port->mutex.unlock();
    Packet done[kMaxProgress];
    std::size_t count = performRequest(port, packet, done);
    port->mutex.lock();
    if (count == 0 || port->closed) return false;
    packet = done[0];
    for (std::size_t i = 1; i < count; ++i) port->push(done[i]);
    return true;
}

}  // namespace
}  // namespace detail

using detail::Packet;
using detail::Port;

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD) {
    if (file == INVALID_HANDLE_VALUE) {
        if (existingPort != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return detail::createPort();
    }
    Port* port = detail::portOf(existingPort);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SOCKET s = reinterpret_cast<SOCKET>(file);
    return detail::associate(s > 0x7FFFFFFFu ? -1 : static_cast<int>(s), port, key);
}

namespace detail {
namespace {

// Takes up to `max` packets into `out`, waiting until `milliseconds` have passed for the first;
// returns how many, with `error` set when none. Requests are performed on the way, as many as
// come before the first packet and then up to kRequestsPerTake in all; a posted packet ends the
// take; a thread never waits while packets are queued.
std::size_t takeLocked(Port* port, Packet* out, std::size_t max, DWORD milliseconds, DWORD& error,
                       Wake& wake) REQUIRES(port->mutex) {
    // Fixed when the thread first finds nothing to take: a take that finds packets reads no clock.
    std::optional<Deadline> deadline;
    epoll_event events[kEventBatch];
    Packet ready[kPacketsPerPoll];
    std::size_t taken = 0;
    // The port's mutex is held through the loop but for the poll and a request's I/O.
    for (;;) {
        if (port->closed) {
            error = ERROR_ABANDONED_WAIT_0;
            return 0;
        }
        for (int requests = 0; port->count > 0 && taken < max;) {
            if (port->requestFirst() && taken > 0 && requests == kRequestsPerTake) break;
            Packet& packet = out[taken];
            packet = port->pop();
            if (packet.kind == PacketKind::Request) {
                ++requests;
                if (!takeRequest(port, packet)) continue;
            }
            ++taken;
            if (packet.kind == PacketKind::Posted)
                break;  // a message to one thread, which sees nothing behind it
        }
        if (taken > 0) {
            if (port->count > 0) wake = port->wakeOne();  // the rest are for somebody else
            return taken;
        }
        timespec now = monotonicNow();
        if (!deadline) deadline.emplace(milliseconds, now);
        int left = deadline->millisecondsLeft(now);
        if (!port->polling) {
            port->polling = true;
            port->mutex.unlock();
            // A signal ends the poll early (EINTR): it counts as a poll that found nothing, and
            // the next one waits only for what is left until the deadline.
            int n = ::epoll_wait(port->epfd, events, kEventBatch, left);
            std::size_t got = n > 0 ? applyEvents(port, events, n, ready) : 0;
            port->mutex.lock();
            port->polling = false;
            for (std::size_t i = 0; i < got; ++i) port->push(ready[i]);
            if (port->count == 0 && left == 0) {
                error = WAIT_TIMEOUT;
                wake = port->wakeOne();  // a waiting thread takes the poll on
                return 0;
            }
            continue;
        }
        if (left == 0) {
            error = WAIT_TIMEOUT;
            return 0;
        }
        ++port->waiters;
        port->cond.waitUntil(port->mutex, deadline->at());
        --port->waiters;
        if (port->wakesPending > 0) --port->wakesPending;
    }
}

// The packets of one wait of a thread of the port, how many; 0 with the last error set.
std::size_t takeFromPort(HANDLE handle, Packet* out, std::size_t max, DWORD milliseconds) {
    Port* port = portOf(handle);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    retainPort(port);
    DWORD error = 0;
    Wake wake = Wake::None;
    std::size_t taken;
    {
        MutexLock lock(port->mutex);
        taken = takeLocked(port, out, max, milliseconds, error, wake);
    }
    port->finishWake(wake);
    releasePort(port);
    if (taken == 0) SetLastError(error);
    return taken;
}

}  // namespace
}  // namespace detail

BOOL GetQueuedCompletionStatus(HANDLE handle, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** ov,
                               DWORD milliseconds) {
    *ov = nullptr;
    Packet packet{};
    if (detail::takeFromPort(handle, &packet, 1, milliseconds) == 0) return FALSE;
    *bytes = packet.bytes;
    *key = packet.key;
    *ov = packet.ov;
    if (packet.error != 0) {
        SetLastError(packet.error);
        return FALSE;
    }
    return TRUE;
}

BOOL GetQueuedCompletionStatusEx(HANDLE handle, OVERLAPPED_ENTRY* entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL) {
    *removed = 0;
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Packet packets[detail::kMaxEntriesTaken];
    std::size_t taken = detail::takeFromPort(
        handle, packets, std::min<std::size_t>(count, detail::kMaxEntriesTaken), milliseconds);
    if (taken == 0) return FALSE;
    for (std::size_t i = 0; i < taken; ++i) {
        const Packet& p = packets[i];
        entries[i] = OVERLAPPED_ENTRY{p.key, p.ov, p.error, p.bytes};
    }
    *removed = static_cast<ULONG>(taken);
    return TRUE;
}

void BeginWakeupBatch() {
    ++detail::t_batch.depth;
}

void EndWakeupBatch() {
    if (detail::t_batch.depth == 1) detail::endBatchRequests();
    if (--detail::t_batch.depth == 0) detail::payOwedWakeup();
}

BOOL PostQueuedCompletionStatus(HANDLE handle, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) {
    Port* port = detail::portOf(handle);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    detail::Wake wake;
    {
        detail::MutexLock lock(port->mutex);
        if (port->closed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        port->push(Packet::posted(bytes, key, ov));
        wake = port->wakeOne();
    }
    port->finishWake(wake);
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    Port* port = detail::portOf(handle);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        detail::MutexLock lock(port->mutex);
        if (port->closed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        port->closed = true;
        port->count = 0;
        port->cond.notifyAll();
        if (port->polling) {
            std::uint64_t one = 1;
            ssize_t written = ::write(port->wakefd, &one, sizeof one);
            (void)written;
        }
    }
    detail::releasePort(port);
    return TRUE;
}

}  // namespace native
