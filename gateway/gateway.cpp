// The gateway process: start-up, main loop, logging, signals and shut-down.
#include "gateway.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dispatcher.h"
#include "faxclient.h"
#include "sap.h"
#include "send.h"
#include "status.h"

Send* sendObject = nullptr;
Status* statusObject = nullptr;
BoomBoom boomer;
volatile sig_atomic_t caughtSignal = 0;

// The self-pipe: the handler writes one byte, the event loop reads it.
static int pipeFds[2] = { -1, -1 };

// Seconds a shut-down may take once it has begun: the kill timer, and the
// time a fax server still owes a reply when the signal comes.
static int const killSeconds = 2;

int log(char const* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    size_t n = strlen(format);
    if (n > 0 && format[n - 1] == '\n')
        fputs("  ** EXTRA \\n detected **", stderr);
    fputc('\n', stderr);
    return 0;
}

void fatal(char const* format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (isatty(fileno(stderr))) {
        vfprintf(stderr, format, ap);
        fputc('\n', stderr);
    } else
        vsyslog(LOG_ERR, format, ap);
    va_end(ap);
    exit(-1);
}

// Set once the process has begun to end at once.
static volatile sig_atomic_t endingNow = 0;

// The process ends at once, the shut-down after a signal not finished: a
// conversion command still running is ended and the converted documents are
// removed, and the log still gets the reports not sent and the job ends not
// reported (lines kept ready for this), then the reason. Safe in a signal
// handler: kill(2), unlink(2), alarm(2), write(2) and _exit(2) only.
static void endAtOnce()
{
    // A log that does not drain (a pipe nobody reads) must not hold the end
    // it is written for: the alarm ends a second call at once.
    if (endingNow)
        _exit(255);
    endingNow = 1;
    alarm((unsigned) killSeconds);
    SendFaxClient::removeTempFiles();
    Status::writeUnsent(STDERR_FILENO);
    static char const why[] = "ERROR: the shut-down after the signal did not finish in time; ending with status 255\n";
    ssize_t n = write(STDERR_FILENO, why, sizeof why - 1);
    (void) n;
    _exit(255);
}

void BoomBoom::timerExpired(long, long)
{
    fflush(stdout);
    endAtOnce();
}

// The process ends by SIGALRM within `limit` seconds, or sooner where an
// alarm is set already. Safe in a signal handler.
static void alarmWithin(unsigned limit)
{
    unsigned left = alarm(0);
    alarm(left > 0 && left <= limit ? left : limit);
}

static void onTerminate(int signo)
{
    int saved = errno;
    caughtSignal = signo;
    if (pipeFds[1] >= 0) {
        char c = 0;
        ssize_t n = write(pipeFds[1], &c, 1);
        (void) n;
    }
    // The loop starts the shut-down once the running callback returns; a
    // wait that no stop reaches (a blocking call of the RFC library, a
    // conversion command) must not postpone it for its whole time-out. The
    // fax server's grace and the kill timer fit inside this bound.
    alarmWithin(2 * (unsigned) killSeconds);
    errno = saved;
}

// The kill timer ran out: the shut-down hangs, wherever that is.
static void onAlarm(int)
{
    endAtOnce();
}

void sigCleanup(int signo)
{
    SAP::logger("CAUGHT SIGNAL %d", signo);
    if (statusObject != nullptr)
        statusObject->abort();
    if (sendObject != nullptr)
        sendObject->abort();
    Dispatcher::instance().startTimer(killSeconds, 0, &boomer);
    // The event loop's timer cannot fire inside a blocking call (an abort
    // the fax server does not answer, a QUIT that hangs): the alarm can.
    alarmWithin((unsigned) killSeconds);
}

bool terminationPending()
{
    return caughtSignal != 0;
}

bool handleTermination()
{
    int signo = caughtSignal;
    if (signo == 0)
        return false;
    caughtSignal = 0;
    char buf[64];
    while (pipeFds[0] >= 0 && read(pipeFds[0], buf, sizeof buf) > 0)
        ;
    sigCleanup(signo);
    return true;
}

namespace {
class SignalPipe : public IOHandler {
public:
    int inputReady(int) override
    {
        handleTermination();
        return 0;
    }
};
SignalPipe signalPipe;
}

bool installSignals()
{
    if (pipeFds[0] < 0) {
        if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        Dispatcher::instance().link(pipeFds[0], Dispatcher::ReadMask, &signalPipe);
        // The request is handled once the running callback returns; a fax
        // command in it that waits for its reply must not make that last
        // the server's whole time-out.
        FaxClient::setStopFd(pipeFds[0], killSeconds * 1000);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onTerminate;
    // A call in progress goes on; the self-pipe wakes the event loop.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A lost terminal or an operator's SIGHUP ends the run in the same
    // order (the reports not sent are logged), not at once. Started with
    // SIGHUP ignored (nohup), the process keeps ignoring it.
    struct sigaction old;
    if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = onAlarm;
    // The alarm may interrupt its own handler, held in a write.
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGALRM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string takePassword(char* arg)
{
    std::string password(arg);
    // What the process shows of its arguments is read from this memory.
    memset(arg, 0, password.size());
    return password;
}

// The fax server a connection reached: the host as configured, with the
// port the connection went to.
static fxStr faxServerAddress(FaxClient const& fax)
{
    fxStr host = fax.getHost();
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = fax.getCtrlFd();
    if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0)
        return host;
    char numeric[INET6_ADDRSTRLEN] = "";
    unsigned port;
    if (peer.ss_family == AF_INET) {
        auto const* in = reinterpret_cast<struct sockaddr_in const*>(&peer);
        inet_ntop(AF_INET, &in->sin_addr, numeric, sizeof numeric);
        port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        auto const* in = reinterpret_cast<struct sockaddr_in6 const*>(&peer);
        inet_ntop(AF_INET6, &in->sin6_addr, numeric, sizeof numeric);
        port = ntohs(in->sin6_port);
    } else
        return host;
    return fxStr::format("%s:%u", host.length() > 0 ? (char const*) host : numeric, port);
}

void logReady(SAP* server, SAP* client, Send* send)
{
    // The library's own record of each connection: for a registered
    // program its destination is the program id it registered under.
    RFC_CONN_ATTRIBUTES s, c;
    if (RfcGetAttributes(server->getHandle(), &s) != RFC_OK)
        memset(&s, 0, sizeof s);
    if (RfcGetAttributes(client->getHandle(), &c) != RFC_OK)
        memset(&c, 0, sizeof c);
    fxStr const& dest = server->getDestination();
    // Without PROGID in its saprfc.ini entry the program registers under
    // the destination's name, which the SAP system's RFC destination must
    // then name.
    char const* note = dest == s.destination ? ": its saprfc.ini entry names no other PROGID" : "";
    SAP::logger("Ready: registered as program %s at gateway %s service %s (destination %s%s); job states go "
                "to SAP through destination %s; fax server %s",
                s.destination, s.gateway_host, s.gateway_service, (char const*) dest, note,
                c.destination[0] != '\0' ? c.destination : (char const*) client->getDestination(),
                (char const*) faxServerAddress(*send));
}

int tarvexMain(int argc, char** argv)
{
    SAP::logger = log;
    if (argc != 5)
        fatal("usage: %s name client user passswd", argc > 0 && argv[0] != nullptr ? argv[0] : "tarvex");
    // Standard output carries the connection dumps and the fax protocol
    // trace; line by line, so that a log file shows them as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string password = takePassword(argv[4]);
    if (!installSignals())
        fatal("Can not create the signal pipe: %s", strerror(errno));
    // Without a spool every call would be refused: no registration then.
    fxStr spoolWhy;
    if (!Send::prepareSpool(spoolWhy)) {
        SAP::logger("ERROR: the spool directory cannot be used: %s", (char const*) spoolWhy);
        memset(password.data(), 0, password.size());
        return 1;
    }

    std::string base(argv[1]);
    SAP* server = new SAP((base + "S").c_str());
    SAP* client = new SAP((base + "C").c_str(), argv[2], argv[3], password.c_str());
    memset(password.data(), 0, password.size());

    sendObject = new Send(server);
    // A setting that cannot be taken (a port that is no number, a page size
    // or type rules that cannot be had) would make every job fail, or go
    // somewhere else: it was logged, and the program does not start.
    sendObject->checkSetup();
    if (sendObject->getConfigFault().length() > 0) {
        SAP::logger("ERROR: Tarvex does not start: a setting above cannot be used");
        delete sendObject;
        sendObject = nullptr;
        delete client;
        delete server;
        return 1;
    }
    // Status reads the same files: what is wrong with them is logged once.
    Tarvex::quietConfig = true;
    statusObject = new Status(client);

    statusObject->open(false);
    sendObject->open(false);
    bool signalled = handleTermination();
    bool faxDown = !signalled && (!statusObject->isActive() || !sendObject->isActive());
    if (faxDown)
        SAP::logger("ERROR: the fax server cannot be reached: %s",
                    !statusObject->isActive() ? (char const*) statusObject->getEmsg()
                                              : (char const*) sendObject->getEmsg());

    if (!signalled && !faxDown)
        logReady(server, client, sendObject);

    while (statusObject->isActive() && sendObject->isActive()) {
        SAP::logger("Dispatching...");
        Dispatcher::instance().dispatch();
        handleTermination();
    }

    // Reports that never reached SAP go to the log before the fax
    // connections are closed: a QUIT the server never answers ends the
    // process by the kill timer, and they must not be lost with it.
    statusObject->logPending();
    statusObject->close();
    sendObject->close();
    delete sendObject;
    sendObject = nullptr;
    delete statusObject;
    statusObject = nullptr;
    delete client;
    delete server;
    fflush(stdout);
    return faxDown ? 1 : 0;
}
