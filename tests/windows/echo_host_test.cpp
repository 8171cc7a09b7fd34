// The echo host as a Windows program: started from its directory, it finds IOCP.dll beside it
// (with no MinGW run-time DLLs there) and sends back what a client sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Child.h"
#include "Net.h"

TEST(WindowsHosts, EchoLoadsTheModuleBesideItAndSendsBlocksBack) {
    net::init();
    int port = net::freePort();
    win::Child echo("echo.exe", "--quiet --port " + std::to_string(port));
    ASSERT_TRUE(echo.started()) << echo.error();

    // The host needs a moment to start its server: retry the connection until it is accepted,
    // the host has exited, or 20 s have passed.
    net::Client client;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool connected = false;
    while (!(connected = client.connect(port)) && std::chrono::steady_clock::now() < until &&
           echo.runningAfter(50)) {
    }
    std::string got;
    bool echoed = connected && client.sendAll("hello, wine") && client.recvExactly(11, got);

    ASSERT_TRUE(connected) << "echo.exe never accepted a connection on port " << port;
    EXPECT_TRUE(echoed);
    EXPECT_EQ(got, "hello, wine");
}
