// The module as a host loads and unloads it: what it holds of the process once it is gone.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Loader.h"
#include "Net.h"
#include "ThreadEnd.h"

namespace {

std::atomic<int> g_endOfLogs{0};

void HX_IOCP_CALL countEndOfLog(const char* text, int) {
    if (text == nullptr) ++g_endOfLogs;
}

// Set before the start whose job thread it holds.
std::shared_ptr<ThreadEnd> g_jobThreadEnd;

void HX_IOCP_CALL holdTheJobThreadInItsEnd(const char* text, int) {
    if (text == nullptr) ThreadEnd::hold(g_jobThreadEnd);
}

int entriesOf(const char* dirPath) {
    int n = 0;
    if (DIR* dir = opendir(dirPath)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

int openDescriptors() {
    return entriesOf("/proc/self/fd") - 1;  // less the one that reads the directory
}

int threads() {
    return entriesOf("/proc/self/task");
}

template <class Pred>
bool within(std::chrono::milliseconds deadline, Pred pred) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// Closed sockets' descriptors are held back from reuse while the module is loaded; unloading
// it gives all of them back.
TEST(Module, UnloadingGivesBackEveryDescriptorItHeld) {
    net::init();
    std::thread([] {}).join();         // a sanitizer's own thread starts with the first one
    const int port = net::freePort();  // its claim, a descriptor, lasts as long as the process
    int descriptorsBefore = openDescriptors();
    int threadsBefore = threads();
    for (int round = 0; round < 3; ++round) {
        void* module = loader::openModule(IOCP_MODULE);
        ASSERT_NE(module, nullptr) << dlerror();
        loader::Api lib;
        const char* missing = nullptr;
        ASSERT_TRUE(loader::resolveApi(module, lib, &missing)) << missing;
        lib.setCallbacks(countEndOfLog, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(lib.startup(port, 1, 0), 0);
        auto clientsAre = [&](int n) {
            return within(std::chrono::seconds(10), [&] {
                int count = -1;
                lib.getClientCount(&count);
                return count == n;
            });
        };
        {
            net::Client clients[4];
            for (net::Client& client : clients) ASSERT_TRUE(client.connect(port));
            EXPECT_TRUE(clientsAre(4));
        }
        EXPECT_TRUE(clientsAre(0));  // four closed sockets, their descriptors held back
        int ended = g_endOfLogs.load();
        lib.shutdown();
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return g_endOfLogs.load() > ended; }));
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return threads() <= threadsBefore; }));
        ASSERT_EQ(dlclose(module), 0);
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << "round " << round;
    }
}

// The unload waits for the job thread of the last run to end, so that no thread of the module
// outlives it. The thread is held in its end, out of the module's code, when the unload begins.
TEST(Module, UnloadingWaitsUntilTheLastRunsJobThreadHasEnded) {
    net::init();
    g_jobThreadEnd = std::make_shared<ThreadEnd>();
    void* module = loader::openModule(IOCP_MODULE);
    ASSERT_NE(module, nullptr) << dlerror();
    loader::Api lib;
    const char* missing = nullptr;
    ASSERT_TRUE(loader::resolveApi(module, lib, &missing)) << missing;
    lib.setCallbacks(holdTheJobThreadInItsEnd, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(lib.startup(net::freePort(), 1, 0), 0);
    lib.shutdown();
    ASSERT_TRUE(g_jobThreadEnd->waitBegun()) << "the job thread did not end";
    ASSERT_EQ(dlclose(module), 0);
    EXPECT_TRUE(g_jobThreadEnd->look()) << "the unload let the job thread go before it had ended";
}

#endif
