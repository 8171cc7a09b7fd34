// The completion port: a queue of completion packets over an epoll set of its sockets.
//
// Threads in GetQueuedCompletionStatus take queued packets first. When the queue is empty one of
// them, the poller, waits in epoll_wait; the others wait on the condition variable. The poller
// performs the I/O that readiness allows itself and keeps one resulting packet for its own
// return, so a completion reaches a waiting thread without a hand-off between threads. Packets
// posted from outside (PostQueuedCompletionStatus, operations completed in the call that started
// them, operations aborted by closesocket or CancelIo) wake a waiting thread, or the poller
// through its eventfd when nobody else waits.
//
// Sockets are registered once, edge-triggered, when they are associated with the port; the
// event's data names the descriptor and the generation of its slot, so an event that outlives
// its socket is recognised and dropped.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "internal.h"

namespace native {
namespace detail {

namespace {
constexpr std::uint32_t kPortMagic = 0x504F5254;  // "PORT"
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};
constexpr int kEventBatch = 64;
}  // namespace

struct Port {
    std::uint32_t magic = kPortMagic;
    std::atomic<int> refs{1};  // the handle's, one per associated socket, one per caller inside
    int epfd = -1;
    int wakefd = -1;

    std::mutex mutex;  // guards everything below
    std::condition_variable cond;
    std::vector<Packet> ring;  // a ring buffer of `count` packets from `head`
    std::size_t head = 0;
    std::size_t count = 0;
    int waiters = 0;         // threads waiting on `cond`
    bool polling = false;    // a thread is in epoll_wait
    bool wakeArmed = false;  // wakefd was written and not yet drained
    bool closed = false;

    void push(const Packet& packet) {
        if (count == ring.size()) grow();
        ring[(head + count) % ring.size()] = packet;
        ++count;
    }
    Packet pop() {
        Packet packet = ring[head];
        head = (head + 1) % ring.size();
        --count;
        return packet;
    }
    void grow() {
        std::vector<Packet> larger(ring.empty() ? 64 : ring.size() * 2);
        for (std::size_t i = 0; i < count; ++i) larger[i] = ring[(head + i) % ring.size()];
        ring.swap(larger);
        head = 0;
    }
    // Mutex held. Wakes one thread for newly queued packets.
    void wakeOne() {
        if (waiters > 0) {
            cond.notify_one();
        } else if (polling && !wakeArmed) {
            wakeArmed = true;
            std::uint64_t one = 1;
            ssize_t written = ::write(wakefd, &one, sizeof one);
            (void)written;
        }
    }
};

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

void postPackets(Port* port, const Packet* packets, std::size_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(port->mutex);
    if (port->closed) return;  // a closed port drops what still completes on its sockets
    for (std::size_t i = 0; i < count; ++i) port->push(packets[i]);
    for (std::size_t i = 0; i < count; ++i) port->wakeOne();
}

bool watch(Port* port, int fd, std::uint32_t generation) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<std::uint32_t>(fd) | (std::uint64_t{generation} << 32);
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
    std::lock_guard<std::mutex> lock(slot->mutex);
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
    if (!watch(port, fd, slot->generation)) {
        SetLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    retainPort(port);
    slot->port = port;
    slot->key = key;
    return port;
}

// Applies one batch of readiness events; stores the resulting packets in `out`.
void applyEvents(Port* port, const epoll_event* events, int n, std::vector<Packet>& out) {
    for (int i = 0; i < n; ++i) {
        std::uint64_t token = events[i].data.u64;
        if (token == kWakeToken) {
            std::uint64_t value;
            ssize_t got = ::read(port->wakefd, &value, sizeof value);
            (void)got;
            std::lock_guard<std::mutex> lock(port->mutex);
            port->wakeArmed = false;
            continue;
        }
        int fd = static_cast<int>(token & 0xFFFFFFFFu);
        Slot* slot = slotAt(fd);
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->open || slot->generation != static_cast<std::uint32_t>(token >> 32) ||
            slot->port != port)
            continue;
        std::uint32_t ready = events[i].events;
        if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) slot->readable = true;
        if (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) slot->peerShutdown = true;
        if (ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) slot->writable = true;
        Packet done[kMaxProgress];
        std::size_t count = progress(*slot, fd, done);
        out.insert(out.end(), done, done + count);
    }
}

using Clock = std::chrono::steady_clock;

int millisecondsLeft(DWORD timeout, Clock::time_point deadline) {
    if (timeout == INFINITE) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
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

BOOL GetQueuedCompletionStatus(HANDLE handle, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** ov,
                               DWORD milliseconds) {
    *ov = nullptr;
    Port* port = detail::portOf(handle);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    detail::retainPort(port);
    auto deadline = detail::Clock::now() + std::chrono::milliseconds(milliseconds);
    thread_local std::vector<Packet> t_ready;
    epoll_event events[detail::kEventBatch];

    std::unique_lock<std::mutex> lock(port->mutex);
    Packet packet{};
    bool got = false;
    DWORD error = 0;
    for (;;) {
        if (port->count > 0) {
            packet = port->pop();
            got = true;
            break;
        }
        if (port->closed) {
            error = ERROR_ABANDONED_WAIT_0;
            break;
        }
        int left = detail::millisecondsLeft(milliseconds, deadline);
        if (!port->polling) {
            port->polling = true;
            lock.unlock();
            int n;
            do {
                n = ::epoll_wait(port->epfd, events, detail::kEventBatch, left);
            } while (n < 0 && errno == EINTR);
            t_ready.clear();
            if (n > 0) detail::applyEvents(port, events, n, t_ready);
            lock.lock();
            port->polling = false;
            for (const Packet& p : t_ready) port->push(p);
            // Hand the poll on: one packet is ours, the rest (or the epoll set) go to others.
            if (port->waiters > 0 && (port->count > 1 || port->count == 0)) port->cond.notify_one();
            if (port->count > 0) continue;
            if (left == 0) {
                error = WAIT_TIMEOUT;
                break;
            }
            continue;
        }
        if (left == 0) {
            error = WAIT_TIMEOUT;
            break;
        }
        ++port->waiters;
        if (left < 0)
            port->cond.wait(lock);
        else
            port->cond.wait_until(lock, deadline);
        --port->waiters;
    }
    lock.unlock();
    detail::releasePort(port);

    if (!got) {
        SetLastError(error);
        return FALSE;
    }
    *bytes = packet.bytes;
    *key = packet.key;
    *ov = packet.ov;
    if (packet.error != 0) {
        SetLastError(packet.error);
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE handle, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) {
    Port* port = detail::portOf(handle);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(port->mutex);
    if (port->closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    port->push(Packet{bytes, key, ov, 0, 0});
    port->wakeOne();
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    Port* port = detail::portOf(handle);
    if (port == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(port->mutex);
        if (port->closed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        port->closed = true;
        port->count = 0;
        port->cond.notify_all();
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
