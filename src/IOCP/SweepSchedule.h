// When the idle sweep is next due: the first tick at which some registered client will have been
// silent for more than the survival time, kept as the tick it was worked out at and the
// milliseconds from there, so that every comparison is an unsigned difference that survives the
// wrap of the tick counter.
//
// The due moment is never later than the true one: admissions and the sweep itself note theirs,
// and a received block only ever moves a client's moment later, except for a client whose
// disconnect the sweep has queued (ClientContext::sweepPending), which the sweep did not count;
// its receive notes its moment again. A worker requests the sweep once the moment has come and
// waits no longer than until it, so an idle client leaves within a wait's wake-up of its time.
//
// Not thread-safe: the client table holds it GUARDED_BY its lock.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform.h"

namespace iocp {

// A worker's wait while a requested sweep has not run yet, or after a request that could not be
// queued: the sweep then says when the next one is due.
constexpr DWORD SWEEP_RETRY_MS = 100;

class SweepSchedule {
public:
    // No client is registered: nothing is due.
    void clear() { m_state = State::None; }

    // A client becomes idle `in` milliseconds after `now` (0: it is idle now). The earlier moment
    // is kept; while a sweep is requested nothing is noted, since that sweep sees every client.
    void note(DWORD now, DWORD in) {
        if (m_state == State::Requested) return;
        if (m_state == State::Due && in >= left(now)) return;
        m_state = State::Due;
        m_from = now;
        m_in = in;
    }

    // The due moment has come, and no sweep has been requested for it yet.
    bool due(DWORD now) const { return m_state == State::Due && left(now) == 0; }

    // A sweep was queued: it makes the schedule anew when it runs.
    void requested() { m_state = State::Requested; }

    // How long a worker may wait from `now` before it looks at the schedule again.
    DWORD wait(DWORD now, DWORD survival) const {
        DWORD until = survival;
        if (m_state == State::Requested) {
            until = SWEEP_RETRY_MS;
        } else if (m_state == State::Due) {
            until = left(now);
            if (until == 0) until = SWEEP_RETRY_MS;  // the request could not be queued
        }
        return std::min(survival, until);
    }

    // Milliseconds until a client whose last activity lies `elapsed` ms back becomes idle, that is
    // silent for more than `survival`; 0 when it is idle already.
    static DWORD idleIn(DWORD elapsed, DWORD survival) {
        if (elapsed > survival) return 0;
        std::uint64_t in = std::uint64_t{survival} + 1 - elapsed;
        return static_cast<DWORD>(std::min<std::uint64_t>(in, 0xFFFFFFFFu));
    }

private:
    enum class State : BYTE { None, Due, Requested };

    DWORD left(DWORD now) const {
        DWORD elapsed = now - m_from;
        return elapsed >= m_in ? 0 : m_in - elapsed;
    }

    State m_state = State::None;
    DWORD m_from = 0;
    DWORD m_in = 0;
};

}  // namespace iocp
