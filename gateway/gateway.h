// The gateway process: start-up from the command line, the main loop, the
// logger, the fatal exit, the reaction to SIGTERM, SIGINT and SIGHUP and the
// kill timer that ends a shut-down which does not finish.
//
// Exit statuses: 0 after a termination signal and an orderly shut-down;
// 1 when the spool directory data/ cannot serve (before the registration),
// when an RFC connection cannot be opened at start-up (after the RFC error
// record), when a setting of the configuration cannot be used, or when the
// fax server cannot be reached at start-up (after the reason); 255 for a
// wrong command line, a fatal error of the event loop, or a shut-down that
// does not finish in time (the kill timer 2 seconds after the shut-down
// began, the alarm 4 seconds after the signal at the latest): the reports
// not sent and the job ends not reported are logged then too, and the fax
// client's temporary files removed.
#ifndef TARVEX_GATEWAY_H
#define TARVEX_GATEWAY_H

#include <signal.h>

#include <string>

#include "iohandler.h"

class Send;
class Status;

// One line on standard error per call; a format that ends its own line
// gets the marker "  ** EXTRA \n detected **" behind it. Returns 0.
int log(char const* format, ...) __attribute__((format(printf, 1, 2)));
// The formatted text on standard error when that is a terminal, else to
// syslog at LOG_ERR; then the process ends with status 255.
[[noreturn]] void fatal(char const* format, ...) __attribute__((format(printf, 1, 2)));
// The shut-down steps after a termination signal, in ordinary context.
void sigCleanup(int signo);

// Ends the process at once with status 255 (after the lines of what never
// reached SAP and the reason).
class BoomBoom : public IOHandler {
public:
    void timerExpired(long sec, long usec) override;
};

extern Send* sendObject;
extern Status* statusObject;
extern BoomBoom boomer;

// The signal caught and not yet handled (0 when none).
extern volatile sig_atomic_t caughtSignal;
bool terminationPending();
// Runs sigCleanup once for a caught signal; true when there was one.
bool handleTermination();
// Installs the self-pipe and the signal handlers (SIGTERM, SIGINT, SIGHUP
// unless it is ignored, and SIGALRM for the kill timer); fax commands that
// wait for a reply watch the pipe as well.
bool installSignals();

// Takes the password out of the visible command line (/proc/<pid>/cmdline)
// and returns it.
std::string takePassword(char* arg);

// The one line that says the program is ready: the program id it
// registered under and the gateway (host and service), the destination of
// the logon on which job states go to SAP, and the fax server (host:port).
// It holds no password.
class SAP;
void logReady(SAP* server, SAP* client, Send* send);

int tarvexMain(int argc, char** argv);

#endif
