#include "TestHooks.h"

#include <atomic>

#include "testseam.h"

namespace {
IOCPTEST_TraceSink g_sink = nullptr;
void forwardTrace(const char* text) {
    g_sink(text);
}
// Read by a held thread while the test may already be releasing it.
std::atomic<IOCPTEST_HeldSink> g_heldSink{nullptr};
void forwardHeld() {
    if (IOCPTEST_HeldSink sink = g_heldSink.load()) sink();
}
}  // namespace

extern "C" {

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_fail(int call, unsigned int code, int skip, int count) {
    seam::arm(static_cast<seam::Call>(call), code, skip, count);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_reset(void) {
    seam::disarmAll();
    seam::freezeClock(false, 0);
    seam::holdCompletions(nullptr);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_freezeClock(int frozen, unsigned int ticks) {
    seam::freezeClock(frozen != 0, ticks);
}

// The sink has the host calling convention; the seam's has the library's own.
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_setTraceSink(IOCPTEST_TraceSink sink) {
    g_sink = sink;
    seam::setTraceSink(sink != nullptr ? forwardTrace : nullptr);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_holdCompletions(IOCPTEST_HeldSink onHeld) {
    if (onHeld != nullptr) g_heldSink.store(onHeld);
    seam::holdCompletions(onHeld != nullptr ? forwardHeld : nullptr);
}

}  // extern "C"
