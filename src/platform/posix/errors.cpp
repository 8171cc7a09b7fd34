// Last-error codes and the translation of errno into the codes that Windows reports.
#include <cerrno>

#include "internal.h"

namespace native {

namespace {
OS_THREAD_LOCAL DWORD t_lastError = 0;

constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_CONNECTION_ABORTED = 1236;

using detail::ErrnoCodes;

// What an errno reads as on Windows. An errno that is not here reads as WSAEINVAL from a
// socket call and ERROR_INVALID_PARAMETER from a kernel call.
constexpr ErrnoCodes kErrnoCodes[] = {
    {EINTR, 10004},                        // WSAEINTR
    {EBADF, 10009, ERROR_INVALID_HANDLE},  // WSAEBADF
    {EACCES, 10013, ERROR_ACCESS_DENIED},  // WSAEACCES
    {EPERM, 10013, ERROR_ACCESS_DENIED},
    {EFAULT, 10014},                             // WSAEFAULT
    {EINVAL, 10022, ERROR_INVALID_PARAMETER},    // WSAEINVAL
    {EMFILE, 10024, ERROR_TOO_MANY_OPEN_FILES},  // WSAEMFILE
    {ENFILE, 10024, ERROR_TOO_MANY_OPEN_FILES},
    {EAGAIN, 10035, ERROR_NOT_ENOUGH_MEMORY},            // WSAEWOULDBLOCK; CreateThread's code
    {EINPROGRESS, 10036},                                // WSAEINPROGRESS
    {EALREADY, 10037},                                   // WSAEALREADY
    {ENOTSOCK, 10038},                                   // WSAENOTSOCK
    {EDESTADDRREQ, 10039},                               // WSAEDESTADDRREQ
    {EMSGSIZE, 10040},                                   // WSAEMSGSIZE
    {EPROTOTYPE, 10041},                                 // WSAEPROTOTYPE
    {ENOPROTOOPT, 10042},                                // WSAENOPROTOOPT
    {EPROTONOSUPPORT, 10043},                            // WSAEPROTONOSUPPORT
    {ESOCKTNOSUPPORT, 10044},                            // WSAESOCKTNOSUPPORT
    {EOPNOTSUPP, 10045},                                 // WSAEOPNOTSUPP
    {EPFNOSUPPORT, 10046},                               // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, 10047},                               // WSAEAFNOSUPPORT
    {EADDRINUSE, 10048},                                 // WSAEADDRINUSE
    {EADDRNOTAVAIL, 10049},                              // WSAEADDRNOTAVAIL
    {ENETDOWN, 10050},                                   // WSAENETDOWN
    {ENETUNREACH, 10051},                                // WSAENETUNREACH
    {ENETRESET, 10052},                                  // WSAENETRESET
    {ECONNABORTED, 10053, 0, ERROR_CONNECTION_ABORTED},  // WSAECONNABORTED
    {ECONNRESET, 10054, 0, ERROR_NETNAME_DELETED},       // WSAECONNRESET; a wait's code for a reset
    {EPIPE, 10054, 0, ERROR_NETNAME_DELETED},            // a send after the peer reset
    {ENOBUFS, 10055},                                    // WSAENOBUFS
    {ENOMEM, 10055, ERROR_NOT_ENOUGH_MEMORY},
    {EISCONN, 10056},                          // WSAEISCONN
    {ENOTCONN, 10057},                         // WSAENOTCONN
    {ESHUTDOWN, 10058},                        // WSAESHUTDOWN
    {ETIMEDOUT, 10060, 0, ERROR_SEM_TIMEOUT},  // WSAETIMEDOUT
    {ECONNREFUSED, 10061},                     // WSAECONNREFUSED
    {ELOOP, 10062},                            // WSAELOOP
    {ENAMETOOLONG, 10063},                     // WSAENAMETOOLONG
    {EHOSTDOWN, 10064},                        // WSAEHOSTDOWN
    {EHOSTUNREACH, 10065},                     // WSAEHOSTUNREACH
};

constexpr ErrnoCodes kUnknownErrno{0, WSAEINVAL, ERROR_INVALID_PARAMETER};

const ErrnoCodes& codesOf(int err) {
    for (const ErrnoCodes& row : kErrnoCodes)
        if (row.err == err) return row;
    return kUnknownErrno;
}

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
    return codesOf(err).wsa;
}

DWORD win32ErrorFromErrno(int err) {
    DWORD code = codesOf(err).win32;
    return code != 0 ? code : ERROR_INVALID_PARAMETER;
}

namespace detail {

DWORD completionErrorFromErrno(int err) {
    const ErrnoCodes& row = codesOf(err);
    return row.completion != 0 ? row.completion : static_cast<DWORD>(row.wsa);
}

std::span<const ErrnoCodes> errnoCodes() {
    return kErrnoCodes;
}

}  // namespace detail
}  // namespace native
