// System queries and the two process-ending routines.
#include "sys.h"
#include "fxassert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Gives each test a fresh directory of its own, so that runs side by side do not collide on file
// names.
class SysTest : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/fxsysXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so a test that creates another name must add it
        // here.
        for (char const* n : {"/file", "/fifo", "/sock"})
            ::unlink((dir + n).c_str());
        rmdir(dir.c_str());
    }
};

TEST_F(SysTest, FileKinds)
{
    std::string file = dir + "/file", fifo = dir + "/fifo", sock = dir + "/sock", missing = dir + "/none";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below includes the terminating NUL.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // Binding is what creates the socket's entry in the file system.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string path;
        bool regular, socket, fifo, chr;
    };
    // At most one kind is true for each path; a missing path and a directory answer false to all
    // four.
    Case const cases[] = {
        {file, true, false, false, false},
        {fifo, false, false, true, false},
        {sock, false, true, false, false},
        {"/dev/null", false, false, false, true},
        {missing, false, false, false, false},
        {dir, false, false, false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Sys::isRegularFile(c.path.c_str()), c.regular) << c.path;
        EXPECT_EQ(Sys::isSocketFile(c.path.c_str()), c.socket) << c.path;
        EXPECT_EQ(Sys::isFIFOFile(c.path.c_str()), c.fifo) << c.path;
        EXPECT_EQ(Sys::isCharSpecialFile(c.path.c_str()), c.chr) << c.path;
    }
    struct stat sb;
    EXPECT_TRUE(Sys::isCharSpecialFile("/dev/null", sb));
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // An unnamed pipe counts as a FIFO when asked by descriptor. The socket and the invalid
    // descriptor -1 both answer false.
    EXPECT_TRUE(Sys::isFIFOFile(p[0]));
    EXPECT_FALSE(Sys::isFIFOFile(s));
    EXPECT_FALSE(Sys::isFIFOFile(-1));
    close(p[0]);
    close(p[1]);
    close(s);
}

TEST(Sys, OpenMaxAndSetenv)
{
    EXPECT_EQ(Sys::getOpenMax(), sysconf(_SC_OPEN_MAX));
    EXPECT_EQ(Sys::setenv("TARVEX_SYS_TEST", "one"), 0);
    // The second call shows that an existing value is replaced.
    EXPECT_EQ(Sys::setenv("TARVEX_SYS_TEST", "two"), 0);
    EXPECT_STREQ(getenv("TARVEX_SYS_TEST"), "two");
    unsetenv("TARVEX_SYS_TEST");
}

TEST(FxAssertDeathTest, ExactTextsAndEndings)
{
    // The anchors pin the whole error output, so extra text before or after the message fails too.
    EXPECT_EXIT(_fxassert("Str::head: Invalid size", "str.cpp", 42), testing::KilledBySignal(SIGABRT),
                "^Assertion failed \"Str::head: Invalid size\", file \"str\\.cpp\" line 42\\.\n$");
    // Unlike the assertion, this ends by a normal exit with status 255, not by a signal, and the
    // newline is added to the caller's format.
    EXPECT_EXIT(fxFatal("Dispatcher: select: %s", "Bad things"), testing::ExitedWithCode(255),
                "^Dispatcher: select: Bad things\n$");
}

} // namespace
