/*
 * A process that ends while threads it started are ending by themselves, with no IOCP module
 * loaded. Under wine 8 such a process now and then dies of SIGSEGV, or hangs until the wine
 * server kills it, after main has returned; on Windows it always ends. thread_exit_race.sh runs
 * it many times and counts; docs/windows.md ("Threads that end as the process ends") has the
 * analysis.
 *
 * Usage: thread_exit_race THREADS MODE. THREADS threads (1 to 64) wait until they are let go
 * all at once, each to return, and main returns right after them. MODE:
 *   first  they are the first threads of the process to end;
 *   later  one thread has ended, and been waited for, before, as in a test program whose
 *          earlier threads have ended;
 *   wait   as first, but main waits until they have ended before it returns.
 * Exits with 0, or with 2 when it cannot set this up.
 */
#include <process.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static HANDLE g_go;     /* manual reset: lets every waiting thread return */
static HANDLE g_ready;  /* set by the last thread to start waiting */
static LONG g_waiting;  /* threads that have reached their wait */
static LONG g_expected; /* threads that main starts */

static unsigned __stdcall endAtOnce(void* unused) {
    (void)unused;
    return 0;
}

static unsigned __stdcall endWhenLetGo(void* unused) {
    (void)unused;
    if (InterlockedIncrement(&g_waiting) == g_expected) SetEvent(g_ready);
    WaitForSingleObject(g_go, INFINITE);
    return 0;
}

static HANDLE startThread(unsigned(__stdcall* proc)(void*)) {
    return (HANDLE)_beginthreadex(NULL, 0, proc, NULL, 0, NULL);
}

int main(int argc, char** argv) {
    HANDLE threads[MAXIMUM_WAIT_OBJECTS];
    int n = argc == 3 ? atoi(argv[1]) : 0;
    const char* mode = argc == 3 ? argv[2] : "";
    int later = strcmp(mode, "later") == 0;
    int wait = strcmp(mode, "wait") == 0;
    int i;
    if (n < 1 || n > MAXIMUM_WAIT_OBJECTS) return 2;
    if (!later && !wait && strcmp(mode, "first") != 0) return 2;
    g_expected = n;
    g_go = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (g_go == NULL || g_ready == NULL) return 2;

    if (later) {
        HANDLE first = startThread(endAtOnce);
        if (first == NULL || WaitForSingleObject(first, 10000) != WAIT_OBJECT_0) return 2;
        CloseHandle(first);
    }

    for (i = 0; i < n; ++i) {
        threads[i] = startThread(endWhenLetGo);
        if (threads[i] == NULL) return 2;
    }
    if (WaitForSingleObject(g_ready, 10000) != WAIT_OBJECT_0) return 2;
    SetEvent(g_go);
    if (wait && WaitForMultipleObjects((DWORD)n, threads, TRUE, 10000) != WAIT_OBJECT_0) return 2;
    return 0;
}
