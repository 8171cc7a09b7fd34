// Loading the library at run time, as hosts do: the module by its path, the exports by name.
// Header-only, shared by the example hosts and the tests that act as hosts.
#pragma once

#include <string>

#include "IOCP.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace loader {

// The eight exports, resolved from a loaded module.
struct Api {
    decltype(&HX_IOCP_SETCAllBACK) setCallbacks = nullptr;
    decltype(&HX_IOCP_STARTUP) startup = nullptr;
    decltype(&HX_IOCP_SHUTDOWN) shutdown = nullptr;
    decltype(&HX_IOCP_SEND) send = nullptr;
    decltype(&HX_IOCP_SEND2ALL) send2all = nullptr;
    decltype(&HX_IOCP_DISCONNECT) disconnect = nullptr;
    decltype(&HX_IOCP_GETCLIENTCOUNT) getClientCount = nullptr;
    decltype(&HX_IOCP_GETLAST) getLast = nullptr;
};

// The module at `path`, or null.
inline void* openModule(const char* path) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(path));
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

// The loader's reason for the last openModule that returned null, on the thread that called it.
inline std::string loadError() {
#if defined(_WIN32)
    DWORD code = GetLastError();
    char text[512] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    return (n > 0 ? std::string(text, n) : std::string("error")) + " (" + std::to_string(code) +
           ")";
#else
    const char* text = dlerror();
    return text != nullptr ? text : "no reason given";
#endif
}

// Sets fn to the export `name` of `module`; false when the module has none.
template <class F>
bool resolve(void* module, F& fn, const char* name) {
#if defined(_WIN32)
    // Through void*: FARPROC's own type would make every cast a function-type mismatch.
    fn = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name)));
#else
    fn = reinterpret_cast<F>(dlsym(module, name));
#endif
    return fn != nullptr;
}

// Resolves all eight exports; on failure *missing names the first one not found.
inline bool resolveApi(void* module, Api& api, const char** missing) {
    struct Entry {
        bool found;
        const char* name;
    } entries[] = {
        {resolve(module, api.setCallbacks, "HX_IOCP_SETCAllBACK"), "HX_IOCP_SETCAllBACK"},
        {resolve(module, api.startup, "HX_IOCP_STARTUP"), "HX_IOCP_STARTUP"},
        {resolve(module, api.shutdown, "HX_IOCP_SHUTDOWN"), "HX_IOCP_SHUTDOWN"},
        {resolve(module, api.send, "HX_IOCP_SEND"), "HX_IOCP_SEND"},
        {resolve(module, api.send2all, "HX_IOCP_SEND2ALL"), "HX_IOCP_SEND2ALL"},
        {resolve(module, api.disconnect, "HX_IOCP_DISCONNECT"), "HX_IOCP_DISCONNECT"},
        {resolve(module, api.getClientCount, "HX_IOCP_GETCLIENTCOUNT"), "HX_IOCP_GETCLIENTCOUNT"},
        {resolve(module, api.getLast, "HX_IOCP_GETLAST"), "HX_IOCP_GETLAST"},
    };
    for (const Entry& entry : entries) {
        if (entry.found) continue;
        *missing = entry.name;
        return false;
    }
    return true;
}

}  // namespace loader
