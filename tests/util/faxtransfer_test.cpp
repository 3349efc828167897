// Data transfers against the fake fax server: uploads plain and compressed
// (the server inflates with Python's zlib), downloads and event streams read
// while the event loop runs timers, the urgent abort, and the failure paths
// after a preliminary reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "fakefaxpeer.h"
#include "faxclienttest.h"

namespace {

// A file with the given bytes in a temporary directory, open for reading.
class TempFile {
public:
    explicit TempFile(std::string const& bytes)
    {
        char tmpl[] = "/tmp/faxupXXXXXX";
        fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ((ssize_t) bytes.size(), write(fd, bytes.data(), bytes.size()));
        lseek(fd, 0, SEEK_SET);
    }
    ~TempFile()
    {
        close(fd);
        unlink(path.c_str());
    }
    int fd;
    std::string path;
};

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = (char) (gen() & 0xff);
    return s;
}

// Text that compresses well but is not trivial.
std::string textBytes(size_t n)
{
    std::string s;
    for (unsigned i = 0; s.size() < n; i++)
        s += "Line " + std::to_string(i * 7919 % 1000) + " of a fax document\n";
    s.resize(n);
    return s;
}

// A one-shot timer whose callback runs a function.
class TestTimer : public IOHandler {
public:
    explicit TestTimer(std::function<void()> f) : fn(std::move(f)) {}
    void timerExpired(long, long) override
    {
        fired++;
        fn();
    }
    void arm(long sec = 0, long usec = 1) { Dispatcher::instance().startTimer(sec, usec, this); }
    int fired = 0;
    std::function<void()> fn;
};

struct Sink {
    std::string data;
    int calls = 0;
    int stopAfter = -1;         // stop the transfer after this many blocks
    std::function<void()> onBlock;
};

bool collect(void* arg, char const* data, int count, fxStr& emsg)
{
    Sink* s = static_cast<Sink*>(arg);
    s->data.append(data, (size_t) count);
    s->calls++;
    if (s->onBlock)
        s->onBlock();
    if (s->stopAfter >= 0 && s->calls >= s->stopAfter) {
        emsg = "stopped by the test";
        return false;
    }
    return true;
}

class Transfer : public ::testing::Test {
protected:
    void start(std::vector<std::string> const& switches = {})
    {
        peer = std::make_unique<FakeFaxPeer>(switches);
        c.setHost(peer->hostSpec().c_str());
        c.setDataTimeout(2);
        fxStr emsg;
        ASSERT_TRUE(c.callServer(emsg)) << std::string(emsg);
        ASSERT_TRUE(c.login("sap", emsg)) << std::string(emsg);
    }
    // The control connection is still in step: a NOOP gets its own reply.
    void expectInStep()
    {
        EXPECT_EQ(2, c.command("NOOP"));
        EXPECT_EQ("200 NOOP command successful.", c.last());
    }
    std::unique_ptr<FakeFaxPeer> peer;
    RecordingClient c;
};

} // namespace

TEST_F(Transfer, UploadsArriveByteForByte)
{
    start();
    struct Case {
        std::string bytes;
        bool compressed;
        FaxClient::FaxStore store;
    };
    std::vector<Case> const cases = {
        { "", false, &FaxClient::storeTemp },
        { "", true, &FaxClient::storeTemp },
        { "%!PS-Adobe-3.0\nshowpage\n", false, &FaxClient::storeUnique },
        { "%!PS-Adobe-3.0\nshowpage\n", true, &FaxClient::storeUnique },
        { randomBytes(150000, 1), false, &FaxClient::storeTemp },
        { randomBytes(150000, 2), true, &FaxClient::storeTemp },
        { textBytes(300000), true, &FaxClient::storeTemp },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(std::to_string(k.bytes.size()) + (k.compressed ? " compressed" : " plain"));
        TempFile f(k.bytes);
        fxStr doc, emsg;
        bool ok = k.compressed ? c.sendZData(f.fd, k.store, doc, emsg) : c.sendData(f.fd, k.store, doc, emsg);
        ASSERT_TRUE(ok) << std::string(emsg);
        ASSERT_EQ(0u, std::string(doc).rfind("docq/doc", 0)) << std::string(doc);
        EXPECT_TRUE(peer->has("STORED " + std::string(doc) + " " + std::to_string(k.bytes.size())));
        EXPECT_TRUE(peer->stored(std::string(doc)) == k.bytes);
        EXPECT_EQ(k.compressed ? FaxClient::MODE_Z : FaxClient::MODE_S, c.getMode());
    }
    // STOR sends the caller's name verbatim.
    TempFile f("named");
    fxStr doc("tmp/my doc%s.ps"), emsg;
    ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeFile, doc, emsg)) << std::string(emsg);
    EXPECT_EQ("named", peer->stored("tmp/my doc%s.ps"));
    EXPECT_TRUE(peer->has("STOR tmp/my doc%s.ps"));
    // Compressed uploads trace the sizes.
    EXPECT_TRUE(c.traced("SEND compressed data, 300000 bytes"));
    bool ratio = false;
    for (auto const& t : c.traces)
        ratio |= t.rfind("SEND ", 0) == 0 && t.find("x compression)") != std::string::npos;
    EXPECT_TRUE(ratio);
    expectInStep();
}

// The fake server writes "150" and "226" without TCP_NODELAY, as a real one
// may: the client must not leave its acknowledgement of the "150" delayed
// while it waits for the "226" (Nagle holds that behind it). Whether the
// option was asked for is all a test can see without timing: the kernel
// reports TCP_QUICKACK as set while the socket is out of its delayed
// (interactive) acknowledgement mode, which it enters once we answer its
// data with data of our own, i.e. after every command.
TEST_F(Transfer, ControlConnectionWaitsForRepliesWithQuickAcknowledgements)
{
    start();
    auto quickAck = [&] {
        int v = -1;
        socklen_t len = sizeof(v);
        EXPECT_EQ(0, getsockopt(c.getCtrlFd(), IPPROTO_TCP, TCP_QUICKACK, &v, &len));
        return v;
    };
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        TempFile f(textBytes(20000));
        fxStr doc, emsg;
        ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeTemp, doc, emsg)) << std::string(emsg);
        EXPECT_EQ(1, quickAck());
        expectInStep();
        EXPECT_EQ(1, quickAck());
    }
}

TEST_F(Transfer, UnmappableFileIsReadInPieces)
{
    start();
    std::string bytes = randomBytes(100000, 3);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    std::thread writer([&] {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(p[1], bytes.data() + off, bytes.size() - off);
            if (n <= 0)
                break;
            off += (size_t) n;
        }
        close(p[1]);
    });
    fxStr doc, emsg;
    bool ok = c.sendZData(p[0], &FaxClient::storeTemp, doc, emsg);
    writer.join();
    close(p[0]);
    ASSERT_TRUE(ok) << std::string(emsg);
    EXPECT_TRUE(peer->stored(std::string(doc)) == bytes);
}

TEST_F(Transfer, AcceptsOnlyTheServersDataConnection)
{
    start({ "--intruder" });
    std::string bytes = textBytes(5000);
    TempFile f(bytes);
    fxStr doc, emsg;
    ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeTemp, doc, emsg)) << std::string(emsg);
    EXPECT_TRUE(peer->stored(std::string(doc)) == bytes);
    ASSERT_FALSE(c.warnings.empty());
    EXPECT_EQ("Data connection from 127.0.0.2 refused: not the server's address", c.warnings.back());
    expectInStep();
}

TEST_F(Transfer, IntruderFromTheServersAddressIsNoSuccess)
{
    // A process on the server's own host connects first and is taken for
    // the server: it gets the upload, the server stores nothing, and its
    // final reply, which names the bytes stored, makes the upload fail.
    start({ "--intruder", "127.0.0.1" });
    std::string bytes = textBytes(5000);
    for (bool compressed : { false, true }) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        TempFile f(bytes);
        fxStr doc, emsg;
        bool ok = compressed ? c.sendZData(f.fd, &FaxClient::storeTemp, doc, emsg)
                             : c.sendData(f.fd, &FaxClient::storeTemp, doc, emsg);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(peer->has("STORED " + std::string(doc) + " 0") || peer->has("INFLATE-ERROR " + std::string(doc)));
        if (!compressed) {
            EXPECT_EQ("Server stored 0 bytes of 5000 sent: 226 Transfer complete (0 bytes stored).",
                std::string(emsg));
        }
        EXPECT_EQ(-1, c.getDataFd());
        expectInStep();
    }
}

TEST_F(Transfer, FailuresAfterPreliminaryReplyStayInStep)
{
    struct Case {
        std::vector<std::string> switches;
        std::string emsg;
    } const cases[] = {
        { { "--store-code", "125" }, "Unexpected server response: 125 Data connection already open; transfer starting." },
        { { "--no-file-name" }, "Protocol botch: No \"FILE:\" in STOT response: 150 Opening new data connection for docq/doc1.tmp." },
        { { "--no-connect-back" }, "accept: Connection timed out" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.emsg);
        RecordingClient fresh;
        c.hangupServer();
        start(k.switches);
        for (bool compressed : { false, true }) {
            TempFile f("data");
            fxStr doc, emsg;
            bool ok = compressed ? c.sendZData(f.fd, &FaxClient::storeTemp, doc, emsg)
                                 : c.sendData(f.fd, &FaxClient::storeTemp, doc, emsg);
            EXPECT_FALSE(ok);
            std::string want = k.emsg;
            if (compressed && want.find("doc1") != std::string::npos)
                want.replace(want.find("doc1"), 4, "doc2");
            EXPECT_EQ(want, std::string(emsg));
            EXPECT_EQ(-1, c.getDataFd());
            expectInStep();
        }
    }
}

TEST_F(Transfer, RefusedUploadLeavesTheErrorTextToTheCaller)
{
    // The bytes arrive but the server's final reply is negative: the upload
    // fails, emsg stays empty and the reply is the last response, so the
    // caller can word the failure around it.
    start({ "--store-final", "452 Insufficient storage space." });
    for (bool compressed : { false, true }) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        TempFile f("some bytes");
        fxStr doc, emsg;
        bool ok = compressed ? c.sendZData(f.fd, &FaxClient::storeTemp, doc, emsg)
                             : c.sendData(f.fd, &FaxClient::storeTemp, doc, emsg);
        EXPECT_FALSE(ok);
        EXPECT_EQ("", std::string(emsg));
        EXPECT_EQ("452 Insufficient storage space.", c.last());
        EXPECT_EQ(-1, c.getDataFd());
        expectInStep();
    }
}

TEST_F(Transfer, RefusedStoreAndMissingDownload)
{
    start();
    fxStr doc(""), emsg;
    TempFile f("x");
    EXPECT_FALSE(c.sendData(f.fd, &FaxClient::storeFile, doc, emsg));
    EXPECT_EQ("501 STOR needs a name.", std::string(emsg));
    Sink sink;
    emsg = "";
    EXPECT_FALSE(c.recvData(collect, &sink, emsg, 0, "RETR %s", "nothing"));
    EXPECT_EQ("550 nothing: No such file.", std::string(emsg));
    EXPECT_EQ(-1, c.getDataFd());
    expectInStep();
}

TEST_F(Transfer, DownloadWhileTimersRun)
{
    start({ "--hold-retr" });
    std::string bytes = randomBytes(70000, 4);
    TempFile f(bytes);
    fxStr doc("held.bin"), emsg;
    ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeFile, doc, emsg)) << std::string(emsg);
    // The keep-alive of the gateway: a NOOP on the same control connection
    // while the download waits, then the server ends the transfer.
    int noop = 0;
    TestTimer t([&] {
        noop = c.command("NOOP");
        peer->control("streams 1");
        peer->control("end");
    });
    t.arm();
    Sink sink;
    ASSERT_TRUE(c.recvData(collect, &sink, emsg, 0, "RETR %s", "held.bin")) << std::string(emsg);
    EXPECT_EQ(1, t.fired);
    EXPECT_EQ(2, noop);
    EXPECT_TRUE(sink.data == bytes);
    EXPECT_EQ("226 Transfer complete.", c.last());
    EXPECT_FALSE(peer->has("REST 0"));
    // A restart offset is sent as REST; the rest of the file comes back.
    TestTimer t2([&] {
        peer->control("streams 1");
        peer->control("end");
    });
    t2.arm();
    Sink tail;
    ASSERT_TRUE(c.recvData(collect, &tail, emsg, 1000, "RETR %s", "held.bin")) << std::string(emsg);
    EXPECT_TRUE(peer->has("REST 1000"));
    EXPECT_TRUE(tail.data == bytes.substr(1000));
    expectInStep();
}

TEST_F(Transfer, CompressedDownload)
{
    start();
    std::string bytes = textBytes(200000);
    TempFile f(bytes);
    fxStr doc("z.txt"), emsg;
    ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeFile, doc, emsg)) << std::string(emsg);
    Sink sink;
    ASSERT_TRUE(c.recvZData(collect, &sink, emsg, 0, "RETR %s", "z.txt")) << std::string(emsg);
    EXPECT_TRUE(peer->has("MODE Z"));
    EXPECT_TRUE(sink.data == bytes);
    // Plain again afterwards: MODE S is sent because Z was in force.
    Sink plain;
    ASSERT_TRUE(c.recvData(collect, &plain, emsg, 0, "RETR %s", "z.txt")) << std::string(emsg);
    EXPECT_EQ("MODE S", peer->lines()[peer->lines().size() - 3]);
    EXPECT_TRUE(plain.data == bytes);
}

TEST_F(Transfer, CallbackStopsDownload)
{
    start();
    std::string bytes = randomBytes(100000, 5);
    TempFile f(bytes);
    fxStr doc("stop.bin"), emsg;
    ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeFile, doc, emsg));
    Sink sink;
    sink.stopAfter = 1;
    EXPECT_FALSE(c.recvData(collect, &sink, emsg, 0, "RETR %s", "stop.bin"));
    EXPECT_EQ("stopped by the test", std::string(emsg));
    EXPECT_EQ(1, sink.calls);
    EXPECT_EQ(-1, c.getDataFd());
    expectInStep();
}

TEST_F(Transfer, EventStreamWhileControlCommandsRun)
{
    start();
    fxStr jobid, groupid, emsg;
    ASSERT_TRUE(c.newJob(jobid, groupid, emsg));
    ASSERT_TRUE(c.jobParm("DIALSTRING", "5551234"));
    std::vector<std::string> dial;
    Sink sink;
    // Like the status path: every block is answered with commands on the
    // control connection while the stream stays open.
    sink.onBlock = [&] {
        EXPECT_EQ(2, c.command("JOB %s", (char const*) jobid));
        EXPECT_EQ(2, c.command("JPARM DIALSTRING"));
        dial.push_back(c.last());
    };
    TestTimer t([&] {
        peer->control("streams 1");
        peer->control("write JOB 12 DONE\\nJOB 1");     // a line split over two writes
        usleep(20000);
        peer->control("write 3 FAILED\\n");
        usleep(20000);
        peer->control("write JOB 14 A\\nJOB 15 B\\n");   // two lines in one write
        usleep(20000);
        EXPECT_EQ(2, c.command("NOOP"));
        peer->control("end");
    });
    t.arm();
    ASSERT_TRUE(c.recvData(collect, &sink, emsg, 0, "SITE TRIGGER J%04x", 0x10)) << std::string(emsg);
    EXPECT_TRUE(peer->has("SITE TRIGGER J0010"));
    EXPECT_EQ("JOB 12 DONE\nJOB 13 FAILED\nJOB 14 A\nJOB 15 B\n", sink.data);
    ASSERT_FALSE(dial.empty());
    for (auto const& d : dial)
        EXPECT_EQ("213 5551234", d);
    expectInStep();
}

TEST_F(Transfer, Final226RacingACommand)
{
    start({ "--race-226" });
    Sink sink;
    int noop = 0;
    TestTimer t([&] {
        peer->control("streams 1");
        peer->control("end");           // the 226 now waits for our next command
        noop = c.command("NOOP");       // and arrives just before its reply
    });
    t.arm();
    fxStr emsg;
    EXPECT_TRUE(c.recvData(collect, &sink, emsg, 0, "SITE TRIGGER J%04x", 0x10)) << std::string(emsg);
    EXPECT_EQ(2, noop);
    expectInStep();
}

TEST_F(Transfer, CommandRefusedWithATransferCodeWhileTheStreamRuns)
{
    // The gateway's keep-alive NOOP on the event-stream connection, refused
    // with 451 while the stream stands: that is the NOOP's reply, not the
    // stream's final one, and no second reply is waited for.
    start({ "--noop-451-in-stream" });
    Sink sink;
    int noop = 0;
    std::string noopReply;
    TestTimer t([&] {
        peer->control("streams 1");
        noop = c.command("NOOP");
        noopReply = c.last();
        peer->control("end");
    });
    t.arm();
    fxStr emsg;
    EXPECT_TRUE(c.recvData(collect, &sink, emsg, 0, "SITE TRIGGER J%04x", 0x10)) << std::string(emsg);
    EXPECT_EQ(1, t.fired);
    EXPECT_EQ(4, noop);
    EXPECT_EQ("451 Local error.", noopReply);
    EXPECT_EQ("226 Transfer complete.", c.last());
    EXPECT_TRUE(c.errors.empty());
    expectInStep();
}

TEST_F(Transfer, UrgentAbortOfARunningStream)
{
    start();
    Sink sink;
    bool aborted = false;
    fxStr abortMsg;
    TestTimer t([&] {
        peer->control("streams 1");
        aborted = c.abortDataConn(abortMsg);
    });
    t.arm();
    fxStr emsg;
    EXPECT_FALSE(c.recvData(collect, &sink, emsg, 0, "SITE TRIGGER J%04x", 0x10));
    EXPECT_TRUE(aborted) << std::string(abortMsg);
    EXPECT_EQ(-1, c.getDataFd());
    // IAC IP IAC with the last byte urgent, then DM and ABOR in the stream.
    EXPECT_TRUE(peer->has("URG ff"));
    EXPECT_TRUE(peer->has("RAW fff4f241424f520d"));
    EXPECT_TRUE(peer->has("ABOR"));
    expectInStep();
    // Nothing to abort: true, and nothing is sent.
    size_t before = peer->lines().size();
    EXPECT_TRUE(c.abortDataConn(abortMsg));
    EXPECT_EQ(before, peer->lines().size());
}

TEST_F(Transfer, HangupAndReconnectInsideTheWait)
{
    start();
    fxStr reconnectMsg;
    bool reconnected = false;
    TestTimer t([&] {
        peer->control("streams 1");
        c.hangupServer();
        reconnected = c.callServer(reconnectMsg) && c.login("sap", reconnectMsg);
    });
    t.arm();
    Sink sink;
    fxStr emsg;
    EXPECT_FALSE(c.recvData(collect, &sink, emsg, 0, "SITE TRIGGER J%04x", 0x10));
    EXPECT_EQ("Data connection closed while the transfer was waiting", std::string(emsg));
    ASSERT_TRUE(reconnected) << std::string(reconnectMsg);
    expectInStep();         // the new connection was not read from
    EXPECT_TRUE(peer->has("NOOP", 2));
}

TEST_F(Transfer, CompressedDownloadTornDownByItsCallback)
{
    start();
    std::string bytes = textBytes(200000);
    TempFile f(bytes);
    fxStr doc("zz.txt"), emsg;
    ASSERT_TRUE(c.sendData(f.fd, &FaxClient::storeFile, doc, emsg)) << std::string(emsg);
    // The first inflated block hangs up and calls the server again: the new
    // control connection may well get the old data descriptor's number.
    fxStr reconnectMsg;
    bool reconnected = false;
    Sink sink;
    sink.onBlock = [&] {
        if (sink.calls == 1) {
            c.hangupServer();
            reconnected = c.callServer(reconnectMsg) && c.login("sap", reconnectMsg);
        }
    };
    EXPECT_FALSE(c.recvZData(collect, &sink, emsg, 0, "RETR %s", "zz.txt"));
    EXPECT_EQ("Data connection closed while the transfer was running", std::string(emsg));
    EXPECT_EQ(1, sink.calls);
    ASSERT_TRUE(reconnected) << std::string(reconnectMsg);
    expectInStep();         // the new connection was not read as data
    EXPECT_TRUE(peer->has("NOOP", 2));
}

TEST_F(Transfer, SubmittedJobsShowUpInTheEventStream)
{
    start({ "--auto-events", "--fail-dial", "999" });
    // A second client submits, as the send path does on its own connection.
    RecordingClient sender;
    sender.setHost(peer->hostSpec().c_str());
    fxStr emsg, jobA, jobB, group;
    ASSERT_TRUE(sender.callServer(emsg) && sender.login("sap", emsg)) << std::string(emsg);
    ASSERT_TRUE(sender.newJob(jobA, group, emsg));
    ASSERT_TRUE(sender.jobParm("DIALSTRING", "555"));
    ASSERT_TRUE(sender.setCurrentJob("default"));
    ASSERT_TRUE(sender.newJob(jobB, group, emsg));
    ASSERT_TRUE(sender.jobParm("DIALSTRING", "999"));
    TestTimer t([&] {
        peer->control("streams 1");
        EXPECT_TRUE(sender.jobSubmit(jobA));
        EXPECT_TRUE(sender.jobSubmit(jobB));
    });
    t.arm();
    Sink sink;
    std::string state, status;
    sink.onBlock = [&] {
        if (sink.data.find("FAILED\n") == std::string::npos)
            return;
        EXPECT_TRUE(c.setCurrentJob(jobB));
        EXPECT_EQ(2, c.command("JPARM STATE"));
        state = c.last();
        EXPECT_EQ(2, c.command("JPARM STATUS"));
        status = c.last();
        peer->control("end");
    };
    ASSERT_TRUE(c.recvData(collect, &sink, emsg, 0, "SITE TRIGGER J%04x", 0x10)) << std::string(emsg);
    EXPECT_EQ("JOB " + std::string(jobA) + " DONE\nJOB " + std::string(jobB) + " FAILED\n", sink.data);
    EXPECT_EQ("213 FAILED", state);
    EXPECT_EQ("213 No carrier detected\nretries exhausted", status);     // backslash and line feed joined
    expectInStep();
}
