// The process: the logger and its marker, the fatal exit, the command line,
// the self-pipe signal path, the kill timer, and runs of the whole start-up
// and main loop (in a child process) against the loopback peers.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "gateway.h"
#include "gwtest.h"
#include "send.h"
#include "status.h"

using namespace gwtest;

namespace {

// A writable argument vector.
struct Args {
    std::vector<std::vector<char>> store;
    std::vector<char*> ptrs;
    explicit Args(std::vector<std::string> const& words)
    {
        for (auto const& w : words) {
            store.emplace_back(w.begin(), w.end());
            store.back().push_back('\0');
        }
        for (auto& s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int) ptrs.size() - 1; }
    char** argv() { return ptrs.data(); }
};

// Raises a signal from the event loop.
struct Raiser : IOHandler {
    int signo = SIGTERM;
    void timerExpired(long, long) override { raise(signo); }
};

} // namespace

TEST(GatewayLog, OneLineACallAndAMarkerForAFormatEndingItsLine)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(log("plain %d", 5), 0);
    EXPECT_EQ(log("ends its line\n"), 0);
    EXPECT_EQ(log("%s", "text\n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "plain 5\nends its line\n  ** EXTRA \\n detected **\ntext\n\n");
}

// With standard error not a terminal the message goes to syslog, and
// nothing is written to the file standard error was redirected to.
TEST(GatewayLog, UsageEndsWith255)
{
    for (int n : { 3, 5 }) {
        std::vector<std::string> words = { "tarvex-test" };
        for (int i = 1; i <= n; i++)
            words.push_back("a" + std::to_string(i));
        Args a(words);
        EXPECT_EXIT(tarvexMain(a.argc(), a.argv()), testing::ExitedWithCode(255), "^$") << n << " arguments";
    }
    EXPECT_EXIT(fatal("usage: %s name client user passswd", "x"), testing::ExitedWithCode(255), "^$");
}

// The password leaves the arguments the process shows (/proc/<pid>/cmdline):
// here the program name of the test stands in for it.
TEST(GatewayLog, ThePasswordLeavesTheVisibleArguments)
{
    EXPECT_EXIT(
        {
            std::string before = ReadFile("/proc/self/cmdline");
            std::string name = program_invocation_name;
            std::string taken = takePassword(program_invocation_name);
            std::string after = ReadFile("/proc/self/cmdline");
            bool ok = taken == name && before.find(name) == 0 && after.find(name) == std::string::npos &&
                      after.size() == before.size();
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(GatewaySignals, TheHandlerOnlyRecordsAndTheLoopCleansUp)
{
    EXPECT_EXIT(
        {
            SAP::logger = log;
            if (!installSignals())
                _exit(2);
            raise(SIGTERM);
            if (caughtSignal != SIGTERM)
                _exit(3);
            // The self-pipe wakes a pass of the event loop, which runs the
            // shut-down steps in ordinary context.
            Dispatcher::instance().dispatch();
            bool handled = caughtSignal == 0;
            alarm(0);
            _exit(handled ? 7 : 4);
        },
        testing::ExitedWithCode(7), "CAUGHT SIGNAL 15");
}

// SIGHUP (a lost terminal, an operator) ends the run as SIGTERM does; a
// process started with SIGHUP ignored (nohup) keeps ignoring it.
TEST(GatewaySignals, SighupIsATerminationUnlessIgnoredAtStart)
{
    EXPECT_EXIT(
        {
            SAP::logger = log;
            installSignals();
            raise(SIGHUP);
            if (caughtSignal != SIGHUP)
                _exit(3);
            Dispatcher::instance().dispatch();
            bool handled = caughtSignal == 0;
            alarm(0);
            _exit(handled ? 7 : 4);
        },
        testing::ExitedWithCode(7), "CAUGHT SIGNAL 1\n");
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            installSignals();
            raise(SIGHUP);
            _exit(caughtSignal == 0 ? 7 : 3);
        },
        testing::ExitedWithCode(7), "^$");
}

// The kill timer fires inside a blocking call too: a shut-down that hangs
// there still ends 2 seconds after the signal, with status 255, and says
// why as its last line.
TEST(GatewaySignals, TheKillTimerEndsAShutDownStuckInABlockingCall)
{
    EXPECT_EXIT(
        {
            SAP::logger = log;
            installSignals();
            sigCleanup(SIGTERM);
            sleep(30);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        "CAUGHT SIGNAL 15\n(.*\n)*ERROR: the shut-down after the signal did not finish in time; ending with status "
        "255\n$");
    EXPECT_EXIT(boomer.timerExpired(0, 0), testing::ExitedWithCode(255),
                "^ERROR: the shut-down after the signal did not finish in time; ending with status 255\n$");
}

// A log that does not drain (standard error a full pipe nobody reads)
// does not hold an end at once: the alarm ends it all the same.
TEST(GatewaySignals, AnEndAtOnceIsNotHeldByALogThatDoesNotDrain)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        installSignals();
        dup2(fds[1], STDERR_FILENO);
        int flags = fcntl(STDERR_FILENO, F_GETFL);
        fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        char fill[4096] = {};
        while (write(STDERR_FILENO, fill, sizeof fill) > 0)
            ;
        fcntl(STDERR_FILENO, F_SETFL, flags);
        boomer.timerExpired(0, 0);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    pid_t got = 0;
    // The bound only ends a test that fails.
    for (int i = 0; i < 600 && (got = waitpid(pid, &status, WNOHANG)) == 0; i++)
        usleep(50000);
    if (got == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the end at once hangs in its log";
    } else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    close(fds[0]);
}

class GatewayRun : public GwTest {
protected:
    Args Command(char const* password = "secret") { return Args({ "tarvex", "TARVEX", "000", "TARVEX", password }); }
};

// The fax server is not there at start-up: the process ends with status 1
// and says why.
TEST_F(GatewayRun, AFaxServerDownAtStartEndsWithStatus1AndTheReason)
{
    Gw();
    Conf();
    Args a = Command();
    EXPECT_EXIT(exit(tarvexMain(a.argc(), a.argv())), testing::ExitedWithCode(1),
                "ERROR: the fax server cannot be reached: Can not reach server at host \"127.0.0.1\", port 1");
}

TEST_F(GatewayRun, ARefusedRfcOpenEndsWithStatus1AndTheErrorRecord)
{
    Fax();
    Conf();
    Ini("1");
    Args a = Command();
    EXPECT_EXIT(exit(tarvexMain(a.argc(), a.argv())), testing::ExitedWithCode(1),
                "\nRFC Call/Exception: RfcOpen\nGroup       Error group [0-9]+\nKey         ");
}

// SIGTERM while the status stream runs: both fax connections say QUIT,
// and the process ends with status 0.
TEST_F(GatewayRun, SigtermEndsTheRunWithStatus0AndQuitOnBothConnections)
{
    Fax();
    Conf();
    Gw();
    Raiser r;
    Args a = Command();
    EXPECT_EXIT(
        {
            Dispatcher::instance().startTimer(1, 0, &r);
            exit(tarvexMain(a.argc(), a.argv()));
        },
        testing::ExitedWithCode(0), "CAUGHT SIGNAL 15");
    EXPECT_TRUE(fax->has("SITE TRIGGER J0010", 1)) << "the stream ran";
    EXPECT_TRUE(fax->has("ABOR", 1));
    EXPECT_TRUE(fax->has("QUIT", 1));
    EXPECT_TRUE(fax->has("QUIT", 2));
}

// The sample configuration: kest.conf and tarvex.conf as Tarvex reads them,
// and saprfc.ini, with its hosts and services pointed at the loopback
// peers, registering and logging on.
TEST_F(GatewayRun, TheSampleConfigurationWorks)
{
    std::string etc = std::string(TARVEX_SOURCE_DIR) + "/etc";
    Tarvex::confDir = etc.c_str();
    Gw();
    std::string ini = ReadFile(etc + "/saprfc.ini");
    for (std::string from : { "sapgw.example.com", "sapapp.example.com" })
        for (size_t at; (at = ini.find(from)) != std::string::npos;)
            ini.replace(at, from.size(), "127.0.0.1");
    for (size_t at; (at = ini.find("sapgw00")) != std::string::npos;)
        ini.replace(at, 7, gw->service());
    WriteFile(IniPath(), ini);
    SAP server("TARVEXS");
    SAP client("TARVEXC", "000", "TARVEX", "secret");
    EXPECT_NE(server.getHandle(), 0u);
    EXPECT_NE(client.getHandle(), 0u);
    Send send(&server);
    EXPECT_STREQ(send.getMaildomain(), "example.com");
    EXPECT_STREQ(send.getFromIdentity(), "SAPconnect <sap@example.com>");
    EXPECT_STREQ(send.getHost(), "faxserver.example.com");
    EXPECT_EQ(send.getPort(), 4559);
    EXPECT_STREQ(send.getTypeRulesFile(), "/etc/tarvex/typerules");
    EXPECT_STREQ(send.getProtoJob().getPageSize(), "A4");
    EXPECT_TRUE(send.getVerbose());
}
