// Status: job events from the fax server become SX_OBJECT_STATUS_RECEIVE
// reports to SAP; the decisions are JobBook's and ReportQueue's.
#include "status.h"

#include <poll.h>
#include <string.h>
#include <time.h>

#include <errno.h>

#include "dispatcher.h"
#include "gateway.h"
#include "keptlines.h"

char const* const Status::params[] = { "DIALSTRING", "TOUSER", "TOLOCATION", "STATE", "STATUS", nullptr };

static long long monotonicMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void logLine(std::string const& s)
{
    SAP::logger("%s", s.c_str());
}

void Status::writeUnsent(int fd)
{
    writeKeptLines(fd);
}

void ReportTimer::timerExpired(long, long)
{
    owner->flushReports();
}

void OpenedTimer::timerExpired(long, long)
{
    owner->streamOpened();
}

void JobTimer::timerExpired(long, long)
{
    owner->askJobs();
}

bool recv_data(void* arg, char const* data, int count, fxStr&)
{
    return static_cast<Status*>(arg)->processData(data, count);
}

Status::Status(SAP* s)
    : Tarvex(s)
    , reportTimer(this)
    , openedTimer(this)
    , jobTimer(this)
{
    SAP::logger("Status(%p)::Status(%p)", (void*) this, (void*) s);
    book.note = logLine;
    queue.note = logLine;
}

Status::~Status()
{
    SAP::logger("Status(%p)::~Status()", (void*) this);
    Dispatcher::instance().stopTimer(this);
    Dispatcher::instance().stopTimer(&reportTimer);
    Dispatcher::instance().stopTimer(&openedTimer);
    Dispatcher::instance().stopTimer(&jobTimer);
}

void Status::armStream()
{
    // One stream entry at most, also after a reconnect.
    Dispatcher::instance().stopTimer(this);
    Dispatcher::instance().startTimer(0, 1, this);
}

void Status::armReports(long long ms)
{
    Dispatcher::instance().stopTimer(&reportTimer);
    Dispatcher::instance().startTimer((long) (ms / 1000), (long) (ms % 1000) * 1000, &reportTimer);
}

bool Status::stopping() const
{
    return aborted || terminationPending();
}

bool Status::open(bool reconnect)
{
    SAP::logger("Status(%p)::open(%s)", (void*) this, reconnect ? "true" : "false");
    aborted = false;
    bool ok = Tarvex::open(reconnect);
    if (ok)
        armStream();
    return ok;
}

void Status::close()
{
    SAP::logger("Status(%p)::close()", (void*) this);
    Tarvex::close();
}

bool Status::abort()
{
    SAP::logger("Status(%p)::abort()", (void*) this);
    fxStr why;
    aborted = true;
    if (!abortDataConn(why))
        SAP::logger("Couldn't abort: %s", (char const*) why);
    return Tarvex::abort();
}

bool Status::streamEnded()
{
    int fd = getDataFd();
    if (fd < 0)
        return true;
    struct pollfd p = { fd, POLLIN | POLLRDHUP, 0 };
    int n;
    do
        n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Status::timerExpired(long sec, long usec)
{
    SAP::logger("Status(%p)::timerExpired(%lu,%lu)", (void*) this, (unsigned long) sec, (unsigned long) usec);
    if (active) {
        if (!isConnected()) {
            // Connect again, unless an attempt is already waiting for its
            // time; a successful open starts the stream.
            if (!reconnectPending()) {
                close();
                reopen();
            }
            return;
        }
        if (!setType(TYPE_A)) {
            // Refused: the stream stays off until the next open. Gone: the
            // next open is made now.
            if (!isConnected()) {
                close();
                reopen();
            }
            return;
        }
        streaming = true;
        reconnectWanted = false;
        // The stream stands by the first pass that waits for its data.
        Dispatcher::instance().startTimer(0, 1, &openedTimer);
        bool ok = recvData(recv_data, this, emsg, 0, "SITE TRIGGER J%04x", 0x10);
        Dispatcher::instance().stopTimer(&openedTimer);
        streaming = false;
        // A stream ended by the termination ended in order.
        if (!ok && !stopping())
            SAP::logger("Event stream failed: %s", (char const*) emsg);
        // The jobs seen while the stream was ending are asked about now
        // that its final reply has been read.
        if (active && isConnected() && !reconnectWanted)
            askJobs();
        if (active && (!ok || reconnectWanted || !isConnected())) {
            reconnectWanted = false;
            close();
            // The reconnect runs in the event loop; once it has connected,
            // open arms the stream again.
            if (!reopen())
                return;
        }
    }
    armStream();
}

void Status::keepAlive(PingTimer* timer)
{
    if (!streaming) {
        Tarvex::keepAlive(timer);
        return;
    }
    // The keep-alive shares the stream's control connection. Once the
    // stream has ended its final reply may come at any moment, and a reply
    // to a NOOP could be taken for it: no NOOP then.
    if (streamEnded()) {
        Dispatcher::instance().startTimer(timer->interval, 0, timer);
        return;
    }
    int cls = command("NOOP");
    if (cls == 0 || !isConnected() || getLastCode() == 421) {
        // Connecting again in the middle of the stream would pull the
        // connection from under it: the stream's run does it when it ends.
        reconnectWanted = true;
        return;
    }
    Dispatcher::instance().startTimer(timer->interval, 0, timer);
}

bool Status::processData(char const* data, int count)
{
    SAP::logger("Status(%p)::processData(...)", (void*) this);
    if (data == nullptr || count <= 0)
        return true;
    // What the buffer holds is the start of a line without its end: only
    // the new bytes are searched for one, or a long line that comes in
    // small blocks would be searched again and again from its start.
    u_int from = buffer.length();
    buffer.append(data, (u_int) count);
    u_int pos = 0;
    for (;;) {
        u_int e = buffer.next(from, "\r\n", 2);
        if (e >= buffer.length())
            break;
        // An overlong line is dropped wherever its end falls: in a later
        // block than its start (its start is gone already, below), or in
        // the block that brought it whole.
        if (skipping)
            skipping = false;
        else if (e - pos > maxLine)
            SAP::logger("Event line longer than %u bytes dropped", maxLine);
        else if (e > pos)
            readLine(buffer.extract(pos, e - pos));
        pos = buffer.skip(e, "\r\n", 2);
        from = pos;
    }
    if (pos > 0)
        buffer.remove(0, pos);
    if (buffer.length() > maxLine) {
        SAP::logger("Event line longer than %u bytes dropped", maxLine);
        buffer.resize(0);
        skipping = true;
    } else if (skipping && buffer.length() > 0) {
        buffer.resize(0);
    }
    askJobs();
    return true;
}

void Status::readLine(fxStr const& line)
{
    SAP::logger("%s", (char const*) line);
    u_int j = line.find(0, "JOB");
    if (j >= line.length())
        return;
    u_int start = line.skip(j + 3, ' ');
    u_int end = line.next(start, ' ');
    fxStr job = line.extract(start, end - start);
    if (job.length() == 0 || strlen(job) != job.length()) {
        SAP::logger("Skipping JOB: no job id");
        return;
    }
    book.endSeen(std::string((char const*) job, job.length()));
}

void Status::watchJob(char const* jobid)
{
    if (jobid == nullptr || *jobid == '\0')
        return;
    book.submitted(jobid);
}

void Status::streamOpened()
{
    if (!active || !streaming || streamEnded() || !isConnected())
        return;
    book.streamOpened();
    askJobs();
}

bool Status::mayAsk()
{
    // Once the stream has ended its final reply may come at any moment,
    // and the answer to a question could be taken for it.
    return isConnected() && !(streaming && streamEnded());
}

void Status::askJobs()
{
    if (asking)
        return;
    asking = true;
    Dispatcher::instance().stopTimer(&jobTimer);
    bool blocked = false;
    for (;;) {
        if (stopping()) {
            blocked = true;
            break;
        }
        if (!mayAsk()) {
            // Asked once the connection stands, or the stream's final reply
            // has been read: the stream's run or the next open asks then.
            blocked = true;
            break;
        }
        JobBook::Question q;
        if (!book.next(monotonicMillis(), q))
            break;
        ask(q);
    }
    if (!blocked && book.wake() != 0) {
        long long left = book.wake() - monotonicMillis();
        if (left < 1)
            left = 1;
        Dispatcher::instance().startTimer((long) (left / 1000), (long) (left % 1000) * 1000, &jobTimer);
    }
    asking = false;
    flushReports();
}

bool Status::jobUnknown() const
{
    // "500 Unknown job" (or a job id the server cannot read); anything
    // else, a job being changed say, passes.
    int code = getLastCode();
    return code == 500 || code == 501;
}

// States in which a job has ended: a sweep reports it as its end event
// would have it.
static bool ended(fxStr const& state)
{
    return state == "DONE" || state == "FAILED";
}

void Status::ask(JobBook::Question const& q)
{
    char const* jobid = q.job.c_str();
    bool sweep = q.kind == JobBook::Kind::Sweep;
    SAP::logger(sweep ? "Status(%p)::sweepJob(%s)" : "Status(%p)::jobDone(%s)", (void*) this, jobid);
    long long now = monotonicMillis();
    // Something unasked on the connection (a stray reply line) would be read
    // as the answer to the next command, and every answer after it would be
    // one behind: the connection is made again and the job asked about then.
    if (!connectionStands()) {
        book.answered(q.job, JobBook::Answer::Lost, "", now);
        return;
    }
    auto failed = [&](fxStr const& what) {
        if (!isConnected())
            book.answered(q.job, JobBook::Answer::Lost, "", now);
        else
            book.answered(q.job, JobBook::Answer::Busy, std::string((char const*) what), now);
    };
    if (!setCurrentJob(jobid)) {
        // Without the job as the current one, every answer below would be
        // another job's.
        if (isConnected() && jobUnknown())
            book.answered(q.job, JobBook::Answer::Gone, std::string((char const*) getLastResponse()), now);
        else
            failed(getLastResponse());
        return;
    }
    if (sweep) {
        fxStr state;
        if (!getParam("STATE", state)) {
            failed(fxStr::format("STATE not known (%s)", (char const*) getLastResponse()));
            return;
        }
        if (!ended(state)) {
            book.answered(q.job, JobBook::Answer::Running, "", now);
            return;
        }
    }
    fxStr info;
    if (!getParam("JOBINFO", info)) {
        failed(fxStr::format("JOBINFO not known (%s)", (char const*) getLastResponse()));
        return;
    }
    if (info.length() < 4 || strncmp(info, "SAP:", 4) != 0) {
        book.answered(q.job, JobBook::Answer::NotOurs, std::string((char const*) info), now);
        return;
    }
    fxStr commId = info.tail(info.length() - 4);
    SAP::logger("JOB %s: %s", jobid, (char const*) commId);
    struct {
        char const* name;
        fxStr value;
    } p[] = { { "TOUSER", {} }, { "TOLOCATION", {} }, { "DIALSTRING", {} }, { "STATE", {} }, { "STATUS", {} } };
    for (auto& x : p)
        if (!getParam(x.name, x.value)) {
            // An empty STATE would be reported as a failure of a job that
            // may well have been sent.
            failed(fxStr::format("%s not known (%s)", x.name, (char const*) getLastResponse()));
            return;
        }
    fxStr& touser = p[0].value;
    fxStr& tolocation = p[1].value;
    fxStr& dialstring = p[2].value;
    fxStr& state = p[3].value;
    fxStr& status = p[4].value;
    for (u_int i = 0; i < status.length(); i++)
        if (status[i] == '\n')
            status[i] = '\\';
    fxStr jobIdText = fxStr("Kestrum JOBID: ") | jobid;
    char const* code;
    char const* msgv[4];
    if (state == "DONE") {
        code = "701";
        msgv[0] = dialstring;
        msgv[1] = "";
        msgv[2] = "";
        msgv[3] = jobIdText;
    } else {
        code = "812";
        msgv[0] = dialstring;
        msgv[1] = "Kestrum";
        msgv[2] = status;
        msgv[3] = jobIdText;
    }
    for (int i = 0; params[i] != nullptr; i++) {
        fxStr v;
        getParam(params[i], v);
        SAP::logger(" %s: %s", params[i], (char const*) v);
    }
    // The one road to a report: a job reported before is not reported
    // again, whichever road found its end this time.
    if (!book.answered(q.job, JobBook::Answer::Ended, "", now))
        return;
    reporting = jobid;
    sendStatus(commId, tolocation, touser, code, msgv);
}

bool Status::getParam(char const* name, fxStr& value)
{
    // A line that came unasked (behind the last reply, say) would be read
    // as this query's answer: the connection is given up instead.
    if (!connectionStands() || command("JPARM %s", name) != 2) {
        value = "";
        return false;
    }
    fxStr const& r = getLastResponse();
    value = r.length() < 4 ? r : r.tail(r.length() - 4);
    return true;
}

fxStr Status::getParam(char const* name)
{
    fxStr value;
    getParam(name, value);
    return value;
}

bool Status::sendStatus(char const* commId, char const* sender, char const* receiver, char const* code,
                        char const** msgv)
{
    SAP::logger("Status(%p)::status(%s, %s, %s, %s, {%s,%s,%s,%s}", (void*) this, commId, sender, receiver, code,
                msgv[0], msgv[1], msgv[2], msgv[3]);
    ReportQueue::Report r;
    r.job = (char const*) reporting;
    r.commId = commId;
    r.sender = sender;
    r.receiver = receiver;
    r.code = code;
    for (int i = 0; i < 4; i++)
        r.msgv[i] = msgv[i];
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "JOB-%Y%m%d-%H:%M", &tm);
    r.stamp = stamp;
    queue.add(r);
    // The reports of the jobs asked about together go out together: which
    // of them SAP cannot take is told by the others.
    if (!asking)
        flushReports();
    return true;
}

RFC_RC Status::sendOne(ReportQueue::Report const& r)
{
    SAP::logger("Starting function SX_OBJECT_STATUS_RECEIVE");
    sap->log_attributes(stdout);
    SXRECINFI1 recv;
    SXDOCCHGI1 doc;
    SXSYSDATI1 sys;
    memset(&recv, ' ', sizeof recv);
    memset(&doc, ' ', sizeof doc);
    memset(&sys, ' ', sizeof sys);
    sx_imports imp;
    sx_tables tab;
    sx_setup(imp, tab, &recv, &doc, &sys, true);
    for (int i = 0; i < 7; i++)
        if (tab.t[i].ithandle == nullptr) {
            deleteTables(tab);
            return RFC_MEMORY_INSUFFICIENT;
        }
    SXEXTRECI1* row = static_cast<SXEXTRECI1*>(ItAppLine(tab.t[RECEIVERS].ithandle));
    if (row == nullptr) {
        deleteTables(tab);
        return RFC_MEMORY_INSUFFICIENT;
    }
    memset(row, ' ', sizeof *row);
    setField(recv.Comm_id, r.stamp.c_str());
    setField(recv.Sender, r.sender.c_str());
    setField(recv.Adr_type, "FAX ");
    setField(recv.Reply_to, r.commId.c_str());
    setField(sys.Version, "0101");
    setField(row->Receiver, r.receiver.c_str());
    setField(row->Adr_typ, "FAX ");
    setField(row->Code, r.code.c_str());
    setField(row->Msgv1, r.msgv[0].c_str());
    setField(row->Msgv2, r.msgv[1].c_str());
    setField(row->Msgv3, r.msgv[2].c_str());
    setField(row->Msgv4, r.msgv[3].c_str());
    reply(&imp, &tab);
    deleteTables(tab);
    return lastReply();
}

bool Status::refused(RFC_RC rc, fxStr& why)
{
    if (rc == RFC_EXCEPTION) {
        why = "exception";
        return true;
    }
    RFC_LAST_ERROR_EX e;
    memset(&e, 0, sizeof e);
    if (RfcLastErrorEx(&e) != 0) {
        // Nothing recorded: the call never went out.
        why = "not sent";
        return false;
    }
    e.key[sizeof e.key - 1] = '\0';
    e.message[sizeof e.message - 1] = '\0';
    size_t n = strcspn(e.message, "\n");
    why = fxStr::format("%s: %.*s", e.key, (int) n, e.message);
    switch (e.group) {
    case RFC_ERROR_COMMUNICATION:
        // SAP took the call and never answered: the conversation was given
        // up at the receive time-out. Anything else of this kind is a
        // connection that broke, and the report goes out again.
        if (strstr(e.message, "timeout") != nullptr) {
            why = "no answer within the receive time-out";
            return true;
        }
        return false;
    case RFC_ERROR_PROGRAM:
    case RFC_ERROR_RESOURCE:
    case RFC_ERROR_CANCELLED:
        return false;
    default:
        // SAP answered, but not with the report taken: a system failure,
        // a deallocation with its reason, an answer that could not be read.
        return true;
    }
}

void Status::flushReports()
{
    if (flushing)
        return;
    flushing = true;
    // A slice is what one pass of the event loop sends: a backlog goes out
    // a slice a pass, and calls are served between the slices.
    unsigned long passNo = Dispatcher::instance().getPasses();
    if (passNo != slicePass) {
        slicePass = passNo;
        sliceSent = 0;
        sliceStart = monotonicMillis();
    }
    long long wake = 0;         // monotonic millisecond of the next attempt
    bool more = false;          // the slice is over, not the reports
    for (;;) {
        // Once a termination is pending the report under way is the last:
        // the shut-down must not wait for the queue.
        if (stopping())
            break;
        long long now = monotonicMillis();
        ReportQueue::Entry const* e = queue.next(now, wake);
        if (e == nullptr)
            break;
        if (sliceSent >= sliceReports || now - sliceStart >= sliceMillis) {
            more = true;
            break;
        }
        if (!sap->isOpen() && !sap->reopen()) {
            wake = now + 1000LL * (sap->renewDelay() > 0 ? sap->renewDelay() : 1);
            break;
        }
        sliceSent++;
        uint64_t id = e->id;
        ReportQueue::Report r = e->r;
        RFC_RC rc = sendOne(r);
        if (rc == RFC_OK) {
            SAP::logger("Report sent: job %s receiver %s code %s reply_to %s", r.job.c_str(), r.receiver.c_str(),
                        r.code.c_str(), r.commId.c_str());
            queue.taken(id, monotonicMillis());
            continue;
        }
        fxStr why;
        if (refused(rc, why)) {
            // A system failure or a time-out has closed the connection;
            // an exception leaves it standing.
            if (RfcIsValidHandle(sap->getHandle(), nullptr) != RFC_OK)
                sap->drop("SX_OBJECT_STATUS_RECEIVE", rc);
            queue.failed(id, ReportQueue::Fail::Refused, (char const*) why, monotonicMillis());
            continue;
        }
        sap->drop("SX_OBJECT_STATUS_RECEIVE", rc);
        queue.failed(id, ReportQueue::Fail::Broke, (char const*) why, monotonicMillis(), sap->renewDelay());
    }
    if (!stopping()) {
        if (more)
            armReports(0);
        else if (!queue.empty() && wake != 0) {
            long long left = wake - monotonicMillis();
            armReports(left > 0 ? left : 1);
        }
    }
    flushing = false;
}

void Status::logPending()
{
    for (std::string const& l : queue.endLines())
        logLine(l);
    for (std::string const& l : book.endLines())
        logLine(l);
}
