// The POSIX layer's translation of errno into the codes that Windows reports, row by row: the
// expected codes are Winsock's and Win32's own values, written out here independently of the
// layer's table, and every errno that the table knows must be among them.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "posix/internal.h"

namespace {

struct Expected {
    int err;
    int wsa;           // from a socket call
    DWORD win32;       // from a kernel call
    DWORD completion;  // of a failed receive or send, through the port
};

// ERROR_INVALID_PARAMETER 87, ERROR_ACCESS_DENIED 5, ERROR_INVALID_HANDLE 6,
// ERROR_TOO_MANY_OPEN_FILES 4, ERROR_NOT_ENOUGH_MEMORY 8, ERROR_NETNAME_DELETED 64,
// ERROR_SEM_TIMEOUT 121, ERROR_CONNECTION_ABORTED 1236.
constexpr Expected kExpected[] = {
    {EINTR, 10004, 87, 10004},
    {EBADF, 10009, 6, 10009},
    {EACCES, 10013, 5, 10013},
    {EPERM, 10013, 5, 10013},
    {EFAULT, 10014, 87, 10014},
    {EINVAL, 10022, 87, 10022},
    {EMFILE, 10024, 4, 10024},
    {ENFILE, 10024, 4, 10024},
    {EAGAIN, 10035, 8, 10035},
    {EINPROGRESS, 10036, 87, 10036},
    {EALREADY, 10037, 87, 10037},
    {ENOTSOCK, 10038, 87, 10038},
    {EDESTADDRREQ, 10039, 87, 10039},
    {EMSGSIZE, 10040, 87, 10040},
    {EPROTOTYPE, 10041, 87, 10041},
    {ENOPROTOOPT, 10042, 87, 10042},
    {EPROTONOSUPPORT, 10043, 87, 10043},
    {ESOCKTNOSUPPORT, 10044, 87, 10044},
    {EOPNOTSUPP, 10045, 87, 10045},
    {EPFNOSUPPORT, 10046, 87, 10046},
    {EAFNOSUPPORT, 10047, 87, 10047},
    {EADDRINUSE, 10048, 87, 10048},
    {EADDRNOTAVAIL, 10049, 87, 10049},
    {ENETDOWN, 10050, 87, 10050},
    {ENETUNREACH, 10051, 87, 10051},
    {ENETRESET, 10052, 87, 10052},
    {ECONNABORTED, 10053, 87, 1236},
    {ECONNRESET, 10054, 87, 64},
    {EPIPE, 10054, 87, 64},
    {ENOBUFS, 10055, 87, 10055},
    {ENOMEM, 10055, 8, 10055},
    {EISCONN, 10056, 87, 10056},
    {ENOTCONN, 10057, 87, 10057},
    {ESHUTDOWN, 10058, 87, 10058},
    {ETIMEDOUT, 10060, 87, 121},
    {ECONNREFUSED, 10061, 87, 10061},
    {ELOOP, 10062, 87, 10062},
    {ENAMETOOLONG, 10063, 87, 10063},
    {EHOSTDOWN, 10064, 87, 10064},
    {EHOSTUNREACH, 10065, 87, 10065},
    {ENOENT, 10022, 87, 10022},  // not in the table: the defaults
};

TEST(ErrnoCodes, EveryErrnoReadsAsItsWindowsCodes) {
    for (const Expected& row : kExpected) {
        SCOPED_TRACE(testing::Message() << "errno " << row.err);
        EXPECT_EQ(native::wsaErrorFromErrno(row.err), row.wsa);
        EXPECT_EQ(native::win32ErrorFromErrno(row.err), row.win32);
        EXPECT_EQ(native::detail::completionErrorFromErrno(row.err), row.completion);
    }
}

TEST(ErrnoCodes, EveryRowOfTheTableIsChecked) {
    std::set<int> checked;
    for (const Expected& row : kExpected) checked.insert(row.err);
    for (const native::detail::ErrnoCodes& row : native::detail::errnoCodes())
        EXPECT_TRUE(checked.count(row.err)) << "errno " << row.err << " has no expected codes";
}

}  // namespace
