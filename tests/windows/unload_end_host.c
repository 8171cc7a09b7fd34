/*
 * A host whose FreeLibrary is the module's last reference while the last run's job thread is
 * still ending: the thread has given back its own reference as it ended, and a fiber-local
 * storage callback of the host, which runs in the thread's exit before the system's thread-detach
 * notifications, holds it there until the free has returned. The unload runs under the loader
 * lock, and the thread's exit needs that lock next: an unload that waited for the thread would
 * never return. Usage: unload_end_host PORT. Exits with 7 once the free has returned, the module
 * is unmapped and the job thread has ended; with 3 when the free was still blocked after 10 s;
 * with the number of the failed step otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "IOCP.h"

typedef int(HX_IOCP_CALL* SetCallbacksFn)(LogCallback, ConnectCallback, RecvCallback, SendCallback,
                                          DisconnectCallback);
typedef int(HX_IOCP_CALL* StartupFn)(int, int, unsigned int);
typedef int(HX_IOCP_CALL* ShutdownFn)(void);

static DWORD g_fls = FLS_OUT_OF_INDEXES;
static HANDLE g_jobThread;    /* the job thread, opened by the end-of-log call */
static HANDLE g_threadEnding; /* set by the job thread's fiber-local storage callback */
static HANDLE g_freeing, g_freed;

/* Runs in the job thread's exit, after FreeLibraryAndExitThread has given back the thread's
   reference to the module. Holds the thread there until the free has returned, for at most 5 s:
   long enough for the free to have taken the loader lock, and short of the watchdog's deadline,
   so that a free still blocked then is waiting for the thread's exit, not for this hold. */
static void NTAPI onThreadEnd(void* value) {
    if (value == NULL) return;
    SetEvent(g_threadEnding);
    WaitForSingleObject(g_freed, 5000);
}

static void HX_IOCP_CALL onLog(const char* text, int len) {
    (void)len;
    if (text != NULL) return;
    /* The end-of-log call, on the job thread. */
    g_jobThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    FlsSetValue(g_fls, (void*)1);
}

/* Started before the free: a thread started while the loader lock is held would not run. */
static DWORD WINAPI watchdog(void* arg) {
    (void)arg;
    WaitForSingleObject(g_freeing, INFINITE);
    if (WaitForSingleObject(g_freed, 10000) == WAIT_OBJECT_0) return 0;
    fprintf(stderr, "unload_end_host: FreeLibrary still blocked after 10 s\n");
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

int main(int argc, char** argv) {
    HMODULE module;
    SetCallbacksFn setCallbacks;
    StartupFn startup;
    ShutdownFn shutdown;
    HANDLE watchdogThread;
    if (argc != 2) return 1;
    g_fls = FlsAlloc(onThreadEnd);
    g_threadEnding = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_freeing = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_freed = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (g_fls == FLS_OUT_OF_INDEXES || g_threadEnding == NULL || g_freeing == NULL ||
        g_freed == NULL)
        return 2;
    watchdogThread = CreateThread(NULL, 0, watchdog, NULL, 0, NULL);
    module = LoadLibraryA("IOCP.dll");
    if (watchdogThread == NULL || module == NULL) return 4;
    setCallbacks = (SetCallbacksFn)(void (*)(void))GetProcAddress(module, "HX_IOCP_SETCAllBACK");
    startup = (StartupFn)(void (*)(void))GetProcAddress(module, "HX_IOCP_STARTUP");
    shutdown = (ShutdownFn)(void (*)(void))GetProcAddress(module, "HX_IOCP_SHUTDOWN");
    if (setCallbacks == NULL || startup == NULL || shutdown == NULL) return 5;
    setCallbacks(onLog, NULL, NULL, NULL, NULL);
    if (startup(atoi(argv[1]), 1, 0) != 0) return 6;
    shutdown();
    if (WaitForSingleObject(g_threadEnding, 20000) != WAIT_OBJECT_0) return 9;
    if (g_jobThread == NULL) return 10;
    /* The job thread is in its exit, out of the module's code and without a reference to it:
       this free is the last one. */
    SetEvent(g_freeing);
    if (!FreeLibrary(module)) return 11;
    SetEvent(g_freed);
    if (GetModuleHandleA("IOCP.dll") != NULL) return 8;
    if (WaitForSingleObject(g_jobThread, 20000) != WAIT_OBJECT_0) return 12;
    WaitForSingleObject(watchdogThread, 20000);
    return 7;
}
