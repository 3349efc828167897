// SNC sessions against the stub GSS-API library: handshake and data at each
// quality of protection, refused replays, wrap failures and expiry, peer
// names, refresh, export and import, and what the traces never show.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "snctest.h"

namespace {

// The initiator asks for kTarget, and the acceptor reports kUser as its authenticated peer,
// although no test sets that name on a session: it comes with the stub's own credentials. The "p:"
// prefix is part of a valid name; the same user name without it is refused with
// SNCERR_BAD_NT_PREFIX below.
const char kTarget[] = "p:gw@STUB.TEST";
const char kUser[] = "p:stubuser@STUB.TEST";

// Start loads the stub and SNC, Pair or Established builds the sessions ini and acc, and TearDown
// releases what is left and checks that the stub holds no objects. The tests end and rebuild
// sessions in these same two members, relying on SncSessionDone to null the handle; a stale handle
// would make TearDown release a session twice.
class SncSessionTest : public ::testing::Test {
protected:
    StubGss *stub = nullptr;
    SNC_HDL ini = nullptr, acc = nullptr;
    long baseline = 0;  // the library's own objects while SNC runs (its mechanism list)

    // Takes the library path as a parameter so that a derived fixture can run the same set-up over
    // another stub. The assertions leave Start on failure, and gtest then skips the test body but
    // still runs TearDown.
    void Start(const char *lib)
    {
        SncClearEnvironment();
        ErrClear();
        // Opened before SncInit and deleted after SncDone, so the stub stays mapped while SNC
        // loads and unloads it. Its switches and its count of live objects would otherwise start
        // afresh with each load.
        stub = new StubGss(lib);
        setenv("SNC_LIB", lib, 1);
        unsigned char avail = 0;
        ASSERT_EQ(SncInit(0, nullptr, &avail), 0);
        ASSERT_EQ(avail, 1);
        // Read after SncInit and before the first session, so it counts just what SNC itself
        // holds. Tests compare against it while SNC runs; after SncDone the count has to reach 0
        // instead.
        baseline = stub->get("live");
    }
    void SetUp() override { Start(STUBGSS_FULL); }
    // The order matters: sessions go first because their contexts need the loaded library, SncDone
    // then gives up SNC's own objects, and the live count is read last, while the stub is still
    // open to answer. Deleting the stub also sends "reset", so a switch left on by a test does not
    // reach the next one.
    void TearDown() override
    {
        if (ini != nullptr) {
            EXPECT_EQ(SncSessionDone(&ini), 0);
        }
        if (acc != nullptr) {
            EXPECT_EQ(SncSessionDone(&acc), 0);
        }
        SncDone();
        EXPECT_EQ(stub->get("live"), 0) << "GSS-API objects left unreleased";
        delete stub;
        SncClearEnvironment();
        ErrClear();
    }
    // An initiator towards kTarget and an acceptor, neither started talking;
    // the initiator asks for mutual authentication unless authType is 0.
    void Pair(const char *target = kTarget, unsigned authType = 1)
    {
        ASSERT_EQ(SncSessionInit(&ini), 0);
        ASSERT_EQ(SncSessionInit(&acc), 0);
        ASSERT_EQ(SncSessionInitiator(ini, authType, 0, target), 0);
        ASSERT_EQ(SncSessionAcceptor(acc, 0), 0);
    }
    // Runs the handshake alone. SncSend with empty data takes two rounds: the first carries the
    // tokens, the second finds the session done and emits no frame. So no data frame has reached
    // the acceptor yet, its level in use is still the 3 set here, and its minimum of 1 lets it
    // take data at any level the test picks.
    void Established(unsigned qop = 3, unsigned authType = 1)
    {
        Pair(kTarget, authType);
        ASSERT_EQ(SncSetQOP(ini, 1, 9, qop), 0);
        ASSERT_EQ(SncSetQOP(acc, 1, 9, 3), 0);
        SncSendResult r = SncSend(ini, acc, "");
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED);
        ASSERT_EQ(acc->state, (uint32_t)SNC_STATE_ESTABLISHED);
    }
    // Reads the type byte that follows the eight bytes "SNCFRAME". A frame too short to have one,
    // such as an empty string, gives 99, the same stand-by value FrameTypes uses, so a missing
    // frame fails a comparison instead of reading out of bounds.
    static unsigned FrameType(const std::string &f) { return f.size() > 8 ? (unsigned char)f[8] : 99; }
};

TEST_F(SncSessionTest, HandshakeAndDataBothWaysAtEachProtectionLevel)
{
    for (unsigned q = 1; q <= 3; q++) {
        Pair();
        // Minimum and level in use are both q, so the initiator sends at exactly q. The acceptor
        // keeps minimum 1 and starts at 3, which makes the later check that it moved to q
        // meaningful for q 1 and 2.
        ASSERT_EQ(SncSetQOP(ini, q, 9, q), 0);
        ASSERT_EQ(SncSetQOP(acc, 1, 9, 3), 0);
        SncSendResult r = SncSend(ini, acc, "hello acceptor");
        ASSERT_EQ(r.rc, 0) << q;
        EXPECT_EQ(r.received, "hello acceptor");
        // Round one of SncSend carries the INIT and brings back the ACCEPT, but the data was not
        // taken. Round two offers it again and sends it as the third frame, whose type follows
        // from the level: q 2 gives FR_DATA_OPEN + 1, which is FR_DATA_MIC, and q 3 gives
        // FR_DATA_WRAP. The sum holds as long as the three data types are numbered consecutively.
        ASSERT_EQ(r.frames.size(), 3u);
        EXPECT_EQ(FrameType(r.frames[0]), (unsigned)FR_INIT);
        EXPECT_EQ(FrameType(r.frames[1]), (unsigned)FR_ACCEPT);
        EXPECT_EQ(FrameType(r.frames[2]), FR_DATA_OPEN + q - 1);
        // Privacy hides the data; the other levels carry it as it is.
        EXPECT_EQ(r.frames[2].find("hello acceptor") != std::string::npos, q < 3) << q;
        SncSendResult back = SncSend(acc, ini, "hello initiator");
        ASSERT_EQ(back.rc, 0);
        EXPECT_EQ(back.received, "hello initiator");
        // The acceptor is established by the time the initiator's data arrives, so its answer
        // needs a single round and no further token.
        ASSERT_EQ(back.frames.size(), 1u);
        EXPECT_EQ(FrameType(back.frames[0]), FR_DATA_OPEN + q - 1);
        unsigned min, max, use, last;
        ASSERT_EQ(SncGetQOP(acc, &min, &max, &use, &last), 0);
        EXPECT_EQ(last, q);
        EXPECT_EQ(use, q);  // the acceptor follows what it received
        char *peer = nullptr;
        ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
        EXPECT_STREQ(peer, kUser);
        ASSERT_EQ(SncGetPeerName(ini, &peer), 0);
        EXPECT_STREQ(peer, kTarget);
        EXPECT_EQ(SncSessionDone(&ini), 0);
        EXPECT_EQ(SncSessionDone(&acc), 0);
        // Compared with the baseline rather than 0 because SNC is still running. Checking inside
        // the loop ties a leaked context or name to the level that caused it.
        EXPECT_EQ(stub->get("live"), baseline) << q;
    }
}

TEST_F(SncSessionTest, ReplayedOldAndGapTokensAreRefused)
{
    // Starts at level 2 because the refusal is expected to come from a GSS-API call:
    // gss_verify_mic for signed data, gss_unwrap for encrypted data.
    for (unsigned q = 2; q <= 3; q++) {
        Established(q);
        SncSendResult one = SncSend(ini, acc, "one");
        SncSendResult two = SncSend(ini, acc, "two");
        ASSERT_EQ(one.rc, 0);
        ASSERT_EQ(two.rc, 0);
        // Both sends ran on an established session, so frames[0] is the data frame itself. Frame
        // two is the last one the acceptor read, frame one lies before it, which gives a repeat of
        // the newest token and one from further back.
        struct Case {
            const char *what;
            std::string frame;
        } cases[] = {{"duplicate", two.frames[0]}, {"old", one.frames[0]}};
        for (const Case &c : cases) {
            // Clears the previous failure, so the system call field checked below can only come
            // from this frame.
            ErrClear();
            SncInResult in = SncIn(acc, c.frame);
            EXPECT_EQ(in.rc, SNCERR_GSSAPI) << q << " " << c.what;
            EXPECT_TRUE(in.data.empty()) << c.what;
            EXPECT_EQ(ErrField(ERR_FLD_SYSCALL), q == 2 ? "gss_verify_mic" : "gss_unwrap");
        }
        // A frame that skips one: the gap is reported, the data not delivered.
        SncOutResult skipped = SncOut(ini, "three");
        // The frame in skipped is made but not delivered, which uses up a place in the initiator's
        // token sequence; four then arrives one ahead of what the acceptor expects. The code is
        // again SNCERR_GSSAPI and not SNCERR_DEAD: a refused token does not end the session.
        SncOutResult four = SncOut(ini, "four");
        ASSERT_EQ(skipped.rc, 0);
        SncInResult in = SncIn(acc, four.frame);
        EXPECT_EQ(in.rc, SNCERR_GSSAPI);
        EXPECT_TRUE(in.data.empty());
        EXPECT_EQ(SncSessionDone(&ini), 0);
        EXPECT_EQ(SncSessionDone(&acc), 0);
    }
}

TEST_F(SncSessionTest, OutputBeforeAndAfterTheHandshake)
{
    // With SNC on in the process, a session that was never started has no
    // protection to offer, and no data passes it in the clear.
    SNC_HDL plain = nullptr;
    ASSERT_EQ(SncSessionInit(&plain), 0);
    SncOutResult o = SncOut(plain, "as is");
    EXPECT_EQ(o.rc, SNCERR_INTERNAL);
    EXPECT_FALSE(o.done);
    EXPECT_TRUE(o.frame.empty());
    SncInResult i = SncIn(plain, "as is too");
    EXPECT_EQ(i.rc, SNCERR_INVALID_FRAME);
    EXPECT_TRUE(i.data.empty());
    EXPECT_EQ(SncSessionDone(&plain), 0);

    // The handshake is driven call by call here, because SncSend would hide the steps in between.
    // While the session is not established, output returns the token with done false, meaning the
    // caller still owns the data and has to offer it again.
    Pair();
    o = SncOut(ini, "0123456789");
    EXPECT_EQ(o.rc, 0);
    EXPECT_FALSE(o.done);
    EXPECT_EQ(FrameType(o.frame), (unsigned)FR_INIT);
    SncInResult a = SncIn(acc, o.frame);
    ASSERT_EQ(a.rc, 0);
    SncInResult b = SncIn(ini, a.back);
    ASSERT_EQ(b.rc, 0);
    EXPECT_TRUE(b.back.empty());
    // Empty data on an established session reports done without a frame. SncSend depends on this
    // to end a send that was only meant to run the handshake; a frame here would put an empty data
    // message on the wire.
    o = SncOut(ini, "");
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.done);
    EXPECT_TRUE(o.frame.empty());
    o = SncOut(ini, "0123456789");
    EXPECT_TRUE(o.done);
    EXPECT_EQ(SncIn(acc, o.frame).data, "0123456789");
}

TEST_F(SncSessionTest, AStartThatFailedNeverPassesDataInTheClear)
{
    // Each row makes a start fail for another reason. Rows with a stubKey fail inside the GSS-API
    // library, the others in SNC's own checks of the arguments. The last row starts an acceptor
    // through SncSessionAcceptFrom, which takes no authentication type, so its authType goes
    // unused.
    struct Case {
        const char *what;
        bool initiator;
        const char *stubKey;  // a fault of the library, or null
        int authType;
        const char *name;     // target, or the peer the acceptor expects
        int rc;
    } cases[] = {
        {"expired credentials", true, "cred_expired", 1, kTarget, SNCERR_GSSAPI},
        {"no credentials", true, "no_cred", 1, kTarget, SNCERR_GSSAPI},
        {"bad authentication type", true, nullptr, 2, kTarget, SNCERR_FUNC_ARGS},
        {"empty target", true, nullptr, 1, "", SNCERR_FUNC_ARGS},
        {"target of an unknown mechanism", true, nullptr, 1, "p/secude:gw", SNCERR_UNKNOWN_MECH},
        {"expected peer without a name type", false, nullptr, 0, "stubuser@STUB.TEST", SNCERR_BAD_NT_PREFIX},
    };
    for (const Case &c : cases) {
        SNC_HDL h = nullptr;
        ASSERT_EQ(SncSessionInit(&h), 0);
        // The fault is on only around the start call. What the session refuses afterwards is
        // therefore due to the state it kept, not to a library that is still failing.
        if (c.stubKey != nullptr)
            stub->set(c.stubKey, 1);
        int rc = c.initiator ? SncSessionInitiator(h, c.authType, 0, c.name) : SncSessionAcceptFrom(h, 0, c.name);
        if (c.stubKey != nullptr)
            stub->set(c.stubKey, 0);
        // The start reports its own cause, and the session moves to SNC_STATE_ERROR. From then on
        // output answers SNCERR_DEAD whatever the first cause was.
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(h->state, (uint32_t)SNC_STATE_ERROR) << c.what;
        // Whatever the caller does next, nothing goes out or comes in
        // unprotected, and nothing reports success.
        SncOutResult o = SncOut(h, "payload in the clear");
        EXPECT_EQ(o.rc, SNCERR_DEAD) << c.what;
        EXPECT_FALSE(o.done) << c.what;
        EXPECT_TRUE(o.frame.empty()) << c.what;
        // This text is not an SNC frame, so input may fail on its format or on the session's
        // state. The test therefore asks for a failure without data and leaves the code open.
        SncInResult in = SncIn(h, "payload in the clear");
        EXPECT_NE(in.rc, 0) << c.what;
        EXPECT_TRUE(in.data.empty()) << c.what;
        // Nor does a second start revive it.
        EXPECT_EQ(SncSessionInitiator(h, 1, 0, kTarget), SNCERR_SESSION_ACTIVE) << c.what;
        EXPECT_EQ(SncSessionAcceptor(h, 0), SNCERR_SESSION_ACTIVE) << c.what;
        EXPECT_EQ(SncSessionDone(&h), 0);
    }
    // Failed starts have to give back the names and credentials they had already acquired. The
    // count is checked here after all rows, with SNC still loaded.
    EXPECT_EQ(stub->get("live"), baseline);
}

TEST_F(SncSessionTest, ProtectionFailuresAreErrors)
{
    // Each row turns on one stub fault at one protection level; atReceiver tells whether the
    // sender's output or the receiver's input must notice it. The same wrap_fail key appears twice
    // because the level decides which text is reported: privacy at 3, integrity at 2.
    struct Case {
        const char *key;
        unsigned qop;
        bool atReceiver;
        int rc;
        const char *text;
    } cases[] = {
        {"wrap_fail", 3, false, SNCERR_GSSAPI, "Privacy protection of data failed"},
        {"wrap_fail", 2, false, SNCERR_GSSAPI, "Integrity protection of data failed"},
        {"conf_off", 3, false, SNCERR_GSSAPI, "Privacy protection refused? (*conf_state==FALSE)!"},
        {"unwrap_conf_off", 3, true, SNCERR_GSSAPI, "Privacy violation?? (*conf_state==FALSE)!"},
        {"unwrap_grow", 3, true, SNCERR_GSSAPI, "unexpected data growth when unwrapping"},
    };
    for (const Case &c : cases) {
        Established(c.qop);
        // Turned on after the handshake, so only the data call meets the fault. It is turned off
        // at the end of the round, before the next Established.
        stub->set(c.key, 1);
        ErrClear();
        SncOutResult o = SncOut(ini, "secret data");
        if (!c.atReceiver) {
            EXPECT_EQ(o.rc, c.rc) << c.key;
            EXPECT_TRUE(o.frame.empty());
            EXPECT_FALSE(o.done);
        } else {
            // The sender cannot notice this kind of fault, so its call succeeds and the frame is
            // delivered to show that the receiver withholds the data.
            ASSERT_EQ(o.rc, 0) << c.key;
            SncInResult in = SncIn(acc, o.frame);
            EXPECT_EQ(in.rc, c.rc) << c.key;
            EXPECT_TRUE(in.data.empty()) << c.key;
        }
        SNC_ERROR_INFO info;
        SNC_HDL failed = c.atReceiver ? acc : ini;
        ASSERT_EQ(SncErrorInformation(failed, c.rc, &info), 0) << c.key;
        EXPECT_STREQ(info.err_text, c.text) << c.key;
        EXPECT_NE(ErrField(ERR_FLD_ERROR).find(c.text), std::string::npos) << ErrField(ERR_FLD_ERROR);
        // The details are kept for the code the session actually failed with. Asking with another
        // code gives SNCERR_NOT_AVAIL and an emptied text, so a caller does not read the
        // explanation of a different error.
        EXPECT_EQ(SncErrorInformation(failed, SNCERR_DEAD, &info), SNCERR_NOT_AVAIL);
        EXPECT_STREQ(info.err_text, "");
        stub->set(c.key, 0);
        EXPECT_EQ(SncSessionDone(&ini), 0);
        EXPECT_EQ(SncSessionDone(&acc), 0);
    }
}

TEST_F(SncSessionTest, ExpiredContexts)
{
    Established(3);
    // A lifetime of 0 set after the handshake makes an existing context expire under the
    // initiator. The value stays 0 for the second half of the test, where the new context is
    // already expired when the acceptor obtains it.
    stub->set("ctx_time", 0);
    SncOutResult o = SncOut(ini, "late");
    EXPECT_EQ(o.rc, SNCERR_CONTEXT_EXPIRED);
    EXPECT_EQ(SncSessionDone(&ini), 0);
    EXPECT_EQ(SncSessionDone(&acc), 0);
    // Expired at birth: the handshake fails and the session is over.
    Pair();
    SncSendResult r = SncSend(ini, acc, "x");
    EXPECT_EQ(r.rc, SNCERR_CONTEXT_EXPIRED);
    EXPECT_EQ(acc->state, (uint32_t)SNC_STATE_ERROR);
    EXPECT_EQ(SncOut(acc, "y").rc, SNCERR_DEAD);
}

TEST_F(SncSessionTest, ContextsWithoutTheDemandedProtection)
{
    // The stub now grants integrity and mutual authentication but leaves out GSS_C_CONF_FLAG, so a
    // context can serve level 2 at best. It is set before the handshake because that is when the
    // flags of a context are returned.
    stub->set("ret_flags", GSS_C_INTEG_FLAG | GSS_C_MUTUAL_FLAG);
    Pair();
    // A minimum of 3 demands privacy, which this context lacks. The acceptor has to end the
    // handshake rather than settle for integrity, and since it is the side that insisted, the
    // failure shows there.
    ASSERT_EQ(SncSetQOP(acc, 3, 3, 3), 0);
    SncSendResult r = SncSend(ini, acc, "x");
    EXPECT_EQ(r.rc, SNCERR_MISSING_FEATURE);
    EXPECT_EQ(r.failed, acc);
    EXPECT_EQ(acc->state, (uint32_t)SNC_STATE_ERROR);
}

TEST_F(SncSessionTest, PeerNamesOnlyOnceAuthenticated)
{
    Pair();
    char *peer = nullptr;
    void *key = nullptr;
    unsigned len = 0;
    // SNCERR_TRY_LATER says that the name may still come once the handshake is over. A session
    // that ended in an error answers SNCERR_NOT_AVAIL instead, as the wrong-target test shows.
    EXPECT_EQ(SncGetPeerName(ini, &peer), SNCERR_TRY_LATER);
    EXPECT_EQ(SncGetPeerName(acc, &peer), SNCERR_TRY_LATER);
    EXPECT_EQ(SncGetPeerAclKey(ini, &key, &len), SNCERR_TRY_LATER);
    EXPECT_EQ(SncGetPeerName(nullptr, &peer), SNCERR_BAD_SNC_HDL);
    SncOutResult o = SncOut(ini, "x");
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(SncGetPeerName(ini, &peer), SNCERR_TRY_LATER);  // the INIT is out, nothing proven yet
    SncInResult a = SncIn(acc, o.frame);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(SncIn(ini, a.back).rc, 0);
    // The key the acceptor derives from the authenticated peer must match, byte for byte, the key
    // made from the printable name. An access list filled with SncNameToAclKey can only match a
    // peer if that holds.
    ASSERT_EQ(SncGetPeerAclKey(acc, &key, &len), 0);
    void *want = nullptr;
    unsigned wantLen = 0;
    ASSERT_EQ(SncNameToAclKey(kUser, &want, &wantLen), 0);
    EXPECT_EQ(Bytes(key, len), Bytes(want, wantLen));
}

TEST_F(SncSessionTest, AWrongTargetIsToldByAnErrorFrameThatNamesNoPeer)
{
    ASSERT_EQ(SncSessionInit(&acc), 0);
    // Given before the start, since an active session refuses a new name with SNCERR_NOT_AVAIL.
    // Naming itself kTarget is what lets the acceptor see that the token was meant for someone
    // else.
    ASSERT_EQ(SncSetMyName(acc, kTarget), 0);
    ASSERT_EQ(SncSessionAcceptor(acc, 0), 0);
    ASSERT_EQ(SncSessionInit(&ini), 0);
    ASSERT_EQ(SncSessionInitiator(ini, 1, 0, "p:other@STUB.TEST"), 0);
    ErrClear();
    SncSendResult r = SncSend(ini, acc, "x");
    EXPECT_EQ(r.rc, SNCERR_WRONG_TARGET);
    // For the acceptor the misdirected token is no failure of its own: its input returns 0 with an
    // ERROR frame as the answer. The initiator fails when it reads that frame, so the transcript
    // holds two frames and the acceptor stays in SNC_STATE_DO_ACCEPT.
    EXPECT_EQ(r.failed, ini);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(FrameType(r.frames[1]), (unsigned)FR_ERROR);
    EXPECT_EQ(acc->state, (uint32_t)SNC_STATE_DO_ACCEPT);
    EXPECT_EQ(ini->state, (uint32_t)SNC_STATE_ERROR);
    // The acceptor's claim stays in the error information; the peer name is
    // what the initiator asked for and is not reported.
    EXPECT_NE(ErrField(ERR_FLD_ERROR).find("answer from=\"p:gw@STUB.TEST\""), std::string::npos)
        << ErrField(ERR_FLD_ERROR);
    char *peer = nullptr;
    EXPECT_EQ(SncGetPeerName(ini, &peer), SNCERR_NOT_AVAIL);
    // The requested name is still in the descriptor, but the getter refuses it because nobody
    // proved it. Code that reads peername directly gets a name that may be unauthenticated.
    EXPECT_STREQ(ini->peername.pr_name, "p:other@STUB.TEST");
}

TEST_F(SncSessionTest, AnAcceptorRefusesAnUnexpectedPeer)
{
    // The stub authenticates the initiator as kUser, so an acceptor that waits for another name
    // must refuse although the GSS-API handshake itself is valid.
    ASSERT_EQ(SncSessionInit(&acc), 0);
    ASSERT_EQ(SncSessionAcceptFrom(acc, 0, "p:bob@STUB.TEST"), 0);
    ASSERT_EQ(SncSessionInit(&ini), 0);
    ASSERT_EQ(SncSessionInitiator(ini, 1, 0, kTarget), 0);
    SncSendResult r = SncSend(ini, acc, "x");
    EXPECT_EQ(r.rc, SNCERR_AUTH_MISMATCH);
    EXPECT_EQ(r.failed, acc);
    EXPECT_EQ(SncOut(acc, "y").rc, SNCERR_DEAD);
    char *peer = nullptr;
    EXPECT_EQ(SncGetPeerName(acc, &peer), SNCERR_NOT_AVAIL);
    SncSessionDone(&acc);
    // The expected name given as an ACL key is accepted when it matches.
    void *key = nullptr;
    unsigned len = 0;
    ASSERT_EQ(SncNameToAclKey(kUser, &key, &len), 0);
    // Copied so that the key no longer depends on the buffer SncNameToAclKey handed out, whatever
    // the following SNC calls do with it.
    std::string k = Bytes(key, len);
    ASSERT_EQ(SncSessionInit(&acc), 0);
    ASSERT_EQ(SncSessionAcceptFromAK(acc, 0, k.data(), (unsigned)k.size()), 0);
    // The first initiator's handshake ended halfway when the acceptor refused it, so it cannot
    // talk to the new acceptor and is replaced by a fresh one.
    SncSessionDone(&ini);
    ASSERT_EQ(SncSessionInit(&ini), 0);
    ASSERT_EQ(SncSessionInitiator(ini, 1, 0, kTarget), 0);
    EXPECT_EQ(SncSend(ini, acc, "x").rc, 0);
}

TEST_F(SncSessionTest, QualityOfProtectionRequests)
{
    // A null handle addresses the defaults of the process. The second call reads back as 2, 3, 3:
    // the request 9 for the maximum gave 3, and the request 8 for the level in use gave that same
    // maximum.
    ASSERT_EQ(SncSetQOP(nullptr, 1, 3, 3), 0);
    ASSERT_EQ(SncSetQOP(nullptr, 2, 9, 8), 0);
    unsigned min, max, use;
    ASSERT_EQ(SncGetQOP(nullptr, &min, &max, &use, nullptr), 0);
    EXPECT_EQ(min, 2u);
    EXPECT_EQ(max, 3u);
    EXPECT_EQ(use, 3u);
    ASSERT_EQ(SncSessionInit(&ini), 0);
    // Written straight into the descriptor to act as a mechanism without privacy. The request for
    // level 3 is refused as a whole: the values read next are still 2, 3, 3, the defaults the new
    // session took over, and not a partly applied 1.
    ini->qop_limit = 2;
    EXPECT_EQ(SncSetQOP(ini, 1, 3, 3), SNCERR_QOP_UNAVAIL);
    ASSERT_EQ(SncGetQOP(ini, &min, &max, &use, nullptr), 0);
    EXPECT_EQ(min, 2u);
    EXPECT_EQ(max, 3u);
    EXPECT_EQ(use, 3u);
    // Each value is tried in all three positions, with valid values in the other two. The numbers
    // 7, 8 and 9 are missing from the list because they are accepted as requests elsewhere in this
    // test.
    for (unsigned bad : {0u, 4u, 5u, 6u, 10u}) {
        EXPECT_EQ(SncSetQOP(ini, bad, 3, 3), SNCERR_BAD_QOP_VALUE) << bad;
        EXPECT_EQ(SncSetQOP(ini, 1, bad, 3), SNCERR_BAD_QOP_VALUE) << bad;
        EXPECT_EQ(SncSetQOP(ini, 1, 3, bad), SNCERR_BAD_QOP_VALUE) << bad;
    }
    ini->qop_limit = 3;
    // Here 7 as the maximum gives 2, the requested minimum, and 8 as the level in use then gives
    // that maximum, so all three read back as 2.
    EXPECT_EQ(SncSetQOP(ini, 2, 7, 8), 0);  // max follows the requested min
    ASSERT_EQ(SncGetQOP(ini, &min, &max, &use, nullptr), 0);
    EXPECT_EQ(min, 2u);
    EXPECT_EQ(max, 2u);
    EXPECT_EQ(use, 2u);
    SncSessionDone(&ini);
}

TEST_F(SncSessionTest, TheMinimumNeverDropsOnceEstablished)
{
    Established(2);
    // Raising the minimum from the 1 of Established to 2 is allowed, as is the step to 3 at the
    // end. Only the way back to 1 is denied, and the value read afterwards shows that the denied
    // call changed nothing.
    ASSERT_EQ(SncSetQOP(acc, 2, 9, 8), 0);
    EXPECT_EQ(SncSetQOP(acc, 1, 9, 8), SNCERR_PARAM_DENIED);
    unsigned min;
    ASSERT_EQ(SncGetQOP(acc, &min, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(min, 2u);
    EXPECT_EQ(SncSetQOP(acc, 3, 9, 8), 0);
}

TEST_F(SncSessionTest, DataBelowTheMinimumIsWithheldAndEndsTheSession)
{
    Established(2);
    ASSERT_EQ(SncSetQOP(acc, 2, 9, 8), 0);
    SNC_BUFFER buf{};
    // Built with the internal frame maker, because SncProcessOutput on this session would sign the
    // data. The result is a well-formed frame at level 1 for an acceptor that demands at least 2.
    ASSERT_EQ(SncPMakeFrame(ini, nullptr, 0, "forged", 6, FR_DATA_OPEN, 0, nullptr, &buf), 0);
    SncInResult in = SncIn(acc, Bytes(buf.data, buf.used));
    SncPFreeBuffer(&buf);
    EXPECT_EQ(in.rc, SNCERR_INSECURE);
    EXPECT_TRUE(in.data.empty());
    EXPECT_EQ(SncOut(acc, "reply").rc, SNCERR_DEAD);
    // Later frames on the dead session deliver nothing either.
    SncOutResult o = SncOut(ini, "more");
    // The initiator has not heard that its peer gave up, so its output still works. The properly
    // protected frame is refused all the same, since the acceptor's session is over.
    ASSERT_EQ(o.rc, 0);
    SncInResult later = SncIn(acc, o.frame);
    EXPECT_EQ(later.rc, SNCERR_DEAD);
    EXPECT_TRUE(later.data.empty());
}

TEST_F(SncSessionTest, TheAcceptorFollowsTheFirstDataItReceives)
{
    Pair();
    ASSERT_EQ(SncSetQOP(acc, 1, 3, 3), 0);
    ASSERT_EQ(SncSetQOP(ini, 1, 3, 1), 0);
    // Only the handshake runs here, so no data frame at the initial level 1 reaches the acceptor.
    // The level is raised before the first data, which makes that frame, signed at level 2, the
    // one the acceptor follows.
    ASSERT_EQ(SncSend(ini, acc, "").rc, 0);
    ASSERT_EQ(SncSetQOP(ini, 2, 3, 2), 0);
    SncSendResult r = SncSend(ini, acc, "signed");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(FrameType(r.frames.back()), (unsigned)FR_DATA_MIC);
    unsigned min, use;
    ASSERT_EQ(SncGetQOP(acc, &min, nullptr, &use, nullptr), 0);
    EXPECT_EQ(use, 2u);
    // The minimum rises from 1 to 2 along with the level in use. After that a frame at level 1
    // would be refused as insecure, so a peer cannot lower the protection again later.
    EXPECT_EQ(min, 2u);
}

TEST_F(SncSessionTest, RefreshAskedByTheAcceptor)
{
    Established(3);
    stub->set("ctx_time", 500);
    // With 500 seconds left and a refresh point of 600 the acceptor's next output finds the
    // context due. The point is set after the handshake because establishing a context computes
    // its own.
    acc->refresh_watermark = 600;
    SncOutResult o = SncOut(acc, "after refresh");
    ASSERT_EQ(o.rc, 0);
    EXPECT_FALSE(o.done);  // the data waits for the new context
    EXPECT_EQ(FrameType(o.frame), (unsigned)FR_INIT_REQ);
    // Bit 0 of byte 23 marks a frame as part of a refresh. The receiver needs it to tell such a
    // frame from one that opens a new session.
    EXPECT_EQ((unsigned char)o.frame[23] & 1, 1);
    // The refresh point has moved below the 500 seconds that remain. The request taken here is not
    // delivered, and the send that follows starts with FR_INIT_REQ again, so a lost request does
    // not leave the session stuck.
    EXPECT_EQ(acc->refresh_watermark, 360);
    SncSendResult r = SncSend(acc, ini, "after refresh");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.received, "after refresh");
    // The first four frames belong to one round of SncSend: request, new token, answer and
    // acknowledgement, passed back and forth until nobody replies. The data goes out in the second
    // round, already under the new context.
    EXPECT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT_REQ, FR_INIT, FR_ACCEPT, FR_INIT_ACK, FR_DATA_WRAP}));
    char *peer = nullptr;
    ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
    EXPECT_STREQ(peer, kUser);
    ASSERT_EQ(SncSend(ini, acc, "and on").received, "and on");
}

TEST_F(SncSessionTest, ARefreshOfAnotherUserIsRefused)
{
    Established(3);
    // The initiator comes back under another name: the refreshed context
    // must authenticate the same peer.
    SNC_XP_NAME other = {};
    ASSERT_EQ(SncPSetNewName(ini, &other, "p:mallory@STUB.TEST", 0, false), 0);
    // The old name is freed first, as the assignment would drop the only reference to it. The
    // contents of other then belong to the session, which releases them when it ends; freeing
    // other as well would release them twice.
    SncPFreeXPName(&ini->myname);
    ini->myname = other;
    stub->set("ctx_time", 500);
    acc->refresh_watermark = 600;
    SncSendResult r = SncSend(acc, ini, "x");
    EXPECT_EQ(r.rc, SNCERR_REFRESH_WRONG_CRED);
    EXPECT_EQ(r.failed, acc);
}

TEST_F(SncSessionTest, RefreshRejectedWhenTheCredentialsExpireFirst)
{
    Established(3);
    stub->set("ctx_time", 500);
    // The credentials last 100 seconds and the context in use still has 500, so a refresh would
    // gain nothing. The initiator answers FR_REJECTED, stays established, and the acceptor's data
    // is sent under the existing context.
    stub->set("cred_time", 100);
    acc->refresh_watermark = 600;
    SncSendResult r = SncSend(acc, ini, "still sent");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.received, "still sent");
    ASSERT_GE(r.frames.size(), 3u);
    EXPECT_EQ(FrameType(r.frames[1]), (unsigned)FR_REJECTED);
    EXPECT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED);
}

TEST_F(SncSessionTest, ARefreshAfterARejectedOneWorks)
{
    // A rejected request leaves nothing outstanding: a later refresh is
    // acknowledged as usual, and without mutual authentication that
    // acknowledgement is what tells the initiator the acceptor switched.
    struct Case {
        const char *what;
        bool acceptorAsks;
        std::vector<unsigned> frames;
    } cases[] = {
        {"the initiator refreshes", false, {FR_INIT, FR_ACCEPT_ACK, FR_DATA_WRAP}},
        {"the acceptor asks again", true, {FR_INIT_REQ, FR_INIT, FR_DATA_WRAP}},
    };
    for (const Case &c : cases) {
        stub->set("ctx_time", 500);
        stub->set("cred_time", 100);
        Established(3, 0);
        // Set after Established, which would otherwise overwrite it with a refresh point derived
        // from the lifetime. With 500 seconds left, 600 makes the request due at once, and
        // credentials of 100 seconds get it rejected.
        acc->refresh_watermark = 600;
        SncSendResult r = SncSend(acc, ini, "still sent");
        ASSERT_EQ(r.rc, 0) << c.what;
        ASSERT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT_REQ, FR_REJECTED, FR_DATA_WRAP})) << c.what;
        // Lifts the limit on the credentials, so the second refresh can succeed. The expected
        // frames depend on who starts it: an initiator on its own gets FR_ACCEPT_ACK back, while
        // an acceptor that asked needs no such acknowledgement and sends its data next.
        stub->set("cred_time", -1);
        SNC_HDL refresher = c.acceptorAsks ? acc : ini, other = c.acceptorAsks ? ini : acc;
        refresher->refresh_watermark = 600;
        r = SncSend(refresher, other, "after the refresh");
        ASSERT_EQ(r.rc, 0) << c.what << " " << ErrField(ERR_FLD_ERROR);
        EXPECT_EQ(r.received, "after the refresh") << c.what;
        EXPECT_EQ(FrameTypes(r.frames), c.frames) << c.what;
        EXPECT_EQ(SncSend(other, refresher, "and back").received, "and back") << c.what;
        SncSessionDone(&ini);
        SncSessionDone(&acc);
        stub->set("ctx_time", -1);
    }
}

TEST_F(SncSessionTest, RefreshStartedByTheInitiator)
{
    stub->set("ctx_time", 100);
    Established(3);
    EXPECT_EQ(ini->refresh_watermark, 50);  // half a lifetime below the watermark
    SncSendResult r = SncSend(ini, acc, "one");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.frames.size(), 1u);  // 100 s left: no refresh yet
    // The context has 100 seconds left. Above the point of 50 nothing happened; with 200 the same
    // context is due and the next send starts with a new token.
    ini->refresh_watermark = 200;
    r = SncSend(ini, acc, "two");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.received, "two");
    EXPECT_EQ(FrameTypes(r.frames), (std::vector<unsigned>{FR_INIT, FR_ACCEPT, FR_DATA_WRAP}));
    EXPECT_EQ((unsigned char)r.frames[0][23] & 1, 1);
    EXPECT_EQ((unsigned char)r.frames[1][23] & 1, 1);
}

TEST_F(SncSessionTest, RefreshWithoutMutualAuthentication)
{
    // Without mutual authentication the initiator's new context stands as
    // soon as it writes its token; the token must still tell the acceptor
    // that it belongs to a refresh, whoever started it.
    struct Case {
        const char *what;
        bool acceptorAsks;
        std::vector<unsigned> frames;
        size_t init;  // index of the initiator's refresh token
    } cases[] = {
        {"the initiator refreshes", false, {FR_INIT, FR_ACCEPT_ACK, FR_DATA_WRAP}, 0},
        {"the acceptor asks", true, {FR_INIT_REQ, FR_INIT, FR_DATA_WRAP}, 1},
    };
    for (const Case &c : cases) {
        // Set before Established so that the contexts are created with a lifetime of 100 seconds.
        // The refresh point of 200 set further down then makes the next output of the chosen side
        // start the refresh.
        stub->set("ctx_time", 100);
        Established(3, 0);
        ASSERT_EQ(SncSend(ini, acc, "before").received, "before") << c.what;
        SNC_HDL refresher = c.acceptorAsks ? acc : ini, other = c.acceptorAsks ? ini : acc;
        refresher->refresh_watermark = 200;
        SncSendResult r = SncSend(refresher, other, "after the refresh");
        ASSERT_EQ(r.rc, 0) << c.what << " " << ErrField(ERR_FLD_ERROR);
        EXPECT_EQ(r.received, "after the refresh") << c.what;
        ASSERT_EQ(FrameTypes(r.frames), c.frames) << c.what;
        // The initiator's token is frame 0 when it starts by itself and frame 1 when the
        // acceptor's request comes first. In both cases it has to carry the refresh mark.
        EXPECT_EQ((unsigned char)r.frames[c.init][23] & 1, 1) << c.what;
        EXPECT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED) << c.what;
        EXPECT_EQ(acc->state, (uint32_t)SNC_STATE_ESTABLISHED) << c.what;
        EXPECT_EQ(SncSend(other, refresher, "and back").received, "and back") << c.what;
        EXPECT_EQ(SncSend(refresher, other, "and on").received, "and on") << c.what;
        SncSessionDone(&ini);
        SncSessionDone(&acc);
        stub->set("ctx_time", -1);
    }
}

TEST_F(SncSessionTest, DataInFlightWhenARefreshStartsIsDelivered)
{
    for (unsigned q = 1; q <= 3; q++) {
        // The acceptor asks for a refresh while a frame of the initiator's,
        // protected with the context in use, is on its way to it.
        Established(q);
        // Taking the output without delivering it stands for a frame on the wire. Its token
        // belongs to the context in use now and must stay readable once the acceptor has asked for
        // a new one.
        SncOutResult inFlight = SncOut(ini, "sent before the request");
        ASSERT_EQ(inFlight.rc, 0);
        stub->set("ctx_time", 500);
        acc->refresh_watermark = 600;
        SncOutResult req = SncOut(acc, "reply");
        ASSERT_EQ(req.rc, 0);
        ASSERT_EQ(FrameType(req.frame), (unsigned)FR_INIT_REQ);
        SncInResult in = SncIn(acc, inFlight.frame);
        EXPECT_EQ(in.rc, 0) << q;
        EXPECT_EQ(in.data, "sent before the request") << q;
        SncSendResult r = SncSend(acc, ini, "reply");
        ASSERT_EQ(r.rc, 0) << q;
        EXPECT_EQ(r.received, "reply");
        EXPECT_EQ(SncSend(ini, acc, "and on").received, "and on") << q;
        SncSessionDone(&ini);
        SncSessionDone(&acc);
        stub->set("ctx_time", -1);

        // The initiator starts a refresh while a frame of the acceptor's,
        // protected with the context the refresh replaces, is on its way.
        stub->set("ctx_time", 100);
        Established(q);
        inFlight = SncOut(acc, "sent before the new token");
        ASSERT_EQ(inFlight.rc, 0);
        ini->refresh_watermark = 200;
        SncOutResult init = SncOut(ini, "after the refresh");
        ASSERT_EQ(init.rc, 0);
        ASSERT_EQ(FrameType(init.frame), (unsigned)FR_INIT);
        // With mutual authentication the new context is not complete until the ACCEPT arrives.
        // Meanwhile the initiator holds two contexts, and incoming data still has to be read with
        // the old one.
        ASSERT_EQ(ini->state, (uint32_t)SNC_STATE_INI_REFR);
        in = SncIn(ini, inFlight.frame);
        EXPECT_EQ(in.rc, 0) << q;
        EXPECT_EQ(in.data, "sent before the new token") << q;
        SncInResult accept = SncIn(acc, init.frame);
        ASSERT_EQ(accept.rc, 0);
        ASSERT_EQ(SncIn(ini, accept.back).rc, 0);
        ASSERT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED);
        // The old context is held only until the ACCEPT completes the new one. Keeping it longer
        // would waste a library context and leave frames under it acceptable.
        EXPECT_EQ(ini->old_ctx, GSS_C_NO_CONTEXT) << "the replaced context outlived the refresh";
        EXPECT_EQ(SncSend(ini, acc, "after the refresh").received, "after the refresh") << q;
        EXPECT_EQ(SncSend(acc, ini, "back").received, "back") << q;
        SncSessionDone(&ini);
        SncSessionDone(&acc);
        stub->set("ctx_time", -1);
    }
}

TEST_F(SncSessionTest, WithoutMutualAuthenticationTheReplacedContextWaitsForTheAcceptor)
{
    // The initiator's new context stands as soon as it writes its token,
    // but the acceptor goes on protecting with the old one until that token
    // reaches it; its ACCEPT_ACK is the first frame under the new context.
    for (unsigned q = 2; q <= 3; q++) {
        stub->set("ctx_time", 100);
        Established(q, 0);
        ASSERT_EQ(SncSend(ini, acc, "the acceptor follows").rc, 0);  // to protection level q
        // Two frames are protected with the old context before the refresh starts. They are
        // delivered at different moments: the first while the initiator's token is still on its
        // way, the second after the acceptor has switched but before its FR_ACCEPT_ACK has been
        // read.
        SncOutResult old1 = SncOut(acc, "old one");
        SncOutResult old2 = SncOut(acc, "old two");
        ASSERT_EQ(old2.rc, 0);
        ini->refresh_watermark = 200;
        SncOutResult init = SncOut(ini, "new from the initiator");
        ASSERT_EQ(init.rc, 0);
        ASSERT_EQ(FrameType(init.frame), (unsigned)FR_INIT);
        ASSERT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED);
        SncInResult in = SncIn(ini, old1.frame);
        EXPECT_EQ(in.rc, 0) << q << " " << ErrField(ERR_FLD_ERROR);
        EXPECT_EQ(in.data, "old one") << q;
        SncInResult ack = SncIn(acc, init.frame);
        ASSERT_EQ(ack.rc, 0);
        ASSERT_EQ(FrameType(ack.back), (unsigned)FR_ACCEPT_ACK);
        // What the initiator sends now is protected with the new context,
        // while the acceptor's older frames are still on their way.
        SncOutResult mine = SncOut(ini, "new from the initiator");
        ASSERT_TRUE(mine.done);
        EXPECT_EQ(SncIn(acc, mine.frame).data, "new from the initiator") << q;
        in = SncIn(ini, old2.frame);
        EXPECT_EQ(in.rc, 0) << q << " " << ErrField(ERR_FLD_ERROR);
        EXPECT_EQ(in.data, "old two") << q;
        // A session that still needs the old context stays in this process.
        unsigned char fix = 0;
        // While old_ctx is kept the session depends on two contexts, so it reports that it cannot
        // leave the process. Reading the acknowledgement releases the old one and makes the
        // session movable again.
        ASSERT_EQ(SncQueryFixProcess(ini, &fix), 0);
        EXPECT_EQ(fix, 1) << q;
        ASSERT_EQ(SncIn(ini, ack.back).rc, 0);
        EXPECT_EQ(ini->old_ctx, GSS_C_NO_CONTEXT) << "the replaced context outlived the acceptor's answer";
        ASSERT_EQ(SncQueryFixProcess(ini, &fix), 0);
        EXPECT_EQ(fix, 0) << q;
        EXPECT_EQ(SncSend(acc, ini, "new from the acceptor").received, "new from the acceptor") << q;
        EXPECT_EQ(SncSend(ini, acc, "and on").received, "and on") << q;
        SncSessionDone(&ini);
        SncSessionDone(&acc);

        // The acceptor asks for a refresh while the initiator's own refresh
        // token is on its way: that token answers the request, and after the
        // request the acceptor protects nothing more with the old context.
        Established(q, 0);
        ASSERT_EQ(SncSend(ini, acc, "the acceptor follows").rc, 0);
        old1 = SncOut(acc, "old one");
        // The lifetime is still 100 seconds, so a point of 200 makes both sides want a refresh at
        // the same time. Neither has seen the other's frame when it sends its own.
        acc->refresh_watermark = 200;
        SncOutResult req = SncOut(acc, "new from the acceptor");
        ASSERT_EQ(FrameType(req.frame), (unsigned)FR_INIT_REQ);
        ini->refresh_watermark = 200;
        init = SncOut(ini, "x");
        ASSERT_EQ(FrameType(init.frame), (unsigned)FR_INIT);
        EXPECT_EQ(SncIn(ini, old1.frame).data, "old one") << q;
        SncInResult crossed = SncIn(ini, req.frame);
        ASSERT_EQ(crossed.rc, 0) << q;
        // An answer here would be a second token for a refresh already under way, and the two
        // sides could end up on different contexts. The INIT sent before serves as the reply, and
        // the acceptor takes it as such below.
        EXPECT_TRUE(crossed.back.empty()) << q << " another refresh: " << FrameType(crossed.back);
        ack = SncIn(acc, init.frame);
        ASSERT_EQ(ack.rc, 0);
        EXPECT_TRUE(ack.back.empty());  // it asked: no ACCEPT_ACK
        EXPECT_EQ(SncSend(acc, ini, "new from the acceptor").received, "new from the acceptor") << q;
        EXPECT_EQ(SncSend(ini, acc, "and on").received, "and on") << q;
        EXPECT_EQ(ini->old_ctx, GSS_C_NO_CONTEXT);
        SncSessionDone(&ini);
        SncSessionDone(&acc);
        stub->set("ctx_time", -1);
    }
}

TEST_F(SncSessionTest, DataFramesNoContextCanReadAreRefused)
{
    // A data frame that arrives where no context protects the peer's data is
    // an error the transport sees, never a silent 0 without data.
    Pair();
    SncOutResult init = SncOut(ini, "x");
    ASSERT_EQ(init.rc, 0);
    SNC_BUFFER buf{};
    // Made with the internal frame maker, since a session in the middle of its handshake does not
    // put data into a frame. The bytes are copied out before the buffer is freed.
    ASSERT_EQ(SncPMakeFrame(ini, nullptr, 0, "plain", 5, FR_DATA_OPEN, 0, nullptr, &buf), 0);
    const std::string open = Bytes(buf.data, buf.used);
    SncPFreeBuffer(&buf);
    struct Case {
        const char *what;
        SNC_HDL *h;
        int rc;
    } cases[] = {
        {"acceptor before the initiator's token", &acc, SNCERR_WRONG_FRAME},
        {"initiator waiting for the acceptor's token", &ini, SNCERR_WRONG_FRAME},
    };
    // Both sides refuse the frame as out of place without changing state, which is why the same
    // handshake can be completed afterwards.
    for (const Case &c : cases) {
        SncInResult in = SncIn(*c.h, open);
        EXPECT_EQ(in.rc, c.rc) << c.what;
        EXPECT_TRUE(in.data.empty()) << c.what;
    }
    // The handshake goes on regardless.
    SncInResult a = SncIn(acc, init.frame);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(SncIn(ini, a.back).rc, 0);
    // A session that failed is over for data too.
    acc->state = SNC_STATE_ERROR;
    SncOutResult o = SncOut(ini, "too late");
    ASSERT_EQ(o.rc, 0);
    SncInResult in = SncIn(acc, o.frame);
    EXPECT_EQ(in.rc, SNCERR_DEAD);
    EXPECT_TRUE(in.data.empty());
}

TEST_F(SncSessionTest, ALifetimeAtTheWatermarkRefreshesOnlyOnce)
{
    // A context whose lifetime equals the watermark: the refresh point must
    // move below it, or every send would start another refresh.
    stub->set("ctx_time", 600);
    Established(3);
    // Half of the 600 seconds. The three sends find 600 seconds left, well above 300, and need one
    // frame each.
    EXPECT_EQ(acc->refresh_watermark, 300);
    for (int i = 0; i < 3; i++) {
        SncSendResult r = SncSend(acc, ini, "x");
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.frames.size(), 1u) << i;
    }
    // Exactly the remaining lifetime, which already counts as due. The send takes four refresh
    // frames and one data frame. The new context again lasts 600 seconds, so the final
    // single-frame send shows that the point was lowered once more.
    acc->refresh_watermark = 600;
    SncSendResult r = SncSend(acc, ini, "refreshed once");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.received, "refreshed once");
    EXPECT_EQ(r.frames.size(), 5u);
    EXPECT_EQ(SncSend(acc, ini, "then plain").frames.size(), 1u);
}

TEST_F(SncSessionTest, AnIndefiniteContextNeverRefreshes)
{
    Established(3);
    // No ctx_time is set, so the context has no end. The library reports such a lifetime with a
    // special value, and a comparison that took it for a small or negative number would start a
    // refresh with each of these sends.
    ini->refresh_watermark = 21600;
    for (int i = 0; i < 3; i++) {
        SncSendResult r = SncSend(ini, acc, "x");
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.frames.size(), 1u);
    }
}

TEST_F(SncSessionTest, ExportAndImportCarryTheSessionOn)
{
    Established(3);
    // One message before the export moves the token sequence off its start. The exchanges after
    // the import succeed only if the imported context continues the count, as a repeated or
    // skipped token would be refused.
    ASSERT_EQ(SncSend(ini, acc, "before").rc, 0);
    // Starts as 1, the opposite of the expected answer, so a call that left it untouched would be
    // noticed.
    unsigned char fix = 1;
    ASSERT_EQ(SncQueryFixProcess(acc, &fix), 0);
    EXPECT_EQ(fix, 0);
    void *ctx = nullptr;
    unsigned len = 0;
    ASSERT_EQ(SncExportContext(&acc, &ctx, &len, &fix), 0);
    // A successful export takes the session away from the caller and nulls the handle. The image
    // is then its only form, and SncImportContext creates a new session from it.
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(fix, 0);
    EXPECT_EQ(stub->get("export_wiped"), 1);  // the token held keys
    ASSERT_EQ(SncImportContext(ctx, len, &acc), 0);
    ASSERT_EQ(SncSend(ini, acc, "after").received, "after");
    ASSERT_EQ(SncSend(acc, ini, "and back").received, "and back");
    char *peer = nullptr;
    ASSERT_EQ(SncGetPeerName(acc, &peer), 0);
    EXPECT_STREQ(peer, kUser);
}

TEST_F(SncSessionTest, ASessionMidHandshakeStaysInItsProcess)
{
    Pair();
    SncOutResult o = SncOut(ini, "x");
    ASSERT_EQ(o.rc, 0);
    unsigned char fix = 0;
    ASSERT_EQ(SncQueryFixProcess(ini, &fix), 0);
    EXPECT_EQ(fix, 1);
    void *ctx = nullptr;
    unsigned len = 0;
    // The refusal must cost nothing: fix tells why, the handle stays valid and no image is handed
    // out, so the caller can go on with the same session.
    EXPECT_EQ(SncExportContext(&ini, &ctx, &len, &fix), SNCERR_NOT_AVAIL);
    EXPECT_EQ(fix, 1);
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(ctx, nullptr);
    // The session goes on where it was.
    SncInResult a = SncIn(acc, o.frame);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(SncIn(ini, a.back).rc, 0);
    EXPECT_EQ(ini->state, (uint32_t)SNC_STATE_ESTABLISHED);
}

TEST_F(SncSessionTest, AnExportedSessionMovesToAnotherProcess)
{
    Established(3);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Empties the stdio buffers before the fork; otherwise parent and child would each write the
    // same pending output.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child exports its own copy of the session and sends the image through the pipe. It
    // leaves with _exit and reports by exit status, so neither gtest nor the exit handlers of the
    // parent's program run a second time.
    if (pid == 0) {
        close(fds[0]);
        void *ctx = nullptr;
        unsigned len = 0;
        unsigned char fix = 1;
        int rc = SncExportContext(&ini, &ctx, &len, &fix);
        if (rc == 0 && write(fds[1], ctx, len) == (ssize_t)len)
            _exit(0);
        _exit(1);
    }
    // The parent has to close its copy of the writing end, or read would not see the end of input.
    // It also empties the pipe before waiting for the child, so an image larger than the pipe's
    // buffer cannot block both.
    close(fds[1]);
    std::string image;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        image.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This process's copy of the session is gone before the image arrives:
    // nothing in the image may lead back into it.
    ASSERT_EQ(SncSessionDone(&ini), 0);
    ASSERT_EQ(SncImportContext(image.data(), (unsigned)image.size(), &ini), 0);
    EXPECT_EQ(SncSend(ini, acc, "from the new process").received, "from the new process");
}

TEST_F(SncSessionTest, ImportChecksEveryLength)
{
    Established(3);
    void *ctx = nullptr;
    unsigned len = 0;
    unsigned char fix = 1;
    ASSERT_EQ(SncExportContext(&ini, &ctx, &len, &fix), 0);
    const std::string good = Bytes(ctx, len);
    // Overwrites one 32-bit word of the image in the machine's own byte order, counted from the
    // start in steps of four bytes. The cases damage one word each; word 4, read into ownLen
    // below, is the length of the session's own name.
    auto word = [](std::string &s, size_t index, uint32_t v) { memcpy(&s[index * 4], &v, 4); };
    uint32_t ownLen;
    memcpy(&ownLen, &good[4 * 4], 4);
    struct Case {
        const char *what;
        std::string image;
        int rc;
        const char *line;
    };
    std::vector<Case> cases;
    cases.push_back({"one byte short", good.substr(0, good.size() - 1), SNCERR_INTERNAL, "Bit rot?!"});
    cases.push_back({"one byte long", good + "x", SNCERR_INTERNAL, "Bit rot?!"});
    cases.push_back({"shorter than the image", good.substr(0, 100), SNCERR_FUNC_ARGS, "context_len=100"});
    std::string s = good;
    word(s, 2, 0x12345678);
    cases.push_back({"magic", s, SNCERR_INTERNAL, "invalid magic number?"});
    s = good;
    word(s, 0, 16);
    cases.push_back({"image length", s, SNCERR_INTERNAL, "Cannot import context"});
    s = good;
    // A length this close to the 32-bit limit wraps when added up: 0xfffffff0 plus 16 is 0. The
    // image must still be refused by the check of the total length and not pass with a small sum.
    word(s, 1, 0xfffffff0u);
    cases.push_back({"token length", s, SNCERR_INTERNAL, "Bit rot?!"});
    s = good;
    word(s, 4, 2000);
    // The image is padded by 2000 - ownLen bytes, so its size agrees with the changed length.
    // Without the padding the total length would be refused first and the check of the name itself
    // would not be reached.
    cases.push_back({"own name length", s + std::string(2000 - ownLen, 'n'), SNCERR_INTERNAL, "defective name"});
    s = good;
    word(s, 7, 99);
    cases.push_back({"state", s, SNCERR_INTERNAL, "impossible values"});
    s = good;
    word(s, 14, 9);
    cases.push_back({"qop", s, SNCERR_INTERNAL, "impossible values"});
    for (const Case &c : cases) {
        // A fresh trace for each case, so the expected line cannot come from an earlier one.
        SncTrace trc(1);
        // A non-null value that is no real handle shows that a failed import sets the handle to
        // null. A caller that releases it afterwards then has nothing false to release.
        SNC_HDL h = (SNC_HDL)0x1;
        EXPECT_EQ(SncImportContext(c.image.data(), (unsigned)c.image.size(), &h), c.rc) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
        EXPECT_TRUE(trc.has(c.line)) << c.what << trc.text();
    }
    ASSERT_EQ(SncImportContext(good.data(), (unsigned)good.size(), &ini), 0);
}

TEST_F(SncSessionTest, NoTraceLevelShowsDataOrTokens)
{
    const std::string canary = "CANARY-4711-payload";
    SncTrace trc(5);
    for (unsigned q = 1; q <= 3; q++) {
        Pair();
        ASSERT_EQ(SncSetQOP(ini, q, 9, q), 0);
        SncSendResult r = SncSend(ini, acc, canary);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.received, canary);
        ASSERT_EQ(SncSend(acc, ini, canary).received, canary);
        // A frame that is refused is traced with its error, not its bytes.
        ASSERT_NE(SncIn(acc, r.frames.back()).rc, q == 1 ? -1 : 0);
        void *ctx = nullptr;
        unsigned len = 0;
        unsigned char fix = 1;
        ASSERT_EQ(SncExportContext(&acc, &ctx, &len, &fix), 0);
        ASSERT_EQ(SncImportContext(ctx, len, &acc), 0);
        // The payload itself is offered as a possible frame, so this function also gets a chance
        // to trace it.
        EXPECT_EQ(SncDetectFrame(canary.data(), (unsigned)canary.size()), 0);
        SncSessionDone(&ini);
        SncSessionDone(&acc);
    }
    std::string t = trc.text();
    // Both searches guard the ones below: in an empty trace, or one without hex dumps, the payload
    // would be missing for the wrong reason.
    EXPECT_NE(t.find("SncProcessOutput()==SAP_O_K"), std::string::npos);  // the trace was on
    EXPECT_NE(t.find("head-only hexdump"), std::string::npos);
    EXPECT_EQ(t.find("CANARY"), std::string::npos);
    EXPECT_EQ(t.find(Hex(canary.substr(0, 8))), std::string::npos);
    EXPECT_EQ(t.find("STUBINIT"), std::string::npos);
    EXPECT_EQ(t.find(Hex("STUBINIT")), std::string::npos);
    EXPECT_EQ(t.find("STUBACC"), std::string::npos);
    // Looks for the first eight bytes of the payload XORed with 0x5a, in hex. They begin 'C' 0x43
    // to 0x19, 'A' 0x41 to 0x1b, 'N' 0x4e to 0x14, so the dump would show 191b141b. The second
    // search, with a blank after eight digits, finds the same bytes in a dump grouped by four.
    std::string xored;
    for (char c : canary.substr(0, 8))
        xored += (char)(c ^ 0x5a);
    EXPECT_EQ(t.find(Hex(xored)), std::string::npos);
    EXPECT_EQ(t.find(Hex(xored).substr(0, 8) + " "), std::string::npos);
}

TEST_F(SncSessionTest, FramesThatEndTheSession)
{
    Established(3);
    SNC_BUFFER buf{};
    ASSERT_EQ(SncPMakeFrame(acc, nullptr, 0, "bye", 3, FR_SHUTDOWN_MSG, 0, nullptr, &buf), 0);
    SncInResult in = SncIn(ini, Bytes(buf.data, buf.used));
    EXPECT_EQ(in.rc, SNCERR_SHUTDOWN_MSG);
    // The shutdown message is handed to the caller together with the error code, so input can
    // return data although rc is not 0. The same frame sent again gives neither, because the
    // session has ended.
    EXPECT_EQ(in.data, "bye");
    EXPECT_EQ(SncOut(ini, "x").rc, SNCERR_DEAD);
    EXPECT_EQ(SncIn(ini, Bytes(buf.data, buf.used)).rc, SNCERR_DEAD);
    // An ACCEPT frame on an established session is out of place.
    ASSERT_EQ(SncPMakeFrame(ini, "t", 1, nullptr, 0, FR_ACCEPT, 0, nullptr, &buf), 0);
    EXPECT_EQ(SncIn(acc, Bytes(buf.data, buf.used)).rc, SNCERR_WRONG_FRAME);
    SncPFreeBuffer(&buf);
}

TEST_F(SncSessionTest, InputMustBeExactlyTheFramesItHolds)
{
    Established(3);
    SncOutResult a = SncOut(ini, "first");
    SncOutResult b = SncOut(ini, "second");
    // Two data frames in one input: the second would be dropped unread.
    SncInResult in = SncIn(acc, a.frame + b.frame);
    EXPECT_EQ(in.rc, SNCERR_INVALID_FRAME);
    EXPECT_TRUE(in.data.empty());
    EXPECT_EQ(SncIn(acc, "not a frame at all").rc, SNCERR_INVALID_FRAME);
    // The eight letters alone are not enough to recognise a frame; at least one byte has to
    // follow, where the type is expected.
    EXPECT_EQ(SncDetectFrame("SNCFRAME", 8), 0);
    EXPECT_EQ(SncDetectFrame("SNCFRAME!", 9), 1);
}

TEST_F(SncSessionTest, TwoRepliesToOneInputAreAnError)
{
    // The first frame earns an ERROR frame, the second an ACCEPT: both would
    // have to share the session's one output buffer.
    ASSERT_EQ(SncSessionInit(&acc), 0);
    ASSERT_EQ(SncSetMyName(acc, kTarget), 0);
    ASSERT_EQ(SncSessionAcceptor(acc, 0), 0);
    SNC_HDL wrong = nullptr;
    ASSERT_EQ(SncSessionInit(&wrong), 0);
    ASSERT_EQ(SncSessionInitiator(wrong, 1, 0, "p:other@STUB.TEST"), 0);
    ASSERT_EQ(SncSessionInit(&ini), 0);
    ASSERT_EQ(SncSessionInitiator(ini, 1, 0, kTarget), 0);
    // Empty data is enough to obtain each initiator's INIT. The first names a target the acceptor
    // does not have, the second the right one, so each would earn a reply of its own.
    SncOutResult a = SncOut(wrong, "");
    SncOutResult b = SncOut(ini, "");
    SncTrace trc(1);
    SncInResult in = SncIn(acc, a.frame + b.frame);
    EXPECT_EQ(in.rc, SNCERR_INTERNAL);
    EXPECT_TRUE(in.back.empty());
    EXPECT_TRUE(trc.has("Ooops! I've messed up my buffer"));
    // This session is local to the test and unknown to TearDown, whose final count of live objects
    // would include it if it were not released here.
    SncSessionDone(&wrong);
}

TEST_F(SncSessionTest, AnEndedSessionIsNotRevivedByItsPeer)
{
    Pair();
    stub->set("ctx_time", 0);
    ASSERT_EQ(SncSend(ini, acc, "x").rc, SNCERR_CONTEXT_EXPIRED);
    // Put back to normal, so an expired lifetime cannot be the reason for the refusal that
    // follows.
    stub->set("ctx_time", -1);
    ASSERT_EQ(acc->state, (uint32_t)SNC_STATE_ERROR);
    SNC_BUFFER buf{};
    ASSERT_EQ(SncPMakeFrame(acc, nullptr, 0, nullptr, 0, FR_INIT_REQ, 0, nullptr, &buf), 0);
    std::string req = Bytes(buf.data, buf.used);
    SncPFreeBuffer(&buf);
    // Only the acceptor failed by itself, so the initiator's end is set by hand. On a live session
    // an FR_INIT_REQ is answered with a new INIT; here an answer would bring the ended session
    // back.
    ini->state = SNC_STATE_ERROR;
    SncInResult in = SncIn(ini, req);
    EXPECT_EQ(in.rc, SNCERR_WRONG_FRAME);
    EXPECT_TRUE(in.back.empty());
    EXPECT_EQ(ini->state, (uint32_t)SNC_STATE_ERROR);
}

TEST_F(SncSessionTest, HandleChecks)
{
    SNC_HDL bad = nullptr;
    // A null pointer to a handle is a wrong argument, while a pointer to a null handle is a bad
    // handle. The zeroed descriptor further down is a third case: the pointer is valid, but the
    // contents are not those of a live session.
    EXPECT_EQ(SncSessionDone(nullptr), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncSessionDone(&bad), SNCERR_BAD_SNC_HDL);
    EXPECT_EQ(SncOut(nullptr, "x").rc, SNCERR_BAD_SNC_HDL);
    SNC_HDL_DESC fake{};
    EXPECT_EQ(SncSessionAcceptor(&fake, 0), SNCERR_BAD_SNC_HDL);
    Pair();
    EXPECT_EQ(SncSessionAcceptor(ini, 0), SNCERR_SESSION_ACTIVE);
    EXPECT_EQ(SncSessionInitiator(acc, 1, 0, "p:someone"), SNCERR_SESSION_ACTIVE);
    EXPECT_STREQ(acc->peername.pr_name, "");  // an active session keeps its peer
    EXPECT_EQ(SncSetMyName(ini, "p:me"), SNCERR_NOT_AVAIL);
    EXPECT_EQ(SncSessionInitiator(nullptr, 1, 0, kTarget), SNCERR_BAD_SNC_HDL);
    SNC_HDL h = nullptr, h2 = nullptr;
    ASSERT_EQ(SncSessionInit(&h), 0);
    ASSERT_EQ(SncSessionInit(&h2), 0);
    // This start fails on purpose, so h is a real session that did not get established. The
    // protection query near the end uses it for the answer 0.
    EXPECT_EQ(SncSessionInitiator(h, 2, 0, kTarget), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncSessionInitiator(h2, 1, 0, ""), SNCERR_FUNC_ARGS);
    EXPECT_EQ(SncSessionDone(&h2), 0);
    char name[200];
    EXPECT_EQ(SncGetAdapterName(acc, 0, name, sizeof name), SNCERR_TRY_LATER);
    EXPECT_EQ(SncGetPeerAdapterName(acc, name, sizeof name), SNCERR_TRY_LATER);
    ASSERT_EQ(SncSend(ini, acc, "x").rc, 0);
    ASSERT_EQ(SncGetPeerAdapterName(acc, name, sizeof name), 0);
    EXPECT_NE(std::string(name).find("Internal SNC-Adapter (Rev 1.0) to Kerberos 5/GSS-API v2"), std::string::npos);
    EXPECT_EQ(SncQueryProtection(acc, 3), 1);
    EXPECT_EQ(SncQueryProtection(h, 3), 0);  // not established
    EXPECT_EQ(SncSessionDone(&h), 0);
}

// Runs over other builds of the stub. Only SetUp differs, taking the library from the test
// parameter; the session helpers, TearDown and its leak check come from the base class.
class SncLibraryKindTest : public SncSessionTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override { Start(GetParam()); }
};

TEST_P(SncLibraryKindTest, DataFlowsAtEachLevel)
{
    for (unsigned q = 1; q <= 3; q++) {
        Established(q);
        SncSendResult r = SncSend(ini, acc, "payload");
        ASSERT_EQ(r.rc, 0) << q;
        EXPECT_EQ(r.received, "payload");
        // The handshake was completed in Established, so frame 0 is already the data frame.
        EXPECT_EQ(FrameType(r.frames[0]), FR_DATA_OPEN + q - 1);
        EXPECT_EQ(SncSend(acc, ini, "back").received, "back");
        SncSessionDone(&ini);
        SncSessionDone(&acc);
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, SncLibraryKindTest, ::testing::Values(STUBGSS_V1, STUBGSS_ADAPTER, STUBGSS_NONAME),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string path = info.param;
                             // Turns the library path into the test name. "libstubgss_" has 11
                             // characters, so b points just behind it and the name ends before
                             // ".so"; a path ending in libstubgss_abc.so would give "abc". The
                             // result must consist of letters, digits and underscores, as gtest
                             // accepts no other characters there.
                             size_t b = path.rfind("libstubgss_") + 11;
                             return path.substr(b, path.rfind(".so") - b);
                         });

}  // namespace
