/*
 * A program linked by the Microsoft-compatible linker (lld-link) against IOCP.lib alone, with no
 * C run-time: its entry point calls each of the eight exports through the import library, by the
 * decorated names a caller compiled from IOCP.h refers to. Exits with 0 when every call returned
 * what the header says, with the number of the first failed check otherwise.
 */
#include "IOCP.h"

int __stdcall probeMain(void* peb) {
    int count = -1;
    SOCKET last = 0;
    char byte = 'x';
    (void)peb;
    if (HX_IOCP_SETCAllBACK(NULL, NULL, NULL, NULL, NULL) != 0) return 1;
    if (HX_IOCP_GETCLIENTCOUNT(&count) != 0 || count != 0) return 2;
    if (HX_IOCP_GETLAST(&last) != 0 || last != INVALID_SOCKET) return 3;
    if (HX_IOCP_STARTUP(80, 1, 60000) != HX_IOCP_E_PORT) return 4;
    /* Requests made while no server runs are queued and dropped by the next start. */
    if (HX_IOCP_SEND(last, &byte, 1) != 0) return 5;
    if (HX_IOCP_SEND2ALL(&byte, 1) != 0) return 6;
    if (HX_IOCP_DISCONNECT(last, 1) != 0) return 7;
    if (HX_IOCP_SHUTDOWN() != 0) return 8;
    return 0;
}
