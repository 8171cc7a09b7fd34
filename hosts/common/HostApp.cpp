#include "HostApp.h"

#include "IOCPErrors.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#endif

namespace hostapp {

Api api;

namespace {

bool g_quiet = false;
std::mutex g_console;  // one line at a time on stdout; guards the two flags below
std::condition_variable g_logChanged;
bool g_logEnded = false;
bool g_jobThreadStarted = false;  // a failed start that got this far ends with the end-of-log call

// Thread: any server thread, or the host's during a start.
void HX_IOCP_CALL printLog(const char* text, int len) {
    std::lock_guard<std::mutex> lock(g_console);
    if (text == nullptr) {
        g_logEnded = true;
        g_logChanged.notify_all();
        return;
    }
    if (std::strcmp(text, "Job thread successfully started.") == 0) g_jobThreadStarted = true;
    std::printf("%.*s\n", len, text);
    std::fflush(stdout);
}

// Once the server runs, a stop request (Ctrl-C, Ctrl-Break, closing the console; SIGINT,
// SIGTERM) asks it to shut down, on a thread that does nothing else: the shutdown export takes
// only the server's state lock and waits for no server thread.
#if defined(_WIN32)
// On the console's own thread.
BOOL WINAPI onConsoleSignal(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    api.shutdown();
    return TRUE;
}
void holdStopRequests() {}
void watchStopRequests() {
    SetConsoleCtrlHandler(onConsoleSignal, TRUE);
}
#else
// The stop signals are blocked before the start, so that the server's threads, which inherit
// the mask of the thread that starts them, block them too, and are taken by one thread that
// waits for them; one that comes during the start waits for it. No handler interrupts a thread,
// and no signal waits for the thread it landed on to reach a point where it can be handled
// (under ThreadSanitizer, one that landed on a blocked server thread could wait for ever).
sigset_t stopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    return stops;
}
void holdStopRequests() {
    sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}
void watchStopRequests() {
    std::thread([] {
        sigset_t stops = stopSignals();
        int sig = 0;
        while (sigwait(&stops, &sig) == 0) api.shutdown();
    }).detach();
}
#endif

void printUsage(std::FILE* to, const char* program, const char* summary) {
    std::fprintf(to,
                 "usage: %s [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]\n"
                 "  (a value may also follow its option after '=': --port=5001)\n"
                 "  --port N         TCP port, 1024..65535 (default 5000)\n"
                 "  --workers N      worker threads, 1..16 (default 2)\n"
                 "  --survival-ms N  drop clients silent longer than N ms (at least 60000)\n"
                 "  --quiet          do not print connects and disconnects\n"
                 "  --module PATH    the library to load (default: next to this program)\n"
                 "  --help           print this and exit\n"
                 "%s\n",
                 program, summary);
}

// A bad argument: why, then the usage, on standard error; the exit status 2.
int badArgument(const char* program, const std::string& why, const char* summary) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    printUsage(stderr, program, summary);
    return 2;
}

bool parseNumber(const char* text, long long min, long long max, long long* out) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

std::string moduleNextToProgram() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + IOCP_DEFAULT_MODULE;
#else
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    return self.substr(0, self.find_last_of('/') + 1) + IOCP_DEFAULT_MODULE;
#endif
}

// Main thread. Serves until the end of the log, which follows a stop request.
void serveUntilLogEnds() {
    std::unique_lock<std::mutex> lock(g_console);
    g_logChanged.wait(lock, [] { return g_logEnded; });
}

// Main thread, after a failed start: the threads that the start got to run end with the
// end-of-log call, and the module must not be torn down under them.
void awaitDrainOfFailedStart() {
    std::unique_lock<std::mutex> lock(g_console);
    if (!g_jobThreadStarted) return;
    g_logChanged.wait_for(lock, std::chrono::seconds(10), [] { return g_logEnded; });
}

}  // namespace

int parseOptions(int argc, char** argv, const char* program, const char* summary, Options& out) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The value given after '=' in the same argument, else the next argument; null if none.
        const char* given = nullptr;
        std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            given = argv[i] + equals + 1;
            arg.resize(equals);
        }
        auto text = [&]() -> const char* {
            if (given != nullptr) return given;
            return i + 1 < argc ? argv[++i] : nullptr;
        };
        long long number = 0;
        auto value = [&](long long min, long long max) {
            const char* t = text();
            return t != nullptr && parseNumber(t, min, max, &number);
        };
        if (arg == "--port") {
            if (!value(1024, 65535))
                return badArgument(program, "--port takes a number from 1024 to 65535", summary);
            out.port = static_cast<int>(number);
        } else if (arg == "--workers") {
            if (!value(1, 16))
                return badArgument(program, "--workers takes a number from 1 to 16", summary);
            out.workers = static_cast<int>(number);
        } else if (arg == "--survival-ms") {
            if (!value(0, 0xFFFFFFFFLL))
                return badArgument(program, "--survival-ms takes a number of milliseconds",
                                   summary);
            out.survivalMs = static_cast<unsigned int>(number);
        } else if (arg == "--module") {
            const char* path = text();
            if (path == nullptr) return badArgument(program, "--module takes a path", summary);
            out.module = path;
        } else if (given != nullptr) {
            return badArgument(program, arg + " takes no value", summary);
        } else if (arg == "--quiet") {
            out.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            printUsage(stdout, program, summary);
            return 0;
        } else {
            return badArgument(program, "unknown argument " + arg, summary);
        }
    }
    return -1;
}

std::string describeCode(int code) {
#define HX_ROW(rowCode, name, words) \
    if (code == (rowCode)) return std::string(words) + " (" name ", " + std::to_string(code) + ")";
    HX_IOCP_ERRORS(HX_ROW)
#undef HX_ROW
    return "error " + std::to_string(code);
}

void printPeer(const char* what, SOCKET s, const char* addr, unsigned int networkPort) {
    if (g_quiet) return;
    std::lock_guard<std::mutex> lock(g_console);
    std::printf("%s %lu %s:%u\n", what, static_cast<unsigned long>(s), addr,
                static_cast<unsigned>(ntohs(static_cast<unsigned short>(networkPort))));
    std::fflush(stdout);
}

int serve(const char* program, const Options& options, const Callbacks& callbacks) {
    g_quiet = options.quiet;
    std::string path = options.module.empty() ? moduleNextToProgram() : options.module;
    void* module = loader::openModule(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s: %s\n", program, path.c_str(),
                     loader::loadError().c_str());
        return 1;
    }
    const char* missing = nullptr;
    if (!loader::resolveApi(module, api, &missing)) {
        std::fprintf(stderr, "%s: the library has no %s\n", program, missing);
        return 1;
    }

    holdStopRequests();
    api.setCallbacks(printLog, callbacks.onConnect, callbacks.onRecv, callbacks.onSend,
                     callbacks.onDisconnect);
    int result = api.startup(options.port, options.workers, options.survivalMs);
    if (result != 0) {
        awaitDrainOfFailedStart();
        std::fprintf(stderr, "%s: the server did not start: %s\n", program,
                     describeCode(result).c_str());
        return 1;
    }
    watchStopRequests();
    serveUntilLogEnds();
    return 0;
}

}  // namespace hostapp
