// The event loop on real pipes, socketpairs, signals and child processes:
// timer order, callback results, EBADF, EINTR and nested passes.
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

// Records what happens to it in a shared log; reads at most what is there.
struct Recorder : IOHandler {
    std::string name;
    std::vector<std::string>* log;
    int inputResult = 0;
    bool readData = true;
    std::string lastRead;
    int inputs = 0, outputs = 0, exceptions = 0, fired = 0;
    long firedSec = -1, firedUsec = -1;
    Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    int inputReady(int fd) override
    {
        inputs++;
        if (readData) {
            char buf[64];
            ssize_t n = ::read(fd, buf, sizeof buf);
            lastRead.assign(buf, n > 0 ? size_t(n) : 0);
        }
        log->push_back(name + ":in");
        return inputResult;
    }
    int outputReady(int) override
    {
        outputs++;
        log->push_back(name + ":out");
        return 0;
    }
    int exceptionRaised(int) override
    {
        exceptions++;
        return 0;
    }
    void timerExpired(long sec, long usec) override
    {
        fired++;
        firedSec = sec;
        firedUsec = usec;
        log->push_back(name);
    }
};

class DispatcherTest : public testing::Test {
protected:
    Dispatcher& d = Dispatcher::instance();
    std::vector<std::string> log;

    // Runs passes until the handler's timer has fired; a generous guard
    // timer keeps a broken loop from hanging the suite.
    void runUntilFired(Recorder& r, int times = 1)
    {
        Recorder guard("guard", &log);
        d.startTimer(20, 0, &guard);
        while (r.fired < times && guard.fired == 0)
            d.dispatch();
        d.stopTimer(&guard);
        ASSERT_EQ(guard.fired, 0) << "the loop did not deliver in time";
    }
    // Lets every timer armed so far fire: a sentinel armed last goes after
    // them all.
    void drainTimers()
    {
        Recorder sentinel("sentinel", &log);
        d.startTimer(0, 20000, &sentinel);
        runUntilFired(sentinel);
        log.pop_back();
    }
    void TearDown() override
    {
        for (int fd = 0; fd < d.getNfds(); fd++)
            d.unlink(fd);
    }
};

// ---- time values and the timer queue ------------------------------------

TEST(Timeval, ArithmeticNormalises)
{
    struct Case {
        timeval a, b, sum, diff;
    };
    Case const cases[] = {
        {{1, 600000}, {2, 500000}, {4, 100000}, {-1, 100000}},
        {{5, 0}, {0, 1}, {5, 1}, {4, 999999}},
        {{0, 999999}, {0, 1}, {1, 0}, {0, 999998}},
        {{3, -200000}, {0, 0}, {2, 800000}, {2, 800000}},
        {{2, 1500000}, {0, 0}, {3, 500000}, {3, 500000}},
    };
    for (auto const& c : cases) {
        timeval s = c.a + c.b, d = c.a - c.b;
        EXPECT_EQ(s.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(s.tv_usec, c.sum.tv_usec);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
    }
    EXPECT_TRUE((timeval{1, 5}) > (timeval{1, 4}));
    EXPECT_TRUE((timeval{1, 5}) < (timeval{2, 0}));
    EXPECT_FALSE((timeval{1, 5}) < (timeval{1, 5}));
    EXPECT_FALSE((timeval{1, 5}) > (timeval{1, 5}));
}

TEST(TimerQueue, OrderingTable)
{
    struct Arm {
        char const* name;
        long at;     // microseconds
    };
    struct Case {
        char const* what;
        std::vector<Arm> arms;
        std::vector<std::string> order;
    };
    std::vector<Case> const cases = {
        {"ascending", {{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b", "c"}},
        {"descending", {{"c", 3}, {"b", 2}, {"a", 1}}, {"a", "b", "c"}},
        {"mixed", {{"b", 20}, {"d", 40}, {"a", 10}, {"c", 30}}, {"a", "b", "c", "d"}},
        {"equal to the first goes after it", {{"a", 5}, {"b", 5}}, {"a", "b"}},
        {"later equal ones go right after the first",
         {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}}, {"a", "d", "c", "b"}},
        {"equal to a later entry goes before it", {{"a", 1}, {"b", 9}, {"c", 9}}, {"a", "c", "b"}},
        {"earlier than the first becomes first", {{"b", 5}, {"a", 4}, {"x", 4}}, {"a", "x", "b"}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> log;
        std::vector<Recorder*> handlers;
        TimerQueue q;
        for (auto const& a : c.arms) {
            handlers.push_back(new Recorder(a.name, &log));
            q.insert(timeval{100, a.at}, handlers.back());
        }
        q.expire(timeval{101, 0});
        EXPECT_EQ(log, c.order) << c.what;
        EXPECT_TRUE(q.isEmpty());
        for (Recorder* r : handlers)
            delete r;
    }
}

TEST(TimerQueue, TwoTimersOfOneHandlerAndTheDueRule)
{
    std::vector<std::string> log;
    Recorder h("h", &log), other("other", &log);
    TimerQueue q;
    q.insert(timeval{10, 0}, &h);
    q.insert(timeval{20, 0}, &h);
    q.insert(timeval{15, 0}, &other);
    q.remove(&h);                          // the earlier one only
    q.expire(timeval{15, 0});              // due exactly now: not yet
    EXPECT_TRUE(log.empty());
    q.expire(timeval{15, 1});
    EXPECT_EQ(log, (std::vector<std::string>{"other"}));
    EXPECT_EQ(other.firedSec, 15);         // the time of the pass
    EXPECT_EQ(other.firedUsec, 1);
    q.expire(timeval{30, 0});
    EXPECT_EQ(log, (std::vector<std::string>{"other", "h"}));
    EXPECT_TRUE(q.isEmpty());

    // Two entries of one handler both fire.
    q.insert(timeval{1, 0}, &h);
    q.insert(timeval{1, 0}, &h);
    q.expire(timeval{2, 0});
    EXPECT_EQ(h.fired, 3);
}

// ---- timers through the loop --------------------------------------------

TEST_F(DispatcherTest, TimersOfOneHandlerAndStopTimer)
{
    Recorder h("h", &log);
    d.startTimer(0, 1000, &h);
    d.startTimer(0, 0, &h);
    d.stopTimer(&h);                       // removes the (0, 0) entry
    drainTimers();
    EXPECT_EQ(h.fired, 1);

    d.startTimer(0, 0, &h);
    d.startTimer(0, 0, &h);
    drainTimers();
    EXPECT_EQ(h.fired, 3);
}

// Re-arms itself from its callback.
struct Rearm : IOHandler {
    int fired = 0, limit;
    explicit Rearm(int l) : limit(l) {}
    void timerExpired(long, long) override
    {
        if (++fired < limit)
            Dispatcher::instance().startTimer(0, 0, this);
    }
};

TEST_F(DispatcherTest, TimerArmedInItsCallbackFiresInALaterPass)
{
    Rearm r(3);
    timeval armed;
    gettimeofday(&armed, nullptr);
    d.startTimer(0, 0, &r);
    Recorder probe("probe", &log);
    d.startTimer(0, 0, &probe);
    while (r.fired == 0)
        d.dispatch();
    EXPECT_EQ(r.fired, 1);                 // not again in the same pass
    EXPECT_TRUE((timeval{probe.firedSec, probe.firedUsec}) > armed);
    d.dispatch();
    EXPECT_EQ(r.fired, 2);
    d.dispatch();
    EXPECT_EQ(r.fired, 3);
}

// ---- descriptors --------------------------------------------------------

TEST_F(DispatcherTest, PositiveResultCallsAgainWithoutSelect)
{
    Pipe p;
    Recorder h("h", &log);
    h.inputResult = 1;
    d.link(p.rd, Dispatcher::ReadMask, &h);
    ASSERT_EQ(write(p.wr, "x", 1), 1);
    EXPECT_TRUE(d.dispatch());
    EXPECT_EQ(h.inputs, 1);
    // The pipe is empty now: only the ready-again mark brings the call.
    h.readData = false;
    h.inputResult = 0;
    EXPECT_TRUE(d.dispatch());
    EXPECT_EQ(h.inputs, 2);
    // 0 means: wait for select() again.
    long sec = 0, usec = 20000;
    EXPECT_FALSE(d.dispatch(sec, usec));
    EXPECT_EQ(h.inputs, 2);
    EXPECT_EQ(sec, 0);
    EXPECT_EQ(usec, 0);
}

TEST_F(DispatcherTest, SetReadyNeedsAHandler)
{
    Pipe p;
    Recorder h("h", &log);
    h.readData = false;
    EXPECT_FALSE(d.setReady(p.rd, Dispatcher::ReadMask));
    d.link(p.rd, Dispatcher::ReadMask, &h);
    EXPECT_TRUE(d.setReady(p.rd, Dispatcher::ReadMask));
    EXPECT_FALSE(d.setReady(p.rd, Dispatcher::WriteMask));
    EXPECT_TRUE(d.dispatch());
    EXPECT_EQ(h.inputs, 1);
}

TEST_F(DispatcherTest, ReadyAgainMarkDiesWithItsHandler)
{
    Pipe p;
    Recorder first("first", &log), second("second", &log);
    first.inputResult = 1;
    d.link(p.rd, Dispatcher::ReadMask, &first);
    ASSERT_EQ(write(p.wr, "x", 1), 1);
    d.dispatch();
    ASSERT_EQ(first.inputs, 1);
    d.unlink(p.rd);
    second.readData = false;               // must not be called: nothing to read
    d.link(p.rd, Dispatcher::ReadMask, &second);
    drainTimers();
    EXPECT_EQ(second.inputs, 0);
}

TEST_F(DispatcherTest, NegativeResultDetachesAllThreeHandlers)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder h("h", &log), w("w", &log), e("e", &log);
    h.inputResult = -1;
    d.link(sv[0], Dispatcher::ReadMask, &h);
    d.link(sv[0], Dispatcher::WriteMask, &w);
    d.link(sv[0], Dispatcher::ExceptMask, &e);
    EXPECT_EQ(d.handler(sv[0], Dispatcher::WriteMask), &w);
    ASSERT_EQ(write(sv[1], "bye", 3), 3);
    EXPECT_TRUE(d.dispatch());
    EXPECT_EQ(h.lastRead, "bye");
    EXPECT_EQ(w.outputs, 0);               // gone before its turn in the same pass
    EXPECT_EQ(d.handler(sv[0], Dispatcher::ReadMask), nullptr);
    EXPECT_EQ(d.handler(sv[0], Dispatcher::WriteMask), nullptr);
    EXPECT_EQ(d.handler(sv[0], Dispatcher::ExceptMask), nullptr);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(DispatcherTest, DetachingTheHighestLowersNfds)
{
    Pipe a, b, c;
    ASSERT_LT(a.rd, b.rd);
    ASSERT_LT(b.rd, c.rd);
    Recorder h("h", &log);
    int before = d.getNfds();
    ASSERT_LE(before, a.rd);
    d.link(a.rd, Dispatcher::ReadMask, &h);
    d.link(b.wr, Dispatcher::WriteMask, &h);
    d.link(c.rd, Dispatcher::ExceptMask, &h);
    EXPECT_EQ(d.getNfds(), c.rd + 1);
    d.unlink(a.rd);
    EXPECT_EQ(d.getNfds(), c.rd + 1);
    d.unlink(c.rd);
    EXPECT_EQ(d.getNfds(), b.wr + 1);
    d.unlink(b.wr);
    EXPECT_EQ(d.getNfds(), before);
    d.link(-1, Dispatcher::ReadMask, &h);  // ignored
    EXPECT_EQ(d.getNfds(), before);
}

TEST_F(DispatcherTest, EbadfDetachesTheClosedDescriptorOnly)
{
    Pipe good;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Recorder bad("bad", &log), ok("ok", &log), guard("guard", &log);
    d.link(fds[0], Dispatcher::ReadMask, &bad);
    d.link(good.rd, Dispatcher::ReadMask, &ok);
    close(fds[0]);
    close(fds[1]);
    d.startTimer(20, 0, &guard);
    d.dispatch();                          // the pass ends after the check
    d.stopTimer(&guard);
    EXPECT_EQ(guard.fired, 0);
    EXPECT_EQ(bad.inputs, 0);
    EXPECT_EQ(d.handler(fds[0], Dispatcher::ReadMask), nullptr);
    EXPECT_EQ(d.handler(good.rd, Dispatcher::ReadMask), &ok);
    ASSERT_EQ(write(good.wr, "still", 5), 5);
    d.dispatch();
    EXPECT_EQ(ok.lastRead, "still");
}

// ---- signals, nesting, children ------------------------------------------

volatile sig_atomic_t usr1Count = 0;
void onUsr1(int)
{
    usr1Count = usr1Count + 1;
}

TEST_F(DispatcherTest, EintrFromARealSignalRepeatsTheWait)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onUsr1;               // no SA_RESTART: select() fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    usr1Count = 0;
    Pipe p;
    Recorder h("h", &log);
    d.link(p.rd, Dispatcher::ReadMask, &h);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(100000);                    // let the parent reach select()
        kill(getppid(), SIGUSR1);
        usleep(100000);
        ssize_t n = write(p.wr, "after", 5);
        _exit(n == 5 ? 0 : 1);
    }
    long sec = 30, usec = 0;
    EXPECT_TRUE(d.dispatch(sec, usec));    // one pass, across the signal
    EXPECT_EQ(usr1Count, 1);
    EXPECT_EQ(h.lastRead, "after");
    EXPECT_TRUE(sec < 30);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    sigaction(SIGUSR1, &old, nullptr);
}

// A timer callback that runs passes of its own until its inner timer fired.
struct Nester : IOHandler {
    std::vector<std::string>* log;
    Recorder* inner;
    int pipeFd;
    explicit Nester(std::vector<std::string>* l, Recorder* i, int fd) : log(l), inner(i), pipeFd(fd) {}
    void timerExpired(long, long) override
    {
        log->push_back("outer:start");
        Dispatcher::instance().startTimer(0, 0, inner);
        EXPECT_EQ(::write(pipeFd, "n", 1), 1);
        while (inner->fired == 0)
            Dispatcher::instance().dispatch();
        log->push_back("outer:end");
    }
};

TEST_F(DispatcherTest, NestedDispatchFromATimerCallback)
{
    Pipe p;
    Recorder inner("inner", &log), due("due", &log), reader("reader", &log);
    Nester outer(&log, &inner, p.wr);
    d.link(p.rd, Dispatcher::ReadMask, &reader);
    d.startTimer(0, 0, &outer);
    d.startTimer(0, 1, &due);
    usleep(2000);                          // both due by the first pass
    d.dispatch();
    // The second due timer and the descriptor were served inside the outer
    // callback; nothing fired twice.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "outer:start");
    EXPECT_EQ(log.back(), "outer:end");
    EXPECT_EQ(due.fired, 1);
    EXPECT_EQ(inner.fired, 1);
    EXPECT_EQ(reader.lastRead, "n");
    drainTimers();
    EXPECT_EQ(due.fired, 1);
}

struct ChildWatcher : IOHandler {
    int pid = -1, status = -1;
    void childStatus(int p, int s) override
    {
        pid = p;
        status = s;
    }
};

TEST_F(DispatcherTest, ChildStatusIsDelivered)
{
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(50000);
        _exit(3);
    }
    ChildWatcher w;
    Recorder guard("guard", &log);
    d.startChild(child, &w);
    d.startTimer(20, 0, &guard);
    while (w.pid == -1 && guard.fired == 0)
        d.dispatch();
    d.stopTimer(&guard);
    EXPECT_EQ(guard.fired, 0);
    EXPECT_EQ(w.pid, child);
    ASSERT_TRUE(WIFEXITED(w.status));
    EXPECT_EQ(WEXITSTATUS(w.status), 3);

    // stopChild forgets a watch; the ended child is still reaped.
    ChildWatcher forgotten;
    d.startChild(12345678, &forgotten);
    d.stopChild(&forgotten);
    drainTimers();
    EXPECT_EQ(forgotten.pid, -1);
}

// Only the children asked for are reaped. A child that another part of the
// program waits for itself (a conversion command of the type rules, a
// program the RFC library started) keeps its exit status for that wait,
// even when it ends while a watched child is being waited for. A child
// whose watch was given up is still reaped, so that it leaves no zombie.
TEST_F(DispatcherTest, OnlyWatchedChildrenAreReaped)
{
    fflush(nullptr);
    pid_t converter = fork();
    ASSERT_GE(converter, 0);
    if (converter == 0)
        _exit(7);
    siginfo_t si;           // until it has ended; it stays to be reaped
    while (waitid(P_PID, id_t(converter), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    pid_t watched = fork();
    ASSERT_GE(watched, 0);
    if (watched == 0) {
        usleep(50000);
        _exit(3);
    }
    ChildWatcher w;
    Recorder guard("guard", &log);
    d.startChild(watched, &w);
    d.startTimer(20, 0, &guard);
    while (w.pid == -1 && guard.fired == 0)
        d.dispatch();
    d.stopTimer(&guard);
    EXPECT_EQ(w.pid, watched);
    int status = -1;
    EXPECT_EQ(waitpid(converter, &status, WNOHANG), converter) << "the converter's status was taken";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);

    pid_t forgottenChild = fork();
    ASSERT_GE(forgottenChild, 0);
    if (forgottenChild == 0) {
        usleep(50000);
        _exit(5);
    }
    ChildWatcher forgotten;
    d.startChild(forgottenChild, &forgotten);
    d.stopChild(&forgotten);
    bool reaped = false;
    for (int i = 0; i < 1000 && !reaped; i++) {
        drainTimers();
        si.si_pid = 0;
        reaped = waitid(P_PID, id_t(forgottenChild), &si, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    }
    EXPECT_TRUE(reaped) << "a child whose watch was given up stays a zombie";
    EXPECT_EQ(forgotten.pid, -1);
    waitpid(forgottenChild, nullptr, WNOHANG);
}

// Lets a watched child end at one of two awkward moments of a pass: after
// the pass looked for ended children but before it set up its SIGCHLD
// handler (in anyReady), or after it decided to wait (in calculateTimeout).
struct RacingDispatcher : Dispatcher {
    bool inAnyReady = true;
    int releaseFd = -1;         // closing it lets the child end
    pid_t child = -1;
    mutable bool released = false;

    void release() const
    {
        if (released)
            return;
        released = true;
        close(releaseFd);
        siginfo_t si;           // until it has ended; it stays to be reaped
        while (waitid(P_PID, id_t(child), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    bool anyReady() override
    {
        bool r = Dispatcher::anyReady();
        if (inAnyReady)
            release();
        return r;
    }
    timeval* calculateTimeout(timeval* howlong, timeval& storage) const override
    {
        if (!inAnyReady)
            release();
        return Dispatcher::calculateTimeout(howlong, storage);
    }
};

TEST(Dispatcher, ChildEndingJustBeforeTheWaitIsDeliveredInThatPass)
{
    Dispatcher* saved = &Dispatcher::instance();
    for (bool inAnyReady : {true, false}) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char c;
            close(go[1]);
            while (read(go[0], &c, 1) > 0) {
            }
            _exit(4);
        }
        close(go[0]);
        std::vector<std::string> log;
        {
            RacingDispatcher rd;
            rd.inAnyReady = inAnyReady;
            rd.releaseFd = go[1];
            rd.child = child;
            Dispatcher::instance(&rd);     // the SIGCHLD handler reports here
            ChildWatcher w;
            Recorder guard("guard", &log);
            rd.startChild(child, &w);
            rd.startTimer(20, 0, &guard);
            rd.dispatch();
            rd.stopTimer(&guard);
            Dispatcher::instance(saved);
            EXPECT_EQ(guard.fired, 0) << "child ended in " << (inAnyReady ? "anyReady" : "calculateTimeout");
            EXPECT_EQ(w.pid, child);
            EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 4);
        }
        waitpid(child, nullptr, WNOHANG);  // in case the pass never reaped it
    }
}

TEST(Dispatcher, SigcldKeepsErrno)
{
    Dispatcher::instance();
    errno = EINTR;
    Dispatcher::sigCLD(SIGCHLD);           // waitpid fails with ECHILD inside
    EXPECT_EQ(errno, EINTR);
}

TEST(DispatcherDeathTest, FatalSelectErrorAndBadArguments)
{
    auto badTimeout = [] {
        Dispatcher local;
        timeval bad = {0, -5};
        local.dispatch(&bad);
    };
    EXPECT_EXIT(badTimeout(), testing::ExitedWithCode(255), "Dispatcher: select: Invalid argument\n");
    IOHandler h;
    Dispatcher& d = Dispatcher::instance();
    EXPECT_EQ(d.getMaxFds(), FD_SETSIZE < sysconf(_SC_OPEN_MAX) ? FD_SETSIZE : int(sysconf(_SC_OPEN_MAX)));
    EXPECT_EXIT(d.link(d.getMaxFds(), Dispatcher::ReadMask, &h), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(d.link(0, Dispatcher::DispatcherMask(3), &h), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(d.handler(d.getMaxFds(), Dispatcher::ReadMask), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(d.unlink(d.getMaxFds()), testing::KilledBySignal(SIGABRT), "");
}

} // namespace
