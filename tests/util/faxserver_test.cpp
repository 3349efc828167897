// The fax-server client against the fake fax server on 127.0.0.1: greetings,
// logins, connection set-up, job commands, status formats and faults of the
// control connection.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakefaxpeer.h"
#include "faxclienttest.h"
#include "transport.h"

namespace {

// Connects and logs in; the peer's switches decide how the server behaves.
bool connect(RecordingClient& c, FakeFaxPeer& peer, fxStr& emsg, char const* user = "sap")
{
    c.setHost(peer.hostSpec().c_str());
    return c.callServer(emsg) && c.login(user, emsg);
}

} // namespace

TEST(FaxServer, Greetings)
{
    struct Case {
        char const* greeting;
        bool ok;
        char const* reason;     // of a refused connection
    } const cases[] = { { "plain", true, "" }, { "multi", true, "" }, { "banner", true, "" }, { "iac", true, "" },
        { "421", false, "421 Too busy, try later." } };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.greeting);
        FakeFaxPeer peer({ "--greeting", k.greeting });
        RecordingClient c(peer.hostSpec());
        fxStr emsg;
        EXPECT_EQ(k.ok, c.callServer(emsg));
        EXPECT_EQ(std::string(k.reason), std::string(emsg));
        if (!k.ok)
            continue;
        EXPECT_EQ(2, c.command("NOOP"));
        EXPECT_EQ("200 NOOP command successful.", c.last());
        if (std::string(k.greeting) == "iac") {
            EXPECT_TRUE(peer.has("IAC fc01"));      // DO 1 answered with WONT 1
        }
        EXPECT_TRUE(c.traced("-> NOOP"));
        EXPECT_TRUE(c.traced("Connected to 127.0.0.1."));
    }
}

TEST(FaxServer, LoginMatrix)
{
    struct Case {
        char const* mode;
        bool ok;
        std::vector<std::string> sent;
        char const* emsg;
    } const cases[] = {
        { "230", true, { "USER sap" }, "" },
        { "331", true, { "USER sap", "PASS pw" }, "" },
        { "332", true, { "USER sap", "PASS pw", "ACCT acct" }, "" },
        { "530", false, { "USER sap", "PASS pw" }, "Login failed: 530 Login incorrect." },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.mode);
        FakeFaxPeer peer({ "--login", k.mode });
        RecordingClient c;
        fxStr emsg;
        EXPECT_EQ(k.ok, connect(c, peer, emsg));
        EXPECT_EQ(k.ok, c.isLoggedIn());
        EXPECT_EQ(k.emsg, std::string(emsg));
        c.command("NOOP");
        auto lines = peer.lines();
        lines.pop_back();
        EXPECT_EQ(k.sent, lines);
    }
}

TEST(FaxServer, LocalTimeZoneSentAfterLogin)
{
    FakeFaxPeer peer;
    RecordingClient c;
    EXPECT_TRUE(c.readConfigItem("TimeZone: local"));
    fxStr emsg;
    ASSERT_TRUE(connect(c, peer, emsg));
    EXPECT_EQ(FaxClient::TZ_LOCAL, c.getTimeZone());
    std::vector<std::string> want = { "USER sap", "PASS pw", "TZONE LOCAL" };
    EXPECT_EQ(want, peer.lines());
}

TEST(FaxServer, SecretsOfLoginAndAdminNeverTraced)
{
    FakeFaxPeer peer;
    RecordingClient c;
    c.password = "Canary-91ac";
    fxStr emsg;
    ASSERT_TRUE(connect(c, peer, emsg));
    EXPECT_TRUE(c.admin("Canary-91ac", emsg));
    // The server echoes these values in its replies.
    EXPECT_TRUE(c.jobParm("PASSWD", "Canary-91ac"));
    EXPECT_TRUE(c.jobPollRequest("sel", "Canary-91ac"));
    EXPECT_TRUE(c.traced("-> PASS XXXX"));
    EXPECT_TRUE(c.traced("-> ADMIN XXXX"));
    EXPECT_TRUE(c.traced("213 XXXX"));
    EXPECT_TRUE(peer.has("PASS Canary-91ac"));     // the server did get it
    // The server reads a command by its words, whatever the case and the
    // white space between them: each spelling is the same secret command.
    struct Case {
        char const* cmd;
        char const* tracedCmd;
        char const* tracedReply;
        bool echoed;                // the server's reply holds the secret
    } const spellings[] = {
        { "JPARM  PASSWD Canary-91ac", "-> JPARM PASSWD XXXX", "213 XXXX", true },
        { "JPARM\tPASSWD\tCanary-91ac", "-> JPARM PASSWD XXXX", "213 XXXX", true },
        { "jparm Passwd Canary-91ac", "-> JPARM PASSWD XXXX", "213 XXXX", true },
        { "JPARM \t POLL \"\" \"Canary-91ac\"", "-> JPARM POLL XXXX", "213 XXXX", true },
        { "JPARM PASSWD", "-> JPARM PASSWD", "213 XXXX", true },   // a query: its answer is the secret
        { "ADMIN\tCanary-91ac", "-> ADMIN XXXX", "230 XXXX", false },
        { "PASS  Canary-91ac", "-> PASS XXXX", "503 XXXX", false },
    };
    for (auto const& k : spellings) {
        SCOPED_TRACE(k.cmd);
        size_t before = c.traces.size();
        c.command("%s", k.cmd);
        std::vector<std::string> const want = { k.tracedCmd, k.tracedReply };
        EXPECT_EQ(want, std::vector<std::string>(c.traces.begin() + (long) before, c.traces.end()));
        EXPECT_EQ(k.echoed, c.last().find("Canary-91ac") != std::string::npos) << c.last();
    }
    EXPECT_EQ(std::string::npos, c.everything().find("Canary-91ac"));
    // Replies to other commands are traced whole.
    EXPECT_TRUE(c.jobParm("TOUSER", "Jane"));
    EXPECT_TRUE(c.traced("213 TOUSER set to Jane."));
}

TEST(FaxServer, LostConnection)
{
    {
        FakeFaxPeer peer({ "--close-after", "4" });
        RecordingClient c;
        fxStr emsg;
        ASSERT_TRUE(connect(c, peer, emsg));
        EXPECT_EQ(2, c.command("NOOP"));
        EXPECT_EQ(4, c.command("NOOP"));    // closed without a reply
        EXPECT_FALSE(c.isConnected());
        EXPECT_EQ("Service not available, remote server closed connection", c.errors.back());
        EXPECT_EQ(0, c.command("NOOP"));
    }
    {
        FakeFaxPeer peer({ "--421-after", "3" });
        RecordingClient c;
        fxStr emsg;
        ASSERT_TRUE(connect(c, peer, emsg));
        EXPECT_EQ(4, c.command("NOOP"));
        EXPECT_EQ(421, c.getLastCode());
        EXPECT_FALSE(c.isConnected());
        // Hung up: everything is back to its start, and calling again works.
        EXPECT_EQ("DEFAULT", std::string(c.getCurrentJob()));
        ASSERT_TRUE(c.callServer(emsg));
        EXPECT_EQ(2, c.command("QUIT"));
        EXPECT_EQ(221, c.getLastCode());
    }
}

TEST(FaxServer, JobCommandsSendExactLines)
{
    FakeFaxPeer peer({ "--refuse-dial", "666" });
    RecordingClient c;
    fxStr emsg;
    ASSERT_TRUE(connect(c, peer, emsg));
    fxStr jobid, groupid;
    ASSERT_TRUE(c.newJob(jobid, groupid, emsg));
    EXPECT_EQ("JNEW", peer.lastCommand());
    EXPECT_EQ("12", std::string(jobid));
    EXPECT_EQ("12", std::string(c.getCurrentJob()));
    struct tm when = {};
    when.tm_year = 127;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    struct Case {
        std::function<bool()> call;
        std::string line;           // empty: nothing sent
        bool ok;
    };
    std::vector<Case> const cases = {
        { [&] { return c.jobParm("TOUSER", "Ann Example"); }, "JPARM TOUSER \"Ann Example\"", true },
        { [&] { return c.jobParm("TOLOCATION", fxStr("Room 1")); }, "JPARM TOLOCATION \"Room 1\"", true },
        { [&] { return c.jobParm("USEECM", true); }, "JPARM USEECM YES", true },
        { [&] { return c.jobParm("USETAGLINE", false); }, "JPARM USETAGLINE NO", true },
        { [&] { return c.jobParm("MAXDIALS", 12u); }, "JPARM MAXDIALS 12", true },
        { [&] { return c.jobParm("CHOPTHRESHOLD", 3.5f); }, "JPARM CHOPTHRESHOLD 3.5", true },
        { [&] { return c.jobSendTime(when); }, "JPARM SENDTIME 202701020304", true },
        { [&] { return c.jobLastTime(90061); }, "JPARM LASTTIME 010101", true },
        { [&] { return c.jobRetryTime(6000); }, "JPARM RETRYTIME 10000", true },
        { [&] { return c.jobCover("docq/doc1.tmp"); }, "JPARM COVER docq/doc1.tmp", true },
        { [&] { return c.jobDocument("docq/doc2.tmp"); }, "JPARM DOCUMENT docq/doc2.tmp", true },
        { [&] { return c.jobPollRequest("", ""); }, "JPARM POLL \"\" \"\"", true },
        { [&] { return c.jobParm("DIALSTRING", "666"); }, "JPARM DIALSTRING \"666\"", false },
        { [&] { return c.jobParm("DIALSTRING", "555 1234"); }, "JPARM DIALSTRING \"555 1234\"", true },
        { [&] { return c.jobParm("NOTE", "line\nbreak"); }, "", false },
        { [&] { return c.jobSubmit("12"); }, "JSUBM", true },
        { [&] { return c.jobSuspend("12"); }, "JSUSP", true },
        { [&] { return c.jobWait("12"); }, "JWAIT", true },
        { [&] { return c.jobKill("99"); }, "JKILL 99", false },
        { [&] { return c.jgrpSubmit("12"); }, "JGSUBM 12", true },
        { [&] { return c.jgrpSuspend("12"); }, "JGSUSP 12", true },
        { [&] { return c.jgrpKill("12"); }, "JGKILL 12", true },
        { [&] { return c.jgrpWait("12"); }, "JGWAIT 12", true },
        { [&] { return c.setCurrentJob("default"); }, "JOB default", true },
        { [&] { return c.setCurrentJob("DEFAULT"); }, "", true },
        { [&] { return c.setCurrentJob("12"); }, "JOB 12", true },
        { [&] { return c.jobDelete("12"); }, "JDELE", true },
        { [&] { return c.setCurrentJob("12"); }, "", true },
    };
    for (auto const& k : cases) {
        size_t before = peer.lines().size();
        EXPECT_EQ(k.ok, k.call()) << k.line;
        auto after = peer.lines();
        if (k.line.empty()) {
            EXPECT_EQ(before, after.size()) << after.back();
        } else {
            EXPECT_EQ(before + 1, after.size());
            EXPECT_EQ(k.line, after.back());
        }
    }
    // The query form answers with the value after the code.
    ASSERT_TRUE(c.setCurrentJob("default"));
    ASSERT_TRUE(c.newJob(jobid, groupid, emsg));
    EXPECT_EQ("13", std::string(jobid));
    EXPECT_TRUE(c.jobParm("TOUSER", "Bo"));
    EXPECT_EQ(2, c.command("JPARM TOUSER"));
    EXPECT_EQ("213 Bo", c.last());
    EXPECT_FALSE(c.jobSubmit("77"));
    EXPECT_EQ("500 Unknown job 77.", c.last());
}

TEST(FaxServer, StatusFormats)
{
    FakeFaxPeer peer;
    RecordingClient c;
    EXPECT_TRUE(c.setJobStatusFormat("%-4j %5s"));      // before login: kept for later
    fxStr emsg;
    ASSERT_TRUE(connect(c, peer, emsg));
    EXPECT_EQ(2u, peer.lines().size());
    EXPECT_EQ("%-4j %5s", std::string(c.getJobStatusFormat()));
    EXPECT_EQ("JOBFMT \"%-4j %5s\"", peer.lastCommand());
    c.getJobStatusFormat();
    EXPECT_EQ("JOBFMT \"%-4j %5s\"", peer.lastCommand());   // sent once
    EXPECT_EQ("%-7f %5p", std::string(c.getRecvStatusFormat()));   // asked of the server
    EXPECT_EQ("RCVFMT", peer.lastCommand());
    fxStr header;
    c.getJobStatusHeader(header);
    EXPECT_EQ("JID  Statu", std::string(header));
    EXPECT_TRUE(c.setModemStatusFormat("%m"));
    EXPECT_EQ("MDMFMT \"%m\"", peer.lastCommand());
}

TEST(FaxServer, HeaderFormats)
{
    struct Case {
        char const* fmt;
        FaxClient::FaxFmtHeader const* table;
        std::string header;
    } const cases[] = {
        { "%-4j %5s", FaxClient::jobFormats, "JID  Statu" },
        { "%j|%.3s|%6.2a|%-.4e", FaxClient::jobFormats, "JID|Sta|    St|Numb" },
        { "100%% %Y", FaxClient::recvFormats, "100% Date       Time" },
        { "%q %m", FaxClient::modemFormats, "%q Modem" },
        { "%-12.3q", FaxClient::modemFormats, "%-12.3q" },
        // An unknown conversion keeps 16 characters of "%", "-" and width,
        // 17 with the precision.
        { "%-123456789012345678q|", FaxClient::modemFormats, "%-12345678901234q|" },
        { "%-1234567890123.456789q|", FaxClient::modemFormats, "%-1234567890123.4q|" },
        { "no conversions", FaxClient::fileFormats, "no conversions" },
        { "%s%", FaxClient::fileFormats, "Size%" },
        { "%5", FaxClient::fileFormats, "%5" },
        { "%z|", FaxClient::recvFormats, " |" },
    };
    for (auto const& k : cases) {
        fxStr header("x");
        FaxClient::makeHeader(k.fmt, k.table, header);
        EXPECT_EQ("x" + k.header, std::string(header)) << k.fmt;
    }
    // Widths are bounded whatever the format says.
    fxStr header;
    FaxClient::makeHeader("%99999999999999999999j|%.99999999999999s", FaxClient::jobFormats, header);
    EXPECT_EQ(1024u + 1 + 6, header.length());
}

TEST(FaxServer, HostModemAndEnvironment)
{
    FakeFaxPeer peer;
    RecordingClient c;
    c.setupHostModem("ttyS1@fax.example:4711");
    EXPECT_EQ("ttyS1", std::string(c.getModem()));
    EXPECT_EQ("fax.example", std::string(c.getHost()));
    EXPECT_EQ(4711, c.getPort());

    // FAXSERVER fills an empty host; a modem chosen already is kept.
    RecordingClient d;
    d.setModem("mine");
    std::string server = "theirs@127.0.0.1:" + std::to_string(peer.port);
    setenv("FAXSERVER", server.c_str(), 1);
    fxStr emsg;
    EXPECT_TRUE(d.callServer(emsg)) << std::string(emsg);
    unsetenv("FAXSERVER");
    EXPECT_EQ("mine", std::string(d.getModem()));
    EXPECT_EQ("127.0.0.1", std::string(d.getHost()));

    // FAXSERVICE gives the port (and, after "/", the protocol).
    RecordingClient e;
    e.setHost("127.0.0.1");
    setenv("FAXSERVICE", (std::to_string(peer.port) + "/tcp").c_str(), 1);
    EXPECT_TRUE(e.callServer(emsg)) << std::string(emsg);
    unsetenv("FAXSERVICE");
    EXPECT_TRUE(e.traced("Trying 127.0.0.1 (127.0.0.1) at port " + std::to_string(peer.port) + "..."));

    // Only leading digits make the port: a blank or a sign in front gives 0.
    for (std::string bad : { " " + std::to_string(peer.port), "+" + std::to_string(peer.port) + "/tcp" }) {
        RecordingClient f;
        f.setHost("127.0.0.1");
        setenv("FAXSERVICE", bad.c_str(), 1);
        emsg = "";
        EXPECT_FALSE(f.callServer(emsg)) << bad;
        unsetenv("FAXSERVICE");
        EXPECT_EQ("Can not reach server at host \"127.0.0.1\", port 0.", std::string(emsg)) << bad;
    }
}

TEST(FaxServer, DefaultServiceAndUnreachableServer)
{
    // A listening socket taken and closed again gives a port nobody serves.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, bind(s, (struct sockaddr*) &sin, sizeof(sin)));
    ASSERT_EQ(0, getsockname(s, (struct sockaddr*) &sin, &len));
    int deadPort = ntohs(sin.sin_port);
    close(s);
    RecordingClient c;
    c.setHost("127.0.0.1");
    c.setPort(deadPort);
    fxStr emsg;
    EXPECT_FALSE(c.callServer(emsg));
    EXPECT_EQ("Can not reach server at host \"127.0.0.1\", port " + std::to_string(deadPort) + ".",
        std::string(emsg));

    RecordingClient d;
    d.setHost("127.0.0.1");
    emsg = "";
    d.callServer(emsg);     // whether something answers on 4559 here is not ours to say
    bool warned = false;
    for (auto const& w : d.warnings)
        warned |= w == "No \"kestrum\" service definition, using default 4559/tcp.";
    EXPECT_TRUE(warned);
}

namespace {

// A listening socket on loopback, port chosen by the system.
int Listener(int backlog, int& port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(s, (struct sockaddr*) &sin, sizeof(sin)) != 0 || listen(s, backlog) != 0
        || getsockname(s, (struct sockaddr*) &sin, &len) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(sin.sin_port);
    return s;
}

// Whether the peer of fd has closed its side (waiting at most ms).
bool PeerClosed(int fd, int ms)
{
    struct pollfd p = { fd, POLLIN, 0 };
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buf[256];
    return recv(fd, buf, sizeof(buf), 0) <= 0;
}

} // namespace

// A connection attempt (the TCP connect, the greeting and the login) ends
// within a bound of its own, taken from a small data time-out here, and says
// why: a listener whose queue is full (the connect never completes), one
// that never greets (the system completes the connection, nobody answers),
// a server that keeps its greeting going, a line at a time, each well
// within the bound (only a bound on the attempt as a whole ends that), and a
// server that greets and never answers the login.
TEST(FaxServer, AConnectionAttemptEndsWithinItsBoundAndSaysWhy)
{
    enum Kind { Full, Silent, Dribbles, NoLogin };
    struct Case {
        char const* what;
        Kind kind;
        std::string reason;       // %d: the port
    } const cases[] = {
        { "the queue is full", Full, "Can not reach server at host \"127.0.0.1\", port %d: not connected within 1 seconds." },
        { "never greets", Silent, "No reply from server within 1 seconds of connecting; connection closed" },
        { "greets for ever", Dribbles, "No reply from server within 1 seconds of connecting; connection closed" },
        { "never answers the login", NoLogin,
            "Login failed: No reply from server within 1 seconds of connecting; connection closed" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        int port = 0;
        int l = Listener(k.kind == Full ? 0 : 4, port);
        ASSERT_GE(l, 0);
        int filler = -1;
        std::thread server;
        if (k.kind == Full) {
            // The one connection the queue holds: the next SYN is dropped.
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sin.sin_port = htons((u_short) port);
            ASSERT_EQ(0, ::connect(filler, (struct sockaddr*) &sin, sizeof(sin)));
        } else if (k.kind != Silent) {
            server = std::thread([l, kind = k.kind] {
                int c = accept(l, nullptr, nullptr);
                if (c < 0)
                    return;
                if (kind == NoLogin) {
                    (void) !write(c, "220 Ready.\r\n", 12);
                    while (!PeerClosed(c, 100000)) {
                    }
                } else {
                    // Ten seconds of it at the most: a client that waits
                    // for each line alone then sees the server go.
                    int lines = 0;
                    do
                        (void) !write(c, "220-still starting\r\n", 20);
                    while (++lines < 100 && !PeerClosed(c, 100));
                }
                close(c);
            });
        }
        RecordingClient c;
        c.setHost("127.0.0.1");
        c.setPort(port);
        c.setDataTimeout(1);
        fxStr emsg;
        EXPECT_FALSE(c.connectAndLogin("sap", emsg));
        EXPECT_EQ(fxStr::format(k.reason.c_str(), port), emsg);
        EXPECT_TRUE(c.attemptRanOut());
        EXPECT_FALSE(c.isConnected());
        if (server.joinable())
            server.join();
        if (filler >= 0)
            close(filler);
        close(l);
    }
}

// The bound of an attempt is 10 seconds, or the data time-out where that is
// shorter; it ends with the attempt, and a refused connection did not run
// out of its time.
TEST(FaxServer, TheAttemptsBoundIsTheSmallerOfTenSecondsAndTheDataTimeOut)
{
    struct Case {
        int dataTimeout, ms;
    } const cases[] = { { 1, 1000 }, { 3, 3000 }, { 10, 10000 }, { 11, 10000 }, { 300, 10000 }, { 0, 1000 } };
    for (auto const& k : cases) {
        RecordingClient c;
        c.setDataTimeout(k.dataTimeout);
        EXPECT_EQ(k.ms, c.connectTimeoutMs()) << k.dataTimeout;
    }
    FakeFaxPeer peer;
    RecordingClient c(peer.hostSpec());
    c.setDataTimeout(300);
    fxStr emsg;
    ASSERT_TRUE(c.connectAndLogin("sap", emsg)) << (char const*) emsg;
    EXPECT_FALSE(c.attemptRanOut());
    EXPECT_EQ(300000, c.waitMs()) << "commands after the login wait the data time-out";
    c.hangupServer();

    int port = 0;
    int l = Listener(1, port);
    ASSERT_GE(l, 0);
    close(l);
    RecordingClient d;
    d.setHost("127.0.0.1");
    d.setPort(port);
    EXPECT_FALSE(d.connectAndLogin("sap", emsg));
    EXPECT_EQ("Can not reach server at host \"127.0.0.1\", port " + std::to_string(port) + ".", std::string(emsg));
    EXPECT_FALSE(d.attemptRanOut());
}

TEST(FaxServer, UnixDomainTransportRefuses)
{
    char dir[] = "/tmp/faxunixXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/kest.unix";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    ASSERT_EQ(0, bind(s, (struct sockaddr*) &sun, sizeof(sun)));
    RecordingClient c;
    c.setHost(path.c_str());
    fxStr emsg;
    EXPECT_FALSE(c.callServer(emsg));
    EXPECT_EQ("Sorry, no Unix domain communication support was configured.", std::string(emsg));
    close(s);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(FaxServer, EmptyHostMeansLocalhost)
{
    if (access("/tmp/kest.unix", F_OK) == 0)
        GTEST_SKIP() << "/tmp/kest.unix exists on this machine";
    FakeFaxPeer peer;
    RecordingClient c;
    c.setPort(peer.port);
    fxStr emsg;
    unsetenv("FAXSERVER");
    EXPECT_TRUE(c.callServer(emsg)) << std::string(emsg);
    EXPECT_EQ("localhost", std::string(c.getHost()));
}

TEST(FaxServer, PortNeedsAnIPv4ControlConnection)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    RecordingClient c;
    c.setCtrlFds(sv[0], dup(sv[0]));
    InetTransport t(c);
    fxStr emsg;
    EXPECT_FALSE(t.initDataConn(emsg));
    EXPECT_EQ("PORT needs an IPv4 control connection; this one is not IPv4.", std::string(emsg));
    EXPECT_EQ(-1, c.getDataFd());
    close(sv[1]);
}

TEST(FaxServer, ConfigurationKeys)
{
    RecordingClient c;
    EXPECT_TRUE(c.readConfigItem("Host: fax.example"));
    EXPECT_TRUE(c.readConfigItem("Port: 4711"));
    EXPECT_TRUE(c.readConfigItem("Modem: ttyS0"));
    EXPECT_TRUE(c.readConfigItem("Protocol: tcp6"));
    EXPECT_TRUE(c.readConfigItem("DataTimeout: 9"));
    EXPECT_FALSE(c.readConfigItem("maildomain: example.com"));
    EXPECT_EQ("fax.example", std::string(c.getHost()));
    EXPECT_EQ(4711, c.getPort());
    EXPECT_EQ(9, c.getDataTimeout());
    EXPECT_TRUE(c.warnings.back().find("Unknown configuration parameter \"maildomain\"") != std::string::npos);
    // A number key whose value is no number is refused and reported; the
    // setting keeps what it had, and the first such fault is kept.
    EXPECT_EQ("", std::string(c.getConfigFault()));
    EXPECT_TRUE(c.readConfigItem("Port: abc"));
    EXPECT_TRUE(c.readConfigItem("DataTimeout: 9x"));
    EXPECT_TRUE(c.readConfigItem("Port: 4712"));
    // A number out of the key's range is refused the same way: a negative
    // port is no port (it was reported as 4294967291).
    EXPECT_TRUE(c.readConfigItem("Port: -5"));
    EXPECT_TRUE(c.readConfigItem("Port: 65536"));
    EXPECT_TRUE(c.readConfigItem("DataTimeout: 0"));
    EXPECT_EQ(4712, c.getPort());
    EXPECT_EQ(9, c.getDataTimeout());
    EXPECT_EQ((std::vector<std::string>{ "Bad value at line 7, port \"abc\" is not a whole number from 1 to 65535",
                                         "Bad value at line 8, datatimeout \"9x\" is not a whole number from 1 to 86400",
                                         "Bad value at line 10, port \"-5\" is not a whole number from 1 to 65535",
                                         "Bad value at line 11, port \"65536\" is not a whole number from 1 to 65535",
                                         "Bad value at line 12, datatimeout \"0\" is not a whole number from 1 to 86400" }),
              c.errors);
    EXPECT_EQ("Bad value at line 7, port \"abc\" is not a whole number from 1 to 65535", std::string(c.getConfigFault()));
    c.resetConfig();
    EXPECT_EQ("", std::string(c.getConfigFault()));
    EXPECT_EQ("", std::string(c.getHost()));
    EXPECT_EQ(-1, c.getPort());
    EXPECT_EQ("tcp", std::string(c.getProtoName()));
    EXPECT_EQ(FaxClient::defaultDataTimeout, c.getDataTimeout());
}
