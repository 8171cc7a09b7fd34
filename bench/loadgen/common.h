// The load generator's options, the pattern that every connection's stream is cut from, and the
// one failure report that makes the run fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

enum class Mode { PingPong, Stream, Idle, Watch };

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    Mode mode = Mode::PingPong;
    int conns = 1;
    int size = 64;
    int window = 16;
    int durationMs = 2000;
    int warmupMs = 200;
    int threads = 1;
    std::vector<int> serverPids;  // the server, then any process that works for it
    long stallBytes = 0;
    int connectTimeoutMs = 5000;
    int drainMs = 5000;
    bool anyOrder = false;
    bool countSyscalls = false;
};

constexpr int kMaxMessage = 1024;
constexpr int kStallIngestMs = 120000;  // for the server to read the never-reading client's bytes
constexpr std::size_t kReadChunk = 64 * 1024;
// The pattern's period is a prime, so that no message size lines a shifted stream up with
// itself; the table repeats its start so that any slice up to kReadChunk is contiguous.
constexpr std::size_t kPeriod = 65521;

// The pattern table: kPeriod bytes, then its first kReadChunk bytes again.
extern const std::vector<std::uint8_t> g_pattern;
// Set by the first failure; the run then stops and exits with 1.
extern std::atomic<bool> g_failed;
// Reports the first failure on stderr and sets g_failed; later ones are dropped.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The command line (options.cpp); a wrong one ends the process with its usage.
Options parse(int argc, char** argv);
const char* modeName(Mode m);

}  // namespace loadgen
