/*
 * echo.c: a C89 host linked with the installed library. Sends every received block back,
 * prints the log and a line per connect and disconnect.
 *
 *   echo-c [PORT]      (1024 to 65535, default 5000)
 *
 * --help, or a port that is no number in that range, prints the usage line and exits 2.
 * A line on standard input, or its end, stops the server; the program then waits for the
 * end-of-log call and exits 0. A start that fails exits 1.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L /* pthread_cond_timedwait, clock_gettime */
#endif
#include <stdio.h>
#include <stdlib.h>

#include "IOCP.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h> /* ntohs */
#include <pthread.h>
#include <time.h>
#endif

/* ---- The end of the log: set by the end-of-log call, awaited by main ---------------------- */
#if defined(_WIN32)
static HANDLE g_ended;
static void endedInit(void) {
    g_ended = CreateEventA(NULL, TRUE, FALSE, NULL);
}
static void endedSet(void) {
    SetEvent(g_ended);
}
static int endedWait(int seconds) {
    return WaitForSingleObject(g_ended, (DWORD)seconds * 1000) == WAIT_OBJECT_0;
}
#else
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_logEnded = 0; /* guarded by g_lock */
static void endedInit(void) {}
static void endedSet(void) {
    pthread_mutex_lock(&g_lock);
    g_logEnded = 1;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}
static int endedWait(int seconds) {
    struct timespec deadline;
    int ended;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&g_lock);
    while (!g_logEnded && pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == 0) {
    }
    ended = g_logEnded;
    pthread_mutex_unlock(&g_lock);
    return ended;
}
#endif

/* ---- Callbacks: they run on the server's threads ----------------------------------------- */

/* Any thread, several at once: printf locks the stream for each call. */
static void HX_IOCP_CALL onLog(const char* text, int len) {
    if (text == NULL) { /* the end-of-log call: the run is over */
        endedSet();
        return;
    }
    printf("%.*s\n", len, text);
    fflush(stdout);
}

/* The peer port arrives in network byte order read as a number. */
static void printPeer(const char* what, SOCKET s, const char* addr, unsigned int port) {
    printf("%s %lu %s:%u\n", what, (unsigned long)s, addr, (unsigned)ntohs((unsigned short)port));
    fflush(stdout);
}

static void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    printPeer("connect", s, addr, port);
}

static void HX_IOCP_CALL onDisconnect(SOCKET s, const char* addr, unsigned int port) {
    printPeer("disconnect", s, addr, port);
}

/* A worker thread, the client lock held: the send only queues a copy of the block. */
static void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    HX_IOCP_SEND(s, data, (int)len);
}

/* ---- The command line --------------------------------------------------------------------- */

/* The port to serve: 5000 without an argument; 0 for --help, for more than one argument and for
 * an argument that is not a whole number from 1024 to 65535. */
static int parsePort(int argc, char** argv) {
    char* end;
    long value;
    if (argc == 1) return 5000;
    if (argc > 2) return 0;
    value = strtol(argv[1], &end, 10);
    return end != argv[1] && *end == '\0' && value >= 1024 && value <= 65535 ? (int)value : 0;
}

int main(int argc, char** argv) {
    int port = parsePort(argc, argv);
    int rc;
    if (port == 0) {
        fprintf(stderr, "usage: echo-c [PORT]   (PORT 1024 to 65535, default 5000)\n");
        return 2;
    }
    endedInit();
    HX_IOCP_SETCAllBACK(onLog, onConnect, onRecv, NULL, onDisconnect);
    rc = HX_IOCP_STARTUP(port, 2, 60000);
    if (rc != 0) {
        fprintf(stderr, "echo-c: the server did not start (%d)\n", rc);
        return 1;
    }
    getchar(); /* a line, or the end of the input, stops the server */
    HX_IOCP_SHUTDOWN();
    if (!endedWait(30)) {
        fprintf(stderr, "echo-c: no end-of-log call within 30 s\n");
        return 1;
    }
    return 0;
}
