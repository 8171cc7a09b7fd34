/*
 * Turns the module's C callbacks into Event records that tests wait on and query. A callback
 * builds an Event and hands it to the one process-wide Recorder, which stamps the calling thread,
 * appends the event under its mutex, wakes the waiters and then runs the test's hook on that same
 * thread. The module has to be loaded before installRecorder can hand it the callbacks. Queries
 * work on copies of the list, while waits examine the live list with the mutex held.
 */
#include "Host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace host {

namespace {

Event event(Kind kind, std::string text, int len = 0, SOCKET s = INVALID_SOCKET,
            unsigned int port = 0) {
    Event e;
    e.kind = kind;
    e.text = std::move(text);
    e.len = len;
    e.socket = s;
    e.port = port;
    return e;
}

// A null text marks the end of the log and becomes a kind of its own, so it never shows up among
// the log lines. The reported length is stored beside the text, not derived from it, so a test can
// compare the two.
void HX_IOCP_CALL onLog(const char* text, int len) {
    recorder().add(text == nullptr ? event(Kind::EndOfLog, "", len) : event(Kind::Log, text, len));
}
void HX_IOCP_CALL onTrace(const char* text) {
    recorder().add(event(Kind::Trace, text));
}
void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    recorder().add(event(Kind::Connect, addr, 0, s, port));
}
void HX_IOCP_CALL onDisconnect(SOCKET s, const char* addr, unsigned int port) {
    recorder().add(event(Kind::Disconnect, addr, 0, s, port));
}
void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    // The byte after a short block is recorded too, to check that the buffer was cleared.
    std::size_t keep = len < HX_IOCP_MAX_BUFFER_SIZE ? len + 1 : len;
    // For len 5 the text holds 6 bytes while the event's len stays 5; a full block gets no extra
    // byte, since that would be read past the buffer. The hook gets the original pointer, not this
    // copy.
    recorder().add(event(Kind::Recv, std::string(data, keep), static_cast<int>(len), s), data);
}
void HX_IOCP_CALL onSend(SOCKET s, unsigned int len) {
    recorder().add(event(Kind::Send, "", static_cast<int>(len), s));
}
void HX_IOCP_CALL onHeld(int point) {
    recorder().add(event(Kind::Held, "", point));
}

}  // namespace

// Only the first call uses `path`; later calls return the same table whatever they pass.
const Exports& load(const char* path) {
    static Exports lib;
    static bool loaded = false;
    if (loaded) return lib;
    void* module = loader::openModule(path);
    const char* missing = nullptr;
    if (module == nullptr || !loader::resolveApi(module, lib, &missing)) {
        std::fprintf(stderr, "cannot load %s (%s)\n", path, missing ? missing : "no module");
        std::abort();
    }
    // The results of these lookups are not checked, so a module without the test seam still loads;
    // callers test a pointer for null before using a hook that may be absent.
    loader::resolve(module, lib.fail, "IOCPTEST_fail");
    loader::resolve(module, lib.reset, "IOCPTEST_reset");
    loader::resolve(module, lib.freezeClock, "IOCPTEST_freezeClock");
    loader::resolve(module, lib.setTraceSink, "IOCPTEST_setTraceSink");
    loader::resolve(module, lib.hold, "IOCPTEST_hold");
    loader::resolve(module, lib.limitWaits, "IOCPTEST_limitWaits");
    loader::resolve(module, lib.limitWaitingSends, "IOCPTEST_limitWaitingSends");
    loader::resolve(module, lib.limitQueuedBytes, "IOCPTEST_limitQueuedBytes");
    loader::resolve(module, lib.awaitStoppedRun, "IOCPTEST_awaitStoppedRun");
    loaded = true;
    return lib;
}

// The event is in the list before the hook runs, so a waiter can go on while the hook still blocks
// the callback's thread. Both the wake-up and the hook come after the unlock: a hook that queries
// the recorder would otherwise deadlock on the mutex its own thread holds.
void Recorder::add(Event event, const char* data) {
    event.thread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    m_changed.notify_all();
    onEvent(event, data);
}

Hook& Hook::operator=(Fn fn) {
    // An empty function is stored as a null pointer, which is what the call operator tests.
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fn = std::move(next);
    return *this;
}

void Hook::operator()(const Event& event, const char* data) const {
    std::shared_ptr<const Fn> fn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copying the shared pointer keeps the function alive if another thread replaces it during
        // the call. Calling it outside the lock lets several server threads run it at once, and
        // lets it replace the hook itself.
        fn = m_fn;
    }
    if (fn) (*fn)(event, data);
}

std::vector<Event> Recorder::events() const {
    // The copy is taken under the lock, so callers can walk it while server threads go on
    // recording.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<Event> Recorder::of(Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::vector<std::string> Recorder::logLines() const {
    std::vector<std::string> out;
    for (const Event& e : of(Kind::Log)) out.push_back(e.text);
    return out;
}

std::vector<std::string> Recorder::traceLines() const {
    std::vector<std::string> out;
    for (const Event& e : of(Kind::Trace)) out.push_back(e.text);
    return out;
}

std::size_t Recorder::count(Kind kind) const {
    return of(kind).size();
}

bool Recorder::hasLog(const std::string& text) const {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Counts start again from zero, so a count taken before this call must not be used for a later
// wait.
void Recorder::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                       std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first sleep, so an event that is already recorded
    // satisfies the wait at once. At the deadline it is tested a last time, and that answer is
    // returned.
    return m_changed.wait_for(lock, deadline, [&] { return pred(m_events); });
}

// Counts from the start of the record, not from the call: to await a new event, read count() first
// and ask for one more. The predicate counts in its argument because count() would lock the mutex
// again.
bool Recorder::waitForCount(Kind kind, std::size_t n, std::chrono::milliseconds deadline) const {
    return waitFor(
        [&](const std::vector<Event>& all) {
            return static_cast<std::size_t>(std::count_if(
                       all.begin(), all.end(), [&](const Event& e) { return e.kind == kind; })) >=
                   n;
        },
        deadline);
}

bool Recorder::waitForLog(const std::string& text, std::chrono::milliseconds deadline) const {
    return waitFor(
        [&](const std::vector<Event>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Event& e) {
                return e.kind == Kind::Log && e.text == text;
            });
        },
        deadline);
}

// Never destroyed: at exit the server's job thread may still be returning from the
// end-of-log callback that the test waited for.
Recorder& recorder() {
    static Recorder* instance = new Recorder;
    return *instance;
}

void installRecorder(const Exports& lib) {
    lib.setCallbacks(onLog, onConnect, onRecv, onSend, onDisconnect);
    // The trace sink belongs to the test seam, so it is installed only where the module has one.
    if (lib.setTraceSink != nullptr) lib.setTraceSink(onTrace);
}

void hold(const Exports& lib, int point, bool held) {
    lib.hold(point, held ? onHeld : nullptr);
}

bool shutdownAndWait(const Exports& lib, std::chrono::milliseconds deadline) {
    // The count is read before the stop is requested, since the end-of-log call may arrive before
    // shutdown returns. After one earlier run in this process it is 1, and the wait is for the
    // second call, so the old one cannot satisfy it.
    std::size_t before = recorder().count(Kind::EndOfLog);
    lib.shutdown();
    return recorder().waitForCount(Kind::EndOfLog, before + 1, deadline);
}

// gtest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Started.
void PrintTo(const Started& started, std::ostream* out) {
    *out << started.code << " (the start on port " << started.port;
    if (started.log.empty()) {
        *out << ")";
        return;
    }
    *out << ", which logged:";
    for (const std::string& line : started.log) *out << "\n    " << line;
    *out << "\n)";
}

}  // namespace host
