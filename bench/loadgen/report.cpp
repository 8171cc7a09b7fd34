// The figures of the result's JSON object.
#include "report.h"

#include <unistd.h>

#include <algorithm>

namespace loadgen {

double percentileUs(std::vector<std::uint32_t>& ns, double p) {
    if (ns.empty()) return 0;
    std::size_t k = std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()));
    std::nth_element(ns.begin(), ns.begin() + static_cast<long>(k), ns.end());
    return ns[k] / 1000.0;
}

namespace {

double percentOfCore(std::uint64_t ns, double seconds) {
    return ns / 1e7 / seconds;
}

double ticksPercentOfCore(std::uint64_t ticks, double seconds) {
    static const double kHz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return ticks * 100.0 / kHz / seconds;
}

// Each thread's CPU time from `a` to `b` and the system part of it, in creation order; a thread
// that started in between counts from zero.
void printThreads(std::ostringstream& out, const ProcessSample& a, const ProcessSample& b,
                  double seconds) {
    std::ostringstream cpu, system;
    for (std::size_t i = 0; i < b.threads.size(); ++i) {
        const ThreadSample& t = b.threads[i];
        ThreadSample before{t.tid, t.order, 0, 0};
        for (const ThreadSample& u : a.threads)
            if (u.tid == t.tid) before = u;
        cpu << (i ? "," : "") << percentOfCore(t.cpuNs - before.cpuNs, seconds);
        system << (i ? "," : "") << ticksPercentOfCore(t.systemTicks - before.systemTicks, seconds);
    }
    out << ",\"server_threads_cpu_pct\":[" << cpu.str() << "],\"server_threads_sys_pct\":["
        << system.str() << "]";
}

}  // namespace

// The server's cost from `a` to `b`: its CPU time (the scheduler's run time of every thread of
// every process in --server-pid), the user and system parts of it (clock ticks), its context
// switches, and its first process's threads in creation order.
void printServer(std::ostringstream& out, const Sample& a, const Sample& b, double seconds) {
    std::uint64_t cpu = 0, user = 0, system = 0, voluntary = 0, involuntary = 0;
    std::ostringstream each;
    for (std::size_t p = 0; p < b.processes.size(); ++p) {
        const ProcessSample &x = a.processes[p], &y = b.processes[p];
        cpu += y.cpuNs - x.cpuNs;
        user += y.userTicks - x.userTicks;
        system += y.systemTicks - x.systemTicks;
        voluntary += y.voluntarySwitches - x.voluntarySwitches;
        involuntary += y.involuntarySwitches - x.involuntarySwitches;
        each << (p ? "," : "") << percentOfCore(y.cpuNs - x.cpuNs, seconds);
    }
    out << ",\"server_cpu_pct\":" << percentOfCore(cpu, seconds)
        << ",\"server_user_pct\":" << ticksPercentOfCore(user, seconds)
        << ",\"server_sys_pct\":" << ticksPercentOfCore(system, seconds)
        << ",\"server_ctxsw\":" << voluntary + involuntary
        << ",\"server_ctxsw_involuntary\":" << involuntary;
    if (b.processes.size() > 1) out << ",\"server_procs_cpu_pct\":[" << each.str() << "]";
    if (countingSyscalls())
        out << ",\"server_syscalls\":" << b.syscalls - a.syscalls
            << ",\"server_futex\":" << b.futex - a.futex;
    printThreads(out, a.processes[0], b.processes[0], seconds);
}

// The machine from `a` to `b`: the share of time stolen by the hypervisor on the CPUs of the
// server and of this process together, and the busy time on the server's CPUs that was not the
// server's (other programs, interrupts), in % of one core. `serverCpus` is empty when no server
// is watched.
void printMachine(std::ostringstream& out, const Sample& a, const Sample& b, double seconds,
                  const std::vector<std::size_t>& serverCpus) {
    std::vector<std::size_t> watched = cpusOf(0);
    watched.insert(watched.end(), serverCpus.begin(), serverCpus.end());
    std::sort(watched.begin(), watched.end());
    watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
    std::uint64_t steal = 0, total = 0, busy = 0, maxSteal = 0, serverNs = 0;
    for (std::size_t cpu : watched) {
        if (cpu >= b.cpus.size() || cpu >= a.cpus.size()) continue;
        std::uint64_t st = b.cpus[cpu].steal - a.cpus[cpu].steal;
        std::uint64_t all = b.cpus[cpu].total - a.cpus[cpu].total;
        steal += st;
        total += all;
        if (all > 0) maxSteal = std::max(maxSteal, st * 1000 / all);
    }
    for (std::size_t cpu : serverCpus)
        if (cpu < b.cpus.size() && cpu < a.cpus.size()) busy += b.cpus[cpu].busy - a.cpus[cpu].busy;
    for (std::size_t p = 0; p < b.processes.size(); ++p)
        serverNs += b.processes[p].cpuNs - a.processes[p].cpuNs;
    out << ",\"steal_pct\":" << (total ? steal * 100.0 / total : 0.0)
        << ",\"steal_pct_worst_cpu\":" << maxSteal / 10.0;
    if (!serverCpus.empty())
        out << ",\"others_on_server_cpus_pct\":"
            << std::max(0.0, ticksPercentOfCore(busy, seconds) - percentOfCore(serverNs, seconds));
}

}  // namespace loadgen
