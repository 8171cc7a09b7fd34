// A thread held in its end, which tells a thread that was waited for (joined) from one that was
// let go (detached) as soon as whoever should have waited returns.
//
// ThreadEnd::hold, called on a thread, puts a value in a per-thread slot of the test program
// whose end callback runs as that thread ends, before anyone waiting for it is woken: a pthread
// key's destructor on Linux, which runs once the function that the thread was started with has
// returned; a fiber-local slot's callback on Windows, which runs in the thread's exit, after the
// thread's reference to the module has been given back and before the loader lock is taken.
// No code of the module is left on the thread then. The callback marks the end begun, waits
// until the test has looked (look) or kHeld has passed, and marks the end finished. A thread
// that was waited for before the test looks has finished its end; one that was let go is still
// held, since kHeld is far longer than any look takes. The hold is a deliberate slowness of the
// thread's end, not a wait for anything.
//
// Not a C++ thread_local destructor: under mingw-w64 (posix threads) those run in the thread's
// detach, with the loader lock held, after the thread's own storage has been taken apart, and
// a lock taken there hung or failed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#if defined(_WIN32)
#include <winsock2.h>  // before windows.h, which it must precede wherever both come
#include <windows.h>
#else
#include <pthread.h>
#endif

class ThreadEnd {
public:
    static constexpr std::chrono::milliseconds kHeld{500};

    // Holds the calling thread in its end (once per thread).
    static void hold(std::shared_ptr<ThreadEnd> end) {
        auto* value = new std::shared_ptr<ThreadEnd>(std::move(end));
#if defined(_WIN32)
        FlsSetValue(slot(), value);
#else
        pthread_setspecific(slot(), value);
#endif
    }

    // Waits until the held thread's end has begun; false when the deadline passes first.
    bool waitBegun(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [this] { return m_begun; });
    }

    // Whether the thread had finished its end when the test looked; lets a held end finish.
    bool look() {
        bool finished = m_finished.load();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_looked = true;
        }
        m_changed.notify_all();
        return finished;
    }

private:
#if defined(_WIN32)
    static void NTAPI onEnd(void* value) {
#else
    static void onEnd(void* value) {
#endif
        if (value == nullptr) return;
        auto* end = static_cast<std::shared_ptr<ThreadEnd>*>(value);
        (*end)->run();
        delete end;
    }

#if defined(_WIN32)
    static DWORD slot() {
        static const DWORD index = FlsAlloc(onEnd);
        return index;
    }
#else
    static pthread_key_t slot() {
        static const pthread_key_t key = [] {
            pthread_key_t k{};
            pthread_key_create(&k, onEnd);
            return k;
        }();
        return key;
    }
#endif

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_begun = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, kHeld, [this] { return m_looked; });
        m_finished.store(true);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_begun = false;
    bool m_looked = false;
    std::atomic<bool> m_finished{false};
};
