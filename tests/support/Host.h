// A test host: loads the library as a host does (dlopen / LoadLibrary), calls it through the
// exported names only, and records every callback with its thread and order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "IOCP.h"
#include "Loader.h"
#include "TestHooks.h"

namespace host {

// The eight exports, and the test module's seam (null in the shipped module).
struct Exports : loader::Api {
    decltype(&IOCPTEST_fail) fail = nullptr;
    decltype(&IOCPTEST_reset) reset = nullptr;
    decltype(&IOCPTEST_freezeClock) freezeClock = nullptr;
    decltype(&IOCPTEST_setTraceSink) setTraceSink = nullptr;
    decltype(&IOCPTEST_hold) hold = nullptr;
    decltype(&IOCPTEST_limitWaits) limitWaits = nullptr;
    decltype(&IOCPTEST_limitWaitingSends) limitWaitingSends = nullptr;
    decltype(&IOCPTEST_limitQueuedBytes) limitQueuedBytes = nullptr;
    decltype(&IOCPTEST_awaitStoppedRun) awaitStoppedRun = nullptr;
};

// Loads the module at `path` once per process; aborts the test run when it cannot.
const Exports& load(const char* path);

// Held: a server thread stopped at a hold (hold below); `len` is the point.
enum class Kind { Log, EndOfLog, Trace, Connect, Recv, Send, Disconnect, Held };

struct Event {
    Kind kind = Kind::Log;
    std::string text;  // log and trace text, received bytes, peer address
    int len = 0;       // log length, byte count
    SOCKET socket = INVALID_SOCKET;
    unsigned int port = 0;
    std::thread::id thread;
};

// A host action that a test may replace while the server's threads call it: replacing it and
// taking it for a call are ordered by a lock of its own, and a call already running finishes
// with the function it took. Thread: any.
class Hook {
public:
    using Fn = std::function<void(const Event&, const char* data)>;
    Hook& operator=(Fn fn);
    void operator()(const Event& event, const char* data) const;  // nothing when empty

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Fn> m_fn;
};

// Everything the callbacks saw, in order. Thread: any.
class Recorder {
public:
    void add(Event event, const char* data = nullptr);
    std::vector<Event> events() const;
    std::vector<Event> of(Kind kind) const;
    std::vector<std::string> logLines() const;  // the log's texts, end-of-log excluded
    std::vector<std::string> traceLines() const;
    std::size_t count(Kind kind) const;
    bool hasLog(const std::string& text) const;
    void clear();
    // Waits until pred(events) holds; false when `deadline` passes first. pred runs with the
    // recorder locked: it must use its argument, not the recorder.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    bool waitForCount(Kind kind, std::size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Waits until the log holds at least n lines (end-of-log calls not counted).
    bool waitForLogLines(std::size_t n,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        return waitForCount(Kind::Log, n, deadline);
    }
    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    // Runs after each event is recorded, on the callback's thread (for the connect, receive,
    // send and disconnect callbacks with the server's client lock held). Set it before the
    // server starts; it receives the server's own data pointer for receives.
    Hook onEvent;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
};

Recorder& recorder();

// Installs callbacks that record into recorder() (the trace too, through the test seam).
void installRecorder(const Exports& lib);

// Holds the server's threads that reach `point` (IOCPTEST_HOLD_*), each recorded as a Held event
// as it stops (true), or lets them go on (false).
void hold(const Exports& lib, int point, bool held);

// A start's result with the port it was given and, when it failed, the lines it logged: it
// compares as its code, and an assertion on it that fails prints the port and the lines as they
// were logged.
struct Started {
    int code = 0;
    int port = 0;
    std::vector<std::string> log;
    operator int() const { return code; }  // NOLINT(google-explicit-constructor)
};
void PrintTo(const Started& started, std::ostream* out);

// Asks for a stop and waits for the end-of-log call; false when it did not come in time.
bool shutdownAndWait(const Exports& lib,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace host
