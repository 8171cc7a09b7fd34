// The entry of every test program: gtest's run of the tests, then, on Windows, a wait until
// every thread that the run started has ended, before the process ends.
//
// Wine 8 ends a process's remaining threads with a SIGQUIT from the wine server, and a thread
// that gets it while it is already inside its own exit dies there: the process is killed by
// SIGSEGV, or hangs until the server kills it, after all its tests passed (docs/windows.md,
// "Threads that end as the process ends"). The server's job thread ends right after the
// end-of-log call that each test waits for, so a program that returned at once would meet this
// now and then. Once the system has marked those threads ended, none is left for that signal.
// A thread still running at the deadline is one that a test or the module left behind, and
// fails the program.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#endif

namespace {

#if defined(_WIN32)
// The threads of this process that were not there when it was made. Main thread only.
class ThreadsOfTheRun {
public:
    ThreadsOfTheRun() {
        // gtest keeps per-thread data on Windows with a thread per data-holding thread that
        // waits for that thread's end; the one for this thread cannot end before the process.
        // An empty trace makes gtest start it now, so that it is counted as already there.
        { SCOPED_TRACE(""); }
        m_before = otherThreads();
    }

    // Waits up to kEndWithinMs for every thread started since construction to end; false,
    // with the ones still running named on stderr, if some did not.
    bool ended() const {
        std::vector<DWORD> running = waitForEnd();
        if (running.empty()) return true;
        std::fprintf(stderr, "%u thread(s) still running %u ms after the last test:",
                     static_cast<unsigned>(running.size()), static_cast<unsigned>(kEndWithinMs));
        for (DWORD id : running) std::fprintf(stderr, " %lu", static_cast<unsigned long>(id));
        std::fprintf(stderr, "\n");
        return false;
    }

private:
    static constexpr DWORD kEndWithinMs = 10000;

    // Ids of this process's threads other than the calling one, as the system lists them now.
    static std::vector<DWORD> otherThreads() {
        std::vector<DWORD> ids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return ids;
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == GetCurrentProcessId() &&
                entry.th32ThreadID != GetCurrentThreadId())
                ids.push_back(entry.th32ThreadID);
        }
        CloseHandle(snapshot);
        return ids;
    }

    std::vector<DWORD> startedSince() const {
        std::vector<DWORD> ids = otherThreads();
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [&](DWORD id) {
                                     return std::find(m_before.begin(), m_before.end(), id) !=
                                            m_before.end();
                                 }),
                  ids.end());
        return ids;
    }

    // The threads started since construction that are still running at the deadline.
    std::vector<DWORD> waitForEnd() const {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kEndWithinMs);
        for (;;) {
            std::vector<DWORD> running = startedSince();
            Clock::time_point now = Clock::now();
            if (running.empty() || now >= deadline) return running;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // A thread that has ended by now cannot be opened any more; the next list tells.
            if (HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, running.front())) {
                WaitForSingleObject(thread, static_cast<DWORD>(left.count()) + 1);
                CloseHandle(thread);
            }
        }
    }

    std::vector<DWORD> m_before;
};
#else
// A Linux process's end takes every thread wherever it is: there is nothing to wait for.
class ThreadsOfTheRun {
public:
    bool ended() const { return true; }
};
#endif

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const ThreadsOfTheRun threads;
    int result = RUN_ALL_TESTS();
    if (!threads.ended()) return 1;
    return result;
}
