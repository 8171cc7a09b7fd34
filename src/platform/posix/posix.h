// The POSIX side of the platform seam: the Win32 and Winsock 2 calls that the server makes, with
// their types, constants, results and error codes, built on Linux sockets, epoll and pthreads.
//
// Sockets are descriptors. A completion port is an object of ours (see port.cpp): an overlapped
// receive or send of an associated socket is performed by a thread waiting in
// GetQueuedCompletionStatus, which also returns its completion, or by the thread that started it
// at the end of its wake-up batch; never inside the call that started it, which fails at once
// only with a failure already known.
//
// Error codes are those of Windows: errno values are mapped (errors.cpp), so that a port in use
// reads 10048, a pending operation 997 and a timed-out wait 258 on every build.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "IOCP.h"
#include "futexmutex.h"

// The library's thread-local variables sit in the static TLS block, which the loader keeps a few
// hundred bytes of for modules loaded with dlopen (the library's take under 100): each access is
// an offset from the thread pointer instead of a call of __tls_get_addr, several of which every
// message made. Such a variable is trivially destructible, or its guard would be called for.
#define OS_THREAD_LOCAL [[gnu::tls_model("initial-exec")]] thread_local

// ---- Types ---------------------------------------------------------------------------------
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using UINT = unsigned int;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using HANDLE = void*;
using HGLOBAL = void*;

struct OVERLAPPED {
    ULONG_PTR Internal;      // status: STATUS_PENDING while the operation is under way
    ULONG_PTR InternalHigh;  // bytes transferred, once complete
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

// One packet of GetQueuedCompletionStatusEx. `Internal` holds the Win32 code of a failed
// operation (what GetLastError reads after GetQueuedCompletionStatus for that packet), 0 for a
// success.
struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    OVERLAPPED* lpOverlapped;
    ULONG_PTR Internal;
    DWORD dwNumberOfBytesTransferred;
};

struct WSABUF {
    unsigned long len;
    char* buf;
};

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// ---- Constants -----------------------------------------------------------------------------
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr int SOCKET_ERROR = -1;
constexpr int SD_SEND = 1;
constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
constexpr UINT GPTR = 0x0040;
constexpr ULONG_PTR STATUS_PENDING = 0x103;

// Win32 and Winsock error codes that this layer reports.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NETNAME_DELETED = 64;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr int WSA_IO_PENDING = 997;
constexpr int WSAEINTR = 10004;
constexpr int WSAEINVAL = 10022;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAECONNRESET = 10054;

inline bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
    return ov->Internal != STATUS_PENDING;
}

namespace native {

// ---- Errors (errors.cpp) -------------------------------------------------------------------
// The last-error code is one per thread, shared by GetLastError and WSAGetLastError as on
// Windows.
DWORD GetLastError();
void SetLastError(DWORD code);
int WSAGetLastError();
void WSASetLastError(int code);
// The Winsock code for an errno of a socket call, and the Win32 code for one of a kernel call.
int wsaErrorFromErrno(int err);
DWORD win32ErrorFromErrno(int err);

// ---- Sockets (socket.cpp) ------------------------------------------------------------------
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
SOCKET WSASocket(int af, int type, int protocol, void* protocolInfo, unsigned group, DWORD flags);
int bind(SOCKET s, const sockaddr* addr, int len);
int listen(SOCKET s, int backlog);
// Blocks until a connection arrives; fails with WSAEINTR when the socket is closed meanwhile.
SOCKET accept(SOCKET s, sockaddr* addr, int* len);
// Windows does not hand out the value of a closed socket again at once; Linux gives a new socket
// the lowest free descriptor. So a closed socket's descriptor is kept out of use until this many
// later sockets have been closed.
constexpr std::size_t kRetiredDescriptors = 256;
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int WSARecv(SOCKET s, WSABUF* bufs, DWORD count, DWORD* received, DWORD* flags, OVERLAPPED* ov,
            void* completionRoutine);
int WSASend(SOCKET s, WSABUF* bufs, DWORD count, DWORD* sent, DWORD flags, OVERLAPPED* ov,
            void* completionRoutine);
char* inet_ntoa(in_addr addr);

// ---- Completion ports (port.cpp) -----------------------------------------------------------
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD threads);
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** ov,
                               DWORD milliseconds);
// Up to `count` packets queued at once, with no wait beyond the first.
BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count,
                                 ULONG* removed, DWORD milliseconds, BOOL alertable);
// The packets of one wait, as many as are queued at once, up to `count`.
inline BOOL takeQueuedCompletions(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count, ULONG* taken,
                                  DWORD milliseconds) {
    return GetQueuedCompletionStatusEx(port, entries, count, taken, milliseconds, FALSE);
}
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov);
// Closes a completion port; a socket is closed with closesocket.
BOOL CloseHandle(HANDLE handle);
// Cancels the operations that the calling thread started on the socket; they complete with 995.
BOOL CancelIo(HANDLE socket);
// Not Win32: between the two calls (they nest) the receives, sends and closes that the calling
// thread starts wake no thread of the port; the end performs the receives and sends itself,
// queues their completions and makes one wake-up for all of them. Windows' ports need no such
// call (win32.h has it as a no-op).
void BeginWakeupBatch();
void EndWakeupBatch();
// WSASend and WSARecv only record the operation; its I/O runs at the end of the wake-up batch or
// on the port's threads. The server makes them under its lock, where they cost less than beside
// the threads that wait for it.
constexpr bool POST_CALLS_DO_IO = false;

// ---- Kernel services (kernel.cpp) ----------------------------------------------------------
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL block);
// Not Win32: hands the heap's free memory back to the system, which glibc keeps in its arenas
// until asked (Windows' heap is left to its own policy: win32.h has it as a no-op).
void ReleaseFreeMemory();
DWORD GetTickCount();
// Ends at its deadline (deadline.h), as every wait of the layer does.
void Sleep(DWORD milliseconds);
// The debug trace: the USDT probe iocp:trace (arguments: the text and its length), seen only by
// a tracer attached to it (perf, bpftrace), and no system call while none is; a build without
// <sys/sdt.h> traces nothing.
void OutputDebugStringA(const char* text);

// ---- Threads and synchronisation (thread.cpp) ---------------------------------------------
// A started thread is joined once by whoever started it (joinThread), or let go (detachThread);
// either frees its record. Its name (at most 15 characters) shows in the system's thread list.
struct Thread;
using ThreadProc = UINT (*)(void* param);
// Starts proc(param) at once with the default stack; null with the last error set.
Thread* startThread(ThreadProc proc, void* param, const char* name);
// Waits without a time limit until the thread has ended. Not on the thread itself.
void joinThread(Thread* thread);
void detachThread(Thread* thread);
// What the module's unload does with a thread of the module that has ended or is ending by
// itself: waits for its end, or lets it go when it is the calling thread (thread.cpp says why).
void retireAtUnload(Thread* thread);
bool isCurrentThread(const Thread* thread);
// The calling thread's identity, never 0.
std::uintptr_t currentThreadId();

// A critical section: a mutex that the thread holding it may take again.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void lock() {
        pthread_t self = pthread_self();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        m_lock.lock();
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }
    void unlock() {
        if (--m_depth > 0) return;
        m_owner.store(pthread_t{}, std::memory_order_relaxed);
        m_lock.unlock();
    }

private:
    detail::FutexMutex m_lock;
    // The holder, read by every taker: only the holder itself finds its own id there, which it
    // wrote, so a relaxed read tells a thread whether it holds the section. No thread's id is 0.
    std::atomic<pthread_t> m_owner{};
    unsigned m_depth = 0;  // the holder's takes not yet given back
};

// An auto-reset event: set() wakes one wait(), or the next one if nobody waits.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void set();
    // True when the event was set, false when the time ran out first.
    bool wait(DWORD milliseconds);

private:
    // A futex word: 1 while set. A wait sleeps on it while it reads 0; a set wakes one sleeper,
    // and makes the system call only when a thread has said that it waits (m_waiters, counted
    // before it looks at the word, so that a set either is seen or sees it).
    std::atomic<std::uint32_t> m_signalled{0};
    std::atomic<int> m_waiters{0};
};

// The layer completes an operation that closesocket or CancelIo aborts inside that call, so its
// OVERLAPPED has been written by the time either returns: there is nothing to wait for.
inline void awaitAbortedIo(const OVERLAPPED*) {}

}  // namespace native
