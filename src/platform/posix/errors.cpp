// Last-error codes and the translation of errno into the codes that Windows reports.
#include <cerrno>

#include "internal.h"

namespace native {

namespace {
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}
int WSAGetLastError() {
    return static_cast<int>(t_lastError);
}
void WSASetLastError(int code) {
    t_lastError = static_cast<DWORD>(code);
}

int wsaErrorFromErrno(int err) {
    switch (err) {
        case EINTR:
            return 10004;  // WSAEINTR
        case EBADF:
            return 10009;  // WSAEBADF
        case EACCES:
            return 10013;  // WSAEACCES
        case EPERM:
            return 10013;
        case EFAULT:
            return 10014;  // WSAEFAULT
        case EINVAL:
            return 10022;  // WSAEINVAL
        case EMFILE:
            return 10024;  // WSAEMFILE
        case ENFILE:
            return 10024;
        case EAGAIN:
            return 10035;  // WSAEWOULDBLOCK
        case EINPROGRESS:
            return 10036;  // WSAEINPROGRESS
        case EALREADY:
            return 10037;  // WSAEALREADY
        case ENOTSOCK:
            return 10038;  // WSAENOTSOCK
        case EDESTADDRREQ:
            return 10039;  // WSAEDESTADDRREQ
        case EMSGSIZE:
            return 10040;  // WSAEMSGSIZE
        case EPROTOTYPE:
            return 10041;  // WSAEPROTOTYPE
        case ENOPROTOOPT:
            return 10042;  // WSAENOPROTOOPT
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;  // WSAEOPNOTSUPP
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;  // WSAEAFNOSUPPORT
        case EADDRINUSE:
            return 10048;  // WSAEADDRINUSE
        case EADDRNOTAVAIL:
            return 10049;  // WSAEADDRNOTAVAIL
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;  // WSAECONNABORTED
        case ECONNRESET:
            return 10054;  // WSAECONNRESET
        case EPIPE:
            return 10054;  // a send after the peer reset the connection
        case ENOBUFS:
            return 10055;  // WSAENOBUFS
        case ENOMEM:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;  // WSAENOTCONN
        case ESHUTDOWN:
            return 10058;
        case ETIMEDOUT:
            return 10060;  // WSAETIMEDOUT
        case ECONNREFUSED:
            return 10061;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        default:
            return 10022;
    }
}

DWORD win32ErrorFromErrno(int err) {
    switch (err) {
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;  // what CreateThread reports, too
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EACCES:
        case EPERM:
            return 5;  // ERROR_ACCESS_DENIED
        case EINVAL:
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

namespace detail {

DWORD completionErrorFromErrno(int err) {
    switch (err) {
        case ECONNRESET:
        case EPIPE:
            return ERROR_NETNAME_DELETED;  // what a wait reports for a reset peer
        case ETIMEDOUT:
            return 121;  // ERROR_SEM_TIMEOUT
        case ECONNABORTED:
            return 1236;  // ERROR_CONNECTION_ABORTED
        case ENOTCONN:
            return 10057;
        default:
            return static_cast<DWORD>(wsaErrorFromErrno(err));
    }
}

}  // namespace detail
}  // namespace native
