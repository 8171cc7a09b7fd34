// The test kit's set for hosts (IOCPtest.h), on the seam of the test module's server.
#include "IOCPtest.h"

#include "TestHooks.h"
#include "testseam.h"

namespace {

bool isKitCall(int call) {
    switch (call) {
        case HX_IOCPTEST_ASSOCIATE:
        case HX_IOCPTEST_ACCEPT:
        case HX_IOCPTEST_ALLOC:
        case HX_IOCPTEST_RECV:
        case HX_IOCPTEST_SEND:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The kit's call numbers are the seam's.
static_assert(HX_IOCPTEST_ASSOCIATE == static_cast<int>(seam::Call::AssociatePort));
static_assert(HX_IOCPTEST_ACCEPT == static_cast<int>(seam::Call::Accept));
static_assert(HX_IOCPTEST_ALLOC == static_cast<int>(seam::Call::GlobalAlloc));
static_assert(HX_IOCPTEST_RECV == static_cast<int>(seam::Call::WSARecv));
static_assert(HX_IOCPTEST_SEND == static_cast<int>(seam::Call::WSASend));

extern "C" {

HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_GETVERSION(void) {
    return HX_IOCPTEST_VERSION;
}

// A worker whose wait timed out looks at the clock (whether the sweep is due); on a frozen clock
// the waits are bounded by the step, so that an advance is seen within it. The wait limit is the
// clock's while it is frozen.
HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_FREEZECLOCK(unsigned int ticks) {
    seam::freezeClock(true, ticks);
    seam::limitWaits(HX_IOCPTEST_CLOCK_STEP_MS);
    return HX_IOCP_OK;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_ADVANCECLOCK(unsigned int milliseconds) {
    return seam::advanceClock(milliseconds) ? HX_IOCP_OK : HX_IOCPTEST_E_NOTFROZEN;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_RELEASECLOCK(void) {
    seam::freezeClock(false, 0);
    seam::limitWaits(0);
    return HX_IOCP_OK;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_FAIL(int call, unsigned int code, int count) {
    if (!isKitCall(call)) return HX_IOCPTEST_E_CALL;
    if (count < 0) return HX_IOCPTEST_E_COUNT;
    seam::arm(static_cast<seam::Call>(call), code, 0, count);
    return HX_IOCP_OK;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_LIMITWAITINGSENDS(unsigned int bytes) {
    seam::limitWaitingSends(bytes);
    return HX_IOCP_OK;
}

HX_IOCP_API int HX_IOCP_CALL HX_IOCPTEST_RESET(void) {
    IOCPTEST_reset();
    return HX_IOCP_OK;
}

}  // extern "C"
