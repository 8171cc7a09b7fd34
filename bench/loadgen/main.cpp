// loadgen: drives an echo server over TCP and checks every echoed byte.
//
//   loadgen --port N [--mode pingpong|stream|idle|watch] [--conns N] [--size B] [--window W]
//           [--duration-ms D] [--warmup-ms W] [--threads T] [--server-pid PID[,PID...]]
//           [--stall-bytes B] [--order strict|any] [--drain-ms D] [--host ADDR]
//           [--count-syscalls 0|1]
//
// Every connection sends a byte stream cut from one pseudo-random pattern at an offset of its
// own, and checks that the stream it reads back is the same stream: the server may split or
// join the bytes in any way (the IOCP library hands on each receive as one block), but a lost,
// extra, reordered or altered byte is an error. Errors go to stderr and make the exit code 1.
// With --order any, blocks that come back in another order are counted instead
// ("reordered_reads"), and the check is that every connection got back exactly as many bytes
// of each value as it sent.
//
// Modes:
//   pingpong  each connection sends one message of --size bytes and waits for all of it to come
//             back before it sends the next; round-trip latencies give p50/p99/p99.9.
//   stream    each connection keeps --window messages of --size bytes in flight.
//   idle      each connection sends one byte and waits for its echo before the next one is opened,
//             then all stay silent for --duration-ms; with --server-pid the server's CPU time over
//             that time and its resident memory per connection are reported.
//   watch     no connections: only the figures of the server and the machine over
//             --duration-ms after --warmup-ms, for a run whose load comes from another program.
// At the end every connection waits up to --drain-ms (5000) for the rest of its echo.
// --stall-bytes B adds one connection that sends B bytes and never reads, so that the echo of
// those bytes backs up inside the server for the whole run. The run starts once the server has
// read all of them or stopped reading them ("stall_ingest_ms" says how long that took,
// "stall_unread" how many it left unread).
//
// The result is one JSON object on stdout. With --server-pid PID[,PID...] it includes, over the
// measured interval, the CPU time and context switches of those processes together (a server
// and its helpers, such as wineserver for a program under wine) and the CPU time of each thread
// of the first one, in creation order. It always includes the steal time of the interval on the
// CPUs of the server and of the load generator, and the busy time of other programs on the
// server's CPUs. With --count-syscalls 1 (profiling only) it includes the system calls of the
// first server process's threads over that interval ("server_syscalls", the raw_syscalls:
// sys_enter tracepoint) and the futex calls among them ("server_futex", syscalls:
// sys_enter_futex), counted on the threads it has when the load generator starts.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "common.h"
#include "proc.h"
#include "report.h"
#include "worker.h"

using namespace loadgen;

namespace {

// The process needs a descriptor per connection.
void raiseDescriptorLimit(int conns) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlim_t want = static_cast<rlim_t>(conns) + 64;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(want, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Watch mode: the server's cost and the machine's over a window that another load generator
// (wrk) fills.
int watch(const Options& o) {
    std::vector<std::size_t> serverCpus = cpusOf(o.serverPids[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.warmupMs));
    Sample before = sample(o.serverPids);
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.durationMs));
    Sample after = sample(o.serverPids);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "{\"mode\":\"watch\",\"seconds\":" << seconds;
    printServer(out, before, after, seconds);
    printMachine(out, before, after, seconds, serverCpus);
    out << "}";
    std::puts(out.str().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.countSyscalls && !openSyscallCounter(o.serverPids[0])) return 1;
    if (o.mode == Mode::Watch) return watch(o);
    raiseDescriptorLimit(o.conns + 1);

    std::vector<std::vector<Conn>> groups(static_cast<std::size_t>(o.threads));
    for (int i = 0; i < o.conns; ++i) {
        Conn c;
        c.id = i;
        c.offset = static_cast<std::size_t>(i) * 7919 % kPeriod;
        groups[static_cast<std::size_t>(i % o.threads)].push_back(c);
    }
    if (o.stallBytes > 0) {
        Conn c;
        c.id = o.conns;
        c.stall = true;
        groups[0].push_back(c);
    }
    std::vector<Worker*> workers;
    for (auto& g : groups) workers.push_back(new Worker(o, g));

    bool watching = !o.serverPids.empty();
    std::vector<std::size_t> serverCpus =
        watching ? cpusOf(o.serverPids[0]) : std::vector<std::size_t>{};
    Sample empty = sample(o.serverPids);
    Sample before, after;
    Clock::time_point t0, t1;
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    auto runAll = [&](auto body) {
        threads.clear();
        for (Worker* w : workers) threads.emplace_back([&, w] { body(*w); });
        for (auto& t : threads) t.join();
    };

    runAll([&](Worker& w) {
        if (w.open()) opened.fetch_add(1);
    });
    double ingestMs = 0;
    long unread = 0;
    if (!g_failed.load() && o.stallBytes > 0) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kStallIngestMs);
        workers[0]->backUp(deadline);
        if (!g_failed.load())
            ingestMs = waitUntilServerSettled(workers[0]->stallFd(), o.port, deadline, &unread);
    }
    if (!g_failed.load() && o.mode == Mode::Idle) {
        before = sample(o.serverPids);
        t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(o.durationMs));
        t1 = Clock::now();
        after = sample(o.serverPids);
    } else if (!g_failed.load()) {
        Clock::time_point start = Clock::now();
        t0 = start + std::chrono::milliseconds(o.warmupMs);
        t1 = t0 + std::chrono::milliseconds(o.durationMs);
        std::thread sampler([&] {
            std::this_thread::sleep_until(t0);
            before = sample(o.serverPids);
            std::this_thread::sleep_until(t1);
            after = sample(o.serverPids);
        });
        runAll([&](Worker& w) { w.load(t0, t1); });
        sampler.join();
    }

    Tally total;
    std::uint64_t stallSent = 0;
    for (Worker* w : workers) {
        Tally& t = w->tally();
        total.messages += t.messages;
        total.bytes += t.bytes;
        total.reorderedReads += t.reorderedReads;
        total.latencyNs.insert(total.latencyNs.end(), t.latencyNs.begin(), t.latencyNs.end());
        stallSent += w->stallSent();
        w->close();
        delete w;
    }
    if (g_failed.load()) return 1;

    double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "{\"mode\":\"" << modeName(o.mode) << "\",\"conns\":" << o.conns
        << ",\"size\":" << o.size << ",\"window\":" << o.window << ",\"seconds\":" << seconds
        << ",\"messages\":" << total.messages << ",\"msgs_per_s\":" << total.messages / seconds
        << ",\"mib_per_s\":" << total.bytes / seconds / (1024.0 * 1024.0);
    if (o.mode == Mode::PingPong)
        out << ",\"p50_us\":" << percentileUs(total.latencyNs, 0.50)
            << ",\"p99_us\":" << percentileUs(total.latencyNs, 0.99)
            << ",\"p999_us\":" << percentileUs(total.latencyNs, 0.999);
    if (o.stallBytes > 0)
        out << ",\"stall_sent\":" << stallSent << ",\"stall_ingest_ms\":" << ingestMs
            << ",\"stall_unread\":" << unread;
    if (o.anyOrder) out << ",\"reordered_reads\":" << total.reorderedReads;
    if (watching) {
        printServer(out, before, after, seconds);
        long emptyKiB = empty.processes[0].rssKiB, loadedKiB = before.processes[0].rssKiB;
        out << ",\"server_rss_kib_empty\":" << emptyKiB
            << ",\"server_rss_kib_loaded\":" << loadedKiB
            << ",\"rss_bytes_per_conn\":" << (loadedKiB - emptyKiB) * 1024.0 / o.conns;
    }
    printMachine(out, before, after, seconds, serverCpus);
    out << "}";
    std::puts(out.str().c_str());
    return 0;
}
