// The platform seam: the one header through which the server reaches the operating system.
//
// `native` is the platform itself: the real Win32 and Winsock 2 API on Windows (win32/win32.h),
// our own layer with the same calls, results and error codes on POSIX (posix/posix.h). `os` is
// what the server calls: a thin forwarder over `native` that lets a test make each call with a
// failure path fail with a chosen code, freeze the tick clock, and capture the trace.
#pragma once

#if defined(_WIN32)
#include "win32/win32.h"
#else
#include "posix/posix.h"
#endif

#include <cstdint>

#include "annotations.h"
#include "lockowner.h"
#include "testseam.h"

namespace os {

using native::Event;
using native::Thread;
using native::ThreadProc;

using native::awaitAbortedIo;
using native::detachThread;
using native::isCurrentThread;
using native::joinThread;
using native::retireAtUnload;

using native::CancelIo;
using native::CloseHandle;
using native::closesocket;
using native::GetLastError;
using native::GlobalFree;
using native::inet_ntoa;
using native::PostQueuedCompletionStatus;
using native::ReleaseFreeMemory;
using native::SetLastError;
using native::Sleep;
using native::WSACleanup;
using native::WSAGetLastError;

// Between the two calls (they nest) the receives, sends and closes that the calling thread starts
// wake no thread of the completion port; the end makes one wake-up for all of them, and on POSIX
// performs the receives and sends itself (native::EndWakeupBatch; nothing on Windows).
inline void beginWakeupBatch() {
    native::BeginWakeupBatch();
}
inline void endWakeupBatch() {
    native::EndWakeupBatch();
}

// A critical section, a capability of the thread-safety analysis. With assertions on (no NDEBUG:
// the debug and sanitizer builds, and the mingw64 test build) it knows the thread that holds it,
// so that code that must run with it held says so executably, too.
class CAPABILITY("mutex") CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void lock() ACQUIRE() {
        m_native.lock();
        m_owner.taken();
    }
    void unlock() RELEASE() {
        m_owner.released();
        m_native.unlock();
    }
    // Ends the process with the caller's place when the calling thread does not hold the lock.
    void assertLocked(IOCP_CALLER_PLACE) const ASSERT_CAPABILITY(this) {
        m_owner.check(CodePlace{file, line, function});
    }

private:
    native::CriticalSection m_native;
    native::LockOwner m_owner;
};

// Holds a critical section for the lifetime of the guard.
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(CriticalSection& cs) ACQUIRE(cs) : m_cs(cs) { m_cs.lock(); }
    ~Lock() RELEASE() { m_cs.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CriticalSection& m_cs;
};

inline int WSAStartup(WORD version, WSADATA* data) {
    std::uint32_t code;
    if (seam::fails(seam::Call::WSAStartup, &code)) return static_cast<int>(code);
    return native::WSAStartup(version, data);
}

inline SOCKET WSASocket(int af, int type, int protocol, DWORD flags) {
    std::uint32_t code;
    if (seam::fails(seam::Call::WSASocket, &code)) {
        native::WSASetLastError(static_cast<int>(code));
        return INVALID_SOCKET;
    }
    return native::WSASocket(af, type, protocol, nullptr, 0, flags);
}

inline int bind(SOCKET s, const sockaddr_in& addr) {
    std::uint32_t code;
    if (seam::fails(seam::Call::Bind, &code)) {
        native::WSASetLastError(static_cast<int>(code));
        return SOCKET_ERROR;
    }
    return native::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

inline int listen(SOCKET s, int backlog) {
    std::uint32_t code;
    if (seam::fails(seam::Call::Listen, &code)) {
        native::WSASetLastError(static_cast<int>(code));
        return SOCKET_ERROR;
    }
    return native::listen(s, backlog);
}

inline SOCKET accept(SOCKET s, sockaddr_in* peer, int* len) {
    SOCKET accepted = native::accept(s, reinterpret_cast<sockaddr*>(peer), len);
    std::uint32_t code;
    if (accepted != INVALID_SOCKET && seam::fails(seam::Call::Accept, &code)) {
        // The connection was taken from the backlog; failing it means dropping it.
        native::closesocket(accepted);
        native::WSASetLastError(static_cast<int>(code));
        return INVALID_SOCKET;
    }
    return accepted;
}

inline HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key,
                                     DWORD threads) {
    std::uint32_t code;
    seam::Call call =
        file == INVALID_HANDLE_VALUE ? seam::Call::CreatePort : seam::Call::AssociatePort;
    if (seam::fails(call, &code)) {
        native::SetLastError(code);
        return nullptr;
    }
    return native::CreateIoCompletionPort(file, existingPort, key, threads);
}

// One packet taken off a completion port, as GetQueuedCompletionStatus returns it: `ok` FALSE
// with `code` for a failed operation, or with `ov` null for a wait that took nothing.
struct Completion {
    BOOL ok;
    DWORD code;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
};

// The packets that one wait takes (on POSIX those that the port holds at once, up to N; on
// Windows one), waiting up to `milliseconds` for the first; how many it put in `out`, at least
// one (a wait that took nothing is one).
template <ULONG N>
ULONG takeCompletions(HANDLE port, Completion (&out)[N], DWORD milliseconds) {
    std::uint32_t code;
    if (seam::fails(seam::Call::GetQueued, &code)) {
        out[0] = Completion{FALSE, code, 0, 0, nullptr};
        return 1;
    }
    if (std::uint32_t limit = seam::waitLimit(); limit != 0 && milliseconds > limit)
        milliseconds = limit;
    OVERLAPPED_ENTRY entries[N];
    ULONG taken = 0;
    BOOL ok = native::takeQueuedCompletions(port, entries, N, &taken, milliseconds);
    DWORD error = ok ? 0 : native::GetLastError();
    if (seam::held(seam::Hold::Completions)) seam::waitForRelease(seam::Hold::Completions);
    if (!ok) {
        out[0] = Completion{FALSE, error, 0, 0, nullptr};
        return 1;
    }
    for (ULONG i = 0; i < taken; ++i) {
        const OVERLAPPED_ENTRY& entry = entries[i];
        auto failure = static_cast<DWORD>(entry.Internal);
        Completion& c = out[i];
        c = Completion{failure == 0, failure, entry.dwNumberOfBytesTransferred,
                       entry.lpCompletionKey, entry.lpOverlapped};
        // A write that the system took only in part (a stream socket's write completes whole
        // or fails, so only the seam makes one).
        if (c.ok && c.ov != nullptr && seam::fails(seam::Call::ShortCompletion, &code) &&
            c.bytes > code)
            c.bytes = code;
    }
    return taken;
}

// A point where a test may stop the calling thread (seam::Hold); with no hold set, one load.
inline void holdPoint(seam::Hold point) {
    if (seam::held(point)) seam::waitForRelease(point);
}

// When the job thread makes the receives and sends that it prepared under a lock (the server's
// PostBatch): at the end of the hold where the calls only record the operation (POSIX), where
// they cost less than beside the threads that wait for the lock; after the hold where they start
// the I/O (Windows), where a test may also stop the thread before each call. Each makes calls
// until one needs the lock again, and says so (Posts::makeUntilSettle); the other is a no-op.
template <class Posts>
bool makePostsInHold(Posts& posts) {
    if constexpr (native::POST_CALLS_DO_IO)
        return false;
    else
        return posts.makeUntilSettle([] {});
}

template <class Posts>
bool makePostsAfterHold(Posts& posts) {
    if constexpr (native::POST_CALLS_DO_IO)
        return posts.makeUntilSettle([] { holdPoint(seam::Hold::Posts); });
    else
        return false;
}

inline int WSARecv(SOCKET s, WSABUF* buf, DWORD* received, DWORD* flags, OVERLAPPED* ov) {
    std::uint32_t code;
    if (seam::fails(seam::Call::WSARecv, &code)) {
        native::WSASetLastError(static_cast<int>(code));
        return SOCKET_ERROR;
    }
    return native::WSARecv(s, buf, 1, received, flags, ov, nullptr);
}

inline int WSASend(SOCKET s, WSABUF* bufs, DWORD count, DWORD* sent, OVERLAPPED* ov) {
    std::uint32_t code;
    if (seam::fails(seam::Call::WSASend, &code)) {
        native::WSASetLastError(static_cast<int>(code));
        return SOCKET_ERROR;
    }
    // The socket can send no more, so the send fails in its I/O: in the call where the platform
    // checks that there (Windows), through its completion where the I/O runs later (POSIX).
    if (seam::fails(seam::Call::SendIo, &code)) native::shutdown(s, SD_SEND);
    return native::WSASend(s, bufs, count, sent, 0, ov, nullptr);
}

inline HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::uint32_t code;
    if (seam::fails(seam::Call::GlobalAlloc, &code)) {
        native::SetLastError(code);
        return nullptr;
    }
    return native::GlobalAlloc(flags, bytes);
}

inline Thread* startThread(ThreadProc proc, void* param, const char* name) {
    std::uint32_t code;
    if (seam::fails(seam::Call::StartThread, &code)) {
        native::SetLastError(code);
        return nullptr;
    }
    return native::startThread(proc, param, name);
}

inline DWORD GetTickCount() {
    std::uint32_t ticks;
    if (seam::clockFrozen(&ticks)) return ticks;
    return native::GetTickCount();
}

// The debug trace.
inline void trace(const char* text) {
    if (seam::TraceSink sink = seam::traceSink())
        sink(text);
    else
        native::OutputDebugStringA(text);
}

}  // namespace os
