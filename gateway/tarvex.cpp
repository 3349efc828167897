// Tarvex: configuration, connection with back-off, keep-alive and end of
// one fax-server connection of the gateway.
#include "tarvex.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>

#include "dispatcher.h"
#include "gateway.h"

int Tarvex::ping_interval = 120;
char const* Tarvex::confDir = "/etc/tarvex";
bool Tarvex::quietConfig = false;

// Back-off of connection attempts: 2^shift seconds, shift at most this.
static unsigned const maxShift = 10;

PingTimer::PingTimer(Tarvex* o, int i)
    : owner(o)
    , interval(i)
{
}

void PingTimer::timerExpired(long, long)
{
    owner->keepAlive(this);
}

void ReconnectTimer::timerExpired(long, long)
{
    owner->retryArmed = false;
    if (!owner->isActive() || terminationPending())
        return;
    owner->reopen();
}

ReconnectAttempt::ReconnectAttempt(Tarvex* o)
    : FaxAttempt(*o)
    , owner(o)
{
}

void ReconnectAttempt::finished(bool ok, fxStr const& emsg, bool ranOut)
{
    owner->attemptEnded(ok, emsg, ranOut);
}

Tarvex::Tarvex(SAP* s)
    : SAPConnect(s)
    , SendFaxClient()
    , ping(this, ping_interval)
    , retry(this)
    , runner(this)
{
    SAP::logger("Tarvex(%p)::Tarvex(%p)", (void*) this, (void*) s);
    objects().push_back(this);
    resetConfig();
    readConfig(fxStr(confDir) | "/kest.conf");
    readConfig(fxStr(confDir) | "/tarvex.conf");
    SAP::logger("Config read...");
    active = false;
    // The protocol trace is what shows, afterwards, what happened to a job.
    FaxClient::setVerbose(true);
    verbose = true;
}

Tarvex::~Tarvex()
{
    SAP::logger("Tarvex(%p)::~Tarvex()", (void*) this);
    // No dispatch pass runs after the objects are deleted in the program;
    // where one does (a test), no timer may call back into a dead object.
    Dispatcher::instance().stopTimer(&ping);
    Dispatcher::instance().stopTimer(&retry);
    awaiting = false;
    stopAttempt();
    auto& all = objects();
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == this) {
            all.erase(all.begin() + (long) i);
            break;
        }
}

std::vector<Tarvex*>& Tarvex::objects()
{
    static std::vector<Tarvex*> all;
    return all;
}

Tarvex* Tarvex::attemptOfOther() const
{
    for (Tarvex* o : objects())
        if (o != this && o->runner.running() && o->getHost() == getHost() && o->getPort() == getPort())
            return o;
    return nullptr;
}

void Tarvex::stopAttempt()
{
    if (!runner.running())
        return;
    runner.cancel();
    // No verdict comes for those that waited for it: they try themselves.
    for (Tarvex* o : objects()) {
        if (o == this || !o->awaiting || o->getHost() != getHost() || o->getPort() != getPort())
            continue;
        o->awaiting = false;
        if (o->active && !terminationPending())
            o->reopen();
    }
}

void Tarvex::shareVerdict(bool ok, fxStr const& why, bool ranOut)
{
    // A copy: an object may come or go while the verdicts are handed on.
    std::vector<Tarvex*> all = objects();
    for (Tarvex* o : all) {
        if (o == this || !o->awaiting || o->getHost() != getHost() || o->getPort() != getPort())
            continue;
        o->awaiting = false;
        if (ok) {
            // The server answers: its own attempt now.
            if (o->active && !terminationPending())
                o->reopen();
            continue;
        }
        SAP::logger("Tarvex(%p)::attemptEnded(false): the verdict of Tarvex(%p)'s attempt", (void*) o, (void*) this);
        o->emsg = why;
        o->lastRanOut = ranOut;
        SAP::logger("Couldn't connect: %s", (char const*) why);
        if (!o->active)
            continue;
        if (terminationPending()) {
            o->active = false;
            continue;
        }
        o->retryLater();
    }
}

bool Tarvex::setConfigItem(char const* tag, char const* value)
{
    if (strcmp(tag, "maildomain") == 0) {
        maildomain = value;
        return true;
    }
    if (SendFaxClient::setConfigItem(tag, value))
        return true;
    if (!quietConfig)
        SAP::logger("ERROR: Unknown configuration parameter \"%s\" ignored %s", tag, (char const*) configWhere());
    return false;
}

void Tarvex::configError(char const* fmt, ...)
{
    if (quietConfig)
        return;
    va_list ap;
    va_start(ap, fmt);
    fxStr s = faxVFormat(fmt, ap);
    va_end(ap);
    SAP::logger("ERROR: %s", (char const*) s);
}

char const* Tarvex::getPasswd(char const*)
{
    return "";
}

void Tarvex::armPing()
{
    Dispatcher::instance().stopTimer(&ping);
    Dispatcher::instance().startTimer(ping_interval, 0, &ping);
}

void Tarvex::cancelRetry()
{
    if (retryArmed) {
        Dispatcher::instance().stopTimer(&retry);
        retryArmed = false;
    }
}

bool Tarvex::attempt()
{
    emsg = "";
    if (connectAndLogin("sap", emsg)) {
        connected();
        return true;
    }
    lastRanOut = attemptRanOut();
    hangupServer();
    SAP::logger("Couldn't connect: %s", (char const*) emsg);
    return false;
}

void Tarvex::connected()
{
    shift = 1;
    armPing();
    // The failures were logged as they came ("Couldn't connect", a lost
    // connection); this says when they are over.
    if (everConnected)
        SAP::logger("Fax connection renewed: Tarvex(%p), fax server %s port %d", (void*) this,
                    (char const*) getHost(), getPort());
    everConnected = true;
}

bool Tarvex::connectNow()
{
    if (runner.running() || awaiting) {
        SAP::logger("Tarvex(%p)::connectNow(): not tried; the reconnect's attempt is under way", (void*) this);
        return false;
    }
    if (!callerMayTry) {
        // A server that let the last attempt run out of its time (stopped,
        // its port still accepting) would cost every call that much: calls
        // are answered without the fax server until the reconnect's next
        // attempt, as they are while nothing is tried at all.
        SAP::logger("Tarvex(%p)::connectNow(): not tried; the reconnect's next attempt comes in its time",
                    (void*) this);
        return false;
    }
    SAP::logger("Tarvex(%p)::connectNow()", (void*) this);
    callerMayTry = false;
    if (!attempt())
        return false;
    cancelRetry();
    return true;
}

bool Tarvex::reopen()
{
    throughLoop = true;
    bool ok = open(true);
    throughLoop = false;
    return ok;
}

bool Tarvex::open(bool reconnect)
{
    if (finishing) {
        // The attempt of reopen() has connected: what is left is the part
        // of Send and Status.
        finishing = false;
        return true;
    }
    active = true;
    cancelRetry();
    stopAttempt();
    awaiting = false;
    if (reconnect && !terminationPending()) {
        if (Tarvex* other = attemptOfOther()) {
            // The same server is being tried: its verdict is this one's too
            // (no second connection to a server that may be letting the
            // first run out), and a call that needs the connection meanwhile
            // is answered at once.
            SAP::logger("Tarvex(%p)::open(true): waits for the verdict of Tarvex(%p)'s attempt", (void*) this,
                        (void*) other);
            awaiting = true;
            callerMayTry = false;
            return false;
        }
    }
    SAP::logger("Tarvex(%p)::open(%s)", (void*) this, reconnect ? "true" : "false");
    if (reconnect && throughLoop) {
        if (terminationPending()) {
            active = false;
            return false;
        }
        // No call may try for itself while this attempt runs: it is answered
        // at once, as with the connection down.
        callerMayTry = false;
        emsg = "";
        if (runner.start("sap", emsg)) {
            SAP::logger("Tarvex(%p)::reopen(): the attempt runs in the event loop", (void*) this);
            return false;
        }
        lastRanOut = false;
        SAP::logger("Couldn't connect: %s", (char const*) emsg);
        retryLater();
        return false;
    }
    if (attempt())
        return true;
    if (!reconnect || terminationPending()) {
        active = false;
        return false;
    }
    retryLater();
    return false;
}

void Tarvex::retryLater()
{
    unsigned seconds = 1u << shift;
    if (shift < maxShift)
        shift++;
    SAP::logger("Retrying in %u seconds", seconds);
    Dispatcher::instance().startTimer(seconds, 0, &retry);
    retryArmed = true;
    // A server that refused at once costs a caller nothing to try again (and
    // one that is back serves the call without waiting for the back-off);
    // one that let the attempt run out of its time would cost it that time.
    callerMayTry = !lastRanOut;
}

void Tarvex::attemptEnded(bool ok, fxStr const& why, bool ranOut)
{
    SAP::logger("Tarvex(%p)::attemptEnded(%s)", (void*) this, ok ? "true" : "false");
    if (ok) {
        connected();
        finishing = true;
        open(true);
        finishing = false;
    } else {
        emsg = why;
        lastRanOut = ranOut;
        SAP::logger("Couldn't connect: %s", (char const*) emsg);
        if (active) {
            if (terminationPending())
                active = false;
            else
                retryLater();
        }
    }
    shareVerdict(ok, why, ranOut);
}

void Tarvex::close()
{
    SAP::logger("Tarvex(%p)::close()", (void*) this);
    Dispatcher::instance().stopTimer(&ping);
    // What was being connected goes too: close means no connection.
    awaiting = false;
    stopAttempt();
    command("QUIT");
    hangupServer();
}

bool Tarvex::abort()
{
    SAP::logger("Tarvex(%p)::abort()", (void*) this);
    active = false;
    awaiting = false;
    stopAttempt();
    return true;
}

void Tarvex::keepAlive(PingTimer* timer)
{
    int cls = command("NOOP");
    if (cls == 2) {
        Dispatcher::instance().startTimer(timer->interval, 0, timer);
        return;
    }
    // The connection is gone (none left, or the server hung up while
    // answering): connect again.
    if (cls == 0 || !isConnected() || getLastCode() == 421) {
        close();
        reopen();
        return;
    }
    // The server refused the NOOP but the connection stands: keep watching.
    Dispatcher::instance().startTimer(timer->interval, 0, timer);
}

bool Tarvex::connectionStands()
{
    int fd = getCtrlFd();
    if (fd < 0)
        return false;
    // A line that came behind the last reply is already in the client's
    // buffer, where no poll sees it.
    bool unasked = hasUnreadInput();
    if (!unasked) {
        struct pollfd p = { fd, POLLIN | POLLRDHUP, 0 };
        int n;
        do
            n = poll(&p, 1, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0 || (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0)
            return true;
        char c;
        unasked = (p.revents & POLLIN) != 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
    SAP::logger(unasked ? "The fax server said something nobody asked for; connecting again"
                        : "The fax server has closed the connection");
    hangupServer();
    return false;
}
