// The pattern and the failure report.
#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace loadgen {

namespace {

// The xorshift steps start from a fixed nonzero seed, so every run builds the same table; a zero
// state would stay zero.
std::vector<std::uint8_t> makePattern() {
    std::vector<std::uint8_t> table(kPeriod + kReadChunk);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        table[i] = static_cast<std::uint8_t>(x >> 32);
    }
    // Must run upwards: kReadChunk exceeds kPeriod by 15, so the last 15 entries copy bytes that
    // this loop wrote itself.
    for (std::size_t i = kPeriod; i < table.size(); ++i) table[i] = table[i - kPeriod];
    return table;
}

std::mutex g_errMutex;

}  // namespace

const std::vector<std::uint8_t> g_pattern = makePattern();

std::atomic<bool> g_failed{false};

void fail(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(g_errMutex);
    // The exchange lets one caller print; the lock holds other failing threads until its line is
    // complete.
    if (!g_failed.exchange(true)) {
        std::fputs("loadgen: ", stderr);
        va_list args;
        va_start(args, fmt);
        std::vfprintf(stderr, fmt, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
}

}  // namespace loadgen
