// The Windows side of the platform seam: the real Win32 and Winsock 2 API under the names that
// the server calls through `native`, plus the few services of our own that Windows has no one
// call for (joinable threads, a critical section and an auto-reset event as objects).
//
// Types (DWORD, HANDLE, OVERLAPPED, WSABUF, ...), constants (ERROR_*, WSAE*, WAIT_TIMEOUT,
// GPTR, ...) and HasOverlappedIoCompleted come from the system headers unchanged.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

// winsock2.h before windows.h, so that the old winsock.h is never pulled in.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "IOCP.h"

// A thread-local variable of the library (mingw-w64 has one model for them).
#define OS_THREAD_LOCAL thread_local

#if defined(min) || defined(max)
#error "windows.h was included before this header without NOMINMAX"
#endif

namespace native {

// ---- Errors ----------------------------------------------------------------------------------
using ::GetLastError;
using ::SetLastError;
using ::WSAGetLastError;
using ::WSASetLastError;

// ---- Sockets ---------------------------------------------------------------------------------
using ::accept;
using ::bind;
using ::closesocket;
using ::inet_ntoa;
using ::listen;
using ::shutdown;
using ::WSACleanup;
using ::WSARecv;
using ::WSASend;
using ::WSAStartup;

// WSASocket is a macro for the ANSI or the wide variant; the server passes no protocol info.
inline SOCKET WSASocket(int af, int type, int protocol, void* protocolInfo, unsigned group,
                        DWORD flags) {
    return ::WSASocketA(af, type, protocol, static_cast<LPWSAPROTOCOL_INFOA>(protocolInfo),
                        static_cast<GROUP>(group), flags);
}

// ---- Completion ports ------------------------------------------------------------------------
using ::CancelIo;
using ::CloseHandle;
using ::CreateIoCompletionPort;
using ::GetQueuedCompletionStatus;
using ::PostQueuedCompletionStatus;
// The packets of one wait, as entries whose Internal holds a failed operation's code (0 for a
// success): one packet a wait, from GetQueuedCompletionStatus. GetQueuedCompletionStatusEx, which
// takes several, cost more per wake-up under wine than its batches saved the workers.
inline BOOL takeQueuedCompletions(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG, ULONG* taken,
                                  DWORD milliseconds) {
    OVERLAPPED_ENTRY& entry = entries[0];
    entry = OVERLAPPED_ENTRY{};
    BOOL ok =
        ::GetQueuedCompletionStatus(port, &entry.dwNumberOfBytesTransferred, &entry.lpCompletionKey,
                                    &entry.lpOverlapped, milliseconds);
    if (!ok && entry.lpOverlapped == nullptr) return FALSE;  // the wait took nothing
    entry.Internal = ok ? 0 : ::GetLastError();
    *taken = 1;
    return TRUE;
}
// The system's port wakes its threads itself: a batch of wake-ups is nothing to do here.
inline void BeginWakeupBatch() {}
inline void EndWakeupBatch() {}
// WSASend and WSARecv start their I/O in the call: the server makes them outside its locks.
constexpr bool POST_CALLS_DO_IO = true;

// ---- Kernel services -------------------------------------------------------------------------
using ::GetTickCount;
using ::GlobalAlloc;
using ::GlobalFree;
using ::OutputDebugStringA;
inline void ReleaseFreeMemory() {}
using ::Sleep;

// ---- Threads and synchronisation (thread.cpp) -----------------------------------------------
// A started thread is joined once by whoever started it (joinThread), or let go by itself
// (detachThread); either frees its record. The name is for platforms that show one.
struct Thread;
using ThreadProc = UINT (*)(void* param);
// Starts proc(param) at once with the default stack; null with the last error set. The value
// that proc returns is the thread's exit code.
Thread* startThread(ThreadProc proc, void* param, const char* name);
// Waits without a time limit until the thread has ended. Not on the thread itself.
void joinThread(Thread* thread);
void detachThread(Thread* thread);
// What the module's unload does with a thread of the module that has ended or is ending by
// itself: lets it go, without waiting (thread.cpp says why).
void retireAtUnload(Thread* thread);
bool isCurrentThread(const Thread* thread);
// The calling thread's identity, never 0.
std::uintptr_t currentThreadId();

// The system writes the status of an operation that closesocket or CancelIo aborted into its
// OVERLAPPED a little later; waits for that, at most a second (it is not signalled otherwise).
inline void awaitAbortedIo(const OVERLAPPED* ov) {
    ULONGLONG deadline = ::GetTickCount64() + 1000;
    while (!HasOverlappedIoCompleted(ov) && ::GetTickCount64() < deadline) ::Sleep(1);
}

// A critical section: the thread holding it may take it again.
class CriticalSection {
public:
    CriticalSection() { ::InitializeCriticalSection(&m_cs); }
    ~CriticalSection() { ::DeleteCriticalSection(&m_cs); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void lock() { ::EnterCriticalSection(&m_cs); }
    void unlock() { ::LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// An auto-reset event: set() wakes one wait(), or the next one if nobody waits.
class Event {
public:
    Event() : m_handle(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~Event() {
        if (m_handle != nullptr) ::CloseHandle(m_handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void set() { ::SetEvent(m_handle); }
    // True when the event was set, false when the time ran out first. Without a handle (the
    // system had none to give) a wait sleeps its time out, so that callers still poll.
    bool wait(DWORD milliseconds) {
        if (m_handle == nullptr) {
            ::Sleep(milliseconds);
            return false;
        }
        return ::WaitForSingleObject(m_handle, milliseconds) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_handle;
};

}  // namespace native
