// The role of a thread of a run: the job thread, a worker, the listener. A role is a capability
// of the thread-safety analysis that the role's thread function takes at its start, so that what
// only that thread touches is GUARDED_BY the role and what only it runs REQUIRES it. A thread has
// at most one role; with assertions on, assertCurrent checks at run time that the calling thread
// took this one.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "annotations.h"
#include "platform.h"

namespace iocp {

class CAPABILITY("role") ThreadRole {
public:
    explicit ThreadRole(const char* name) : m_name(name) {}
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    // The calling thread takes the role until it leaves it, at the end of the role's function.
    void enter() ACQUIRE() { t_current = this; }
    void leave() RELEASE() { t_current = nullptr; }

    // Whether the calling thread has this role; any build.
    bool isCurrent() const { return t_current == this; }
    // The role of the calling thread, if any.
    static const ThreadRole* current() { return t_current; }

    // Ends the process with the caller's place when the calling thread does not have the role.
    void assertCurrent(IOCP_CALLER_PLACE) const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
        if (!isCurrent()) wrongThread(CodePlace{file, line, function});
#else
        (void)file, (void)line, (void)function;
#endif
    }

private:
    [[noreturn]] void wrongThread(const CodePlace& at) const {
        std::fprintf(stderr, "%s:%u: %s: not on the %s\n", at.file, at.line, at.function, m_name);
        std::abort();
    }

    OS_THREAD_LOCAL static inline const ThreadRole* t_current = nullptr;
    const char* m_name;
};

// The roles of one server's threads, in one place from which every part names them.
struct ThreadRoles {
    ThreadRole jobThread{"job thread"};
    ThreadRole worker{"worker"};
    ThreadRole listener{"listener"};

    // The calling thread is one of the server's.
    bool onServerThread() const {
        const ThreadRole* role = ThreadRole::current();
        return role == &jobThread || role == &worker || role == &listener;
    }
};

// Takes a role for the lifetime of the guard: a thread function's whole body.
class SCOPED_CAPABILITY InRole {
public:
    explicit InRole(ThreadRole& role) ACQUIRE(role) : m_role(role) { m_role.enter(); }
    ~InRole() RELEASE() { m_role.leave(); }
    InRole(const InRole&) = delete;
    InRole& operator=(const InRole&) = delete;

private:
    ThreadRole& m_role;
};

}  // namespace iocp
