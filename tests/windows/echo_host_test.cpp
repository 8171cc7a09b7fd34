// The echo host as a Windows program: started from its directory, it finds IOCP.dll beside it
// (with no MinGW run-time DLLs there) and sends back what a client sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Net.h"

namespace {

std::string directoryOfThisProgram() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string full(path, n);
    return full.substr(0, full.find_last_of("\\/") + 1);
}

}  // namespace

TEST(WindowsHosts, EchoLoadsTheModuleBesideItAndSendsBlocksBack) {
    net::init();
    int port = net::freePort();
    std::string command =
        "\"" + directoryOfThisProgram() + "echo.exe\" --quiet --port " + std::to_string(port);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << GetLastError();

    // The host needs a moment to start its server: retry the connection until it is accepted,
    // the host has exited, or 20 s have passed.
    net::Client client;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool connected = false;
    while (!(connected = client.connect(port)) && std::chrono::steady_clock::now() < until &&
           WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
    }
    std::string got;
    bool echoed = connected && client.sendAll("hello, wine") && client.recvExactly(11, got);

    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(connected) << "echo.exe never accepted a connection on port " << port;
    EXPECT_TRUE(echoed);
    EXPECT_EQ(got, "hello, wine");
}
