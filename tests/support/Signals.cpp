/*
 * Interrupts chosen threads of this process by sending them SIGUSR1 in a loop from a thread of its
 * own. The constructor installs the handler before that thread starts; the destructor sets m_stop
 * and joins it.
 */
#include "Signals.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace signals {

namespace {

// It must exist though it does nothing: the signal's default action ends the process, and an
// ignored signal would interrupt no call.
void ignoreSignal(int) {}

// The threads of this process whose name begins with `prefix`.
std::vector<pid_t> threadsNamed(const char* prefix) {
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        char name[32] = {};
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, f) != nullptr &&
                std::strncmp(name, prefix, std::strlen(prefix)) == 0)
                found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            std::fclose(f);
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

Storm::Storm(const char* prefix) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    sigaction(SIGUSR1, &action, nullptr);
    // Only the pointer is captured, so the prefix text must outlive the storm.
    m_thread = std::thread([this, prefix] { run(prefix); });
}

Storm::~Storm() {
    m_stop = true;
    m_thread.join();
}

void Storm::run(const char* prefix) {
    constexpr int kRoundsPerLook = 200;
    const pid_t pid = getpid();
    std::vector<pid_t> targets;
    for (unsigned long round = 0; !m_stop.load(); ++round) {
        // Rereads the list in rounds 0, 200, 400 and so on. A thread that ended in between makes
        // tgkill fail, and that signal is not counted.
        if (round % kRoundsPerLook == 0) targets = threadsNamed(prefix);
        for (pid_t tid : targets)
            if (syscall(SYS_tgkill, pid, tid, SIGUSR1) == 0) m_sent.fetch_add(1);
    }
}

bool Storm::waitForSent(unsigned long n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_sent.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void nameThisThread(const char* name) {
    // Linux refuses names longer than 15 characters, and the thread then keeps its old name.
    pthread_setname_np(pthread_self(), name);
}

}  // namespace signals
