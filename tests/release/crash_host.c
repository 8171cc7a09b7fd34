/*
 * crash_host.c: a host whose connect callback writes through a null pointer, so that the
 * process dies on a server thread inside the library's call of a host callback. The release
 * checks run it under gdb and read the library's frames of the backtrace.
 *
 *   crash-host
 *
 * It starts the server on a free port from 20000 up, connects to it and waits up to 10 s for
 * the crash; exits 2 if no port could be had and 3 if it is still alive then.
 */
#define _POSIX_C_SOURCE 200112L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "IOCP.h"

/* Not const: the compiler cannot know that the write below faults. */
int* volatile g_nowhere = NULL;

static void HX_IOCP_CALL onLog(const char* text, int len) {
    (void)text;
    (void)len;
}

static void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    (void)s;
    (void)addr;
    (void)port;
    *g_nowhere = 1;
}

/* Above the ports that the test suites claim (20000 to 31999), trying the next one while a
 * start fails. */
static int startOnFreePort(void) {
    int port;
    for (port = 32000 + getpid() % 10000; port < 42000 + getpid() % 10000; ++port) {
        if (HX_IOCP_STARTUP(port, 1, 60000) == 0) return port;
    }
    return -1;
}

int main(void) {
    struct sockaddr_in to;
    struct timeval deadline = {10, 0};
    char byte;
    int client, port;
    HX_IOCP_SETCAllBACK(onLog, onConnect, NULL, NULL, NULL);
    port = startOnFreePort();
    if (port < 0) return 2;
    client = socket(AF_INET, SOCK_STREAM, 0);
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    if (connect(client, (struct sockaddr*)&to, sizeof to) == 0) {
        (void)recv(client, &byte, 1, 0); /* the crash ends the wait */
    }
    fprintf(stderr, "crash-host: the connect callback did not crash within 10 s\n");
    return 3;
}
