// The server processes and the CPUs as /proc shows them: CPU time, context switches and memory
// of every thread, steal and busy time of every CPU, and (for profiling) the server's system
// calls and futex calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.h"

namespace loadgen {

struct ThreadSample {
    long tid;
    std::uint64_t order;  // creation order: start time, then the thread id counted from the pid
    std::uint64_t cpuNs;
    std::uint64_t systemTicks;
};

struct ProcessSample {
    std::uint64_t cpuNs = 0;
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    std::uint64_t voluntarySwitches = 0;
    std::uint64_t involuntarySwitches = 0;
    long rssKiB = 0;
    std::vector<ThreadSample> threads;  // in creation order
};

// One CPU's line of /proc/stat, in clock ticks.
struct CpuTicks {
    std::uint64_t busy = 0;  // user, nice, system, irq, softirq
    std::uint64_t steal = 0;
    std::uint64_t total = 0;  // all of the above, idle and iowait
};

struct Sample {
    std::vector<ProcessSample> processes;  // in --server-pid order
    std::vector<CpuTicks> cpus;            // by CPU number
    std::uint64_t syscalls = 0;            // with --count-syscalls
    std::uint64_t futex = 0;               // with --count-syscalls: futex calls among them
};

// The processes (a server, then its helpers) and every CPU, now.
Sample sample(const std::vector<int>& pids);
// The CPUs that the process may run on (0: this process).
std::vector<std::size_t> cpusOf(int pid);
// --count-syscalls: opens a counter of the system calls and one of the futex calls on every
// thread that the process has now; false, after a message, when the kernel does not allow it.
bool openSyscallCounter(int pid);
bool countingSyscalls();
// Waits until the server has read everything that the socket fd sent it, or stopped reading
// (its receive queue unchanged for a while), or the deadline passes; returns how long that took
// in ms and stores what it left unread.
double waitUntilServerSettled(int fd, int serverPort, Clock::time_point deadline, long* unread);

}  // namespace loadgen
