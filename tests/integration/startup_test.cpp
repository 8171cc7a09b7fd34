// Starting the server: queries before any start, argument checks and clamps, the exact log of
// a start, and every failing step with its code, its line and its undo.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Fixture.h"

#if defined(__linux__)
#include <dirent.h>
#endif

namespace {

const std::vector<std::string> kStartHead = {
    "IOCP.dll (Debug) Version 0.3.3 Rebulid 091019",
    "-------------------------------------------------------",
    "Winsock 2.0 successfully loaded.",
    "Completionport successfully created.",
};

// Threads of this process, where the platform tells; -1 elsewhere.
int threadCount() {
#if defined(__linux__)
    // ThreadSanitizer's runtime starts a thread of its own with the process's first thread;
    // start one here so that it is counted in every figure, not only in later ones.
    static const bool runtimeThreadsStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
#else
    return -1;
#endif
}

// Waits until the process is back to at most `n` threads: threads end a little after their last
// line, and one that an earlier test of the same process left may have been counted in `n`.
bool threadsBackTo(int n) {
    if (n < 0) return true;
    for (int i = 0; i < 500 && threadCount() > n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threadCount() <= n;
}

int countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace

using StartupTest = ServerTest;

TEST_F(StartupTest, QueriesBeforeAnyStartAndShutdownDoNothing) {
    int count = -1;
    SOCKET last = 0;
    EXPECT_EQ(lib.getClientCount(&count), 0);
    EXPECT_EQ(lib.getLast(&last), 0);
    EXPECT_EQ(count, 0);
    // Until a first client comes; only the first test of a process sees a module never started.
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    if (tests.successful_test_count() + tests.failed_test_count() == 0) {
        EXPECT_EQ(last, INVALID_SOCKET);
    }
    EXPECT_EQ(lib.getClientCount(nullptr), 0);
    EXPECT_EQ(lib.getLast(nullptr), 0);
    EXPECT_EQ(lib.shutdown(), 0);
    EXPECT_EQ(lib.shutdown(), 0);
    EXPECT_TRUE(rec.events().empty());
}

TEST_F(StartupTest, PortOutsideRangeIsRefusedWithOneLine) {
    for (int bad : {1023, 65536, 0, -1}) {
        rec.clear();
        EXPECT_EQ(lib.startup(bad, 2, 70000), HX_IOCP_E_PORT) << bad;
        EXPECT_EQ(
            rec.logLines(),
            std::vector<std::string>{"CIOCPServer::startup iPort must belong to (1024, 65535)."})
            << bad;
        EXPECT_TRUE(rec.traceLines().empty());
    }
}

TEST_F(StartupTest, PortsAtBothEndsOfTheRangeStart) {
    for (int edge : {1024, 65535}) {
        bool available = net::Listener(edge).valid();
        if (!available) continue;  // held by something else on this machine
        ASSERT_EQ(lib.startup(edge, 1, 60000), 0) << edge;
        port = edge;
        EXPECT_TRUE(rec.hasLog("Waiting for clients (MAX 1024) on adress: -> any, port: " +
                               std::to_string(edge) + "."));
        EXPECT_TRUE(stop());
    }
}

TEST_F(StartupTest, WorkerAndSurvivalArgumentsAreClamped) {
    struct Case {
        int workers;
        unsigned int survival;
        int workersStarted;
        unsigned int survivalUsed;
    } cases[] = {{0, 0, 1, 60000},
                 {-5, 59999, 1, 60000},
                 {17, 60000, 16, 60000},
                 {100, 90000, 16, 90000},
                 {3, 0xFFFFFFFFu, 3, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        std::size_t from = rec.logLines().size();
        ASSERT_EQ(start(c.workers, c.survival), 0);
        auto lines = logFrom(from);
        EXPECT_EQ(lines[4], "Connection listner thread successfully started.");
        EXPECT_EQ(lines[6],
                  std::to_string(c.workersStarted) + " worker thread(s) (MAX 16) will be started.");
        EXPECT_EQ(countLinesStartingWith(lines, "Worker thread successfully started"),
                  c.workersStarted);
        EXPECT_TRUE(std::count(lines.begin(), lines.end(),
                               "SOCKET SURVIVAL TIME: " + std::to_string(c.survivalUsed) + " ms."))
            << c.survival;
        ASSERT_TRUE(stop());
        EXPECT_EQ(countLinesStartingWith(logFrom(from), "Exit Worker thread normally"),
                  c.workersStarted);
    }
}

TEST_F(StartupTest, SuccessfulStartLogsEveryStepInOrder) {
    port = net::freePort();
    ASSERT_EQ(lib.startup(port, 4, 60000), 0);
    running = true;
    std::vector<std::string> expected = kStartHead;
    for (const char* line :
         {"Connection listner thread successfully started.", "Job thread successfully started.",
          "4 worker thread(s) (MAX 16) will be started.",
          "Worker thread successfully started, the thread code is 0.",
          "Worker thread successfully started, the thread code is 1.",
          "Worker thread successfully started, the thread code is 2.",
          "Worker thread successfully started, the thread code is 3.",
          "MAX SOCKET BUFFER: 1024 byte(s).", "SOCKET SURVIVAL TIME: 60000 ms."})
        expected.push_back(line);
    expected.push_back(
        "Waiting for clients (MAX 1024) on adress: -> any, port: " + std::to_string(port) + ".");
    expected.push_back("Fully launched.");
    EXPECT_EQ(rec.logLines(), expected);
    EXPECT_EQ(rec.traceLines(), (std::vector<std::string>{
                                    "Connection listner thread successfully started.",
                                    "Job thread successfully started.",
                                    "Worker thread successfully started, the thread code is 0.",
                                    "Worker thread successfully started, the thread code is 1.",
                                    "Worker thread successfully started, the thread code is 2.",
                                    "Worker thread successfully started, the thread code is 3."}));
    // Every start line ran on the host's thread.
    for (const host::Event& e : rec.of(host::Kind::Log))
        EXPECT_EQ(e.thread, std::this_thread::get_id()) << e.text;

    rec.clear();
    EXPECT_EQ(lib.startup(port, 8, 120000), 0);
    EXPECT_EQ(lib.startup(net::freePort(), 1, 0), 0);
    EXPECT_EQ(rec.logLines(),
              (std::vector<std::string>{"IOCP Server is running.", "IOCP Server is running."}));
    EXPECT_EQ(rec.of(host::Kind::Log)[0].len, 23);
}

TEST_F(StartupTest, PortInUseFailsInBindAndLeavesNothingRunning) {
    net::Listener holder(0);
    ASSERT_TRUE(holder.valid());
    int threadsBefore = threadCount();
    EXPECT_EQ(lib.startup(holder.port(), 4, 60000), 10048);
    std::vector<std::string> expected = kStartHead;
    expected.push_back("Error at bind. ErrorCode = 10048");
    EXPECT_EQ(rec.logLines(), expected);
    EXPECT_TRUE(threadsBackTo(threadsBefore));
    EXPECT_EQ(start(2), 0);
}

// Test processes run side by side (ctest -j, several builds at once): the port that one is given
// must fail every other one's check until that one ends, and its server must still bind it.
TEST_F(StartupTest, AFreePortIsRefusedToOtherTestsAndTakenByTheServer) {
    port = net::freePort();
    EXPECT_FALSE(net::claimPort(port)) << "a test beside this one could take port " << port
                                       << " before this one's server binds it";
    ASSERT_EQ(lib.startup(port, 1, 60000), 0) << "port " << port;
    running = true;
    ASSERT_TRUE(stop());
    EXPECT_FALSE(net::claimPort(port)) << "port " << port << " was given back with the run";
}

TEST_F(StartupTest, EachFailingStepReturnsItsCodeLogsItsLineAndCanStartAgain) {
    struct Case {
        int call;
        int skip;
        unsigned int code;
        const char* line;
        bool jobThreadRan;  // its drain then ends the run with the end-of-log call
    } cases[] = {
        {IOCPTEST_CREATEPORT, 0, 8, "Error at CreateIoCompletionPort. ErrorCode = 8", false},
        {IOCPTEST_WSASOCKET, 0, 10024,
         "Error at WSASocket, Could not create listen socket. ErrorCode = 10024", false},
        {IOCPTEST_BIND, 0, 10013, "Error at bind. ErrorCode = 10013", false},
        {IOCPTEST_LISTEN, 0, 10055, "Error at listen. ErrorCode = 10055", false},
        {IOCPTEST_STARTTHREAD, 0, 8,
         "Error at AfxBeginThread, Could not start the listnerThreadProc. ErrorCode = 8", false},
        {IOCPTEST_STARTTHREAD, 1, 8,
         "Error at AfxBeginThread, Could not start the jobThreadProc. ErrorCode = 8", false},
        {IOCPTEST_STARTTHREAD, 2, 8,
         "Error at AfxBeginThread, Could not start the workerThreadProc. ErrorCode = 8", true},
        {IOCPTEST_STARTTHREAD, 4, 1450,
         "Error at AfxBeginThread, Could not start the workerThreadProc. ErrorCode = 1450", true},
    };
    int threadsBefore = threadCount();
    for (const Case& c : cases) {
        rec.clear();
        lib.fail(c.call, c.code, c.skip, 1);
        EXPECT_EQ(start(4), static_cast<int>(c.code)) << c.line;
        auto lines = rec.logLines();
        ASSERT_FALSE(lines.empty());
        auto failed = std::find(lines.begin(), lines.end(), c.line);
        EXPECT_NE(failed, lines.end()) << c.line;
        bool traced = c.call == IOCPTEST_STARTTHREAD;
        auto trace = rec.traceLines();
        EXPECT_EQ(std::count(trace.begin(), trace.end(), c.line), traced ? 1 : 0) << c.line;
        if (c.jobThreadRan) {
            EXPECT_TRUE(rec.waitForCount(host::Kind::EndOfLog, 1)) << c.line;
            EXPECT_TRUE(rec.hasLog("MAX CLIENT: 0."));
        }
        EXPECT_TRUE(threadsBackTo(threadsBefore)) << c.line;
        // Workers that were started are stopped once, before the port closes: none of them
        // waits on a closed port and floods the log.
        EXPECT_EQ(countLinesStartingWith(rec.logLines(), "IOCP DO NOT COMPLETE!"), 0) << c.line;
        EXPECT_EQ(countLinesStartingWith(rec.logLines(), "Exit Worker thread normally"),
                  c.jobThreadRan ? c.skip - 2 : 0)
            << c.line;

        ASSERT_EQ(start(2), 0) << "after " << c.line;
        ASSERT_TRUE(stop());
    }
}

TEST_F(StartupTest, StartsWithoutALogCallbackAndStillTraces) {
    lib.setCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(start(2), 0);
    EXPECT_TRUE(rec.logLines().empty());
    EXPECT_EQ(rec.traceLines().size(), 4u);
    running = false;
    lib.shutdown();
    EXPECT_TRUE(rec.waitFor([](const std::vector<host::Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const host::Event& e) {
            return e.kind == host::Kind::Trace && e.text == "Gracefully shutdown.";
        });
    }));
    // The next start waits for that drain to end, so it needs no sign of it.
    host::installRecorder(lib);
    EXPECT_EQ(start(1), 0);
}

TEST_F(StartupTest, ConcurrentStartsRunOneStart) {
    for (int round = 0; round < 5; ++round) {
        rec.clear();
        port = net::freePort();
        int results[2] = {-100, -100};
        std::thread a([&] { results[0] = lib.startup(port, 2, 60000); });
        std::thread b([&] { results[1] = lib.startup(port, 2, 60000); });
        a.join();
        b.join();
        running = true;
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        auto lines = rec.logLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kStartHead[0]), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "IOCP Server is running."), 1);
        ASSERT_TRUE(stop());
    }
}

// ---- A start and a stop that meet: exports called from inside a start ----------------------

namespace {

// The lines of a start with two workers and the default survival time, in their order.
std::vector<std::string> startLines(int port) {
    std::vector<std::string> lines = kStartHead;
    for (const char* line :
         {"Connection listner thread successfully started.", "Job thread successfully started.",
          "2 worker thread(s) (MAX 16) will be started.",
          "Worker thread successfully started, the thread code is 0.",
          "Worker thread successfully started, the thread code is 1.",
          "MAX SOCKET BUFFER: 1024 byte(s).", "SOCKET SURVIVAL TIME: 60000 ms."})
        lines.push_back(line);
    lines.push_back(
        "Waiting for clients (MAX 1024) on adress: -> any, port: " + std::to_string(port) + ".");
    lines.push_back("Fully launched.");
    return lines;
}

// Whether a listener can take the port within a moment: other test programs' net::freePort
// binds ports briefly to try them, and may hold this one at the instant of the first try.
bool portFreeSoon(int port) {
    for (int i = 0; i < 20; ++i) {
        if (net::Listener(port).valid()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs `action` once, on the thread that logs `line` first, from inside that log callback.
void onceOnLine(host::Recorder& rec, const std::string& line, std::function<void()> action) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    rec.onEvent = [line, action, done](const host::Event& e, const char*) {
        if (e.kind == host::Kind::Log && e.text == line && !done->exchange(true)) action();
    };
}

// Runs `start` on a thread of its own; a start that does not return within the deadline is a
// deadlock, which ends the test program (its threads cannot be joined).
int startWithin(const std::function<int()>& start, std::chrono::seconds deadline) {
    auto result = std::async(std::launch::async, start);
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "the start did not return: deadlock";
        std::fflush(nullptr);
        std::_Exit(3);
    }
    return result.get();
}

}  // namespace

TEST_F(StartupTest, StopFromTheLogCallbackOfAnyStartLineEndsTheRunOnceTheStartHasFinished) {
    int threadsBefore = threadCount();
    for (std::size_t at = 0; at < startLines(0).size(); ++at) {
        rec.clear();
        port = net::freePort();
        const std::vector<std::string> expected = startLines(port);
        const std::string& line = expected[at];
        onceOnLine(rec, line, [this] { lib.shutdown(); });
        EXPECT_EQ(lib.startup(port, 2, 60000), 0) << line;
        ASSERT_TRUE(rec.waitForCount(host::Kind::EndOfLog, 1)) << line;
        rec.onEvent = nullptr;
        EXPECT_TRUE(threadsBackTo(threadsBefore)) << line;

        // The whole start, then the drain; nothing after the end-of-log call.
        auto log = rec.logLines();
        ASSERT_GE(log.size(), expected.size()) << line;
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected)
            << line;
        EXPECT_EQ(countLinesStartingWith(log, "Exit Worker thread normally"), 2) << line;
        EXPECT_EQ(countLinesStartingWith(log, "IOCP DO NOT COMPLETE!"), 0) << line;
        EXPECT_EQ(std::count(log.begin(), log.end(), "Exit Connection listner thread normally."), 1)
            << line;
        EXPECT_EQ(rec.count(host::Kind::EndOfLog), 1u) << line;
        EXPECT_EQ(rec.events().back().kind, host::Kind::EndOfLog) << line;
        // The port is free again, and the server starts anew.
        EXPECT_TRUE(portFreeSoon(port)) << line;
    }
    ASSERT_EQ(start(1), 0);
}

TEST_F(StartupTest, StartFromTheLogCallbackOfAStartLineIsRefusedAndTheFirstStartRuns) {
    for (const char* line :
         {"IOCP.dll (Debug) Version 0.3.3 Rebulid 091019", "Job thread successfully started.",
          "Worker thread successfully started, the thread code is 0.", "Fully launched."}) {
        rec.clear();
        std::atomic<int> inner{-100};
        int otherPort = net::freePort();
        onceOnLine(rec, line, [&] { inner = lib.startup(otherPort, 4, 90000); });
        ASSERT_EQ(start(2), 0) << line;
        rec.onEvent = nullptr;
        EXPECT_EQ(inner.load(), HX_IOCP_E_STARTING) << line;
        auto log = rec.logLines();
        EXPECT_EQ(
            std::count(log.begin(), log.end(), "Error at startup, the server is still starting."),
            1)
            << line;
        EXPECT_EQ(std::count(log.begin(), log.end(), "IOCP Server is running."), 0) << line;
        EXPECT_EQ(std::count(log.begin(), log.end(), kStartHead[0]), 1) << line;
        // The refused start changed nothing of the run that started.
        EXPECT_TRUE(rec.hasLog("SOCKET SURVIVAL TIME: 60000 ms.")) << line;
        EXPECT_TRUE(rec.hasLog("2 worker thread(s) (MAX 16) will be started.")) << line;
        auto trace = rec.traceLines();
        EXPECT_EQ(std::count(trace.begin(), trace.end(),
                             "Error at startup, the server is still starting."),
                  1)
            << line;
        net::Client client;
        EXPECT_NE(connect(client), INVALID_SOCKET) << line;
        // Once the start has returned, a start is answered as for a running server.
        EXPECT_EQ(lib.startup(otherPort, 1, 0), 0);
        EXPECT_TRUE(rec.hasLog("IOCP Server is running."));
        ASSERT_TRUE(stop()) << line;
        EXPECT_FALSE(rec.hasLog("Error at bind. ErrorCode = 10048")) << line;
    }
}

TEST_F(StartupTest, FailedJobThreadStartReleasesTheClientsAdmittedMeanwhile) {
    int threadsBefore = threadCount();
    port = net::freePort();
    net::Client client;
    onceOnLine(rec, "Connection listner thread successfully started.", [&] {
        EXPECT_TRUE(client.connect(port));
        EXPECT_TRUE(rec.waitForCount(host::Kind::Connect, 1)) << "no connect callback";
    });
    lib.fail(IOCPTEST_STARTTHREAD, 8, 1, 1);  // the listener starts, the job thread does not
    EXPECT_EQ(lib.startup(port, 2, 60000), 8);
    rec.onEvent = nullptr;

    auto connects = rec.of(host::Kind::Connect);
    auto disconnects = rec.of(host::Kind::Disconnect);
    ASSERT_EQ(connects.size(), 1u);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].socket, connects[0].socket);
    EXPECT_EQ(clientCount(), 0);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(rec.hasLog("MAX CLIENT: 1."));
    EXPECT_EQ(rec.count(host::Kind::EndOfLog), 0u);
    EXPECT_TRUE(threadsBackTo(threadsBefore));

    // The next run starts from a clean server, on the same port.
    rec.clear();
    ASSERT_EQ(lib.startup(port, 2, 60000), 0);
    running = true;
    net::Client next;
    connect(next);
    EXPECT_EQ(clientCount(), 1);
    ASSERT_TRUE(stop());
    EXPECT_TRUE(rec.hasLog("MAX CLIENT: 1."));
    EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u);
}

TEST_F(StartupTest, ConnectCallbackDuringAFailingStartMayStartOrStopWithoutDeadlock) {
    enum Call { Startup, Shutdown };
    for (Call call : {Startup, Shutdown}) {
        rec.clear();
        port = net::freePort();
        net::Client client;
        std::atomic<bool> inCallback{false};
        std::atomic<int> inner{-100};
        rec.onEvent = [&](const host::Event& e, const char*) {
            if (e.kind == host::Kind::Log &&
                e.text == "Connection listner thread successfully started.") {
                EXPECT_TRUE(client.connect(port));
            } else if (e.kind == host::Kind::Connect) {
                inCallback = true;
                inner = call == Startup ? lib.startup(port, 2, 60000) : lib.shutdown();
            } else if (e.kind == host::Kind::Log &&
                       e.text.rfind("Error at AfxBeginThread, Could not start the jobThreadProc",
                                    0) == 0) {
                // The start goes on to its undo only with the listener inside the callback.
                for (int i = 0; i < 5000 && !inCallback; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(inCallback.load());
            }
        };
        lib.fail(IOCPTEST_STARTTHREAD, 8, 1, 1);
        int result =
            startWithin([&] { return lib.startup(port, 2, 60000); }, std::chrono::seconds(20));
        rec.onEvent = nullptr;
        EXPECT_EQ(result, 8) << call;
        EXPECT_EQ(inner.load(), call == Startup ? HX_IOCP_E_STARTING : 0) << call;
        EXPECT_EQ(rec.count(host::Kind::Disconnect), 1u) << call;
        EXPECT_EQ(clientCount(), 0) << call;
        EXPECT_TRUE(client.waitClosed()) << call;
        ASSERT_EQ(start(1), 0) << call;
        ASSERT_TRUE(stop()) << call;
    }
}

// Two host threads that start while the end-of-log call of a drain is under way both wait for
// it; then one of them runs the server and the other finds it running.
TEST_F(StartupTest, TwoStartsFromHostThreadsDuringTheEndOfLogCallRunOneServer) {
    ASSERT_EQ(start(2), 0);
    holdEndOfLog();
    lib.shutdown();
    ASSERT_TRUE(rec.waitForCount(host::Kind::EndOfLog, 1));
    std::size_t from = rec.events().size();
    StartOnHostThread first(lib, port), second(lib, port);
    EXPECT_TRUE(threads::waitUntilAsleep(first.id()));
    EXPECT_TRUE(threads::waitUntilAsleep(second.id()));
    endOfLog.open();
    ASSERT_TRUE(first.waitReturned());
    ASSERT_TRUE(second.waitReturned());
    running = true;
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(second.result(), 0);
    ASSERT_EQ(logCountFrom(from, kStartHead[0]), 1u);
    EXPECT_EQ(logCountFrom(from, "IOCP Server is running."), 1u);
    net::Client client;
    connect(client);
}
