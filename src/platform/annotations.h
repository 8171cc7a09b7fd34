// Clang's thread-safety analysis (-Wthread-safety): which lock guards a member, which locks a
// function needs or must not hold, and their order. Other compilers read the macros as nothing.
#pragma once

#if defined(__clang__)
#define IOCP_TSA(x) __attribute__((x))
#else
#define IOCP_TSA(x)
#endif

#define CAPABILITY(x) IOCP_TSA(capability(x))
#define SCOPED_CAPABILITY IOCP_TSA(scoped_lockable)
#define GUARDED_BY(x) IOCP_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) IOCP_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) IOCP_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) IOCP_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) IOCP_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) IOCP_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IOCP_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) IOCP_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) IOCP_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) IOCP_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) IOCP_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS IOCP_TSA(no_thread_safety_analysis)

// Where an assertion failed: the caller's file, line and function, as the compiler gives them for
// default arguments of the asserting function (IOCP_CALLER_PLACE, which the function passes on as
// CodePlace{file, line, function}). Each must be a default argument of its own: nested in an
// initialiser they would name the declaration instead of the call.
struct CodePlace {
    const char* file;
    unsigned line;
    const char* function;
};

// clang-format off
#define IOCP_CALLER_PLACE const char* file = __builtin_FILE(), \
    unsigned line = __builtin_LINE(), const char* function = __builtin_FUNCTION()
// clang-format on
