// FaxAttempt: one connection attempt of a FaxClient (the TCP connect, the
// greeting and the login) made through the event loop instead of a blocking
// wait, so that the process goes on serving while a server takes its time.
//
// The attempt keeps its socket to itself until the login has succeeded:
// only then does the client hold the connection (its transport, its control
// descriptors, anything the server sent behind the last reply). Until then
// the client stays without a connection, as after a hang-up, and answers its
// commands as such. An attempt lasts at most the client's connect time-out
// as a whole, as a blocking one does, and its texts are those of a blocking
// attempt. The verdict comes through finished(), called last in the event
// loop's callback, so that the owner may start the next attempt from there.
#ifndef TARVEX_FAXATTEMPT_H
#define TARVEX_FAXATTEMPT_H

#include <string>

#include "faxclient.h"
#include "iohandler.h"
#include "str.h"

class Transport;

class FaxAttempt : public IOHandler {
public:
    explicit FaxAttempt(FaxClient& client);
    ~FaxAttempt() override;
    FaxAttempt(FaxAttempt const&) = delete;
    FaxAttempt& operator=(FaxAttempt const&) = delete;

    // Starts an attempt to log in as user on a client without a connection.
    // True while it runs (its verdict comes through finished()); false when
    // it failed at once, with the reason in emsg.
    bool start(char const* user, fxStr& emsg);
    // Ends a running attempt without a verdict.
    void cancel();
    bool running() const { return step != Idle; }

    int inputReady(int fd) override;
    int outputReady(int fd) override;
    void timerExpired(long sec, long usec) override;

protected:
    // ok: the client holds the connection, logged in. Otherwise emsg says
    // why not, and ranOut whether the attempt's time ran out (a server that
    // accepts and does not answer) rather than the attempt being refused.
    virtual void finished(bool ok, fxStr const& emsg, bool ranOut) = 0;

private:
    enum Step { Idle, Connecting, Greeting, User, Pass, Acct, Zone };

    FaxClient& client;
    Step step = Idle;
    Transport* transport = nullptr;
    int sock = -1;              // the control connection being made
    int sockOut = -1;           // its writing side, once connected
    fxStr user;
    u_int zoneWanted = 0;
    FaxReplyParser parser;      // of the reply being read
    bool secret = false;        // that reply answers a command with a secret
    std::string out;            // bytes still to send
    char in[4096];
    u_int inPos = 0;
    u_int inLen = 0;

    // Connects to the next address of the server; false when none is left
    // (or the connection cannot be used), with the reason in emsg.
    bool connectNext(fxStr& emsg);
    // The connect has succeeded: the greeting is waited for.
    bool connected(fxStr& emsg);
    void watch(bool writing);
    void command(fxStr const& line);
    bool flush();
    // Takes what the server sent; false once the attempt has ended.
    bool takeInput();
    void replied();
    void loggedIn(int cls);
    void succeed();
    void fail(fxStr const& why, bool ranOut);
    void release();
};

#endif
