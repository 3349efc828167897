// Status: job events from the fax server become SX_OBJECT_STATUS_RECEIVE
// reports to SAP.
#include "status.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <errno.h>

#include "dispatcher.h"
#include "gateway.h"

char const* const Status::params[] = { "DIALSTRING", "TOUSER", "TOLOCATION", "STATE", "STATUS", nullptr };

// Seconds before the next attempt of a report SAP refused, or after a send
// that lost the connection: 1, 2, 4 ... at most.
static unsigned const maxRefuseDelay = 60;

static unsigned backOff(unsigned seconds)
{
    return seconds == 0 ? 1 : (seconds * 2 > maxRefuseDelay ? maxRefuseDelay : seconds * 2);
}

static long long monotonicMillis()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Lines kept ready for an end without a shut-down (the kill timer, the
// alarm): one a report not sent and a job end not reported, written by a
// signal handler that may allocate and format nothing. A slot is read only
// while `used` is set, which is set after its text is complete and cleared
// before the text goes; the process is single-threaded, so the handler
// interrupts either side of such a step, never the middle of one.
namespace {
struct KeptLine {
    char* text = nullptr;
    size_t length = 0;
    volatile sig_atomic_t used = 0;
};
// Every report the queue holds, every job of unknown state and every job
// end read from the stream: each list has its cap.
size_t const keptMax = Status::maxPending + Status::maxUnknown + Status::maxReadEnds;
KeptLine kept[keptMax];
int keptFree[keptMax];          // free slots, a stack (ordinary context only)
size_t keptFreeTop = 0;
bool keptReady = false;

// A line longer than this (a receiver or Comm_id of many kilobytes from the
// fax server) is cut: what is kept for the end stays bounded.
size_t const keptLineMax = 2048;

int keepLine(fxStr const& line)
{
    if (!keptReady) {
        for (size_t i = 0; i < keptMax; i++)
            keptFree[i] = (int) (keptMax - 1 - i);
        keptFreeTop = keptMax;
        keptReady = true;
    }
    if (keptFreeTop == 0)
        return -1;
    size_t n = line.length() < keptLineMax ? line.length() : keptLineMax;
    char* text = static_cast<char*>(malloc(n + 1));
    if (text == nullptr)
        return -1;
    memcpy(text, (char const*) line, n);
    text[n] = '\n';
    int slot = keptFree[--keptFreeTop];
    kept[slot].text = text;
    kept[slot].length = n + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    kept[slot].used = 1;
    return slot;
}

void dropLine(int& slot)
{
    if (slot < 0 || (size_t) slot >= keptMax)
        return;
    kept[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    free(kept[slot].text);
    kept[slot].text = nullptr;
    kept[slot].length = 0;
    keptFree[keptFreeTop++] = slot;
    slot = -1;
}

fxStr unsentLine(Status::Report const& r)
{
    return fxStr::format("Unsent report: job %s receiver %s code %s reply_to %s", (char const*) r.job,
                         (char const*) r.receiver, (char const*) r.code, (char const*) r.commId);
}

fxStr unreadLine(char const* job)
{
    return fxStr::format("Unreported job end: job %s (read from the event stream, not yet asked about)", job);
}

fxStr unknownLine(char const* job)
{
    return fxStr::format("Unreported job end: job %s (its state could not be read)", job);
}
} // namespace

void Status::writeUnsent(int fd)
{
    for (size_t i = 0; i < keptMax; i++) {
        if (!kept[i].used)
            continue;
        char const* p = kept[i].text;
        size_t left = kept[i].length;
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= (size_t) n;
        }
    }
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
    for (Report& r : pending)
        dropLine(r.kept);
    for (UnknownJob& u : unknown)
        dropLine(u.kept);
    for (ReadEnd& e : ends)
        dropLine(e.kept);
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
        // End events of an earlier stream cannot come on this one.
        swept.clear();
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
            askAgain();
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
    handleEnds();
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
    if (ends.size() >= maxReadEnds) {
        SAP::logger("ERROR: too many job ends read and not asked about; JOB %s is not reported",
                    (char const*) ends.front().job);
        dropLine(ends.front().kept);
        ends.pop_front();
    }
    ReadEnd e;
    e.job = job;
    e.kept = keepLine(unreadLine(job));
    ends.push_back(e);
}

void Status::handleEnds()
{
    // Every end of the block is read before the first is asked about:
    // should a termination stop the loop, all of them are in the log.
    while (!ends.empty()) {
        if (stopping())
            return;
        fxStr job = ends.front().job;
        if (streaming && streamEnded()) {
            remember(job);
        } else if (swept.erase(std::string((char const*) job, job.length())) > 0) {
            SAP::logger("JOB %s: reported already, when the stream opened", (char const*) job);
        } else {
            askAgain();
            recheckAgain();
            if (stopping())
                return;
            jobDone(job);
        }
        // Its line goes once the job is reported, kept again or let go.
        dropLine(ends.front().kept);
        ends.pop_front();
    }
}

void Status::remember(fxStr const& job)
{
    for (UnknownJob const& u : unknown)
        if (u.job == job)
            return;
    if (unknown.size() >= maxUnknown) {
        SAP::logger("ERROR: too many jobs of unknown state; JOB %s is no longer asked about",
                    (char const*) unknown.front().job);
        dropLine(unknown.front().kept);
        unknown.pop_front();
    }
    UnknownJob u;
    u.job = job;
    u.kept = keepLine(unknownLine(job));
    unknown.push_back(u);
    handedOn(job);
}

void Status::handedOn(fxStr const& job)
{
    // The end being asked about is the first one read: it now has a line
    // of its own, as a report or a job of unknown state.
    if (!ends.empty() && ends.front().job == job)
        dropLine(ends.front().kept);
}

void Status::askAgain()
{
    // Without a connection every one of them would only be kept again, each
    // after a search of the whole list.
    if (unknown.empty() || !isConnected())
        return;
    std::deque<UnknownJob> again;
    again.swap(unknown);
    while (!again.empty()) {
        if (stopping()) {
            // The rest stay for the log, in their order, before any kept
            // again meanwhile.
            while (!unknown.empty()) {
                again.push_back(unknown.front());
                unknown.pop_front();
            }
            unknown.swap(again);
            return;
        }
        fxStr job = again.front().job;
        jobDone(job);
        // Reported, kept again or let go: its line goes.
        dropLine(again.front().kept);
        again.pop_front();
    }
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
        // next open. A termination stops the sweep too.
        if (stopping() || !streaming || streamEnded() || !connectionStands())
            return;
        if (!sweepJob(job))
            return;
    }
}

bool Status::jobUnknown() const
{
    // "500 Unknown job" (or a job id the server cannot read); anything
    // else, a job being changed say, passes.
    int code = getLastCode();
    return code == 500 || code == 501;
}

bool Status::sweepJob(fxStr const& job)
{
    if (!setCurrentJob(job)) {
        if (!isConnected())
            return false;
        if (jobUnknown()) {
            SAP::logger("JOB %s: %s; no longer followed", (char const*) job, (char const*) getLastResponse());
            unwatch(job);
            for (auto i = recheck.begin(); i != recheck.end(); ++i)
                if (*i == job) {
                    recheck.erase(i);
                    break;
                }
            return true;
        }
        SAP::logger("JOB %s: %s; asked again at the next event", (char const*) job,
                    (char const*) getLastResponse());
        askLater(job);
        return true;
    }
    fxStr state;
    if (!getParam("STATE", state)) {
        if (!isConnected())
            return false;
        SAP::logger("JOB %s: STATE not known (%s); asked again at the next event", (char const*) job,
                    (char const*) getLastResponse());
        askLater(job);
        return true;
    }
    if (ended(state)) {
        jobDone(job);
        // Its end event may still come on this stream (it may have ended
        // a moment ago): one end, one report.
        if (reported)
            swept.insert(std::string((char const*) job, job.length()));
    }
    return true;
}

void Status::askLater(fxStr const& job)
{
    for (fxStr const& j : recheck)
        if (j == job)
            return;
    // Each is a followed job, and they are at most as many.
    if (recheck.size() >= maxWatched)
        recheck.pop_front();
    recheck.push_back(job);
}

void Status::recheckAgain()
{
    if (recheck.empty() || !isConnected())
        return;
    std::deque<fxStr> again;
    again.swap(recheck);
    while (!again.empty()) {
        if (stopping() || !sweepJob(again.front())) {
            // Asked about at a later event.
            for (fxStr const& j : recheck)
                again.push_back(j);
            recheck.swap(again);
            return;
        }
        again.pop_front();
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
    reported = false;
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
        if (!isConnected() || !jobUnknown()) {
            // A cause that passes (the job is being changed, say): its end
            // is not lost for it.
            if (isConnected())
                SAP::logger("JOB %s: %s; asked again at the next event", jobid, (char const*) getLastResponse());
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
    reported = true;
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
        erasePending(0);
    }
    r.kept = keepLine(unsentLine(r));
    pending.push_back(r);
    handedOn(r.job);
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

void Status::erasePending(size_t i)
{
    dropLine(pending[i].kept);
    pending.erase(pending.begin() + (long) i);
}

bool Status::refusal(size_t i, fxStr const& why)
{
    Report& r = pending[i];
    if (++r.refusals >= maxRefusals) {
        SAP::logger("ERROR: report refused %d times, given up: job %s receiver %s code %s reply_to %s", r.refusals,
                    (char const*) r.job, (char const*) r.receiver, (char const*) r.code, (char const*) r.commId);
        erasePending(i);
        return false;
    }
    unsigned delay = 1u << (r.refusals - 1);
    if (delay > maxRefuseDelay)
        delay = maxRefuseDelay;
    SAP::logger("ERROR: report refused (%s), %d of %d times; asked again in %u seconds: job %s "
                "receiver %s code %s reply_to %s",
                (char const*) why, r.refusals, maxRefusals, delay, (char const*) r.job, (char const*) r.receiver,
                (char const*) r.code, (char const*) r.commId);
    r.notBefore = monotonicMillis() + 1000LL * delay;
    return true;
}

bool Status::brokeUnder(size_t i, fxStr const& why)
{
    Report& r = pending[i];
    if (r.broke && taken > r.takenAtBreak) {
        // It broke the connection before, and other reports went through
        // since: it is this report SAP cannot take. It stays behind.
        r.takenAtBreak = taken;
        r.suspect = true;
        return refusal(i, fxStr("the connection broke under it again while other reports went through; ") | why);
    }
    // It broke the connection before with nothing taken since (it went
    // alone), or another report did: SAP may just be down. All go in their
    // order again.
    bool down = r.broke;
    for (size_t j = 0; j < pending.size() && !down; j++)
        down = j != i && pending[j].broke && pending[j].takenAtBreak == taken;
    r.broke = true;
    r.takenAtBreak = taken;
    if (down) {
        for (Report& o : pending)
            o.suspect = false;
        SAP::logger("Report not taken (%s): job %s; sent again on a new connection", (char const*) why,
                    (char const*) r.job);
        return true;
    }
    // SAP is down, or it cannot take this report: the others go first on
    // the next connection, and tell which.
    r.suspect = true;
    SAP::logger("Report not taken (%s): job %s; sent again on a new connection, behind the others",
                (char const*) why, (char const*) r.job);
    return true;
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
    bool stopped = false;
    bool more = false;          // the slice is over, not the reports
    if (holdUntil > monotonicMillis() && !pending.empty()) {
        // The connection broke under a report a moment ago: no report goes
        // before the pause is over, whatever asked for the flush.
        wake = holdUntil;
        stopped = true;
    }
    // Reports that neither SAP refused nor the connection broke under go
    // first, in the order of their jobs' ends; then the others whose delay
    // is over. A refusal costs a new logon more often than not: the others
    // do not wait for it.
    for (int pass = 0; pass < 2 && !stopped; pass++) {
        size_t i = 0;
        while (i < pending.size()) {
            Report& r = pending[i];
            long long now = monotonicMillis();
            if ((r.refusals > 0 || r.suspect) != (pass == 1)) {
                i++;
                continue;
            }
            if (r.notBefore > now) {
                if (wake == 0 || r.notBefore < wake)
                    wake = r.notBefore;
                i++;
                continue;
            }
            // Once a termination is pending the report under way is the
            // last: the shut-down must not wait for the queue.
            if (stopping()) {
                stopped = true;
                break;
            }
            if (sliceSent >= sliceReports || monotonicMillis() - sliceStart >= sliceMillis) {
                more = true;
                stopped = true;
                break;
            }
            if (!sap->isOpen() && !sap->reopen()) {
                wake = now + 1000LL * (sap->renewDelay() > 0 ? sap->renewDelay() : 1);
                stopped = true;
                break;
            }
            sliceSent++;
            RFC_RC rc = sendOne(r);
            if (rc == RFC_OK) {
                SAP::logger("Report sent: job %s receiver %s code %s reply_to %s", (char const*) r.job,
                            (char const*) r.receiver, (char const*) r.code, (char const*) r.commId);
                taken++;
                lostDelay = 0;
                erasePending(i);
                continue;
            }
            fxStr why;
            if (refused(rc, why)) {
                // A system failure or a time-out has closed the connection;
                // an exception leaves it standing.
                if (RfcIsValidHandle(sap->getHandle(), nullptr) != RFC_OK)
                    sap->drop("SX_OBJECT_STATUS_RECEIVE", rc);
                // It waits its delay (the check above passes it over until
                // then), or is given up; the next one goes now.
                refusal(i, why);
                continue;
            }
            // The connection broke under the report. Every report waits for
            // a new logon after a pause that a logon does not reset (a
            // report that breaks every connection must not be sent every
            // second), and this one goes behind the others.
            sap->drop("SX_OBJECT_STATUS_RECEIVE", rc);
            lostDelay = backOff(lostDelay);
            unsigned renew = sap->renewDelay() > lostDelay ? sap->renewDelay() : lostDelay;
            holdUntil = monotonicMillis() + 1000LL * renew;
            wake = holdUntil;
            brokeUnder(i, why);
            stopped = true;
            break;
        }
    }
    if (!stopping()) {
        if (more)
            armReports(0);
        else if (!pending.empty() && wake != 0) {
            long long left = wake - monotonicMillis();
            armReports(left > 0 ? left : 1);
        }
    }
    flushing = false;
}

void Status::logPending()
{
    for (Report& r : pending) {
        SAP::logger("%s", (char const*) unsentLine(r));
        dropLine(r.kept);
    }
    for (ReadEnd& e : ends) {
        SAP::logger("%s", (char const*) unreadLine(e.job));
        dropLine(e.kept);
    }
    for (UnknownJob& u : unknown) {
        SAP::logger("%s", (char const*) unknownLine(u.job));
        dropLine(u.kept);
    }
}
