/*
 * IOCPtest.h - the test kit: a build of the library for a host's own tests.
 *
 * The test kit is a module of its own (IOCPtest.dll on Windows, libIOCPtest.so elsewhere),
 * built from the same sources as the library. Its eight HX_IOCP_* exports behave exactly as the
 * library's and its log lines are the library's, byte for byte. Beside them it exports the
 * HX_IOCPTEST_* functions below, which let a test move the library's clock and make its system
 * calls fail, so that a host's handling of an idle client or of a failed send is tested in
 * milliseconds instead of minutes, and without a broken network.
 *
 * Load the kit in the host's tests in place of the library. Never ship it: the shipped library
 * has none of these exports, and a product that loads the kit can be made to fail by any code
 * in its process.
 *
 * Stability: this set is version HX_IOCPTEST_VERSION; a later kit of the same major version
 * keeps every name, number, argument and meaning below, and adds only. The module also exports
 * IOCPTEST_* functions that the library's own tests use; they are not part of the set, not
 * declared here, and may change in any release.
 *
 * Every setting is the module's, for every thread and every run, until it is undone; a test
 * that sets one undoes it with HX_IOCPTEST_RESET. The functions may be called on any thread,
 * while the server runs or not, also from inside a callback.
 *
 * This header is valid C89 and C++; it includes IOCP.h.
 */
#ifndef HX_IOCPTEST_H
#define HX_IOCPTEST_H

#include "IOCP.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this set that the header declares; HX_IOCPTEST_GETVERSION gives the module's. */
#define HX_IOCPTEST_VERSION 1

/* Result codes of the kit's functions (besides HX_IOCP_OK). */
#define HX_IOCPTEST_E_CALL (-101)      /* fail: the call is not one of those below */
#define HX_IOCPTEST_E_COUNT (-102)     /* fail: a negative count */
#define HX_IOCPTEST_E_NOTFROZEN (-103) /* advance: the clock is not frozen */

/*
 * The calls that HX_IOCPTEST_FAIL makes fail, and what the host sees when one fails: the
 * library's own handling of that failure, as it would follow a failure of the system.
 */
#define HX_IOCPTEST_ASSOCIATE 2 /* associating an admitted client's socket with the port */
#define HX_IOCPTEST_ACCEPT 6    /* accepting a connection: the peer is dropped unadmitted */
#define HX_IOCPTEST_ALLOC 8     /* allocating the record of a client being admitted */
#define HX_IOCPTEST_RECV 9      /* posting a client's receive */
#define HX_IOCPTEST_SEND 10     /* posting a send (HX_IOCP_SEND, HX_IOCP_SEND2ALL) */

/* The version of the set that the loaded kit implements (HX_IOCPTEST_VERSION of its build). */
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_GETVERSION(void);

/*
 * Freezes the library's tick clock (the GetTickCount milliseconds by which it times a client's
 * silence) at `ticks`: until released, it reads `ticks` plus whatever HX_IOCPTEST_ADVANCECLOCK
 * added. While the clock is frozen the library looks at it at least every
 * HX_IOCPTEST_CLOCK_STEP_MS milliseconds, so a client whose silence an advance takes past the
 * survival time is dropped within that much time of the advance. Freeze before the clients
 * connect: a client's silence counts from the clock at its admission. Returns 0.
 */
#define HX_IOCPTEST_CLOCK_STEP_MS 10
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_FREEZECLOCK(unsigned int ticks);

/* Moves the frozen clock forward by `milliseconds` (modulo 2 to the 32nd, as the tick counter
   wraps). Returns 0, or HX_IOCPTEST_E_NOTFROZEN. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_ADVANCECLOCK(unsigned int milliseconds);

/* Lets the clock run again as the system's. Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_RELEASECLOCK(void);

/*
 * Makes the next `count` calls of `call` (one of the HX_IOCPTEST_ call numbers above) fail with
 * the system error `code` (for instance 10054, a connection reset, or 8, out of memory), as
 * GetLastError or WSAGetLastError would report it. The calls after them succeed again; a count
 * of 0 disarms the call. Returns 0, HX_IOCPTEST_E_CALL or HX_IOCPTEST_E_COUNT.
 */
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_FAIL(int call, unsigned int code, int count);

/*
 * Lowers the bound of the bytes that may wait behind a client's send in flight from
 * HX_IOCP_MAX_WAITING_SEND_BYTES to `bytes` (0: the library's own bound), so that a test makes
 * a slow reader of a client with a few sends. Returns 0.
 */
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_LIMITWAITINGSENDS(unsigned int bytes);

/* Undoes every setting of the kit: the clock runs, no call fails, the bound is the library's.
   Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_RESET(void);

#ifdef __cplusplus
}
#endif

#endif /* HX_IOCPTEST_H */
