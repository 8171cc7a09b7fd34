// Stopping the server: the drain's lines and their order, the end-of-log call, a new start on
// the same port, and what may happen while a drain is still going on.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "Fixture.h"
#include "ThreadEnd.h"

using ShutdownTest = ServerTest;

namespace {

const std::string kBanner = "IOCP.dll (Debug) Version 0.3.3 Rebulid 091019";

std::size_t indexOf(const std::vector<host::Event>& events, host::Kind kind,
                    const std::string& text = {}) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == kind && (text.empty() || events[i].text == text)) return i;
    return events.size();
}

}  // namespace

TEST_F(ShutdownTest, DrainLogsInOrderEndsWithEndOfLogAndAllowsANewStart) {
    const int workers = 3;
    ASSERT_EQ(start(workers), 0);
    net::Client clients[2];
    for (auto& c : clients) connect(c);
    std::size_t from = rec.events().size();
    ASSERT_TRUE(stop());
    auto all = rec.events();
    std::vector<host::Event> events(all.begin() + static_cast<long>(from), all.end());

    // The end-of-log call comes last, with a null text and a length of 0.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, host::Kind::EndOfLog);
    EXPECT_EQ(events.back().len, 0);

    std::vector<std::string> log;
    for (const auto& e : events)
        if (e.kind == host::Kind::Log) log.push_back(e.text);
    // One failed accept when the stop found the listener in accept; none when it found the
    // listener between two accepts.
    EXPECT_LE(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                return l.rfind("Error at accept. ErrorCode = ", 0) == 0;
                            }),
              1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Exit Connection listner thread normally."), 1);
    for (int i = 0; i < workers; ++i)
        EXPECT_EQ(std::count(
                      log.begin(), log.end(),
                      "Exit Worker thread normally, the thread code is " + std::to_string(i) + "."),
                  1);
    // The job thread's part in its order: exit, workers, the clients, the pool, the last lines.
    std::size_t jobExit = indexOf(events, host::Kind::Log, "Exit Job thread normally.");
    std::size_t firstDisconnect = indexOf(events, host::Kind::Disconnect);
    std::size_t maxClient = indexOf(events, host::Kind::Log, "MAX CLIENT: 2.");
    std::size_t graceful = indexOf(events, host::Kind::Log, "Gracefully shutdown.");
    std::size_t blank = indexOf(events, host::Kind::Log, " ");
    for (int i = 0; i < workers; ++i) {
        std::size_t exit =
            indexOf(events, host::Kind::Log,
                    "Exit Worker thread normally, the thread code is " + std::to_string(i) + ".");
        EXPECT_LT(jobExit, exit);
        EXPECT_LT(exit, firstDisconnect);
    }
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const host::Event& e) { return e.kind == host::Kind::Disconnect; }),
              2);
    EXPECT_LT(firstDisconnect, maxClient);
    EXPECT_LT(maxClient, graceful);
    EXPECT_EQ(blank, graceful + 1);
    EXPECT_EQ(events[blank].len, 1);
    // Then the trace's "Gracefully shutdown.", then the end-of-log call.
    EXPECT_EQ(blank, events.size() - 3);
    for (auto& c : clients) {
        EXPECT_TRUE(c.waitClosed());
    }
    EXPECT_EQ(clientCount(), 0);

    auto trace = rec.traceLines();
    for (const char* line : {"jobThreadProc Die.", "listenerThreadProc Die.", "MAX CLIENT: 2.",
                             "Gracefully shutdown."})
        EXPECT_EQ(std::count(trace.begin(), trace.end(), line), 1) << line;

    // The same port again, workers numbered from 0 again.
    rec.clear();
    ASSERT_EQ(lib.startup(port, 2, 60000), 0);
    running = true;
    ASSERT_TRUE(stop());
    auto again = rec.logLines();
    EXPECT_EQ(std::count(again.begin(), again.end(),
                         "Exit Worker thread normally, the thread code is 0."),
              1);
    EXPECT_EQ(std::count(again.begin(), again.end(),
                         "Exit Worker thread normally, the thread code is 1."),
              1);
    EXPECT_TRUE(rec.hasLog("MAX CLIENT: 0."));
}

TEST_F(ShutdownTest, ShutdownRightAfterStartupStopsEveryWorker) {
    for (int round = 0; round < 10; ++round) {
        rec.clear();
        ASSERT_EQ(start(8), 0);
        ASSERT_TRUE(stop()) << "round " << round;
        auto lines = rec.logLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.rfind("Exit Worker thread normally", 0) == 0;
                                }),
                  8);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.rfind("IOCP DO NOT COMPLETE!", 0) == 0;
                                }),
                  0);
        // Nothing of the run comes after the end-of-log call.
        EXPECT_EQ(rec.events().back().kind, host::Kind::EndOfLog);
    }
}

TEST_F(ShutdownTest, StartDuringTheDrainWaitsForItFromAHostThread) {
    ASSERT_EQ(start(4), 0);
    net::Client client;
    connect(client);
    lib.shutdown();
    EXPECT_EQ(lib.startup(port, 2, 60000), 0);
    running = true;
    auto events = rec.events();
    std::size_t end = indexOf(events, host::Kind::EndOfLog);
    ASSERT_LT(end, events.size());
    // The new run began only after the old one had ended.
    auto banners = std::count_if(
        events.begin() + static_cast<long>(end), events.end(),
        [](const host::Event& e) { return e.kind == host::Kind::Log && e.text == kBanner; });
    EXPECT_EQ(banners, 1);
    net::Client again;
    connect(again);
    EXPECT_EQ(clientCount(), 1);
}

TEST_F(ShutdownTest, StartFromACallbackDuringTheDrainIsRefusedWithoutDeadlock) {
    ASSERT_EQ(start(2), 0);
    net::Client client;
    connect(client);
    std::atomic<int> refused{1};
    const host::Exports* exports = &lib;
    int restartPort = port;
    rec.onEvent = [&, exports, restartPort](const host::Event& e, const char*) {
        if (e.kind == host::Kind::Disconnect) refused = exports->startup(restartPort, 2, 60000);
    };
    ASSERT_TRUE(stop());
    rec.onEvent = nullptr;
    EXPECT_EQ(refused.load(), HX_IOCP_E_STOPPING);
    EXPECT_TRUE(rec.hasLog("Error at startup, the server is still shutting down."));
}

TEST_F(ShutdownTest, StartFromTheEndOfLogCallbackRunsANewServer) {
    ASSERT_EQ(start(2), 0);
    std::atomic<int> result{-100};
    const host::Exports* exports = &lib;
    int restartPort = port;
    rec.onEvent = [&, exports, restartPort](const host::Event& e, const char*) {
        if (e.kind == host::Kind::EndOfLog && result == -100)
            result = exports->startup(restartPort, 2, 60000);
    };
    lib.shutdown();
    // Set after the last event of the new start: no event wakes a wait on the recorder.
    for (int i = 0; i < 4000 && result == -100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(result.load(), -100) << "the start from the end-of-log call did not return";
    rec.onEvent = nullptr;
    EXPECT_EQ(result.load(), 0);
    running = true;
    net::Client client;
    connect(client);
}

TEST_F(ShutdownTest, RequestsLeftFromAnEarlierRunAreNotCarriedOut) {
    ASSERT_EQ(start(2), 0);
    net::Client first;
    SOCKET old = connect(first);
    ASSERT_TRUE(stop());
    // Queued while stopped, for a socket value that a client of the next run may get again.
    lib.send(old, "stale", 5);
    lib.disconnect(old, 0);
    lib.disconnect(INVALID_SOCKET, 1);
    std::size_t from = rec.logLines().size();
    ASSERT_EQ(lib.startup(port, 2, 60000), 0);
    running = true;
    net::Client second;
    SOCKET now = connect(second);
    lib.send(now, "fresh", 5);
    std::string got;
    ASSERT_TRUE(second.recvExactly(5, got));
    EXPECT_EQ(got, "fresh");
    EXPECT_EQ(clientCount(), 1);
    for (const std::string& line : logFrom(from))
        EXPECT_EQ(line.find("Error at send"), std::string::npos) << line;
}

TEST_F(ShutdownTest, StartFromTheDrainWhileAHostThreadWaitsForItDoesNotDeadlock) {
    ASSERT_EQ(start(2), 0);
    net::Client client;
    connect(client);
    std::atomic<int> inner{-100};
    const host::Exports* exports = &lib;
    int restartPort = port;
    rec.onEvent = [&, exports, restartPort](const host::Event& e, const char*) {
        if (e.kind != host::Kind::Disconnect) return;
        // Gives the host thread below time to enter its start and wait there for the drain.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        inner = exports->startup(restartPort, 2, 60000);
    };
    lib.shutdown();
    auto outer = std::async(std::launch::async, [&] { return lib.startup(port, 2, 60000); });
    if (outer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "a start waiting for the drain and a start from the drain deadlocked";
        std::_Exit(1);
    }
    running = true;
    rec.onEvent = nullptr;
    EXPECT_EQ(outer.get(), 0);
    EXPECT_EQ(inner.load(), HX_IOCP_E_STOPPING);
}

TEST_F(ShutdownTest, AHostMayEndTheProcessFromInsideTheEndOfLogCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rec.onEvent = [](const host::Event& e, const char*) {
                if (e.kind == host::Kind::EndOfLog) std::exit(7);
            };
            if (start(2) == 0) lib.shutdown();
            // The callback ends the process; this thread only bounds the wait for it.
            rec.waitForCount(host::Kind::EndOfLog, 1, std::chrono::seconds(20));
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::exit(1);
        },
        ::testing::ExitedWithCode(7), "");
}

// A host takes the end-of-log call for the end of the run: a start made on a host thread while
// that call is under way returns only once it has returned, and no line of the new run comes
// before it.
TEST_F(ShutdownTest, AStartFromAHostThreadDuringTheEndOfLogCallWaitsUntilItHasReturned) {
    ASSERT_EQ(start(2), 0);
    holdEndOfLog();
    lib.shutdown();
    ASSERT_TRUE(rec.waitForCount(host::Kind::EndOfLog, 1));
    std::size_t from = rec.events().size();
    StartOnHostThread starter(lib, port);
    // Asleep in its call, or (if it does not wait) through it or past its first line.
    threads::waitUntilAsleep(starter.id());
    EXPECT_FALSE(starter.returned()) << "the start returned during the end-of-log call";
    EXPECT_EQ(logCountFrom(from, kBanner), 0u) << "a new run began during the end-of-log call";
    endOfLog.open();
    ASSERT_TRUE(starter.waitReturned());
    running = true;
    EXPECT_EQ(starter.result(), 0);
    EXPECT_EQ(logCountFrom(from, kBanner), 1u);
}

// The job thread that made a run's end-of-log call is waited for until it has ended, not let go:
// by the next start from a host thread, before that start's first line, and by the test module's
// wait for a stopped run, which the fixture makes so that no such thread outlives its test.
TEST_F(ShutdownTest, TheLastRunsJobThreadHasEndedOnceTheNextStartBeginsOrItIsAwaited) {
    const struct Case {
        const char* waiter;
        bool nextStart;
    } cases[] = {{"the next start", true}, {"IOCPTEST_awaitStoppedRun", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiter);
        ASSERT_EQ(start(2), 0);
        auto end = std::make_shared<ThreadEnd>();
        auto endedAtBanner = std::make_shared<std::atomic<int>>(-1);
        rec.onEvent = [end, endedAtBanner](const host::Event& e, const char*) {
            if (e.kind == host::Kind::EndOfLog)
                ThreadEnd::hold(end);
            else if (e.kind == host::Kind::Log && e.text == kBanner)
                *endedAtBanner = end->look() ? 1 : 0;
        };
        ASSERT_TRUE(stop());
        bool ended = false;
        if (c.nextStart) {
            ASSERT_EQ(lib.startup(port, 2, 60000), 0);
            running = true;
            ended = *endedAtBanner == 1;
        } else {
            lib.awaitStoppedRun();
            ended = end->look();
        }
        rec.onEvent = nullptr;
        EXPECT_TRUE(ended) << "the job thread was let go before it had ended";
        if (running) {
            ASSERT_TRUE(stop());
        }
    }
}

// The drain waits for a thread's last line before its end-of-log call, also when the host's log
// call for that thread's exit line is slow (here: it returns once the end-of-log call has come,
// or after kSlowLogCall).
TEST_F(ShutdownTest, AThreadsLastLineComesBeforeTheEndOfLogCallAlsoWhenItsLogCallIsSlow) {
    const auto kSlowLogCall = std::chrono::seconds(1);
    struct Case {
        const char* exitLine;
        const char* lastTrace;
    } cases[] = {
        {"Exit Connection listner thread normally.", "listenerThreadProc Die."},
        {"Exit Worker thread normally, the thread code is 0.",
         "Exit Worker thread normally, the thread code is 0."},
    };
    for (const Case& c : cases) {
        rec.clear();
        ASSERT_EQ(start(1), 0);
        rec.onEvent = [this, exitLine = std::string(c.exitLine), kSlowLogCall](const host::Event& e,
                                                                               const char*) {
            if (e.kind == host::Kind::Log && e.text == exitLine)
                rec.waitForCount(host::Kind::EndOfLog, 1, kSlowLogCall);
        };
        ASSERT_TRUE(stop());
        rec.onEvent = nullptr;
        auto events = rec.events();
        std::vector<host::Event> beforeEnd(
            events.begin(),
            events.begin() + static_cast<long>(indexOf(events, host::Kind::EndOfLog)));
        EXPECT_LT(indexOf(beforeEnd, host::Kind::Trace, c.lastTrace), beforeEnd.size())
            << c.lastTrace << " did not come before the end-of-log call";
    }
}
