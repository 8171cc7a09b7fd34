// The bound of the queued requests, lowered so that a few requests reach it: requests past it are
// refused with one line for the stretch and no send callback, a send to all counts once for each
// client, the stretch ends once the requests have gone, a stop with the list at the bound ends,
// and requests made while stopped are not kept.
#include <string>
#include <vector>

#include "Fixture.h"

namespace {
constexpr unsigned int kBound = 16 * 1024;
const std::string kRefused = "Error at queueJob, the queued requests hold ";
constexpr std::size_t kMessage = 8;
constexpr int kMost = 10000;  // requests of one flood at most
}  // namespace

class QueueBoundTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        lib.limitQueuedBytes(kBound);
        ASSERT_EQ(start(2), 0);
    }

    void TearDown() override {
        host::hold(lib, IOCPTEST_HOLD_JOBS, false);
        ServerTest::TearDown();
    }

    std::vector<std::string> refusalLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : rec.logLines())
            if (line.compare(0, kRefused.size(), kRefused) == 0) lines.push_back(line);
        return lines;
    }

    // n below 10^7: seven digits and a semicolon.
    static std::string message(int n) {
        std::string digits = std::to_string(n);
        return std::string(kMessage - 1 - digits.size(), '0') + digits + ";";
    }

    // With the job thread held, so that nothing queued goes, sends numbered messages to all
    // until a request is refused, and as many again after it. Returns the number accepted: the
    // first refused request's. The job thread is held still.
    int floodToTheBound() {
        std::size_t held = rec.count(host::Kind::Held);
        host::hold(lib, IOCPTEST_HOLD_JOBS, true);
        lib.disconnect(INVALID_SOCKET, 0);
        EXPECT_TRUE(rec.waitForCount(host::Kind::Held, held + 1));
        std::size_t lines = refusalLines().size();
        int accepted = -1;
        for (int n = 0; n < kMost && accepted < 0; ++n) {
            lib.send2all(message(n).data(), kMessage);
            // The line is reported on the requesting thread, before the export returns.
            if (refusalLines().size() > lines) accepted = n;
        }
        EXPECT_GT(accepted, 0) << "the bound was never reached";
        for (int n = accepted + 1; n <= 2 * accepted; ++n)
            lib.send2all(message(n).data(), kMessage);
        EXPECT_EQ(refusalLines().size(), lines + 1) << "not one line for the stretch";
        return accepted;
    }

    // Lets the job thread go; every client gets the accepted messages, in order, and nothing of
    // the refused ones, and the send callbacks are one per accepted message and client. A marker
    // to all shows the end: it is sent with the bound lifted for a moment, since a send that
    // arrived may not be counted off yet.
    void expectOnlyTheAcceptedArrive(std::vector<net::Client*> clients, int accepted) {
        std::size_t sends = rec.count(host::Kind::Send);
        host::hold(lib, IOCPTEST_HOLD_JOBS, false);
        std::string expected;
        for (int n = 0; n < accepted; ++n) expected += message(n);
        for (net::Client* c : clients) {
            std::string got;
            ASSERT_TRUE(c->recvExactly(expected.size(), got));
            EXPECT_EQ(got, expected);
        }
        lib.limitQueuedBytes(0);
        lib.send2all("MARK", 4);
        for (net::Client* c : clients) {
            std::string got;
            ASSERT_TRUE(c->recvExactly(4, got));
            EXPECT_EQ(got, "MARK") << "more than the accepted messages arrived";
        }
        std::size_t expectedSends = sends + clients.size() * static_cast<std::size_t>(accepted + 1);
        // A send callback may come a little after its bytes arrived.
        EXPECT_TRUE(rec.waitForCount(host::Kind::Send, expectedSends));
        awaitQueuedJobs();
        lib.limitQueuedBytes(kBound);
        EXPECT_EQ(rec.count(host::Kind::Send), expectedSends);
    }
};

// The line says what the requests held when the first was refused: the bound, passed by less
// than one request. A send to all counts for each client it is to reach, so with three clients
// half as many fit as with one (each counts for itself and a copy per client). Once the
// requests have gone, requests are taken again and the next stretch has its line.
TEST_F(QueueBoundTest, RequestsPastTheBoundAreRefusedWithOneLineASendToAllCountingPerClient) {
    net::Client a, b, c;
    connect(a);
    int withOne = floodToTheBound();
    std::vector<std::string> lines = refusalLines();
    ASSERT_EQ(lines.size(), 1u);
    std::size_t held = std::stoul(lines[0].substr(kRefused.size()));
    EXPECT_GE(held, kBound);
    EXPECT_LT(held, kBound + 2 * (kBound / withOne));
    EXPECT_NE(lines[0].find(" byte(s) (MAX " + std::to_string(kBound) + "), refuse new requests."),
              std::string::npos)
        << lines[0];
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheAcceptedArrive({&a}, withOne));

    connect(b);
    connect(c);
    int withThree = floodToTheBound();
    EXPECT_EQ(refusalLines().size(), 2u);
    EXPECT_GT(withThree * 19, withOne * 9) << withThree << " of " << withOne;
    EXPECT_LT(withThree * 21, withOne * 11) << withThree << " of " << withOne;
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheAcceptedArrive({&a, &b, &c}, withThree));
}

// A stop while the job list is at the bound and its thread held drops the backlog and ends; the
// next run starts with nothing counted, so as many requests fit again.
TEST_F(QueueBoundTest, AStopWithTheListAtTheBoundEndsAndTheNextRunStartsAtNothing) {
    net::Client a;
    connect(a);
    int first = floodToTheBound();
    running = false;
    lib.shutdown();
    host::hold(lib, IOCPTEST_HOLD_JOBS, false);
    ASSERT_TRUE(rec.waitForCount(host::Kind::EndOfLog, 1)) << "no end-of-log call";
    EXPECT_TRUE(a.waitClosed());

    ASSERT_EQ(start(2), 0);
    net::Client b;
    connect(b);
    EXPECT_EQ(floodToTheBound(), first);
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheAcceptedArrive({&b}, first));
}

// Requests made while no run goes on are not queued: at a bound that one request reaches, many
// of them are never refused, and the next run carries out none of them.
TEST_F(QueueBoundTest, RequestsMadeWhileStoppedAreNotKept) {
    net::Client old;
    SOCKET s = connect(old);
    ASSERT_TRUE(stop());
    lib.limitQueuedBytes(1);
    for (int n = 0; n < 3; ++n) {
        lib.send(s, "stale", 5);
        lib.send2all("stale", 5);
        lib.disconnect(s, 0);
        lib.disconnect(INVALID_SOCKET, 1);
    }
    EXPECT_TRUE(refusalLines().empty());
    lib.limitQueuedBytes(0);
    ASSERT_EQ(start(2), 0);
    net::Client next;
    SOCKET now = connect(next);
    lib.send(now, "fresh", 5);
    std::string got;
    ASSERT_TRUE(next.recvExactly(5, got));
    EXPECT_EQ(got, "fresh");
    EXPECT_TRUE(refusalLines().empty());
}
