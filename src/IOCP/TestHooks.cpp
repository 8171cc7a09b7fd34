#include "TestHooks.h"

#include "testseam.h"

namespace {
IOCPTEST_TraceSink g_sink = nullptr;
void forwardTrace(const char* text) {
    g_sink(text);
}
}  // namespace

extern "C" {

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_fail(int call, unsigned int code, int skip, int count) {
    seam::arm(static_cast<seam::Call>(call), code, skip, count);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_reset(void) {
    seam::disarmAll();
    seam::freezeClock(false, 0);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_freezeClock(int frozen, unsigned int ticks) {
    seam::freezeClock(frozen != 0, ticks);
}

// The sink has the host calling convention; the seam's has the library's own.
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_setTraceSink(IOCPTEST_TraceSink sink) {
    g_sink = sink;
    seam::setTraceSink(sink != nullptr ? forwardTrace : nullptr);
}

}  // extern "C"
