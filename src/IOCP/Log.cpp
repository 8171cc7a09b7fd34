/*
 * Passes finished text to the host's callback and the debug trace, loading the callback once per
 * call so that the null test and the call use the same pointer.
 */
#include "Log.h"

#include <cstring>

namespace iocp {

void Log::write(std::string_view text) {
    LogCallback log = m_callback.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char buffer[LOG_BUFFER_SIZE];
    // A text of 260 bytes or more keeps its first 259, leaving room for the terminator.
    std::size_t len = text.size() < sizeof buffer ? text.size() : sizeof buffer - 1;
    std::memcpy(buffer, text.data(), len);
    buffer[len] = '\0';
    log(buffer, static_cast<int>(len));
}

void Log::endOfLog() {
    if (LogCallback log = m_callback.load(std::memory_order_acquire)) log(nullptr, 0);
}

void Log::deliver(unsigned sinks, const char* text) {
    if (sinks & kLog) write(text);
    if (sinks & kTrace) os::trace(text);
}

}  // namespace iocp
