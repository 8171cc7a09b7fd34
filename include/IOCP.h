/*
 * IOCP.h - the host's view of the IOCP TCP server library.
 *
 * The library runs one TCP server per loaded module. A host installs five callbacks with
 * HX_IOCP_SETCAllBACK, starts the server with HX_IOCP_STARTUP and drives it with the request
 * functions. Requests are queued and return 0 at once; their outcome shows in the callbacks and
 * in the log. HX_IOCP_SHUTDOWN asks the server to stop; the stop is complete when the log
 * callback is called with a null text and a length of 0 (the end-of-log call).
 *
 * This header is valid C89 and C++. On Windows it includes <winsock2.h> for SOCKET.
 */
#ifndef HX_IOCP_H
#define HX_IOCP_H

#if defined(_WIN32)
#include <winsock2.h>
#define HX_IOCP_CALL __stdcall
#else
/* On POSIX a SOCKET is the descriptor, widened to an unsigned word the size of a pointer. */
typedef unsigned long SOCKET;
#ifndef INVALID_SOCKET
#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#endif
#define HX_IOCP_CALL
#endif

#if defined(HX_IOCP_BUILDING) && !defined(_WIN32)
#define HX_IOCP_API __attribute__((visibility("default")))
#else
/* On Windows the names are exported by the module-definition file, without decoration. */
#define HX_IOCP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Limits. */
#define HX_IOCP_MAX_BUFFER_SIZE 1024   /* largest received block and largest single send */
#define HX_IOCP_MAX_WORKER_THREADS 16  /* the worker count is clamped to 1..16 */
#define HX_IOCP_MIN_SURVIVAL_TIME 60000 /* survival times below this many ms count as this */
/* A client whose sends waiting behind its send in flight hold more than this many bytes (their
   data and a record of a few dozen bytes each) is released as a slow reader: 64 MiB. */
#define HX_IOCP_MAX_WAITING_SEND_BYTES 67108864

/*
 * Result codes. HX_IOCP_STARTUP returns 0, HX_IOCP_E_PORT, HX_IOCP_E_STOPPING,
 * HX_IOCP_E_STARTING or the operating system's error code of the step that failed (10048 for a
 * port in use). The other codes are the results of the queued operations and show only in the
 * log.
 */
#define HX_IOCP_OK 0
#define HX_IOCP_E_PORT (-1)        /* startup: the port is outside 1024..65535 */
#define HX_IOCP_E_NOCLIENT (-2)    /* disconnect: no client is registered for the socket */
#define HX_IOCP_E_SOCKET (-3)      /* disconnect, send: INVALID_SOCKET, or (send) no client */
#define HX_IOCP_E_OVERFLOW (-4)    /* send: longer than HX_IOCP_MAX_BUFFER_SIZE */
#define HX_IOCP_E_BUSY (-5)        /* send: the client's previous send is still in flight */
#define HX_IOCP_E_STOPPING (-6)    /* startup: called on a server thread while a stop drains */
#define HX_IOCP_E_EMPTY (-7)       /* send: no bytes, or no data pointer */
#define HX_IOCP_E_STARTING (-8)    /* startup: called from inside a start still under way */

/*
 * Callbacks. Each may be null. The connect, receive, send and disconnect callbacks run on a
 * server thread with the server's client lock held, so at most one of them runs at a time; the
 * log callback runs on whichever thread reports. Any callback may call the exports.
 *
 * LogCallback        one line of text without a line end and its length; once per run, after
 *                    the last line of a stop, text is NULL and len is 0 (the end-of-log call).
 * ConnectCallback    a client was admitted: its socket, the peer's dotted IPv4 address, and the
 *                    peer's port in network byte order read as a number (port 50000 reads
 *                    20675). The address text is valid only during the call.
 * RecvCallback       a block of 1 to 1024 bytes arrived; data is valid only during the call.
 * SendCallback       a send completed with len bytes transferred.
 * DisconnectCallback a client is released: same arguments as ConnectCallback; the socket is
 *                    still open during the call and closed right after it.
 */
typedef void(HX_IOCP_CALL* LogCallback)(const char* text, int len);
typedef void(HX_IOCP_CALL* ConnectCallback)(SOCKET s, const char* addr, unsigned int port);
typedef void(HX_IOCP_CALL* RecvCallback)(SOCKET s, const char* data, unsigned int len);
typedef void(HX_IOCP_CALL* SendCallback)(SOCKET s, unsigned int len);
typedef void(HX_IOCP_CALL* DisconnectCallback)(SOCKET s, const char* addr, unsigned int port);

/* Installs the five callbacks (null removes one); they stay installed across runs. Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SETCAllBACK(LogCallback log, ConnectCallback onConnect,
                                                 RecvCallback onRecv, SendCallback onSend,
                                                 DisconnectCallback onDisconnect);

/*
 * Starts the server on iPort (1024..65535) on all local IPv4 addresses with nWorkers worker
 * threads (clamped to 1..16) and drops clients silent for more than dwSurvivalTime ms (at least
 * 60000). Runs the whole start on the calling thread, and returns 0 on success or a result code
 * above. The server counts as running only once a start has returned 0; a start while it runs
 * changes nothing and returns 0.
 *
 * Starts and stops that meet. A start is under way from its first log line to its return;
 * a stop drains from HX_IOCP_SHUTDOWN to the end-of-log call.
 * - From inside a callback a start never waits: while a start is under way it returns
 *   HX_IOCP_E_STARTING, while a stop drains HX_IOCP_E_STOPPING, each with a log line of its
 *   own. From inside the end-of-log call a start goes ahead.
 * - On a host thread outside the callbacks, a start made while another start is under way
 *   waits for it (and returns 0 if that one succeeded); one made while a stop drains waits
 *   until the drain's end-of-log call has returned, then starts.
 */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_STARTUP(int iPort, int nWorkers, unsigned int dwSurvivalTime);

/*
 * Asks the running server to stop and returns 0 at once; the end-of-log call marks the end.
 * Made while a start is under way (also from that start's own callbacks), the stop is kept and
 * carried out as soon as the start has returned: a start that succeeded is followed by the
 * stop's lines and the end-of-log call; one that failed has undone itself and that is all.
 * Never waits, on any thread.
 */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SHUTDOWN(void);

/* Queues a send of len (at most 1024) bytes to client s; the bytes are copied. Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SEND(SOCKET s, const char* data, int len);

/* Queues a send of len bytes to every client registered when the request runs. Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_SEND2ALL(const char* data, int len);

/* Queues the release of client s, or of every client when bAll is non-zero. Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_DISCONNECT(SOCKET s, int bAll);

/* Stores the number of registered clients through pCount (ignored when null). Returns 0. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_GETCLIENTCOUNT(int* pCount);

/* Stores the socket of the most recent admission, or INVALID_SOCKET, through pSocket. */
HX_IOCP_API int HX_IOCP_CALL HX_IOCP_GETLAST(SOCKET* pSocket);

#ifdef __cplusplus
}
#endif

#endif /* HX_IOCP_H */
