// Test seam shared by every build: failure on demand for the platform calls that the server has a
// failure path for, a clock that a test can freeze, and a sink that captures the debug trace.
// Nothing here is armed unless a test arms it; the disarmed cost is one relaxed load per call.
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
    Count = 13,
};

// Makes calls of `call` fail with `code`: the next `skip` calls succeed, then `count` fail.
void arm(Call call, std::uint32_t code, int skip, int count);
void disarmAll();

// Thread: any. True when this call of `call` is to fail; *code then holds the code to report.
inline bool fails(Call call, std::uint32_t* code);

// The tick clock: when frozen, GetTickCount reads `ticks` instead of the platform's counter.
void freezeClock(bool frozen, std::uint32_t ticks);
inline bool clockFrozen(std::uint32_t* ticks);

// The trace sink: when set, trace lines go to it instead of the platform's debug output.
using TraceSink = void (*)(const char* text);
void setTraceSink(TraceSink sink);
inline TraceSink traceSink();

namespace detail {
extern std::atomic<unsigned> g_armedMask;
extern std::atomic<bool> g_clockFrozen;
extern std::atomic<std::uint32_t> g_clockTicks;
extern std::atomic<TraceSink> g_traceSink;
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

inline TraceSink traceSink() {
    return detail::g_traceSink.load(std::memory_order_acquire);
}

}  // namespace seam
