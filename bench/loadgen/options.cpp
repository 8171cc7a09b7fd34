// The command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common.h"

namespace loadgen {

namespace {

// Exits with 2, which tells a wrong command line from a failed run's 1. Callers rely on it not
// returning: number() would otherwise go on to return the rejected value.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "loadgen: %s\n"
                 "usage: loadgen --port N [--mode pingpong|stream|idle|watch] [--conns N]\n"
                 "               [--size B] [--window W] [--duration-ms D] [--warmup-ms W]\n"
                 "               [--threads T] [--server-pid PID[,PID...]] [--stall-bytes B]\n"
                 "               [--order strict|any] [--count-syscalls 0|1]\n"
                 "               [--drain-ms D] [--host ADDR]\n",
                 why);
    std::exit(2);
}

// Accepts a decimal number from min to max, both included. The end pointer rejects empty text and
// trailing characters such as "12x"; strtol clamps an overflowing value to the limits of long,
// which then fails the range check.
long number(const char* text, long min, long max, const char* name) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > max)
        usage((std::string(name) + " is out of range").c_str());
    return v;
}

// Splits at commas, so "12,34" gives 12 and 34. An empty item in the middle is refused by
// number(), but a trailing comma adds nothing and empty text gives an empty list.
std::vector<int> pidList(const char* text) {
    std::vector<int> pids;
    std::istringstream in(text);
    for (std::string pid; std::getline(in, pid, ',');)
        pids.push_back(static_cast<int>(number(pid.c_str(), 1, 1 << 30, "--server-pid")));
    return pids;
}

}  // namespace

// Takes the arguments as name and value pairs; when an option is repeated, the last value wins.
// Checks that involve several options wait until after the loop, so their order on the command
// line does not matter.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + a).c_str());
        const char* v = argv[++i];
        if (a == "--port")
            o.port = static_cast<int>(number(v, 1, 65535, "--port"));
        else if (a == "--host")
            o.host = v;
        else if (a == "--conns")
            o.conns = static_cast<int>(number(v, 1, 200000, "--conns"));
        else if (a == "--size")
            o.size = static_cast<int>(number(v, 1, kMaxMessage, "--size"));
        else if (a == "--window")
            o.window = static_cast<int>(number(v, 1, 4096, "--window"));
        else if (a == "--duration-ms")
            o.durationMs = static_cast<int>(number(v, 1, 3600000, "--duration-ms"));
        else if (a == "--warmup-ms")
            o.warmupMs = static_cast<int>(number(v, 0, 60000, "--warmup-ms"));
        else if (a == "--drain-ms")
            o.drainMs = static_cast<int>(number(v, 1, 600000, "--drain-ms"));
        else if (a == "--threads")
            o.threads = static_cast<int>(number(v, 1, 256, "--threads"));
        else if (a == "--server-pid")
            o.serverPids = pidList(v);
        else if (a == "--count-syscalls")
            o.countSyscalls = number(v, 0, 1, "--count-syscalls") == 1;
        else if (a == "--stall-bytes")
            o.stallBytes = number(v, 0, 1L << 32, "--stall-bytes");
        else if (a == "--order") {
            std::string m = v;
            if (m != "strict" && m != "any") usage("--order is strict or any");
            o.anyOrder = m == "any";
        } else if (a == "--mode") {
            std::string m = v;
            if (m == "pingpong")
                o.mode = Mode::PingPong;
            else if (m == "stream")
                o.mode = Mode::Stream;
            else if (m == "idle")
                o.mode = Mode::Idle;
            else if (m == "watch")
                o.mode = Mode::Watch;
            else
                usage("--mode is pingpong, stream, idle or watch");
        } else
            usage(("unknown option " + a).c_str());
    }
    // Port 0 can only mean that no port was given, since number() refuses it above.
    if (o.port == 0 && o.mode != Mode::Watch) usage("--port is required");
    // main() takes serverPids[0] in both cases without checking for an empty list.
    if (o.serverPids.empty() && (o.mode == Mode::Watch || o.countSyscalls))
        usage("watch and --count-syscalls need --server-pid");
    // Leaves no worker without a connection, as main() deals them out by i % threads: 8 threads
    // with 3 connections become 3.
    o.threads = std::min(o.threads, o.conns);
    return o;
}

// Indexed by the enum's value, so the names must keep the order of Mode.
const char* modeName(Mode m) {
    static const char* const names[] = {"pingpong", "stream", "idle", "watch"};
    return names[static_cast<int>(m)];
}

}  // namespace loadgen
