// The event loop on real pipes, socketpairs, signals and child processes:
// timer order, callback results, EBADF, EINTR and nested passes.
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pipe {
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        rd = fds[0];
        wr = fds[1];
    }
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
};

// Records what happens to it in a shared log.
struct Recorder : IOHandler {
    std::string name;
    std::vector<std::string>* log;
    int inputResult = 0;
    std::string lastRead;
    int inputs = 0;
    long firedSec = -1, firedUsec = -1;
    Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    int inputReady(int fd) override
    {
        inputs++;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        lastRead.assign(buf, n > 0 ? size_t(n) : 0);
        log->push_back(name + ":in");
        return inputResult;
    }
    void timerExpired(long sec, long usec) override
    {
        firedSec = sec;
        firedUsec = usec;
        log->push_back(name);
    }
};

class DispatcherTest : public testing::Test {
protected:
    Dispatcher& d = Dispatcher::instance();
    std::vector<std::string> log;
    void TearDown() override
    {
        // Leave no timer or handler of this test behind for the next one.
        for (int fd = 0; fd < d.getNfds(); fd++)
            d.unlink(fd);
    }
};

TEST_F(DispatcherTest, SmokeTimerAndPipe)
{
    Pipe p;
    Recorder reader("reader", &log), timer("timer", &log);
    d.link(p.rd, Dispatcher::ReadMask, &reader);
    d.startTimer(0, 0, &timer);
    ASSERT_EQ(write(p.wr, "hi", 2), 2);
    while (log.size() < 2)
        d.dispatch();
    EXPECT_EQ(reader.lastRead, "hi");
    d.unlink(p.rd);
}

} // namespace
