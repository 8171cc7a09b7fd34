// The shipped module's debug trace on Windows: OutputDebugStringA raises DBG_PRINTEXCEPTION_C,
// which a vectored exception handler of the host process sees before any debugger would print
// it. A start and a stop must trace exactly the catalogue's lines whose sinks include the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Host.h"
#include "Messages.h"
#include "Net.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_trace;  // g_mutex

// Runs on whichever server thread writes to the trace.
LONG CALLBACK recordDebugString(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
        // The parameters: the length of the text with its terminating zero, then the text.
        auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
        const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_trace.emplace_back(text, length > 0 ? length - 1 : 0);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

std::vector<std::string> traced() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_trace;
}

std::string text(iocp::Msg msg, int arg = 0) {
    char buffer[260];
    std::snprintf(buffer, sizeof buffer, iocp::message(msg).text, arg);
    return buffer;
}

bool tracedOnly(const std::string& line) {
    return line == text(iocp::Msg::ListenerDie) || line == text(iocp::Msg::JobThreadDie);
}

}  // namespace

TEST(WindowsTrace, StartAndStopTraceTheCataloguesTraceLines) {
    PVOID handler = AddVectoredExceptionHandler(1, recordDebugString);
    ASSERT_NE(handler, nullptr);
    const host::Exports& lib = host::load(IOCP_MODULE);
    ASSERT_EQ(lib.setTraceSink, nullptr) << "the shipped module has no test seam";
    net::init();
    host::installRecorder(lib);

    ASSERT_EQ(lib.startup(net::freePort(), 2, 60000), 0);
    ASSERT_TRUE(host::shutdownAndWait(lib));
    RemoveVectoredExceptionHandler(handler);

    using iocp::Msg;
    std::vector<std::string> trace = traced();
    // A stop that finds the listener in accept fails that accept: Windows reports WSAEINTR, wine
    // 8 the 995 of an aborted operation. A stop that closes the socket between the listener's
    // look at it and its call fails the call with WSAENOTSOCK. One of them is traced at most,
    // among the threads' ends.
    auto acceptFailed = [](const std::string& line) {
        return line == text(Msg::AcceptFailed, WSAEINTR) ||
               line == text(Msg::AcceptFailed, ERROR_OPERATION_ABORTED) ||
               line == text(Msg::AcceptFailed, WSAENOTSOCK);
    };
    auto failedAccepts = std::count_if(trace.begin(), trace.end(), acceptFailed);
    EXPECT_LE(failedAccepts, 1);
    trace.erase(std::remove_if(trace.begin(), trace.end(), acceptFailed), trace.end());

    std::vector<std::string> start = {text(Msg::ListenerStarted), text(Msg::JobThreadStarted),
                                      text(Msg::WorkerStarted, 0), text(Msg::WorkerStarted, 1)};
    // The stop's threads end in any order, except that the job thread reports before it stops
    // the workers; the drain's own last lines come after every thread has ended.
    std::vector<std::string> threadsEnding = {text(Msg::ListenerDie), text(Msg::JobThreadDie),
                                              text(Msg::WorkerExit, 0), text(Msg::WorkerExit, 1)};
    std::vector<std::string> end = {text(Msg::MaxClient, 0), text(Msg::Graceful)};
    ASSERT_EQ(trace.size(), start.size() + threadsEnding.size() + end.size())
        << ::testing::PrintToString(trace);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), trace.begin()));
    std::vector<std::string> ending(trace.begin() + 4, trace.begin() + 8);
    auto jobDie = std::find(ending.begin(), ending.end(), text(Msg::JobThreadDie));
    EXPECT_TRUE(std::find(ending.begin(), jobDie, text(Msg::WorkerExit, 0)) == jobDie);
    EXPECT_TRUE(std::find(ending.begin(), jobDie, text(Msg::WorkerExit, 1)) == jobDie);
    std::sort(ending.begin(), ending.end());
    std::sort(threadsEnding.begin(), threadsEnding.end());
    EXPECT_EQ(ending, threadsEnding);
    EXPECT_TRUE(std::equal(end.begin(), end.end(), trace.end() - 2));

    // Lines for both sinks reached the log too, with the same text; the trace-only ones did not.
    auto log = host::recorder().logLines();
    for (const std::string& line : trace) {
        bool logged = std::find(log.begin(), log.end(), line) != log.end();
        EXPECT_EQ(logged, !tracedOnly(line)) << line;
    }
}
