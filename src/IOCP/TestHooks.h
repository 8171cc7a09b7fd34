/*
 * Our own tests' hooks: the IOCPtest build of the module exports these beside the eight of
 * IOCP.h and the test kit's set of IOCPtest.h, so that our tests can drive the platform seam
 * through a loaded module. They are not the kit's set for hosts: not installed, not documented
 * for hosts, and free to change in any release. The shipped module does not have them.
 */
#ifndef HX_IOCP_TESTHOOKS_H
#define HX_IOCP_TESTHOOKS_H

#include "IOCP.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Call numbers for IOCPTEST_fail, as in the seam. */
enum {
    IOCPTEST_WSASTARTUP = 0,
    IOCPTEST_CREATEPORT = 1,
    IOCPTEST_ASSOCIATEPORT = 2,
    IOCPTEST_WSASOCKET = 3,
    IOCPTEST_BIND = 4,
    IOCPTEST_LISTEN = 5,
    IOCPTEST_ACCEPT = 6,
    IOCPTEST_STARTTHREAD = 7,
    IOCPTEST_GLOBALALLOC = 8,
    IOCPTEST_WSARECV = 9,
    IOCPTEST_WSASEND = 10,
    IOCPTEST_GETQUEUED = 11,
    IOCPTEST_SENDIO = 12,          /* the send fails in its I/O; `code` is unused */
    IOCPTEST_SHORTCOMPLETION = 13, /* a completion that succeeded reports `code` bytes at most */
    IOCPTEST_JOBNODE = 14          /* a job finds no node in the job list; `code` is unused */
};

typedef void(HX_IOCP_CALL* IOCPTEST_TraceSink)(const char* text);
/* Points for IOCPTEST_hold, as in the seam. */
enum {
    IOCPTEST_HOLD_COMPLETIONS = 0, /* a thread that took a completion packet off the port */
    IOCPTEST_HOLD_JOBS = 1,        /* the job thread, with the jobs it has just taken */
    IOCPTEST_HOLD_POSTS = 2        /* the job thread, before a call it prepared in a hold */
};

typedef void(HX_IOCP_CALL* IOCPTEST_HeldSink)(int point);

/* The next `skip` calls of `call` succeed, then `count` fail with `code`. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_fail(int call, unsigned int code, int skip, int count);
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_reset(void);
/* Freezes the tick count at `ticks` (frozen != 0) or lets it run again. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_freezeClock(int frozen, unsigned int ticks);
/* Sends trace lines to `sink` instead of the platform's debug output; null restores it. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_setTraceSink(IOCPTEST_TraceSink sink);
/* Holds every thread that reaches `point` there, with no lock of the server's held: a thread that
   took a completion packet before it hands the packet on, the job thread before it runs the jobs
   it took. `onHeld` runs on each as it stops. A call lets go of the threads held so far; null, or
   a reset, also holds no more. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_hold(int point, IOCPTEST_HeldSink onHeld);

/* Makes every wait for a completion packet last at most `milliseconds` (0: as asked), so that a
   worker's wait times out without a survival time passing. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_limitWaits(unsigned int milliseconds);
/* Makes the bound of a client's waiting sends `bytes` (0: the server's own), so that a test
   reaches it, and its edge, with a few sends. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_limitWaitingSends(unsigned int bytes);
/* Makes the bound of the queued requests `bytes` (0: the server's own), so that a test reaches
   it with a few requests. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_limitQueuedBytes(unsigned int bytes);
/* Once the server has stopped, waits until the last thread of its run has ended, as the module's
   unload does; at once while a run goes on. A host's state that the run's callbacks used may be
   freed after it. */
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_awaitStoppedRun(void);

#ifdef __cplusplus
}
#endif

#endif
