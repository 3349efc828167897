// FaxAttempt: a connection attempt of the fax client run by the event loop
// (see faxattempt.h).
#include "faxattempt.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dispatcher.h"
#include "transport.h"

FaxAttempt::FaxAttempt(FaxClient& c)
    : client(c)
{
}

FaxAttempt::~FaxAttempt()
{
    release();
}

bool FaxAttempt::start(char const* u, fxStr& emsg)
{
    release();
    user = u != nullptr ? u : "";
    client.ranOut = false;
    transport = client.chooseTransport();
    if (!transport->beginConnect(emsg)) {
        release();
        return false;
    }
    step = Connecting;
    int ms = client.connectTimeoutMs();
    Dispatcher::instance().startTimer(ms / 1000, (long) (ms % 1000) * 1000, this);
    if (!connectNext(emsg)) {
        release();
        return false;
    }
    return true;
}

void FaxAttempt::cancel()
{
    release();
}

void FaxAttempt::release()
{
    if (sock >= 0) {
        Dispatcher::instance().unlink(sock);
        close(sock);
        sock = -1;
    }
    if (sockOut >= 0) {
        close(sockOut);
        sockOut = -1;
    }
    if (step != Idle)
        Dispatcher::instance().stopTimer(this);
    delete transport;
    transport = nullptr;
    step = Idle;
    out.clear();
    inPos = inLen = 0;
    secret = false;
}

bool FaxAttempt::connectNext(fxStr& emsg)
{
    for (;;) {
        bool now = false;
        sock = transport->startConnect(now);
        if (sock < 0) {
            emsg = transport->unreachable(false);
            return false;
        }
        if (sock >= Dispatcher::instance().getMaxFds()) {
            // select() cannot watch it: the process holds too many files.
            emsg = fxStr::format("Can not connect to server: descriptor %d is beyond the event loop's reach.", sock);
            close(sock);
            sock = -1;
            return false;
        }
        if (now)
            return connected(emsg);
        watch(true);
        return true;
    }
}

bool FaxAttempt::connected(fxStr& emsg)
{
    sockOut = transport->finishConnect(sock, emsg);
    if (sockOut < 0) {
        // finishConnect closed it.
        Dispatcher::instance().unlink(sock);
        sock = -1;
        return false;
    }
    step = Greeting;
    parser = FaxReplyParser();
    watch(false);
    return true;
}

// The socket is watched for reading once connected, and for writing while
// the connect is under way or bytes wait to be sent. The loop can only drop
// all of a descriptor's handlers at once, so they are set anew each time.
void FaxAttempt::watch(bool writing)
{
    Dispatcher& d = Dispatcher::instance();
    d.unlink(sock);
    if (step != Connecting)
        d.link(sock, Dispatcher::ReadMask, this);
    if (writing)
        d.link(sock, Dispatcher::WriteMask, this);
}

void FaxAttempt::command(fxStr const& line)
{
    if (client.getVerbose())
        client.traceServer("-> %s", (char const*) client.traceText(line));
    out.append((char const*) line, line.length());
    out.append("\r\n");
    parser = FaxReplyParser();
}

// Sends what waits to be sent, as far as the connection takes it; false
// when the connection failed.
bool FaxAttempt::flush()
{
    while (!out.empty()) {
        ssize_t n = send(sockOut, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            return false;
        out.erase(0, (size_t) n);
    }
    watch(!out.empty());
    return true;
}

int FaxAttempt::outputReady(int fd)
{
    if (fd != sock || step == Idle)
        return 0;
    if (step == Connecting) {
        int err = Transport::connectResult(sock);
        fxStr emsg;
        if (err == 0) {
            if (!connected(emsg))
                fail(emsg, false);
            return 0;
        }
        Dispatcher::instance().unlink(sock);
        close(sock);
        sock = -1;
        if (!connectNext(emsg))
            fail(emsg, false);
        return 0;
    }
    if (!flush())
        fail("Server lost: connection closed without a reply", false);
    return 0;
}

int FaxAttempt::inputReady(int fd)
{
    if (fd != sock || step == Idle || step == Connecting)
        return 0;
    if (inPos == inLen) {
        ssize_t n;
        do
            n = recv(sock, in, sizeof(in), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n <= 0) {
            // The server hung up (or the connection broke) before its reply
            // was complete.
            client.printError("Service not available, remote server closed connection");
            std::string part = parser.partial();
            fxStr why = part.empty() ? fxStr("Server lost: connection closed without a reply")
                                     : fxStr(part.data(), (u_int) part.size());
            if (step != Greeting)
                why = "Login failed: " | why;
            fail(why, false);
            return 0;
        }
        inPos = 0;
        inLen = (u_int) n;
    }
    takeInput();
    return 0;
}

bool FaxAttempt::takeInput()
{
    while (inPos < inLen) {
        FaxReplyParser::Step s = parser.take((unsigned char) in[inPos++]);
        if (s == FaxReplyParser::More)
            continue;
        if (s == FaxReplyParser::Telnet) {
            out.append((char const*) parser.answer, sizeof(parser.answer));
            if (!flush()) {
                fail("Server lost: connection closed without a reply", false);
                return false;
            }
            continue;
        }
        bool keep = client.maskReplies;
        client.maskReplies = secret;
        client.takeLine(parser);
        client.maskReplies = keep;
        if (s == FaxReplyParser::Reply) {
            // The attempt ends, or the next command goes out and its reply
            // is read from what is left.
            replied();
            if (step == Idle)
                return false;
        }
    }
    return true;
}

void FaxAttempt::replied()
{
    int cls = client.code / 100;
    if (client.code == 421)
        client.printError("Service not available, remote server closed connection");
    secret = false;
    switch (step) {
    case Greeting:
        if (cls != 2) {
            // The server's own refusal is the reason.
            fail(client.lastResponse, false);
            return;
        }
        step = User;
        command("USER " | user);
        break;
    case User:
    case Pass:
        if (cls != 3) {
            loggedIn(cls);
            return;
        }
        if (step == User) {
            char const* pw = client.getPasswd("Password:");
            step = Pass;
            secret = true;
            command(fxStr("PASS ") | (pw != nullptr ? pw : ""));
        } else {
            char const* acct = client.getPasswd("Account:");
            step = Acct;
            command(fxStr("ACCT ") | (acct != nullptr ? acct : ""));
        }
        break;
    case Acct:
        loggedIn(cls);
        return;
    case Zone:
        if (cls == 2)
            client.tzone = zoneWanted;
        else
            client.printError("%s", (char const*) client.lastResponse);
        succeed();
        return;
    default:
        return;
    }
    if (!flush())
        fail("Server lost: connection closed without a reply", false);
}

void FaxAttempt::loggedIn(int cls)
{
    if (cls != 2) {
        client.state &= ~FaxClient::FS_LOGGEDIN;
        fail("Login failed: " | client.lastResponse, false);
        return;
    }
    client.state |= FaxClient::FS_LOGGEDIN;
    if ((client.state & FaxClient::FS_TZPEND) == 0) {
        succeed();
        return;
    }
    // The local time zone that was asked for, as the blocking login sends it.
    zoneWanted = client.tzone;
    client.tzone = 0;
    client.state &= ~FaxClient::FS_TZPEND;
    if (zoneWanted == 0 || zoneWanted >= FaxClient::tzoneParam.NparmNames) {
        succeed();
        return;
    }
    step = Zone;
    command(fxStr(FaxClient::tzoneParam.cmd) | " " | FaxClient::tzoneParam.parmNames[zoneWanted]);
    if (!flush())
        fail("Server lost: connection closed without a reply", false);
}

void FaxAttempt::succeed()
{
    Dispatcher::instance().unlink(sock);
    // The client takes the connection over as a blocking attempt leaves it:
    // its transport, both descriptors, and what came behind the last reply.
    delete client.transport;
    client.transport = transport;
    transport = nullptr;
    client.setCtrlFds(sock, sockOut);
    static_assert(sizeof(in) == sizeof(client.inBuf), "the rest of the input fits the client's buffer");
    memcpy(client.inBuf, in + inPos, inLen - inPos);
    client.inPos = 0;
    client.inLen = inLen - inPos;
    sock = sockOut = -1;
    // A write to a closed connection must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    release();
    finished(true, fxStr(), false);
}

void FaxAttempt::fail(fxStr const& why, bool ranOut)
{
    fxStr reason(why);
    release();
    // Logged in only with a connection that stands (the time zone sent
    // after the login may still fail).
    client.state &= ~FaxClient::FS_LOGGEDIN;
    if (ranOut)
        client.ranOut = true;
    finished(false, reason, ranOut);
}

void FaxAttempt::timerExpired(long, long)
{
    if (step == Idle)
        return;
    int secs = client.connectTimeoutMs() / 1000;
    if (step == Connecting) {
        fxStr why = transport->unreachable(true);
        fail(why, true);
        return;
    }
    fxStr why = fxStr::format("No reply from server within %d seconds of connecting; connection closed", secs);
    client.printError("%s", (char const*) why);
    fail(why, true);
}
