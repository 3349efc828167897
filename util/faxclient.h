// Client side of the fax server's FTP-like text protocol.
//
// One FaxClient holds one control connection: it sends one command a line,
// reads numbered replies (the reply class, code / 100, is every command's
// result; 0 when no reply could be read), logs in, keeps the connection
// parameters in step with the server, runs data transfers over connections
// the server opens back to us, and drives jobs. Errors, warnings and the
// protocol trace go through three virtual printers; secrets never reach the
// trace. Every command blocks its caller; only recvData waits inside the
// event loop.
#ifndef TARVEX_FAXCLIENT_H
#define TARVEX_FAXCLIENT_H

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "faxconfig.h"
#include "str.h"

class Transport;
class FaxAttempt;

// The reply grammar of the control connection, one byte at a time, so that
// a reply can be read by a blocking wait and by the event loop alike. A
// carriage return is dropped; a backslash is dropped and makes the line
// feed after it part of the line; any other line feed ends the line. Telnet
// requests (IAC WILL/WONT/DO/DONT and an option) are taken out and answered
// with a refusal; any other byte after IAC goes with it. A line holds a code
// when it begins with three digits and a blank or "-"; "-" opens a reply of
// several lines, which the first line of its code with a blank ends. Lines
// without a code are skipped, and so are lines of another code inside a
// reply of several lines.
class FaxReplyParser {
public:
    enum Step {
        More,           // nothing complete yet
        Telnet,         // a telnet request: answer holds the 3 bytes to send back
        Line,           // line is complete and does not end the reply
        Reply,          // line is complete and ends the reply
    };
    // A line longer than this is kept only in part; the rest of it is read
    // and dropped, so a server cannot make the client grow without end.
    static constexpr size_t maxLine = 65536;

    Step take(unsigned char c);
    // The line completed by the last Line or Reply.
    std::string const& text() const { return line; }
    // The part of a line read so far (empty right after a complete line).
    std::string partial() const { return lineDone ? std::string() : line; }
    // The code of the line completed by the last Line or Reply (0: none).
    int lineCode() const { return code; }
    unsigned char answer[3] = { 0, 0, 0 };

private:
    std::string line;
    bool lineDone = false;      // line holds a complete line: the next byte begins a new one
    bool escaped = false;
    int iac = 0;                // 1: after IAC; 2: after IAC and an option verb
    unsigned char verb = 0;
    int code = 0;
    bool multi = false;
    int firstCode = 0;
};

class FaxClient : public FaxConfig {
    friend class FaxAttempt;

public:
    struct FaxParam {
        char const* cmd;            // command word
        char const* const* parmNames; // value words by index; index 0 unused
        u_int NparmNames;
        u_int FaxClient::*pv;       // field kept in step
    };
    struct FaxFmtHeader {
        char fmt;                   // format letter; 0 ends a table
        char const* title;          // column title
    };
    // Upload operation: STOT, STOU or STOR.
    using FaxStore = bool (FaxClient::*)(fxStr& docName, fxStr& emsg);
    // Download callback: false stops the transfer.
    using FaxRecvFunc = bool (*)(void* arg, char const* data, int count, fxStr& emsg);

    // Bits of state.
    enum {
        FS_VERBOSE = 0x0001,
        FS_LOGGEDIN = 0x0002,
        FS_TZPEND = 0x0004,         // local time zone wanted after login
        FS_JFMTPEND = 0x0008,
        FS_RFMTPEND = 0x0010,
        FS_MFMTPEND = 0x0020,
        FS_FFMTPEND = 0x0040,
    };
    enum { TZ_GMT = 1, TZ_LOCAL = 2 };
    enum { FORM_PS = 1, FORM_PS2 = 2, FORM_TIFF = 3, FORM_PCL = 4 };
    enum { STRU_FILE = 1, STRU_RECORD = 2, STRU_PAGE = 3, STRU_TIFF = 4 };
    enum { MODE_S = 1, MODE_B = 2, MODE_C = 3, MODE_Z = 4 };
    enum { TYPE_A = 1, TYPE_E = 2, TYPE_I = 3, TYPE_L = 4 };

    static FaxParam const tzoneParam;
    static FaxParam const formParam;
    static FaxParam const struParam;
    static FaxParam const modeParam;
    static FaxParam const typeParam;
    static FaxFmtHeader const jobFormats[];
    static FaxFmtHeader const recvFormats[];
    static FaxFmtHeader const modemFormats[];
    static FaxFmtHeader const fileFormats[];
    // Configuration keys with their defaults (setupConfig restores them).
    static FaxConfig::StringTag<FaxClient> const strings[];
    static FaxConfig::NumberTag<FaxClient> const numbers[];

    // Seconds any wait on the server may last: for it to connect back for a
    // transfer, for a reply on the control connection, and for room to write
    // to it. A server that stays silent that long has lost step with us and
    // is hung up on.
    static constexpr int defaultDataTimeout = 300;
    // Seconds a connection attempt (the TCP connect, the greeting and the
    // login) may take as a whole, at most: a server whose port still
    // accepts while the server itself is stopped must not cost whoever
    // needs the connection the whole data time-out at every attempt.
    static constexpr int maxConnectTimeout = 10;

    // A descriptor that turns readable when the program is stopping (its
    // termination pipe), or -1 for none. A wait for the server that is
    // still on then gives the server graceMs more to answer and no longer:
    // a reply that never comes must not hold up the shut-down for the whole
    // time-out. Such a wait ends as a lost connection does.
    static void setStopFd(int fd, int graceMs);
    // Waits until fd is ready for events or ms milliseconds (-1: no bound)
    // have passed; false with errno ETIMEDOUT then, or EINTR when the wait
    // was ended because the program is stopping (above).
    static bool waitReady(int fd, short events, int ms);

    FaxClient();
    FaxClient(fxStr const& hostSpec);
    FaxClient(char const* hostSpec);

    // FaxConfig
    bool setConfigItem(char const* tag, char const* value) override;
    void configError(char const* fmt, ...) override __attribute__((format(printf, 2, 3)));
    void configTrace(char const* fmt, ...) override __attribute__((format(printf, 2, 3)));
    ~FaxClient() override;
    void resetConfig() override;

    virtual void vprintError(char const* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    virtual void vprintWarning(char const* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    virtual void vtraceServer(char const* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    virtual bool setupUserIdentity(fxStr& emsg);
    virtual void setupConfig();
    virtual void lostServer();
    // Connects and reads the greeting, within the bound of a connection
    // attempt (connectTimeoutMs); false with the reason in emsg: the
    // transport's, the server's refusing greeting, or why none came.
    virtual bool callServer(fxStr& emsg);
    virtual bool hangupServer();
    virtual char const* getPasswd(char const* prompt);
    virtual bool initDataConn(fxStr& emsg);
    virtual bool openDataConn(fxStr& emsg);
    virtual void closeDataConn();
    virtual bool abortDataConn(fxStr& emsg);

    void printError(char const* fmt, ...) __attribute__((format(printf, 2, 3)));
    void printWarning(char const* fmt, ...) __attribute__((format(printf, 2, 3)));
    void traceServer(char const* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Server and connection set-up.
    void setupHostModem(fxStr const& hostSpec);
    void setupHostModem(char const* hostSpec);
    void setHost(fxStr const& hostSpec) { setupHostModem(hostSpec); }
    void setHost(char const* hostSpec) { setupHostModem(hostSpec); }
    void setPort(int p) { port = p; }
    void setProtoName(char const* name) { protoName = name; }
    void setModem(fxStr const& m) { modem = m; }
    void setModem(char const* m) { modem = m; }
    void setVerbose(bool v);
    void setDataTimeout(int secs) { dataTimeout = secs; }
    fxStr const& getHost() const { return host; }
    fxStr const& getModem() const { return modem; }
    fxStr const& getProtoName() const { return protoName; }
    int getPort() const { return port; }
    int getDataTimeout() const { return dataTimeout; }
    // The first setting the configuration gave that could not be taken (a
    // number key whose value is not a number it takes), as reported; empty
    // when none. A reset of the configuration clears it.
    fxStr const& getConfigFault() const { return configFault; }
    // The wait in milliseconds, kept between one second and one day
    // whatever the configuration says.
    int dataTimeoutMs() const
    {
        int secs = dataTimeout < 1 ? 1 : dataTimeout > 86400 ? 86400 : dataTimeout;
        return secs * 1000;
    }
    // The bound of a connection attempt in milliseconds: maxConnectTimeout
    // seconds, never more than the data time-out.
    int connectTimeoutMs() const
    {
        int ms = dataTimeoutMs();
        return ms < maxConnectTimeout * 1000 ? ms : maxConnectTimeout * 1000;
    }
    // Milliseconds the next wait on the server may last: the data time-out,
    // or, inside a connection attempt, what is left of the attempt's time.
    int waitMs() const;
    // Whether the last connection attempt ended because its time ran out
    // (rather than being refused): a server that accepts and never answers.
    bool attemptRanOut() const { return ranOut; }
    // For the transport: the connection attempt's time ran out.
    void noteAttemptRanOut() { ranOut = true; }
    bool getVerbose() const { return (state & FS_VERBOSE) != 0; }
    bool isLoggedIn() const { return (state & FS_LOGGEDIN) != 0; }
    bool isConnected() const { return fdIn >= 0; }
    // Whether bytes of the control connection have been read from the
    // socket and not yet taken as a reply: with no command outstanding, a
    // line nobody asked for that came together with the last reply.
    bool hasUnreadInput() const { return inPos < inLen; }
    fxStr const& getUserName() const { return userName; }
    fxStr const& getSenderName() const { return fullName; }

    bool login(char const* user, fxStr& emsg);
    // callServer and login as one connection attempt, bounded as a whole
    // by connectTimeoutMs (callServer alone is bounded so as well).
    bool connectAndLogin(char const* user, fxStr& emsg);
    bool admin(char const* password, fxStr& emsg);

    int command(char const* fmt, ...) __attribute__((format(printf, 2, 3)));
    int vcommand(char const* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    int getReply(bool expectEOF);
    // Writes to the control connection (send flags such as MSG_OOB), waiting
    // at most the server time-out for room; false with errno ETIMEDOUT when
    // the wait ran out.
    bool sendCtrl(void const* data, size_t len, int flags);
    int getLastCode() const { return code; }
    fxStr const& getLastResponse() const { return lastResponse; }

    bool setTimeZone(u_int v);
    bool setFormat(u_int v) { return setCommon(formParam, v); }
    bool setStruct(u_int v) { return setCommon(struParam, v); }
    bool setMode(u_int v) { return setCommon(modeParam, v); }
    bool setType(u_int v) { return setCommon(typeParam, v); }
    bool setCommon(FaxParam const& param, u_int value);
    u_int getTimeZone() const { return tzone; }
    u_int getMode() const { return mode; }
    u_int getType() const { return type; }
    u_int getFormat() const { return form; }

    // Connection parameters back to their initial values, current job
    // "DEFAULT", job and receive formats emptied, pending flags cleared.
    void initServerState();
    void setCtrlFds(int in, int out);
    void setDataFd(int fd);
    int getCtrlFd() const { return fdOut; }
    int getDataFd() const { return fdData; }

    void unexpectedResponse(fxStr& emsg);
    void protocolBotch(fxStr& emsg, char const* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool extract(u_int& pos, char const* pattern, fxStr& result, char const* cmd, fxStr& emsg);

    bool runScript(char const* file, fxStr& emsg);
    bool runScript(FILE* fp, char const* name, fxStr& emsg);
    bool runScript(char const* text, unsigned long length, char const* name, fxStr& emsg);

    // Data transfers.
    bool storeTemp(fxStr& docName, fxStr& emsg);
    bool storeUnique(fxStr& docName, fxStr& emsg);
    bool storeFile(fxStr& docName, fxStr& emsg);
    bool sendData(int fd, FaxStore store, fxStr& docName, fxStr& emsg);
    bool sendZData(int fd, FaxStore store, fxStr& docName, fxStr& emsg);
    bool sendRawData(void* buf, int count, fxStr& emsg);
    bool recvData(FaxRecvFunc f, void* arg, fxStr& emsg, unsigned long restart, char const* fmt, ...)
        __attribute__((format(printf, 6, 7)));
    bool recvZData(FaxRecvFunc f, void* arg, fxStr& emsg, unsigned long restart, char const* fmt, ...)
        __attribute__((format(printf, 6, 7)));

    // Jobs.
    fxStr const& getCurrentJob() const { return curjob; }
    bool setCurrentJob(char const* jobid);
    bool newJob(fxStr& jobid, fxStr& groupid, fxStr& emsg);
    bool jobParm(char const* name, char const* value);
    bool jobParm(char const* name, fxStr const& value);
    bool jobParm(char const* name, bool value);
    bool jobParm(char const* name, u_int value);
    bool jobParm(char const* name, float value);
    bool jobSendTime(struct tm const& when);
    bool jobLastTime(unsigned long seconds);
    bool jobRetryTime(unsigned long seconds);
    bool jobCover(char const* doc);
    bool jobDocument(char const* doc);
    bool jobPollRequest(char const* sep, char const* pwd);
    bool jobOp(char const* op, char const* jobid);
    bool jobSubmit(char const* jobid) { return jobOp("JSUBM", jobid); }
    bool jobSuspend(char const* jobid) { return jobOp("JSUSP", jobid); }
    bool jobKill(char const* jobid) { return jobOp("JKILL", jobid); }
    bool jobDelete(char const* jobid) { return jobOp("JDELE", jobid); }
    bool jobWait(char const* jobid) { return jobOp("JWAIT", jobid); }
    bool jgrpSubmit(char const* groupid);
    bool jgrpSuspend(char const* groupid);
    bool jgrpKill(char const* groupid);
    bool jgrpWait(char const* groupid);

    // Status formats.
    bool setJobStatusFormat(char const* f);
    bool setRecvStatusFormat(char const* f);
    bool setModemStatusFormat(char const* f);
    bool setFileStatusFormat(char const* f);
    fxStr const& getJobStatusFormat();
    fxStr const& getRecvStatusFormat();
    fxStr const& getModemStatusFormat();
    fxStr const& getFileStatusFormat();
    void getJobStatusHeader(fxStr& header);
    void getRecvStatusHeader(fxStr& header);
    void getModemStatusHeader(fxStr& header);
    void getFileStatusHeader(fxStr& header);
    bool setStatusFormat(char const* cmd, u_int flag, fxStr& field, char const* value);
    fxStr const& getStatusFormat(u_int flag, char const* cmd, fxStr& field);
    static void makeHeader(char const* format, FaxFmtHeader const* table, fxStr& header);

protected:
    // Refuses the value of a known key: it is reported with its file and
    // line ("Bad value ..., TAG "VALUE" is not WANTED") and kept as the
    // configuration fault; the setting keeps what it had.
    void refuseValue(char const* tag, char const* value, char const* wanted);
    // Refuses a setting for the reason given, reported and kept the same way.
    void refuseSetting(fxStr const& why);

    Transport* transport = nullptr;
    fxStr givenHostSpec;        // host specification of the constructor
    fxStr configFault;          // see getConfigFault
    fxStr host;
    fxStr modem;
    fxStr protoName;
    int port = -1;
    u_int state = 0;
    fxStr userName;
    fxStr fullName;
    int fdIn = -1;              // control connection, reading side
    int fdOut = -1;             // control connection, writing side
    int fdData = -1;            // data connection or its listening socket
    int code = 0;               // code of the last reply line
    fxStr lastResponse;
    u_int type = 1, stru = 1, mode = 1, form = 1, tzone = 1;
    fxStr curjob;
    fxStr jobFmt, recvFmt, modemFmt, fileFmt;
    int dataTimeout = defaultDataTimeout;
    // Monotonic milliseconds by which the running connection attempt must
    // be over; 0 while none runs.
    long long attemptEnd = 0;
    bool ranOut = false;

    bool readFinalReply();
    bool uploadConfirmed(unsigned long long docBytes, unsigned long long wireBytes, fxStr& emsg);

private:
    // Buffered reading side of the control connection.
    char inBuf[4096];
    u_int inPos = 0;
    u_int inLen = 0;
    // Counts tear-downs of the data connection, so that a transfer waiting
    // in the event loop notices when its connection went away under it.
    unsigned long dataGeneration = 0;
    int recvFd = -1;            // data descriptor a recvData is waiting on
    bool maskReplies = false;   // the reply being read answers a command with a secret
    // A download's final reply may arrive while a command is sent on the
    // control connection during the transfer; it is kept here for the
    // download instead of being taken as the command's reply.
    bool xferPending = false;   // preliminary reply read, final reply owed
    int xferCode = 0;           // final reply caught early (0: none)
    fxStr xferResponse;
    int transferReply();

    void init();
    // Starts the clock of a connection attempt unless one runs already;
    // true when this call started it (and so must end it).
    bool beginAttempt();
    void endAttempt() { attemptEnd = 0; }
    bool reachServer(fxStr& emsg);
    // The transport for the server named by the host (or FAXSERVER, or the
    // default), new and owned by the caller.
    Transport* chooseTransport();
    // Next byte of the control input; -1 at its end, -2 when the server
    // sent nothing within the bound, -3 when the wait was ended because the
    // program is stopping.
    int getChar();
    // A line the parser completed becomes the last reply line (and is
    // traced, masked after a command with a secret).
    void takeLine(FaxReplyParser const& parser);
    int serverTimedOut(char const* what);
    int waitStopped();
    int giveUpServer(fxStr const& reason);
    bool refuseCommand(fxStr const& reason);
    bool dataConnEnded();
    bool writeCtrl(char const* data, size_t len);
    fxStr traceText(fxStr const& cmd) const;
    bool sendStore(fxStr const& cmd, bool wantName, fxStr& docName, fxStr& emsg);
    bool sendBody(int fd, bool compressed, FaxStore store, fxStr& docName, fxStr& emsg);
    bool recvCommon(bool compressed, FaxRecvFunc f, void* arg, fxStr& emsg, unsigned long restart,
        char const* fmt, va_list ap);
    bool failAfterPrelim(bool prelim);
    bool jobParmText(char const* name, char const* value);
};

// vsnprintf into an fxStr of whatever length the text needs.
fxStr faxVFormat(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
fxStr faxFormat(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
