// A server object of its own, for what a loaded module cannot show: a socket library that
// failed to start when the server was constructed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IOCPServer.h"
#include "Net.h"

namespace {

std::vector<std::string> g_lines;

void HX_IOCP_CALL collect(const char* text, int len) {
    if (text != nullptr) g_lines.emplace_back(text, static_cast<std::size_t>(len));
}

}  // namespace

TEST(ServerObject, SocketLibraryThatFailedAtConstructionFailsEveryStart) {
    seam::arm(seam::Call::WSAStartup, 10091, 0, 1);
    iocp::CIOCPServer server;
    server.setCallbacks(collect, nullptr, nullptr, nullptr, nullptr);
    const std::string failure =
        "Error at WSAStartup, Winsock 2.0 is not supported. \t\t\tSupported only in WinXP, "
        "Win2k and WinNT. ErrorCode = 10091";
    for (int attempt = 0; attempt < 2; ++attempt) {
        g_lines.clear();
        // The start reports the thread's last socket error, and the code of the failed
        // start-up when that is 0: clear what earlier tests of this program left.
        native::WSASetLastError(0);
        EXPECT_EQ(server.startup(net::freePort(), 1, 0), 10091);
        EXPECT_EQ(g_lines,
                  (std::vector<std::string>{
                      "IOCP.dll (Debug) Version 0.3.3 Rebulid 091019",
                      "-------------------------------------------------------", failure}));
    }
    EXPECT_EQ(server.getClientCount(), 0);
    seam::disarmAll();
}
