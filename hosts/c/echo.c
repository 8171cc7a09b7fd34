/*
 * echo.c: a C89 host linked with the installed library. Sends every received block back,
 * prints the log and a line per connect and disconnect.
 *
 *   echo-c [--port N]      (1024 to 65535, default 5000; --port=N, or the port alone, as well)
 *
 * --help prints the usage to standard output and exits 0; any other argument, or a port that is
 * no number in that range, prints it to standard error and exits 2. A line on standard input,
 * its end, SIGINT or SIGTERM (Ctrl-C or Ctrl-Break on Windows) stops the server; the program
 * then waits for the end-of-log call and exits 0. A start that fails says why and exits 1.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L /* pthread_cond_timedwait, clock_gettime, pselect, sigaction */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "IOCP.h"
#include "IOCPErrors.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h> /* ntohs */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>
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

/* ---- The stop request: a line on standard input, its end, or a stop signal ---------------- */
#if defined(_WIN32)
static HANDLE g_stopRequested;
/* The console's own thread. */
static BOOL WINAPI onConsoleSignal(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(g_stopRequested);
    return TRUE;
}
/* A thread of its own: a line, or the end of the input. */
static DWORD WINAPI readStopLine(LPVOID unused) {
    (void)unused;
    while (getchar() != '\n' && !feof(stdin) && !ferror(stdin)) {
    }
    SetEvent(g_stopRequested);
    return 0;
}
static void holdStopRequests(void) {
    g_stopRequested = CreateEventA(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(onConsoleSignal, TRUE);
}
static void awaitStopRequest(void) {
    HANDLE reader = CreateThread(NULL, 0, readStopLine, NULL, 0, NULL);
    if (reader != NULL) CloseHandle(reader);
    WaitForSingleObject(g_stopRequested, INFINITE);
}
#else
static sigset_t g_stopSignals;
/* Runs only inside awaitStopRequest's pselect, the one place where the signals are unblocked;
 * pselect then returns, and that is all the handler is for. */
static void onStopSignal(int sig) {
    (void)sig;
}
/* Before the start: the server's threads inherit the mask, so a stop signal lands on main. */
static void holdStopRequests(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, NULL);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}
/* Main thread: until a stop signal, a line on standard input, its end or its failure. */
static void awaitStopRequest(void) {
    sigset_t waiting;
    pthread_sigmask(SIG_BLOCK, NULL, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    for (;;) {
        fd_set input;
        char buf[256];
        ssize_t n;
        FD_ZERO(&input);
        FD_SET(0, &input);
        if (pselect(1, &input, NULL, NULL, NULL, &waiting) < 0) {
            if (errno == EINTR) return; /* a stop signal's handler ran */
            break;
        }
        n = read(0, buf, sizeof buf);
        if (n <= 0 || memchr(buf, '\n', (size_t)n) != NULL) return;
    }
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

static const char usageText[] =
    "usage: echo-c [--port N]\n"
    "  --port N  TCP port, 1024..65535 (default 5000); --port=N and N alone are taken too\n"
    "  --help    print this and exit\n"
    "Sends every received block back. A line on standard input, its end, Ctrl-C or SIGTERM\n"
    "stops the server.\n";

/* The port that `text` names: a whole number from 1024 to 65535, else 0. */
static int portNumber(const char* text) {
    char* end;
    long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 1024 && value <= 65535 ? (int)value : 0;
}

/* Reads --port N, --port=N, a port alone, or --help. Returns 1 with *port set to serve (5000 when
 * none is given), 0 for --help, and -1 with *bad at the argument for one that is bad or a second
 * port. */
static int parseArguments(int argc, char** argv, int* port, const char** bad) {
    int i;
    int given = 0;
    *port = 5000;
    for (i = 1; i < argc; ++i) {
        const char* value = argv[i];
        *bad = argv[i];
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return 0;
        if (strcmp(argv[i], "--port") == 0) {
            if (i + 1 == argc) return -1;
            value = argv[++i];
        } else if (strncmp(argv[i], "--port=", 7) == 0) {
            value = argv[i] + 7;
        }
        *bad = value;
        *port = portNumber(value);
        if (*port == 0 || given++) return -1;
    }
    return 1;
}

/* Why the start failed: "address already in use (WSAEADDRINUSE, 10048)", or the bare code. */
static void printStartFailure(int rc) {
#define HX_ROW(code, name, words)                                                            \
    if (rc == (code)) {                                                                      \
        fprintf(stderr, "echo-c: the server did not start: %s (%s, %d)\n", words, name, rc); \
        return;                                                                              \
    }
    HX_IOCP_ERRORS(HX_ROW)
#undef HX_ROW
    fprintf(stderr, "echo-c: the server did not start: error %d\n", rc);
}

int main(int argc, char** argv) {
    int port;
    int rc;
    const char* bad = NULL;
    switch (parseArguments(argc, argv, &port, &bad)) {
        case 0:
            fputs(usageText, stdout);
            return 0;
        case -1:
            fprintf(stderr, "echo-c: bad argument: %s\n%s", bad, usageText);
            return 2;
    }
    endedInit();
    holdStopRequests();
    HX_IOCP_SETCAllBACK(onLog, onConnect, onRecv, NULL, onDisconnect);
    rc = HX_IOCP_STARTUP(port, 2, 60000);
    if (rc != 0) {
        printStartFailure(rc);
        return 1;
    }
    awaitStopRequest();
    HX_IOCP_SHUTDOWN();
    if (!endedWait(30)) {
        fprintf(stderr, "echo-c: no end-of-log call within 30 s\n");
        return 1;
    }
    return 0;
}
