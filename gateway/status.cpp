// Status: job events from the fax server become SX_OBJECT_STATUS_RECEIVE
// reports to SAP.
#include "status.h"

#include <poll.h>
#include <string.h>
#include <time.h>

#include <errno.h>

#include "dispatcher.h"

char const* const Status::params[] = { "DIALSTRING", "TOUSER", "TOLOCATION", "STATE", "STATUS", nullptr };

// Seconds before the next attempt of a report SAP refused, or after a send
// that lost the connection: 1, 2, 4 ... at most.
static unsigned const maxRefuseDelay = 60;

static unsigned backOff(unsigned seconds)
{
    return seconds == 0 ? 1 : (seconds * 2 > maxRefuseDelay ? maxRefuseDelay : seconds * 2);
}

static long long monotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec;
}

void ReportTimer::timerExpired(long, long)
{
    owner->flushReports();
}

void OpenedTimer::timerExpired(long, long)
{
    owner->streamOpened();
}

bool recv_data(void* arg, char const* data, int count, fxStr&)
{
    return static_cast<Status*>(arg)->processData(data, count);
}

Status::Status(SAP* s)
    : Tarvex(s)
    , reportTimer(this)
    , openedTimer(this)
{
    SAP::logger("Status(%p)::Status(%p)", (void*) this, (void*) s);
}

Status::~Status()
{
    SAP::logger("Status(%p)::~Status()", (void*) this);
    Dispatcher::instance().stopTimer(this);
    Dispatcher::instance().stopTimer(&reportTimer);
    Dispatcher::instance().stopTimer(&openedTimer);
}

void Status::armStream()
{
    // One stream entry at most, also after a reconnect.
    Dispatcher::instance().stopTimer(this);
    Dispatcher::instance().startTimer(0, 1, this);
}

void Status::armReports(unsigned seconds)
{
    Dispatcher::instance().stopTimer(&reportTimer);
    Dispatcher::instance().startTimer(seconds, 0, &reportTimer);
    reportArmed = true;
}

bool Status::open(bool reconnect)
{
    SAP::logger("Status(%p)::open(%s)", (void*) this, reconnect ? "true" : "false");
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
                open(true);
            }
            return;
        }
        if (!setType(TYPE_A)) {
            // Refused: the stream stays off until the next open. Gone: the
            // next open is made now.
            if (!isConnected()) {
                close();
                open(true);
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
        if (!ok)
            SAP::logger("Event stream failed: %s", (char const*) emsg);
        // The jobs seen while the stream was ending are asked about now
        // that its final reply has been read.
        if (active && isConnected() && !reconnectWanted)
            askAgain();
        if (active && (!ok || reconnectWanted || !isConnected())) {
            reconnectWanted = false;
            close();
            if (!open(true))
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
        if (skipping)
            skipping = false;   // the tail of an overlong line
        else
            handleLine(buffer.extract(pos, e - pos));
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
    return true;
}

void Status::handleLine(fxStr const& line)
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
    if (streaming && streamEnded()) {
        remember(job);
        return;
    }
    askAgain();
    jobDone(job);
}

void Status::remember(fxStr const& job)
{
    for (fxStr const& j : unknown)
        if (j == job)
            return;
    if (unknown.size() >= maxUnknown) {
        SAP::logger("ERROR: too many jobs of unknown state; JOB %s is no longer asked about",
                    (char const*) unknown.front());
        unknown.pop_front();
    }
    unknown.push_back(job);
}

void Status::askAgain()
{
    // Without a connection every one of them would only be kept again, each
    // after a search of the whole list.
    if (unknown.empty() || !isConnected())
        return;
    std::deque<fxStr> again;
    again.swap(unknown);
    for (fxStr const& job : again)
        jobDone(job);
}

void Status::watchJob(char const* jobid)
{
    if (jobid == nullptr || *jobid == '\0')
        return;
    if (watched.size() >= maxWatched) {
        SAP::logger("ERROR: too many jobs followed; JOB %s is no longer followed", (char const*) watched.front());
        watched.pop_front();
    }
    watched.push_back(jobid);
}

void Status::unwatch(char const* job)
{
    // The newest are the likeliest to end first.
    for (auto i = watched.end(); i != watched.begin();) {
        --i;
        if (*i == job) {
            watched.erase(i);
            return;
        }
    }
}

// States in which a job has ended: it is reported as its end event would
// have it.
static bool ended(fxStr const& state)
{
    return state == "DONE" || state == "FAILED";
}

void Status::streamOpened()
{
    if (!active || !streaming || streamEnded() || !isConnected())
        return;
    askAgain();
    std::deque<fxStr> jobs(watched);
    for (fxStr const& job : jobs) {
        // The stream may end (its final reply then follows on this
        // connection), or the connection may go: the rest wait for the
        // next open.
        if (!streaming || streamEnded() || !connectionStands())
            return;
        if (!setCurrentJob(job)) {
            if (!isConnected())
                return;
            SAP::logger("JOB %s: %s; no longer followed", (char const*) job, (char const*) getLastResponse());
            unwatch(job);
            continue;
        }
        fxStr state;
        if (getParam("STATE", state) && ended(state))
            jobDone(job);
    }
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

bool Status::jobDone(char const* jobid)
{
    SAP::logger("Status(%p)::jobDone(%s)", (void*) this, jobid);
    // Something unasked on the connection (a stray reply line) would be read
    // as the answer to the next command, and every answer after it would be
    // one behind: the connection is made again and the job asked about then.
    if (!connectionStands()) {
        remember(jobid);
        return true;
    }
    if (!setCurrentJob(jobid)) {
        // Without the job as the current one, every answer below would be
        // another job's.
        if (!isConnected()) {
            remember(jobid);
            return true;
        }
        SAP::logger("Skipping JOB %s: %s", jobid, (char const*) getLastResponse());
        unwatch(jobid);
        return true;
    }
    fxStr info;
    if (!getParam("JOBINFO", info)) {
        SAP::logger("JOB %s: JOBINFO not known (%s); asked again at the next event", jobid,
                    (char const*) getLastResponse());
        remember(jobid);
        return true;
    }
    if (info.length() < 4 || strncmp(info, "SAP:", 4) != 0) {
        SAP::logger("Skipping JOB %s: %s", jobid, (char const*) info);
        unwatch(jobid);
        return true;
    }
    fxStr commId = info.tail(info.length() - 4);
    SAP::logger("JOB %s: %s", jobid, (char const*) commId);
    struct {
        char const* name;
        fxStr value;
    } p[] = { { "TOUSER", {} }, { "TOLOCATION", {} }, { "DIALSTRING", {} }, { "STATE", {} }, { "STATUS", {} } };
    for (auto& q : p)
        if (!getParam(q.name, q.value)) {
            // An empty STATE would be reported as a failure of a job that
            // may well have been sent.
            SAP::logger("JOB %s: %s not known (%s); asked again at the next event", jobid, q.name,
                        (char const*) getLastResponse());
            remember(jobid);
            return true;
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
    reporting = jobid;
    unwatch(jobid);
    sendStatus(commId, tolocation, touser, code, msgv);
    return true;
}

bool Status::sendStatus(char const* commId, char const* sender, char const* receiver, char const* code,
                        char const** msgv)
{
    SAP::logger("Status(%p)::status(%s, %s, %s, %s, {%s,%s,%s,%s}", (void*) this, commId, sender, receiver, code,
                msgv[0], msgv[1], msgv[2], msgv[3]);
    Report r;
    r.job = reporting;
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
    if (pending.size() >= maxPending) {
        Report const& old = pending.front();
        SAP::logger("ERROR: too many reports pending; dropped: job %s receiver %s code %s reply_to %s",
                    (char const*) old.job, (char const*) old.receiver, (char const*) old.code,
                    (char const*) old.commId);
        pending.pop_front();
    }
    pending.push_back(r);
    flushReports();
    return true;
}

RFC_RC Status::sendOne(Report& r)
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
    setField(recv.Comm_id, r.stamp);
    setField(recv.Sender, r.sender);
    setField(recv.Adr_type, "FAX ");
    setField(recv.Reply_to, r.commId);
    setField(sys.Version, "0101");
    setField(row->Receiver, r.receiver);
    setField(row->Adr_typ, "FAX ");
    setField(row->Code, r.code);
    setField(row->Msgv1, r.msgv[0]);
    setField(row->Msgv2, r.msgv[1]);
    setField(row->Msgv3, r.msgv[2]);
    setField(row->Msgv4, r.msgv[3]);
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
    reportArmed = false;
    long long wake = 0;         // monotonic second of the next attempt
    bool stopped = false;
    // Reports SAP has not refused go first, in the order of their jobs'
    // ends; then those whose delay after a refusal is over. A refusal
    // costs a new logon more often than not: the others do not wait for it.
    for (int pass = 0; pass < 2 && !stopped; pass++) {
        size_t i = 0;
        while (i < pending.size()) {
            Report& r = pending[i];
            long long now = monotonicSeconds();
            if ((r.refusals > 0) != (pass == 1)) {
                i++;
                continue;
            }
            if (r.notBefore > now) {
                if (wake == 0 || r.notBefore < wake)
                    wake = r.notBefore;
                i++;
                continue;
            }
            if (!sap->isOpen() && !sap->reopen()) {
                wake = now + (sap->renewDelay() > 0 ? sap->renewDelay() : 1);
                stopped = true;
                break;
            }
            RFC_RC rc = sendOne(r);
            if (rc == RFC_OK) {
                SAP::logger("Report sent: job %s receiver %s code %s reply_to %s", (char const*) r.job,
                            (char const*) r.receiver, (char const*) r.code, (char const*) r.commId);
                pending.erase(pending.begin() + (long) i);
                lostDelay = 0;
                continue;
            }
            fxStr why;
            if (refused(rc, why)) {
                // A system failure or a time-out has closed the connection;
                // an exception leaves it standing.
                if (RfcIsValidHandle(sap->getHandle(), nullptr) != RFC_OK)
                    sap->drop("SX_OBJECT_STATUS_RECEIVE", rc);
                if (++r.refusals >= maxRefusals) {
                    SAP::logger("ERROR: report refused %d times, given up: job %s receiver %s code %s reply_to %s",
                                r.refusals, (char const*) r.job, (char const*) r.receiver, (char const*) r.code,
                                (char const*) r.commId);
                    pending.erase(pending.begin() + (long) i);
                    continue;
                }
                unsigned delay = 1u << (r.refusals - 1);
                if (delay > maxRefuseDelay)
                    delay = maxRefuseDelay;
                SAP::logger("ERROR: report refused (%s), %d of %d times; asked again in %u seconds: job %s "
                            "receiver %s code %s reply_to %s",
                            (char const*) why, r.refusals, maxRefusals, delay, (char const*) r.job,
                            (char const*) r.receiver, (char const*) r.code, (char const*) r.commId);
                // It waits its delay (the check above passes it over until
                // then); the next one goes now.
                r.notBefore = monotonicSeconds() + delay;
                continue;
            }
            // The connection broke under the report: it keeps its place and
            // goes out first on a new connection, after a delay that a logon
            // does not reset (a report that breaks every connection must not
            // be sent every second).
            SAP::logger("Report not taken (%s): job %s; sent again on a new connection", (char const*) why,
                        (char const*) r.job);
            sap->drop("SX_OBJECT_STATUS_RECEIVE", rc);
            lostDelay = backOff(lostDelay);
            unsigned renew = sap->renewDelay() > lostDelay ? sap->renewDelay() : lostDelay;
            wake = monotonicSeconds() + renew;
            stopped = true;
            break;
        }
    }
    if (!pending.empty() && wake != 0) {
        long long left = wake - monotonicSeconds();
        armReports(left > 0 ? (unsigned) left : 1);
    }
    flushing = false;
}

void Status::logPending()
{
    for (Report const& r : pending)
        SAP::logger("Unsent report: job %s receiver %s code %s reply_to %s", (char const*) r.job,
                    (char const*) r.receiver, (char const*) r.code, (char const*) r.commId);
    for (fxStr const& j : unknown)
        SAP::logger("Unreported job: %s (state not known)", (char const*) j);
}
