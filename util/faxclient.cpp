// Fax-server client: control connection, login, commands and replies,
// connection parameters, user identity and command scripts (see faxclient.h).
#include "faxclient.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "transport.h"

static char const* const tzoneNames[] = { "", "GMT", "LOCAL" };
static char const* const formNames[] = { "", "PS", "PS2", "TIFF", "PCL" };
static char const* const struNames[] = { "", "F", "R", "P", "T" };
static char const* const modeNames[] = { "", "S", "B", "C", "Z" };
static char const* const typeNames[] = { "", "A", "E", "I", "L" };

#define NPARMS(a) ((u_int) (sizeof(a) / sizeof(a[0])))

FaxClient::FaxParam const FaxClient::tzoneParam = { "TZONE", tzoneNames, NPARMS(tzoneNames), &FaxClient::tzone };
FaxClient::FaxParam const FaxClient::formParam = { "FORM", formNames, NPARMS(formNames), &FaxClient::form };
FaxClient::FaxParam const FaxClient::struParam = { "STRU", struNames, NPARMS(struNames), &FaxClient::stru };
FaxClient::FaxParam const FaxClient::modeParam = { "MODE", modeNames, NPARMS(modeNames), &FaxClient::mode };
FaxClient::FaxParam const FaxClient::typeParam = { "TYPE", typeNames, NPARMS(typeNames), &FaxClient::type };

fxStr faxVFormat(char const* fmt, va_list ap)
{
    char small[256];
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(small, sizeof(small), fmt, aq);
    va_end(aq);
    if (n < 0)
        return fxStr();
    if ((size_t) n < sizeof(small))
        return fxStr(small, (u_int) n);
    std::string big((size_t) n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    return fxStr(big.data(), (u_int) n);
}

fxStr faxFormat(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fxStr s = faxVFormat(fmt, ap);
    va_end(ap);
    return s;
}

FaxClient::FaxClient()
{
    init();
}

FaxClient::FaxClient(fxStr const& hostSpec) : givenHostSpec(hostSpec)
{
    init();
}

FaxClient::FaxClient(char const* hostSpec) : givenHostSpec(hostSpec)
{
    init();
}

void FaxClient::init()
{
    transport = nullptr;
    fdIn = fdOut = fdData = -1;
    state = 0;
    setupConfig();
}

FaxClient::~FaxClient()
{
    hangupServer();
}

// ---- configuration

FaxConfig::StringTag<FaxClient> const FaxClient::strings[] = {
    { "protocol", &FaxClient::protoName, "tcp" },
    { "host", &FaxClient::host, nullptr },
    { "modem", &FaxClient::modem, nullptr },
};
FaxConfig::NumberTag<FaxClient> const FaxClient::numbers[] = {
    // Without a port the service's is taken (-1); a wait is held to one
    // second to one day whatever is set, so a value outside is a mistake.
    { "port", &FaxClient::port, -1, 1, 65535 },
    { "datatimeout", &FaxClient::dataTimeout, defaultDataTimeout, 1, 86400 },
};

void FaxClient::setupConfig()
{
    for (auto const& t : strings)
        this->*t.p = t.def != nullptr ? t.def : "";
    for (auto const& t : numbers)
        this->*t.p = t.def;
    // The host specification the object was made with is its default
    // server: a reset (rereading the configuration, or a derived class
    // setting itself up) must not send the next connect elsewhere.
    if (givenHostSpec.length() > 0)
        setupHostModem(givenHostSpec);
    configFault = "";
    initServerState();
}

void FaxClient::resetConfig()
{
    setupConfig();
}

void FaxClient::initServerState()
{
    type = stru = mode = form = tzone = 1;
    curjob = "DEFAULT";
    jobFmt = "";
    recvFmt = "";
    xferPending = false;
    xferCode = 0;
    state &= ~(FS_TZPEND | FS_JFMTPEND | FS_RFMTPEND | FS_MFMTPEND | FS_FFMTPEND);
}

bool FaxClient::setConfigItem(char const* tag, char const* value)
{
    unsigned ix;
    if (findTag(tag, strings, NPARMS(strings), ix))
        this->*strings[ix].p = value;
    else if (findTag(tag, numbers, NPARMS(numbers), ix)) {
        // "port: abc" read as 0 would send every connection to port 0; the
        // value is refused and the setting keeps what it had.
        long v;
        if (getWholeNumber(value, numbers[ix].min, numbers[ix].max, v))
            this->*numbers[ix].p = (int) v;
        else
            refuseValue(tag, value, wholeNumberText(numbers[ix].min, numbers[ix].max));
    }
    else if (strcmp(tag, "verbose") == 0)
        setVerbose(getBoolean(value));
    else if (strcmp(tag, "timezone") == 0 || strcmp(tag, "tzone") == 0)
        setTimeZone(strcmp(value, "local") == 0 ? TZ_LOCAL : TZ_GMT);
    else if (strcmp(tag, "jobfmt") == 0)
        setJobStatusFormat(value);
    else if (strcmp(tag, "rcvfmt") == 0)
        setRecvStatusFormat(value);
    else if (strcmp(tag, "modemfmt") == 0)
        setModemStatusFormat(value);
    else if (strcmp(tag, "filefmt") == 0)
        setFileStatusFormat(value);
    else
        return false;
    return true;
}

void FaxClient::refuseValue(char const* tag, char const* value, char const* wanted)
{
    refuseSetting(faxFormat("Bad value %s, %s \"%s\" is not %s", (char const*) configWhere(), tag, value, wanted));
}

void FaxClient::refuseSetting(fxStr const& why)
{
    configError("%s", (char const*) why);
    if (configFault.length() == 0)
        configFault = why;
}

void FaxClient::configError(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintError(fmt, ap);
    va_end(ap);
}

void FaxClient::configTrace(char const* fmt, ...)
{
    if (getVerbose()) {
        va_list ap;
        va_start(ap, fmt);
        vprintWarning(fmt, ap);
        va_end(ap);
    }
}

// ---- printers

void FaxClient::vprintError(char const* fmt, va_list ap)
{
    fxStr s = faxVFormat(fmt, ap);
    fprintf(stderr, "%s\n", (char const*) s);
}

void FaxClient::vprintWarning(char const* fmt, va_list ap)
{
    fxStr s = faxVFormat(fmt, ap);
    fprintf(stderr, "Warning, %s\n", (char const*) s);
}

void FaxClient::vtraceServer(char const* fmt, va_list ap)
{
    fxStr s = faxVFormat(fmt, ap);
    fprintf(stdout, "%s\n", (char const*) s);
    fflush(stdout);
}

void FaxClient::printError(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintError(fmt, ap);
    va_end(ap);
}

void FaxClient::printWarning(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintWarning(fmt, ap);
    va_end(ap);
}

void FaxClient::traceServer(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtraceServer(fmt, ap);
    va_end(ap);
}

// ---- server set-up

void FaxClient::setupHostModem(char const* hostSpec)
{
    setupHostModem(fxStr(hostSpec));
}

void FaxClient::setupHostModem(fxStr const& hostSpec)
{
    u_int pos = hostSpec.next(0, '@');
    fxStr h;
    if (pos < hostSpec.length()) {
        modem = hostSpec.head(pos);
        h = hostSpec.tail(hostSpec.length() - (pos + 1));
    } else
        h = hostSpec;
    pos = h.next(0, ':');
    if (pos < h.length()) {
        port = atoi(h.tail(h.length() - (pos + 1)));
        h.resize(pos);
    }
    host = h;
}

void FaxClient::setVerbose(bool v)
{
    if (v)
        state |= FS_VERBOSE;
    else
        state &= ~FS_VERBOSE;
}

static long long monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool FaxClient::beginAttempt()
{
    if (attemptEnd != 0)
        return false;
    attemptEnd = monotonicMs() + connectTimeoutMs();
    ranOut = false;
    return true;
}

int FaxClient::waitMs() const
{
    int ms = dataTimeoutMs();
    if (attemptEnd != 0) {
        long long left = attemptEnd - monotonicMs();
        if (left < ms)
            ms = left > 0 ? (int) left : 0;
    }
    return ms;
}

bool FaxClient::connectAndLogin(char const* user, fxStr& emsg)
{
    bool own = beginAttempt();
    bool ok = callServer(emsg) && login(user, emsg);
    if (own)
        endAttempt();
    return ok;
}

bool FaxClient::callServer(fxStr& emsg)
{
    bool own = beginAttempt();
    bool ok = reachServer(emsg);
    if (own)
        endAttempt();
    return ok;
}

Transport* FaxClient::chooseTransport()
{
    if (host.length() == 0) {
        char const* cp = getenv("FAXSERVER");
        if (cp != nullptr && *cp != '\0') {
            // A modem chosen already is kept over the one in the variable.
            fxStr keep(modem);
            setupHostModem(cp);
            if (keep.length() > 0)
                modem = keep;
        }
    }
    return Transport::getTransport(*this, host);
}

bool FaxClient::reachServer(fxStr& emsg)
{
    delete transport;
    transport = nullptr;
    transport = chooseTransport();
    if (!transport->callServer(emsg))
        return false;
    // A write to a closed connection must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (fdIn < 0)
        return false;
    if (getReply(false) == 2)
        return true;
    // The reason, for whoever reports the failed connection: the server's
    // own refusal, or why no greeting came.
    emsg = lastResponse;
    return false;
}

bool FaxClient::hangupServer()
{
    if (fdIn >= 0) {
        if (transport != nullptr) {
            closeDataConn();
            transport->hangupServer();
        }
        close(fdIn);
        fdIn = -1;
    }
    if (fdOut >= 0) {
        close(fdOut);
        fdOut = -1;
    }
    // A data descriptor set without a transport still belongs to us.
    closeDataConn();
    inPos = inLen = 0;
    delete transport;
    transport = nullptr;
    initServerState();
    return true;
}

void FaxClient::lostServer()
{
    printError("Service not available, remote server closed connection");
    hangupServer();
}

void FaxClient::setCtrlFds(int in, int out)
{
    if (fdIn >= 0)
        close(fdIn);
    if (fdOut >= 0 && fdOut != in)
        close(fdOut);
    fdIn = in;
    fdOut = out;
    inPos = inLen = 0;
}

void FaxClient::setDataFd(int fd)
{
    if (fdData >= 0 && fdData != fd)
        close(fdData);
    fdData = fd;
}

char const* FaxClient::getPasswd(char const* prompt)
{
    return getpass(prompt);
}

bool FaxClient::login(char const* user, fxStr& emsg)
{
    if (user == nullptr) {
        setupUserIdentity(emsg);
        user = userName;
    }
    int n = command("USER %s", user);
    if (n == 3) {
        char const* pw = getPasswd("Password:");
        n = command("PASS %s", pw != nullptr ? pw : "");
    }
    if (n == 3) {
        char const* acct = getPasswd("Account:");
        n = command("ACCT %s", acct != nullptr ? acct : "");
    }
    if (n != 2) {
        state &= ~FS_LOGGEDIN;
        emsg = "Login failed: " | lastResponse;
        return false;
    }
    state |= FS_LOGGEDIN;
    if (state & FS_TZPEND) {
        u_int wanted = tzone;
        tzone = 0;
        setTimeZone(wanted);
        state &= ~FS_TZPEND;
    }
    return true;
}

bool FaxClient::admin(char const* password, fxStr& emsg)
{
    if (password == nullptr)
        password = getpass("Password:");
    if (command("ADMIN %s", password != nullptr ? password : "") != 2) {
        emsg = "Admin failed: " | lastResponse;
        return false;
    }
    return true;
}

// ---- commands and replies

// Commands that carry a secret, by the words the server reads them by.
static char const* const secretCommands[] = { "PASS", "ADMIN", "JPARM PASSWD", "JPARM POLL" };

// Whether cmd begins with the blank-separated `words`. The server reads a
// command word by word, without regard to case and whatever white space lies
// between the words ("JPARM\tpasswd  x" sets the password as well), so the
// match does too. `rest` is left at what follows the last word.
static bool startsWithWords(char const* cmd, char const* words, char const*& rest)
{
    char const* p = cmd;
    while (isspace((unsigned char) *p))
        p++;
    for (char const* w = words; *w != '\0';) {
        size_t n = strcspn(w, " ");
        if (strncasecmp(p, w, n) != 0)
            return false;
        p += n;
        if (*p != '\0' && !isspace((unsigned char) *p))
            return false;           // a longer word: "PASSWORD" is not "PASS"
        w += n;
        if (*w == ' ') {
            w++;
            while (isspace((unsigned char) *p))
                p++;
        }
    }
    rest = p;
    return true;
}

// The words of a command that carries a secret, in their usual spelling, or
// null; `rest` is left at the text after them.
static char const* secretPrefix(char const* cmd, char const*& rest)
{
    for (char const* words : secretCommands)
        if (startsWithWords(cmd, words, rest))
            return words;
    return nullptr;
}

static bool isSecretCommand(char const* cmd)
{
    char const* rest;
    return secretPrefix(cmd, rest) != nullptr;
}

// What the trace shows of a command: secrets are replaced by XXXX whatever
// the way the command was built (format, script line) or spelt.
fxStr FaxClient::traceText(fxStr const& cmd) const
{
    char const* rest;
    char const* words = secretPrefix(cmd, rest);
    if (words == nullptr)
        return cmd;
    // A query ("JPARM PASSWD" alone) sends no secret, but its reply is one.
    return *rest != '\0' ? fxStr(words) | " XXXX" : fxStr(words);
}

bool FaxClient::writeCtrl(char const* data, size_t len)
{
    return sendCtrl(data, len, 0);
}

static int stopFd = -1;
static int stopGraceMs = 0;
// When the pending stop was first seen (stopSeen false: no stop pending).
// The grace runs from then for every wait that follows, not anew for each:
// a transfer that gives up one wait goes on to the next (its abort, its
// final reply), and together they must stay within the grace.
static bool stopSeen = false;
static struct timespec stopSince;

void FaxClient::setStopFd(int fd, int graceMs)
{
    stopFd = fd;
    stopGraceMs = graceMs < 0 ? 0 : graceMs;
    stopSeen = false;
}

// Milliseconds of the grace left (0 when it is over), starting it when the
// stop is seen for the first time.
static int graceLeft()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!stopSeen) {
        stopSeen = true;
        stopSince = now;
    }
    long used = (now.tv_sec - stopSince.tv_sec) * 1000L + (now.tv_nsec - stopSince.tv_nsec) / 1000000L;
    return used >= stopGraceMs ? 0 : (int) (stopGraceMs - used);
}

// Waits until fd is ready for events or ms milliseconds have passed; false
// with errno ETIMEDOUT in the second case. While the stop descriptor is
// readable, the wait lasts at most what is left of the grace and then ends
// false with errno EINTR. A signal alone does not end it: the handler may
// have done no more than note a request. A failing poll counts as ready, so
// that the read or write after it reports the error.
bool FaxClient::waitReady(int fd, short events, int ms)
{
    struct pollfd pfd[2] = { { fd, events, 0 }, { stopFd, POLLIN, 0 } };
    nfds_t nfds = stopFd >= 0 ? 2 : 1;
    bool stopping = false;
    for (;;) {
        int n = poll(pfd, nfds, ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            errno = stopping ? EINTR : ETIMEDOUT;
            return false;
        }
        if (n > 0 && nfds == 2 && pfd[1].revents == 0)
            stopSeen = false;       // the stop was taken up (or never came)
        if (n < 0 || nfds == 1 || pfd[0].revents != 0)
            return true;
        // Only the stop is there: the server's last chance to answer.
        stopping = true;
        nfds = 1;
        int left = graceLeft();
        if (ms < 0 || ms > left)
            ms = left;
    }
}

// Every wait for room is bounded: a server that sends without reading (telnet
// requests, say) must not block us in send() for ever.
bool FaxClient::sendCtrl(void const* buf, size_t len, int flags)
{
    char const* data = static_cast<char const*>(buf);
    bool isSocket = true;
    while (len > 0) {
        ssize_t n;
        if (isSocket) {
            n = send(fdOut, data, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) {
                isSocket = false;
                continue;
            }
        } else {
            // A pipe or a file: once there is room, a write of up to
            // PIPE_BUF bytes does not block.
            if (!waitReady(fdOut, POLLOUT, waitMs()))
                return false;
            n = write(fdOut, data, len < PIPE_BUF ? len : PIPE_BUF);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (isSocket && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitReady(fdOut, POLLOUT, waitMs()))
                    return false;
                continue;
            }
            return false;
        }
        data += n;
        len -= (size_t) n;
    }
    return true;
}

int FaxClient::command(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vcommand(fmt, ap);
    va_end(ap);
    return r;
}

int FaxClient::vcommand(char const* fmt, va_list ap)
{
    fxStr line = faxVFormat(fmt, ap);
    if (getVerbose())
        traceServer("-> %s", (char const*) traceText(line));
    if (fdOut < 0) {
        printError("No control connection for command");
        refuseCommand("No control connection for command");
        return 0;
    }
    if (strpbrk(line, "\r\n") != nullptr || strlen(line) != line.length()) {
        // One command is one line: a break inside would smuggle in another.
        printError("Command not sent: it holds a line break or NUL byte");
        refuseCommand("Command not sent: it holds a line break or NUL byte");
        return 0;
    }
    // A server may echo the secret in its reply ("213 PASSWD set to ..."):
    // the reply lines of such a command are traced with their text masked.
    bool secret = isSecretCommand(line);
    line.append("\r\n");
    // A failed write shows as end of input, except that a server which takes
    // nothing within the bound is given up at once.
    if (!writeCtrl(line, line.length())) {
        if (errno == ETIMEDOUT)
            return serverTimedOut("Server did not take the command");
        if (errno == EINTR)
            return waitStopped();
    }
    maskReplies = secret;
    int r = getReply(strncmp(fmt, "QUIT", 4) == 0);
    if (xferPending && xferCode == 0 && (code == 226 || code == 425 || code == 426 || code == 451)
        && dataConnEnded()) {
        // The running download's final reply came first: the server closes
        // the data connection before it sends that reply, so a transfer code
        // while the connection still stands is the command's own answer
        // (a NOOP refused with 451, say). Keep the download's reply for it
        // and read the command's.
        xferCode = code;
        xferResponse = lastResponse;
        r = getReply(false);
    }
    maskReplies = false;
    return r;
}

// A command the client did not send: no reply was read, and the reason
// takes the place of the last reply, so that a caller who reports
// lastResponse reports this refusal and not the reply to an earlier command.
bool FaxClient::refuseCommand(fxStr const& reason)
{
    code = -1;
    lastResponse = reason;
    return false;
}

// Whether the server is done with the data connection: it has closed it, or
// there is none left to wait for. Data still unread does not count as the
// end, only the server's close (which may lie behind it) does.
bool FaxClient::dataConnEnded()
{
    if (fdData < 0)
        return true;
    struct pollfd pfd = { fdData, POLLIN | POLLRDHUP, 0 };
    int n;
    do
        n = poll(&pfd, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The server let a wait run out: its replies can no longer be matched to our
// commands, so the connection is given up (the next command finds none and
// the caller reconnects). Same result as a lost connection.
int FaxClient::serverTimedOut(char const* what)
{
    if (attemptEnd != 0) {
        ranOut = true;
        return giveUpServer(
            fxStr::format("%s within %d seconds of connecting; connection closed", what, connectTimeoutMs() / 1000));
    }
    return giveUpServer(fxStr::format("%s within %d seconds; connection closed", what, dataTimeoutMs() / 1000));
}

// The program is stopping and the server let the grace run out: as above.
int FaxClient::waitStopped()
{
    return giveUpServer("Stopped waiting for server; connection closed");
}

int FaxClient::giveUpServer(fxStr const& reason)
{
    printError("%s", (char const*) reason);
    hangupServer();
    lastResponse = reason;
    code = 421;
    return 4;
}

// A server may write one answer in two pieces with nothing from us in
// between: the preliminary "150" of an upload and, once the data connection
// is closed, the final "226" (or the lines of a long reply, written one by
// one). Without TCP_NODELAY on its side, Nagle holds the second piece until
// the first is acknowledged, and Linux delays that acknowledgement (up to
// 40 ms) in the hope of sending it with our next command, which waits for
// the reply. Asking for a quick acknowledgement before each wait breaks the
// deadlock; Linux falls back to delayed acknowledgements by itself, so it
// is asked for every time. Not TCP (a local socket, a pipe): the call fails
// and changes nothing.
static void ackAtOnce(int fd)
{
    int on = 1;
    (void) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

int FaxClient::getChar()
{
    if (inPos < inLen)
        return (unsigned char) inBuf[inPos++];
    if (fdIn < 0)
        return -1;
    ackAtOnce(fdIn);
    if (!waitReady(fdIn, POLLIN, waitMs()))
        return errno == EINTR ? -3 : -2;
    for (;;) {
        ssize_t n = read(fdIn, inBuf, sizeof(inBuf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        inPos = 0;
        inLen = (u_int) n;
        return (unsigned char) inBuf[inPos++];
    }
}

FaxReplyParser::Step FaxReplyParser::take(unsigned char c)
{
    if (lineDone) {
        line.clear();
        lineDone = false;
        code = 0;
    }
    if (iac == 1) {
        if (c >= 251 && c <= 254) {     // WILL, WONT, DO, DONT: an option follows
            verb = c;
            iac = 2;
        } else
            iac = 0;                    // any other command goes with its IAC
        return More;
    }
    if (iac == 2) {
        iac = 0;
        // WILL/WONT are answered DONT, DO/DONT are answered WONT.
        answer[0] = 255;
        answer[1] = (unsigned char) (verb <= 252 ? 254 : 252);
        answer[2] = c;
        return Telnet;
    }
    if (c == 255) {
        iac = 1;
        return More;
    }
    if (c == '\r')
        return More;
    if (c == '\\') {
        escaped = true;
        return More;
    }
    if (c == '\n' && !escaped) {
        lineDone = true;
        escaped = false;
        if (line.size() >= 4 && isdigit((unsigned char) line[0]) && isdigit((unsigned char) line[1])
            && isdigit((unsigned char) line[2]) && (line[3] == ' ' || line[3] == '-'))
            code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (code == 0)
            return Line;
        if (line[3] == '-') {
            if (!multi) {
                multi = true;
                firstCode = code;
            }
            return Line;
        }
        if (multi && code != firstCode)
            return Line;
        return Reply;
    }
    escaped = false;
    if (line.size() < maxLine)
        line.push_back((char) c);
    return More;
}

int FaxClient::getReply(bool expectEOF)
{
    FaxReplyParser parser;
    for (;;) {
        int c = getChar();
        if (c == -2)
            return serverTimedOut("No reply from server");
        if (c == -3)
            return waitStopped();
        if (c < 0) {
            std::string part = parser.partial();
            fxStr partial(part.data(), (u_int) part.size());
            lastResponse = partial;
            if (expectEOF) {
                code = 221;
                return 0;
            }
            lostServer();
            // Nothing of a reply came: the text says why there is none, for
            // callers that hand it on as the reason a command failed.
            lastResponse = partial.length() > 0 ? partial : fxStr("Server lost: connection closed without a reply");
            code = 421;
            return 4;
        }
        FaxReplyParser::Step step = parser.take((unsigned char) c);
        if (step == FaxReplyParser::More)
            continue;
        if (step == FaxReplyParser::Telnet) {
            if (fdOut >= 0 && !writeCtrl((char const*) parser.answer, sizeof(parser.answer))) {
                if (errno == ETIMEDOUT)
                    return serverTimedOut("Server did not take our telnet answer");
                if (errno == EINTR)
                    return waitStopped();
            }
            continue;
        }
        takeLine(parser);
        if (step == FaxReplyParser::Reply)
            break;
    }
    if (code == 421)
        lostServer();
    return code / 100;
}

void FaxClient::takeLine(FaxReplyParser const& parser)
{
    std::string const& line = parser.text();
    lastResponse = fxStr(line.data(), (u_int) line.size());
    code = parser.lineCode();
    if (getVerbose()) {
        if (maskReplies)
            traceServer("%.*sXXXX", code != 0 ? 4 : 0, line.data());
        else
            traceServer("%s", (char const*) lastResponse);
    }
}

bool FaxClient::setCommon(FaxParam const& param, u_int value)
{
    if (this->*param.pv == value)
        return true;
    if (value == 0 || value >= param.NparmNames) {
        printError("Bad %s parameter value %u.", param.cmd, value);
        return false;
    }
    if (command("%s %s", param.cmd, param.parmNames[value]) == 2) {
        this->*param.pv = value;
        return true;
    }
    printError("%s", (char const*) lastResponse);
    return false;
}

bool FaxClient::setTimeZone(u_int v)
{
    if (isLoggedIn())
        return setCommon(tzoneParam, v);
    if (v != TZ_GMT && v != TZ_LOCAL) {
        printError("Bad time zone parameter value %u.", v);
        return false;
    }
    tzone = v;
    if (v == TZ_LOCAL)
        state |= FS_TZPEND;
    else
        state &= ~FS_TZPEND;
    return true;
}

void FaxClient::unexpectedResponse(fxStr& emsg)
{
    emsg = "Unexpected server response: " | lastResponse;
}

void FaxClient::protocolBotch(fxStr& emsg, char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emsg = "Protocol botch" | faxVFormat(fmt, ap);
    va_end(ap);
}

bool FaxClient::extract(u_int& pos, char const* pattern, fxStr& result, char const* cmd, fxStr& emsg)
{
    fxStr pat(pattern);
    u_int l = lastResponse.find(pos, pat);
    if (l == lastResponse.length()) {
        if (pat.length() > 0 && isupper((unsigned char) pat[0]))
            pat.lowercase();
        else
            pat.raisecase();
        l = lastResponse.find(pos, pat);
    }
    if (l == lastResponse.length()) {
        protocolBotch(emsg, ": No \"%s\" in %s response: %s", pattern, cmd, (char const*) lastResponse);
        return false;
    }
    l = lastResponse.skip(l + pat.length(), ' ');
    result = lastResponse.extract(l, lastResponse.next(l, ' ') - l);
    if (result.length() == 0) {
        protocolBotch(emsg, ": Null %s in %s response: %s", pattern, cmd, (char const*) lastResponse);
        return false;
    }
    pos = l;
    return true;
}

// ---- user identity

bool FaxClient::setupUserIdentity(fxStr& emsg)
{
    struct passwd* pwd = nullptr;
    char const* name = nullptr;
    char buf[L_cuserid];
    if (cuserid(buf) != nullptr && buf[0] != '\0') {
        name = buf;
        pwd = getpwuid(getuid());
    } else {
        name = getlogin();
        if (name != nullptr)
            pwd = getpwnam(name);
        if (pwd == nullptr)
            pwd = getpwuid(getuid());
    }
    if (pwd == nullptr) {
        emsg = fxStr::format("Can not locate your password entry (account name %s, uid %lu).",
            name != nullptr ? name : "<unspecified>", (unsigned long) getuid());
        return false;
    }
    userName = pwd->pw_name;
    char const* gecos = pwd->pw_gecos;
    if (gecos != nullptr && *gecos != '\0') {
        fxStr full(gecos);
        full.resize(full.next(0, '('));
        u_int amp = full.next(0, '&');
        if (amp < full.length()) {
            full.remove(amp, 1);
            full.insert(userName, amp);
            if (amp < full.length() && islower((unsigned char) full[amp]))
                full[amp] = (char) toupper((unsigned char) full[amp]);
        }
        full.resize(full.next(0, ','));
        fullName = full;
    } else
        fullName = userName;
    if (fullName.length() == 0) {
        emsg = "Bad (null) user name; your password file entry probably has bogus GECOS field information.";
        return false;
    }
    return true;
}

// ---- scripts

bool FaxClient::runScript(char const* filename, fxStr& emsg)
{
    FILE* fp = fopen(filename, "re");
    if (fp == nullptr) {
        emsg = fxStr::format("Unable to open script file \"%s\".", filename);
        return false;
    }
    bool ok = runScript(fp, filename, emsg);
    fclose(fp);
    return ok;
}

bool FaxClient::runScript(FILE* fp, char const* filename, fxStr& emsg)
{
    struct stat sb;
    if (fstat(fileno(fp), &sb) < 0) {
        emsg = fxStr::format("%s: Read error: %s", filename, strerror(errno));
        return false;
    }
    size_t size = (size_t) sb.st_size;
    if (size > 0) {
        void* addr = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileno(fp), 0);
        if (addr != MAP_FAILED) {
            bool ok = runScript((char const*) addr, size, filename, emsg);
            munmap(addr, size);
            return ok;
        }
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        text.append(buf, n);
    if (ferror(fp)) {
        emsg = fxStr::format("%s: Read error: %s", filename, strerror(errno));
        return false;
    }
    return runScript(text.data(), text.size(), filename, emsg);
}

bool FaxClient::runScript(char const* text, unsigned long length, char const* filename, fxStr& emsg)
{
    u_int lineno = 0;
    while (length > 0) {
        lineno++;
        char const* nl = (char const*) memchr(text, '\n', length);
        unsigned long len = nl != nullptr ? (unsigned long) (nl - text) : length;
        unsigned long cmdLen = len;
        if (cmdLen > 0 && text[cmdLen - 1] == '\r')     // CR LF script files
            cmdLen--;
        if (len >= 2 && command("%.*s", (int) cmdLen, text) != 2) {
            emsg = fxStr::format("%s: line %u: %s", filename, lineno, (char const*) lastResponse);
            return false;
        }
        if (nl == nullptr)
            break;
        length -= len + 1;
        text = nl + 1;
    }
    return true;
}
