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
#ifndef TARVEX_TARVEX_H
#define TARVEX_TARVEX_H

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

    virtual bool open(bool reconnect);
    // One connection attempt at once, for a caller that needs the
    // connection now while a reconnect waits for its time. A success ends
    // the waiting reconnect; a failure leaves its time (and its back-off)
    // as they were. Made at most once while the reconnect waits, and only
    // when the reconnect's own last attempt was refused rather than left to
    // run out of its time: otherwise the caller is answered at once, without
    // an attempt, until the reconnect's next attempt.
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
    bool reconnectPending() const { return retryArmed; }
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
    ReconnectTimer retry;
    bool retryArmed = false;
    unsigned shift = 1;         // the next back-off is 2^shift seconds
    // A caller may make its one attempt (connectNow) while the reconnect
    // waits.
    bool callerMayTry = false;
    bool lastRanOut = false;    // the last attempt ran out of its time

    void armPing();
    // Connects and logs in; the keep-alive is armed on success.
    bool attempt();
    // Stops a reconnect that waits for its time.
    void cancelRetry();
};

#endif
