/*
 * Passes a test's plain C calls on to the platform seam, turning ints into the seam's enums and
 * flags. Sinks for traces and held threads are kept in globals here, and a forwarder with the
 * library's calling convention is registered in their place. Waiting for a stopped run goes to the
 * module's server instead.
 */
#include "TestHooks.h"

#include <atomic>

#include "IOCPServer.h"
#include "testseam.h"

namespace {
IOCPTEST_TraceSink g_sink = nullptr;
void forwardTrace(const char* text) {
    g_sink(text);
}
// Read by a held thread while the test may already be releasing it.
std::atomic<IOCPTEST_HeldSink> g_heldSinks[static_cast<unsigned>(seam::Hold::Count)];
void forwardHeld(seam::Hold point) {
    unsigned index = static_cast<unsigned>(point);
    // One load serves both the test and the call, so a store in between cannot change the pointer
    // used.
    if (IOCPTEST_HeldSink sink = g_heldSinks[index].load()) sink(static_cast<int>(index));
}
}  // namespace

extern "C" {

// `call` is cast unchecked, so it must be a seam call number. With skip 2 and count 1, the third
// call fails.
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_fail(int call, unsigned int code, int skip, int count) {
    seam::arm(static_cast<seam::Call>(call), code, skip, count);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_reset(void) {
    seam::disarmAll();
    seam::freezeClock(false, 0);
    seam::limitWaits(0);
    seam::limitWaitingSends(0);
    seam::limitQueuedBytes(0);
    // A null hold at each point also lets go of threads still stopped there.
    for (unsigned point = 0; point < static_cast<unsigned>(seam::Hold::Count); ++point)
        seam::hold(static_cast<seam::Hold>(point), nullptr);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_freezeClock(int frozen, unsigned int ticks) {
    seam::freezeClock(frozen != 0, ticks);
}

// The sink has the host calling convention; the seam's has the library's own.
HX_IOCP_API void HX_IOCP_CALL IOCPTEST_setTraceSink(IOCPTEST_TraceSink sink) {
    g_sink = sink;
    seam::setTraceSink(sink != nullptr ? forwardTrace : nullptr);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_hold(int point, IOCPTEST_HeldSink onHeld) {
    if (point < 0 || point >= static_cast<int>(seam::Hold::Count)) return;
    // Stored before the hold starts, so the first thread stopped finds its sink. On null the old
    // sink stays, since a thread may still be about to read it.
    if (onHeld != nullptr) g_heldSinks[point].store(onHeld);
    seam::hold(static_cast<seam::Hold>(point), onHeld != nullptr ? forwardHeld : nullptr);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_limitWaits(unsigned int milliseconds) {
    seam::limitWaits(milliseconds);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_limitWaitingSends(unsigned int bytes) {
    seam::limitWaitingSends(bytes);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_limitQueuedBytes(unsigned int bytes) {
    seam::limitQueuedBytes(bytes);
}

HX_IOCP_API void HX_IOCP_CALL IOCPTEST_awaitStoppedRun(void) {
    iocp::moduleServer().awaitStoppedRun();
}

}  // extern "C"
