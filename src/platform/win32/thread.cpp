// Joinable threads on the C run-time's thread starter, so that the run-time's per-thread data is
// set up and freed with the thread. Each holds a reference to the module whose code it runs and
// gives it back as it ends (FreeLibraryAndExitThread): a host may free the module as soon as it
// has no further use for it, and the module stays mapped until the last of its threads is out.
#include <process.h>

#include <new>

#include "win32.h"

namespace native {

// Written by startThread before the thread runs; read by the thread and by whoever joins it.
struct Thread {
    HANDLE handle;
    ThreadProc proc;
    void* param;
    HMODULE module;
};

namespace {

unsigned __stdcall runThread(void* arg) {
    Thread* thread = static_cast<Thread*>(arg);
    HMODULE module = thread->module;
    UINT code = thread->proc(thread->param);
    ::FreeLibraryAndExitThread(module, code);  // does not return into the module's code
}

HMODULE thisModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&runThread), &module);
    return module;
}

}  // namespace

Thread* startThread(ThreadProc proc, void* param, const char*) {
    Thread* thread = new (std::nothrow) Thread{nullptr, proc, param, nullptr};
    if (thread == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->module = thisModule();
    if (thread->module == nullptr) {
        DWORD code = ::GetLastError();
        delete thread;
        ::SetLastError(code);
        return nullptr;
    }
    uintptr_t handle = ::_beginthreadex(nullptr, 0, runThread, thread, 0, nullptr);
    if (handle == 0) {
        // _beginthreadex leaves the system's code in the last error when CreateThread failed,
        // and only errno when its own arguments were wrong, which ours never are.
        DWORD code = ::GetLastError();
        ::FreeLibrary(thread->module);
        delete thread;
        ::SetLastError(code != 0 ? code : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return thread;
}

void joinThread(Thread* thread) {
    ::WaitForSingleObject(thread->handle, INFINITE);
    ::CloseHandle(thread->handle);
    delete thread;
}

void detachThread(Thread* thread) {
    ::CloseHandle(thread->handle);
    delete thread;
}

// The thread holds the module until it has left the module's code (runThread), so at the
// module's unload it has left that code: it is this thread, unloading the module as it ends, or
// it has given back its reference and has ended or is in the system's part of its exit. That
// part needs the loader lock for the thread-detach notifications, and the unload runs with the
// lock held: waiting for the thread here would wait for an exit that cannot go on until the
// unload has returned. Letting it go closes the handle and frees the record, which the thread
// no longer reads.
void retireAtUnload(Thread* thread) {
    detachThread(thread);
}

bool isCurrentThread(const Thread* thread) {
    return ::GetThreadId(thread->handle) == ::GetCurrentThreadId();
}

std::uintptr_t currentThreadId() {
    return ::GetCurrentThreadId();
}

}  // namespace native
