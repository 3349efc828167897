// Status: job events of the fake fax server become SX_OBJECT_STATUS_RECEIVE
// reports, read back field by field at the scripted SAP system; lines cut
// out of the event stream; jobs whose state is not known or that vanished;
// reports kept until SAP took them; the stream's keep-alive; the sweep of
// the followed jobs; backlogs in slices; what a termination leaves.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <set>

#include "gateway.h"
#include "gwtest.h"
#include "status.h"
#include "util/faxclienttest.h"

using namespace gwtest;

namespace {

// Makes a job on the fake fax server as Send would, on a connection of its
// own; returns its id. A state of "SUBMIT" submits the job instead, so
// that the server's own events decide its end.
std::string MakeJob(FakeFaxPeer& fax, std::string const& info, std::string const& touser, std::string const& state)
{
    RecordingClient c(fax.hostSpec());
    fxStr e, id, gid;
    if (!c.callServer(e) || !c.login("sap", e) || !c.newJob(id, gid, e))
        return "";
    c.jobParm("JOBINFO", info.c_str());
    c.jobParm("TOUSER", touser.c_str());
    c.jobParm("TOLOCATION", "Sender Name");
    c.jobParm("DIALSTRING", ("+49 " + touser).c_str());
    if (state == "SUBMIT")
        c.jobSubmit(id);
    else
        c.jobParm("STATE", state.c_str());
    c.command("QUIT");
    c.hangupServer();
    return std::string(id);
}

// One report as the SAP side read it.
struct Report {
    std::string recv, doc, sys, row;
};

} // namespace

class StatusTest : public GwTest {
protected:
    void Start(std::vector<std::string> const& faxSwitches = {}, std::string const& partner = "sap")
    {
        Fax(faxSwitches);
        Conf();
        Gw({ "--partner", partner });
        sap = Client();
        status = std::make_unique<Status>(sap.get());
        EXPECT_FALSE(status->isActive()) << "Status starts inactive";
        ASSERT_TRUE(status->open(false)) << (char const*) status->getEmsg();
        // The stream runs only in the tests that want it.
        Dispatcher::instance().stopTimer(status.get());
    }
    // Runs the event stream until pred holds, looking at it from inside the
    // stream's run too; the stream is then aborted so that the run ends. So
    // it is, too, when pred does not hold within the seconds given (the
    // stream's run would not end by itself).
    bool Stream(std::function<bool()> const& pred, int seconds = 20)
    {
        struct Watch : IOHandler {
            std::function<bool()> pred;
            Status* status;
            int left;
            bool done = false;
            void timerExpired(long, long) override
            {
                if (pred() || --left <= 0) {
                    done = true;
                    status->abort();
                    return;
                }
                Dispatcher::instance().startTimer(0, 50000, this);
            }
        } watch;
        watch.pred = pred;
        watch.status = status.get();
        watch.left = seconds * 20;
        Dispatcher::instance().startTimer(0, 1, status.get());
        Dispatcher::instance().startTimer(0, 50000, &watch);
        bool ok = RunUntil([&] { return watch.done; }, seconds + 10);
        Dispatcher::instance().stopTimer(&watch);
        Dispatcher::instance().stopTimer(status.get());
        return ok && pred();
    }
    void TearDown() override
    {
        status.reset();
        sap.reset();
        GwTest::TearDown();
    }
    void Events(std::string const& block) { status->processData(block.data(), (int) block.size()); }
    // The reports SAP accepted, in order.
    std::vector<Report> Reports() const
    {
        std::vector<Report> out;
        Report r;
        for (std::string const& l : gw->lines()) {
            size_t at = l.find(" sap ");
            if (at == std::string::npos)
                continue;
            std::string t = l.substr(at + 1);
            std::istringstream w(t);
            std::string sapw, kind, name, n, hex;
            w >> sapw >> kind;
            if (kind == "call") {
                r = Report();
            } else if (kind == "param") {
                w >> name >> n >> hex;
                (name == "RECEIVE_INFO" ? r.recv : name == "DOCUMENT_DATA" ? r.doc : r.sys) = Unhex(hex);
            } else if (kind == "row") {
                w >> name >> n >> hex;
                if (name == "RECEIVERS")
                    r.row = Unhex(hex);
            } else if (kind == "sysfailure") {
                r = Report();
            } else if (t.rfind("sap send confirm", 0) == 0 || t == "sap send deltas off") {
                if (!r.recv.empty()) {
                    out.push_back(r);
                    r = Report();
                }
            }
        }
        return out;
    }
    static std::string At(std::string const& rec, size_t off, size_t n) { return rec.substr(off, n); }
    static std::string Pad(std::string s, size_t n)
    {
        s.resize(n, ' ');
        return s;
    }

    std::unique_ptr<SAP> sap;
    std::unique_ptr<Status> status;
};

TEST_F(StatusTest, DoneAndFailedJobsAreReportedWithTheirFields)
{
    Start({ "--auto-events", "--fail-dial", "+49 Rec Two" }, "sap,summary");
    std::string done = MakeJob(*fax, "SAP:C0001", "Rec One", "SUBMIT");
    std::string failed = MakeJob(*fax, "SAP:C0002", "Rec Two", "SUBMIT");
    Events("JOB " + done + " DONE\nJOB " + failed + " FAILED\n");
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    struct {
        char const *reply, *receiver, *code, *m1, *m2, *m3, *job;
    } want[] = {
        { "C0001", "Rec One", "701", "+49 Rec One", "", "", done.c_str() },
        { "C0002", "Rec Two", "812", "+49 Rec Two", "Kestrum", "No carrier detected\\retries exhausted", failed.c_str() },
    };
    std::regex stamp("JOB-20[0-9]{2}[01][0-9][0-3][0-9]-[0-2][0-9]:[0-5][0-9]");
    for (int i = 0; i < 2; i++) {
        Report const& r = reports[i];
        SCOPED_TRACE(want[i].code);
        ASSERT_EQ(r.recv.size(), 3205u);
        ASSERT_EQ(r.row.size(), 1541u);
        EXPECT_TRUE(std::regex_match(At(r.recv, 0, 18), stamp)) << At(r.recv, 0, 18);
        EXPECT_EQ(At(r.recv, 18, 964 - 18), std::string(964 - 18, ' '));
        EXPECT_EQ(At(r.recv, 964, 1215), Pad("Sender Name", 1215));
        EXPECT_EQ(At(r.recv, 2179, 4), "FAX ");
        EXPECT_EQ(At(r.recv, 2183, 964), Pad(want[i].reply, 964));
        EXPECT_EQ(At(r.recv, 3147, 58), std::string(58, ' '));
        EXPECT_EQ(r.doc, std::string(180, ' '));
        EXPECT_EQ(r.sys, "      0101");
        EXPECT_EQ(At(r.row, 0, 1215), Pad(want[i].receiver, 1215));
        EXPECT_EQ(At(r.row, 1215, 4), "FAX ");
        EXPECT_EQ(At(r.row, 1219, 119), std::string(119, ' '));
        EXPECT_EQ(At(r.row, 1338, 3), want[i].code);
        EXPECT_EQ(At(r.row, 1341, 50), Pad(want[i].m1, 50));
        EXPECT_EQ(At(r.row, 1391, 50), Pad(want[i].m2, 50));
        EXPECT_EQ(At(r.row, 1441, 50), Pad(want[i].m3, 50));
        EXPECT_EQ(At(r.row, 1491, 50), Pad(std::string("Kestrum JOBID: ") + want[i].job, 50));
    }
    // The SAP side's printable summary says the same.
    auto summary = Sap("sap summary report ");
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], "sap summary report Reply_to=\"C0001\" Receiver=\"Rec One\" Code=\"701\" "
                          "Msgv1=\"+49 Rec One\" Msgv2=\"\" Msgv3=\"\" Msgv4=\"Kestrum JOBID: " +
                              done + "\" answer=accepted");
    EXPECT_EQ(summary[1], "sap summary report Reply_to=\"C0002\" Receiver=\"Rec Two\" Code=\"812\" "
                          "Msgv1=\"+49 Rec Two\" Msgv2=\"Kestrum\" Msgv3=\"No carrier detected\\x5cretries exhausted\" "
                          "Msgv4=\"Kestrum JOBID: " + failed + "\" answer=accepted");
    EXPECT_EQ(Sap("sap table PACKING_LIST count=0").size(), 2u);
    EXPECT_EQ(gw->firstBad(), "");
    EXPECT_TRUE(status->pendingReports().empty());
    EXPECT_TRUE(Logged(" STATE: DONE"));
    EXPECT_TRUE(Logged(" TOUSER: Rec One"));
}

// Lines are cut at their line end, wherever the blocks end; lines without
// a job, empty lines and jobs of other programs give no report; a line
// longer than the cap is dropped, and the line after it is read.
TEST_F(StatusTest, EventLinesAreCutFromTheStream)
{
    Start();
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "DONE");
    std::string c = MakeJob(*fax, "SAP:C", "C", "DONE");
    std::string other = MakeJob(*fax, "OTHER:X", "X", "DONE");
    Events("\r\n\nJOB " + a + " DONE\r\nMODEM ttyS0 READY\n");
    Events("JO");
    Events("B " + b + " DO");
    EXPECT_EQ(Reports().size(), 1u) << "an incomplete line waits for its end";
    Events("NE\n\nJOB " + other + " DONE\n");
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_EQ(At(Reports()[0].row, 0, 1), "A");
    EXPECT_EQ(At(Reports()[1].row, 0, 1), "B");
    EXPECT_TRUE(Logged("Skipping JOB " + other + ": OTHER:X"));
    EXPECT_TRUE(Logged("MODEM ttyS0 READY"));

    Logs().clear();
    std::string endless = "JOB " + a + " " + std::string(Status::maxLine, 'x');
    Events(endless.substr(0, 3000));
    Events(endless.substr(3000));
    Events("yyyy\nJOB " + c + " DONE\n");
    EXPECT_TRUE(Logged("Event line longer than 4096 bytes dropped"));
    ASSERT_EQ(Reports().size(), 3u) << "only the line after the long one";
    EXPECT_EQ(At(Reports()[2].row, 0, 1), "C");
    EXPECT_LE(status->getBuffer().length(), Status::maxLine);
}

// "JOB id" fails for a job that vanished: nothing is reported, least of
// all the state of the job current before.
TEST_F(StatusTest, AVanishedJobIsNotReported)
{
    Start();
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    Events("JOB " + a + " DONE\nJOB 999 DONE\n");
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Logged("Skipping JOB 999: 500 Unknown job 999."));
}

// A job parameter that cannot be read leaves the state unknown: no report
// then, and the job is asked about again at the next event, before it.
TEST_F(StatusTest, AJobWhoseStateIsNotKnownIsAskedAgainAtTheNextEvent)
{
    Start({ "--fail-jparm", "STATE" });
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "FAILED");
    Events("JOB " + a + " DONE\n");
    EXPECT_TRUE(Reports().empty()) << "no report of a guessed state";
    EXPECT_TRUE(Logged("JOB " + a + ": STATE not known (503 Job is being changed.); asked again in 5 seconds"));
    ASSERT_EQ(status->jobBook().retries(), 1u);
    Events("JOB " + b + " FAILED\n");
    auto r = Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(At(r[0].row, 0, 1), "A");
    EXPECT_EQ(At(r[0].row, 1338, 3), "701");
    EXPECT_EQ(At(r[1].row, 1338, 3), "812");
    EXPECT_EQ(status->jobBook().size(), 0u);
}

// With no further event, a job the server could not tell about is asked
// again on its timer: a quiet fax server sends no event for hours.
TEST_F(StatusTest, AJobWhoseStateIsNotKnownIsAskedAgainOnItsTimer)
{
    Start({ "--fail-jparm", "STATE" });
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    Events("JOB " + a + " DONE\n");
    EXPECT_TRUE(Reports().empty());
    ASSERT_EQ(status->jobBook().retries(), 1u);
    ASSERT_TRUE(RunUntil([&] { return Reports().size() == 1; }, 30));
    EXPECT_EQ(At(Reports()[0].row, 0, 1) + At(Reports()[0].row, 1338, 3), "A701");
    EXPECT_EQ(status->jobBook().size(), 0u);
}

// Without a connection to the fax server the kept jobs are not asked about
// at every event: each would only be kept again, after a search of the
// whole list, and the work grew with the square of the jobs kept. Once
// connected, each is asked about once.
TEST_F(StatusTest, KeptJobsWaitForAConnectionBeforeTheyAreAskedAgain)
{
    Start();
    status->close();
    Logs().clear();
    auto asked = [] {
        size_t n = 0;
        for (std::string const& l : Logs())
            n += l.find("::jobDone(") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 50; i++)
        Events("JOB " + std::to_string(100 + i) + " DONE\n");
    EXPECT_EQ(status->jobBook().toAsk(), 50u);
    EXPECT_EQ(asked(), 0u);
    ASSERT_TRUE(status->open(false));
    Dispatcher::instance().stopTimer(status.get());
    Events("JOB 999 DONE\n");
    EXPECT_EQ(asked(), 51u);
    EXPECT_EQ(status->jobBook().size(), 0u);
    EXPECT_TRUE(Logged("Skipping JOB 149: 500 Unknown job 149."));
}

// The connection to SAP breaks under the reports for a while: each is
// kept, the connection is opened again after a pause, and every report
// arrives, once. The two under which it broke, while SAP took the third,
// count that against themselves and wait their own pause.
TEST_F(StatusTest, ReportsAreKeptUntilSapTakesThem)
{
    Start({}, "sap,dropreports=2,summary");
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "DONE");
    std::string c = MakeJob(*fax, "SAP:C", "C", "DONE");
    Events("JOB " + a + " DONE\n");
    EXPECT_EQ(status->pendingReports().size(), 1u);
    Events("JOB " + b + " DONE\nJOB " + c + " DONE\n");
    ASSERT_TRUE(RunUntil([&] { return status->pendingReports().empty(); }, 30));
    auto r = Reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(At(r[0].row, 0, 1) + At(r[1].row, 0, 1) + At(r[2].row, 0, 1), "CAB");
    EXPECT_EQ(Sap("sap drop").size(), 2u);
    EXPECT_EQ(Sap(" answer=refused").size(), 2u);
    auto taken = Sap(" answer=accepted");
    ASSERT_EQ(taken.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(taken[i].rfind("sap summary report Reply_to=\"" + std::string(1, "CAB"[i]) + "\" Receiver=\"" +
                                     std::string(1, "CAB"[i]) + "\" Code=\"701\"",
                                 0),
                  0u)
            << taken[i];
    auto struck = LoggedWith("ERROR: report refused (the connection broke under it while SAP took other reports; ");
    ASSERT_EQ(struck.size(), 2u);
    for (std::string const& j : { a, b })
        EXPECT_EQ(std::count_if(struck.begin(), struck.end(),
                                [&](std::string const& l) { return l.find(": job " + j + " ") != std::string::npos; }),
                  1)
            << j;
    EXPECT_EQ(Sap("sap logon user=TARVEX").size(), 3u) << "logged on again after each failure";
    EXPECT_EQ(LoggedWith("Report sent: job ").size(), 3u);
}

// SAP refuses a report (a system failure): it waits its own delay while the
// reports behind it go on, and it is asked again after that, once.
TEST_F(StatusTest, ARefusedReportWaitsWhileTheOthersGoOn)
{
    Start({}, "sap,failreports=1,summary");
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "DONE");
    std::string c = MakeJob(*fax, "SAP:C", "C", "DONE");
    Events("JOB " + a + " DONE\nJOB " + b + " DONE\nJOB " + c + " DONE\n");
    ASSERT_TRUE(RunUntil([&] { return status->pendingReports().empty(); }, 30));
    auto taken = Sap(" answer=accepted");
    ASSERT_EQ(taken.size(), 3u);
    char const* order = "BCA";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(taken[i].rfind(std::string("sap summary report Reply_to=\"") + order[i] + "\"", 0), 0u)
            << taken[i];
    auto refused = Sap(" answer=refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("sap summary report Reply_to=\"A\"", 0), 0u) << refused[0];
    EXPECT_TRUE(Logged("ERROR: report refused (RFC_ERROR_SYSTEM_FAILURE: Report refused), 1 of 5 times; asked "
                       "again in 1 seconds: job " +
                       a + " receiver A code 701 reply_to A"));
}

TEST_F(StatusTest, ReportsStillPendingAtTheEndAreLogged)
{
    Start({}, "sap,sysfail=down");
    std::string a = MakeJob(*fax, "SAP:C0001", "Rec One", "DONE");
    std::string b = MakeJob(*fax, "SAP:C0002", "Rec Two", "FAILED");
    Events("JOB " + a + " DONE\nJOB " + b + " FAILED\n");
    ASSERT_EQ(status->pendingReports().size(), 2u);
    Logs().clear();
    status->logPending();
    ASSERT_EQ(Logs().size(), 2u);
    EXPECT_EQ(Logs()[0], "Unsent report: job " + a + " receiver Rec One code 701 reply_to C0001");
    EXPECT_EQ(Logs()[1], "Unsent report: job " + b + " receiver Rec Two code 812 reply_to C0002");
}

namespace {
// Runs a step inside the event stream's run (a nested dispatch pass).
struct During : IOHandler {
    std::function<void()> step;
    bool ran = false;
    void timerExpired(long, long) override
    {
        ran = true;
        step();
    }
};

bool WaitHangup(int fd)
{
    struct pollfd p = { fd, POLLRDHUP, 5000 };
    return fd >= 0 && poll(&p, 1, 5000) == 1;
}
} // namespace

// The whole road: a job submitted on the fax server ends, its event comes
// through the stream, and the report reaches SAP while the stream runs on.
TEST_F(StatusTest, EventsOfTheStreamAreReported)
{
    Start({ "--auto-events" });
    During d;
    d.step = [&] {
        // The server sends the job's end to the streams open by then.
        fax->control("streams 1");
        RecordingClient c(fax->hostSpec());
        fxStr e, id, gid;
        c.callServer(e);
        c.login("sap", e);
        c.newJob(id, gid, e);
        c.jobParm("JOBINFO", "SAP:C0009");
        c.jobParm("TOUSER", "Rec");
        c.jobSubmit(id);
        c.hangupServer();
    };
    Dispatcher::instance().startTimer(0, 300000, &d);
    ASSERT_TRUE(Stream([&] { return Reports().size() == 1; }));
    EXPECT_EQ(At(Reports()[0].row, 1338, 3), "701");
    EXPECT_EQ(FaxLines("SITE TRIGGER J0010").size(), 1u);
}

// Once the server has closed the stream its final reply may come at any
// moment: the keep-alive sends no NOOP then.
TEST_F(StatusTest, NoNoopWhileTheStreamsFinalReplyMayBePending)
{
    Start();
    PingTimer ping(status.get(), 120);
    During d;
    d.step = [&] {
        // "end" ends the streams open by then.
        fax->control("streams 1");
        fax->control("end");
        ASSERT_TRUE(WaitHangup(status->getDataFd()));
        status->keepAlive(&ping);
    };
    Dispatcher::instance().startTimer(0, 300000, &d);
    ASSERT_TRUE(Stream([&] { return d.ran && FaxLines("SITE TRIGGER").size() >= 2; }));
    EXPECT_TRUE(FaxLines("NOOP").empty());
    Dispatcher::instance().stopTimer(&ping);
}

// The keep-alive finds the connection gone while the stream runs (the
// server hangs up at the NOOP, its fifth command): the connection is made
// again once the stream's run has ended, not from under it.
TEST_F(StatusTest, TheKeepAlivesReconnectWaitsForTheStreamToEnd)
{
    Start({ "--close-after", "5" });
    PingTimer ping(status.get(), 120);
    During d;
    bool connectedInside = true;
    d.step = [&] {
        status->keepAlive(&ping);
        connectedInside = status->isConnected();
    };
    Dispatcher::instance().startTimer(0, 100000, &d);
    ASSERT_TRUE(Stream([&] { return d.ran && FaxLines("SITE TRIGGER").size() >= 2; }));
    EXPECT_FALSE(connectedInside) << "no new connection inside the stream";
    EXPECT_EQ(FaxLines("USER sap").size(), 2u) << "one reconnect, after the stream";
    Dispatcher::instance().stopTimer(&ping);
}

// An abort (the termination path) ends a running stream: its transfer is
// aborted, and no reconnect follows for an object that is no longer wanted.
TEST_F(StatusTest, AbortEndsTheRunningStream)
{
    Start();
    During d;
    d.step = [&] { status->abort(); };
    Dispatcher::instance().startTimer(0, 200000, &d);
    Dispatcher::instance().startTimer(0, 1, status.get());
    ASSERT_TRUE(RunUntil([&] { return d.ran && !FaxLines("ABOR").empty(); }));
    Dispatcher::instance().stopTimer(status.get());
    EXPECT_FALSE(status->isActive());
    EXPECT_EQ(FaxLines("USER sap").size(), 1u);
    EXPECT_EQ(FaxLines("SITE TRIGGER").size(), 1u);
}

namespace {
// Sets a job parameter on the fake fax server, as the server itself would
// change it (no event goes out).
void SetJobParam(FakeFaxPeer& fax, std::string const& job, char const* name, char const* value)
{
    RecordingClient c(fax.hostSpec());
    fxStr e;
    ASSERT_TRUE(c.callServer(e) && c.login("sap", e)) << (char const*) e;
    ASSERT_TRUE(c.setCurrentJob(job.c_str()));
    ASSERT_TRUE(c.jobParm(name, value));
    c.command("QUIT");
    c.hangupServer();
}
} // namespace

// Events reach only an open stream. The jobs Send submitted are followed:
// one that ended while the stream was down is reported once the stream
// stands again, as its end event would have it; one still running is not
// reported and stays followed until it has ended; one the server no
// longer knows is let go.
TEST_F(StatusTest, JobsThatEndedWhileTheStreamWasDownAreReportedWhenItStands)
{
    Start();
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "FAILED");
    std::string c = MakeJob(*fax, "SAP:C", "C", "SLEEPING");
    for (std::string const& j : { a, b, c, std::string("999") })
        status->watchJob(j.c_str());
    ASSERT_TRUE(Stream([&] { return Reports().size() == 2 && status->jobBook().size() == 1; }));
    auto r = Reports();
    EXPECT_EQ(At(r[0].row, 0, 1) + At(r[0].row, 1338, 3), "A701");
    EXPECT_EQ(At(r[1].row, 0, 1) + At(r[1].row, 1338, 3), "B812");
    EXPECT_EQ(At(r[1].row, 1491, 50), Pad("Kestrum JOBID: " + b, 50));
    ASSERT_EQ(status->jobBook().list(), std::vector<std::string>{ c });
    ASSERT_TRUE(status->jobBook().known(c));
    EXPECT_EQ(status->jobBook().state(c), JobBook::State::Followed);
    EXPECT_TRUE(Logged("JOB 999: 500 Unknown job 999.; no longer followed"));

    // C ends while no stream is open; the next stream finds it.
    SetJobParam(*fax, c, "STATE", "DONE");
    status->close();
    ASSERT_TRUE(status->open(false));
    Dispatcher::instance().stopTimer(status.get());
    ASSERT_TRUE(Stream([&] { return Reports().size() == 3; }));
    EXPECT_EQ(At(Reports()[2].row, 0, 1) + At(Reports()[2].row, 1338, 3), "C701");
    EXPECT_EQ(status->jobBook().size(), 0u) << "a reported job is no longer followed";
}

// A line the fax server sends unasked, on its own while the connection is
// idle or together with a reply (in the client's buffer then, where no poll
// sees it): the connection is made again and the job asked about then,
// instead of every answer after it being one behind.
class StrayLine : public StatusTest {
protected:
    void LeavesNoAnswerBehind(std::string const& control, bool alone)
    {
        Start();
        std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
        std::string b = MakeJob(*fax, "SAP:B", "B", "FAILED");
        fax->control(control);
        if (alone) {
            struct pollfd p = { status->getCtrlFd(), POLLIN, 0 };
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "the stray line arrived";
        }
        Events("JOB " + a + " DONE\n");
        EXPECT_TRUE(Reports().empty());
        EXPECT_FALSE(status->isConnected()) << "hung up on";
        ASSERT_EQ(status->jobBook().toAsk(), 1u);
        ASSERT_TRUE(status->open(false));
        Dispatcher::instance().stopTimer(status.get());
        Events("JOB " + b + " FAILED\n");
        auto r = Reports();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(At(r[0].row, 0, 1) + At(r[0].row, 1338, 3), "A701");
        EXPECT_EQ(At(r[0].row, 1491, 50), Pad("Kestrum JOBID: " + a, 50));
        EXPECT_EQ(At(r[1].row, 0, 1) + At(r[1].row, 1338, 3), "B812");
        EXPECT_EQ(LoggedWith("Skipping JOB").size(), 0u);
        EXPECT_EQ(LoggedWith("The fax server said something nobody asked for").size(), 1u);
    }
};

TEST_F(StrayLine, OnItsOwn)
{
    LeavesNoAnswerBehind("say 200 Stray line.\\r\\n", true);
}

TEST_F(StrayLine, BehindAReply)
{
    // The next reply is the one to the job's JOB command.
    LeavesNoAnswerBehind("trail 200 Stray line.\\r\\n", false);
}

// The same bytes of the stream give the same job ends however they are cut
// into blocks: a line longer than the cap is dropped whether it comes whole
// or in pieces, and one exactly as long as the cap is read. Without a fax
// server connection every job end is kept to be asked about, in order.
class EventLineCuts : public GwTest {
protected:
    struct Outcome {
        std::vector<std::string> jobs;
        size_t dropped = 0;
        bool operator==(Outcome const& o) const { return jobs == o.jobs && dropped == o.dropped; }
        friend std::ostream& operator<<(std::ostream& os, Outcome const& o)
        {
            os << "jobs {";
            for (std::string const& j : o.jobs)
                os << " " << j;
            return os << " }, " << o.dropped << " dropped";
        }
    };
    // The bytes fed in blocks that end at each of the cuts (ascending, each
    // inside the bytes).
    static Outcome Feed(std::string const& bytes, std::vector<size_t> const& cuts)
    {
        SAP none;
        Status st(&none);
        Logs().clear();
        size_t from = 0;
        for (size_t c : cuts) {
            st.processData(bytes.data() + from, (int) (c - from));
            from = c;
        }
        st.processData(bytes.data() + from, (int) (bytes.size() - from));
        Outcome out;
        out.jobs = st.jobBook().list();
        for (std::string const& l : Logs())
            out.dropped += l == "Event line longer than 4096 bytes dropped";
        return out;
    }
};

TEST_F(EventLineCuts, AnOverlongLineIsDroppedWhereverItsEndFalls)
{
    Conf();
    std::string const x(Status::maxLine, 'x');
    // 102 is one byte over the cap, 103 exactly at it, 104 eight over.
    std::vector<std::string> lines = { "JOB 101 DONE\n", "JOB 102 " + x.substr(7) + "\n",
                                       "JOB 103 " + x.substr(8) + "\r\n", "\n",
                                       "JOB 104 " + x + "\n", "JOB 105 DONE\r\n" };
    std::string bytes;
    std::vector<size_t> starts;
    for (std::string const& l : lines) {
        starts.push_back(bytes.size());
        bytes += l;
    }
    Outcome want;
    want.jobs = { "101", "103", "105" };
    want.dropped = 2;
    ASSERT_EQ(Feed(bytes, {}), want) << "whole";
    // Every byte a block.
    std::vector<size_t> each;
    for (size_t c = 1; c < bytes.size(); c++)
        each.push_back(c);
    ASSERT_EQ(Feed(bytes, each), want) << "byte by byte";
    // The places where a cut can matter: near a line's start, its end and
    // the cap behind its start.
    std::set<size_t> near;
    for (size_t i = 0; i < starts.size(); i++) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        for (size_t at : { starts[i], starts[i] + Status::maxLine, end - 1 })
            for (size_t d = 0; d <= 2; d++)
                for (size_t c : { at + d, at - d })
                    if (c > 0 && c < bytes.size())
                        near.insert(c);
    }
    std::vector<size_t> places(near.begin(), near.end());
    // One cut at each of them, and at places in between.
    std::set<size_t> ones(near);
    for (size_t c = 1; c < bytes.size(); c += 53)
        ones.insert(c);
    for (size_t c : ones)
        ASSERT_EQ(Feed(bytes, { c }), want) << "cut at " << c;
    // Two cuts at any two of them.
    for (size_t i = 0; i < places.size(); i++)
        for (size_t j = i + 1; j < places.size(); j++)
            ASSERT_EQ(Feed(bytes, { places[i], places[j] }), want) << "cuts at " << places[i] << " and " << places[j];
}

namespace {
// Writes a line into every open event stream of the fake fax server, once
// a stream is open.
void StreamWrite(FakeFaxPeer& fax, std::string const& text)
{
    fax.control("streams 1");
    fax.control("write " + text);
}
} // namespace

// A job ends just as the stream opens: the sweep finds it ended and
// reports it, and its end event comes on the stream too. One end, one
// report.
TEST_F(StatusTest, AJobTheSweepReportedIsNotReportedAgainForItsEndEvent)
{
    Start();
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "DONE");
    status->watchJob(a.c_str());
    During d;
    d.step = [&] { StreamWrite(*fax, "JOB " + a + " DONE\\nJOB " + b + " DONE\\n"); };
    Dispatcher::instance().startTimer(0, 300000, &d);
    // B's event comes behind A's: once B is in, A's event has been read.
    ASSERT_TRUE(Stream([&] { return Reports().size() >= 2; }));
    auto r = Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(At(r[0].row, 0, 1), "A");
    EXPECT_EQ(At(r[1].row, 0, 1), "B");
    EXPECT_TRUE(Logged("JOB " + a + ": reported already; its end event is dropped"));
}

// The server cannot tell about a job just now (it is being changed): the
// job stays followed, or its end stays known, and it is asked about again
// at the next event (or on its timer). Only a job the server does not know
// is let go.
TEST_F(StatusTest, AJobTheServerCannotTellAboutJustNowIsAskedAgain)
{
    Start({ "--busy-job", "1" });
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "DONE");
    // The sweep when the stream opens: "JOB a" is refused.
    status->watchJob(a.c_str());
    status->watchJob("999");
    During step;
    step.step = [&] { StreamWrite(*fax, "JOB " + b + " DONE\\n"); };
    Dispatcher::instance().startTimer(0, 300000, &step);
    ASSERT_TRUE(Stream([&] { return Reports().size() >= 2; }));
    auto r = Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(At(r[0].row, 0, 1) + At(r[0].row, 1338, 3), "A701");
    EXPECT_EQ(At(r[1].row, 0, 1), "B");
    EXPECT_TRUE(Logged("JOB " + a + ": 503 Job is being changed.; asked again in 5 seconds"));
    EXPECT_TRUE(Logged("JOB 999: 500 Unknown job 999.; no longer followed"));
    EXPECT_EQ(status->jobBook().size(), 0u);
}

TEST_F(StatusTest, AnEndWhoseJobTheServerCannotTellAboutJustNowIsAskedAgain)
{
    Start({ "--busy-job", "1" });
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "FAILED");
    Events("JOB " + a + " DONE\n");
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(Logged("JOB " + a + ": 503 Job is being changed.; asked again in 5 seconds"));
    ASSERT_EQ(status->jobBook().retries(), 1u);
    Events("JOB " + b + " FAILED\n");
    auto r = Reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(At(r[0].row, 0, 1) + At(r[0].row, 1338, 3), "A701");
    EXPECT_EQ(At(r[1].row, 0, 1) + At(r[1].row, 1338, 3), "B812");
    EXPECT_TRUE(LoggedWith("Skipping JOB").empty());
}

// The connection breaks under one report each time (SAP cannot take it):
// the reports not yet tried go first on the next connection, also those
// whose end comes while the pause after the break runs (a flush made for
// them keeps the pause), and they are not held back.
TEST_F(StatusTest, AReportUnderWhichTheConnectionBreaksGoesBehindTheOthers)
{
    Start({}, "sap,drop,onlyto=P,summary");
    std::string p = MakeJob(*fax, "SAP:P", "P", "DONE");
    std::string a = MakeJob(*fax, "SAP:A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:B", "B", "DONE");
    Events("JOB " + p + " DONE\n");
    ASSERT_EQ(Sap("sap drop").size(), 1u);
    Events("JOB " + a + " DONE\nJOB " + b + " DONE\n");
    auto summaries = [&] {
        std::vector<std::string> out;
        for (std::string const& l : Sap("sap summary report "))
            out.push_back(l.substr(l.find("Receiver=\"") + 10, 1) + " " + l.substr(l.find(" answer=") + 8));
        return out;
    };
    ASSERT_TRUE(RunUntil([&] { return Sap(" answer=accepted").size() == 2; }, 30));
    auto seen = summaries();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{ "P refused", "A accepted", "B accepted" }));
    ASSERT_EQ(status->pendingReports().size(), 1u);
    EXPECT_EQ(status->pendingReports().front().r.job, p);
    auto notTaken = LoggedWith("Report not taken (");
    ASSERT_FALSE(notTaken.empty());
    EXPECT_NE(notTaken[0].find("): job " + p + "; the reports not yet tried go first, on a new connection"),
              std::string::npos)
        << notTaken[0];
}

// A backlog goes out a slice at a time, one slice a pass of the event
// loop: the loop runs (and serves calls) between the slices.
TEST_F(StatusTest, ABacklogGoesOutInSlicesWithTheEventLoopBetweenThem)
{
    Start({}, "sap,summary");
    size_t const n = 3 * Status::sliceReports + 4;
    std::string block;
    for (size_t i = 0; i < n; i++)
        block += "JOB " + MakeJob(*fax, "SAP:C" + std::to_string(i), "R" + std::to_string(i), "DONE") + " DONE\n";
    Events(block);
    // What is left after one pass: at most a slice went out.
    ASSERT_GE(status->pendingReports().size(), n - Status::sliceReports);
    struct Probe : IOHandler {
        Status* status;
        std::vector<size_t> seen;
        void timerExpired(long, long) override
        {
            seen.push_back(status->pendingReports().size());
            if (seen.back() > 0)
                Dispatcher::instance().startTimer(0, 0, this);
        }
    } probe;
    probe.status = status.get();
    probe.seen.push_back(status->pendingReports().size());
    Dispatcher::instance().startTimer(0, 0, &probe);
    ASSERT_TRUE(RunUntil([&] { return status->pendingReports().empty(); }, 120));
    Dispatcher::instance().stopTimer(&probe);
    size_t between = 0;
    for (size_t i = 1; i < probe.seen.size(); i++) {
        EXPECT_LE(probe.seen[i - 1] - probe.seen[i], (size_t) Status::sliceReports) << "pass " << i;
        between += probe.seen[i] > 0 && probe.seen[i] < probe.seen[0];
    }
    EXPECT_GT(between, 0u) << "the loop ran in the middle of the backlog";
    auto taken = Sap(" answer=accepted");
    ASSERT_EQ(taken.size(), n);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(taken[i].rfind("sap summary report Reply_to=\"C" + std::to_string(i) + "\"", 0), 0u) << taken[i];
}

// Once a termination is pending, no further job is asked about and no
// further report sent: the job ends read and the reports not sent are
// what logPending logs, and (kept ready for an end without a shut-down)
// what writeUnsent writes, until logPending has logged them.
TEST_F(StatusTest, ATerminationStopsTheReportsAndWhatIsLeftIsLogged)
{
    Start({}, "sap,dropreports=1000");
    std::string a = MakeJob(*fax, "SAP:C-A", "A", "DONE");
    std::string b = MakeJob(*fax, "SAP:C-B", "B", "FAILED");
    std::string c = MakeJob(*fax, "SAP:C-C", "C", "DONE");
    // A's report breaks the connection: it waits for the next one.
    Events("JOB " + a + " DONE\n");
    ASSERT_EQ(status->pendingReports().size(), 1u);
    size_t calls = Sap("sap call SX_OBJECT_STATUS_RECEIVE").size();
    caughtSignal = SIGTERM;
    Events("JOB " + b + " FAILED\nJOB " + c + " DONE\n");
    status->flushReports();
    caughtSignal = 0;
    EXPECT_EQ(Sap("sap call SX_OBJECT_STATUS_RECEIVE").size(), calls) << "nothing sent after the signal";
    EXPECT_EQ(status->jobBook().toAsk(), 2u);
    EXPECT_TRUE(FaxLines("JOB " + b).empty()) << "nothing asked after the signal";

    std::vector<std::string> want = {
        "Unsent report: job " + a + " receiver A code 701 reply_to C-A",
        "Unreported job end: job " + b + " (read from the event stream, not yet asked about)",
        "Unreported job end: job " + c + " (read from the event stream, not yet asked about)",
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Status::writeUnsent(fds[1]);
    close(fds[1]);
    std::string written;
    char buf[4096];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;)
        written.append(buf, (size_t) k);
    close(fds[0]);
    std::vector<std::string> lines;
    std::istringstream in(written);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lines, sorted);

    Logs().clear();
    status->logPending();
    EXPECT_EQ(Logs(), want);
    ASSERT_EQ(pipe(fds), 0);
    Status::writeUnsent(fds[1]);
    close(fds[1]);
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0) << "logged once";
    close(fds[0]);
}
