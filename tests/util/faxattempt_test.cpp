// A connection attempt run by the event loop (FaxAttempt) against the fake
// fax server: the verdict and its reason are those of a blocking attempt on
// the same server, the client holds a logged-in connection only after a
// success, and the loop goes on running timers while a server keeps the
// attempt waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "fakefaxpeer.h"
#include "faxattempt.h"
#include "faxclienttest.h"

namespace {

class Attempt : public FaxAttempt {
public:
    explicit Attempt(FaxClient& c)
        : FaxAttempt(c)
    {
    }
    int verdicts = 0;
    bool ok = false;
    bool ranOut = false;
    std::string emsg;
    int ticksAtVerdict = -1;
    int const* ticks = nullptr;

protected:
    void finished(bool k, fxStr const& e, bool r) override
    {
        verdicts++;
        ok = k;
        ranOut = r;
        emsg = std::string(e, e.length());
        ticksAtVerdict = ticks != nullptr ? *ticks : -1;
    }
};

// Fires every 20 ms while the attempt runs: its count at the verdict shows
// whether the loop went on meanwhile.
struct Ticker : IOHandler {
    int n = 0;
    void timerExpired(long, long) override
    {
        n++;
        Dispatcher::instance().startTimer(0, 20000, this);
    }
};

// Runs the attempt to its verdict (or the seconds given); the verdict's
// fields are in a.
void RunAttempt(Attempt& a, Ticker& t, fxStr& emsg, int seconds = 10)
{
    a.ticks = &t.n;
    Dispatcher::instance().startTimer(0, 20000, &t);
    if (!a.start("sap", emsg)) {
        a.emsg = std::string(emsg, emsg.length());
        a.ticksAtVerdict = t.n;
    } else {
        for (int i = 0; i < seconds * 100 && a.verdicts == 0; i++) {
            long sec = 0, usec = 10000;
            Dispatcher::instance().dispatch(sec, usec);
        }
    }
    Dispatcher::instance().stopTimer(&t);
}

int ClosedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(s, (struct sockaddr*) &sin, sizeof(sin)) != 0 || getsockname(s, (struct sockaddr*) &sin, &len) != 0) {
        close(s);
        return -1;
    }
    close(s);
    return ntohs(sin.sin_port);
}

} // namespace

// Each server once through the event loop and once with a blocking attempt:
// the same verdict, the same reason, the same answer to whether the time ran
// out. A server that keeps the attempt waiting (no greeting at all, or one
// byte of it every 150 ms, each well within the bound) holds the loop up no
// longer than its own timers ask: the ticker goes on until the verdict.
TEST(FaxAttempt, TheVerdictIsABlockingAttemptsAndTheLoopGoesOnMeanwhile)
{
    struct Case {
        char const* what;
        std::vector<std::string> switches;
        char const* control;    // for the peer before the attempt
        bool ok;
        bool ranOut;
        std::string reason;
    } const cases[] = {
        { "plain greeting, USER and PASS", {}, nullptr, true, false, "" },
        { "greeting of several lines, ACCT too", { "--greeting", "multi", "--login", "332" }, nullptr, true, false, "" },
        { "telnet request before the greeting", { "--greeting", "iac", "--login", "230" }, nullptr, true, false, "" },
        { "login refused", { "--login", "530" }, nullptr, false, false, "Login failed: 530 Login incorrect." },
        { "greeting refused", { "--greeting", "421" }, nullptr, false, false, "421 Too busy, try later." },
        { "never greets", {}, "hang", false, true,
            "No reply from server within 1 seconds of connecting; connection closed" },
        { "greets byte by byte", {}, "drip 150", false, true,
            "No reply from server within 1 seconds of connecting; connection closed" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        for (bool loop : { true, false }) {
            SCOPED_TRACE(loop ? "through the event loop" : "blocking");
            FakeFaxPeer peer(k.switches);
            if (k.control != nullptr)
                peer.control(k.control);
            RecordingClient c(peer.hostSpec());
            c.setDataTimeout(1);
            c.setTimeZone(FaxClient::TZ_LOCAL);
            fxStr emsg;
            bool ok, ranOut;
            int ticks = -1;
            if (loop) {
                Attempt a(c);
                Ticker t;
                RunAttempt(a, t, emsg);
                ASSERT_EQ(1, a.verdicts);
                EXPECT_FALSE(a.running());
                ok = a.ok;
                ranOut = a.ranOut;
                emsg = a.emsg.c_str();
                ticks = a.ticksAtVerdict;
            } else {
                ok = c.connectAndLogin("sap", emsg);
                ranOut = c.attemptRanOut();
            }
            EXPECT_EQ(k.ok, ok);
            EXPECT_EQ(k.ranOut, ranOut);
            EXPECT_EQ(k.reason, std::string(emsg));
            // A blocking login that failed leaves its caller the connection
            // to hang up; one through the loop leaves none.
            EXPECT_EQ(k.ok, c.isLoggedIn());
            if (loop || k.ok) {
                EXPECT_EQ(k.ok, c.isConnected());
            }
            if (loop && k.ranOut) {
                EXPECT_GE(ticks, 10) << "the loop ran its timers while the server kept the attempt waiting";
            }
            if (!k.ok)
                continue;
            // The local time zone asked for before the login went out after it.
            EXPECT_EQ((u_int) FaxClient::TZ_LOCAL, c.getTimeZone());
            EXPECT_TRUE(peer.has("TZONE LOCAL"));
            EXPECT_TRUE(c.traced("Connected to 127.0.0.1."));
            EXPECT_TRUE(c.traced("-> USER sap"));
            EXPECT_EQ(std::string::npos, c.everything().find("PASS pw")) << "the password is not traced";
            EXPECT_EQ(2, c.command("NOOP"));
            EXPECT_EQ("200 NOOP command successful.", c.last());
            if (std::string(k.switches.empty() ? "" : k.switches[1]) == "iac") {
                EXPECT_TRUE(peer.has("IAC fc01"));      // DO 1 answered with WONT 1
            }
            c.command("QUIT");
            c.hangupServer();
        }
    }
}

// A port that refuses: the verdict comes at once or from the loop's next
// passes, never after the bound.
TEST(FaxAttempt, ARefusedPortIsAVerdictAtOnce)
{
    int port = ClosedPort();
    ASSERT_GT(port, 0);
    RecordingClient c;
    c.setHost("127.0.0.1");
    c.setPort(port);
    c.setDataTimeout(5);
    Attempt a(c);
    Ticker t;
    fxStr emsg;
    RunAttempt(a, t, emsg);
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.ranOut);
    EXPECT_EQ("Can not reach server at host \"127.0.0.1\", port " + std::to_string(port) + ".", a.emsg);
    EXPECT_LT(a.ticksAtVerdict, 100) << "long before the bound of 5 seconds";
    EXPECT_FALSE(c.isConnected());
}

// What the server sends behind the login's last reply is the client's to
// read, as after a blocking login; an attempt that is cancelled gives no
// verdict and leaves the server its connection closed.
TEST(FaxAttempt, WhatFollowsTheLoginIsTheClientsAndACancelledAttemptSaysNothing)
{
    FakeFaxPeer peer({ "--login", "230" });
    peer.control("trail 250 nobody asked\\r\\n");
    RecordingClient c(peer.hostSpec());
    Attempt a(c);
    Ticker t;
    fxStr emsg;
    RunAttempt(a, t, emsg);
    ASSERT_TRUE(a.ok) << a.emsg;
    EXPECT_TRUE(c.hasUnreadInput());
    c.hangupServer();

    peer.control("hang");
    c.setDataTimeout(1);
    ASSERT_TRUE(a.start("sap", emsg));
    EXPECT_TRUE(a.running());
    for (int i = 0; i < 20; i++) {
        long sec = 0, usec = 10000;
        Dispatcher::instance().dispatch(sec, usec);
    }
    a.cancel();
    EXPECT_FALSE(a.running());
    for (int i = 0; i < 150; i++) {
        long sec = 0, usec = 10000;
        Dispatcher::instance().dispatch(sec, usec);
    }
    EXPECT_EQ(1, a.verdicts) << "none for the cancelled attempt";
    EXPECT_FALSE(c.isConnected());
    peer.control("wake");
}

namespace {

// Counts the verdicts per start: the id of the attempt running when each
// verdict came.
class Tracked : public FaxAttempt {
public:
    explicit Tracked(FaxClient& c)
        : FaxAttempt(c)
    {
    }
    int id = 0;                 // of the attempt started last
    std::vector<int> verdictOf; // the id each verdict came for
    std::vector<bool> okOf;
    std::function<void()> onVerdict;

protected:
    void finished(bool ok, fxStr const&, bool) override
    {
        verdictOf.push_back(id);
        okOf.push_back(ok);
        if (onVerdict)
            onVerdict();
    }
};

int OpenDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            n++;
    return n;
}

} // namespace

// Attempts started, restarted, cancelled and restarted from inside their own
// verdict at random points, against a server that changes between greeting,
// hanging, greeting slowly and refusing. Each attempt has one verdict at
// most and none once cancelled or replaced; a client is connected and logged
// in exactly after a success; nothing is left open at the end.
TEST(FaxAttempt, RandomSchedulesGiveOneVerdictPerAttemptAndLeaveNothingOpen)
{
    FakeFaxPeer peer;
    int before = -1;
    int successes = 0, failures = 0, cancels = 0, inside = 0;
    char const* const modes[] = { "wake", "hang", "drip 5", "down" };
    for (unsigned seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        RecordingClient c(peer.hostSpec());
        c.setDataTimeout(1);
        Tracked a(c);
        std::vector<int> cancelled;
        int droppedBy = 0;      // the attempt whose connection the test hung up
        bool restartInside = rng() % 4 == 0;
        a.onVerdict = [&] {
            if (restartInside) {
                restartInside = false;
                inside++;
                if (c.isConnected())
                    c.hangupServer();
                fxStr e;
                a.id++;
                if (!a.start("sap", e)) {
                    a.verdictOf.push_back(a.id);
                    a.okOf.push_back(false);
                }
            }
        };
        std::string mode = modes[rng() % 4];
        peer.control(mode == "down" ? "down" : "up");
        if (mode != "down")
            peer.control(mode);
        if (before < 0)
            before = OpenDescriptors();
        for (int step = 0; step < 3; step++) {
            fxStr e;
            if (a.running())
                cancelled.push_back(a.id);      // replaced by the next start
            if (c.isConnected())
                c.hangupServer();
            a.id++;
            if (!a.start("sap", e)) {
                a.verdictOf.push_back(a.id);
                a.okOf.push_back(false);
            }
            int passes = (int) (rng() % 16);
            for (int i = 0; i < passes && a.running(); i++) {
                long sec = 0, usec = 2000;
                Dispatcher::instance().dispatch(sec, usec);
            }
            if (a.running() && rng() % 2 == 0) {
                cancelled.push_back(a.id);
                a.cancel();
            }
            if (c.isConnected() && rng() % 2 == 0) {
                c.hangupServer();
                droppedBy = a.id;
            }
        }
        // The last one runs to its verdict unless the server keeps it waiting
        // (its bound would cost a second a round).
        if (a.running() && mode == "hang") {
            cancelled.push_back(a.id);
            a.cancel();
        }
        for (int i = 0; i < 300 && a.running(); i++) {
            long sec = 0, usec = 10000;
            Dispatcher::instance().dispatch(sec, usec);
        }
        EXPECT_FALSE(a.running());
        for (bool ok : a.okOf)
            (ok ? successes : failures)++;
        cancels += (int) cancelled.size();
        for (size_t i = 0; i < a.verdictOf.size(); i++) {
            for (size_t j = i + 1; j < a.verdictOf.size(); j++)
                EXPECT_NE(a.verdictOf[i], a.verdictOf[j]) << "two verdicts for one attempt";
            for (int x : cancelled)
                EXPECT_NE(x, a.verdictOf[i]) << "a verdict for a cancelled attempt";
        }
        if (!a.verdictOf.empty() && a.verdictOf.back() == a.id && droppedBy != a.id) {
            if (a.okOf.back()) {
                EXPECT_TRUE(c.isConnected() && c.isLoggedIn());
                EXPECT_EQ(2, c.command("NOOP"));
            } else {
                EXPECT_FALSE(c.isConnected() || c.isLoggedIn());
            }
        }
        c.hangupServer();
        if (mode == "hang" || mode == "drip 5")
            peer.control("wake");
        EXPECT_EQ(before, OpenDescriptors()) << "descriptors left open";
    }
    peer.control("up");
    // The schedules went through every kind of end.
    EXPECT_GT(successes, 5);
    EXPECT_GT(failures, 5);
    EXPECT_GT(cancels, 5);
    EXPECT_GT(inside, 0);
}
