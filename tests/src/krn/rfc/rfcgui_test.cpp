// SAPGUI start and the front-end pipe: the starter against stand-in front
// ends run as real child processes (tests/peers/fakegui.py, and the small
// shell front end guistay.sh where many must run at once), the reports and
// texts it gives, what it does to the process (children, the child-exit
// signal, descriptors, stdio buffers), and the front end's side of the
// pipe read back through a real pipe.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rfcapi.h"
#include "rfcgui.h"

namespace {

// The stand-ins as the starter runs them: links in the test's own
// directory, so that the texts the tests expect, and their lengths, do not
// hang on where the checkout lies.
std::string fakeGui, stayGui;

// Every child of the test process, ended or not (zombies are listed too).
std::set<pid_t> Children()
{
    std::set<pid_t> pids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return pids;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
        pid_t p;
        while (f >> p)
            pids.insert(p);
    }
    closedir(d);
    return pids;
}

std::set<pid_t> NewChildren(const std::set<pid_t> &before)
{
    std::set<pid_t> now = Children(), added;
    for (pid_t p : now)
        if (before.count(p) == 0)
            added.insert(p);
    return added;
}

// True once `pid` has ended and waits to be reaped.
bool IsZombie(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitZombie(pid_t pid)
{
    for (int i = 0; i < 3000 && !IsZombie(pid); i++)
        usleep(10000);
    return IsZombie(pid);
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Started {
    int rc;
    std::string message;
    std::string result;
};

// One start; the outputs are heap buffers of exactly the documented sizes,
// so that a write beyond them is caught.
Started Start(const char *program, const std::string &parameters, const char *sysname = "T01", int sysnr = 3,
              const std::string &result_before = "KEEP")
{
    std::vector<char> message(RFC_GUI_MESSAGE_SIZE, '?'), result(RFC_GUI_RESULT_SIZE, 0);
    snprintf(result.data(), result.size(), "%s", result_before.c_str());
    message[RFC_GUI_MESSAGE_SIZE - 1] = 0;
    int rc = RfcStartGui(program, parameters.c_str(), sysname, sysnr, message.data(), result.data());
    EXPECT_NE(memchr(message.data(), 0, message.size()), nullptr);
    EXPECT_NE(memchr(result.data(), 0, result.size()), nullptr);
    return {rc, message.data(), result.data()};
}

// The command line the starter shows for the stand-in.
std::string Cmd(const std::string &parameters, const char *sysname = "T01", int sysnr = 3)
{
    return fakeGui + " " + parameters + " name=" + sysname + " nr=" + std::to_string(sysnr);
}

class RfcGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rfcguiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fakeGui = dir + "/fakegui.py";
        stayGui = dir + "/guistay.sh";
        ASSERT_EQ(symlink(TARVEX_SOURCE_DIR "/tests/peers/fakegui.py", fakeGui.c_str()), 0);
        ASSERT_EQ(symlink(TARVEX_SOURCE_DIR "/tests/src/krn/rfc/guistay.sh", stayGui.c_str()), 0);
        rfcgui_set_timeout(60000);
    }
    void TearDown() override
    {
        rfcgui_set_timeout(0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// ---- reports ----

TEST_F(RfcGui, ReportsOfStandInFrontEnds)
{
    struct Case {
        const char *parameters;
        int timeout_ms;
        int rc;
        const char *message;  // "@" stands for the command line
        const char *result;
    };
    const Case cases[] = {
        // Progress lines (with '%' in them) go by; the report's data lands in
        // the result.
        {"ok", 60000, 0, "", "0A1B"},
        {"bare", 60000, 0, "", "KEEP"},
        // The front end's own text, verbatim, never a format.
        {"error cannot %s%n%x connect", 60000, 1, "cannot %s%n%x connect", "KEEP"},
        {"exit 3", 60000, 1, "@ (Exit code 3)", "KEEP"},
        {"exit 0", 60000, 1, "@ (Exit code 0)", "KEEP"},
        // A front end that does not end after its report, or ends its output
        // and stays, is killed once the time-out is over.
        {"errorstay boom", 5000, 1, "boom", "KEEP"},
        {"closestay", 5000, 1, "@ (No report in time)", "KEEP"},
        // Silence, and progress that never turns into a report.
        {"silent", 300, 1, "@ (No report in time)", "KEEP"},
        {"trickle", 300, 1, "@ (No report in time)", "KEEP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parameters);
        rfcgui_set_timeout(c.timeout_ms);
        std::set<pid_t> before = Children();
        Started s = Start(fakeGui.c_str(), c.parameters);
        EXPECT_EQ(s.rc, c.rc);
        std::string want = c.message;
        if (!want.empty() && want[0] == '@')
            want = Cmd(c.parameters) + want.substr(1);
        EXPECT_EQ(s.message, want);
        EXPECT_EQ(s.result, c.result);
        // A failed front end is gone and reaped; a successful one may run on.
        std::set<pid_t> added = NewChildren(before);
        if (c.rc != 0)
            EXPECT_TRUE(added.empty()) << "left behind: " << *added.begin();
        else
            EXPECT_LE(added.size(), 1u);
    }
}

TEST_F(RfcGui, LinesAreReadInPiecesOf254Characters)
{
    std::string hex;
    while (hex.size() < 247)
        hex += "0123456789ABCDEF";
    hex.resize(247);
    struct Case {
        const char *parameters;
        int rc;
        std::string message, result;
    };
    const Case cases[] = {
        {"longerror 244", 1, std::string(243, 'E') + "Z", "KEEP"},
        // The first piece of a longer line is the report.
        {"longerror 300", 1, std::string(244, 'E'), "KEEP"},
        {"longok 247", 0, "", hex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parameters);
        Started s = Start(fakeGui.c_str(), c.parameters);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.result, c.result);
    }
}

TEST_F(RfcGui, ScanGuiPipeClassifiesOneLine)
{
    struct Case {
        const char *line;
        int code;
        const char *message;  // "?" when untouched
        const char *result;
    };
    const Case cases[] = {
        {"RFC_OK\n", 0, "", "KEEP"},
        {"RFC_OK.0A1B\n\n", 0, "", "0A1B"},
        {"RFC_OK.", 0, "", ""},
        {"RFC_OKAY\n", 0, "", "KEEP"},  // the first six characters decide
        {"RFC_ERROR=no connection\n", -1, "no connection", "KEEP"},
        {"RFC_ERROR=", -1, "", "KEEP"},
        {"RFC_ERROR=%s%n", -1, "%s%n", "KEEP"},
        {"RFC_ERROR", 1, "?", "KEEP"},
        {"rfc_ok", 1, "?", "KEEP"},
        {" RFC_OK", 1, "?", "KEEP"},
        {"", 1, "?", "KEEP"},
        {"\n", 1, "?", "KEEP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        char message[RFC_GUI_MESSAGE_SIZE] = "?";
        char result[RFC_GUI_RESULT_SIZE] = "KEEP";
        char line[512];
        snprintf(line, sizeof line, "%s", c.line);
        EXPECT_EQ(scanGuiPipe(message, result, line), c.code);
        EXPECT_STREQ(message, c.message);
        EXPECT_STREQ(result, c.result);
    }
    // Data longer than the result is cut to it, terminated.
    char message[RFC_GUI_MESSAGE_SIZE], result[RFC_GUI_RESULT_SIZE];
    std::string line = "RFC_OK." + std::string(400, 'A');
    EXPECT_EQ(scanGuiPipe(message, result, line.data()), 0);
    EXPECT_EQ(std::string(result), std::string(RFC_GUI_RESULT_SIZE - 1, 'A'));
}

// ---- no command interpreter ----

TEST_F(RfcGui, ArgumentsReachTheFrontEndVerbatim)
{
    const std::string dump = dir + "/argv";
    const std::vector<std::string> words = {
        "a;touch", dir + "/pwned;", "'q1", "\"q2\"", "$(touch${IFS}" + dir + "/pwned2)", "`id`", "|&<>*?", "\\x",
    };
    std::string parameters = "  dump " + dump;
    for (const std::string &w : words)
        parameters += "   " + w;
    parameters += "  ";
    Started s = Start(fakeGui.c_str(), parameters, "T01", 0);
    EXPECT_EQ(s.rc, 0) << s.message;
    std::vector<std::string> want = {fakeGui, "dump", dump};
    want.insert(want.end(), words.begin(), words.end());
    want.push_back("name=T01");
    want.push_back("nr=0");
    std::vector<std::string> got;
    std::string all = Slurp(dump);
    for (size_t p = 0, q; (q = all.find('\0', p)) != std::string::npos; p = q + 1)
        got.push_back(all.substr(p, q - p));
    EXPECT_EQ(got, want);
    EXPECT_FALSE(Exists(dir + "/pwned"));
    EXPECT_FALSE(Exists(dir + "/pwned;"));
    EXPECT_FALSE(Exists(dir + "/pwned2"));
}

// Only the test process's own inheritable descriptors reach the front end:
// none of the starter's pipes.
TEST_F(RfcGui, FrontEndInheritsNoDescriptorOfTheLibrary)
{
    int keep = open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(keep, 3);
    std::set<std::string> want;
    DIR *d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd <= 2 || fd == dfd || (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)
            continue;
        char link[512];
        ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1);
        ASSERT_GT(n, 0);
        link[n] = 0;
        want.insert(std::to_string(fd) + " " + link);
    }
    closedir(d);
    const std::string dump = dir + "/fds";
    Started s = Start(fakeGui.c_str(), "dump " + dump);
    close(keep);
    ASSERT_EQ(s.rc, 0) << s.message;
    std::set<std::string> got;
    std::istringstream in(Slurp(dump + ".fds"));
    for (std::string l; std::getline(in, l);)
        got.insert(l);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.count(std::to_string(keep) + " /dev/null"), 1u);
}

// ---- texts ----

TEST_F(RfcGui, LongestTextsFitTheMessage)
{
    // Command lines of exactly 255 characters: with the exit code behind it,
    // and with the exec's error text in front.
    std::string base = Cmd("exit 4 ");
    std::string filler(RFC_GUI_CMDLINE_MAX - base.size(), 'f');
    std::string parameters = "exit 4 " + filler;
    ASSERT_EQ(Cmd(parameters).size(), 255u);
    Started s = Start(fakeGui.c_str(), parameters);
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.message, Cmd(parameters) + " (Exit code 4)");

    std::string missing = dir + "/no-such-front-end";
    std::string tail = " x name=T01 nr=3";
    missing += std::string(RFC_GUI_CMDLINE_MAX - missing.size() - tail.size(), 'm');
    ASSERT_EQ((missing + tail).size(), 255u);
    s = Start(missing.c_str(), "x");
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.message, "No such file or directory (" + missing + tail + ")");

    // One character more is refused before anything starts.
    const std::string dump = dir + "/started";
    std::string longer = "dump " + dump + " ";
    longer += std::string(256 - Cmd(longer).size(), 'g');
    ASSERT_EQ(Cmd(longer).size(), 256u);
    s = Start(fakeGui.c_str(), longer);
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.message, Cmd(longer).substr(0, 255) + "... (Command line longer than 255 characters)");
    EXPECT_FALSE(Exists(dump));
}

TEST_F(RfcGui, RoutePasswordsAreMaskedInEveryText)
{
    const char *canary = "Canary#Pw1";
    const std::string route = std::string("/H/gw/P/") + canary + "/H/host/S/3200";
    const std::string shown = "/H/gw/P/*/H/host/S/3200";
    // The front end gets the real route...
    const std::string dump = dir + "/argv";
    Started s = Start(fakeGui.c_str(), "dump " + dump + " " + route + " /w/" + canary);
    ASSERT_EQ(s.rc, 0) << s.message;
    EXPECT_NE(Slurp(dump).find(route + '\0' + "/w/" + canary + '\0'), std::string::npos);
    // ...and no text shows its password.
    s = Start(fakeGui.c_str(), "exit 1 " + route + " /w/" + canary);
    EXPECT_EQ(s.message, Cmd("exit 1 " + shown + " /w/*") + " (Exit code 1)");
    std::string missing = dir + "/missing";
    s = Start(missing.c_str(), route);
    EXPECT_EQ(s.message, "No such file or directory (" + missing + " " + shown + " name=T01 nr=3)");
    s = Start(fakeGui.c_str(), route + " " + std::string(300, 'x'));
    EXPECT_EQ(s.message.find(canary), std::string::npos);
    EXPECT_EQ(s.message.rfind(fakeGui + " " + shown + " xxx", 0), 0u);
    // A front end below directories named p and w, and a file path among
    // the words: paths are shown as they are, beside the masked route.
    const std::string below = dir + "/p/w";
    std::filesystem::create_directories(below);
    const std::string front = below + "/fakegui.py";
    ASSERT_EQ(symlink(fakeGui.c_str(), front.c_str()), 0);
    const std::string file = dir + "/w/p/file";
    s = Start(front.c_str(), "exit 1 " + route + " " + file + " /w/" + canary + " opt/P/" + canary);
    EXPECT_EQ(s.message, front + " exit 1 " + shown + " " + file + " /w/* opt/P/* name=T01 nr=3 (Exit code 1)");
}

// The front end gets the words of the parameter text split at spaces
// only: a tab, carriage return or line feed stays inside its argument, and
// inside the router password the route reader takes from it (up to the
// next "/H/", "/S/", "/P/" or "/W/", or the argument's end). Every text
// shows that password as "*", whole, whatever blank stands in it, right
// behind its marker or at its end; a space ends the argument and with it
// the password. The canary parts appear in no message.
TEST_F(RfcGui, RoutePasswordsAreMaskedWhateverBlankStandsInThem)
{
    const struct {
        const char *what;
        std::string parameters;
        std::string shown;
    } cases[] = {
        {"a tab inside", "-h /H/127.0.0.1/S/3299/P/Zq1x\tZq2x/H/app", "-h /H/127.0.0.1/S/3299/P/*/H/app"},
        {"a carriage return inside", "-h /H/127.0.0.1/S/3299/P/Zq1x\rZq2x/H/app", "-h /H/127.0.0.1/S/3299/P/*/H/app"},
        {"a line feed inside", "-h /H/127.0.0.1/S/3299/P/Zq1x\nZq2x/H/app", "-h /H/127.0.0.1/S/3299/P/*/H/app"},
        {"a /W/ part, a tab inside", "-h /H/127.0.0.1/S/3299/W/Zq1x\tZq2x/H/app", "-h /H/127.0.0.1/S/3299/W/*/H/app"},
        {"a /W/ part, a line feed inside", "-h /H/r/W/Zq1x\nZq2x", "-h /H/r/W/*"},
        {"a tab right behind the marker", "-h /H/r/P/\tZq2x/H/app", "-h /H/r/P/*/H/app"},
        {"blanks at its end", "-h /H/r/P/Zq1xZq2x\r\n", "-h /H/r/P/*"},
        {"a tab in front of the route", "-h\t/H/r/W/Zq2x\n/H/app", "-h\t/H/r/W/*/H/app"},
        {"lower case in a route", "-h /H/r/p/Zq1x\r\nZq2x/H/app", "-h /H/r/p/*/H/app"},
        {"a word that begins with the password part", "/P/Zq1x\tZq2x", "/P/*"},
        {"two hops, two passwords", "/H/r1/W/Zq1x\tZq2x/H/r2/P/\rZq2x/H/app", "/H/r1/W/*/H/r2/P/*/H/app"},
        {"a space ends the argument", "/H/r/P/Zq1x\tZq2x /H/app", "/H/r/P/* /H/app"},
        {"a space in front of it", "x /P/Zq1x\nZq2x", "x /P/*"},
    };
    const std::string missing = dir + "/missing";
    const std::string dump = dir + "/argv";
    std::string all;
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // What the front end gets: the words split at spaces only.
        Started s = Start(fakeGui.c_str(), "dump " + dump + " " + c.parameters);
        ASSERT_EQ(s.rc, 0) << s.message;
        std::string args;
        std::stringstream words(c.parameters);
        for (std::string w; std::getline(words, w, ' ');)
            if (!w.empty())
                args += w + '\0';
        EXPECT_NE(Slurp(dump).find(std::string("\0", 1) + args + "name=T01"), std::string::npos);
        // What the texts show.
        s = Start(missing.c_str(), c.parameters);
        EXPECT_EQ(s.rc, 1);
        EXPECT_EQ(s.message, "No such file or directory (" + missing + " " + c.shown + " name=T01 nr=3)");
        all += s.message;
        if (first) {  // the same text, for a front end that exits without a report
            s = Start(fakeGui.c_str(), "exit 1 " + c.parameters);
            EXPECT_EQ(s.message, Cmd("exit 1 " + c.shown) + " (Exit code 1)");
            all += s.message;
            first = false;
        }
        s = Start(fakeGui.c_str(), c.parameters + " " + std::string(300, 'x'));
        EXPECT_EQ(s.message.rfind(fakeGui + " " + c.shown + " xxx", 0), 0u) << s.message;
        all += s.message;
    }
    for (const char *canary : {"Zq1x", "Zq2x"})
        EXPECT_EQ(all.find(canary), std::string::npos) << canary << " in " << all;
}

TEST_F(RfcGui, SystemNameIsOnePathComponent)
{
    const std::string dump = dir + "/started";
    const char *bad[] = {"", ".", "..", "a/b", "../../tmp", "/"};
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        Started s = Start(fakeGui.c_str(), "dump " + dump, name, 1);
        EXPECT_EQ(s.rc, 1);
        EXPECT_EQ(s.message, "Invalid argument (" + Cmd("dump " + dump, name, 1) + ")");
        EXPECT_FALSE(Exists(dump));
    }
    Started s = Start(fakeGui.c_str(), "dump " + dump, nullptr, 1);
    EXPECT_EQ(s.rc, 1);
    EXPECT_FALSE(Exists(dump));
    // Without a program the front end is the system's own.
    s = Start(nullptr, "exit 1", "QZ7", 42);
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.message, "No such file or directory (/usr/sap/QZ7/SYS/exe/run/sapgui exit 1 name=QZ7 nr=42)");
}

// ---- the process around the starter ----

// Another child of the process is left for its owner to reap: one that has
// ended before the start and one that ends while the starter waits.
TEST_F(RfcGui, AnotherChildIsNotReaped)
{
    pid_t early = fork();
    ASSERT_GE(early, 0);
    if (early == 0)
        _exit(7);
    ASSERT_TRUE(WaitZombie(early));

    const std::string go = dir + "/go";
    pid_t during = fork();
    ASSERT_GE(during, 0);
    if (during == 0) {
        for (int i = 0; i < 6000 && access(go.c_str(), F_OK) != 0; i++)
            usleep(10000);
        _exit(9);
    }
    Started s = Start(fakeGui.c_str(), "release " + go + " " + std::to_string(during));
    ASSERT_EQ(s.rc, 0) << s.message;
    pid_t front = (pid_t)strtol(s.result.c_str(), nullptr, 16);
    ASSERT_GT(front, 0);
    // Starts that end in each way: exit code, time-out, and the collection
    // of the front end left running.
    EXPECT_EQ(Start(fakeGui.c_str(), "exit 2").message, Cmd("exit 2") + " (Exit code 2)");
    rfcgui_set_timeout(300);
    EXPECT_EQ(Start(fakeGui.c_str(), "silent").rc, 1);
    rfcgui_set_timeout(60000);
    ASSERT_EQ(kill(front, SIGKILL), 0);
    ASSERT_TRUE(WaitZombie(front));
    EXPECT_EQ(Start(fakeGui.c_str(), "exit 0").rc, 1);
    // The starter reaped its own front end...
    EXPECT_EQ(Children().count(front), 0u);
    // ...and neither of the others.
    int status = 0;
    EXPECT_EQ(waitpid(early, &status, WNOHANG), early);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(waitpid(during, &status, WNOHANG), during);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
}

volatile sig_atomic_t g_chld_count;
void CountChld(int)
{
    g_chld_count = g_chld_count + 1;
}

// Whatever the application does with the child-exit signal, the starter
// learns its front end's exit code, and the disposition and the mask are
// the application's again afterwards. A handler gets the signal of a child
// that ended meanwhile once the starter returns.
TEST_F(RfcGui, ChildExitSignalStaysTheApplications)
{
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
    };
    const Case cases[] = {
        {"default", SIG_DFL, 0},
        {"ignore", SIG_IGN, 0},
        {"no zombies", SIG_DFL, SA_NOCLDWAIT},
        {"handler", CountChld, SA_RESTART},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = c.handler;
        act.sa_flags = c.flags;
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);

        Started s = Start(fakeGui.c_str(), "exit 5");
        EXPECT_EQ(s.message, Cmd("exit 5") + " (Exit code 5)");

        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, c.handler);
        EXPECT_EQ(now.sa_flags & (SA_NOCLDWAIT | SA_RESTART), c.flags);
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_FALSE(sigismember(&mask, SIGCHLD));
    }

    // With the handler still installed: a child ends while the starter
    // waits; its signal reaches the handler when the starter returns.
    const std::string go = dir + "/go";
    pid_t during = fork();
    ASSERT_GE(during, 0);
    if (during == 0) {
        for (int i = 0; i < 6000 && access(go.c_str(), F_OK) != 0; i++)
            usleep(10000);
        _exit(0);
    }
    g_chld_count = 0;
    Started s = Start(fakeGui.c_str(), "release " + go + " " + std::to_string(during));
    int counted = g_chld_count;
    ASSERT_EQ(s.rc, 0) << s.message;
    EXPECT_GE(counted, 1);
    int status;
    EXPECT_EQ(waitpid(during, &status, WNOHANG), during);
    pid_t front = (pid_t)strtol(s.result.c_str(), nullptr, 16);
    ASSERT_GT(front, 0);
    kill(front, SIGKILL);
    sigaction(SIGCHLD, &saved, nullptr);
}

// Front ends left running are collected once ended, and only so many are
// kept at once; a start beyond that is refused before anything runs.
TEST_F(RfcGui, FrontEndsLeftRunningAreBoundedAndCollected)
{
    std::vector<pid_t> ours;
    Started s{0, "", ""};
    for (int i = 0; i <= RFC_GUI_MAX_RUNNING; i++) {
        s = Start(stayGui.c_str(), "");
        if (s.rc != 0)
            break;
        ours.push_back((pid_t)strtol(s.result.c_str(), nullptr, 16));
    }
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.message, stayGui + " name=T01 nr=3 (Too many front ends running)");
    EXPECT_EQ(rfcgui_running(), RFC_GUI_MAX_RUNNING);
    ASSERT_FALSE(ours.empty());

    pid_t gone = ours.back();
    ours.pop_back();
    ASSERT_EQ(kill(gone, SIGKILL), 0);
    ASSERT_TRUE(WaitZombie(gone));
    s = Start(stayGui.c_str(), "");
    EXPECT_EQ(s.rc, 0) << s.message;
    ours.push_back((pid_t)strtol(s.result.c_str(), nullptr, 16));
    EXPECT_EQ(Children().count(gone), 0u);

    for (pid_t p : ours)
        kill(p, SIGKILL);
    for (pid_t p : ours)
        WaitZombie(p);
    s = Start(fakeGui.c_str(), "exit 0");
    EXPECT_LE(rfcgui_running(), RFC_GUI_MAX_RUNNING - (int)ours.size());
    for (pid_t p : ours)
        EXPECT_EQ(Children().count(p), 0u);
}

std::string g_exit_marker;
pid_t g_test_pid;

// stdio buffers are empty when the child is made, and a child whose exec
// failed leaves by _exit: no exit handler of the test process runs in it.
TEST_F(RfcGui, FailedExecRunsNothingOfTheProcess)
{
    static bool registered = false;
    g_exit_marker = dir + "/exit-handler-ran";
    g_test_pid = getpid();
    if (!registered) {
        registered = true;
        atexit([] {
            if (getpid() != g_test_pid && !g_exit_marker.empty())
                close(open(g_exit_marker.c_str(), O_WRONLY | O_CREAT, 0600));
        });
    }
    const std::string held = dir + "/held";
    FILE *f = fopen(held.c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IOFBF, 4096);
    fputs("held once\n", f);
    EXPECT_EQ(Slurp(held), "");

    std::string missing = dir + "/missing";
    Started s = Start(missing.c_str(), "x");
    EXPECT_EQ(s.message, "No such file or directory (" + missing + " x name=T01 nr=3)");
    EXPECT_EQ(Slurp(held), "held once\n");
    fclose(f);
    EXPECT_EQ(Slurp(held), "held once\n");
    EXPECT_FALSE(Exists(g_exit_marker));
    g_exit_marker.clear();
}

// ---- the front end's side ----

// Runs `report` in a child whose standard output is a pipe: what it wrote,
// and whether standard output was closed afterwards.
struct Reported {
    std::string text;
    bool closed;
};
template <class F>
Reported RunReport(F report)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        close(p[1]);
        report();
        _exit(fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF ? 0 : 3);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::string PythonHexOfAllBytes()
{
    FILE *p = popen("python3 -c \"print('RFC_OK.' + bytes(range(256)).hex().upper())\"", "r");
    std::string out;
    char buf[1024];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

TEST(RfcGuiFrontEnd, WritesOneReportAndClosesOutput)
{
    static const unsigned char two[] = {0x0A, 0x1B};
    static unsigned char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (unsigned char)i;
    struct Case {
        const char *name;
        void (*report)();
        std::string want;
    };
    const Case cases[] = {
        {"two bytes", [] { RfcGuiOK(two, 2); }, "RFC_OK.0A1B\n"},
        {"no data", [] { RfcGuiOK(nullptr, 0); }, "RFC_OK\n"},
        {"length 0", [] { RfcGuiOK(two, 0); }, "RFC_OK\n"},
        {"every byte", [] { RfcGuiOK(all, 256); }, PythonHexOfAllBytes()},
        {"error", [] { RfcGuiError("no %s%n here"); }, "RFC_ERROR=no %s%n here\n"},
        {"error null", [] { RfcGuiError(nullptr); }, "RFC_ERROR=internal sapgui error.\n"},
        {"printf", [] { RfcGuiPrintf(stdout, "RFC_OK.%02X%s\n", 0xAB, "CD"); }, "RFC_OK.ABCD\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.want.empty());
        Reported r = RunReport(c.report);
        EXPECT_EQ(r.text, c.want);
        EXPECT_TRUE(r.closed);
    }
    // The report reads back as the starter reads it.
    Reported r = RunReport([] { RfcGuiOK(two, 2); });
    char message[RFC_GUI_MESSAGE_SIZE] = "?", result[RFC_GUI_RESULT_SIZE] = "";
    EXPECT_EQ(scanGuiPipe(message, result, r.text.data()), 0);
    EXPECT_STREQ(result, "0A1B");

    char buffer[9] = "xxxxxxxx";
    EXPECT_EQ(RfcQueryGui(buffer), 1);
    EXPECT_EQ(std::string(buffer, 9), std::string("sapgui\0x\0", 9));
    EXPECT_EQ(RfcRegisterGui(), 0);
}

// ---- route passwords of a connect string ----

TEST(RfcGuiRoute, FirstPasswordPartMovesToTheRoutesEnd)
{
    struct Case {
        const char *in;
        int rc;
        const char *out;
    };
    const std::string fits = "/P/" + std::string(28, 'p');   // 31 characters
    const std::string over = "/P/" + std::string(29, 'p');   // 32: refused
    const std::string in_fits = "/H/gw" + fits + "/H/host/S/3200 x";
    const std::string out_fits = "/H/gw/H/host/S/3200" + fits + " x";
    const std::string in_over = "/H/gw" + over + "/H/host/S/3200 x";
    const Case cases[] = {
        {"/H/gw/P/pw/H/host/S/3200 -user x", 0, "/H/gw/H/host/S/3200/P/pw -user x"},
        {"/H/gw/P/pw/H/host/S/3200", 0, "/H/gw/H/host/S/3200/P/pw"},
        {"/H/a/P/one/H/b/P/two/H/c x", 0, "/H/a/H/b/P/two/H/c/P/one x"},
        {"/H/gw/P//H/host x", 0, "/H/gw/H/host/P/ x"},
        {"/H/host/S/3200/P/pw x", 0, "/H/host/S/3200/P/pw x"},  // already last
        {"/H/host/S/3200 x", 0, "/H/host/S/3200 x"},
        {"", 0, ""},
        {in_fits.c_str(), 0, out_fits.c_str()},
        {in_over.c_str(), -1, in_over.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> s(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(rfcgui_move_ppart(s.data()), c.rc);
        EXPECT_STREQ(s.data(), c.out);
    }
    EXPECT_EQ(rfcgui_move_ppart(nullptr), 0);
}

}  // namespace
