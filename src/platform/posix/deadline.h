// The end of a wait of the layer. Every wait (the port's, an event's, a sleep) is given a DWORD
// time-out and ends at an absolute deadline on the monotonic clock, fixed when it starts, so that
// a signal that interrupts it (a host runtime's garbage collector, a profiler) neither ends it
// early nor stretches it: after EINTR it goes on with what is left. INFINITE has no deadline;
// every other value, up to 0xFFFFFFFE ms (49.7 days), is waited in full.
#pragma once

#include <time.h>

#include <climits>
#include <cstdint>

#include "posix.h"

namespace native::detail {

inline timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

class Deadline {
public:
    explicit Deadline(DWORD milliseconds) : Deadline(milliseconds, monotonicNow()) {}
    // A wait of `milliseconds` that starts at `now`.
    Deadline(DWORD milliseconds, const timespec& now)
        : m_infinite(milliseconds == INFINITE), m_at(now) {
        m_at.tv_sec += static_cast<time_t>(milliseconds / 1000);
        m_at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (m_at.tv_nsec >= 1000000000L) {
            m_at.tv_sec += 1;
            m_at.tv_nsec -= 1000000000L;
        }
    }

    // For the calls that take an absolute time on CLOCK_MONOTONIC (futex, clock_nanosleep);
    // null: none.
    const timespec* at() const { return m_infinite ? nullptr : &m_at; }

    // For epoll_wait, which takes an int of milliseconds: -1 with no deadline, otherwise what is
    // left at `now`, rounded up, 0 once the deadline has passed, and at most INT_MAX: a wait of
    // more than that (24.8 days) ends early, and its caller waits again for what is left then.
    int millisecondsLeft(const timespec& now) const {
        if (m_infinite) return -1;
        std::int64_t ns = static_cast<std::int64_t>(m_at.tv_sec - now.tv_sec) * 1000000000 +
                          (m_at.tv_nsec - now.tv_nsec);
        if (ns <= 0) return 0;
        std::int64_t ms = (ns + 999999) / 1000000;
        return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
    }
    int millisecondsLeft() const { return millisecondsLeft(monotonicNow()); }

private:
    bool m_infinite;
    timespec m_at;
};

}  // namespace native::detail
