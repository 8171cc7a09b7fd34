/*
 * A host that returns from main while the server's end-of-log call is still under way on the
 * job thread, as a host does that ends once it has seen that call begin. The process ends with
 * the job thread inside the call. Usage: exit_host PORT. Exits with 7 once the call has begun,
 * with the number of the failed step otherwise.
 */
#include <stdlib.h>
#include <windows.h>

#include "IOCP.h"

static HANDLE g_endOfLog;

static void HX_IOCP_CALL onLog(const char* text, int len) {
    (void)len;
    if (text != NULL) return;
    SetEvent(g_endOfLog);
    Sleep(INFINITE); /* the call never returns by itself */
}

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    g_endOfLog = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (g_endOfLog == NULL) return 2;
    HX_IOCP_SETCAllBACK(onLog, NULL, NULL, NULL, NULL);
    if (HX_IOCP_STARTUP(atoi(argv[1]), 2, 60000) != 0) return 3;
    HX_IOCP_SHUTDOWN();
    if (WaitForSingleObject(g_endOfLog, 20000) != WAIT_OBJECT_0) return 4;
    return 7;
}
