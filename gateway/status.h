// Status: follows the jobs on the fax server through its job-event stream
// ("SITE TRIGGER") and reports each job end of a job that Send made (job
// information "SAP:<Comm_id>") to SAP with SX_OBJECT_STATUS_RECEIVE on the
// client connection: "701" when the job is done, "812" otherwise.
//
// Reports are kept until SAP has taken them and sent in the order the job
// ends were seen; a client connection that fails is opened again with a
// back-off. A job whose state cannot be read is asked about again at the
// next event instead of being reported with a guess. While the stream's
// final reply may be on its way (the server has closed the stream), no
// command goes out on the stream's control connection: the jobs seen are
// asked about once the stream has ended.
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

class Status : public Tarvex, public IOHandler {
public:
    // Longest event line kept; a longer one is dropped with a log entry.
    static constexpr u_int maxLine = 4096;
    // Reports kept while SAP does not take them; the oldest is dropped
    // (and logged) beyond that.
    static constexpr size_t maxPending = 10000;
    // Jobs kept to be asked about again.
    static constexpr size_t maxUnknown = 1000;
    // Times SAP may refuse a report with an exception before it is given up.
    static constexpr int maxRefusals = 5;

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

    bool processData(char const* data, int count);
    bool jobDone(char const* jobid);
    fxStr getParam(char const* name);
    // The value of one job parameter of the current job; false when the
    // query failed (the value is then empty).
    bool getParam(char const* name, fxStr& value);

    // Sends what is pending, in order, as far as SAP takes it.
    void flushReports();
    // Logs every report still pending, one a line (at the end of the run).
    void logPending();

    std::deque<Report> const& pendingReports() const { return pending; }
    std::deque<fxStr> const& unknownJobs() const { return unknown; }
    fxStr const& getBuffer() const { return buffer; }

    friend bool recv_data(void* arg, char const* data, int count, fxStr& emsg);

protected:
    fxStr buffer;               // bytes of the stream not yet cut into lines
    bool skipping = false;      // dropping the rest of an overlong line
    bool streaming = false;     // recvData of the event stream runs
    bool reconnectWanted = false;
    fxStr reporting;            // the job whose report sendStatus makes
    std::deque<Report> pending;
    std::deque<fxStr> unknown;
    ReportTimer reportTimer;
    bool reportArmed = false;
    bool flushing = false;
    unsigned refuseDelay = 0;

    void armStream();
    void armReports(unsigned seconds);
    // The server has closed the stream's data connection (its final reply
    // may follow on the control connection at any moment).
    bool streamEnded();
    void handleLine(fxStr const& line);
    void remember(fxStr const& job);
    void askAgain();
    RFC_RC sendOne(Report& r);
};

bool recv_data(void* arg, char const* data, int count, fxStr& emsg);

#endif
