// Status: follows the jobs on the fax server through its job-event stream
// ("SITE TRIGGER") and reports each job end of a job that Send made (job
// information "SAP:<Comm_id>") to SAP with SX_OBJECT_STATUS_RECEIVE on the
// client connection: "701" when the job is done, "812" otherwise.
//
// Reports are kept until SAP has taken them and sent in the order the job
// ends were seen; a client connection that fails is opened again with a
// back-off, and the report it carried goes out first on the new one. A
// report SAP refuses (an exception, a system failure, no answer within the
// receive time-out) waits its own growing delay while the others go on, and
// is given up after maxRefusals refusals. A job whose state cannot be read
// is asked about again at the next event instead of being reported with a
// guess. While the stream's final reply may be on its way (the server has
// closed the stream), no command goes out on the stream's control
// connection: the jobs seen are asked about once the stream has ended.
//
// Events reach only an open stream: the jobs Send submitted are followed
// until their end is reported, and each time the stream has been opened
// the server is asked about those that have ended meanwhile.
#ifndef TARVEX_STATUS_H
#define TARVEX_STATUS_H

#include <deque>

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
        long long notBefore = 0;        // monotonic second of the next attempt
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

    // Sends what is pending, in order, as far as SAP takes it.
    void flushReports();
    // Logs every report still pending, one a line (at the end of the run).
    void logPending();

    std::deque<Report> const& pendingReports() const { return pending; }
    std::deque<fxStr> const& unknownJobs() const { return unknown; }
    std::deque<fxStr> const& watchedJobs() const { return watched; }
    fxStr const& getBuffer() const { return buffer; }

    friend bool recv_data(void* arg, char const* data, int count, fxStr& emsg);
    friend class OpenedTimer;

protected:
    fxStr buffer;               // bytes of the stream not yet cut into lines
    bool skipping = false;      // dropping the rest of an overlong line
    bool streaming = false;     // recvData of the event stream runs
    bool reconnectWanted = false;
    fxStr reporting;            // the job whose report sendStatus makes
    std::deque<Report> pending;
    std::deque<fxStr> unknown;
    std::deque<fxStr> watched;  // submitted, end not yet reported; oldest first
    ReportTimer reportTimer;
    OpenedTimer openedTimer;
    bool reportArmed = false;
    bool flushing = false;
    unsigned lostDelay = 0;     // seconds; grows while sends lose the connection

    void armStream();
    void armReports(unsigned seconds);
    // The server has closed the stream's data connection (its final reply
    // may follow on the control connection at any moment).
    bool streamEnded();
    void handleLine(fxStr const& line);
    void remember(fxStr const& job);
    void askAgain();
    void unwatch(char const* job);
    // The stream stands: the jobs whose end may have passed while it was
    // down are asked about.
    void streamOpened();
    RFC_RC sendOne(Report& r);
    // After a failed send: whether SAP refused the report (it answered, or
    // never did within the receive time-out), as opposed to a connection
    // that broke under it. `why` says which.
    static bool refused(RFC_RC rc, fxStr& why);
};

bool recv_data(void* arg, char const* data, int count, fxStr& emsg);

#endif
