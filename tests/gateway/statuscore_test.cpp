// The decisions of Status without its sockets: JobBook (one record a job)
// and ReportQueue (which report goes next), driven in memory by a scripted
// fax server and SAP system over thousands of seeded random schedules, and
// a few cases that pin the limits and the pauses down.
//
// STATUSCORE_SEED=n replays the one schedule n and prints what happened in
// it; STATUSCORE_SCHEDULES=n sets how many schedules run.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jobbook.h"
#include "keptlines.h"
#include "reportqueue.h"

namespace {

// One schedule: the fax server's jobs and event stream, the SAP system that
// takes the reports, and the core between them, as Status drives it: every
// report known is offered to SAP at once, and the timers fire at the times
// the core names.
class Schedule {
public:
    explicit Schedule(uint64_t seed, bool verbose)
        : rng(seed)
        , verbose(verbose)
    {
        book.note = [this](std::string const& s) { noted(s); };
        queue.note = [this](std::string const& s) { noted(s); };
        busyP = pick(0, 4) * 0.1;
        lostP = pick(0, 3) * 0.02;
        passP = pick(0, 2) * 0.1;
        poisonP = pick(0, 2) * 0.1;
        outages = pick(0, 1) == 1;
        settle = pick(0, 1) == 1;
    }

    // Runs the schedule; the first broken invariant, or "".
    std::string run()
    {
        int steps = pick(20, 400);
        for (int i = 0; i < steps && failure.empty() && !stopping; i++)
            step();
        if (failure.empty() && settle)
            settleDown();
        if (failure.empty())
            finish();
        return failure;
    }

    std::vector<std::string> trace;

private:
    struct FaxJob {
        bool exists = true;
        bool ours = true;
        bool ended = false;
        bool done = true;           // DONE, else FAILED
        bool followed = false;
        bool observed = false;      // Tarvex had its end from the server
        bool poisonBreak = false;   // SAP breaks the connection under it
        bool poisonRefuse = false;  // SAP refuses it
    };
    struct Wait {
        long long since = 0;
        size_t ahead = 0;
        bool failedOwn = false;
    };

    std::mt19937_64 rng;
    bool verbose;
    JobBook book;
    ReportQueue queue;
    long long now = 1000000;
    std::map<std::string, FaxJob> fax;
    int nextJob = 12;
    bool connected = true;
    bool stream = false;
    std::vector<std::string> inflight;  // events written, not yet read
    double busyP, lostP, passP, poisonP;
    bool outages, settle;
    bool sapDown = false;
    bool everDown = false;
    bool stopping = false;
    std::map<std::string, int> takes, added;
    std::map<std::string, Wait> waits;
    std::set<std::string> givenUp;
    std::map<std::string, int> upFailures;  // failures while SAP was up
    std::string failure;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    void log(std::string const& s)
    {
        if (!verbose)
            return;
        trace.push_back("t=" + std::to_string(now) + " " + s);
        if (trace.size() > 5000)
            trace.erase(trace.begin());
    }

    void fail(std::string const& why)
    {
        if (failure.empty())
            failure = why + " (at t=" + std::to_string(now) + ")";
    }

    void noted(std::string const& s)
    {
        log("  note: " + s);
        std::string const mark = "given up: job ";
        size_t at = s.find(mark);
        if (at != std::string::npos) {
            std::string job = s.substr(at + mark.size());
            job = job.substr(0, job.find(' '));
            givenUp.insert(job);
            // An outage alone gives no report up: SAP must have failed it
            // while it took others.
            if (upFailures[job] == 0)
                fail("job " + job + ": given up, though it failed only while SAP was down");
        }
    }

    std::string anyJob(bool wantEnded)
    {
        std::vector<std::string> c;
        for (auto const& f : fax)
            if (f.second.exists && f.second.ended == wantEnded)
                c.push_back(f.first);
        return c.empty() ? "" : c[(size_t) pick(0, (int) c.size() - 1)];
    }

    void step()
    {
        int a = pick(0, 99);
        if (a < 12) {
            // Send submits a job for SAP.
            std::string id = std::to_string(nextJob++);
            FaxJob& j = fax[id];
            j.followed = true;
            j.poisonBreak = chance(poisonP);
            j.poisonRefuse = !j.poisonBreak && chance(poisonP / 2);
            book.submitted(id);
            log("submit " + id + (j.poisonBreak ? " (SAP breaks under it)" : j.poisonRefuse ? " (SAP refuses it)" : ""));
        } else if (a < 15) {
            // A job of another program, or one submitted before a restart.
            std::string id = std::to_string(nextJob++);
            FaxJob& j = fax[id];
            j.ours = chance(0.5);
            log("foreign job " + id + (j.ours ? " (SAP's, from an earlier run)" : " (another program's)"));
        } else if (a < 30) {
            std::string id = anyJob(false);
            if (id.empty())
                return;
            FaxJob& j = fax[id];
            if (chance(0.03)) {
                // Deleted on the server while running: it never ends.
                j.exists = false;
                log("job " + id + " deleted");
                return;
            }
            j.ended = true;
            j.done = chance(0.7);
            log("job " + id + " ends" + (stream ? ", event written" : ", no stream"));
            if (stream)
                inflight.push_back(id);
        } else if (a < 32) {
            // The server names a job that ended long ago again.
            std::string id = anyJob(true);
            if (!id.empty() && stream) {
                log("late event for " + id);
                inflight.push_back(id);
            }
        } else if (a < 45) {
            deliver((size_t) pick(1, 3));
        } else if (a < 50) {
            if (stream) {
                log("stream ends");
                deliver(inflight.size());
                stream = false;
                askAll();
            }
        } else if (a < 58) {
            if (connected && !stream) {
                log("stream opens");
                stream = true;
                book.streamOpened();
            }
        } else if (a < 60) {
            if (connected) {
                log("connection lost");
                loseConnection();
            }
        } else if (a < 64) {
            if (!connected) {
                log("connected again");
                connected = true;
            }
        } else if (a < 82) {
            askOne();
        } else if (a < 95) {
            advance(pick(0, 3) == 0 ? pick(0, 300000) : pick(0, 5000));
        } else if (a < 98) {
            if (outages) {
                sapDown = !sapDown;
                everDown = true;
                log(sapDown ? "SAP goes down" : "SAP is back");
                flush();
                // An outage lasts: minutes, over several pauses.
                if (sapDown)
                    advance(pick(60000, 900000));
            }
        } else if (a < 99 && !settle) {
            log("termination");
            stopping = true;
        }
    }

    void loseConnection()
    {
        connected = false;
        stream = false;
        inflight.clear();
    }

    void deliver(size_t n)
    {
        for (size_t i = 0; i < n && !inflight.empty() && !stopping; i++) {
            std::string id = inflight.front();
            inflight.erase(inflight.begin());
            log("event read: JOB " + id);
            fax[id].observed = true;
            book.endSeen(id);
        }
        // The shell asks about the ends of a block at once.
        askAll();
    }

    void askAll()
    {
        JobBook::Question q;
        int guard = 0;
        while (!stopping && connected && book.next(now, q) && failure.empty() && guard++ < 10000)
            askOne();
    }

    void askOne()
    {
        JobBook::Question q;
        if (stopping || !connected || !book.next(now, q))
            return;
        auto it = fax.find(q.job);
        bool sweep = q.kind == JobBook::Kind::Sweep;
        std::string what = std::string(sweep ? "sweep asks " : "asks ") + q.job + ": ";
        if (chance(lostP)) {
            log(what + "connection lost");
            book.answered(q.job, JobBook::Answer::Lost, "", now);
            loseConnection();
            return;
        }
        if (it == fax.end() || !it->second.exists) {
            log(what + "500");
            book.answered(q.job, JobBook::Answer::Gone, "500 Unknown job " + q.job + ".", now);
            return;
        }
        FaxJob& j = it->second;
        if (chance(busyP)) {
            log(what + "503");
            book.answered(q.job, JobBook::Answer::Busy, "503 Job is being changed.", now);
            if (j.ended)
                j.observed = true;
            return;
        }
        if (j.ended)
            j.observed = true;
        if (sweep && !j.ended) {
            log(what + "running");
            book.answered(q.job, JobBook::Answer::Running, "", now);
            return;
        }
        if (!j.ours) {
            log(what + "not SAP's");
            book.answered(q.job, JobBook::Answer::NotOurs, "OTHER:x", now);
            return;
        }
        log(what + (j.ended ? (j.done ? "DONE" : "FAILED") : "running, reported as it stands"));
        if (!book.answered(q.job, JobBook::Answer::Ended, "", now))
            return;
        if (!j.ended)
            fail("job " + q.job + " reported though it did not end");
        if (++added[q.job] > 1)
            fail("job " + q.job + " reported twice");
        Wait& w = waits[q.job];
        w.since = now;
        w.ahead = queue.size();
        ReportQueue::Report r;
        r.job = q.job;
        r.receiver = "R" + q.job;
        r.code = j.done ? "701" : "812";
        r.commId = "C";
        queue.add(r);
        flush();
    }

    // Offers SAP what the queue lets go now; the millisecond to come back.
    long long flush()
    {
        long long wake = 0;
        int guard = 0;
        while (!stopping && failure.empty() && guard++ < 100000) {
            ReportQueue::Entry const* e = queue.next(now, wake);
            if (e == nullptr)
                break;
            std::string job = e->r.job;
            uint64_t id = e->id;
            FaxJob& j = fax[job];
            Wait& w = waits[job];
            if (sapDown || j.poisonBreak || chance(passP)) {
                log("report " + job + ": the connection breaks");
                w.failedOwn = true;
                upFailures[job] += !sapDown;
                queue.failed(id, ReportQueue::Fail::Broke, "RFC_ERROR_COMMUNICATION: broken", now);
            } else if (j.poisonRefuse) {
                log("report " + job + ": refused");
                w.failedOwn = true;
                upFailures[job]++;
                queue.failed(id, ReportQueue::Fail::Refused, "RFC_ERROR_SYSTEM_FAILURE: refused", now);
            } else {
                log("report " + job + ": taken");
                if (++takes[job] > 1)
                    fail("job " + job + " taken twice");
                // A report SAP takes at once goes before every report
                // ahead of it has failed at most once, and each failure
                // costs at most the longest pause.
                long long bound = (long long) (w.ahead + 1) * ReportQueue::maxPause * 1000 + 1000;
                if (!everDown && !w.failedOwn && now - w.since > bound)
                    fail("report " + job + " waited " + std::to_string(now - w.since) + " ms with " +
                         std::to_string(w.ahead) + " ahead of it");
                queue.taken(id, now);
            }
        }
        return wake;
    }

    void advance(long long dt)
    {
        long long target = now + dt;
        int guard = 0;
        while (failure.empty() && !stopping && guard++ < 100000) {
            long long wq = flush();
            long long wb = connected ? book.wake() : 0;
            long long w = wq == 0 ? wb : (wb == 0 ? wq : std::min(wq, wb));
            if (w == 0 || w > target)
                break;
            now = std::max(now, w);
            if (wb != 0 && wb <= now)
                askAll();
        }
        if (!stopping)
            now = std::max(now, target);
        log("time " + std::to_string(now));
    }

    // Quiet at the end: no fault, a stream that stands, time enough for
    // every pause.
    void settleDown()
    {
        log("settling");
        busyP = lostP = passP = 0;
        if (sapDown) {
            sapDown = false;
            log("SAP is back");
        }
        connected = true;
        if (stream)
            deliver(inflight.size());
        inflight.clear();
        // A stream that stands stays: what waits to be asked again is then
        // asked on its own timer.
        if (!stream) {
            stream = true;
            book.streamOpened();
        }
        askAll();
        for (int i = 0; i < 40 && failure.empty(); i++)
            advance(60000);
        for (auto const& f : fax) {
            FaxJob const& j = f.second;
            if (!j.exists || !j.ended || !j.ours || !(j.followed || j.observed))
                continue;
            bool left = false;
            for (auto const& e : queue.entries())
                left |= e.r.job == f.first;
            bool poison = j.poisonBreak || j.poisonRefuse;
            if (takes[f.first] != 1 && givenUp.count(f.first) == 0 && !(left && poison))
                fail("job " + f.first + " ended and was neither reported nor given up once all was quiet");
            if (book.known(f.first))
                fail("job " + f.first + " ended and is still in the book once all was quiet");
        }
        stopping = true;
    }

    void finish()
    {
        std::vector<std::string> kept = keptLines();
        std::vector<std::string> lines = queue.endLines();
        for (std::string const& l : book.endLines())
            lines.push_back(l);
        std::vector<std::string> a = kept, b = lines;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (a != b)
            fail("the lines kept for a hard exit are not the end-of-run log (" + std::to_string(a.size()) + " against " +
                 std::to_string(b.size()) + ")");
        if (!keptLines().empty())
            fail("lines still kept after the end-of-run log");
        for (auto const& f : fax) {
            std::string const& id = f.first;
            FaxJob const& j = f.second;
            if (!j.ended || !j.ours || !j.observed)
                continue;
            int ways = (takes[id] == 1) + (int) givenUp.count(id);
            for (std::string const& l : lines)
                ways += l.rfind("Unsent report: job " + id + " ", 0) == 0 ||
                        l.rfind("Unreported job end: job " + id + " ", 0) == 0;
            if (ways != 1)
                fail("job " + id + " ended and is accounted for " + std::to_string(ways) +
                     " times (reported, given up, or named at the end)");
        }
    }
};

int envInt(char const* name, int dflt)
{
    char const* v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : dflt;
}

} // namespace

// Whatever the order of job ends, events, answers, stream ends and opens,
// breaks, refusals and outages: every job end Tarvex learnt of is reported
// once, given up with a log line, or named in the end-of-run log (and in
// the lines kept for a hard exit); no job is reported that did not end; a
// report SAP takes waits no longer than the pauses of the reports ahead of
// it.
TEST(StatusCore, RandomSchedulesKeepEveryJobEndOnce)
{
    int only = envInt("STATUSCORE_SEED", -1);
    int n = envInt("STATUSCORE_SCHEDULES", 1000);
    int failed = 0;
    for (int seed = only >= 0 ? only : 1; seed <= (only >= 0 ? only : n); seed++) {
        Schedule s((uint64_t) seed, only >= 0);
        std::string why = s.run();
        if (only >= 0)
            for (std::string const& l : s.trace)
                printf("%s\n", l.c_str());
        if (!why.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << why << "\n  replay: STATUSCORE_SEED=" << seed
                          << " gateway_tests --gtest_filter=StatusCore.*";
            if (++failed >= 5)
                break;
        }
    }
}

namespace {
struct Notes {
    std::vector<std::string> lines;
    std::function<void(std::string const&)> sink()
    {
        return [this](std::string const& s) { lines.push_back(s); };
    }
    size_t with(std::string const& part) const
    {
        return (size_t) std::count_if(lines.begin(), lines.end(),
                                      [&](std::string const& l) { return l.find(part) != std::string::npos; });
    }
};
} // namespace

// The book stays within its limits, whatever comes: followed jobs, ends of
// jobs this run never followed, reported ids; what it lets go is logged.
TEST(StatusCore, TheBookIsBounded)
{
    Notes notes;
    JobBook book;
    book.note = notes.sink();
    for (size_t i = 0; i <= JobBook::maxFollowed; i++)
        book.submitted("F" + std::to_string(i));
    EXPECT_EQ(book.followedCount(), JobBook::maxFollowed);
    EXPECT_FALSE(book.known("F0"));
    EXPECT_EQ(notes.with("ERROR: too many jobs followed; JOB F0 is no longer followed"), 1u);
    for (size_t i = 0; i < JobBook::maxRecords; i++)
        book.endSeen("E" + std::to_string(i));
    EXPECT_EQ(book.size(), JobBook::maxRecords);
    EXPECT_EQ(book.followedCount(), JobBook::maxFollowed) << "an end read does not push a followed job out";
    EXPECT_EQ(notes.with("ERROR: too many job ends read and not asked about; JOB E0 is not reported"), 1u);
    EXPECT_FALSE(book.known("E0"));
    EXPECT_TRUE(book.known("E" + std::to_string(JobBook::maxRecords - 1)));
    // The lines kept for a hard exit stay within their table too.
    EXPECT_LE(keptLines().size(), keptLinesMax);

    JobBook done;
    done.note = notes.sink();
    for (size_t i = 0; i <= JobBook::maxDone; i++)
        ASSERT_TRUE(done.reported("D" + std::to_string(i)));
    EXPECT_FALSE(done.isReported("D0")) << "the oldest reported id is let go";
    EXPECT_TRUE(done.isReported("D1"));
    EXPECT_FALSE(done.reported("D1"));
    done.endSeen("D2");
    EXPECT_FALSE(done.known("D2")) << "a late end event of a reported job is dropped";
    EXPECT_EQ(notes.with("JOB D2: reported already; its end event is dropped"), 1u);
}

// A job the server cannot tell about is asked again after 5 s, the pause
// doubling up to 5 minutes; a reopen asks it at once, an end event read
// asks it before the new end.
TEST(StatusCore, AJobTheServerCannotTellAboutIsAskedAgainOnAGrowingTimer)
{
    JobBook book;
    book.submitted("7");
    book.streamOpened();
    long long now = 0;
    std::vector<long long> pauses;
    JobBook::Question q;
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(book.next(now, q));
        EXPECT_EQ(q.job, "7");
        EXPECT_EQ(q.kind, JobBook::Kind::Sweep);
        book.answered("7", JobBook::Answer::Busy, "503 Job is being changed.", now);
        EXPECT_FALSE(book.next(book.wake() - 1, q)) << "not before its time";
        pauses.push_back((book.wake() - now) / 1000);
        now = book.wake();
    }
    EXPECT_EQ(pauses, (std::vector<long long>{ 5, 10, 20, 40, 80, 160, 300, 300, 300 }));
    book.endSeen("8");
    ASSERT_TRUE(book.next(now - 1, q));
    EXPECT_EQ(q.job, "7") << "asked again before the new end";
    book.answered("7", JobBook::Answer::Ended, "", now);
    ASSERT_TRUE(book.next(now - 1, q));
    EXPECT_EQ(q.job, "8");
    EXPECT_EQ(q.kind, JobBook::Kind::End);
}

// Two reports SAP breaks the connection under, among good ones: the good
// ones go as soon as the poisoned ones failed once each, and the poisoned
// ones wait their own pauses (1, 2, 4, 8 s) while reports go through and
// are given up at the fifth; alone, they are never given up.
TEST(StatusCore, TwoReportsSapCannotTakeHoldNoOtherBack)
{
    Notes notes;
    ReportQueue q;
    q.note = notes.sink();
    auto add = [&](std::string const& job) {
        ReportQueue::Report r;
        r.job = job;
        r.receiver = job;
        r.code = "701";
        q.add(r);
    };
    for (char const* j : { "P1", "P2", "G1", "G2" })
        add(j);
    long long now = 0;
    std::vector<std::string> order;
    int goods = 0;
    // Drives the queue as Status does until `until` holds; a new good
    // report comes every 30 s.
    auto run = [&](std::function<bool()> until) {
        for (int guard = 0; guard < 10000 && !until(); guard++) {
            long long wake = 0;
            ReportQueue::Entry const* e = q.next(now, wake);
            if (e == nullptr) {
                long long next = (now / 30000 + 1) * 30000;
                if (wake == 0 || wake > next) {
                    now = next;
                    add("N" + std::to_string(++goods));
                } else
                    now = wake;
                continue;
            }
            order.push_back(e->r.job);
            if (e->r.job[0] == 'P')
                q.failed(e->id, ReportQueue::Fail::Broke, "broken", now);
            else
                q.taken(e->id, now);
        }
    };
    run([&] { return order.size() >= 4; });
    EXPECT_EQ(order, (std::vector<std::string>{ "P1", "P2", "G1", "G2" }));
    run([&] { return q.size() == 0; });
    EXPECT_EQ(notes.with("ERROR: report refused 5 times, given up: job P1 "), 1u);
    EXPECT_EQ(notes.with("ERROR: report refused 5 times, given up: job P2 "), 1u);
    for (char const* j : { "P1", "P2" })
        for (auto const& [n, d] : std::vector<std::pair<int, int>>{ { 1, 1 }, { 2, 2 }, { 3, 4 }, { 4, 8 } })
            EXPECT_EQ(notes.with(std::to_string(n) + " of 5 times; asked again in " + std::to_string(d) +
                                 " seconds: job " + j + " "),
                      1u)
                << j << " " << n;

    // Alone, a report SAP breaks under is SAP being down, as far as anyone
    // can tell: tried again and again, never given up.
    ReportQueue alone;
    alone.note = notes.sink();
    ReportQueue::Report r;
    r.job = "P3";
    alone.add(r);
    now = 0;
    long long lastTry = -1;
    int tries = 0;
    for (int i = 0; i < 50; i++) {
        long long wake = 0;
        ReportQueue::Entry const* e = alone.next(now, wake);
        if (e == nullptr) {
            ASSERT_GT(wake, now);
            ASSERT_LE(wake - now, (long long) ReportQueue::maxPause * 1000);
            now = wake;
            continue;
        }
        // The pauses of one outage do not add up: two tries are at most
        // the longest pause apart.
        if (lastTry >= 0) {
            ASSERT_LE(now - lastTry, (long long) ReportQueue::maxPause * 1000) << "try " << tries;
        }
        lastTry = now;
        tries++;
        alone.failed(e->id, ReportQueue::Fail::Broke, "broken", now);
    }
    EXPECT_GT(tries, 10);
    EXPECT_EQ(alone.size(), 1u);
}

TEST(StatusCore, AtMostMaxPendingReportsWaitAndTheDroppedOneIsLogged)
{
    Notes notes;
    ReportQueue q;
    q.note = notes.sink();
    for (size_t i = 0; i <= ReportQueue::maxPending; i++) {
        ReportQueue::Report r;
        r.job = std::to_string(i);
        r.receiver = "R";
        r.code = "701";
        r.commId = "C";
        q.add(r);
    }
    EXPECT_EQ(q.size(), ReportQueue::maxPending);
    EXPECT_EQ(notes.with("ERROR: too many reports pending; dropped: job 0 receiver R code 701 reply_to C"), 1u);
    EXPECT_EQ(q.entries().front().r.job, "1");
}
