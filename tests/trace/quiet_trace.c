/* quiet_trace: a host that has the module's job thread write a run of trace lines and marks
 * each one in its log callback with getppid(), a system call that the module never makes, so
 * that strace -f shows what the job thread calls between two lines: the cost of one line of
 * the debug trace, which with no tracer attached must be no system call at all.
 *
 *   quiet_trace [LINES]        (LINES: 2 to 100000, 2000 by default)
 *
 * The lines are the refusals of empty sends ("Error at send, the data is empty."), each one a
 * log line and a trace line, written by the job thread. The first refusal's callback holds the
 * job thread until the host has queued them all, so that the job thread then takes one after
 * the other without waiting; each callback makes its marker after that hold, and the trace
 * line follows the callback. Prints "lines N" once the server has stopped and exits 0; on a
 * failure exits 1 with the reason on stderr. Every wait has a deadline.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "IOCP.h"

static const char kEmpty[] = "Error at send, the data is empty.";

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed;
static long g_launched, g_queued, g_ended, g_lines, g_wanted; /* under g_lock */

/* Under g_lock: waits until *value reaches `least`, for at most `seconds`. */
static int awaitAtLeast(const long* value, long least, int seconds) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += seconds;
    while (*value < least)
        if (pthread_cond_timedwait(&g_changed, &g_lock, &at) != 0) break;
    return *value >= least;
}

/* Any server thread. */
static void HX_IOCP_CALL onLog(const char* text, int len) {
    int refusal = text != NULL && strcmp(text, kEmpty) == 0, last = 0;
    (void)len;
    pthread_mutex_lock(&g_lock);
    if (text == NULL) {
        g_ended = 1;
    } else if (strcmp(text, "Fully launched.") == 0) {
        g_launched = 1;
    } else if (refusal) {
        if (g_lines == 0 && !awaitAtLeast(&g_queued, 1, 10))
            fprintf(stderr, "quiet_trace: the sends were not queued in 10 s\n");
        last = ++g_lines == g_wanted;
    }
    if (!refusal) pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
    if (!refusal) return;
    /* The marker comes after the host's own calls for this line (the unlock's wake-up of a
     * waiter is the host's), and the refusal's trace line follows it. The host is woken only
     * after the last marker, so that no wake-up of it falls among the lines. */
    syscall(SYS_getppid);
    if (last) {
        pthread_mutex_lock(&g_lock);
        pthread_cond_broadcast(&g_changed);
        pthread_mutex_unlock(&g_lock);
    }
}

static void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    (void)s, (void)addr, (void)port;
}
static void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    (void)s, (void)data, (void)len;
}
static void HX_IOCP_CALL onSend(SOCKET s, unsigned int len) {
    (void)s, (void)len;
}

/* A loopback port that nothing listens on just now. */
static int freePort(void) {
    struct sockaddr_in a;
    socklen_t n = sizeof a;
    int s = socket(AF_INET, SOCK_STREAM, 0), port = 0;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && bind(s, (struct sockaddr*)&a, sizeof a) == 0 &&
        getsockname(s, (struct sockaddr*)&a, &n) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

static int fail(const char* why) {
    fprintf(stderr, "quiet_trace: %s\n", why);
    return 1;
}

int main(int argc, char** argv) {
    pthread_condattr_t attr;
    int tries, result = -1;
    long i;

    g_wanted = argc > 1 ? atol(argv[1]) : 2000;
    if (g_wanted < 2 || g_wanted > 100000) return fail("LINES must be 2 to 100000");
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_changed, &attr);

    HX_IOCP_SETCAllBACK(onLog, onConnect, onRecv, onSend, onConnect);
    for (tries = 0; tries < 5 && result != 0; ++tries) {
        int port = freePort();
        if (port >= 1024) result = HX_IOCP_STARTUP(port, 1, 60000);
        if (result != 0)
            fprintf(stderr, "quiet_trace: the start on port %d returned %d\n", port, result);
    }
    if (result != 0) return fail("the server did not start");

    pthread_mutex_lock(&g_lock);
    if (!awaitAtLeast(&g_launched, 1, 10)) return fail("no \"Fully launched.\" in 10 s");
    pthread_mutex_unlock(&g_lock);
    for (i = 0; i < g_wanted; ++i) HX_IOCP_SEND(1, "", 0);
    pthread_mutex_lock(&g_lock);
    g_queued = 1;
    pthread_cond_broadcast(&g_changed);
    if (!awaitAtLeast(&g_lines, g_wanted, 30)) return fail("the refusals did not all come in 30 s");
    pthread_mutex_unlock(&g_lock);

    HX_IOCP_SHUTDOWN();
    pthread_mutex_lock(&g_lock);
    if (!awaitAtLeast(&g_ended, 1, 10)) return fail("no end of the log in 10 s");
    pthread_mutex_unlock(&g_lock);
    printf("lines %ld\n", g_lines);
    return 0;
}
