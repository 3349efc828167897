// Status: follows the jobs on the fax server through its job-event stream
// ("SITE TRIGGER") and reports each job end of a job that Send made (job
// information "SAP:<Comm_id>") to SAP with SX_OBJECT_STATUS_RECEIVE on the
// client connection: "701" when the job is done, "812" otherwise.
//
// Reports are kept until SAP has taken them and sent in the order the job
// ends were seen; a client connection that fails is opened again with a
// back-off. A report SAP refuses (an exception, a system failure, no answer
// within the receive time-out) waits its own growing delay while the others
// go on, and is given up after maxRefusals refusals. A report under which
// the connection breaks goes behind the others, and every report waits for
// a new logon after a pause that grows while breaks go on; when it breaks
// the connection again after other reports went through, that is a
// refusal. While no report goes through at all (SAP is down), none is
// given up. A flush made because a job ended keeps these waits too, and a
// backlog goes out in slices (sliceReports reports, or sliceMillis, in one
// pass of the event loop) so that calls are served between them.
//
// A job whose state cannot be read is asked about again at the next event
// instead of being reported with a guess. While the stream's final reply
// may be on its way (the server has closed the stream), no command goes out
// on the stream's control connection: the jobs seen are asked about once
// the stream has ended.
//
// Events reach only an open stream: the jobs Send submitted are followed
// until their end is reported, and each time the stream has been opened
// the server is asked about those that have ended meanwhile (the sweep). A
// job the sweep reported is not reported again for its end event on that
// stream; a job the server does not know is no longer followed, and one it
// cannot tell about just now is asked again at the next event.
//
// Once a termination is pending, no further report is sent and no further
// job asked about: the shut-down begins as soon as the report under way is
// done. What is left is logged, in the orderly end by logPending and, when
// the process must end at once, by writeUnsent from a signal handler.
#ifndef TARVEX_STATUS_H
#define TARVEX_STATUS_H

#include <deque>
#include <string>
#include <unordered_set>

#include "iohandler.h"
#include "tarvex.h"

class Status;

class ReportTimer : public IOHandler {
public:
    explicit ReportTimer(Status* owner)
        : owner(owner)
    {
    }
    void timerExpired(long sec, long usec) override;

    Status* owner;
};

// Asks about the followed jobs once a new stream stands.
class OpenedTimer : public IOHandler {
public:
    explicit OpenedTimer(Status* owner)
        : owner(owner)
    {
    }
    void timerExpired(long sec, long usec) override;

    Status* owner;
};

class Status : public Tarvex, public IOHandler {
public:
    // Longest event line kept; a longer one is dropped with a log entry.
    static constexpr u_int maxLine = 4096;
    // Reports kept while SAP does not take them; the oldest is dropped
    // (and logged) beyond that.
    static constexpr size_t maxPending = 10000;
    // Jobs kept to be asked about again.
    static constexpr size_t maxUnknown = 1000;
    // Times SAP may refuse a report before it is given up.
    static constexpr int maxRefusals = 5;
    // Submitted jobs followed until their end is reported; the oldest is
    // no longer followed (and logged) beyond that.
    static constexpr size_t maxWatched = 10000;
    // Job ends read from the stream and not yet asked about: a block holds
    // fewer; more pile up only once a termination is pending.
    static constexpr size_t maxReadEnds = 4096;
    // A slice of a backlog: at most this many reports, or this many
    // milliseconds, in one pass of the event loop.
    static constexpr unsigned sliceReports = 32;
    static constexpr long long sliceMillis = 1000;

    // The job parameters logged before each report.
    static char const* const params[];

    struct Report {
        fxStr job;              // the fax server's job id
        fxStr commId;           // Reply_to: the call's Comm_id
        fxStr sender;           // the job's TOLOCATION
        fxStr receiver;         // the job's TOUSER
        fxStr code;             // 701 or 812
        fxStr msgv[4];
        fxStr stamp;            // Comm_id of the report: "JOB-" date "-" time
        int refusals = 0;
        long long notBefore = 0;        // monotonic millisecond of the next attempt
        // The connection broke under it (takenAtBreak: the count of
        // reports taken then); suspect: it goes behind the others.
        bool broke = false;
        bool suspect = false;
        unsigned long long takenAtBreak = 0;
        int kept = -1;                  // its line for writeUnsent
    };
    // A job end read from the stream, not yet asked about.
    struct ReadEnd {
        fxStr job;
        int kept = -1;
    };
    // A job end read whose job's state could not be read.
    struct UnknownJob {
        fxStr job;
        int kept = -1;
    };

    explicit Status(SAP* sap);
    ~Status() override;

    bool open(bool reconnect) override;
    bool abort() override;
    void close() override;
    virtual bool sendStatus(char const* commId, char const* sender, char const* receiver, char const* code,
                            char const** msgv);
    void timerExpired(long sec, long usec) override;
    void keepAlive(PingTimer* timer) override;

    // A job submitted for SAP: followed until its end has been reported.
    void watchJob(char const* jobid);

    bool processData(char const* data, int count);
    bool jobDone(char const* jobid);
    fxStr getParam(char const* name);
    // The value of one job parameter of the current job; false when the
    // query failed, or when the connection held something nobody asked for
    // and was hung up on (the value is then empty).
    bool getParam(char const* name, fxStr& value);

    // Sends what is pending, in order, as far as SAP takes it, the waits
    // allow and the slice of this pass of the event loop goes.
    void flushReports();
    // Logs every report still pending and every job end read and not
    // reported, one a line (at the end of the run); they are then no longer
    // kept for writeUnsent.
    void logPending();
    // Writes the lines of the reports not sent and the job ends not
    // reported, as logPending would, to fd: for an end without a shut-down.
    // Safe in a signal handler: write(2) of lines kept ready, nothing else.
    static void writeUnsent(int fd);

    std::deque<Report> const& pendingReports() const { return pending; }
    std::deque<UnknownJob> const& unknownJobs() const { return unknown; }
    std::deque<ReadEnd> const& readEnds() const { return ends; }
    std::deque<fxStr> const& watchedJobs() const { return watched; }
    std::deque<fxStr> const& recheckJobs() const { return recheck; }
    fxStr const& getBuffer() const { return buffer; }

    friend bool recv_data(void* arg, char const* data, int count, fxStr& emsg);
    friend class OpenedTimer;

protected:
    fxStr buffer;               // bytes of the stream not yet cut into lines
    bool skipping = false;      // dropping the rest of an overlong line
    bool streaming = false;     // recvData of the event stream runs
    bool reconnectWanted = false;
    bool aborted = false;       // abort() ran: the run is ending
    fxStr reporting;            // the job whose report sendStatus makes
    bool reported = false;      // jobDone made a report
    std::deque<Report> pending;
    std::deque<UnknownJob> unknown;
    std::deque<ReadEnd> ends;
    std::deque<fxStr> watched;  // submitted, end not yet reported; oldest first
    // Followed jobs the server could not tell about just now: asked again,
    // as the sweep asks, at the next event.
    std::deque<fxStr> recheck;
    // Jobs the sweep of the running stream reported: their end event on
    // this stream is not reported again.
    std::unordered_set<std::string> swept;
    ReportTimer reportTimer;
    OpenedTimer openedTimer;
    bool flushing = false;
    unsigned lostDelay = 0;     // seconds; grows while sends lose the connection
    long long holdUntil = 0;    // monotonic millisecond before which no report goes
    unsigned long long taken = 0;       // reports SAP has taken
    unsigned long slicePass = ~0UL;     // the pass of the event loop of the slice
    unsigned sliceSent = 0;
    long long sliceStart = 0;           // monotonic milliseconds

    void armStream();
    void armReports(long long ms);
    // The server has closed the stream's data connection (its final reply
    // may follow on the control connection at any moment).
    bool streamEnded();
    // A termination is pending: no further report, no further job asked
    // about.
    bool stopping() const;
    // One line cut from the stream: its job end is kept to be asked about.
    void readLine(fxStr const& line);
    // Asks about the job ends read, in order, until a termination stops it.
    void handleEnds();
    void remember(fxStr const& job);
    // The job's end, read from the stream, is kept as a report or as a job
    // of unknown state: its own line goes.
    void handedOn(fxStr const& job);
    void askAgain();
    void unwatch(char const* job);
    // The stream stands: the jobs whose end may have passed while it was
    // down are asked about.
    void streamOpened();
    // Asks whether a followed job has ended and reports it when it has;
    // false when the connection is gone.
    bool sweepJob(fxStr const& job);
    // Asks the jobs of recheck again, as the sweep does.
    void recheckAgain();
    void askLater(fxStr const& job);
    // Whether the last reply said the server does not know the job (as
    // opposed to a cause that passes).
    bool jobUnknown() const;
    RFC_RC sendOne(Report& r);
    // A report leaves the queue (taken, given up or dropped).
    void erasePending(size_t i);
    // SAP refused pending[i]: it waits its growing delay, or is given up
    // (false) at the limit.
    bool refusal(size_t i, fxStr const& why);
    // The connection broke under pending[i]: it goes behind the others,
    // all go in their order again (SAP looks down), or it counts as a
    // refusal. False when the report was given up.
    bool brokeUnder(size_t i, fxStr const& why);
    // After a failed send: whether SAP refused the report (it answered, or
    // never did within the receive time-out), as opposed to a connection
    // that broke under it. `why` says which.
    static bool refused(RFC_RC rc, fxStr& why);
};

bool recv_data(void* arg, char const* data, int count, fxStr& emsg);

#endif
