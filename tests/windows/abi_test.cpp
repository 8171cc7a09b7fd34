// The shipped module's binary interface on Windows, seen by a host that loads it with LoadLibrary
// and GetProcAddress: every export is __stdcall (the callee removes its arguments), and long runs
// of calls, with the server calling back into the host, leave the host's stack where it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Host.h"

#if defined(__i386__)
// iocpBytesPopped(fn, args, count): pushes args[count-1] .. args[0], calls fn and returns how
// many bytes of arguments fn removed from the stack (4 * count for __stdcall, 0 for __cdecl).
// The stack pointer is restored from edi, which every convention preserves across a call.
extern "C" int iocpBytesPopped(void* fn, const std::uint32_t* args, int count);
asm(R"(
    .text
    .globl _iocpBytesPopped
_iocpBytesPopped:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    decl %ecx
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %eax
    subl %edi, %eax
    movl 16(%ebp), %ecx
    leal (%eax,%ecx,4), %eax
    movl %edi, %esp
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

extern "C" int __cdecl cdeclControl(int a, int b) {
    return a + b;
}
#endif

namespace {

const host::Exports& shipped() {
    return host::load(IOCP_MODULE);
}

__attribute__((always_inline)) inline std::uintptr_t stackPointer() {
    std::uintptr_t sp;
#if defined(__i386__)
    asm volatile("movl %%esp, %0" : "=r"(sp));
#else
    asm volatile("movq %%rsp, %0" : "=r"(sp));
#endif
    return sp;
}

constexpr const char kPortRange[] = "CIOCPServer::startup iPort must belong to (1024, 65535).";

int g_logCalls = 0;
int g_badLogCalls = 0;

void HX_IOCP_CALL countPortRangeLine(const char* text, int len) {
    ++g_logCalls;
    if (text == nullptr || len != static_cast<int>(sizeof kPortRange - 1) ||
        std::strcmp(text, kPortRange) != 0)
        ++g_badLogCalls;
}

}  // namespace

#if defined(__i386__)
TEST(WindowsAbi, EveryExportRemovesExactlyItsOwnArguments) {
    const host::Exports& lib = shipped();
    int count = -1;
    SOCKET last = 0;
    char byte = 'x';
    auto word = [](auto value) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    };
    struct Case {
        const char* name;
        void* fn;
        std::vector<std::uint32_t> args;
    } cases[] = {
        // Requests that do nothing lasting while the server is stopped, or only queue.
        {"HX_IOCP_SETCAllBACK", reinterpret_cast<void*>(lib.setCallbacks), {0, 0, 0, 0, 0}},
        {"HX_IOCP_STARTUP", reinterpret_cast<void*>(lib.startup), {1, 1, 0}},
        {"HX_IOCP_SHUTDOWN", reinterpret_cast<void*>(lib.shutdown), {}},
        {"HX_IOCP_SEND", reinterpret_cast<void*>(lib.send), {0xFFFFFFFFu, word(&byte), 1}},
        {"HX_IOCP_SEND2ALL", reinterpret_cast<void*>(lib.send2all), {word(&byte), 1}},
        {"HX_IOCP_DISCONNECT", reinterpret_cast<void*>(lib.disconnect), {0xFFFFFFFFu, 0}},
        {"HX_IOCP_GETCLIENTCOUNT", reinterpret_cast<void*>(lib.getClientCount), {word(&count)}},
        {"HX_IOCP_GETLAST", reinterpret_cast<void*>(lib.getLast), {word(&last)}},
    };
    for (const Case& c : cases) {
        int popped = iocpBytesPopped(c.fn, c.args.data(), static_cast<int>(c.args.size()));
        EXPECT_EQ(popped, static_cast<int>(4 * c.args.size())) << c.name;
    }
    EXPECT_EQ(count, 0);
    EXPECT_EQ(last, INVALID_SOCKET);
    // The measurement tells the conventions apart: a __cdecl function leaves its arguments.
    std::uint32_t two[] = {2, 3};
    EXPECT_EQ(iocpBytesPopped(reinterpret_cast<void*>(&cdeclControl), two, 2), 0);
}
#endif

// Through the typed pointers a host declares from IOCP.h: a wrong convention on either side,
// export or callback, would move the stack by the argument size at every call.
TEST(WindowsAbi, LongRunsOfCallsAndCallbacksKeepTheHostStackInPlace) {
    const host::Exports& lib = shipped();
    constexpr int kRounds = 10000;
    int results = 0;
    int count = -1;
    SOCKET last = 0;
    std::uintptr_t before = stackPointer();
    for (int i = 0; i < kRounds; ++i) {
        results |= lib.setCallbacks(countPortRangeLine, nullptr, nullptr, nullptr, nullptr);
        results |= lib.getClientCount(&count);
        results |= lib.getLast(&last);
        results |= lib.shutdown();
        // Refused at once, with one line to the log callback.
        if (lib.startup(80 + (i & 1), 1 + (i & 15), static_cast<unsigned int>(i)) != -1) ++results;
    }
    std::uintptr_t after = stackPointer();
    EXPECT_EQ(after, before);
    EXPECT_EQ(results, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(last, INVALID_SOCKET);
    EXPECT_EQ(g_logCalls, kRounds);
    EXPECT_EQ(g_badLogCalls, 0);
    lib.setCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
}
