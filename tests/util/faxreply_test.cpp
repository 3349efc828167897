// Replies of the control connection read from scripted byte streams over a
// socketpair: multi-line replies, codes, backslash joining, telnet option
// answers, end of input; and commands built and traced on such a stream.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "faxclienttest.h"
#include "transport.h"

namespace {

// A client whose control connection is one end of a socketpair; the test
// plays the server on the other end.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        c.setCtrlFds(sv[0], dup(sv[0]));
    }
    void TearDown() override
    {
        c.hangupServer();
        close(sv[1]);
    }
    void serverSays(std::string const& bytes)
    {
        ASSERT_EQ((ssize_t) bytes.size(), write(sv[1], bytes.data(), bytes.size()));
    }
    void serverCloses() { shutdown(sv[1], SHUT_WR); }
    // What the client wrote so far.
    std::string clientWrote()
    {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, (size_t) n);
        }
        return out;
    }
    int sv[2];
    RecordingClient c;
};

} // namespace

TEST_F(Scripted, ReplyForms)
{
    struct Case {
        std::string bytes;
        int cls;
        int code;
        std::string last;
        std::string answer;      // what the client writes back
    };
    Case const cases[] = {
        { "220 Ready.\r\n", 2, 220, "220 Ready.", "" },
        { "220-first\r\n250 inside, skipped\r\n220-more\r\n220 last\r\n", 2, 220, "220 last", "" },
        { "Banner without code\r\n200\r\n220 after banner\r\n", 2, 220, "220 after banner", "" },
        { "213 line one\\\nline two\r\n", 2, 213, "213 line one\nline two", "" },
        { "550 a\\b\r\n", 5, 550, "550 ab", "" },
        { std::string("\xff\xfd\x01", 3) + "220 x\r\n", 2, 220, "220 x", std::string("\xff\xfc\x01", 3) },
        { std::string("\xff\xfb\x03", 3) + "331 y\r\n", 3, 331, "331 y", std::string("\xff\xfe\x03", 3) },
        { std::string("\xff\xfc\x05\xff\xfe\x06", 6) + "150 z\r\n", 1, 150, "150 z",
            std::string("\xff\xfe\x05\xff\xfc\x06", 6) },
        { std::string("2\xff\xff" "00 ok\r\n", 10), 2, 200, "200 ok", "" },
        { "200\n", -1, 0, "", "" },                         // code 0: skipped, reply goes on
        { "230-a\n230 b\n", 2, 230, "230 b", "" },          // bare line feeds end lines too
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.bytes);
        serverSays(k.bytes);
        if (k.cls < 0) {
            serverSays("200 after\r\n");
            EXPECT_EQ(2, c.getReply(false));
            EXPECT_EQ("200 after", c.last());
            continue;
        }
        EXPECT_EQ(k.cls, c.getReply(false));
        EXPECT_EQ(k.code, c.getLastCode());
        EXPECT_EQ(k.last, c.last());
        EXPECT_EQ(k.answer, clientWrote());
        EXPECT_TRUE(c.isConnected());
    }
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Scripted, EndOfInputWithoutQuitHangsUp)
{
    serverSays("220-opened but never closed\r\n");
    serverCloses();
    EXPECT_EQ(4, c.getReply(false));
    EXPECT_EQ(421, c.getLastCode());
    EXPECT_FALSE(c.isConnected());
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ("Service not available, remote server closed connection", c.errors[0]);
    // Callers hand the reply text on as the reason a command failed.
    EXPECT_EQ("Server lost: connection closed without a reply", c.last());
    // With no control stream left, a further read is end of input again.
    EXPECT_EQ(4, c.getReply(false));
    EXPECT_EQ(0, c.getReply(true));
    EXPECT_EQ(221, c.getLastCode());
}

// Whatever came before the end of input: no reply line at all says that
// the server was lost; a line cut short is what there is of the reply.
TEST(FaxReplyEnd, TheReplyTextSaysTheServerWasLost)
{
    struct Case {
        char const* before;
        char const* last;
    };
    Case const cases[] = {
        { "", "Server lost: connection closed without a reply" },
        { "220-first line of a reply\r\n", "Server lost: connection closed without a reply" },
        { "Banner without code\r\n", "Server lost: connection closed without a reply" },
        { "550 Bad dial", "550 Bad dial" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.before);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        RecordingClient c;
        c.setCtrlFds(sv[0], dup(sv[0]));
        std::string bytes(k.before);
        ASSERT_EQ((ssize_t) bytes.size(), write(sv[1], bytes.data(), bytes.size()));
        shutdown(sv[1], SHUT_WR);
        EXPECT_EQ(4, c.command("JSUBM 12"));
        EXPECT_EQ(421, c.getLastCode());
        EXPECT_EQ(k.last, c.last());
        EXPECT_FALSE(c.isConnected());
        close(sv[1]);
    }
}

// The program is stopping (its stop descriptor is readable) while a
// command waits for its reply: a server that stays silent gets the grace
// and no more, however long its time-out; a reply that is there, or comes
// within the grace, is read as ever.
class Stopping : public Scripted {
protected:
    void SetUp() override
    {
        Scripted::SetUp();
        ASSERT_EQ(0, pipe(stop));
        c.setDataTimeout(20);   // only a client that ignores the stop waits this out
    }
    void TearDown() override
    {
        FaxClient::setStopFd(-1, 0);
        close(stop[0]);
        close(stop[1]);
        Scripted::TearDown();
    }
    void stopNow() { ASSERT_EQ(1, write(stop[1], "", 1)); }
    int stop[2];
};

TEST_F(Stopping, ASilentServerIsGivenUpAfterTheGrace)
{
    FaxClient::setStopFd(stop[0], 100);
    stopNow();
    serverSays("200-first line of a reply\r\n");
    EXPECT_EQ(4, c.command("JSUBM 12"));
    EXPECT_EQ(421, c.getLastCode());
    EXPECT_FALSE(c.isConnected());
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ("Stopped waiting for server; connection closed", c.errors[0]);
    EXPECT_EQ(c.errors[0], c.last());
    EXPECT_EQ("JSUBM 12\r\n", clientWrote());
    // No connection is left to wait on: the next command fails at once.
    EXPECT_EQ(0, c.command("NOOP"));
}

TEST_F(Stopping, AReplyThatIsThereOrComesWithinTheGraceIsRead)
{
    FaxClient::setStopFd(stop[0], 30000);
    stopNow();
    serverSays("200 there already.\r\n");
    EXPECT_EQ(2, c.command("NOOP"));
    EXPECT_EQ("200 there already.", c.last());
    std::thread late([this] {
        usleep(50 * 1000);
        serverSays("213 JOB 12 submitted.\r\n");
    });
    EXPECT_EQ(2, c.command("JSUBM 12"));
    late.join();
    EXPECT_EQ("213 JOB 12 submitted.", c.last());
    EXPECT_TRUE(c.isConnected());
    EXPECT_TRUE(c.errors.empty());
}

TEST_F(Stopping, SuccessiveWaitsShareOneGraceUntilTheStopIsTakenUp)
{
    // A transfer that gives up one wait goes on to the next (its abort, its
    // final reply): the grace is not given anew to each of them.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    FaxClient::setStopFd(stop[0], 2000);
    stopNow();
    EXPECT_FALSE(FaxClient::waitReady(sv[0], POLLIN, 20000));
    EXPECT_EQ(EINTR, errno);
    std::thread late([&sv] {
        usleep(500 * 1000);
        EXPECT_EQ(1, write(sv[1], "x", 1));
    });
    // The grace is spent: this wait does not see the byte that comes well
    // within a grace of its own.
    EXPECT_FALSE(FaxClient::waitReady(sv[0], POLLIN, 20000));
    EXPECT_EQ(EINTR, errno);
    // Once the program has taken up the stop, waits are whole again.
    char c;
    ASSERT_EQ(1, read(stop[0], &c, 1));
    EXPECT_TRUE(FaxClient::waitReady(sv[0], POLLIN, 20000));
    late.join();
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Stopping, ASignalAloneDoesNotEndTheWait)
{
    // A handler that only notes the request interrupts poll(); the reply
    // that comes afterwards is still the command's.
    FaxClient::setStopFd(stop[0], 100);
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, &old);
    pthread_t self = pthread_self();
    std::thread later([this, self] {
        usleep(50 * 1000);
        pthread_kill(self, SIGUSR1);
        usleep(50 * 1000);
        serverSays("200 ok\r\n");
    });
    EXPECT_EQ(2, c.command("NOOP"));
    later.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(c.isConnected());
}

TEST_F(Scripted, SilentServerIsHungUpOnWithinTheBound)
{
    // Half a reply, then nothing: the wait ends, and the connection is
    // given up because a late reply would answer the next command.
    c.setDataTimeout(1);
    serverSays("200-first line of a reply\r\n");
    EXPECT_EQ(4, c.command("NOOP"));
    EXPECT_EQ(421, c.getLastCode());
    EXPECT_FALSE(c.isConnected());
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ("No reply from server within 1 seconds; connection closed", c.errors[0]);
    EXPECT_EQ(c.errors[0], c.last());
}

TEST_F(Scripted, ServerThatNeverReadsIsHungUpOn)
{
    // Telnet requests answered into a connection that nobody reads: once
    // the answers fill it, the client stops waiting within its bound instead
    // of blocking in send().
    c.setDataTimeout(1);
    std::thread flood([fd = sv[1]] {
        std::string requests;
        for (int i = 0; i < 4096; i++)
            requests += "\xff\xfd\x01";
        while (send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    EXPECT_EQ(4, c.getReply(false));
    flood.join();
    EXPECT_FALSE(c.isConnected());
    ASSERT_EQ(1u, c.errors.size());
    EXPECT_EQ("Server did not take our telnet answer within 1 seconds; connection closed", c.errors[0]);
}

TEST_F(Scripted, QuitAnsweredByCloseIsNoError)
{
    serverCloses();
    EXPECT_EQ(0, c.command("QUIT"));
    EXPECT_EQ(221, c.getLastCode());
    EXPECT_TRUE(c.errors.empty());
    EXPECT_EQ("QUIT\r\n", clientWrote());
}

TEST_F(Scripted, Reply421HangsUp)
{
    serverSays("421 Shutting down.\r\n");
    EXPECT_EQ(4, c.command("NOOP"));
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(0, c.command("NOOP"));
    EXPECT_EQ(-1, c.getLastCode());
    EXPECT_EQ("No control connection for command", c.errors.back());
}

TEST_F(Scripted, SecretsNeverTraced)
{
    std::string const canary = "Canary-4b1d";
    struct Case {
        std::string cmd;
        std::string trace;
    } const cases[] = {
        { "PASS " + canary, "-> PASS XXXX" },
        { "pass " + canary, "-> PASS XXXX" },
        { "ADMIN " + canary, "-> ADMIN XXXX" },
        { "JPARM PASSWD \"" + canary + "\"", "-> JPARM PASSWD XXXX" },
        { "USER sap", "-> USER sap" },
    };
    for (auto const& k : cases) {
        serverSays("200 ok\r\n");
        EXPECT_EQ(2, c.command("%s", k.cmd.c_str()));
        EXPECT_TRUE(c.traced(k.trace)) << k.trace;
        EXPECT_EQ(k.cmd + "\r\n", clientWrote());       // sent as it is
    }
    // A script line is a command like any other.
    serverSays("230 ok\r\n");
    fxStr emsg;
    std::string script = "x\nPASS " + canary + "\n";
    EXPECT_TRUE(c.runScript(script.c_str(), script.size(), "s", emsg));
    serverSays("200 ok\r\n");
    EXPECT_TRUE(c.jobPollRequest("sep", canary.c_str()));
    EXPECT_EQ(std::string::npos, c.everything().find(canary));
}

TEST_F(Scripted, LineBreaksNeverReachTheServer)
{
    EXPECT_EQ(0, c.command("NOOP\r\nDELE x"));
    EXPECT_FALSE(c.jobParm("TOUSER", "a\nJKILL 1"));
    EXPECT_FALSE(c.jobParm("TOUSER", fxStr("a\rb")));
    EXPECT_EQ("", clientWrote());
}

TEST_F(Scripted, ConnectionParameters)
{
    serverSays("200 TYPE set to I.\r\n");
    EXPECT_TRUE(c.setType(FaxClient::TYPE_I));
    EXPECT_TRUE(c.setType(FaxClient::TYPE_I));         // already in force: nothing sent
    EXPECT_EQ("TYPE I\r\n", clientWrote());
    EXPECT_FALSE(c.setType(0));
    EXPECT_FALSE(c.setType(5));
    EXPECT_EQ("", clientWrote());
    EXPECT_EQ("Bad TYPE parameter value 5.", c.errors.back());
    serverSays("501 No.\r\n");
    EXPECT_FALSE(c.setMode(FaxClient::MODE_Z));
    EXPECT_EQ("501 No.", c.errors.back());
    EXPECT_EQ(FaxClient::MODE_S, c.getMode());
    EXPECT_FALSE(c.setTimeZone(3));
    EXPECT_EQ("Bad time zone parameter value 3.", c.errors.back());
}

TEST_F(Scripted, Scripts)
{
    serverSays("200 a\r\n500 refused\r\n");
    fxStr emsg;
    std::string script = "NOOP\n\nx\nBAD\r\nNEVER\n";
    EXPECT_FALSE(c.runScript(script.c_str(), script.size(), "job.script", emsg));
    EXPECT_EQ("job.script: line 4: 500 refused", std::string(emsg));
    EXPECT_EQ("NOOP\r\nBAD\r\n", clientWrote());
    EXPECT_FALSE(c.runScript("/nonexistent/script", emsg));
    EXPECT_EQ("Unable to open script file \"/nonexistent/script\".", std::string(emsg));
}

TEST_F(Scripted, NewJobReplies)
{
    struct Case {
        std::string reply;
        bool ok;
        std::string jobid, groupid, emsg;
    } const cases[] = {
        { "200 New job created: jobid: 12 groupid: 12.", true, "12", "12", "" },
        { "200 New job: JOBID: 7, GROUPID: 9.", true, "7", "9", "" },
        { "200 jobid: 12 but no group", false, "", "",
            "Protocol botch: No \"groupid:\" in JNEW response: 200 jobid: 12 but no group" },
        { "201 jobid: 1 groupid: 1.", false, "", "", "Unexpected server response: 201 jobid: 1 groupid: 1." },
        { "200 jobid: x12 groupid: 3.", false, "", "",
            "Protocol botch: Bad jobid in JNEW response: 200 jobid: x12 groupid: 3." },
        { "503 No jobs today.", false, "", "", "503 No jobs today." },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.reply);
        serverSays(k.reply + "\r\n");
        fxStr jobid, groupid, emsg;
        EXPECT_EQ(k.ok, c.newJob(jobid, groupid, emsg));
        EXPECT_EQ("JNEW\r\n", clientWrote());
        if (k.ok) {
            EXPECT_EQ(k.jobid, std::string(jobid));
            EXPECT_EQ(k.groupid, std::string(groupid));
            EXPECT_EQ(k.jobid, std::string(c.getCurrentJob()));
        } else {
            EXPECT_EQ(k.emsg, std::string(emsg));
        }
    }
}

TEST_F(Scripted, PlainAbortAndRefusingUnixTransport)
{
    UnixTransport t(c);
    fxStr emsg;
    EXPECT_TRUE(t.abortCmd(emsg));
    EXPECT_EQ("ABOR\r\n", clientWrote());
    EXPECT_FALSE(t.initDataConn(emsg));
    EXPECT_EQ("Sorry, no Unix domain communication support was configured.", std::string(emsg));
    emsg = "";
    EXPECT_FALSE(t.openDataConn(emsg));
    EXPECT_EQ("Sorry, no Unix domain communication support was configured.", std::string(emsg));
}

TEST(FaxIdentity, PasswordEntryOfTheRealUser)
{
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr)
        GTEST_SKIP() << "no password entry for this user";
    std::string name = pw->pw_name;
    std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    RecordingClient c;
    fxStr emsg;
    bool ok = c.setupUserIdentity(emsg);
    EXPECT_EQ(name, std::string(c.getUserName()));
    std::string full = gecos.empty() ? name : gecos.substr(0, gecos.find_first_of("(,"));
    if (full.find('&') == std::string::npos && !full.empty()) {
        EXPECT_TRUE(ok) << std::string(emsg);
        EXPECT_EQ(full, std::string(c.getSenderName()));
    }
}
