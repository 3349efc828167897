// Blocking reads and writes through nested dispatch passes.
#include "ioblocker.h"
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Fires a few times (re-arming itself like a poll timer), then acts.
struct Ticker : IOHandler {
    int ticks = 0, needed;
    std::function<void()> act;
    Ticker(int n, std::function<void()> a) : needed(n), act(std::move(a)) {}
    void timerExpired(long, long) override
    {
        if (++ticks < needed)
            Dispatcher::instance().startTimer(0, 1000, this);
        else
            act();
    }
};

struct Guard : IOHandler {
    bool fired = false;
    Guard() { Dispatcher::instance().startTimer(20, 0, this); }
    ~Guard() override { Dispatcher::instance().stopTimer(this); }
    void timerExpired(long, long) override { fired = true; }
};

class IOBlockerTest : public testing::Test {
protected:
    int fds[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

TEST_F(IOBlockerTest, ReadReturnsDataAfterOtherTimersRan)
{
    Ticker feeder(5, [this] { EXPECT_EQ(::write(fds[1], "payload", 7), 7); });
    Dispatcher::instance().startTimer(0, 1000, &feeder);
    char buf[32];
    int n = IOBlocker::read(fds[0], buf, sizeof buf);
    EXPECT_EQ(feeder.ticks, 5);            // the loop ran while the read waited
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::string(buf, 7), "payload");
    EXPECT_EQ(Dispatcher::instance().handler(fds[0], Dispatcher::ReadMask), nullptr);
}

TEST_F(IOBlockerTest, ReadAtEndOfFile)
{
    Ticker closer(1, [this] {
        close(fds[1]);
        fds[1] = -1;
    });
    Dispatcher::instance().startTimer(0, 0, &closer);
    char buf[8];
    EXPECT_EQ(IOBlocker::read(fds[0], buf, sizeof buf), 0);
}

TEST_F(IOBlockerTest, DescriptorClosedWhileWaiting)
{
    Guard guard;
    Ticker closer(2, [this] {
        close(fds[0]);
    });
    Dispatcher::instance().startTimer(0, 0, &closer);
    char buf[8];
    errno = 0;
    EXPECT_EQ(IOBlocker::read(fds[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(guard.fired);             // answered at once, not at the next event
    EXPECT_EQ(Dispatcher::instance().handler(fds[0], Dispatcher::ReadMask), nullptr);
    fds[0] = -1;
}

TEST_F(IOBlockerTest, NegativeDescriptorFailsAtOnce)
{
    Guard guard;
    char buf[8];
    errno = 0;
    EXPECT_EQ(IOBlocker::read(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(guard.fired);             // no pass waited for it
}

TEST_F(IOBlockerTest, ReadErrorKeepsItsErrno)
{
    // A directory descriptor is always readable for select() and its read
    // fails with EISDIR; a timer of the same pass changes errno afterwards.
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    struct Clobber : IOHandler {
        void timerExpired(long, long) override { errno = ENOENT; }
    } clobber;
    Dispatcher::instance().startTimer(0, 0, &clobber);
    char buf[8];
    EXPECT_EQ(IOBlocker::read(dir, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EISDIR);
    close(dir);
}

TEST_F(IOBlockerTest, NestedReadsOnTwoDescriptors)
{
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    std::string inner;
    // While the outer read waits on fds[0], a timer starts a second blocking
    // read on other[0]; a later timer feeds both.
    Ticker feeder(3, [&] {
        EXPECT_EQ(::write(other[1], "inner", 5), 5);
        EXPECT_EQ(::write(fds[1], "outer", 5), 5);
    });
    Ticker reader(1, [&] {
        Dispatcher::instance().startTimer(0, 1000, &feeder);
        char buf[16];
        int n = IOBlocker::read(other[0], buf, sizeof buf);
        inner.assign(buf, n > 0 ? n : 0);
    });
    Dispatcher::instance().startTimer(0, 0, &reader);
    char buf[16];
    int n = IOBlocker::read(fds[0], buf, sizeof buf);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), "outer");
    EXPECT_EQ(inner, "inner");
    close(other[0]);
    close(other[1]);
}

// Drains a socket while a blocking write fills it.
struct Drain : IOHandler {
    std::string got;
    int inputReady(int fd) override
    {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, size_t(n));
        return 0;
    }
};

TEST(IOBlocker, WriteOfMoreThanTheSocketHolds)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7 + i / 4096);
    Drain drain;
    Dispatcher::instance().link(sv[1], Dispatcher::ReadMask, &drain);
    EXPECT_EQ(IOBlocker::write(sv[0], data.data(), u_int(data.size())), int(data.size()));
    while (drain.got.size() < data.size())
        Dispatcher::instance().dispatch();
    Dispatcher::instance().unlink(sv[1]);
    EXPECT_TRUE(drain.got == data);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
