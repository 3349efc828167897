// The system-log utility, read back from a /dev/log socket of our own inside
// a private mount namespace (skipped where one cannot be made).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "syslogutil.h"

namespace {

// Sends log messages from a forked child that has its own /dev and checks each datagram as it
// arrives there. The child binds its socket before the first log call and reads one message after
// each logging step, so calls and reads must stay paired. Its exit status carries the verdict: 0
// for a pass, 1 for a mismatch, this value for a skip. The second test checks facility names
// without a socket.
int const skipStatus = 77;

std::string nextMessage(int s)
{
    char buf[2048];
    ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, (size_t) n) : std::string("<none>");
}

bool expect(std::string const& msg, std::string const& pri, std::string const& tail)
{
    // The size test keeps the subtraction from wrapping when msg is shorter than tail.
    bool ok = msg.rfind(pri, 0) == 0 && msg.size() >= tail.size()
        && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0;
    if (!ok)
        fprintf(stderr, "got \"%s\", wanted %s ... %s\n", msg.c_str(), pri.c_str(), tail.c_str());
    return ok;
}

// Runs in a child: returns the exit status.
int child()
{
    // Propagation is made private before tmpfs covers /dev; otherwise the mount could spread
    // outside this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
        return skipStatus;
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, "/dev/log");
    if (bind(s, (struct sockaddr*) &sun, sizeof(sun)) != 0)
        return skipStatus;
    std::string pid = "[" + std::to_string(getpid()) + "]: ";
    bool ok = true;
    // Before any set-up: the system's default identity, the daemon facility.
    logInfo("first %d", 1);
    ok &= expect(nextMessage(s), "<" + std::to_string(LOG_DAEMON | LOG_INFO) + ">", ": first 1");
    Syslog::setLogFacility("LOCAL3");
    Syslog::setupLogging("tarvextest");
    logWarning("w %s", "two");
    // LOG_LOCAL3 is 152 and LOG_WARNING is 4, so the message must start with "<156>".
    ok &= expect(nextMessage(s), "<" + std::to_string(LOG_LOCAL3 | LOG_WARNING) + ">", "tarvextest" + pid + "w two");
    Syslog::setLogFacility("kernel");
    // The rejected name is itself logged, still under LOCAL3: a failed call must keep the old
    // facility.
    ok &= expect(nextMessage(s), "<" + std::to_string(LOG_LOCAL3 | LOG_ERR) + ">",
        "tarvextest" + pid + "Unknown syslog facility name \"kernel\"");
    logNotice("n");
    ok &= expect(nextMessage(s), "<" + std::to_string(LOG_LOCAL3 | LOG_NOTICE) + ">", pid + "n");
    logDebug("d");
    ok &= expect(nextMessage(s), "<" + std::to_string(LOG_LOCAL3 | LOG_DEBUG) + ">", pid + "d");
    logError("e");
    ok &= expect(nextMessage(s), "<" + std::to_string(LOG_LOCAL3 | LOG_ERR) + ">", pid + "e");
    Syslog::closeLogging();
    return ok ? 0 : 1;
}

} // namespace

TEST(Syslog, FacilitiesPrioritiesAndIdentity)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit keeps the child from running the remaining tests or flushing inherited stdio buffers.
    if (pid == 0)
        _exit(child());
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skipStatus)
        GTEST_SKIP() << "no private mount namespace here (unshare or mount not permitted)";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Syslog, FacilityNames)
{
    int f = -1;
    EXPECT_TRUE(cvtFacility("LOCAL3", f));
    EXPECT_EQ(LOG_LOCAL3, f);
    EXPECT_TRUE(cvtFacility("uucp", f));
    EXPECT_EQ(LOG_UUCP, f);
    // Reset so that the last check shows a failed lookup leaves f untouched.
    f = -1;
    EXPECT_FALSE(cvtFacility("kernel", f));
    EXPECT_EQ(-1, f);
    EXPECT_EQ(std::string("DurIdi"), std::string(Syslog::appName));
    EXPECT_EQ(LOG_DAEMON, Syslog::facility);
}
