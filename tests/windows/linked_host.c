/*
 * A host written in C89 that links the import library instead of loading the module itself:
 * the loader resolves the eight exports by their plain names at start-up. Exits with 0 when the
 * calls behave as the header says, with the number of the first failed check otherwise.
 */
#include <stdio.h>
#include <string.h>

#include "IOCP.h"

static int g_lines = 0;
static int g_lengthsRight = 1;

static void HX_IOCP_CALL onLog(const char* text, int len) {
    ++g_lines;
    if (text == NULL || (int)strlen(text) != len) g_lengthsRight = 0;
}

int main(void) {
    int count = -1;
    SOCKET last = 0;
    if (HX_IOCP_GETCLIENTCOUNT(&count) != 0 || count != 0) return 1;
    if (HX_IOCP_GETLAST(&last) != 0 || last != INVALID_SOCKET) return 2;
    if (HX_IOCP_SETCAllBACK(onLog, NULL, NULL, NULL, NULL) != 0) return 3;
    if (HX_IOCP_STARTUP(80, 1, 60000) != HX_IOCP_E_PORT) return 4;
    if (g_lines != 1 || !g_lengthsRight) return 5;
    if (HX_IOCP_SHUTDOWN() != 0) return 6;
    if (HX_IOCP_SETCAllBACK(NULL, NULL, NULL, NULL, NULL) != 0) return 7;
    puts("linked host: every check passed");
    return 0;
}
