// The Windows side of the platform seam: the real Win32 and Winsock 2 API under the names that
// the server calls through `native`, plus the few services of our own that Windows has no one
// call for (threads that clean up after themselves, a critical section and an auto-reset event
// as objects).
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

#include "IOCP.h"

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
// The system's port wakes its threads itself: a batch of wake-ups is nothing to do here.
inline void BeginWakeupBatch() {}
inline void EndWakeupBatch() {}

// ---- Kernel services -------------------------------------------------------------------------
using ::GetTickCount;
using ::GlobalAlloc;
using ::GlobalFree;
using ::OutputDebugStringA;
using ::Sleep;

// ---- Threads and synchronisation (thread.cpp) -----------------------------------------------
// A started thread cleans up after itself: its record is deleted when the thread begins and its
// handle is closed at once, so the pointer that startThread returns may only be tested for null.
struct Thread;
using ThreadProc = UINT (*)(void* param);
// Starts proc(param) at once with the default stack; null with the last error set. The value
// that proc returns is the thread's exit code.
Thread* startThread(ThreadProc proc, void* param);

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
