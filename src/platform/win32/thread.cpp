// Threads that clean up after themselves, on the C run-time's thread starter so that the
// run-time's per-thread data is set up and freed with the thread.
#include <process.h>

#include <new>

#include "win32.h"

namespace native {

struct Thread {
    ThreadProc proc;
    void* param;
};

namespace {

unsigned __stdcall runThread(void* arg) {
    Thread* thread = static_cast<Thread*>(arg);
    ThreadProc proc = thread->proc;
    void* param = thread->param;
    delete thread;
    return proc(param);
}

}  // namespace

Thread* startThread(ThreadProc proc, void* param) {
    Thread* thread = new (std::nothrow) Thread{proc, param};
    if (thread == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The new thread may run and delete its record before _beginthreadex returns: the value
    // handed back is only tested for null.
    Thread* token = thread;
    uintptr_t handle = ::_beginthreadex(nullptr, 0, runThread, thread, 0, nullptr);
    if (handle == 0) {
        // _beginthreadex leaves the system's code in the last error when CreateThread failed,
        // and only errno when its own arguments were wrong, which ours never are.
        DWORD code = ::GetLastError();
        delete thread;
        ::SetLastError(code != 0 ? code : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    return token;
}

}  // namespace native
