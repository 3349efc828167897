// Library initialisation and process hooks: the set-up in a process of its
// own (before and after, once only, the clean-up at exit), the process and
// thread attach, the application's environment, the text of the last error,
// and the runtime-error exit in a child process: its exact trace, the
// application's handler, SIGABRT, and a partner that sees its conversation
// end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "abrabax.h"
#include "abrfcpla.h"
#include "cpicsupp.h"
#include "cpixtest.h"
#include "itab.h"
#include "rfc.h"
#include "rfc0.h"
#include "rfcobj.h"
#include "rfcreg.h"
#include "rfctest.h"
#include "rstg.h"

namespace {

std::string Body(const std::string &t)
{
    std::string s = std::regex_replace(t, std::regex("\n\\*\\*\\*\\* Trace file opened at [^\n]*\n"), "");
    return std::regex_replace(s, std::regex(">TS> [^\n]*\n"), "");
}

bool IsDevNull(FILE *f)
{
    struct stat a, b;
    return f != nullptr && fstat(fileno(f), &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
           S_ISCHR(a.st_mode);
}

// Runs in a process of its own, in which nothing has initialised the
// library: prints "INIT OK" or what was wrong, and exits through the
// clean-up RfcInit registered.
void InitInAFreshProcess(bool traceFileSet)
{
    RfcTraceDir();
    std::string bad;
    auto check = [&](bool ok, const char *what) {
        if (!ok)
            bad += std::string(what) + "; ";
    };
    FILE *preset = traceFileSet ? stderr : nullptr;
    ab_tf = preset;
    check(rfcisinit() == 0, "initialised at start");
    int trace;
    RFC_CNTL *c;
    check(rfc_ApiEntry(0, "RfcX", nullptr, 0, &trace, &c) == RFC_NOT_INITIALIZED, "entry check before");
    RFC_LAST_ERROR_EX rec;
    check(RfcIsValidHandle(0, &rec) == RFC_NOT_INITIALIZED && strcmp(rec.message, "RFC_INVALID_HANDLE") == 0,
          "handle check before");

    RfcInit();

    check(rfcisinit() == 1, "initialised flag");
    check(traceFileSet ? ab_tf == preset : IsDevNull(ab_tf), "developer trace of the RFC layers");
    check(rfcio_func[RFC_CHANNEL_EXT].open == ab_coxopen && rfcio_func[RFC_CHANNEL_EXT].listen == ab_coxlisten,
          "row 0");
    check(rfcio_func[RFC_CHANNEL_REG].open == ab_cosopen && rfcio_func[RFC_CHANNEL_REG].listen == ab_coslisten,
          "row 12");
    check(rfcio_func[RFC_CHANNEL_PBK].open == ab_PlayOpen && rfcio_func[RFC_CHANNEL_PBK].read == ab_PlayRead,
          "row 10");
    check(rfcio_func[RFC_CHANNEL_TST].open == nullptr, "no other row");
    RabaxExitHookFn hook = ab_RabaxExitHook(nullptr);
    check(hook == rfcRabaxExitHook, "exit hook");
    check(rfc_driver_callbacks() != nullptr, "driver callbacks");
    check(ab_rfcio_isinit() && ab_rfccpix_isinit() && ItIsInit(), "lower layers");
    check(ab_sysinfo.ip_addr[0] != 0, "own address");
    char host[32] = {};
    ab_rfcmyhost(host, sizeof host);
    check(strcmp(rfc_myhost(), host) == 0 && host[0] != 0, "own host kept");
    const char *si = (const char *)ab_rfcsi();
    std::string dest(host);
    dest.resize(32, ' ');
    check(std::string(si + 13, 32) == dest, "host at byte 13");
    check(std::string(si + 53, 8) == "(extern)", "(extern) at byte 53");

    // Once only.
    FILE *now = ab_tf;
    RfcInit();
    check(ab_RabaxExitHook(nullptr) == nullptr, "second RfcInit left the hook alone");
    check(ab_tf == now, "second RfcInit left the trace file alone");
    check(rfc_ApiEntry(0, "RfcX", nullptr, 0, &trace, &c) == RFC_INVALID_HANDLE, "entry check after");
    ab_RabaxExitHook(hook);

    // The clean-up releases the layers and keeps the flag; at exit it runs
    // again, harmlessly.
    check(RfcProcessDetach() == 0, "process detach");
    check(!ab_rfcio_isinit() && !ab_rfccpix_isinit() && !ItIsInit(), "layers released");
    check(rfcisinit() == 1, "flag kept after the clean-up");
    fprintf(stderr, bad.empty() ? "INIT OK\n" : "INIT BAD: %s\n", bad.c_str());
    exit(0);
}

} // namespace

TEST(RfcInitDeathTest, InitialisesOnceInAProcessOfItsOwn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(InitInAFreshProcess(false), ::testing::ExitedWithCode(0), "INIT OK");
    EXPECT_EXIT(InitInAFreshProcess(true), ::testing::ExitedWithCode(0), "INIT OK");
}

namespace {

void AttachInAFreshProcess()
{
    RfcTraceDir();
    static char prog[] = "prog", gwhost[] = "GWHOST=hostA";
    static char *argv[] = {prog, gwhost, nullptr};
    int rc = RfcProcessAttach(argv);
    const char *gw = StSearchPar("GWHOST=", 1);
    fprintf(stderr, "attach %d %d %s\n", rc, rfcisinit(), gw != nullptr ? gw : "-");
    exit(0);
}

} // namespace

// The process attach keeps the program's argument vector for the CPI-C
// layer and initialises.
TEST(RfcInitDeathTest, ProcessAttachWithTheArgumentVector)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AttachInAFreshProcess(), ::testing::ExitedWithCode(0), "attach 0 1 hostA");
}

namespace {

// An application allocator that refuses everything.
void *Refuse(void *old, size_t size)
{
    if (size == 0) {
        free(old);
        return nullptr;
    }
    return old != nullptr ? realloc(old, size) : nullptr;
}

} // namespace

using RfcInitHooks = RfcTest;

// The environment record: null only initialises; its members are installed.
// A thread's RFC state goes with the thread detach and comes back with the
// attach, which fails when it cannot be made.
TEST_F(RfcInitHooks, EnvironmentAndThreadAttach)
{
    RstgAllocFn before = rstg_get_alloc_f();
    RfcEnvironment(nullptr);
    EXPECT_EQ(rstg_get_alloc_f(), before);
    RFC_ENV env = {nullptr, nullptr};
    RfcEnvironment(&env);
    EXPECT_EQ(rstg_get_alloc_f(), before);

    ab_rfcmsgset_notrc("%s", "kept until detach");
    EXPECT_EQ(RfcThreadDetach(), 0);
    env.allocate = Refuse;
    RfcEnvironment(&env);
    EXPECT_EQ(rstg_get_alloc_f(), Refuse);
    EXPECT_EQ(RfcThreadAttach(), -1) << "no memory for the thread's state";
    EXPECT_STREQ(ab_rfcmessage(), "RFC_MEMORY_INSUFFICIENT");
    rstg_set_alloc_f(nullptr);
    EXPECT_EQ(RfcThreadAttach(), 0);
    EXPECT_STREQ(ab_rfcmsgget(), "") << "a new thread state";
}

// The text of the last error for a receive: never consumed, cut to 127.
TEST_F(RfcInitHooks, MessageOfTheLastError)
{
    EXPECT_STREQ(ab_rfcmessage(), ">> unknown RFC error, no error log found <<");
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_rfcsetcurrent(h);
    ab_set_error_no_trace(RFCIO_ERROR_SYSERROR, 1);
    EXPECT_STREQ(ab_rfcmessage(), "COMMUNICATION_FAILURE") << "the driver said nothing";
    ab_rfcsetcurrent(0);
    ab_set_error_no_trace(RFCIO_ERROR_MESSAGE, 2);
    std::string text = "partner %s%n " + std::string(200, 'y');
    ab_rfcmsgset_notrc("%s", text.c_str());
    EXPECT_EQ(std::string(ab_rfcmessage()), text.substr(0, 127));
    EXPECT_EQ(std::string(ab_rfcmessage()), text.substr(0, 127)) << "not consumed";
    EXPECT_EQ(ab_rfcerrcode(), RFCIO_ERROR_MESSAGE);
}

namespace {

int handler_fd = -1;

void Handler(const char *error_id)
{
    std::string line = std::string("handler ") + error_id + "\n";
    if (write(handler_fd, line.data(), line.size()) < 0)
        _exit(4);
}

const std::string Stars(63, '*');

} // namespace

class RfcExitHook : public CpixTest {
protected:
    // Runs `child` in a forked process; the child's end and what its
    // handler wrote.
    static void RunChild(const std::function<void()> &child, int *status, std::string *handled)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            handler_fd = fds[1];
            child();
            _exit(3);  // the exit hook never returns
        }
        close(fds[1]);
        *status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; i++) {
            if (waitpid(pid, status, WNOHANG) == pid)
                ended = true;
            else
                usleep(10000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            ADD_FAILURE() << "the child did not end";
        }
        char buf[256];
        ssize_t n;
        handled->clear();
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            handled->append(buf, (size_t)n);
        close(fds[0]);
    }
    // The child's set-up: the library with the application's handler, no
    // developer trace, an empty RFC trace, a clean error state.
    static void Prepare()
    {
        ct_level = 0;
        RFC_ENV env = {Handler, nullptr};
        RfcEnvironment(&env);
        // The library's exit as RfcInit installed it; tests that ran before
        // in this process may have put their own in.
        ab_RabaxExitHook(rfcRabaxExitHook);
        ab_rabax_free(nullptr);
    }
    static void FreshTrace()
    {
        ab_RfcTraceFile(nullptr);
        unlink(RfcTracePath().c_str());
    }
};

// A runtime error ends the process through the library's exit: the report
// in the RFC trace (texts of a partner as they are, module from the source
// identification, the ST22 hint, the error the I/O layer holds), the
// application's handler, every conversation ended, abort().
TEST_F(RfcExitHook, RemoteErrorWithAConnection)
{
    FakeGateway gw;
    int status;
    std::string handled;
    FreshTrace();
    RunChild(
        [&] {
            Prepare();
            RFCIO_OPTIONS o;
            memset(&o, ' ', sizeof o);
            memcpy(o.host, "PARTNER", 7);
            memcpy(o.proghost, "apphost", 7);
            memcpy(o.client, "001", 3);
            o.lang[0] = 'E';
            o.kind[0] = 'R';
            o.type[0] = 'E';
            memcpy(o.gwhost, "127.0.0.1", 9);
            std::string serv = gw.service();
            memcpy(o.gwserv, serv.data(), serv.size());
            RFC_CONN_HANDLE h = ab_rfcopen("DEST", 4, 0, nullptr, 0, RFC_CHANNEL_EXT, &o, nullptr);
            if (h == 0)
                _exit(5);
            ab_rfcsetcurrent(0);
            ab_set_error_no_trace(RFCIO_ERROR_MESSAGE, 5);
            ab_rfcmsgset_notrc("%s", "gateway says %n%s%d");
            FreshTrace();
            ab_rx_var_fmt(1, "%s", "partner text %s%n%d");
            ab_rx_var_fmt(3, "%s", std::string(100, 'x').c_str());
            ab_rabax("RfcExtendedReceive", "CALL_FUNCTION_REMOTE_ERROR", 4711, "$Id: //depot/krn/rfc/abrfcrcv.c#7 $");
        },
        &status, &handled);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(handled, "handler CALL_FUNCTION_REMOTE_ERROR\n");
    std::string want = Stars + "\n* Error in application program.\n* SAP error code : CALL_FUNCTION_REMOTE_ERROR\n"
                               "* Start transaction ST22 for more information.\n"
                               "* Also look at the system log in the target system\n"
                               "* function/module/line : RfcExtendedReceive/abrfcrcv/4711\n"
                               "* Parameters\n* 1: partner text %s%n%d\n* 2: \n* 3: " +
                       std::string(76, 'x') + "\n* 4: \n* 5: \n* 6: \n* 7: \n* 8: \n* 9: \n" + Stars +
                       "\nrfc error information\nkey     : RFC_IO22\nstatus  : RFC DRV=??? ???\n"
                       "message : gateway says %n%s%d\ninternal: IO HANDLE=0 DRV=??? LINE=5 CODE=22 \n" +
                       Stars + "\n***** closing all connections ...\n"
                               "********************************************* aborting process.\n\n";
    EXPECT_EQ(Body(RfcTrace()), want);
    // Ended by the program before it aborted (a deallocation, rc 18), not
    // by the death of the process (an abend, rc 17).
    EXPECT_NE(gw.waitFor("1 dealloc rc=18"), "");
    EXPECT_NE(gw.waitFor("10000001 partner dealloc rc=18"), "") << "the partner sees the conversation end";
}

// Without an I/O error, with a code-page error id and a plain source text:
// the report hint and the code-page hint, the module cut to 8 characters.
TEST_F(RfcExitHook, CodePageErrorWithoutConnection)
{
    struct Case {
        const char *id;
        bool codepageHint;
    } cases[] = {{"CONVERSION_UNKNOWN_CP", true}, {"CODEPAGE_NOT_FOUND", true}, {"RAISE_EXCEPTION", false}};
    for (const Case &c : cases) {
        int status;
        std::string handled;
        FreshTrace();
        RunChild(
            [&] {
                Prepare();
                ab_rfcerrclear();
                ab_rfcmsgclear();
                FreshTrace();
                ab_rx_var_fmt(1, "%s", "1100");
                ab_rabax("ab_rfccnvc", c.id, 12, "abcnvchr_and_more");
            },
            &status, &handled);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.id << " status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT) << c.id;
        EXPECT_EQ(handled, std::string("handler ") + c.id + "\n");
        std::string want = Stars + "\n* Error in application program.\n* SAP error code : " + c.id +
                           "\n* Try ABAP/4 report RSNAPDOK to read complete message text.\n"
                           "* Also look at the system log in the target system\n"
                           "* function/module/line : ab_rfccnvc/abcnvchr/12\n"
                           "* Parameters\n* 1: 1100\n* 2: \n* 3: \n* 4: \n* 5: \n* 6: \n* 7: \n* 8: \n* 9: \n" +
                           Stars + "\n" +
                           (c.codepageHint ? "* solution: set Env-Var. PATH_TO_CODEPAGE to NONE\n" + Stars + "\n"
                                           : std::string()) +
                           "***** closing all connections ...\n"
                           "********************************************* aborting process.\n\n";
        EXPECT_EQ(Body(RfcTrace()), want) << c.id;
    }
}

// The driver callback table fetched at initialisation: version 1, and only
// for a caller whose record is no larger than the table (its size is the
// compiler's: eight pointers).
TEST_F(RfcInitHooks, DriverCallbackTable)
{
    static_assert(sizeof(RFC_DRIVER_CALLBACKS) == 8 * sizeof(void (*)(void)), "eight slots");
    const RFC_DRIVER_CALLBACKS *cb = RfcGetDriverCallBack(1, sizeof(RFC_DRIVER_CALLBACKS));
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(rfc_driver_callbacks(), cb);
    EXPECT_EQ(RfcGetDriverCallBack(1, 32), cb);
    EXPECT_EQ(RfcGetDriverCallBack(1, sizeof(RFC_DRIVER_CALLBACKS) + 1), nullptr);
    EXPECT_EQ(RfcGetDriverCallBack(2, 8), nullptr);
}
