/*
 * host_test.c: a host's own tests, written against the test kit (IOCPtest.h) as a host's
 * author would write them. The host under test is the part above the tests: it counts its
 * sessions, closes them when the library releases a client, and counts the sends that failed
 * from the library's log. The tests show that an idle client is dropped as soon as the kit's
 * clock passes the survival time, and how the host sees a send that fails; each in a fraction
 * of a second.
 *
 *   host-test        exits 0 when every test passed, 1 with a line for each failure
 *
 * Linked with the kit (IOCP::IOCPtest, or -lIOCPtest) in place of the library. C89.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L
#endif
#include <stdio.h>
#include <string.h>

#include "IOCPtest.h"

#if defined(_WIN32)
#include <windows.h>
typedef int socklen_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#define closesocket close
#endif

/* ---- The host's state: one lock, and a wait for a change with a deadline ------------------ */
/* Set by the host's callbacks on the server's threads, read by the tests; guarded by the lock. */
static long g_opened;     /* sessions opened */
static SOCKET g_newest;   /* the socket of the session opened last */
static long g_closed;     /* sessions closed, for whatever reason */
static long g_sendErrors; /* sends that the library reported failed */
static long g_logEnded;   /* the end-of-log calls */

#if defined(_WIN32)
static CRITICAL_SECTION g_lock;
static HANDLE g_changed; /* auto-reset: set at every change, under the lock */
static void lockState(void) {
    EnterCriticalSection(&g_lock);
}
static void unlockState(void) {
    LeaveCriticalSection(&g_lock);
}
static void noteChange(void) {
    SetEvent(g_changed);
}
/* Waits until *value reaches `wanted` or `ms` milliseconds have passed; 1 when it did. */
static int waitFor(const long* value, long wanted, DWORD ms) {
    DWORD start = GetTickCount();
    int reached;
    lockState();
    while (*value < wanted && GetTickCount() - start < ms) {
        DWORD left = ms - (GetTickCount() - start);
        unlockState();
        WaitForSingleObject(g_changed, left);
        lockState();
    }
    reached = *value >= wanted;
    unlockState();
    return reached;
}
static void setUp(void) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    InitializeCriticalSection(&g_lock);
    g_changed = CreateEventA(NULL, FALSE, FALSE, NULL);
}
#else
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed; /* on the monotonic clock */
static void lockState(void) {
    pthread_mutex_lock(&g_lock);
}
static void unlockState(void) {
    pthread_mutex_unlock(&g_lock);
}
static void noteChange(void) {
    pthread_cond_broadcast(&g_changed);
}
static int waitFor(const long* value, long wanted, long ms) {
    struct timespec deadline;
    int reached;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    lockState();
    while (*value < wanted && pthread_cond_timedwait(&g_changed, &g_lock, &deadline) == 0) {
    }
    reached = *value >= wanted;
    unlockState();
    return reached;
}
static void setUp(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_changed, &attr);
}
#endif

/* The value of one of the host's counts now. */
static long valueOf(const long* value) {
    long now;
    lockState();
    now = *value;
    unlockState();
    return now;
}

/* ---- The host under test ------------------------------------------------------------------ */

static void HX_IOCP_CALL hostLog(const char* text, int len) {
    static const char sendFailed[] = "Error at WSASend.";
    lockState();
    if (text == NULL)
        ++g_logEnded;
    else if (len >= (int)sizeof sendFailed - 1 &&
             memcmp(text, sendFailed, sizeof sendFailed - 1) == 0)
        ++g_sendErrors;
    noteChange();
    unlockState();
}

static void HX_IOCP_CALL hostConnect(SOCKET s, const char* addr, unsigned int port) {
    (void)addr, (void)port;
    lockState();
    g_newest = s;
    ++g_opened;
    noteChange();
    unlockState();
}

static void HX_IOCP_CALL hostDisconnect(SOCKET s, const char* addr, unsigned int port) {
    (void)s, (void)addr, (void)port;
    lockState();
    ++g_closed;
    noteChange();
    unlockState();
}

/* ---- The fixture: a server on a free loopback port and one client -------------------------- */
#define SURVIVAL 60000
static int g_failures;
#define CHECK(what)                                                            \
    do {                                                                       \
        if (!(what)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #what); \
            ++g_failures;                                                      \
        }                                                                      \
    } while (0)

/* A port that nothing listens on now. */
static int freePort(void) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    int port;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr*)&addr, sizeof addr);
    getsockname(s, (struct sockaddr*)&addr, &len);
    port = ntohs(addr.sin_port);
    closesocket(s);
    return port;
}

static int g_port;
static long g_runs; /* runs of the server started so far */

/* Starts the server (the clock frozen first, so that the client's silence counts from it). */
static int startServer(void) {
    HX_IOCPTEST_FREEZECLOCK(1000);
    HX_IOCP_SETCAllBACK(hostLog, hostConnect, NULL, NULL, hostDisconnect);
    g_port = freePort();
    ++g_runs;
    return HX_IOCP_STARTUP(g_port, 2, SURVIVAL) == 0;
}

static void stopServer(void) {
    HX_IOCP_SHUTDOWN();
    CHECK(waitFor(&g_logEnded, g_runs, 5000));
    HX_IOCPTEST_RESET();
}

/* A client connected and admitted: the host has opened its session. */
static SOCKET connectClient(void) {
    struct sockaddr_in addr;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    long opened = valueOf(&g_opened);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((unsigned short)g_port);
    CHECK(connect(s, (struct sockaddr*)&addr, sizeof addr) == 0);
    CHECK(waitFor(&g_opened, opened + 1, 2000));
    return s;
}

/* ---- The tests ----------------------------------------------------------------------------- */

/* A silent client stays for the survival time and leaves the moment it has passed. */
static void testIdleClientIsDropped(void) {
    long closed = valueOf(&g_closed);
    SOCKET client;
    CHECK(startServer());
    client = connectClient();
    CHECK(HX_IOCPTEST_ADVANCECLOCK(SURVIVAL) == 0); /* silent for the survival time exactly */
    CHECK(!waitFor(&g_closed, closed + 1, 100));
    CHECK(HX_IOCPTEST_ADVANCECLOCK(1) == 0); /* one millisecond more */
    CHECK(waitFor(&g_closed, closed + 1, 1000));
    CHECK(valueOf(&g_opened) == valueOf(&g_closed)); /* no session is left open */
    closesocket(client);
    stopServer();
}

/* A send that fails closes the host's session, and the host has counted the failure. */
static void testFailedSendClosesTheSession(void) {
    long closed = valueOf(&g_closed);
    long errors = valueOf(&g_sendErrors);
    SOCKET client;
    SOCKET session;
    CHECK(startServer());
    client = connectClient();
    lockState();
    session = g_newest; /* the library's socket of the client's session */
    unlockState();
    CHECK(HX_IOCPTEST_FAIL(HX_IOCPTEST_SEND, 10054, 1) == 0); /* a connection reset */
    HX_IOCP_SEND(session, "hello", 5);
    CHECK(waitFor(&g_closed, closed + 1, 1000));
    CHECK(valueOf(&g_sendErrors) == errors + 1);
    closesocket(client);
    stopServer();
}

int main(void) {
    setUp();
    CHECK(HX_IOCPTEST_GETVERSION() == HX_IOCPTEST_VERSION);
    testIdleClientIsDropped();
    testFailedSendClosesTheSession();
    if (g_failures != 0) return 1;
    puts("host-test: every test passed");
    return 0;
}
