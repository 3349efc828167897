// Tarvex: the common base of Send and Status, joining the SAPconnect side
// with a fax-server client. Each object owns one control connection to the
// fax server: it reads the configuration, connects and logs in, keeps the
// connection alive with a "NOOP" every ping_interval seconds and connects
// again when the connection is found gone.
//
// Nothing here sleeps: a connection that cannot be made is tried again from
// a timer of the event loop (2, 4 ... 1024 seconds apart), so that RFC calls
// and the other object go on meanwhile. The object stays active (wanted)
// during that time; only abort() or a failed start-up connection makes it
// inactive. An attempt (connect, greeting and login) lasts at most the fax
// client's connect time-out (10 seconds, less with a shorter datatimeout).
// The attempts of a reconnect (the back-off's, and those made when the
// keep-alive or the event stream finds the connection gone) run through the
// event loop and hold nothing up; only the start-up connection and the one
// attempt a call may make for itself wait for their verdict. Two objects
// that reach the same server share an attempt: one that would start while
// the other's runs (a call's own included) waits for that verdict and takes
// it as its own (a server that let one attempt run out is not tried twice at
// once); after a success it makes its own attempt at once.
#ifndef TARVEX_TARVEX_H
#define TARVEX_TARVEX_H

#include <vector>

#include "faxattempt.h"
#include "iohandler.h"
#include "sapconnect.h"
#include "sendfaxclient.h"
#include "str.h"

class Tarvex;

class PingTimer : public IOHandler {
public:
    PingTimer(Tarvex* owner, int interval);
    void timerExpired(long sec, long usec) override;

    Tarvex* owner;
    int interval;
};

// Fires the next connection attempt of a back-off.
class ReconnectTimer : public IOHandler {
public:
    explicit ReconnectTimer(Tarvex* owner)
        : owner(owner)
    {
    }
    void timerExpired(long sec, long usec) override;

    Tarvex* owner;
};

// A reconnect's attempt, run by the event loop.
class ReconnectAttempt : public FaxAttempt {
public:
    explicit ReconnectAttempt(Tarvex* owner);

protected:
    void finished(bool ok, fxStr const& emsg, bool ranOut) override;

private:
    Tarvex* owner;
};

class Tarvex : public SAPConnect, public SendFaxClient {
public:
    static int ping_interval;
    // Directory of kest.conf and tarvex.conf.
    static char const* confDir;
    // Set once an object has read the configuration and logged what is
    // wrong with it: a later object reading the same files says nothing
    // more, so each fault is in the log once.
    static bool quietConfig;

    explicit Tarvex(SAP* sap);
    ~Tarvex() override;

    // Connects and logs in at once, waiting for the verdict; with reconnect,
    // a failure begins (or goes on with) the back-off. Once an attempt of
    // reopen() has connected, open(true) is called again to finish: it then
    // returns true at once, so that Send and Status arm what a successful
    // open arms.
    virtual bool open(bool reconnect);
    // open(true) through the event loop: the attempt runs there and the
    // call returns false at once; success finishes through open(true) as
    // above, failure goes on with the back-off. For the reconnects made
    // from timers, which must not hold the loop.
    bool reopen();
    // One connection attempt at once, for a caller that needs the
    // connection now while a reconnect waits for its time. A success ends
    // the waiting reconnect; a failure leaves its time (and its back-off)
    // as they were. Made at most once while the reconnect waits, and only
    // when the reconnect's own last attempt was refused rather than left to
    // run out of its time: otherwise the caller is answered at once, without
    // an attempt, until the reconnect's next attempt. Never while the
    // reconnect's own attempt is under way.
    bool connectNow();
    virtual bool abort();
    virtual void close();
    char const* getPasswd(char const* prompt) override;
    // A tag that no class takes is logged (a misspelt key would otherwise
    // be a setting lost in silence) and ignored.
    bool setConfigItem(char const* tag, char const* value) override;
    // Configuration errors go to the log, each as one "ERROR: " line.
    void configError(char const* fmt, ...) override __attribute__((format(printf, 2, 3)));
    // One keep-alive step (the ping timer fired).
    virtual void keepAlive(PingTimer* timer);

    bool isActive() const { return active; }
    fxStr const& getEmsg() const { return emsg; }
    fxStr const& getMaildomain() const { return maildomain; }
    // A reconnect waits for its time, its attempt runs, or it waits for
    // the verdict of the other object's attempt.
    bool reconnectPending() const { return retryArmed || runner.running() || awaiting; }
    bool attemptRunning() const { return runner.running(); }
    bool awaitingVerdict() const { return awaiting; }
    // Whether the idle control connection still stands. A server that has
    // closed it, or said something nobody asked for (a "421" before it
    // hangs up), is hung up on here, so that the next command does not
    // learn it the hard way.
    bool connectionStands();

protected:
    fxStr emsg;
    fxStr maildomain;
    PingTimer ping;
    bool active = false;

    friend class ReconnectTimer;
    friend class ReconnectAttempt;
    ReconnectTimer retry;
    ReconnectAttempt runner;
    bool throughLoop = false;   // open(true) runs its attempt in the event loop
    bool finishing = false;     // open(true) finishes an attempt that connected
    bool everConnected = false; // a connection stood once: the next is a renewal
    bool awaiting = false;      // takes the verdict of another object's attempt
    // Every object, for sharing an attempt's verdict.
    static std::vector<Tarvex*>& objects();
    bool retryArmed = false;
    unsigned shift = 1;         // the next back-off is 2^shift seconds
    // A caller may make its one attempt (connectNow) while the reconnect
    // waits.
    bool callerMayTry = false;
    bool lastRanOut = false;    // the last attempt ran out of its time

    void armPing();
    // Connects and logs in; the keep-alive is armed on success.
    bool attempt();
    // A connection stands: the back-off starts again from its first step,
    // the keep-alive is armed, a renewal is logged.
    void connected();
    // After a failed attempt of a reconnect: the next one after the next
    // step of the back-off.
    void retryLater();
    // The verdict of an attempt of reopen().
    void attemptEnded(bool ok, fxStr const& why, bool ranOut);
    // The object (other than this one) whose attempt on the same server
    // runs now, or null.
    Tarvex* attemptOfOther() const;
    // Ends this object's attempt, if one runs, and sends those that wait
    // for its verdict on with one of their own.
    void stopAttempt();
    // Hands the verdict of this object's attempt to those that wait for it.
    void shareVerdict(bool ok, fxStr const& why, bool ranOut);
    // Stops a reconnect that waits for its time.
    void cancelRetry();
};

#endif
