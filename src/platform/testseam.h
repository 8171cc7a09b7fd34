// Test seam: failure on demand for the platform calls that the server has a failure path for, a
// clock that a test can freeze, a sink that captures the debug trace, and holds that stop a
// server thread at a chosen point.
//
// Only the test module's build of the server (IOCP_TEST_SEAM) has it; there nothing is armed
// unless a test arms it, and the disarmed cost is one relaxed load per call. In the shipped
// module every query below is a constant that the compiler folds away, and the setters do not
// exist.
#pragma once

#include <atomic>
#include <cstdint>

namespace seam {

// The calls that can be made to fail. The numbers are part of the test library's interface.
enum class Call : unsigned {
    WSAStartup = 0,
    CreatePort = 1,     // CreateIoCompletionPort creating a new port
    AssociatePort = 2,  // CreateIoCompletionPort associating a socket
    WSASocket = 3,
    Bind = 4,
    Listen = 5,
    Accept = 6,
    StartThread = 7,
    GlobalAlloc = 8,
    WSARecv = 9,
    WSASend = 10,
    GetQueued = 11,  // GetQueuedCompletionStatus returning no packet (258 reads as a time-out)
    SendIo = 12,     // WSASend on a socket whose sending side is shut down (the code is unused)
    ShortCompletion = 13,  // a completion that succeeded reports at most `code` bytes
    JobNode = 14,          // a node of the job list: the job is lost as out of memory (no code)
    Count = 15,
};

// Makes calls of `call` fail with `code`: the next `skip` calls succeed, then `count` fail.
void arm(Call call, std::uint32_t code, int skip, int count);
void disarmAll();

// Thread: any (fails, below). True when this call of `call` is to fail; *code then holds the
// code to report.

// The tick clock: when frozen, GetTickCount reads `ticks` instead of the platform's counter.
void freezeClock(bool frozen, std::uint32_t ticks);
// Moves a frozen clock forward by `milliseconds` at once, whatever moves it meanwhile; false, and
// nothing moves, when the clock runs.
bool advanceClock(std::uint32_t milliseconds);

// The wait limit: when set (not 0), a GetQueuedCompletionStatus waits at most that many
// milliseconds, so that a test sees a worker's wait time out without waiting a survival time.
void limitWaits(std::uint32_t milliseconds);

// The bound of a client's waiting sends: when set (not 0), that many bytes instead of the
// server's own bound, so that a test reaches it with a few sends.
void limitWaitingSends(std::uint32_t bytes);

// The bound of the queued requests: when set (not 0), that many bytes instead of the server's
// own bound, so that a test reaches it with a few requests.
void limitQueuedBytes(std::uint32_t bytes);

// The trace sink: when set, trace lines go to it instead of the platform's debug output.
using TraceSink = void (*)(const char* text);
void setTraceSink(TraceSink sink);

// The holds: while one is set, a thread that reaches its point stops there, with no lock of the
// server's held, and `onHeld` runs on it as it stops. Setting a hold lets go of the threads held
// so far; null lets them go on and holds no more. The numbers are part of the test library's
// interface.
enum class Hold : unsigned {
    Completions = 0,  // a thread that took a completion packet off the port (or whose wait for
                      // one ended), before it hands the packet on
    Jobs = 1,         // the job thread, with the jobs it has just taken, before it runs them
    Posts = 2,        // the job thread after a hold of the client lock, before each receive or
                      // send that it prepared in the hold for a client still registered
                      // (where the calls are made after the hold: Windows)
    Count = 3,
};
using HeldSink = void (*)(Hold point);
void hold(Hold point, HeldSink onHeld);
#if defined(IOCP_TEST_SEAM)

// Stops the calling thread at `point` until the hold is let go; at once when it is not set.
void waitForRelease(Hold point);

namespace detail {
extern std::atomic<unsigned> g_armedMask;
extern std::atomic<bool> g_clockFrozen;
extern std::atomic<std::uint32_t> g_clockTicks;
extern std::atomic<TraceSink> g_traceSink;
extern std::atomic<std::uint32_t> g_waitLimit;
extern std::atomic<std::uint32_t> g_waitingSendLimit;
extern std::atomic<std::uint32_t> g_queuedBytesLimit;
extern std::atomic<unsigned> g_heldMask;
bool consume(Call call, std::uint32_t* code);
}  // namespace detail

inline bool fails(Call call, std::uint32_t* code) {
    unsigned bit = 1u << static_cast<unsigned>(call);
    if ((detail::g_armedMask.load(std::memory_order_relaxed) & bit) == 0) return false;
    return detail::consume(call, code);
}

inline bool clockFrozen(std::uint32_t* ticks) {
    if (!detail::g_clockFrozen.load(std::memory_order_acquire)) return false;
    *ticks = detail::g_clockTicks.load(std::memory_order_acquire);
    return true;
}

inline std::uint32_t waitLimit() {
    return detail::g_waitLimit.load(std::memory_order_relaxed);
}

inline std::uint32_t waitingSendLimit() {
    return detail::g_waitingSendLimit.load(std::memory_order_relaxed);
}

inline std::uint32_t queuedBytesLimit() {
    return detail::g_queuedBytesLimit.load(std::memory_order_relaxed);
}

inline TraceSink traceSink() {
    return detail::g_traceSink.load(std::memory_order_acquire);
}

inline bool held(Hold point) {
    unsigned bit = 1u << static_cast<unsigned>(point);
    return (detail::g_heldMask.load(std::memory_order_acquire) & bit) != 0;
}

#else  // the shipped module

constexpr bool fails(Call, std::uint32_t*) {
    return false;
}
constexpr bool clockFrozen(std::uint32_t*) {
    return false;
}
constexpr std::uint32_t waitLimit() {
    return 0;
}
constexpr std::uint32_t waitingSendLimit() {
    return 0;
}
constexpr std::uint32_t queuedBytesLimit() {
    return 0;
}
constexpr TraceSink traceSink() {
    return nullptr;
}
constexpr bool held(Hold) {
    return false;
}
inline void waitForRelease(Hold) {}

#endif

}  // namespace seam
