// Status: follows the jobs on the fax server through its job-event stream
// ("SITE TRIGGER") and reports each job end of a job that Send made (job
// information "SAP:<Comm_id>") to SAP with SX_OBJECT_STATUS_RECEIVE on the
// client connection: "701" when the job is done, "812" otherwise.
//
// Status is the shell that does the fax-server and RFC work; what to do
// next is decided by two cores that take what happened and never touch a
// socket: JobBook holds one record a job (followed, to be asked about,
// asked again later, or reported) and lets a job end through to a report
// once, whichever road found it (its event, the sweep when a stream opens,
// a question asked again); ReportQueue holds the reports until SAP takes
// them and decides which goes next, so that no report SAP cannot take
// holds the others back.
//
// Events reach only an open stream: each time a stream stands, the jobs
// followed are asked about (the sweep). A job whose state the server cannot
// tell just now is asked again on a timer. While the stream's final reply
// may be on its way (the server has closed the stream), no command goes out
// on the stream's control connection: the jobs are asked about once the
// stream has ended. A backlog of reports goes out in slices (sliceReports
// reports, or sliceMillis, in one pass of the event loop) so that calls are
// served between them.
//
// Once a termination is pending, no further report is sent and no further
// job asked about: the shut-down begins as soon as the report under way is
// done. What is left is logged, in the orderly end by logPending and, when
// the process must end at once, by writeUnsent from a signal handler.
#ifndef TARVEX_STATUS_H
#define TARVEX_STATUS_H

#include <deque>
#include <string>

#include "iohandler.h"
#include "jobbook.h"
#include "reportqueue.h"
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

// Asks again about the jobs whose state the server could not tell.
class JobTimer : public IOHandler {
public:
    explicit JobTimer(Status* owner)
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
    // A slice of a backlog: at most this many reports, or this many
    // milliseconds, in one pass of the event loop.
    static constexpr unsigned sliceReports = 32;
    static constexpr long long sliceMillis = 1000;

    // The job parameters logged before each report.
    static char const* const params[];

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
    // Asks about the jobs the book has questions about, as far as the
    // connection and a termination allow.
    void askJobs();
    fxStr getParam(char const* name);
    // The value of one job parameter of the current job; false when the
    // query failed, or when the connection held something nobody asked for
    // and was hung up on (the value is then empty).
    bool getParam(char const* name, fxStr& value);

    // Sends what is pending, as far as SAP takes it, the queue's pauses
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

    std::deque<ReportQueue::Entry> const& pendingReports() const { return queue.entries(); }
    JobBook const& jobBook() const { return book; }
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
    JobBook book;
    ReportQueue queue;
    ReportTimer reportTimer;
    OpenedTimer openedTimer;
    JobTimer jobTimer;
    bool flushing = false;
    bool asking = false;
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
    // Whether a command may go out on the control connection now.
    bool mayAsk();
    // One line cut from the stream: its job end goes into the book.
    void readLine(fxStr const& line);
    // The stream stands: the jobs whose end may have passed while it was
    // down are asked about.
    void streamOpened();
    // Asks the server about one job and tells the book the answer.
    void ask(JobBook::Question const& q);
    // Whether the last reply said the server does not know the job (as
    // opposed to a cause that passes).
    bool jobUnknown() const;
    RFC_RC sendOne(ReportQueue::Report const& r);
    // After a failed send: whether SAP refused the report (it answered, or
    // never did within the receive time-out), as opposed to a connection
    // that broke under it. `why` says which.
    static bool refused(RFC_RC rc, fxStr& why);
};

bool recv_data(void* arg, char const* data, int count, fxStr& emsg);

#endif
