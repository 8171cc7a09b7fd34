// The log: every line of the catalogue (Messages.h) delivered to its sinks, the host's log
// callback and the platform's debug trace. Any thread, any locks: a line is formatted into a
// buffer of the caller's stack and handed over at once.
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "IOCP.h"
#include "Limits.h"
#include "Messages.h"

namespace iocp {

class Log {
public:
    void install(LogCallback callback) { m_callback.store(callback, std::memory_order_release); }

    // One line of the catalogue, its format filled in with `args`.
    template <class... Args>
    void report(Msg msg, Args... args);
    // A text of the caller's, to the host's callback only, cut to LOG_BUFFER_SIZE - 1 bytes.
    void write(std::string_view text);
    // The run's last word to the host: the callback with no text.
    void endOfLog();

private:
    void deliver(unsigned sinks, const char* text);

    std::atomic<LogCallback> m_callback{nullptr};
};

// A value for the catalogue's formats: signed ones as int (%d), unsigned ones as unsigned, so
// that a survival time above 2^31 ms prints as the value in use (%u).
template <class T>
auto formatArg(T value) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<int>(value);
    else
        return static_cast<unsigned>(value);
}

template <class... Args>
void Log::report(Msg msg, Args... args) {
    const MessageDef& def = message(msg);
    if constexpr (sizeof...(Args) == 0) {
        deliver(def.sinks, def.text);
    } else {
        char text[LOG_BUFFER_SIZE];
        std::snprintf(text, sizeof text, def.text, formatArg(args)...);
        deliver(def.sinks, text);
    }
}

}  // namespace iocp
