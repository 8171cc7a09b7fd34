/*
 * IOCPErrors.h - the codes that the IOCP library returns and logs, each with its name and a few
 * words, for hosts that tell their users what went wrong.
 *
 * The codes are the library's own result codes (HX_IOCP_E_*, negative) and the Windows codes
 * that its start returns and its log lines carry: Winsock's WSAE* codes of the socket calls and
 * the Win32 codes of the kernel calls. On Linux the library reports the same Windows codes (a
 * port in use is 10048 there too), so the table serves both.
 *
 * HX_IOCP_ERRORS(ROW) expands to ROW(code, "NAME", "words") once per code, in the order of the
 * codes; a host defines ROW. To print "address already in use (WSAEADDRINUSE, 10048)":
 *
 *     #define HX_ROW(code, name, words) if (rc == (code)) printf("%s (%s, %d)", words, name, rc);
 *     HX_IOCP_ERRORS(HX_ROW)
 *     #undef HX_ROW
 *
 * Valid C89 and C++; it needs no other header. The bindings for other languages (Python, C#,
 * Pascal) carry a copy of this table that their tests hold equal to it.
 */
#ifndef HX_IOCP_ERRORS_H
#define HX_IOCP_ERRORS_H

/* One row a line: ROW(code, "NAME", "words"). */
#define HX_IOCP_ERRORS(ROW)                                                    \
    ROW(-8, "HX_IOCP_E_STARTING", "the server is still starting")              \
    ROW(-7, "HX_IOCP_E_EMPTY", "nothing to send")                              \
    ROW(-6, "HX_IOCP_E_STOPPING", "the server is still shutting down")         \
    ROW(-5, "HX_IOCP_E_BUSY", "the client's previous send is still in flight") \
    ROW(-4, "HX_IOCP_E_OVERFLOW", "longer than 1024 bytes")                    \
    ROW(-3, "HX_IOCP_E_SOCKET", "no client with that socket")                  \
    ROW(-2, "HX_IOCP_E_NOCLIENT", "no client is registered for the socket")    \
    ROW(-1, "HX_IOCP_E_PORT", "the port is outside 1024..65535")               \
    ROW(4, "ERROR_TOO_MANY_OPEN_FILES", "too many open files")                 \
    ROW(5, "ERROR_ACCESS_DENIED", "access denied")                             \
    ROW(6, "ERROR_INVALID_HANDLE", "invalid handle")                           \
    ROW(8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory")                     \
    ROW(64, "ERROR_NETNAME_DELETED", "the connection was reset")               \
    ROW(87, "ERROR_INVALID_PARAMETER", "invalid parameter")                    \
    ROW(121, "ERROR_SEM_TIMEOUT", "timed out")                                 \
    ROW(1236, "ERROR_CONNECTION_ABORTED", "the connection was aborted")        \
    ROW(10004, "WSAEINTR", "interrupted call")                                 \
    ROW(10009, "WSAEBADF", "bad file descriptor")                              \
    ROW(10013, "WSAEACCES", "permission denied")                               \
    ROW(10014, "WSAEFAULT", "bad address")                                     \
    ROW(10022, "WSAEINVAL", "invalid argument")                                \
    ROW(10024, "WSAEMFILE", "too many open sockets")                           \
    ROW(10035, "WSAEWOULDBLOCK", "resource temporarily unavailable")           \
    ROW(10036, "WSAEINPROGRESS", "operation now in progress")                  \
    ROW(10037, "WSAEALREADY", "operation already in progress")                 \
    ROW(10038, "WSAENOTSOCK", "not a socket")                                  \
    ROW(10039, "WSAEDESTADDRREQ", "destination address required")              \
    ROW(10040, "WSAEMSGSIZE", "message too long")                              \
    ROW(10041, "WSAEPROTOTYPE", "wrong protocol type for socket")              \
    ROW(10042, "WSAENOPROTOOPT", "bad protocol option")                        \
    ROW(10043, "WSAEPROTONOSUPPORT", "protocol not supported")                 \
    ROW(10044, "WSAESOCKTNOSUPPORT", "socket type not supported")              \
    ROW(10045, "WSAEOPNOTSUPP", "operation not supported")                     \
    ROW(10046, "WSAEPFNOSUPPORT", "protocol family not supported")             \
    ROW(10047, "WSAEAFNOSUPPORT", "address family not supported")              \
    ROW(10048, "WSAEADDRINUSE", "address already in use")                      \
    ROW(10049, "WSAEADDRNOTAVAIL", "cannot assign requested address")          \
    ROW(10050, "WSAENETDOWN", "network is down")                               \
    ROW(10051, "WSAENETUNREACH", "network is unreachable")                     \
    ROW(10052, "WSAENETRESET", "network dropped connection on reset")          \
    ROW(10053, "WSAECONNABORTED", "software caused connection abort")          \
    ROW(10054, "WSAECONNRESET", "connection reset by peer")                    \
    ROW(10055, "WSAENOBUFS", "no buffer space available")                      \
    ROW(10056, "WSAEISCONN", "socket is already connected")                    \
    ROW(10057, "WSAENOTCONN", "socket is not connected")                       \
    ROW(10058, "WSAESHUTDOWN", "cannot send after socket shutdown")            \
    ROW(10060, "WSAETIMEDOUT", "connection timed out")                         \
    ROW(10061, "WSAECONNREFUSED", "connection refused")                        \
    ROW(10062, "WSAELOOP", "too many levels of symbolic links")                \
    ROW(10063, "WSAENAMETOOLONG", "name too long")                             \
    ROW(10064, "WSAEHOSTDOWN", "host is down")                                 \
    ROW(10065, "WSAEHOSTUNREACH", "no route to host")                          \
    ROW(10091, "WSASYSNOTREADY", "the network subsystem is not ready")         \
    ROW(10092, "WSAVERNOTSUPPORTED", "Winsock version not supported")          \
    ROW(10093, "WSANOTINITIALISED", "Winsock is not initialised")

#endif /* HX_IOCP_ERRORS_H */
