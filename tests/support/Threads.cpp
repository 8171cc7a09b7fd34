/*
 * Reports a thread's id and, on Linux, its sleep state, voluntary switches and processor time.
 * Each query rereads a file under /proc/self/task; a missing thread gives empty text, which
 * becomes false or zero.
 */
#include "Threads.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#endif

namespace threads {

#if defined(_WIN32)

Id current() {
    return static_cast<Id>(GetCurrentThreadId());
}

#else

Id current() {
    return static_cast<Id>(::syscall(SYS_gettid));
}

namespace {

std::string procFile(Id id, const char* name) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state letter of /proc/.../stat, after the name in parentheses; 0 when the thread is gone.
char state(Id id) {
    std::string stat = procFile(id, "stat");
    // Searched from the right, as the name may itself hold a parenthesis: in "7 (a)b) S 1" the
    // last one is at index 6 and the state at 8.
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

bool waitUntilAsleep(Id id, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        char s = state(id);
        if (s == 'S') return true;
        // An ended thread will never sleep, so this fails at once instead of using up the
        // deadline.
        bool gone = s == 0 || s == 'Z' || s == 'X';
        if (gone || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::uint64_t voluntarySleeps(Id id) {
    std::istringstream status(procFile(id, "status"));
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
}

// The first figure of schedstat: nanoseconds spent on a processor.
std::chrono::nanoseconds cpuTime(Id id) {
    std::istringstream schedstat(procFile(id, "schedstat"));
    long long ns = 0;
    schedstat >> ns;
    return std::chrono::nanoseconds(ns);
}

#endif

}  // namespace threads
