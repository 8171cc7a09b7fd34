/*
 * A host that frees the module as soon as the end-of-log call has begun, while the job thread
 * is still inside the call (the callback, in the host's code, takes 200 ms to return). The
 * module must stay mapped until that thread has left its code. Usage: unload_host PORT. Exits
 * with 7 once the module is gone and the job thread has ended, with the number of the failed
 * step otherwise.
 */
#include <stdlib.h>
#include <windows.h>

#include "IOCP.h"

typedef int(HX_IOCP_CALL* SetCallbacksFn)(LogCallback, ConnectCallback, RecvCallback, SendCallback,
                                          DisconnectCallback);
typedef int(HX_IOCP_CALL* StartupFn)(int, int, unsigned int);
typedef int(HX_IOCP_CALL* ShutdownFn)(void);

static HANDLE g_endOfLog;
static volatile LONG g_returned;

static void HX_IOCP_CALL onLog(const char* text, int len) {
    (void)len;
    if (text != NULL) return;
    SetEvent(g_endOfLog);
    Sleep(200);
    InterlockedExchange(&g_returned, 1);
}

int main(int argc, char** argv) {
    HMODULE module;
    SetCallbacksFn setCallbacks;
    StartupFn startup;
    ShutdownFn shutdown;
    int i;
    if (argc != 2) return 1;
    g_endOfLog = CreateEventA(NULL, TRUE, FALSE, NULL);
    module = LoadLibraryA("IOCP.dll");
    if (g_endOfLog == NULL || module == NULL) return 2;
    setCallbacks = (SetCallbacksFn)(void (*)(void))GetProcAddress(module, "HX_IOCP_SETCAllBACK");
    startup = (StartupFn)(void (*)(void))GetProcAddress(module, "HX_IOCP_STARTUP");
    shutdown = (ShutdownFn)(void (*)(void))GetProcAddress(module, "HX_IOCP_SHUTDOWN");
    if (setCallbacks == NULL || startup == NULL || shutdown == NULL) return 3;
    setCallbacks(onLog, NULL, NULL, NULL, NULL);
    if (startup(atoi(argv[1]), 2, 60000) != 0) return 4;
    shutdown();
    if (WaitForSingleObject(g_endOfLog, 20000) != WAIT_OBJECT_0) return 5;
    if (!FreeLibrary(module)) return 6;
    /* The job thread returns from the call, leaves the module's code and ends; the module is
       unloaded as it ends. */
    for (i = 0; i < 200 && GetModuleHandleA("IOCP.dll") != NULL; ++i) Sleep(50);
    if (GetModuleHandleA("IOCP.dll") != NULL) return 8;
    return g_returned ? 7 : 9;
}
