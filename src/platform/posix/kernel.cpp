// Global heap, tick count, sleep and the debug trace.
#include <time.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "deadline.h"
#include "posix.h"

// The debug trace is the USDT probe iocp:trace where <sys/sdt.h> (systemtap-sdt-dev) is there
// at build time, and nothing otherwise. The probe site is one nop; its semaphore is a counter
// that the kernel raises in every process that maps the module while a tracer (perf, bpftrace)
// is attached, so that a line costs one load and a branch, and no system call, while nobody
// listens.
#if defined(__linux__) && defined(__has_include)
#if __has_include(<sys/sdt.h>)
#define IOCP_TRACE_PROBE 1
#endif
#endif

#ifdef IOCP_TRACE_PROBE
#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

// The name is the one that the probe's note refers to (provider_name_semaphore), in the section
// that the tools expect; hidden, so that each module that holds the probe has its own. Written
// by the kernel, never by the module.
extern "C" {
__attribute__((visibility("hidden"),
               section(".probes"))) volatile unsigned short iocp_trace_semaphore = 0;
}
#endif

namespace native {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    void* block =
        (flags & GPTR) == GPTR ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    std::free(block);
    return nullptr;
}

DWORD GetTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps every 2^32 ms, as on Windows
}

// To an absolute deadline: a signal that interrupts the sleep does not restart it with the time
// the kernel reports as left, which includes the timer slack and so grows under frequent signals.
void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    detail::Deadline deadline(milliseconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline.at(), nullptr) == EINTR) {
    }
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void OutputDebugStringA(const char* text) {
#ifdef IOCP_TRACE_PROBE
    if (__builtin_expect(iocp_trace_semaphore != 0, 0)) {
        // The length lets a tracer copy the whole line (bpftrace: str(arg0, arg1)).
        unsigned long length = std::strlen(text);
        STAP_PROBE2(iocp, trace, text, length);
    }
#else
    (void)text;
#endif
}

}  // namespace native
