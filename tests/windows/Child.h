// A program of this build directory run as a child process, ended by the destructor if it is
// still running then.
#pragma once

#include <windows.h>

#include <string>

namespace win {

class Child {
public:
    // `program` is a file name beside this test program; `args` follow it on the command line.
    explicit Child(const std::string& program, const std::string& args = "") {
        std::string command = "\"" + directoryOfThisProgram() + program + "\" " + args;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process_) != 0;
        if (!started_) error_ = GetLastError();
    }
    ~Child() {
        if (!started_) return;
        TerminateProcess(process_.hProcess, 1);
        WaitForSingleObject(process_.hProcess, 5000);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    DWORD error() const { return error_; }  // why it did not start

    // Waits up to `ms` for the child to end; true with its exit code in `code` if it did.
    bool waitExit(DWORD ms, DWORD& code) const {
        if (WaitForSingleObject(process_.hProcess, ms) != WAIT_OBJECT_0) return false;
        return GetExitCodeProcess(process_.hProcess, &code) != 0;
    }
    // Whether the child is still running after up to `ms` of waiting for its end.
    bool runningAfter(DWORD ms) const {
        return WaitForSingleObject(process_.hProcess, ms) == WAIT_TIMEOUT;
    }

private:
    static std::string directoryOfThisProgram() {
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string full(path, n);
        return full.substr(0, full.find_last_of("\\/") + 1);
    }

    PROCESS_INFORMATION process_{};
    bool started_ = false;
    DWORD error_ = 0;
};

}  // namespace win
