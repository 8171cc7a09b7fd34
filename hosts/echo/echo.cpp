// echo: a host that loads the IOCP library at run time and echoes every received block.
//
//   echo [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]
//
// Prints the server's log lines and one line per connect and disconnect; Ctrl-C or SIGTERM
// (Ctrl-Break on Windows) stops the server and waits for the end of its log.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "IOCP.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

struct Api {
    decltype(&HX_IOCP_SETCAllBACK) setCallbacks;
    decltype(&HX_IOCP_STARTUP) startup;
    decltype(&HX_IOCP_SHUTDOWN) shutdown;
    decltype(&HX_IOCP_SEND) send;
} api;

bool g_quiet = false;
std::mutex g_mutex;  // one line at a time on stdout; guards g_logEnded
std::condition_variable g_ended;
bool g_logEnded = false;
std::atomic<int> g_stopSignal{0};

void HX_IOCP_CALL onLog(const char* text, int len) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (text == nullptr) {
        g_logEnded = true;
        g_ended.notify_all();
        return;
    }
    std::printf("%.*s\n", len, text);
    std::fflush(stdout);
}

void printPeer(const char* what, SOCKET s, const char* addr, unsigned int port) {
    if (g_quiet) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The library reports the port in network byte order.
    std::printf("%s %lu %s:%u\n", what, static_cast<unsigned long>(s), addr,
                static_cast<unsigned>(ntohs(static_cast<unsigned short>(port))));
    std::fflush(stdout);
}

void HX_IOCP_CALL onConnect(SOCKET s, const char* addr, unsigned int port) {
    printPeer("connect", s, addr, port);
}

void HX_IOCP_CALL onDisconnect(SOCKET s, const char* addr, unsigned int port) {
    printPeer("disconnect", s, addr, port);
}

void HX_IOCP_CALL onRecv(SOCKET s, const char* data, unsigned int len) {
    api.send(s, data, static_cast<int>(len));
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "echo: %s\n"
                 "usage: echo [--port N] [--workers N] [--survival-ms N] [--quiet] "
                 "[--module PATH]\n"
                 "  --port N         TCP port, 1024..65535 (default 5000)\n"
                 "  --workers N      worker threads, 1..16 (default 2)\n"
                 "  --survival-ms N  drop clients silent longer than N ms (at least 60000)\n"
                 "  --quiet          do not print connects and disconnects\n"
                 "  --module PATH    the library to load (default: next to this program)\n",
                 why);
    return 2;
}

bool parseNumber(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

std::string moduleNextToProgram(const char* argv0) {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    (void)argv0;
    return dir.substr(0, dir.find_last_of("\\/") + 1) + IOCP_DEFAULT_MODULE;
#else
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : argv0;
    return dir.substr(0, dir.find_last_of('/') + 1) + IOCP_DEFAULT_MODULE;
#endif
}

template <class F>
bool resolve(void* module, F& fn, const char* name) {
#if defined(_WIN32)
    // Through void*: FARPROC's own type would make every cast a function-type mismatch.
    fn = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name)));
#else
    fn = reinterpret_cast<F>(dlsym(module, name));
#endif
    if (fn == nullptr) std::fprintf(stderr, "echo: the library has no %s\n", name);
    return fn != nullptr;
}

#if defined(_WIN32)
BOOL WINAPI onConsoleSignal(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    g_stopSignal.store(1);
    return TRUE;
}
#else
void onSignal(int) { g_stopSignal.store(1); }
#endif

}  // namespace

int main(int argc, char** argv) {
    long port = 5000, workers = 2, survival = 60000;
    std::string module;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](long min, long max, long* out) {
            return i + 1 < argc && parseNumber(argv[++i], min, max, out);
        };
        if (arg == "--port") {
            if (!value(1024, 65535, &port)) return usage("--port takes a number from 1024 to 65535");
        } else if (arg == "--workers") {
            if (!value(1, 16, &workers)) return usage("--workers takes a number from 1 to 16");
        } else if (arg == "--survival-ms") {
            if (!value(0, 0xFFFFFFFFL, &survival)) return usage("--survival-ms takes a number");
        } else if (arg == "--quiet") {
            g_quiet = true;
        } else if (arg == "--module") {
            if (i + 1 >= argc) return usage("--module takes a path");
            module = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage("an echo server on the IOCP library");
            return 0;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (module.empty()) module = moduleNextToProgram(argv[0]);

#if defined(_WIN32)
    void* lib = reinterpret_cast<void*>(LoadLibraryA(module.c_str()));
#else
    void* lib = dlopen(module.c_str(), RTLD_NOW);
#endif
    if (lib == nullptr) {
        std::fprintf(stderr, "echo: cannot load %s\n", module.c_str());
        return 1;
    }
    if (!resolve(lib, api.setCallbacks, "HX_IOCP_SETCAllBACK") ||
        !resolve(lib, api.startup, "HX_IOCP_STARTUP") ||
        !resolve(lib, api.shutdown, "HX_IOCP_SHUTDOWN") || !resolve(lib, api.send, "HX_IOCP_SEND"))
        return 1;

#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleSignal, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#endif

    api.setCallbacks(onLog, onConnect, onRecv, nullptr, onDisconnect);
    int result = api.startup(static_cast<int>(port), static_cast<int>(workers),
                             static_cast<unsigned int>(survival));
    if (result != 0) {
        std::fprintf(stderr, "echo: the server did not start (%d)\n", result);
        return 1;
    }

    std::unique_lock<std::mutex> lock(g_mutex);
    while (!g_logEnded) {
        if (g_stopSignal.exchange(0)) {
            lock.unlock();
            api.shutdown();
            lock.lock();
        }
        g_ended.wait_for(lock, std::chrono::milliseconds(100));
    }
    return 0;
}
