// SNC end to end over MIT Kerberos: the GSS-API library of the system,
// loaded at run time, against a throw-away realm whose KDC runs on
// 127.0.0.1 for the whole run of this program (krbrealm.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "krbrealm.h"
#include "snctest.h"

namespace {

const char kUser[] = "p:alice@TARVEX.TEST";
const char kService[] = "p:gw/tarvex@TARVEX.TEST";
const char kOtherService[] = "p:gw2/tarvex@TARVEX.TEST";
const char kShortService[] = "p:short/tarvex@TARVEX.TEST";

// Holds the two ends of one connection in a single process: ini opens it and acc answers. Frames
// pass between them in memory, so a test can hold back, repeat or reorder them.
class SncKrb5Test : public ::testing::Test {
protected:
    SNC_HDL ini = nullptr, acc = nullptr;

    void SetUp() override
    {
        KRB_REALM_NEEDED();
        SncClearEnvironment();
        ErrClear();
        // Has to be set before SncInit, which loads the library named here.
        setenv("SNC_LIB", MIT_GSSAPI_LIB, 1);
        unsigned char avail = 0;
        ASSERT_EQ(SncInit(0, nullptr, &avail), 0);
        ASSERT_EQ(avail, 1);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early for want of a realm; SNC was then never
        // started and there is nothing to shut down.
        if (!KrbRealm::ready)
            return;
        // A null handle means that there is no session to close, as when a test stopped before
        // opening one. Open sessions are closed before SncDone.
        if (ini != nullptr) {
            EXPECT_EQ(SncSessionDone(&ini), 0);
        }
        if (acc != nullptr) {
            EXPECT_EQ(SncSessionDone(&acc), 0);
        }
        SncDone();
        SncClearEnvironment();
    }
    // authType 0: the initiator does not ask for mutual authentication.
    void Pair(const char *target, const char *acceptorName = nullptr, const char *expectedPeer = nullptr,
              unsigned authType = 1)
    {
        ASSERT_EQ(SncSessionInit(&ini), 0);
        ASSERT_EQ(SncSessionInit(&acc), 0);
        ASSERT_EQ(SncSessionInitiator(ini, authType, 0, target), 0);
        if (acceptorName != nullptr) {
            ASSERT_EQ(SncSetMyName(acc, acceptorName), 0);
        }
        // With an expected peer the acceptor takes only that name; otherwise any authenticated
        // peer will do.
        if (expectedPeer != nullptr) {
            ASSERT_EQ(SncSessionAcceptFrom(acc, 0, expectedPeer), 0);
        } else {
            ASSERT_EQ(SncSessionAcceptor(acc, 0), 0);
        }
        // The acceptor's levels are the same throughout, so tests that vary the protection do it
        // through the initiator.
        ASSERT_EQ(SncSetQOP(acc, 1, 9, 3), 0);
    }
    // Ends both sessions so that the same test can call Pair() again.
    void Done()
    {
        SncSessionDone(&ini);
        SncSessionDone(&acc);
    }
    // The frame type is the byte at offset 8; a frame too short to have one gives 99 instead of a
    // read past its end.
    static unsigned FrameType(const std::string &f) { return f.size() > 8 ? (unsigned char)f[8] : 99; }
};

TEST_F(SncKrb5Test, HandshakeAndDataBothWaysAtEachProtectionLevel)
{
    const std::string canary = "CANARY-4711-kerberos-payload";
    // Collects the trace of all three rounds, which is searched for the payload at the end.
    SncTrace trc(5);
    for (unsigned q = 1; q <= 3; q++) {
        Pair(kService);
        ASSERT_EQ(SncSetQOP(ini, q, 9, q), 0);
        SncSendResult r = SncSend(ini, acc, canary);
        ASSERT_EQ(r.rc, 0) << q << " " << ErrField(ERR_FLD_ERROR);
        EXPECT_EQ(r.received, canary);
        // No separate handshake is needed: the first send carries it out, so the token exchange
        // comes before the data frame.
        ASSERT_GE(r.frames.size(), 3u);
        EXPECT_EQ(FrameType(r.frames[0]), (unsigned)FR_INIT);
        EXPECT_EQ(FrameType(r.frames[1]), (unsigned)FR_ACCEPT);
        // The data frame types are consecutive: level 1 gives FR_DATA_OPEN and level 3 gives
        // FR_DATA_OPEN + 2.
        EXPECT_EQ(FrameType(r.frames.back()), FR_DATA_OPEN + q - 1);
        // Only level 3 encrypts; at levels 1 and 2 the payload stands readable in the frame.
        EXPECT_EQ(r.frames.back().find(canary) != std::string::npos, q < 3) << q;
        SncSendResult back = SncSend(acc, ini, "answer " + canary);
        ASSERT_EQ(back.rc, 0);
        EXPECT_EQ(back.received, "answer " + canary);
        // Each side reports the authenticated name of the other: the acceptor sees the user, and
        // the initiator sees the service.
        char *peer = nullptr;
        ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
        EXPECT_STREQ(peer, kUser);
        ASSERT_EQ(SncGetPeerName(ini, &peer), 0);
        EXPECT_STREQ(peer, kService);
        EXPECT_EQ(SncQueryProtection(acc, 3), 1);
        Done();
    }
    std::string t = trc.text();
    // Shows that the trace did record something; without this the two searches below would pass on
    // an empty trace.
    EXPECT_NE(t.find("SncProcessInput()==SAP_O_K"), std::string::npos);
    EXPECT_EQ(t.find("CANARY"), std::string::npos);
    // The payload must not appear as a hex dump either.
    EXPECT_EQ(t.find(Hex("CANARY-4")), std::string::npos);
}

TEST_F(SncKrb5Test, AReplayedFrameIsRefused)
{
    for (unsigned q = 2; q <= 3; q++) {
        Pair(kService);
        ASSERT_EQ(SncSetQOP(ini, q, 9, q), 0);
        SncSendResult first = SncSend(ini, acc, "pay 100");
        ASSERT_EQ(first.rc, 0);
        ASSERT_EQ(first.received, "pay 100");
        // Clears the error information so that the fields read below stem from the replay.
        ErrClear();
        // Feeds the same data frame in again, byte for byte. Its checksum or encryption is still
        // valid, so only the sequence check of the context can refuse it.
        SncInResult again = SncIn(acc, first.frames.back());
        EXPECT_EQ(again.rc, SNCERR_GSSAPI) << q;
        EXPECT_TRUE(again.data.empty());
        // Level 2 carries a separate checksum and level 3 a wrapped message, so the refusal comes
        // from a different GSS-API call.
        EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), q == 2 ? "gss_verify_mic" : "gss_unwrap");
        // The session itself goes on.
        EXPECT_EQ(SncSend(ini, acc, "pay 5").received, "pay 5");
        Done();
    }
}

TEST_F(SncKrb5Test, ExportedContextsCarryOnAfterImport)
{
    Pair(kService);
    ASSERT_EQ(SncSend(ini, acc, "before").rc, 0);
    void *ctx = nullptr;
    unsigned len = 0;
    // Preset to 1 so that the 0 expected below must come from the call.
    unsigned char fix = 1;
    ASSERT_EQ(SncExportContext(&acc, &ctx, &len, &fix), 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(fix, 0);
    // The imported session takes the place of the exported one in the same handle, so the sends
    // below need no change.
    ASSERT_EQ(SncImportContext(ctx, len, &acc), 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(SncSend(ini, acc, "to the imported acceptor").received, "to the imported acceptor");
    EXPECT_EQ(SncSend(acc, ini, "from it").received, "from it");
    // Moves the other end as well; from here on both sides run on imported contexts.
    ASSERT_EQ(SncExportContext(&ini, &ctx, &len, &fix), 0);
    ASSERT_EQ(SncImportContext(ctx, len, &ini), 0);
    EXPECT_EQ(SncSend(ini, acc, "both moved").received, "both moved");
    char *peer = nullptr;
    // The peer's name has to travel with the exported context, as no new handshake takes place.
    ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
    EXPECT_STREQ(peer, kUser);
}

TEST_F(SncKrb5Test, AWrongExpectedPeerIsRefused)
{
    // The acceptor expects bob, but the credentials are alice's. The handshake itself is valid, so
    // the refusal comes from comparing the names, on the acceptor's side.
    Pair(kService, nullptr, "p:bob@TARVEX.TEST");
    SncSendResult r = SncSend(ini, acc, "x");
    EXPECT_EQ(r.rc, SNCERR_AUTH_MISMATCH);
    EXPECT_EQ(r.failed, acc);
    EXPECT_TRUE(r.received.empty());
    char *peer = nullptr;
    // A refused peer's name must not be handed out as an authenticated one.
    EXPECT_EQ(SncGetPeerName(acc, &peer), SNCERR_NOT_AVAIL);
    Done();
    // The right one passes.
    Pair(kService, nullptr, kUser);
    EXPECT_EQ(SncSend(ini, acc, "x").received, "x");
}

TEST_F(SncKrb5Test, AWrongTargetIsAnsweredWithAnErrorFrame)
{
    // The initiator asks for gw2 while the acceptor answers as gw, so the token is made out to the
    // wrong service.
    Pair(kOtherService, kService);
    SncSendResult r = SncSend(ini, acc, "x");
    EXPECT_EQ(r.rc, SNCERR_WRONG_TARGET);
    // The acceptor replies with a frame instead of failing silently, so the error surfaces at the
    // initiator when it reads that frame.
    EXPECT_EQ(r.failed, ini);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(FrameType(r.frames[1]), (unsigned)FR_ERROR);
    // The acceptor's claim is reported in the error information only.
    EXPECT_NE(ErrField(ERR_FLD_ERROR).find("answer from=\"p:gw/tarvex@TARVEX.TEST\""), std::string::npos)
        << ErrField(ERR_FLD_ERROR);
    char *peer = nullptr;
    // The name in the error frame is not authenticated, so it must not turn into a peer name.
    EXPECT_EQ(SncGetPeerName(ini, &peer), SNCERR_NOT_AVAIL);
}

TEST_F(SncKrb5Test, RefreshWithAShortServiceTicket)
{
    Pair(kShortService);
    SncSendResult r = SncSend(ini, acc, "first");
    ASSERT_EQ(r.rc, 0) << ErrField(ERR_FLD_ERROR);
    // The ticket lives five minutes: below the watermark of 600 s the
    // session refreshes at half its lifetime.
    EXPECT_GT(ini->refresh_watermark, 0);
    // Half of five minutes is 150 s; the ticket may already have aged a little, which makes this
    // an upper limit.
    EXPECT_LE(ini->refresh_watermark, 150);
    // Bring the refresh point forward instead of waiting for it.
    ini->refresh_watermark = 21600;
    // The watermark now lies far above the remaining 300 s at most, so this send starts a refresh
    // at once and delivers its data afterwards.
    r = SncSend(ini, acc, "after the initiator's refresh");
    ASSERT_EQ(r.rc, 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(r.received, "after the initiator's refresh");
    EXPECT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT, FR_ACCEPT, FR_DATA_WRAP}));
    // Bit 0 of byte 23 is set in the INIT frame of a refresh.
    EXPECT_EQ((unsigned char)r.frames[0][23] & 1, 1);
    acc->refresh_watermark = 21600;
    r = SncSend(acc, ini, "after the acceptor's refresh");
    ASSERT_EQ(r.rc, 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(r.received, "after the acceptor's refresh");
    // In GSS-API only the initiator can open a context, so the acceptor has to ask for it with
    // FR_INIT_REQ. The frames then alternate between the two sides, and FR_INIT_ACK gives the turn
    // back to the acceptor, which still has its data to send.
    EXPECT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT_REQ, FR_INIT, FR_ACCEPT, FR_INIT_ACK, FR_DATA_WRAP}));
    char *peer = nullptr;
    // The peer's name must be the same after two changes of context.
    ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
    EXPECT_STREQ(peer, kUser);
}

TEST_F(SncKrb5Test, DataInFlightWhenARefreshStartsIsDelivered)
{
    // Each Kerberos context has keys of its own: a frame can be read only
    // with the context that protected it, the one the refresh replaces.
    auto bounce = [](SNC_HDL from, SNC_HDL to, std::string frame) {
        // Passes each reply to the other side until one of them has nothing more to send, and
        // stops at the first error.
        SNC_HDL side = to, other = from;
        while (!frame.empty()) {
            SncInResult in = SncIn(side, frame);
            if (in.rc != 0)
                return in.rc;
            frame = in.back;
            std::swap(side, other);
        }
        return 0;
    };
    // Runs once for each side starting the refresh, since the two begin with different frames.
    for (bool acceptorAsks : {true, false}) {
        Pair(kShortService);
        ASSERT_EQ(SncSend(ini, acc, "first").rc, 0) << ErrField(ERR_FLD_ERROR);
        SNC_HDL refresher = acceptorAsks ? acc : ini, sender = acceptorAsks ? ini : acc;
        // Protected now but delivered only after the refresh has started.
        SncOutResult inFlight = SncOut(sender, "protected with the old context");
        ASSERT_EQ(inFlight.rc, 0);
        ASSERT_TRUE(inFlight.done);
        refresher->refresh_watermark = 21600;  // the refresh point, brought forward
        SncOutResult start = SncOut(refresher, "after the refresh");
        ASSERT_EQ(start.rc, 0) << ErrField(ERR_FLD_ERROR);
        // The output is a handshake frame and not the data, so the caller has to send the text
        // again once the refresh is complete.
        EXPECT_FALSE(start.done);
        EXPECT_EQ(FrameType(start.frame), acceptorAsks ? (unsigned)FR_INIT_REQ : (unsigned)FR_INIT);
        // The refresher is in the middle of its handshake here and must still read with the old
        // context.
        SncInResult in = SncIn(refresher, inFlight.frame);
        EXPECT_EQ(in.rc, 0) << acceptorAsks << " " << ErrField(ERR_FLD_ERROR);
        EXPECT_EQ(in.data, "protected with the old context") << acceptorAsks;
        ASSERT_EQ(bounce(refresher, sender, start.frame), 0) << ErrField(ERR_FLD_ERROR);
        // Both sides have to be back in the established state before data can flow under the new
        // context.
        EXPECT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED);
        EXPECT_EQ(acc->state, (uint32_t)SNC_STATE_ESTABLISHED);
        EXPECT_EQ(SncSend(refresher, sender, "after the refresh").received, "after the refresh") << acceptorAsks;
        EXPECT_EQ(SncSend(sender, refresher, "and back").received, "and back") << acceptorAsks;
        Done();
    }
}

TEST_F(SncKrb5Test, RefreshWithoutMutualAuthentication)
{
    // Without mutual authentication the initiator's new context stands on
    // its own token. The acceptor's frames protected before that token
    // reached it can be read only with the keys of the context it replaces.
    Pair(kShortService, nullptr, nullptr, 0);
    SncSendResult r = SncSend(ini, acc, "first");
    ASSERT_EQ(r.rc, 0) << ErrField(ERR_FLD_ERROR);
    // The acceptor's answer is FR_ACCEPT_ACK here and not FR_ACCEPT, as it has no token to prove
    // itself with.
    EXPECT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT, FR_ACCEPT_ACK, FR_DATA_WRAP}));
    // Two frames are held back: the first is delivered before the acceptor has seen the new token,
    // the second after the initiator has already sent data under the new context.
    SncOutResult old1 = SncOut(acc, "old one");
    SncOutResult old2 = SncOut(acc, "old two");
    ASSERT_EQ(old2.rc, 0);
    ini->refresh_watermark = 21600;  // the refresh point, brought forward
    SncOutResult init = SncOut(ini, "after the initiator's refresh");
    ASSERT_EQ(init.rc, 0) << ErrField(ERR_FLD_ERROR);
    ASSERT_EQ(FrameType(init.frame), (unsigned)FR_INIT);
    EXPECT_EQ((unsigned char)init.frame[23] & 1, 1);
    SncInResult in = SncIn(ini, old1.frame);
    EXPECT_EQ(in.rc, 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(in.data, "old one");
    // The acceptor changes to the new context here. Its acknowledgement is kept back until further
    // down, to stretch the time in which both contexts are in use.
    SncInResult ack = SncIn(acc, init.frame);
    ASSERT_EQ(ack.rc, 0) << ErrField(ERR_FLD_ERROR);
    ASSERT_EQ(FrameType(ack.back), (unsigned)FR_ACCEPT_ACK);
    SncOutResult mine = SncOut(ini, "after the initiator's refresh");
    // The initiator does not wait for the acknowledgement: its context was complete with its own
    // token, so it can send data at once.
    ASSERT_TRUE(mine.done);
    EXPECT_EQ(SncIn(acc, mine.frame).data, "after the initiator's refresh");
    in = SncIn(ini, old2.frame);
    // The old context must outlive the initiator's first use of the new one, because the
    // acknowledgement has not arrived yet.
    EXPECT_EQ(in.rc, 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(in.data, "old two");
    // Only now does the initiator learn that the acceptor has changed over; what the acceptor
    // sends next uses the new keys.
    ASSERT_EQ(SncIn(ini, ack.back).rc, 0);
    EXPECT_EQ(SncSend(acc, ini, "under the new keys").received, "under the new keys");
    // A refresh the acceptor asks for.
    acc->refresh_watermark = 21600;
    r = SncSend(acc, ini, "after the acceptor's refresh");
    ASSERT_EQ(r.rc, 0) << ErrField(ERR_FLD_ERROR);
    EXPECT_EQ(r.received, "after the acceptor's refresh");
    // Two frames fewer than with mutual authentication: the acceptor's context is complete once
    // FR_INIT arrives, so its data can follow directly.
    EXPECT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT_REQ, FR_INIT, FR_DATA_WRAP}));
    EXPECT_EQ(SncSend(ini, acc, "and back").received, "and back");
    char *peer = nullptr;
    ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
    EXPECT_STREQ(peer, kUser);
}

TEST_F(SncKrb5Test, NamesAndAclKeys)
{
    void *key = nullptr;
    unsigned len = 0;
    ASSERT_EQ(SncNameToAclKey(kUser, &key, &len), 0) << ErrField(ERR_FLD_ERROR);
    // Mechanism number 2, then the exported name token of RFC 2743 for a
    // Kerberos 5 principal.
    const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
    // After the mechanism number come the token mark 04 01, a two-byte length for the identifier
    // (11), the identifier, a four-byte length for the name (17) and the name itself, 38 bytes in
    // all. The lengths are written as zero bytes plus a single char, which is enough for values
    // this small.
    std::string want = std::string("\x00\x02\x04\x01\x00", 5) + (char)oid.size() + oid +
                       std::string("\x00\x00\x00", 3) + (char)strlen("alice@TARVEX.TEST") + "alice@TARVEX.TEST";
    EXPECT_EQ(Hex(Bytes(key, len)), Hex(want));
    char *name = nullptr;
    // Starts from the key built by hand and not from the returned one, so an error shared by both
    // directions cannot hide.
    ASSERT_EQ(SncAclKeyToName(want.data(), (unsigned)want.size(), &name), 0);
    EXPECT_STREQ(name, kUser);
    // Quoted, with the mechanism named and the realm left to the library.
    ASSERT_EQ(SncNameToAclKey(" 'p/krb5:alice' ", &key, &len), 0);
    EXPECT_EQ(Hex(Bytes(key, len)), Hex(want));
    char *me = nullptr;
    ASSERT_EQ(SncGetMyName(nullptr, &me), 0);
    EXPECT_STREQ(me, kUser);  // from the default initiating credentials
}

}  // namespace
