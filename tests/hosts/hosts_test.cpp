// The example hosts as a user runs them: each test starts a host program on a free loopback
// port, talks to it over sockets, stops it with SIGTERM and checks its output and exit status.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Net.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A host program with its stdout and stderr on one pipe (output()), or each on its own
// (Streams::Apart: output() and errors()). Killed by the destructor if it is still running, so
// a failed test leaves nothing behind.
enum class Streams { Together, Apart };

class HostProcess {
public:
    HostProcess(const char* program, std::vector<std::string> args,
                Streams streams = Streams::Together) {
        int out[2];
        int err[2] = {-1, -1};
        if (::pipe(out) != 0 || (streams == Streams::Apart && ::pipe(err) != 0)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, streams == Streams::Apart ? err[1] : out[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (err[1] >= 0) ::close(err[1]);
        m_fds[0] = out[0];
        m_fds[1] = err[0];
    }

    ~HostProcess() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }

    bool started() const { return m_pid > 0; }

    // Reads output until it contains `text`; false when the deadline passes or output ends.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = 10s) {
        auto until = Clock::now() + deadline;
        while (m_output[0].find(text) == std::string::npos) {
            if (!readSome(until)) return false;
        }
        return true;
    }

    // Waits for the exit and reads the rest of the output; -1 when the deadline passes first.
    int waitExit(std::chrono::milliseconds deadline = 20s) {
        auto until = Clock::now() + deadline;
        while (readSome(until)) {
        }
        for (;;) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= until) return -1;
            ::poll(nullptr, 0, 10);  // the pipes have closed; only the reaping is left
        }
    }

    void signal(int sig) { ::kill(m_pid, sig); }
    const std::string& output() const { return m_output[0]; }
    const std::string& errors() const { return m_output[1]; }

private:
    // False at the end of every output or when `until` passed.
    bool readSome(Clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};  // a negative fd is skipped
        if (m_fds[0] < 0 && m_fds[1] < 0) return false;
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(m_fds[i], buf, sizeof buf);
            if (n > 0) {
                m_output[i].append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(m_fds[i]);
                m_fds[i] = -1;
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fds[2] = {-1, -1};  // stdout (with stderr unless apart), stderr apart
    bool m_exited = false;
    std::string m_output[2];
};

// A host started on a free port and found listening.
struct RunningHost {
    // Must stay declared before process: members are initialised in this order, and the
    // initialiser of process reads port.
    int port = net::freePort();
    HostProcess process;
    explicit RunningHost(const char* program, std::vector<std::string> extra = {})
        : process(program, withPort(port, std::move(extra))) {}
    static std::vector<std::string> withPort(int port, std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(port)});
        return args;
    }
    // started() comes first, so that a failed spawn is reported without waiting for output.
    bool launched() { return process.started() && process.waitForOutput("Fully launched."); }
    // SIGTERM, then the exit status; the drain's last line must have been printed.
    int stop() {
        process.signal(SIGTERM);
        return process.waitExit();
    }
};

TEST(EchoHost, EchoesPrintsPeersInHostOrderAndStopsCleanlyOnSigterm) {
    RunningHost host(ECHO_HOST);
    ASSERT_TRUE(host.launched()) << host.process.output();

    net::Client client;
    ASSERT_TRUE(client.connect(host.port));
    // The space before and the newline after make the match exact: port 5000 would not be found in
    // a line that ends in 50001.
    std::string peerText = " 127.0.0.1:" + std::to_string(client.localPort()) + "\n";
    ASSERT_TRUE(client.sendAll("hello, echo"));
    std::string back;
    ASSERT_TRUE(client.recvExactly(11, back));
    EXPECT_EQ(back, "hello, echo");
    EXPECT_TRUE(host.process.waitForOutput("connect ")) << host.process.output();
    EXPECT_NE(host.process.output().find(peerText), std::string::npos) << host.process.output();

    client.close();
    EXPECT_TRUE(host.process.waitForOutput("disconnect ")) << host.process.output();
    EXPECT_TRUE(host.process.waitForOutput(peerText.substr(1))) << host.process.output();

    EXPECT_EQ(host.stop(), 0) << host.process.output();
    EXPECT_NE(host.process.output().find("Gracefully shutdown.\n"), std::string::npos)
        << host.process.output();
}

TEST(EchoHost, QuietPrintsNoPeers) {
    RunningHost host(ECHO_HOST, {"--quiet", "--workers", "1"});
    ASSERT_TRUE(host.launched()) << host.process.output();
    {
        net::Client client;
        ASSERT_TRUE(client.connect(host.port));
        std::string back;
        // The echoed byte proves that the client was served, so a host that was not quiet would
        // have had a peer to print.
        ASSERT_TRUE(client.sendAll("x") && client.recvExactly(1, back));
    }
    EXPECT_EQ(host.stop(), 0) << host.process.output();
    EXPECT_NE(host.process.output().find("1 worker thread(s)"), std::string::npos);
    // This rules out both lines, since "disconnect " contains "connect ". By now waitExit has read
    // the output to its end, so a late line would be seen.
    EXPECT_EQ(host.process.output().find("connect "), std::string::npos) << host.process.output();
}

// The command line of every C++ host: --help prints the usage to standard output and exits 0;
// a bad argument prints why and the usage to standard error and exits 2.
TEST(Hosts, HelpOnStdoutWithStatus0BadArgumentsOnStderrWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--quiet", "-h"}, 0},
        {{"--port", "80"}, 2},
        {{"--port", "65536"}, 2},
        {{"--port", "5x"}, 2},
        {{"--port"}, 2},
        {{"--port=80"}, 2},
        {{"--port="}, 2},
        {{"--quiet=1"}, 2},
        {{"5000"}, 2},
        {{"--workers", "0"}, 2},
        {{"--workers", "17"}, 2},
        {{"--survival-ms", "-1"}, 2},
        {{"--survival-ms", "4294967296"}, 2},
        {{"--module"}, 2},
        {{"--bogus"}, 2},
    };
    for (const char* host : {ECHO_HOST, CHAT_HOST, HTTP_HELLO_HOST}) {
        for (const Case& k : cases) {
            std::string what = std::string(host) + " " + k.args[0] + " ...";
            HostProcess process(host, k.args, Streams::Apart);
            ASSERT_TRUE(process.started()) << what;
            EXPECT_EQ(process.waitExit(), k.status) << what << "\n" << process.errors();
            const std::string& usage = k.status == 0 ? process.output() : process.errors();
            const std::string& other = k.status == 0 ? process.errors() : process.output();
            EXPECT_NE(usage.find("usage: "), std::string::npos) << what;
            EXPECT_NE(usage.find("[--port N]"), std::string::npos) << what;
            EXPECT_EQ(other, "") << what;
        }
    }
}

TEST(EchoHost, PortInUsePrintsTheLogLineAndFails) {
    net::Listener holder(0);
    ASSERT_TRUE(holder.valid());
    HostProcess process(ECHO_HOST, {"--port", std::to_string(holder.port())});
    ASSERT_TRUE(process.started());
    int status = process.waitExit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    EXPECT_NE(process.output().find("Error at bind. ErrorCode = 10048\n"), std::string::npos)
        << process.output();
    EXPECT_NE(
        process.output().find(
            "echo: the server did not start: address already in use (WSAEADDRINUSE, 10048)\n"),
        std::string::npos)
        << process.output();
}

// Every C++ host, its port given as --port=N, drains at SIGINT and exits 0.
TEST(Hosts, PortAfterEqualsAndSigintStopsWithTheDrain) {
    for (const char* program : {ECHO_HOST, CHAT_HOST, HTTP_HELLO_HOST}) {
        int port = net::freePort();
        HostProcess process(program, {"--port=" + std::to_string(port), "--quiet"});
        ASSERT_TRUE(process.started() && process.waitForOutput("Fully launched."))
            << program << "\n"
            << process.output();
        net::Client client;
        EXPECT_TRUE(client.connect(port)) << program;
        process.signal(SIGINT);
        EXPECT_EQ(process.waitExit(), 0) << program << "\n" << process.output();
        EXPECT_NE(process.output().find("Gracefully shutdown.\n"), std::string::npos)
            << program << "\n"
            << process.output();
    }
}

TEST(EchoHost, ModuleThatCannotLoadSaysTheLoadersReason) {
    HostProcess process(ECHO_HOST, {"--module", "/nonexistent/libIOCP.so"}, Streams::Apart);
    ASSERT_TRUE(process.started());
    EXPECT_EQ(process.waitExit(), 1);
    EXPECT_EQ(process.errors(),
              "echo: cannot load /nonexistent/libIOCP.so: /nonexistent/libIOCP.so: cannot open "
              "shared object file: No such file or directory\n");
}

TEST(ChatHost, EveryLineReachesEveryClientPartialLinesWaitLongLinesArriveWhole) {
    RunningHost host(CHAT_HOST, {"--quiet"});
    ASSERT_TRUE(host.launched()) << host.process.output();
    // Each is admitted once a line of its own comes back; b joins after a's line went out.
    net::Client a, b;
    std::string got;
    ASSERT_TRUE(a.connect(host.port) && a.sendAll("a\n") && a.recvExactly(2, got));
    ASSERT_EQ(got, "a\n");
    ASSERT_TRUE(b.connect(host.port) && b.sendAll("b\n") && b.recvExactly(2, got));
    ASSERT_EQ(got, "b\n");
    // a was there before b, so b's first line reaches it as well. Reading it here leaves nothing
    // over to disturb the later comparisons.
    ASSERT_TRUE(a.recvExactly(2, got));
    ASSERT_EQ(got, "b\n");

    // One whole line and the start of the next in a single write: b must get the first four bytes
    // and nothing of "tw".
    ASSERT_TRUE(a.sendAll("one\ntw"));
    ASSERT_TRUE(b.recvExactly(4, got));
    EXPECT_EQ(got, "one\n");
    EXPECT_EQ(b.recvSome(16, 200ms), "") << "a partial line was sent";
    ASSERT_TRUE(a.sendAll("o\n"));
    ASSERT_TRUE(b.recvExactly(4, got));
    EXPECT_EQ(got, "two\n");
    // The sender gets its own lines too: two lines of four bytes, the second put together from two
    // writes.
    ASSERT_TRUE(a.recvExactly(8, got));
    EXPECT_EQ(got, "one\ntwo\n");

    // Longer than one send: it goes out in pieces, none of them lost.
    const std::string longLine = std::string(2500, 'x') + "\n";
    ASSERT_TRUE(b.sendAll(longLine));
    ASSERT_TRUE(a.recvExactly(longLine.size(), got));
    EXPECT_EQ(got, longLine);
    EXPECT_EQ(host.stop(), 0) << host.process.output();
}

// The body is 13 bytes with its newline. The tests compare the whole answer, so a change in header
// order or spacing fails them.
const std::string kHello =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world\n";

TEST(HttpHelloHost, AnswersSplitAndPipelinedRequestsOnOneConnection) {
    RunningHost host(HTTP_HELLO_HOST, {"--quiet"});
    ASSERT_TRUE(host.launched()) << host.process.output();
    net::Client c;
    ASSERT_TRUE(c.connect(host.port));
    std::string got;

    // The empty line that ends the headers is held back, so the request is not complete yet.
    ASSERT_TRUE(c.sendAll("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(c.recvSome(256, 200ms), "") << "answered an incomplete request";
    ASSERT_TRUE(c.sendAll("\r\n"));
    ASSERT_TRUE(c.recvExactly(kHello.size(), got));
    EXPECT_EQ(got, kHello);

    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string many;
    for (int i = 0; i < 20; ++i) many += request;  // the answers exceed one send
    ASSERT_TRUE(c.sendAll(many));
    // Each answer is 78 bytes, 1560 in all. One answer too many would not show here, but in the
    // next check that nothing arrives.
    ASSERT_TRUE(c.recvExactly(20 * kHello.size(), got));
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += kHello;
    EXPECT_EQ(got, expected);

    // Two of the five announced body bytes; the "cde" sent below completes them.
    ASSERT_TRUE(c.sendAll("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"));
    EXPECT_EQ(c.recvSome(256, 200ms), "") << "answered before the body arrived";
    ASSERT_TRUE(c.sendAll("cde"));
    ASSERT_TRUE(c.recvExactly(kHello.size(), got));
    EXPECT_EQ(got, kHello);
    EXPECT_EQ(host.stop(), 0) << host.process.output();
}

TEST(HttpHelloHost, ClosesAfterAnsweringWhenAskedOrOnABadRequest) {
    RunningHost host(HTTP_HELLO_HOST, {"--quiet"});
    ASSERT_TRUE(host.launched()) << host.process.output();
    struct Case {
        const char* request;
        const char* statusLine;
    };
    // A close that the client asks for, the default close of HTTP/1.0, and a request that cannot
    // be parsed. The 1.0 request is still answered with an HTTP/1.1 status line.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& k : cases) {
        // Each case needs a connection of its own, because the host closes it after the answer.
        // The host itself must survive all three, the bad request included.
        net::Client c;
        ASSERT_TRUE(c.connect(host.port));
        ASSERT_TRUE(c.sendAll(k.request));
        std::string status;
        // Reads just as many bytes as the expected status line has; the rest of the answer is not
        // compared.
        ASSERT_TRUE(c.recvExactly(std::string(k.statusLine).size(), status)) << k.request;
        EXPECT_EQ(status, k.statusLine);
        EXPECT_TRUE(c.waitClosed()) << k.request;
    }
    EXPECT_EQ(host.stop(), 0) << host.process.output();
}

// The host keeps little for one client: a head or a declared body beyond its bound is refused
// with its status and the connection closed, without waiting for the rest of the request.
TEST(HttpHelloHost, RefusesRequestsBeyondItsBoundsAndCloses) {
    RunningHost host(HTTP_HELLO_HOST, {"--quiet"});
    ASSERT_TRUE(host.launched()) << host.process.output();
    const std::string longField = "X-Long: " + std::string(8192, 'x') + "\r\n";
    struct Case {
        std::string request;
        const char* statusLine;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n" + longField, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"GET / HTTP/1.1\r\n" + longField + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
        {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
         "HTTP/1.1 413 Content Too Large\r\n"},
    };
    for (const Case& k : cases) {
        net::Client c;
        ASSERT_TRUE(c.connect(host.port));
        ASSERT_TRUE(c.sendAll(k.request));
        std::string status;
        ASSERT_TRUE(c.recvExactly(std::string(k.statusLine).size(), status))
            << k.request.substr(0, 40);
        EXPECT_EQ(status, k.statusLine);
        EXPECT_TRUE(c.waitClosed()) << k.request.substr(0, 40);
    }

    // A body at the bound is read, dropped and answered, and the connection goes on.
    net::Client c;
    ASSERT_TRUE(c.connect(host.port));
    ASSERT_TRUE(c.sendAll("POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
                          std::string(1 << 20, 'b') + "GET / HTTP/1.1\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.recvExactly(2 * kHello.size(), got));
    EXPECT_EQ(got, kHello + kHello);
    EXPECT_EQ(host.stop(), 0) << host.process.output();
}

// A client that sends requests and reads no answer is closed once its answers pile up, instead
// of the host keeping them all; the host goes on serving others.
TEST(HttpHelloHost, ClosesAClientThatPipelinesWithoutReading) {
    RunningHost host(HTTP_HELLO_HOST, {"--quiet"});
    ASSERT_TRUE(host.launched()) << host.process.output();
    net::Client greedy;
    ASSERT_TRUE(greedy.open() && greedy.setReceiveBuffer(4096) && greedy.connectOpened(host.port));
    std::string burst;
    while (burst.size() < (1u << 20)) burst += "GET / HTTP/1.1\r\n\r\n";
    // 64 MiB of requests would hold some 200 MB of answers: the close comes long before.
    int sent = 0;
    while (sent < 64 && greedy.sendAll(burst)) ++sent;
    EXPECT_LT(sent, 64) << "the host took 64 MiB of requests that were never read";
    EXPECT_TRUE(greedy.waitClosed());

    net::Client other;
    ASSERT_TRUE(other.connect(host.port));
    std::string got;
    ASSERT_TRUE(other.sendAll("GET / HTTP/1.1\r\n\r\n") && other.recvExactly(kHello.size(), got));
    EXPECT_EQ(got, kHello);
    EXPECT_EQ(host.stop(), 0) << host.process.output();
}

}  // namespace
