// Packet framing against a partner that dribbles its bytes, resumable reads
// and writes, the fragment test, waiting, and the failure branches that real
// sockets cannot produce on demand (through the system-call table).
#include <cerrno>

#include "nitest.h"

using namespace nitest;

namespace {

class NiFrame : public NiTest {
protected:
    int partner = -1;
    NI_HDL h = NI_INVALID_HDL;
    void SetUp() override
    {
        NiTest::SetUp();
        h = acceptedFromRaw(&partner);
        ASSERT_GE(h, 1);
    }
    void TearDown() override
    {
        if (partner >= 0)
            close(partner);
        NiTest::TearDown();
    }
};

// Every way of cutting the 4-byte prefix: each piece arrives alone and the
// read resumes where the last one stopped.
TEST_F(NiFrame, EverySplitOfThePrefixIsAssembledAcrossCalls)
{
    const std::vector<std::vector<int>> splits = {{1, 3}, {2, 2}, {3, 1}, {1, 1, 2}, {1, 2, 1}, {2, 1, 1},
                                                  {1, 1, 1, 1}};
    for (const auto &split : splits) {
        std::string pkt = framed("payload");
        size_t off = 0;
        char buf[64];
        int n = -1;
        for (int piece : split) {
            rawSend(partner, pkt.substr(off, (size_t)piece));
            off += (size_t)piece;
            if (off < 4) {
                // Wait for the piece to arrive, then read what is there.
                ASSERT_EQ(NiPeek(h, 2000), 0);
                EXPECT_EQ(NiRead(h, buf, sizeof buf, 0, &n), NIETIMEOUT);
                EXPECT_EQ(n, 0);
            }
        }
        rawSend(partner, pkt.substr(4));
        ASSERT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), 0);
        EXPECT_EQ(std::string(buf, (size_t)n), "payload");
    }
}

TEST_F(NiFrame, EmptyPacketsInBothDirections)
{
    rawSend(partner, framed(""));
    char buf[8];
    int n = -1;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), 0);
    EXPECT_EQ(n, 0);
    int sent = -1;
    EXPECT_EQ(NiWrite(h, "", 0, 2000, &sent), 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(hex(rawRecv(partner, 4)), "00000000");
    EXPECT_TRUE(rawQuiet(partner, 50));
}

TEST_F(NiFrame, ALongPacketFillsSmallBuffersAndNeverSpillsIntoTheNext)
{
    rawSend(partner, framed("0123456789") + framed("next"));
    char buf[4];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, 0, 2000, &n), NIETOO_SMALL);
    EXPECT_EQ(NiReadPending(h), 10);
    EXPECT_EQ(NiRead(h, buf, 4, 2000, &n), NIETOO_SMALL);
    EXPECT_EQ(std::string(buf, (size_t)n), "0123");
    EXPECT_EQ(NiRead(h, buf, 4, 2000, &n), NIETOO_SMALL);
    EXPECT_EQ(std::string(buf, (size_t)n), "4567");
    EXPECT_EQ(NiRead(h, buf, 4, 2000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "89");
    EXPECT_EQ(NiRead(h, buf, 4, 2000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "next");
}

// writev that takes at most two bytes a call and then would block.
static int writevBudget = 0;
static ssize_t writevTwoBytes(int fd, const struct iovec *iov, int cnt)
{
    if (writevBudget <= 0) {
        errno = EAGAIN;
        return -1;
    }
    writevBudget--;
    struct iovec one = iov[0];
    if (one.iov_len > 2)
        one.iov_len = 2;
    (void)cnt;
    return writev(fd, &one, 1);
}

TEST_F(NiFrame, AWriteThatTimesOutInThePrefixResumesWithTheRest)
{
    nip_sys.writev = writevTwoBytes;
    writevBudget = 1;
    int sent = -1;
    EXPECT_EQ(NiWrite(h, "abcdef", 6, 0, &sent), NIETIMEOUT);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(NiWritePending(h), 6);
    EXPECT_EQ(hex(rawRecv(partner, 2)), "0000");

    TraceFile trc(1);
    EXPECT_EQ(NiWrite(h, "abc", 3, 0, &sent), NIEINVAL);
    EXPECT_TRUE(trc.has("NiIWrite: buflen (3) <> bytes_to_write (6)"));

    NiPSysDefaults();
    EXPECT_EQ(NiWrite(h, "abcdef", 6, 2000, &sent), 0);
    EXPECT_EQ(sent, 6);
    EXPECT_EQ(rawRecv(partner, 8), std::string("\x00\x06" "abcdef", 8));
}

// With the fragment test every platform call moves at most 10 bytes and some
// move none; the packets still arrive whole in both directions.
TEST_F(NiFrame, TheFragmentTestCutsEveryTransferAndLosesNothing)
{
    srand(7);
    std::string payload;
    for (int i = 0; i < 1000; i++)
        payload += (char)('a' + i % 26);
    ASSERT_EQ(NiSetParam(NIP_FRAGTEST, 10), 0);
    EXPECT_EQ(NiGetParam(NIP_FRAGTEST), 10);

    int sent = 0, calls = 0, total = 0;
    NI_RC rc;
    const char *p = payload.data();
    int rest = (int)payload.size();
    do {
        rc = NiWrite(h, p, rest, 100, &sent);
        p += sent;
        rest -= sent;
        total += sent;
        calls++;
    } while (rc == NIETIMEOUT);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(total, 1000);
    EXPECT_GE(calls, 2);
    EXPECT_EQ(rawRecvPacket(partner), payload);

    rawSend(partner, framed(payload));
    std::string got;
    char buf[2000];
    int n = 0;
    do {
        rc = NiRead(h, buf, sizeof buf, 100, &n);
        got.append(buf, (size_t)n);
    } while (rc == NIETIMEOUT);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, payload);
}

TEST_F(NiFrame, APartnerThatClosesBreaksTheConnection)
{
    close(partner);
    partner = -1;
    char buf[8];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), NIECONN_BROKEN);
    EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "recv");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), "");
    EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-6");
}

TEST_F(NiFrame, ANegativeLengthLeavesTheRowUnreadable)
{
    TraceFile trc(1);
    rawSend(partner, std::string("\xff\xff\xff\xf0", 4));
    char buf[8];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), NIEINTERN);
    EXPECT_TRUE(trc.has("NiIRead got header with length < 0"));
    rawSend(partner, framed("ok"));
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), NIEINTERN);
    EXPECT_TRUE(trc.has("NiIRead: bytes_to_read != 0"));
}

TEST_F(NiFrame, SingleReadModeStopsBehindThePrefix)
{
    unsigned char on = 1;
    ASSERT_EQ(NiSetHdlParam(h, NIH_SINGLE_READ, &on), 0);
    int v = 0;
    EXPECT_EQ(NiGetHdlParam(h, NIH_SINGLE_READ, &v), 0);
    EXPECT_EQ(v, 1);
    rawSend(partner, framed("abc"));
    char buf[8];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), NIETIMEOUT);
    EXPECT_EQ(NiReadPending(h), 3);
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "abc");
}

// Time-outs: a wait with no sockets ends with NIETIMEOUT, one with an
// invalid negative value fails.
TEST_F(NiFrame, WaitsWithoutSocketsAndInvalidTimeouts)
{
    EXPECT_EQ(NiISelect(nullptr, nullptr, nullptr, 20), NIETIMEOUT);
    EXPECT_EQ(NiISelect(nullptr, nullptr, nullptr, -2), NIEINTERN);
    char buf[4];
    int n = 0;
    EXPECT_EQ(NiRead(h, buf, sizeof buf, -3, &n), NIEINTERN);
    EXPECT_EQ(NiPeek(h, 0), NIETIMEOUT);
}

// ---- failure branches through the system-call table ----

static int writevCalls = 0;
static ssize_t writevNoBufsOnce(int fd, const struct iovec *iov, int cnt)
{
    if (writevCalls++ == 0) {
        errno = ENOBUFS;
        return -1;
    }
    return writev(fd, iov, cnt);
}

TEST_F(NiFrame, NoBuffersCutsThePartsAndTheWriteGoesOn)
{
    TraceFile trc(2);
    nip_sys.writev = writevNoBufsOnce;
    writevCalls = 0;
    std::string big(10000, 'z');
    int sent = 0;
    NI_RC rc = NiWrite(h, big.data(), (int)big.size(), 2000, &sent);
    while (rc == NIETIMEOUT)
        rc = NiWrite(h, big.data() + sent, (int)big.size() - sent, 2000, &sent);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(trc.has("NiPWrite: ENOBUFS: buffers reduced to 4/4096"));
    EXPECT_EQ(rawRecvPacket(partner), big);
}

static ssize_t recvAgain(int, void *, size_t, int)
{
    errno = EAGAIN;
    return -1;
}

// The socket is readable but recv still says EAGAIN: the read ends with a
// time-out, and the second time on the same socket an error line says so.
TEST_F(NiFrame, EagainAfterTheWaitEndsTheReadWithATimeout)
{
    TraceFile trc(2);
    rawSend(partner, framed("x"));
    ASSERT_EQ(NiPeek(h, 2000), 0);
    nip_sys.recv = recvAgain;
    char buf[4];
    int n = 0;
    nitab[h].flags |= NI_FL_BLOCK;  // wait first
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 500, &n), NIETIMEOUT);
    EXPECT_TRUE(trc.has("NiPRead: recv errno EAGAIN"));
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 500, &n), NIETIMEOUT);
    EXPECT_TRUE(trc.has("recv got EAGAIN after select multiple times"));
    NiPSysDefaults();
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 2000, &n), 0);
    EXPECT_EQ(std::string(buf, (size_t)n), "x");
}

static int writevAgainCalls = 0;
static ssize_t writevAgainOnce(int fd, const struct iovec *iov, int cnt)
{
    if (writevAgainCalls++ == 0) {
        errno = EAGAIN;
        return -1;
    }
    return writev(fd, iov, cnt);
}

static ssize_t writevAgain(int, const struct iovec *, int)
{
    errno = EAGAIN;
    return -1;
}

// A socket that keeps saying writable while the write keeps saying it would
// block: a limited write ends with a time-out instead of spinning.
TEST_F(NiFrame, AWriteThatKeepsGettingEagainDoesNotSpin)
{
    nip_sys.writev = writevAgain;
    int sent = -1;
    EXPECT_EQ(NiWrite(h, "hello", 5, 2000, &sent), NIETIMEOUT);
    EXPECT_EQ(sent, 0);
    NiPSysDefaults();
    EXPECT_EQ(NiWrite(h, "hello", 5, 2000, &sent), 0);
    EXPECT_EQ(rawRecvPacket(partner), "hello");
}

TEST_F(NiFrame, EagainAfterTheWaitMakesTheWriteWaitAgain)
{
    TraceFile trc(2);
    nip_sys.writev = writevAgainOnce;
    writevAgainCalls = 0;
    nitab[h].flags |= NI_FL_BLOCK;
    int sent = 0;
    EXPECT_EQ(NiWrite(h, "hello", 5, 2000, &sent), 0);
    EXPECT_TRUE(trc.has("NiPWrite: writev errno EAGAIN"));
    EXPECT_EQ(rawRecvPacket(partner), "hello");
}

}  // namespace
