// Blocking reads through nested dispatch passes.
#include "ioblocker.h"
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

struct Writer : IOHandler {
    int fd;
    std::string text;
    bool fired = false;
    Writer(int f, std::string t) : fd(f), text(std::move(t)) {}
    void timerExpired(long, long) override
    {
        fired = true;
        EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    }
};

TEST(IOBlocker, ReadWaitsForATimerToFeedThePipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Writer w(fds[1], "payload");
    Dispatcher::instance().startTimer(0, 1000, &w);
    char buf[32];
    int n = IOBlocker::read(fds[0], buf, sizeof buf);
    EXPECT_TRUE(w.fired);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::string(buf, 7), "payload");
    EXPECT_EQ(Dispatcher::instance().handler(fds[0], Dispatcher::ReadMask), nullptr);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
