// A Windows process ends its other threads before the modules' unload; the module's unload must
// then not wait for the server's threads, which are gone. A host that frees the module during the
// end-of-log call leaves it mapped until the job thread has left its code; one that frees it
// once that thread has left its code and given back its hold on it unloads it at once.
#include <gtest/gtest.h>

#include <string>

#include "Child.h"
#include "Net.h"

TEST(WindowsExit, AHostEndingDuringTheEndOfLogCallEndsAtOnce) {
    net::init();
    win::Child host("exit_host.exe", std::to_string(net::freePort()));
    ASSERT_TRUE(host.started()) << host.error();
    DWORD code = 0;
    ASSERT_TRUE(host.waitExit(20000, code)) << "the host's process did not end within 20 s";
    EXPECT_EQ(code, 7u);
}

TEST(WindowsExit, AModuleFreedDuringTheEndOfLogCallStaysUntilItsThreadHasEnded) {
    net::init();
    win::Child host("unload_host.exe", std::to_string(net::freePort()));
    ASSERT_TRUE(host.started()) << host.error();
    DWORD code = 0;
    ASSERT_TRUE(host.waitExit(20000, code)) << "the host's process did not end within 20 s";
    EXPECT_EQ(code, 7u) << "exit code " << std::hex << code;
}

// The host's free is the last reference while the job thread is in its exit, between giving back
// its reference and the thread-detach notifications, which need the loader lock that the unload
// holds. The host ends with 3 when the free was still blocked after 10 s, with 8 when the module
// was still mapped after it.
TEST(WindowsExit, AModuleFreedWhileItsJobThreadIsEndingUnloadsWithoutWaitingForIt) {
    net::init();
    win::Child host("unload_end_host.exe", std::to_string(net::freePort()));
    ASSERT_TRUE(host.started()) << host.error();
    DWORD code = 0;
    ASSERT_TRUE(host.waitExit(30000, code)) << "the host's process did not end within 30 s";
    EXPECT_EQ(code, 7u) << "exit code " << std::hex << code;
}
