// A Windows process ends its other threads before the modules' unload; the module's unload must
// then not wait for the server's threads, which are gone. A host that frees the module during the
// end-of-log call leaves it mapped until the job thread has left its code.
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
