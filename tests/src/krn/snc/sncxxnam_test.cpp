// SNC names: the printable syntax and the ACL-key parser, the exported forms
// made through the GSS-API library, name comparison and credentials.
#include <gtest/gtest.h>

#include <string>

#include "snctest.h"

namespace {

// Runs each test against a freshly started SNC that has loaded a stub GSS-API library. SetUp
// starts it and TearDown stops it, then requires the stub's count of live objects to be zero, so
// every test is also a leak check and has to free the name records it fills. Tests steer the
// library through named switches on the stub and reach the internal functions through the default
// handle of adapter 0.
class SncNameTest : public ::testing::Test {
protected:
    StubGss *stub = nullptr;
    const char *lib = STUBGSS_FULL;
    // Environment and error record are cleared first, so nothing set by an earlier test reaches
    // this start. The assertions here leave only this helper: a test body that calls it directly
    // runs on after a failure.
    void Start(const char *library)
    {
        SncClearEnvironment();
        ErrClear();
        lib = library;
        stub = new StubGss(lib);
        setenv("SNC_LIB", lib, 1);
        unsigned char avail = 0;
        ASSERT_EQ(SncInit(0, nullptr, &avail), 0);
        ASSERT_EQ(avail, 1);
    }
    void SetUp() override { Start(STUBGSS_FULL); }
    void TearDown() override
    {
        SncDone();
        // Read after SncDone, when SNC has given back what it held itself, and before the stub
        // that answers the query is deleted.
        EXPECT_EQ(stub->get("live"), 0) << "GSS-API objects left unreleased";
        delete stub;
        SncClearEnvironment();
        ErrClear();
    }
    // Looked up on every call, so a test that restarts SNC does not keep a handle from the earlier
    // start.
    SNC_HDL Default() { return SncPAdapter(0)->default_hdl; }
};

// The exported-name token of RFC 2743 (3.2) for a Kerberos 5 principal.
std::string KrbExportedName(const std::string &principal)
{
    // Tag 06, length 09 and nine content bytes make 11 in all.
    const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);
    // The explicit length keeps the zero byte, which a plain C string would end at. That zero is
    // the high half of the two-byte OID length; the next append adds the low half.
    std::string t("\x04\x01\x00", 3);
    t += (char)oid.size();
    t += oid;
    uint32_t n = (uint32_t)principal.size();
    t += (char)(n >> 24);
    t += (char)(n >> 16);
    t += (char)(n >> 8);
    t += (char)n;
    return t + principal;
}

// Surrounding blanks and one pair of quotes are dropped, and the mechanism qualifier does not
// survive in the stored name. A qualifier matches when it is a beginning of "krb5", the empty one
// included; "sec" and the longer "krb5x" do not match.
TEST_F(SncNameTest, PrintableSyntax)
{
    struct Case {
        const char *text;
        int rc;
        unsigned type;
        const char *name;
    } cases[] = {
        {"  'p:CN=A, O=B'  ", 0, 6, "p:CN=A, O=B"},
        {"\t\"p:alice\"\r\n", 0, 6, "p:alice"},
        {"p/krb5:alice", 0, 6, "p:alice"},
        {"p/kr:alice", 0, 6, "p:alice"},
        {"p/:alice", 0, 6, "p:alice"},
        {"u:bob", 0, 2, "u:bob"},
        {"s:gw@host", 0, 4, "s:gw@host"},
        {"n:x", 0, 1, "n:x"},
        {"p/sec:alice", SNCERR_UNKNOWN_MECH, 0, ""},
        {"p/krb5x:alice", SNCERR_UNKNOWN_MECH, 0, ""},
        {"p/krb5:", SNCERR_INVALID_NAME, 0, ""},
        {"p/krb5", SNCERR_BAD_MECH_PREFIX, 0, ""},
        {"p", SNCERR_BAD_NT_PREFIX, 0, ""},
        {"", SNCERR_BAD_NT_PREFIX, 0, ""},
        {"px alice", SNCERR_BAD_NT_PREFIX, 0, ""},
        {"q:alice", SNCERR_INVALID_NAMETYPE, 0, ""},
    };
    for (const Case &c : cases) {
        // The record starts zeroed because it is freed below even when the parse failed and filled
        // nothing.
        SNC_XP_NAME rec = {};
        int rc = SncPImportPrName(Default(), "test", c.text, 0, &rec);
        EXPECT_EQ(rc, c.rc) << "[" << c.text << "]";
        if (rc == 0) {
            EXPECT_EQ(rec.pr_type, c.type) << c.text;
            EXPECT_STREQ(rec.pr_name, c.name) << c.text;
        }
        SncPFreeXPName(&rec);
    }
    // A parse failure is recorded with the input as its parameter.
    SNC_XP_NAME rec = {};
    // With no handle the code is the same as in the last row of the table, so the name type is
    // rejected without one.
    ASSERT_EQ(SncPImportPrName(nullptr, "SncSetMyName", "q:alice", 0, &rec), SNCERR_INVALID_NAMETYPE);
    EXPECT_NE(ErrField(ERR_FLD_ERROR).find("SncPImportPrName() parsing error"), std::string::npos);
    EXPECT_NE(ErrField(ERR_FLD_ERROR).find("name=\"q:alice\""), std::string::npos);
}

// The limit does not count the two-character prefix: 255 characters in all pass, 256 fail.
TEST_F(SncNameTest, PrintableNamesUpTo253Characters)
{
    SNC_XP_NAME rec = {};
    std::string ok = "p:" + std::string(253, 'a');
    EXPECT_EQ(SncPImportPrName(Default(), "test", ok.c_str(), 0, &rec), 0);
    EXPECT_EQ(std::string(rec.pr_name), ok);
    std::string tooLong = "p:" + std::string(254, 'a');
    EXPECT_EQ(SncPImportPrName(Default(), "test", tooLong.c_str(), 0, &rec), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(std::string(rec.pr_name), ok);  // a failed parse leaves the record
    SncPFreeXPName(&rec);
}

TEST_F(SncNameTest, NamesAndTheirAclKeys)
{
    void *key = nullptr;
    unsigned len = 0;
    ASSERT_EQ(SncNameToAclKey("p:alice@STUB.TEST", &key, &len), 0);
    // A key is the two-byte mechanism number, here 00 02, followed by the exported-name token. The
    // length argument keeps the leading zero byte.
    std::string want = std::string("\x00\x02", 2) + KrbExportedName("alice@STUB.TEST");
    EXPECT_EQ(Hex(Bytes(key, len)), Hex(want));
    char *name = nullptr;
    ASSERT_EQ(SncAclKeyToName(want.data(), (unsigned)want.size(), &name), 0);
    EXPECT_STREQ(name, "p:alice@STUB.TEST");
    // Another mechanism's number.
    std::string other = std::string("\x00\x03", 2) + KrbExportedName("alice@STUB.TEST");
    EXPECT_EQ(SncAclKeyToName(other.data(), (unsigned)other.size(), &name), SNCERR_UNKNOWN_MECH);
    // One byte cannot hold the mechanism number, so the key is malformed rather than of an unknown
    // mechanism.
    EXPECT_EQ(SncAclKeyToName("\x00", 1, &name), SNCERR_INVALID_NAME);
    // A key in its printable form.
    ASSERT_EQ(SncAclKeyToName("c:bob@STUB.TEST", 15, &name), 0);
    EXPECT_STREQ(name, "p:bob@STUB.TEST");
    // A text that begins like an exported-name token is taken as a key.
    std::string tok = KrbExportedName("x");
    SNC_XP_NAME rec = {};
    // The token lacks the two-byte number that a full key has in front. Its size is passed because
    // it contains zero bytes.
    EXPECT_EQ(SncPSetNewName(Default(), &rec, tok.data(), tok.size(), false), SNCERR_UNKNOWN_MECH);
}

TEST_F(SncNameTest, WithoutExportedNamesTheKeyIsTheMechanismQualifiedName)
{
    // Start overwrites the stub pointer, so the first library gets its leak check and its delete
    // here; TearDown sees only the second.
    SncDone();
    EXPECT_EQ(stub->get("live"), 0);
    delete stub;
    Start(STUBGSS_NONAME);
    void *key = nullptr;
    unsigned len = 0;
    ASSERT_EQ(SncNameToAclKey("p:alice", &key, &len), 0);
    EXPECT_EQ(Bytes(key, len), "c/krb5:alice");
    char *name = nullptr;
    ASSERT_EQ(SncAclKeyToName("c/krb5:carol", 12, &name), 0);
    EXPECT_STREQ(name, "p:carol");
    // An exported GSS-API name cannot be taken by this library.
    std::string exported = std::string("\x00\x02", 2) + KrbExportedName("alice");
    EXPECT_EQ(SncAclKeyToName(exported.data(), (unsigned)exported.size(), &name), SNCERR_EXPNAME_UNSUPP);
}

TEST_F(SncNameTest, ComparingNames)
{
    SNC_XP_NAME a = {}, b = {}, c = {};
    ASSERT_EQ(SncPSetNewName(Default(), &a, "p:alice", 0, false), 0);
    // Quotes and qualifier vanish in parsing, which leaves the same "p:alice" as in the first
    // record.
    ASSERT_EQ(SncPSetNewName(Default(), &b, "'p/krb5:alice'", 0, false), 0);
    bool equal = false;
    EXPECT_EQ(SncPCompareXPName(&a, &b, &equal), 0);
    EXPECT_TRUE(equal);
    ASSERT_EQ(SncPSetNewName(Default(), &c, "p:bob", 0, false), 0);
    EXPECT_EQ(SncPCompareXPName(&a, &c, &equal), 0);
    EXPECT_FALSE(equal);
    // A kind-5 name against a kind-3 name.
    SNC_XP_NAME k5 = {};
    ASSERT_EQ(SncPSetName(SNC_EXP_CNAME, 0, "alice", 5, &k5), 0);
    SncTrace trc(1);
    // Different kinds are an error, not merely unequal, and the test makes no claim about the
    // result flag after an error.
    EXPECT_EQ(SncPCompareXPName(&a, &k5, &equal), SNCERR_INTERNAL);
    EXPECT_TRUE(trc.has("incomparable names"));
    SNC_XP_NAME empty = {};
    EXPECT_EQ(SncPCompareXPName(&a, &empty, &equal), SNCERR_INTERNAL);
    EXPECT_TRUE(trc.has("defect xp_name"));
    // The empty record was never filled and is left out; the others must go before TearDown counts
    // live objects.
    for (SNC_XP_NAME *r : {&a, &b, &c, &k5})
        SncPFreeXPName(r);
}

TEST_F(SncNameTest, Credentials)
{
    SNC_HDL def = Default();
    // Starts at 1 so that the zero expected below proves the call wrote it.
    OM_uint32 lifetime = 1;
    stub->set("no_cred", 1);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    // With the flag true, missing credentials are an answer: success, lifetime 0 and no
    // credential. With false the same state is an error.
    EXPECT_EQ(SncPAcquireCred(def, &def->myname, GSS_C_INITIATE, true, &cred, &lifetime), 0);
    EXPECT_EQ(lifetime, 0u);
    EXPECT_EQ(cred, GSS_C_NO_CREDENTIAL);
    ErrClear();
    EXPECT_EQ(SncPAcquireCred(def, &def->myname, GSS_C_INITIATE, false, &cred, &lifetime), SNCERR_GSSAPI);
    EXPECT_NE(ErrField(ERR_FLD_ERROR).find("Could't acquire DEFAULT INITIATING credentials"), std::string::npos)
        << ErrField(ERR_FLD_ERROR);
    stub->set("no_cred", 0);
    stub->set("cred_time", 7200);
    char *me = nullptr;
    ASSERT_EQ(SncGetMyName(nullptr, &me), 0);
    EXPECT_STREQ(me, "p:stubuser@STUB.TEST");
    char id[64];
    unsigned life = 0;
    ASSERT_EQ(SncGetIdentity(nullptr, id, sizeof id, SNC_ROLE_INITIATOR, 1, &life), 0);
    EXPECT_STREQ(id, "p:stubuser@STUB.TEST");
    EXPECT_EQ(life, 7200u);
    char small[8];
    // The name needs 20 characters and a terminating zero, which 8 bytes cannot hold; the call
    // fails instead of cutting an identity short.
    EXPECT_EQ(SncGetIdentity(nullptr, small, sizeof small, SNC_ROLE_INITIATOR, 0, &life), SNCERR_NAME_TOO_LONG);
    EXPECT_EQ(SncGetIdentity(nullptr, id, sizeof id, 3, 0, &life), SNCERR_FUNC_ARGS);
}

}  // namespace
