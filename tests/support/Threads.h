// What the system tells about a thread of this process: whether it sleeps, how often it went to
// sleep, how much processor time it has used. On Linux from /proc; elsewhere a thread's state
// cannot be read, and `kThreadsObservable` is false.
#pragma once

#include <chrono>
#include <cstdint>

namespace threads {

using Id = long;  // the system's thread id

// The calling thread's id.
Id current();

#if defined(__linux__)
constexpr bool kThreadsObservable = true;

// True once the thread sleeps in the system (it waits, it does not run); false when the thread
// has ended or the deadline passes first.
bool waitUntilAsleep(Id id, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// How often the thread has gone to sleep of its own accord.
std::uint64_t voluntarySleeps(Id id);
// The processor time that the thread has used.
std::chrono::nanoseconds cpuTime(Id id);
#else
constexpr bool kThreadsObservable = false;

// The state cannot be read here: returns at once.
inline bool waitUntilAsleep(Id, std::chrono::milliseconds = std::chrono::seconds(10)) {
    return true;
}
#endif

}  // namespace threads
