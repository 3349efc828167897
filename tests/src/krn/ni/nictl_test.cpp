// Control packets (ping, pong, error and operation packets), connection
// checks, handle parameters, start and end. The partner is the fake router
// in probe mode, which builds and decodes the packets with Python's struct.
#include "nitest.h"

using namespace nitest;

namespace {

struct MsgCase {
    const char *what;
    std::string bytes;
    NI_RC result;
    int opcode;
    int code;
};

static std::string rterr(int version, int opcode, int code, uint32_t l, const std::string &rest)
{
    std::string p("NI_RTERR\0", 9);
    p += (char)version;
    p += (char)opcode;
    p += '\0';
    unsigned char b[8];
    ni_put32(b, (uint32_t)code);
    ni_put32(b + 4, l);
    p.append((const char *)b, 8);
    return p + rest;
}

TEST(NiGetMsg, RecognisesControlPacketsByTheirBytes)
{
    const MsgCase cases[] = {
        {"ping", std::string("NI_PING\0", 8), 0, 3, NIEOPCODE},
        {"pong", std::string("NI_PONG\0", 8), 0, 0, NIEPING},
        {"ping with another eighth byte", std::string("NI_PINGx", 8), NIEINVAL, -1, -1},
        {"ping in 9 bytes", std::string("NI_PING\0\0", 9), NIEINVAL, -1, -1},
        {"23 bytes of NI_RTERR", rterr(34, 0, -94, 0, std::string(3, '\0')), NIEINVAL, -1, -1},
        {"24 bytes: L 0, D 0", rterr(34, 0, -94, 0, std::string(4, '\0')), 0, 0, -94},
        {"version 28 reads no opcode", rterr(28, 5, -92, 0, std::string(4, '\0')), 0, 0, -92},
        {"opcode 1", rterr(34, 1, 0, 0, std::string(4, '\0')), 0, 1, 0},
        {"L into the trailer", rterr(34, 0, -94, 4, std::string(4, '\0')), 0, 0, -94},
        {"L beyond the packet", rterr(34, 0, -94, 5, std::string(4, '\0')), NI_GETMSG_MALFORMED, -1, -1},
        {"L far beyond the packet", rterr(34, 0, -94, 0xfffffff0u, std::string(4, '\0')), NI_GETMSG_MALFORMED, -1,
         -1},
        {"opcode 5 without its process id", rterr(34, 5, 0, 0, std::string(7, '\0')), NI_GETMSG_MALFORMED, -1, -1},
        {"opcode 5 with its process id", rterr(34, 5, 0, 0, std::string("\x2a\0\0\0\0\0\0\0", 8)), 0, 5, 0},
        {"opcode 5 without the trailer", rterr(34, 5, 0, 0, std::string("\x2a\0\0\0", 4)), 0, 5, 0},
        {"plain data", std::string("hello world"), NIEINVAL, -1, -1},
    };
    for (const MsgCase &c : cases) {
        unsigned char version = 0, opcode = 0xee;
        int code = 12345, dlen = -1;
        void *data = nullptr;
        NI_RC rc = NiGetMsg(c.bytes.data(), (int)c.bytes.size(), &version, &code, &opcode, &data, &dlen);
        EXPECT_EQ(rc, c.result) << c.what;
        if (rc == 0) {
            EXPECT_EQ(opcode, c.opcode) << c.what;
            EXPECT_EQ(code, c.code) << c.what;
            if (c.opcode == 5) {
                ASSERT_EQ(dlen, 4) << c.what;
                EXPECT_EQ(*(const unsigned char *)data, 0x2a) << c.what;
            }
        }
    }
    // Every out pointer may be null.
    std::string ping("NI_PING\0", 8);
    EXPECT_EQ(NiGetMsg(ping.data(), 8, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// A partner in probe mode reached directly (no route record).
class NiCtl : public NiTest {
protected:
    Peer *peer = nullptr;
    NI_HDL h = NI_INVALID_HDL;
    void SetUp() override
    {
        NiTest::SetUp();
        peer = new Peer({"--direct", "--mode", "probe"});
        ASSERT_EQ(NiConnect("127.0.0.1", std::to_string(peer->port).c_str(), 5000, &h), 0);
    }
    void TearDown() override
    {
        delete peer;
        NiTest::TearDown();
    }
    NI_RC read(std::string *out = nullptr, int timeout = 5000)
    {
        char buf[512];
        int n = 0;
        NI_RC rc = NiRead(h, buf, sizeof buf, timeout, &n);
        if (out != nullptr)
            *out = std::string(buf, (size_t)n);
        return rc;
    }
};

TEST_F(NiCtl, APingIsAnsweredAndReportedSoThatTheCallerReadsAgain)
{
    peer->cmd("ping");
    std::string got = "x";
    EXPECT_EQ(read(&got), NIEPING);
    EXPECT_EQ(got, "");
    EXPECT_EQ(peer->cmd("read"), "pong");
    peer->cmd("packet 6869");
    EXPECT_EQ(read(&got), 0);
    EXPECT_EQ(got, "hi");
}

TEST_F(NiCtl, CountingChecksSendOnePingAndCountTheAnswers)
{
    int pending = -1;
    EXPECT_EQ(NiCheck2(h, 1000, &pending), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(peer->cmd("read"), "ping");
    EXPECT_EQ(NiCheck2(h, 1000, &pending), NI_CHECK2_NO_ANSWER);
    EXPECT_EQ(NiCheck2(h, 1000, &pending), NI_CHECK2_NO_ANSWER);
    peer->cmd("packet " + hex(std::string("NI_PONG\0", 8)));
    EXPECT_EQ(read(), NIEPING);  // consumed as a counted answer
    EXPECT_EQ(NiCheck2(h, 1000, &pending), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(NiCheck2(h, 1000, &pending), 0);  // a new ping
    EXPECT_EQ(peer->cmd("read"), "ping");
    EXPECT_EQ(NiCheck2Cancel(h), 0);
}

TEST_F(NiCtl, ASingleCheckAndACountingCheckDoNotMix)
{
    TraceFile trc(1);
    EXPECT_EQ(NiCheck(h, 1000), 0);
    EXPECT_EQ(peer->cmd("read"), "ping");
    EXPECT_EQ(NiCheck2(h, 1000, nullptr), NIEINVAL);
    EXPECT_TRUE(trc.has("NiICheck2: mixed usage with NiCheck()"));
    EXPECT_EQ(NiCheck2Cancel(h), NIEINVAL);
    peer->cmd("packet " + hex(std::string("NI_PONG\0", 8)));
    EXPECT_EQ(read(), NIEPING);
    EXPECT_EQ(nitab[h].check_state, 0);
}

TEST_F(NiCtl, AnErrorReportCarriesTheRecordMadeForItsCode)
{
    ErrClear();
    EXPECT_EQ(NiSendErr(&nitab[h], 1000, NIEROUT_PERM_DENIED), 0);
    EXPECT_EQ(ErrIsAInfo(), 0);  // the record went out with the packet
    std::string got = peer->cmd("read");
    EXPECT_EQ(got.rfind("rterr v=34 op=0 code=-94 L=", 0), 0u) << got;
    EXPECT_NE(got.find(" D=0 err=?: route permission denied (? to ?, ?) comp=NI (network interface) tail=00000000"),
              std::string::npos)
        << got;
}

// A router's error packet: its code is the result and its record becomes
// the current one.
TEST_F(NiCtl, ARouterErrorReportBecomesTheResultAndTheCurrentRecord)
{
    for (int code = -104; code <= -90; code++) {
        if (code == -101 || code == -103)
            continue;
        peer->cmd("rterr " + std::to_string(code));
        EXPECT_EQ(read(), code) << code;
        EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), ("test router error " + std::to_string(code)).c_str());
        EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "SAProuter");
    }
    // An old sender's packet reads no opcode: opcode byte 5 is an error report.
    peer->cmd("rterr -92 5 28");
    EXPECT_EQ(read(), NIEROUT_CONN_REFUSED);
    // Without the four zero bytes at its end the packet still carries its
    // whole record.
    ErrClear();
    peer->cmd("rterr -95 0 40 0 1");
    EXPECT_EQ(read(), NIEROUT_CONN_BROKEN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERROR), "test router error -95");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_EYE2), "*ERR*");
}

// Error reports whose code means "consumed" would pass a failure off as a
// ping; they are told apart from a pong by their bytes.
TEST_F(NiCtl, AnErrorReportWithThePingCodeIsNoPong)
{
    ASSERT_EQ(NiCheck(h, 1000), 0);
    EXPECT_EQ(peer->cmd("read"), "ping");
    peer->cmd("rterr -11");
    EXPECT_EQ(read(), NIEINTERN);
    EXPECT_EQ(nitab[h].check_state, 1);
    peer->cmd("rterr 0");
    EXPECT_EQ(read(), NIEINTERN);
    peer->cmd("rterr -18");
    EXPECT_EQ(read(), NIEINTERN);
    // Nor does a report pass for a time-out or for a packet that goes on.
    peer->cmd("rterr -5");
    EXPECT_EQ(read(), NIEINTERN);
    peer->cmd("rterr -7");
    EXPECT_EQ(read(), NIEINTERN);
    peer->cmd("packet " + hex(std::string("NI_PONG\0", 8)));
    EXPECT_EQ(read(), NIEPING);
    EXPECT_EQ(nitab[h].check_state, 0);
}

TEST_F(NiCtl, AnErrorReportClaimingMoreThanThePacketHoldsIsRefused)
{
    peer->cmd("rterr -94 0 40 5");
    EXPECT_EQ(read(), NIEINTERN);
    peer->cmd("rterr -94 0 40 100000");
    EXPECT_EQ(read(), NIEINTERN);
    // The packet was consumed whole: the next one reads normally.
    peer->cmd("packet 6f6b");
    std::string got;
    EXPECT_EQ(read(&got), 0);
    EXPECT_EQ(got, "ok");
}

TEST_F(NiCtl, OperationsAreAnsweredOrRefused)
{
    TraceFile trc(1);
    peer->cmd("op 1");
    EXPECT_EQ(read(), NIEPING);
    std::string got = peer->cmd("read");
    EXPECT_EQ(got.rfind("rterr v=34 op=2 code=-13 ", 0), 0u) << got;

    peer->cmd("op 2");
    EXPECT_EQ(read(), NIEPING);
    EXPECT_TRUE(trc.has("NiProcMsg: Unknown opcode 2 received"));
    got = peer->cmd("read");
    EXPECT_EQ(got.rfind("rterr v=34 op=0 code=-13 ", 0), 0u) << got;
    EXPECT_NE(got.find("err=NiProcMsg: Unknown opcode 2 received"), std::string::npos) << got;

    // A partner on a TCP connection cannot start handing a descriptor over.
    peer->cmd("op 4");
    EXPECT_EQ(read(), NIEPING);
    EXPECT_TRUE(trc.has("handle passing refused"));
    EXPECT_EQ(nitab[h].bufhdl, nullptr);
    peer->cmd("op 5 01020304");
    EXPECT_EQ(read(), NIEPING);
    peer->cmd("packet 6f6b");
    EXPECT_EQ(read(&got), 0);
    EXPECT_EQ(got, "ok");
}

TEST_F(NiCtl, HandleParametersOfAPlainHandle)
{
    TraceFile trc(1);
    ASSERT_EQ(NiSetHdlParam(h, NIH_CHECK_STATE, nullptr), 0);
    peer->cmd("packet " + hex(std::string("NI_PONG\0", 8)));
    EXPECT_EQ(read(), NIEPING);
    EXPECT_EQ(nitab[h].check_state, 0);
    int off = 0;
    EXPECT_EQ(NiSetHdlParam(h, NIH_BUFSTAT, &off), NIEINVAL);
    EXPECT_TRUE(trc.has("NiSetHdlParam: bufstat already OFF"));
    EXPECT_EQ(NiSetHdlParam(h, 42, nullptr), NIEINVAL);
    EXPECT_TRUE(trc.has("NiSetHdlParam: invalid parameter (42)"));
    EXPECT_EQ(NiGetHdlParam(h, NIH_CHECK_STATE, &off), NIEINVAL);
    EXPECT_EQ(NiSetHdlParam(4096, NIH_CHECK_STATE, nullptr), NIEINVAL);
    EXPECT_TRUE(trc.has("NiSetHdlParam: invalid handle (4096)"));
    int sock = -1;
    EXPECT_EQ(NiGetRawSocket(h, &sock), 0);
    EXPECT_EQ(sock, nitab[h].socket);
}

// A send buffer that takes nothing, or only the first bytes of a packet.
static int writevCalls = 0;
static ssize_t writevFull(int, const struct iovec *, int)
{
    writevCalls++;
    errno = EAGAIN;
    return -1;
}
static ssize_t writevFiveBytesOnce(int fd, const struct iovec *iov, int cnt)
{
    if (writevCalls++ != 0) {
        errno = EAGAIN;
        return -1;
    }
    std::string first;
    for (int i = 0; i < cnt; i++)
        first.append((const char *)iov[i].iov_base, iov[i].iov_len);
    return write(fd, first.data(), first.size() < 5 ? first.size() : 5);
}

// A ping that arrives while the send buffer is full is consumed all the same.
// On a plain handle, a pong that sent nothing leaves nothing behind, and one
// that went out in part is finished before our next packet; a buffered handle
// keeps the pong in its out-queue. Either way the connection stays writable
// and the partner reads whole packets.
TEST_F(NiCtl, APingWhileTheSendBufferIsFullLeavesTheConnectionWritable)
{
    const struct {
        const char *name;
        ssize_t (*writev)(int, const struct iovec *, int);
        bool buffered;
        bool pongArrives;
    } cases[] = {
        {"nothing of the pong goes out", writevFull, false, false},
        {"part of the pong goes out", writevFiveBytesOnce, false, true},
        {"buffered, nothing of the pong goes out", writevFull, true, true},
        {"buffered, part of the pong goes out", writevFiveBytesOnce, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.buffered && nitab[h].bufhdl == nullptr) {
            int on = 1;
            ASSERT_EQ(NiSetHdlParam(h, NIH_BUFSTAT, &on), 0);
        }
        // A buffered read goes on waiting for data after a consumed ping.
        NI_RC consumed = c.buffered ? NIETIMEOUT : NIEPING;
        int wait = c.buffered ? 300 : 5000;
        peer->cmd("ping");
        writevCalls = 0;
        nip_sys.writev = c.writev;
        NI_RC rc = read(nullptr, wait);
        NiPSysDefaults();
        EXPECT_EQ(rc, consumed);
        EXPECT_GE(writevCalls, 1);
        int n = 0;
        EXPECT_EQ(NiWrite(h, "data", 4, 5000, &n), 0);
        EXPECT_EQ(n, 4);
        if (c.pongArrives) {
            EXPECT_EQ(peer->cmd("read"), "pong");
        }
        EXPECT_EQ(peer->cmd("read"), "data 4 64617461");
        // The next ping finds the way clear and is answered.
        peer->cmd("ping");
        EXPECT_EQ(read(nullptr, wait), consumed);
        EXPECT_EQ(peer->cmd("read"), "pong");
    }
}

TEST_F(NiCtl, OnlyTheLastExitClosesTheHandles)
{
    ASSERT_EQ(NiInit(), 0);  // a second one
    EXPECT_EQ(NiExit(), 0);
    EXPECT_NE(nitab[h].socket, -1);
    EXPECT_EQ(NiExit(), 0);
    EXPECT_EQ(nitab[h].socket, -1);
    EXPECT_EQ(nitab[h].state, NI_FREE);
    EXPECT_EQ(NiThrInit(), -1);
}

}  // namespace
