// Signals as a host's runtime sends them (a garbage collector stopping the world, a profiler):
// an empty handler installed without SA_RESTART, so that every blocking call of a signalled
// thread returns EINTR. POSIX only.
#pragma once

#include <atomic>
#include <thread>

namespace signals {

// From construction to destruction, interrupts every thread of the process whose name begins
// with `prefix` (the library's threads are named "iocp-..."), without pause. Threads that start
// later are found within a few hundred rounds.
class Storm {
public:
    explicit Storm(const char* prefix = "iocp-");
    ~Storm();
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;
    // Signals sent so far.
    unsigned long sent() const { return m_sent.load(); }
    // Waits until `n` signals have been sent; false after 10 s.
    bool waitForSent(unsigned long n) const;

private:
    void run(const char* prefix);

    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_sent{0};
    std::thread m_thread;
};

// Names the calling thread, so that a storm finds it.
void nameThisThread(const char* name);

}  // namespace signals
