// The buffered interface: packets as network buffers, the out-queue with its
// limits against a partner that stops reading, stored errors, the allocation
// hook, pings while data flows, and passing a connection to another process.
#include <atomic>
#include <functional>
#include <thread>

#include "nitest.h"

using namespace nitest;

namespace {

// A buffered handle accepted from a plain partner socket with small socket
// buffers, so that a large packet cannot go out at once.
class NiBuf : public NiTest {
protected:
    int partner = -1;
    NI_HDL h = NI_INVALID_HDL;
    void SetUp() override
    {
        NiTest::SetUp();
        unsigned short port = 0;
        NI_HDL l = NI_INVALID_HDL;
        NI_HOSTADR lo = {{127, 0, 0, 1}};
        ASSERT_EQ(NiBuf3Listen(&port, &lo, &l), 0);
        partner = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(partner, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(partner, (struct sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(NiBufAccept(l, 5000, &h, nullptr), 0);
        ASSERT_NE(nitab[h].bufhdl, nullptr);
        int sock = -1;
        ASSERT_EQ(NiGetRawSocket(h, &sock), 0);
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        NiCloseHandle(l);
    }
    void TearDown() override
    {
        if (partner >= 0)
            close(partner);
        NiTest::TearDown();
    }
    NIBUF *packet(const std::string &data)
    {
        NIBUF *b = nullptr;
        EXPECT_EQ(NiBufAlloc(&b, (unsigned)data.size(), "test"), 0);
        memcpy(b->data, data.data(), data.size());
        b->len = (int)data.size();
        return b;
    }
    std::string receive(NI_RC *rc = nullptr, int timeout = 5000)
    {
        NIBUF *b = nullptr;
        NI_RC r = NiBufReceive(h, &b, timeout);
        if (rc != nullptr)
            *rc = r;
        if (b == nullptr)
            return "<none>";
        std::string s((const char *)b->data, (size_t)b->len);
        NiBufFree(&b);
        return s;
    }
};

TEST_F(NiBuf, PacketsArriveAsBuffersEmptyOnesToo)
{
    rawSend(partner, framed("first") + framed("") + framed("third"));
    NI_RC rc = -99;
    EXPECT_EQ(receive(&rc), "first");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(receive(&rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(receive(&rc), "third");
    EXPECT_EQ(receive(&rc, 10), "<none>");
    EXPECT_EQ(rc, NIETIMEOUT);
    NIBUF *b = packet("reply");
    EXPECT_EQ(NiBufSend(h, &b, 5000), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(rawRecvPacket(partner), "reply");
}

TEST_F(NiBuf, NiReadOnABufferedHandleDeliversALongPacketInParts)
{
    rawSend(partner, framed("0123456789"));
    char buf[6];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), NIETOO_SMALL);
    EXPECT_EQ(std::string(buf, (size_t)n), "012345");
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "6789");
    EXPECT_EQ(NiWrite(h, "back", 4, 5000, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(rawRecvPacket(partner), "back");
}

static std::string big(size_t n, char seed)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + (i * 7) % 50);
    return s;
}

TEST_F(NiBuf, WithoutAQueueLimitASecondSendWaitsForTheFirst)
{
    NIBUF *a = packet(big(1 << 20, 'a'));
    EXPECT_EQ(NiBufSend(h, &a, 0), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(nitab[h].bufhdl->out, nullptr);
    NIBUF *b = packet("second");
    EXPECT_EQ(NiBufSend(h, &b, 0), NIETIMEOUT);
    ASSERT_NE(b, nullptr);
    NiBufFree(&b);
}

// The queue sequence against a partner that stops reading: a ready rest,
// then queued packets with their warnings, then a refusal; when the partner
// reads again, every packet arrives whole and in order.
TEST_F(NiBuf, TheOutQueueFillsAndDrainsInOrder)
{
    int limit = 3, warn = 1;
    ASSERT_EQ(NiSetHdlParam(h, NIH_QUEUE_LIMIT, &limit), 0);
    ASSERT_EQ(NiSetHdlParam(h, NIH_WARN_LEVEL, &warn), 0);
    int got = 0;
    EXPECT_EQ(NiGetHdlParam(h, NIH_QUEUE_LIMIT, &got), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(NiGetHdlParam(h, NIH_OUT_MARK, &got), 0);
    EXPECT_EQ(got, 0);
    std::string first = big(1 << 20, 'a');
    NIBUF *p = packet(first);
    EXPECT_EQ(NiBufSend(h, &p, 0), 0);
    ASSERT_EQ(NiSetHdlParam(h, NIH_OUT_MARK, nullptr), 0);
    EXPECT_EQ(NiGetHdlParam(h, NIH_OUT_MARK, &got), 0);
    EXPECT_EQ(got, 2);
    p = packet("b");
    EXPECT_EQ(NiBufSend(h, &p, 0), 0);
    EXPECT_EQ(p, nullptr);
    p = packet("c");
    EXPECT_EQ(NiBufSend(h, &p, 0), NIEQUE_FULL);
    EXPECT_EQ(p, nullptr);
    p = packet("d");
    EXPECT_EQ(NiBufSend(h, &p, 0), NIEQUE_FULL);
    EXPECT_EQ(p, nullptr);
    p = packet("e");
    EXPECT_EQ(NiBufSend(h, &p, 0), NIETIMEOUT);
    ASSERT_NE(p, nullptr);
    // What waits in the queue counts as pending: the rest of the first
    // packet and three queued ones.
    EXPECT_GT(NiWritePending(h), 3);

    std::vector<std::string> seen;
    std::thread reader([&] {
        for (int i = 0; i < 5; i++)
            seen.push_back(rawRecvPacket(partner));
    });
    NI_RC rc;
    int rounds = 0;
    while ((rc = NiWriteOK(h, 100)) == NIETIMEOUT && rounds++ < 500) {
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(NiGetHdlParam(h, NIH_OUT_MARK, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(NiBufSend(h, &p, 5000), 0);
    reader.join();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0] == first);
    EXPECT_EQ(seen[1], "b");
    EXPECT_EQ(seen[2], "c");
    EXPECT_EQ(seen[3], "d");
    EXPECT_EQ(seen[4], "e");
}

TEST_F(NiBuf, AFailureIsKeptUntilReportedAndThenTheHandleIsSpent)
{
    close(partner);
    partner = -1;
    NI_RC rc = 0;
    EXPECT_EQ(receive(&rc), "<none>");
    EXPECT_EQ(rc, NIECONN_BROKEN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "recv");
    TraceFile trc(1);
    EXPECT_EQ(receive(&rc), "<none>");
    EXPECT_EQ(rc, NIEINTERN);
    EXPECT_TRUE(trc.has("in stat err without errinfo"));
}

TEST_F(NiBuf, ASecondErrorDoesNotReplaceTheFirst)
{
    NIBUF_HDL *st = nitab[h].bufhdl;
    ErrClear();
    EXPECT_EQ(NiBufErr(st, NIECONN_BROKEN), NIECONN_BROKEN);
    EXPECT_EQ(NiBufErr(st, NIETOO_BIG), NIETOO_BIG);
    ErrClear();
    NIBUF *p = packet("x");
    EXPECT_EQ(NiBufSend(h, &p, 0), NIECONN_BROKEN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-6");
    NiBufFree(&p);
}

TEST_F(NiBuf, AnAnswerToTheCallersCheckIsReportedOnceBetweenData)
{
    ASSERT_EQ(NiCheck(h, 1000), 0);
    EXPECT_EQ(rawRecvPacket(partner), std::string("NI_PING\0", 8));
    rawSend(partner, framed("d1") + framed(std::string("NI_PONG\0", 8)) + framed("d2"));
    NI_RC rc = 0;
    EXPECT_EQ(receive(&rc), "d1");
    EXPECT_EQ(receive(&rc), "<none>");
    EXPECT_EQ(rc, NIEPING);
    EXPECT_EQ(receive(&rc), "d2");
    EXPECT_EQ(rc, 0);
    // A ping from the partner is answered and consumed, and the wait for
    // data goes on: the data comes only after the answer.
    rawSend(partner, framed(std::string("NI_PING\0", 8)));
    std::string pong;
    std::thread t([&] {
        pong = rawRecvPacket(partner);
        rawSend(partner, framed("d3"));
    });
    EXPECT_EQ(receive(&rc), "d3");
    t.join();
    EXPECT_EQ(pong, std::string("NI_PONG\0", 8));
}

// A partner that pings every few milliseconds, a bounded number of times,
// and never reads the answers (they are few and fit its socket buffer).
struct Pinger {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread t;
    explicit Pinger(int fd)
    {
        t = std::thread([this, fd] {
            for (int i = 0; i < 150 && !stop; i++) {
                rawSend(fd, framed(std::string("NI_PING\0", 8)));
                usleep(20000);
            }
            done = true;
        });
    }
    ~Pinger()
    {
        stop = true;
        t.join();
    }
};

// Every ping is answered and consumed, and the wait goes on, but only for
// what is left of the time-out: the call ends with NIETIMEOUT while the
// pings keep coming, not once the partner stops pinging.
TEST_F(NiBuf, PingsDoNotHoldAWaitingCallerPastItsTimeOut)
{
    struct Case {
        const char *name;
        std::function<NI_RC()> wait;
    };
    const Case cases[] = {
        {"NiBufReceive",
         [&] {
             NIBUF *b = nullptr;
             NI_RC rc = NiBufReceive(h, &b, 200);
             NiBufFree(&b);
             return rc;
         }},
        {"NiPeek", [&] { return NiPeek(h, 200); }},
        {"Ni2Select",
         [&] {
             NI_MASK rd;
             NiMaskClear(&rd);
             NiMaskSet(&rd, h);
             return Ni2Select(&rd, nullptr, 200);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool pingsWentOn = false;
        NI_RC rc = 0;
        {
            Pinger pinger(partner);
            rc = c.wait();
            pingsWentOn = !pinger.done;
        }
        EXPECT_EQ(rc, NIETIMEOUT);
        EXPECT_TRUE(pingsWentOn);
        // The pings were answered.
        EXPECT_EQ(rawRecvPacket(partner), std::string("NI_PONG\0", 8));
        while (!rawQuiet(partner, 50)) {
            char junk[4096];
            if (recv(partner, junk, sizeof junk, 0) <= 0)
                break;
        }
    }
}

// An error report from the partner whose code is one of our own waiting
// codes is an error, not a time-out or the start of a longer packet: the
// handle reports it and keeps none of its bytes in front of later data.
TEST_F(NiBuf, AnErrorReportWithATimeOutCodeIsAnError)
{
    for (int code : {NIETIMEOUT, NIETOO_SMALL}) {
        SCOPED_TRACE(code);
        int other = -1;
        NI_HDL saved = h;
        h = acceptedFromRaw(&other);
        ASSERT_EQ(NiBufHdlInit(&nitab[h]), 0);
        std::string report("NI_RTERR\0", 9);
        report += std::string("\x28\0\0", 3);
        unsigned char b[8];
        ni_put32(b, (uint32_t)code);
        ni_put32(b + 4, 0);
        report.append((const char *)b, 8);
        report += std::string(4, '\0');
        rawSend(other, framed(report) + framed("after"));
        NI_RC rc = 0;
        EXPECT_EQ(receive(&rc), "<none>");
        EXPECT_EQ(rc, NIEINTERN);
        NiCloseHandle(h);
        h = saved;
        close(other);
    }
}

// An error report carrying code with an error record in network form whose
// own return-code field reads recordRc (the 21 texts framed by "*ERR*").
static std::string partnerReport(int code, const std::string &recordRc)
{
    const std::string fields[21] = {"*ERR*", "1", "refused by partner", recordRc, "SAProuter", "46D", "40",
                                    "nirout", "1205", "", "Thu Jan  1 00:00:00 2026", "", "", "", "1",
                                    "192.0.2.7", "", "", "", "", "*ERR*"};
    std::string rec;
    for (const std::string &f : fields)
        rec += f + std::string(1, '\0');
    std::string p("NI_RTERR\0", 9);
    p += std::string("\x28\0\0", 3);
    unsigned char b[8];
    ni_put32(b, (uint32_t)code);
    ni_put32(b + 4, (uint32_t)rec.size());
    p.append((const char *)b, 8);
    return p + rec + std::string(4, '\0');
}

// What a buffered read reports for a partner's error report is the code of
// the packet; the record's own return-code field decides nothing: with 0 the
// report is not handed out as data, and with our time-out, packet-goes-on or
// ping code it is not taken for a wait, a longer packet or a ping. The record
// becomes the current one once, and the handle is spent after it.
TEST_F(NiBuf, APartnersErrorReportGivesItsPacketCodeWhateverItsRecordSays)
{
    for (const char *recordRc : {"0", "-5", "-7", "-11", "-94", "junk"}) {
        SCOPED_TRACE(recordRc);
        int other = -1;
        NI_HDL saved = h;
        h = acceptedFromRaw(&other);
        ASSERT_EQ(NiBufHdlInit(&nitab[h]), 0);
        rawSend(other, framed(partnerReport(NIEROUT_PERM_DENIED, recordRc)) + framed("after"));
        char buf[512];
        int n = -1;
        EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), NIEROUT_PERM_DENIED);
        EXPECT_EQ(n, 0);
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "refused by partner");
        EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), recordRc);
        n = -1;
        EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), NIEINTERN);
        EXPECT_EQ(n, 0);
        NiCloseHandle(h);
        h = saved;
        close(other);
    }
}

static std::vector<std::pair<unsigned, std::string>> allocs;
static bool allocTooSmall = false;
static NI_RC recordingAlloc(NIBUF **out, unsigned size, const char *text)
{
    allocs.emplace_back(size, text);
    NI_RC rc = NiBufAlloc(out, size, text);
    if (rc == 0 && allocTooSmall && size > 0 && strcmp(text, "NIBUF-IN") == 0)
        (*out)->buflen = (int)size - 1;
    return rc;
}

TEST_F(NiBuf, TheAllocationHookGetsThePacketLength)
{
    allocs.clear();
    allocTooSmall = false;
    ASSERT_EQ(NiSetHdlParam(h, NIH_ALLOC_FN, (void *)recordingAlloc), 0);
    NiBufAllocFn fn = nullptr;
    EXPECT_EQ(NiGetHdlParam(h, NIH_ALLOC_FN, &fn), 0);
    EXPECT_EQ(fn, recordingAlloc);
    rawSend(partner, framed(std::string(100, 'q')) + framed(""));
    NI_RC rc = 0;
    EXPECT_EQ(receive(&rc).size(), 100u);
    EXPECT_EQ(receive(&rc), "");
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0].first, 100u);
    EXPECT_EQ(allocs[0].second, "NIBUF-IN");
    EXPECT_EQ(allocs[1].first, 0u);

    TraceFile trc(2);
    allocTooSmall = true;
    rawSend(partner, framed("abc"));
    EXPECT_EQ(receive(&rc), "<none>");
    EXPECT_EQ(rc, NIETOO_BIG);
    EXPECT_TRUE(trc.has("NiBufCallAlloc: allocfunc returned small buffer (2-3)"));
    allocTooSmall = false;
}

// A partner that announces a packet beyond the largest buffer gets no
// allocation of that size: the handle reports NIETOO_BIG.
TEST_F(NiBuf, AnAnnouncedLengthBeyondTheLimitIsRefused)
{
    rawSend(partner, std::string("\x7f\xff\xff\xff", 4) + "junk");
    NI_RC rc = 0;
    EXPECT_EQ(receive(&rc), "<none>");
    EXPECT_EQ(rc, NIETOO_BIG);
}

TEST_F(NiBuf, HandleParametersOfTheBufferedLayer)
{
    unsigned char raw = NI_RAW_IO;
    ASSERT_EQ(NiSetHdlParam(h, NIH_TALKMODE, &raw), 0);
    unsigned char mode = 9;
    EXPECT_EQ(NiGetHdlParam(h, NIH_TALKMODE, &mode), 0);
    EXPECT_EQ(mode, NI_RAW_IO);
    rawSend(partner, "plain bytes");
    NI_RC rc = 0;
    EXPECT_EQ(receive(&rc), "plain bytes");
    unsigned char bad = 7;
    EXPECT_EQ(NiSetHdlParam(h, NIH_TALKMODE, &bad), NIEINVAL);
    unsigned char mesg = NI_MESG_IO;
    ASSERT_EQ(NiSetHdlParam(h, NIH_TALKMODE, &mesg), 0);
    int off = 0;
    ASSERT_EQ(NiSetHdlParam(h, NIH_BUFSTAT, &off), 0);
    EXPECT_EQ(nitab[h].bufhdl, nullptr);
    rawSend(partner, framed("plain again"));
    char buf[32];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 5000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "plain again");
    int on = 1;
    ASSERT_EQ(NiSetHdlParam(h, NIH_BUFSTAT, &on), 0);
    EXPECT_NE(nitab[h].bufhdl, nullptr);
}

// A select over handles: a buffered handle whose packet already waits counts
// as readable without a new wait; one with nothing is not marked.
TEST_F(NiBuf, ASelectOverHandlesSeesPacketsAlreadyReceived)
{
    int other = -1;
    NI_HDL quiet = acceptedFromRaw(&other);
    rawSend(partner, framed("one") + framed("two"));
    NI_RC rc = 0;
    EXPECT_EQ(receive(&rc), "one");
    // "two" may already sit in the handle; either way the select sees it.
    NI_MASK rd;
    NiMaskClear(&rd);
    NiMaskSet(&rd, h);
    NiMaskSet(&rd, quiet);
    ASSERT_EQ(Ni2Select(&rd, nullptr, 2000), 0);
    EXPECT_TRUE(NiMaskIsSet(&rd, h));
    EXPECT_FALSE(NiMaskIsSet(&rd, quiet));
    EXPECT_EQ(receive(&rc), "two");
    NiMaskClear(&rd);
    NiMaskSet(&rd, h);
    EXPECT_EQ(Ni2Select(&rd, nullptr, 20), NIETIMEOUT);
    close(other);
}

// A connection handed to another process over a local connection: the
// receiver reads and writes on it, the sender's handle reports NIEPASSED.
TEST_F(NiBuf, AConnectionIsPassedToAnotherProcess)
{
    unsigned short port = 65535;
    NI_HDL l = NI_INVALID_HDL;
    ASSERT_EQ(NiBuf2Listen(&port, &l), 0);
    ASSERT_NE(nitab[l].local_socket, -1);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        NI_HDL c = NI_INVALID_HDL;
        if (NiBufConnect("127.0.0.1", std::to_string(port).c_str(), 5000, &c) != 0)
            _exit(10);
        if ((nitab[c].flags & NI_FL_LOCAL) == 0)
            _exit(11);
        NIBUF *b = nullptr;
        NI_RC rc = NIETIMEOUT;
        for (int i = 0; i < 50 && rc == NIETIMEOUT; i++)
            rc = NiBufReceive(c, &b, 200);
        if (rc != NIEACCEPT)
            _exit(12);
        NI_HDL passed = NI_INVALID_HDL;
        if (NiBufAccept(c, 5000, &passed, nullptr) != 0)
            _exit(13);
        char buf[32];
        int n = 0;
        if (NiRead(passed, buf, sizeof buf, 5000, &n) != 0 || std::string(buf, (size_t)n) != "via passed")
            _exit(14);
        if (NiWrite(passed, "child", 5, 5000, &n) != 0)
            _exit(15);
        _exit(0);
    }
    NI_HDL s = NI_INVALID_HDL;
    NI_HOSTADR peer;
    ASSERT_EQ(NiAccept(l, 5000, &s, &peer), 0);
    ASSERT_NE(nitab[s].flags & NI_FL_LOCAL, 0);
    EXPECT_EQ(NiSendHandle(s, h, 5000), 0);
    char buf[16];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 1000, &n), NIEPASSED);
    rawSend(partner, framed("via passed"));
    EXPECT_EQ(rawRecvPacket(partner), "child");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only a local connection can carry a handle.
    EXPECT_EQ(NiSendHandle(h, s, 100), NIEINVAL);
}

}  // namespace
