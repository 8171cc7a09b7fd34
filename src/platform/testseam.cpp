/*
 * Keeps the switches that tests set and server threads query through the header's inline
 * functions. Armed failures and holds pair a bit mask, read without a lock as a quick filter, with
 * a mutex-guarded table that has the final say. The clock, the limits and the trace sink are plain
 * atomics.
 */
#include "testseam.h"

#include <condition_variable>
#include <mutex>

namespace seam {
namespace detail {

std::atomic<unsigned> g_armedMask{0};
std::atomic<bool> g_clockFrozen{false};
std::atomic<std::uint32_t> g_clockTicks{0};
std::atomic<std::uint32_t> g_waitLimit{0};
std::atomic<std::uint32_t> g_waitingSendLimit{0};
std::atomic<std::uint32_t> g_queuedBytesLimit{0};
std::atomic<TraceSink> g_traceSink{nullptr};
std::atomic<unsigned> g_heldMask{0};

namespace {

struct Plan {
    int skip = 0;
    int count = 0;
    std::uint32_t code = 0;
};

// Guards g_plans and the writes of g_armedMask.
std::mutex g_mutex;
Plan g_plans[static_cast<unsigned>(Call::Count)];

// One per hold point, guarded by g_holdMutex. A release counts up, so that a thread held before
// it goes on even when the next hold has begun.
struct HoldState {
    HeldSink onHeld = nullptr;
    unsigned releases = 0;
};
std::mutex g_holdMutex;
std::condition_variable g_holdReleased;
HoldState g_holds[static_cast<unsigned>(Hold::Count)];

}  // namespace

// Reached from fails() once the call's mask bit was seen set. With skip 2 and count 1, two calls
// return false, the third gets the code and clears the bit.
bool consume(Call call, std::uint32_t* code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    unsigned index = static_cast<unsigned>(call);
    Plan& plan = g_plans[index];
    // The mask was read without the lock, so another thread may have used up the plan since.
    if (plan.count <= 0) return false;
    if (plan.skip > 0) {
        --plan.skip;
        return false;
    }
    *code = plan.code;
    if (--plan.count == 0) g_armedMask.fetch_and(~(1u << index));
    return true;
}

}  // namespace detail

void arm(Call call, std::uint32_t code, int skip, int count) {
    std::lock_guard<std::mutex> lock(detail::g_mutex);
    unsigned index = static_cast<unsigned>(call);
    // Count itself and anything above would index past g_plans.
    if (index >= static_cast<unsigned>(Call::Count)) return;
    detail::g_plans[index] = {skip, count, code};
    // A count of zero or less disarms the call.
    if (count > 0)
        detail::g_armedMask.fetch_or(1u << index);
    else
        detail::g_armedMask.fetch_and(~(1u << index));
}

void disarmAll() {
    std::lock_guard<std::mutex> lock(detail::g_mutex);
    for (auto& plan : detail::g_plans) plan = {};
    detail::g_armedMask.store(0);
}

void limitWaits(std::uint32_t milliseconds) {
    detail::g_waitLimit.store(milliseconds, std::memory_order_relaxed);
}

void limitWaitingSends(std::uint32_t bytes) {
    detail::g_waitingSendLimit.store(bytes, std::memory_order_relaxed);
}

void limitQueuedBytes(std::uint32_t bytes) {
    detail::g_queuedBytesLimit.store(bytes, std::memory_order_relaxed);
}

void freezeClock(bool frozen, std::uint32_t ticks) {
    // Ticks go first: a thread that sees the clock become frozen then also sees this start value.
    detail::g_clockTicks.store(ticks, std::memory_order_release);
    detail::g_clockFrozen.store(frozen, std::memory_order_release);
}

bool advanceClock(std::uint32_t milliseconds) {
    if (!detail::g_clockFrozen.load(std::memory_order_acquire)) return false;
    // One atomic add, so concurrent advances all count; the sum wraps at 32 bits.
    detail::g_clockTicks.fetch_add(milliseconds, std::memory_order_acq_rel);
    return true;
}

void setTraceSink(TraceSink sink) {
    // A thread that fetched the former sink may still call it after this returns.
    detail::g_traceSink.store(sink, std::memory_order_release);
}

void waitForRelease(Hold point) {
    std::unique_lock<std::mutex> lock(detail::g_holdMutex);
    detail::HoldState& state = detail::g_holds[static_cast<unsigned>(point)];
    HeldSink onHeld = state.onHeld;
    if (onHeld == nullptr) return;
    // Noted before onHeld runs, so a release during the callback ends the wait below at once.
    unsigned releases = state.releases;
    // onHeld may call hold(), which takes this same mutex.
    lock.unlock();
    onHeld(point);
    lock.lock();
    detail::g_holdReleased.wait(lock, [&] { return state.releases != releases; });
}

void hold(Hold point, HeldSink onHeld) {
    unsigned index = static_cast<unsigned>(point);
    if (index >= static_cast<unsigned>(Hold::Count)) return;
    std::lock_guard<std::mutex> lock(detail::g_holdMutex);
    detail::HoldState& state = detail::g_holds[index];
    // Setting a hold again lets go of the threads held so far and holds the next ones.
    if (state.onHeld != nullptr) {
        ++state.releases;
        // All points share one condition variable; threads held elsewhere wake, find their own
        // count unchanged and wait on.
        detail::g_holdReleased.notify_all();
    }
    state.onHeld = onHeld;
    if (onHeld != nullptr)
        detail::g_heldMask.fetch_or(1u << index, std::memory_order_release);
    else
        detail::g_heldMask.fetch_and(~(1u << index), std::memory_order_release);
}

}  // namespace seam
