// Connection attributes and settings: the 553-byte attribute record of a
// registered server and of a client against the fake gateway with the
// scripted SAP system behind it, the values a partner puts into it (bounded
// whatever it sends), the SNC queries, the code page of a connection (the
// next message's header item as the SAP side's item codec reads it), the
// control requests, and the conversions of language keys and packed
// decimals as tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "abdelta.h"
#include "abrfcpla.h"
#include "cpixtest.h"
#include "rfc0.h"
#include "rfcattr.h"
#include "rfcengine.h"
#include "abrfcerr.h"
#include "rstg.h"

using rfctest::It;

namespace {

// A text field of the record, up to its terminator.
#define TEXT(a, field) std::string((a).field, strnlen((a).field, sizeof(a).field))

// Every text of the record is terminated inside its field and the rest of
// the record is zero, whatever went into the control block.
void ExpectSound(const RFC_CONN_ATTRIBUTES &a)
{
#define TERMINATED(field) EXPECT_NE(memchr(a.field, 0, sizeof a.field), nullptr) << #field
    TERMINATED(destination);
    TERMINATED(own_host);
    TERMINATED(partner_host);
    TERMINATED(system_number);
    TERMINATED(system_name);
    TERMINATED(client);
    TERMINATED(user);
    TERMINATED(language);
    TERMINATED(iso_language);
    TERMINATED(own_codepage);
    TERMINATED(partner_codepage);
    TERMINATED(own_release);
    TERMINATED(partner_release);
    TERMINATED(kernel_release);
    TERMINATED(convid);
    TERMINATED(gateway_host);
    TERMINATED(gateway_service);
#undef TERMINATED
    EXPECT_EQ(std::string(a.reserved, sizeof a.reserved), std::string(sizeof a.reserved, '\0'));
}

bool AllZero(const void *p, size_t n)
{
    const auto *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

// This host's name as the system tells it, at most 31 characters.
std::string OwnHost()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, 31);
}

// Latin-1 text in an EBCDIC code page, by Python's codec.
std::string Ebcdic(const std::string &text)
{
    std::string out = rfcpy::run("cp037.py", "enc", rfcpy::hex(text) + "\n");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return rfcpy::unhex(out);
}

const std::string kHead1100 = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));

} // namespace

// The record as applications copy it: the fields in order, each as wide as
// the interface says, 553 bytes in all.
TEST(RfcAttributes, RecordLayout)
{
#define FIELD(f, width) {#f, offsetof(RFC_CONN_ATTRIBUTES, f), sizeof(RFC_CONN_ATTRIBUTES::f), width}
    const struct {
        const char *name;
        size_t offset, size, width;
    } fields[] = {
        FIELD(destination, 65),     FIELD(own_host, 101),        FIELD(partner_host, 101),
        FIELD(system_number, 3),    FIELD(system_name, 9),       FIELD(client, 4),
        FIELD(user, 13),            FIELD(language, 2),          FIELD(trace, 1),
        FIELD(iso_language, 3),     FIELD(own_codepage, 5),      FIELD(partner_codepage, 5),
        FIELD(role, 1),             FIELD(own_type, 1),          FIELD(own_release, 5),
        FIELD(partner_type, 1),     FIELD(partner_release, 5),   FIELD(kernel_release, 5),
        FIELD(convid, 9),           FIELD(password_state, 1),    FIELD(gateway_host, 101),
        FIELD(gateway_service, 33), FIELD(reserved, 79),
    };
#undef FIELD
    size_t at = 0;
    for (const auto &f : fields) {
        EXPECT_EQ(f.offset, at) << f.name;
        EXPECT_EQ(f.size, f.width) << f.name;
        at += f.width;
    }
    EXPECT_EQ(at, 553u);
    EXPECT_EQ(sizeof(RFC_CONN_ATTRIBUTES), 553u);
}

// ---- against the fake gateway and the scripted SAP system ----

class RfcAttrRoad : public CpixTest {
protected:
    void SetUp() override
    {
        RfcLibraryInit();
        CpixTest::SetUp();
    }

    // What the public opens add to the control block of a connection the
    // engine opened (role, own type, own release); those opens are built
    // apart from these calls.
    static void AsOpened(RFC_CONN_HANDLE h, char role, char owntype)
    {
        RFC_CNTL *c = ab_rfccntl(h);
        c->role = role;
        c->owntype = owntype;
        memcpy(c->ownrel, "46D ", 4);
    }

    // A client connection logged on to the SAP system behind the gateway;
    // the logon goes with the first call.
    static RFC_CONN_HANDLE Open(const FakeGateway &gw, const char *user = "TARVEX", const char *client = "000",
                                char lang = 'E', const char *codepage = nullptr)
    {
        RFCIO_OPTIONS o = memdrv::options(user, "");
        memcpy(o.host, "127.0.0.1", 9);
        memcpy(o.sysnr, "00", 2);
        memcpy(o.client, client, strlen(client));
        o.lang[0] = lang;
        memcpy(o.gwhost, "127.0.0.1", 9);
        std::string serv = gw.service();
        memcpy(o.gwserv, serv.data(), serv.size());
        RFC_CONN_HANDLE h = ab_rfcopen("TARVEX", 6, 0, "SAPDEST", 7, RFC_CHANNEL_EXT, &o, nullptr);
        if (h == 0)
            return 0;
        AsOpened(h, 'C', 'E');
        if (codepage != nullptr && RfcSetCodePage(h, codepage) != RFC_OK)
            return 0;
        return ab_rfccon(h, 0) == 0 ? h : 0;
    }

    // One call of SX_OBJECT_STATUS_RECEIVE without parameters, and its
    // answer: the receive's result.
    static int Call(RFC_CONN_HANDLE h)
    {
        if (ab_rfccxt2(h, "SX_OBJECT_STATUS_RECEIVE", 24, nullptr, nullptr, 0) != 0)
            return -1;
        char *exc = nullptr;
        return ab_rfcxrcv(h, nullptr, nullptr, &exc);
    }

    // The conversation id the gateway gave, from its last line that holds
    // `key`.
    static std::string ConvOf(const FakeGateway &gw, const std::string &key)
    {
        std::string id;
        for (const std::string &l : gw.lines())
            if (l.find(key) != std::string::npos)
                id = l.substr(l.find(key) + key.size(), 8);
        return id;
    }
};

// The registered server before any call: a server of a registered program
// whose partner is taken for an R/3 system until one calls. While a call of
// the SAP system is read, the record names that system and its caller.
TEST_F(RfcAttrRoad, RegisteredServerBeforeAndDuringACall)
{
    FakeGateway gw;
    RFC_CONN_HANDLE h = Register(gw, "TARVEX");
    ASSERT_NE(h, 0u);
    ASSERT_NE(gw.waitFor("1 registered"), "");
    AsOpened(h, 'S', 'R');

    RFC_CONN_ATTRIBUTES a;
    memset(&a, 0x55, sizeof a);
    ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
    ExpectSound(a);
    EXPECT_EQ(a.role, 'S');
    EXPECT_EQ(a.own_type, 'R');
    EXPECT_EQ(a.partner_type, '3');
    EXPECT_EQ(TEXT(a, own_host), OwnHost());
    EXPECT_EQ(TEXT(a, own_release), "46D");
    EXPECT_EQ(TEXT(a, own_codepage), "1100");
    EXPECT_EQ(TEXT(a, system_number), "00");
    EXPECT_EQ(TEXT(a, system_name), "") << "no system has introduced itself yet";
    EXPECT_EQ(TEXT(a, partner_host), "");
    EXPECT_EQ(TEXT(a, partner_codepage), "");
    EXPECT_EQ(TEXT(a, client), "");
    EXPECT_EQ(TEXT(a, user), "");
    EXPECT_EQ(TEXT(a, language), " ");
    EXPECT_EQ(TEXT(a, iso_language), "  ");
    EXPECT_EQ(a.trace, ' ');
    EXPECT_EQ(a.password_state, ' ');

    gw.command("call TARVEX sap,user=ALICE,client=812,lang=D");
    ASSERT_EQ(ListenForCall(h), 0);
    char name[40] = {};
    ASSERT_EQ(ab_rfcxfname(h, name, sizeof name), 0) << ab_rfcthrglob()->msg;
    ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
    ExpectSound(a);
    EXPECT_EQ(a.role, 'S');
    EXPECT_EQ(a.partner_type, '3');
    EXPECT_EQ(TEXT(a, partner_host), "sapsrv");
    EXPECT_EQ(TEXT(a, system_name), "FAK");
    EXPECT_EQ(TEXT(a, system_number), "00");
    EXPECT_EQ(TEXT(a, client), "812");
    EXPECT_EQ(TEXT(a, user), "ALICE");
    EXPECT_EQ(TEXT(a, language), "D");
    EXPECT_EQ(TEXT(a, iso_language), "DE");
    EXPECT_EQ(TEXT(a, partner_codepage), "1100");
    EXPECT_EQ(TEXT(a, partner_release), "46D");
    EXPECT_EQ(TEXT(a, kernel_release), "46D");
    EXPECT_EQ(TEXT(a, convid), ConvOf(gw, "regtp conv="));
    int on = -1;
    EXPECT_EQ(RfcSncMode(h, &on), RFC_OK) << ab_rfcthrglob()->msg;
    EXPECT_EQ(on, 0);
    ab_rfcclose(h);
}

// The gateway as the connection was given it: where a program registered
// (its destination is the program id), and the one a client went through.
// A route shows its passwords as '*'.
TEST_F(RfcAttrRoad, TheGatewayAsGiven)
{
    FakeGateway gw({"--partner", "sap"});
    RFC_REGISTER_DATA r;
    memset(&r, 0, sizeof r);
    snprintf(r.program_id, sizeof r.program_id, "%s", "TARVEXPROG");
    snprintf(r.gateway_host, sizeof r.gateway_host, "%s", "127.0.0.1");
    snprintf(r.gateway_service, sizeof r.gateway_service, "%s", gw.service().c_str());
    RFC_CONN_HANDLE s = RfcRegisterProgram(&r);
    ASSERT_NE(s, 0u) << ab_rfcthrglob()->msg;
    ASSERT_NE(gw.waitFor("1 registered"), "");
    RFC_CONN_ATTRIBUTES a;
    ASSERT_EQ(RfcGetAttributes(s, &a), RFC_OK);
    ExpectSound(a);
    EXPECT_EQ(TEXT(a, destination), "TARVEXPROG");
    EXPECT_EQ(TEXT(a, gateway_host), "127.0.0.1");
    EXPECT_EQ(TEXT(a, gateway_service), gw.service());

    RFC_CONN_HANDLE c = Open(gw);
    ASSERT_NE(c, 0u) << ab_rfcthrglob()->msg;
    ASSERT_EQ(RfcGetAttributes(c, &a), RFC_OK);
    ExpectSound(a);
    EXPECT_EQ(TEXT(a, gateway_host), "127.0.0.1");
    EXPECT_EQ(TEXT(a, gateway_service), gw.service());
    snprintf(ab_rfccntl(c)->gwhost, sizeof ab_rfccntl(c)->gwhost, "%s", "/H/gate/P/QZX9KANARY7/H/127.0.0.1");
    ASSERT_EQ(RfcGetAttributes(c, &a), RFC_OK);
    ExpectSound(a);
    EXPECT_EQ(TEXT(a, gateway_host), "/H/gate/P/*/H/127.0.0.1");
    ab_rfcclose(c);
    ab_rfcclose(s);
}

// A client shows its logon (client, user, language and the language's ISO
// code) from the open on, and the system it talks to once that answered.
TEST_F(RfcAttrRoad, ClientLoggedOnToTheSapSystem)
{
    const struct {
        const char *user, *client;
        char lang;
        const char *iso;
        const char *logon;  // as the SAP side read the logon items
    } cases[] = {
        {"TARVEX", "000", 'E', "EN", "user=TARVEX client=000 lang=E"},
        {"sapuser1", "812", 'D', "DE", "user=SAPUSER1 client=812 lang=D"},
        {"X", "001", '1', "ZH", "user=X client=001 lang=1"},
    };
    FakeGateway gw({"--partner", "sap"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        RFC_CONN_HANDLE h = Open(gw, c.user, c.client, c.lang);
        ASSERT_NE(h, 0u) << ab_rfcthrglob()->msg;
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        ExpectSound(a);
        EXPECT_EQ(a.role, 'C');
        EXPECT_EQ(a.own_type, 'E');
        EXPECT_EQ(a.partner_type, '3');
        EXPECT_EQ(TEXT(a, destination), "SAPDEST");
        EXPECT_EQ(TEXT(a, partner_host), "127.0.0.1");
        EXPECT_EQ(TEXT(a, system_number), "00");
        EXPECT_EQ(TEXT(a, client), c.client);
        EXPECT_EQ(TEXT(a, language), std::string(1, c.lang));
        EXPECT_EQ(TEXT(a, iso_language), c.iso);

        ASSERT_EQ(Call(h), 0) << ab_rfcthrglob()->msg;
        ASSERT_EQ(SapLines(gw, std::string("sap logon ") + c.logon).size(), 1u);
        RFC_CONN_ATTRIBUTES b;
        ASSERT_EQ(RfcGetAttributes(h, &b), RFC_OK);
        ExpectSound(b);
        EXPECT_EQ(TEXT(b, user), TEXT(a, user));
        EXPECT_EQ(std::string("user=") + TEXT(b, user) + " client=" + TEXT(b, client) + " lang=" + TEXT(b, language),
                  c.logon);
        EXPECT_EQ(TEXT(b, system_name), "FAK");
        EXPECT_EQ(TEXT(b, partner_codepage), "1100");
        EXPECT_EQ(TEXT(b, partner_release), "46D");
        EXPECT_EQ(TEXT(b, kernel_release), "46D");
        EXPECT_EQ(b.password_state, ' ') << "the system sent no password state";
        EXPECT_EQ(TEXT(b, convid), std::string((const char *)Area(h)->convid, 8));
        EXPECT_NE(gw.waitFor(TEXT(b, convid) + " sap call SX_OBJECT_STATUS_RECEIVE"), "");
        ab_rfcclose(h);
    }
    EXPECT_EQ(gw.firstBad(), "");
}

// A new code page goes to the partner in the header item of the next
// message, and only there; '*' makes the connection take the partner's
// code page from its next header.
TEST_F(RfcAttrRoad, SetCodePageIntroducesTheConnectionAgain)
{
    {
        FakeGateway gw({"--partner", "sap"});
        RFC_CONN_HANDLE h = Open(gw);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(Call(h), 0);
        ASSERT_EQ(RfcSetCodePage(h, "1401"), RFC_OK);
        ASSERT_EQ(Call(h), 0) << ab_rfcthrglob()->msg;
        ASSERT_EQ(Call(h), 0);
        std::vector<std::string> ident = SapLines(gw, "sap ident ");
        ASSERT_EQ(ident.size(), 2u) << "the first message and the one after the change";
        EXPECT_NE(ident[0].find(" cp=1100 "), std::string::npos) << ident[0];
        EXPECT_NE(ident[1].find(" cp=1401 "), std::string::npos) << ident[1];
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        EXPECT_EQ(TEXT(a, own_codepage), "1401");
        EXPECT_EQ(gw.firstBad(), "");
        ab_rfcclose(h);
    }
    {
        FakeGateway gw({"--partner", "sap,be"});
        RFC_CONN_HANDLE h = Open(gw, "TARVEX", "000", 'E', "*");
        ASSERT_NE(h, 0u);
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        EXPECT_EQ(TEXT(a, own_codepage), "*");
        ASSERT_EQ(Call(h), 0) << ab_rfcthrglob()->msg;
        std::vector<std::string> ident = SapLines(gw, "sap ident ");
        ASSERT_EQ(ident.size(), 1u);
        EXPECT_NE(ident[0].find(" cp=1100 "), std::string::npos) << "the system's own until the partner's is known";
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        EXPECT_EQ(TEXT(a, own_codepage), "0100");
        EXPECT_EQ(TEXT(a, partner_codepage), "0100");
        ab_rfcclose(h);
    }
}

// The conversation carries no SNC: the mode query says so; the partner's
// name and key do not exist, and RfcLastErrorEx tells why with the CPI-C
// layer's text. A traced connection has the entry line of each query.
TEST_F(RfcAttrRoad, SncQueriesOfAnUnprotectedConversation)
{
    FakeGateway gw({"--partner", "sap"});
    char buf[300];
    int length = -1, on = -1;
    const struct {
        const char *what;
        std::function<RFC_RC(RFC_CONN_HANDLE)> call;
        int group;
        const char *key;
        const char *text;
    } cases[] = {
        {"partner name", [&](RFC_CONN_HANDLE h) { return RfcSncPartnerName(h, buf, sizeof buf); },
         RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "SNC disabled for conversation "},
        {"partner key", [&](RFC_CONN_HANDLE h) { return RfcSncPartnerAclKey(h, buf, sizeof buf, &length); },
         RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "SNC disabled for conversation "},
        {"mode of no connection", [&](RFC_CONN_HANDLE h) { return RfcSncMode(h + 1, &on); }, RFC_ERROR_PROGRAM,
         "RFC_ERROR_PROGRAM", "Invalid RFC handle"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RFC_CONN_HANDLE h = Open(gw);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(Call(h), 0);
        RfcSetTrace(h, 1);
        on = -1;
        EXPECT_EQ(RfcSncMode(h, &on), RFC_OK);
        EXPECT_EQ(on, 0);
        EXPECT_EQ(ab_rfccntl(h)->optflags & RFC_OPT_SNC, 0);
        ab_rfcerrclear();
        ab_rfcmsgclear();
        EXPECT_EQ(c.call(h), RFC_FAILURE);
        RFC_LAST_ERROR_EX e;
        EXPECT_EQ(RfcLastErrorEx(&e), 0) << "the failure was recorded";
        EXPECT_EQ(e.group, c.group);
        EXPECT_STREQ(e.key, c.key);
        EXPECT_NE(strstr(e.message, c.text), nullptr) << e.message;
        if (ab_rfccntl(h) != nullptr)
            ab_rfcclose(h);
    }
    EXPECT_EQ(gw.firstBad(), "");
    std::string t = RfcTrace();
    for (const char *line : {"\n>>> RfcSncMode ...\n", "\n>>> RfcSncPartnerName ...\n",
                             "\n>>> RfcSncPartnerAclKey ...\n"})
        EXPECT_NE(t.find(line), std::string::npos) << "traced: " << line;
}

// The name and key conversions through the stub GSS-API library of the SNC
// tests: the key of a Kerberos principal is its exported-name token (RFC
// 2743, 3.2) behind the mechanism number 2, built here by hand, and turns
// back into the name. A key the library cannot read fails with its reason
// in the record, which a success leaves cleared.
TEST_F(RfcAttrRoad, SncNameAndKeyThroughAGssLibrary)
{
    const std::string principal = "alice@STUB.TEST";
    const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11);  // 1.2.840.113554.1.2.2
    std::string want = std::string("\x00\x02\x04\x01\x00", 5) + (char)oid.size() + oid;
    want += std::string("\x00\x00\x00", 3) + (char)principal.size() + principal;

    RFC_LAST_ERROR_EX e;
    memset(&e, 0x55, sizeof e);
    unsigned char key[300];
    int length = -1;
    ASSERT_EQ(RfcSncNameToAclKey(STUBGSS_FULL, ("p:" + principal).c_str(), key, sizeof key, &length, &e), RFC_OK)
        << e.message;
    EXPECT_TRUE(AllZero(&e, sizeof e));
    ASSERT_EQ(length, (int)want.size());
    EXPECT_EQ(rfcpy::hex(std::string((const char *)key, (size_t)length)), rfcpy::hex(want));

    char name[300];
    memset(&e, 0x55, sizeof e);
    ASSERT_EQ(RfcSncAclKeyToName(STUBGSS_FULL, want.data(), (int)want.size(), name, sizeof name, &e), RFC_OK)
        << e.message;
    EXPECT_STREQ(name, ("p:" + principal).c_str());
    EXPECT_TRUE(AllZero(&e, sizeof e));

    EXPECT_EQ(RfcSncAclKeyToName(STUBGSS_FULL, "\x00", 1, name, sizeof name, &e), RFC_FAILURE);
    EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
    EXPECT_STREQ(e.key, "RFC_ERROR_COMMUNICATION");
    EXPECT_NE(e.message[0], 0);
    EXPECT_EQ(RfcSncNameToAclKey(STUBGSS_FULL, ("p:" + principal).c_str(), key, 4, &length, &e), RFC_FAILURE)
        << "a key buffer too small for the key";
    EXPECT_NE(strstr(e.message, "aclkey"), nullptr) << e.message;
    EXPECT_EQ(length, (int)want.size()) << "the length the key needs";
}

// Without an SNC library (none named, none in the environment) the
// conversions fail with the CPI-C layer's text in the record: the first
// start of SNC could not load the library, the later ones find SNC
// unavailable.
TEST_F(RfcAttrRoad, SncNameAndKeyWithoutALibrary)
{
    unsigned char key[64];
    char name[64];
    int length = -1;
    const struct {
        const char *what;
        std::function<RFC_RC(RFC_LAST_ERROR_EX *)> call;
        const char *text;
    } cases[] = {
        {"name to key",
         [&](RFC_LAST_ERROR_EX *e) { return RfcSncNameToAclKey(nullptr, "p:CN=TARVEX", key, sizeof key, &length, e); },
         "Unable to load the GSS-API Shared Library"},
        {"key to name",
         [&](RFC_LAST_ERROR_EX *e) { return RfcSncAclKeyToName(nullptr, "\x01\x02", 2, name, sizeof name, e); },
         "gssapi library invalid/missing"},
        {"without a record", [&](RFC_LAST_ERROR_EX *) { return RfcSncAclKeyToName(nullptr, "\x01", 1, name, 8, nullptr); },
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RFC_LAST_ERROR_EX e;
        memset(&e, 0x55, sizeof e);
        EXPECT_EQ(c.call(&e), RFC_FAILURE);
        if (c.text == nullptr)
            continue;
        EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
        EXPECT_STREQ(e.key, "RFC_ERROR_COMMUNICATION");
        EXPECT_NE(strstr(e.message, c.text), nullptr) << e.message;
    }
}

// ---- over the in-memory driver pair ----

using RfcAttr = RfcEngine;

// A server learns its partner from the partner's items: whatever their
// lengths and contents, each value lands in its field cut to the field, and
// the fields that do not apply to the kind of partner are blank.
TEST_F(RfcAttr, PartnerValuesStayInTheirFields)
{
    const std::string h40(40, 'H'), u20(20, 'U');
    const struct {
        const char *what;
        std::string items;
        char type;
        std::string host, sysnr, sysname, client, user, lang, iso, rel, kernel;
    } cases[] = {
        {"R/3, every value longer than its field",
         It(0x0011, "3") + It(0x0008, h40 + "_SYSTEMIDLONG_42") + It(0x0012, "720XYZ") + It(0x0013, "7210ABC") +
             It(0x0111, u20) + It(0x0114, "12345") + It(0x0115, "DX"),
         '3', h40, "42", "SYSTEMID", "123", std::string(12, 'U'), "D", "DE", "720X", "7210"},
        {"the caller behind the logon",
         It(0x0011, "3") + It(0x0111, "SAPUSER") + It(0x0114, "000") + It(0x0115, "1") + It(0x0009, "CALLER") +
             It(0x000A, "777"),
         '3', "", "00", "", "777", "CALLER", "1", "ZH", "", ""},
        {"R/2 without a system id",
         It(0x0011, "2") + It(0x0008, "mainframe-of-the-r2") + It(0x0111, "R2USER") + It(0x0114, "002") +
             It(0x0115, "D"),
         '2', "mainframe-of-the-r2", "  ", "mainfram", "002", "R2USER", "D", "DE", "", ""},
        {"R/2 with a system id", It(0x0011, "2") + It(0x0008, "r2host") + It(0x0003, "R2S") + It(0x0115, "E"),
         '2', "r2host", "  ", "R2S", "", "", "E", "EN", "", ""},
        {"external program", It(0x0011, "E") + It(0x0111, "EXTUSER") + It(0x0114, "100") + It(0x0115, "E"), 'E', "",
         "  ", "(extern)", "   ", std::string(12, ' '), " ", "  ", "", ""},
        {"registered program", It(0x0011, "R") + It(0x0012, "46D "), 'R', "", "  ", "(extern)", "   ",
         std::string(12, ' '), " ", "  ", "46D", ""},
        {"a type of no kind, and a key of no language", It(0x0011, std::string("\x01\xff", 2)) + It(0x0115, "?"),
         '\x01', "", "  ", "(extern)", "   ", std::string(12, ' '), " ", "  ", "", ""},
        {"R/3 with a key of no language", It(0x0011, "3") + It(0x0115, "?"), '3', "", "00", "", "", "", "?", "?",
         "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::Endpoint *ep = nullptr;
        RFC_CONN_HANDLE h = memdrv::acceptServer(&ep);
        ASSERT_NE(h, 0u);
        Feed(h, kHead1100 + c.items + It(0x0502) + It(0x0102, "Z") + It(0xFFFF));
        char name[4];
        ASSERT_EQ(ab_rfcxfname(h, name, sizeof name), 0) << ab_rfcthrglob()->msg;
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        ExpectSound(a);
        EXPECT_EQ(a.role, 'S');
        EXPECT_EQ(a.partner_type, c.type);
        EXPECT_EQ(TEXT(a, partner_host), c.host);
        EXPECT_EQ(TEXT(a, system_number), c.sysnr);
        EXPECT_EQ(TEXT(a, system_name), c.sysname);
        EXPECT_EQ(TEXT(a, client), c.client);
        EXPECT_EQ(TEXT(a, user), c.user);
        EXPECT_EQ(TEXT(a, language), c.lang);
        EXPECT_EQ(TEXT(a, iso_language), c.iso);
        EXPECT_EQ(TEXT(a, partner_release), c.rel);
        EXPECT_EQ(TEXT(a, kernel_release), c.kernel);
        EXPECT_EQ(TEXT(a, partner_codepage), "1100");
        EXPECT_EQ(TEXT(a, own_codepage), "1100");
        EXPECT_EQ(TEXT(a, convid), std::string(ep->convid, 8));
        EXPECT_EQ(a.password_state, ' ');
        ab_rfcclose(h);
    }
}

// The password state an R/3 system reports to a client at logon, and no
// other.
TEST_F(RfcAttr, PasswordStateOfTheLogon)
{
    const struct {
        const char *what;
        std::string items;
        char want;
    } cases[] = {
        {"valid", It(0x0126, std::string("\x00\x00\x00\x00", 4)), 'O'},
        {"must be changed", It(0x0126, std::string("\x01\x00\x00\x00", 4)), 'M'},
        {"new one set", It(0x0126, std::string("\xff\xff\xff\xff", 4)), 'N'},
        {"a state of no meaning", It(0x0126, std::string("\x07\x00\x00\x00", 4)), ' '},
        {"none sent", "", ' '},
        {"from an R/2 system", It(0x0011, "2") + It(0x0126, std::string("\x01\x00\x00\x00", 4)), ' '},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memdrv::Pair p = memdrv::pair();
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
        Feed(p.client, kHead1100 + c.items + It(0x0500) + It(0xFFFF));
        char *exc = nullptr;
        ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), 0) << ab_rfcthrglob()->msg;
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(p.client, &a), RFC_OK);
        EXPECT_EQ(a.role, 'C');
        EXPECT_EQ(a.password_state, c.want);
        ab_rfcclose(p.client);
        ab_rfcclose(p.server);
    }
}

// The destination the connection was opened with, up to its first blank
// and at most 64 characters.
TEST_F(RfcAttr, DestinationOfTheOpen)
{
    const struct {
        std::string dest, want;
    } cases[] = {
        {"TARVEX_CLIENT", "TARVEX_CLIENT"},
        {"DEST WITH BLANKS", "DEST"},
        {std::string(127, 'D'), std::string(64, 'D')},
        {"", ""},
    };
    for (const auto &c : cases) {
        RFCIO_OPTIONS o = memdrv::options("USER", "");
        RFC_CONN_HANDLE h =
            ab_rfcopen("X", 1, 0, c.dest.data(), (unsigned)c.dest.size(), memdrv::channel(), &o, nullptr);
        ASSERT_NE(h, 0u) << c.dest;
        RFC_CONN_ATTRIBUTES a;
        ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        ExpectSound(a);
        EXPECT_EQ(TEXT(a, destination), c.want);
        EXPECT_EQ(TEXT(a, user), "USER");
        ab_rfcclose(h);
    }
}

// A handle of no connection, or no record: 1, and the record cleared.
TEST_F(RfcAttr, NoConnectionLeavesTheRecordCleared)
{
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    for (RFC_CONN_HANDLE bad : {0u, h + 1, 12345u}) {
        RFC_CONN_ATTRIBUTES a;
        memset(&a, 0x55, sizeof a);
        EXPECT_EQ(RfcGetAttributes(bad, &a), RFC_FAILURE) << bad;
        EXPECT_TRUE(AllZero(&a, sizeof a)) << bad;
    }
    EXPECT_EQ(RfcGetAttributes(h, nullptr), RFC_FAILURE);
}

// The trace switch of one connection, as the record, the control request
// and the trace file see it.
TEST_F(RfcAttr, TraceOfAConnection)
{
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    RFC_CONN_HANDLE other = memdrv::acceptServer();
    RFC_CONN_ATTRIBUTES a;
    char out = 0;
    RfcSetTrace(h, 1);
    clearTrace();
    ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
    EXPECT_EQ(a.trace, 'X');
    EXPECT_EQ(RfcIoCtl(h, 3, 0, nullptr, 1, &out), RFC_OK);
    EXPECT_EQ(out, 'X');
    ASSERT_EQ(RfcGetAttributes(other, &a), RFC_OK);
    EXPECT_EQ(a.trace, ' ') << "only the connection named";
    ab_RfcTraceFile(nullptr);
    EXPECT_NE(trace().find("\n>>> RfcGetAttributes ...\n"), std::string::npos) << trace();
    RfcSetTrace(h, 0);
    clearTrace();
    ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
    EXPECT_EQ(a.trace, ' ');
    EXPECT_EQ(RfcIoCtl(h, 3, 0, nullptr, 1, &out), RFC_OK);
    EXPECT_EQ(out, ' ');
    ab_RfcTraceFile(nullptr);
    EXPECT_EQ(trace().find("RfcGetAttributes"), std::string::npos);
}

// After a new code page the partner's texts convert into it: an EBCDIC
// partner (code page 0100) calls function "Z"; the own code page decides
// whether the name arrives as the partner sent it or converted to 1100.
TEST_F(RfcAttr, SetCodePageDecidesHowThePartnersTextsConvert)
{
    const std::string head0100 = It(0x0101, std::string("\x01\x01\x01\x01\x00\x01\x00\x00", 8));
    const std::string z = Ebcdic("Z");
    ASSERT_EQ(z.size(), 1u);
    const std::string call = It(0x0502) + It(0x0102, z) + It(0xFFFF);
    const struct {
        const char *codepage;  // null: none set
        std::string want;
    } cases[] = {{nullptr, "Z"}, {"0100", z}, {"*", z}, {"1100", "Z"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codepage != nullptr ? c.codepage : "none");
        RFC_CONN_HANDLE h = memdrv::acceptServer();
        auto receive = [&](const std::string &bytes) {
            Feed(h, bytes);
            char name[1] = {};
            EXPECT_EQ(ab_rfcxfname(h, name, sizeof name), 0) << ab_rfcthrglob()->msg;
            EXPECT_EQ(ab_rfcxgdata(h, nullptr, nullptr), 0) << ab_rfcthrglob()->msg;
            EXPECT_EQ(ab_rfcbxt(h, nullptr, nullptr), 0) << ab_rfcthrglob()->msg;
            return std::string(name, 1);
        };
        EXPECT_EQ(receive(head0100 + call), "Z") << "0100 into 1100";
        if (c.codepage != nullptr) {
            EXPECT_EQ(RfcSetCodePage(h, c.codepage), RFC_OK);
        }
        EXPECT_EQ(rfcpy::hex(receive(call)), rfcpy::hex(c.want));
        ab_rfcclose(h);
    }
}

// The trace lines of a code-page change, and the failures.
TEST_F(RfcAttr, SetCodePageTraceAndFailures)
{
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    RfcSetTrace(h, 1);
    cntl(h)->ioflags |= RFC_IO_IDSENT;
    clearTrace();
    EXPECT_EQ(RfcSetCodePage(h, "1401"), RFC_OK);
    EXPECT_EQ(RfcSetCodePage(h, "*"), RFC_OK);
    ab_RfcTraceFile(nullptr);
    std::string t = trace();
    EXPECT_NE(t.find("\n>>> RfcSetCodePage (1401)...\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n>>> RfcSetCodePage identical to RFC-partner \n"), std::string::npos) << t;
    EXPECT_EQ(std::string(cntl(h)->codepage, 4), std::string("*\0\0\0", 4));
    EXPECT_EQ(cntl(h)->ioflags & RFC_IO_IDSENT, 0);

    // A text shorter than four characters is not read past its end.
    const char shortText[] = "11";
    EXPECT_EQ(RfcSetCodePage(h, shortText), RFC_OK);
    EXPECT_EQ(std::string(cntl(h)->codepage, 4), std::string("11\0\0", 4));
    EXPECT_EQ(RfcSetCodePage(h, "*"), RFC_OK);

    EXPECT_EQ(RfcSetCodePage(h + 1, "1401"), RFC_FAILURE);
    EXPECT_EQ(RfcSetCodePage(h, nullptr), RFC_FAILURE);
    EXPECT_EQ(std::string(cntl(h)->codepage, 4), std::string("*\0\0\0", 4));
}

// The process's code page is the one connections opened later start with.
TEST_F(RfcAttr, SystemCodePageOfLaterConnections)
{
    char saved[5];
    memcpy(saved, ab_sysinfo.codepage, sizeof saved);
    RFC_CONN_HANDLE before = memdrv::acceptServer();
    EXPECT_EQ(RfcSetSystemCodePage("1401"), RFC_OK);
    RFC_CONN_HANDLE after = memdrv::acceptServer();
    RFC_CONN_ATTRIBUTES a;
    ASSERT_EQ(RfcGetAttributes(after, &a), RFC_OK);
    EXPECT_EQ(TEXT(a, own_codepage), "1401");
    ASSERT_EQ(RfcGetAttributes(before, &a), RFC_OK);
    EXPECT_EQ(TEXT(a, own_codepage), "1100");
    const char shortText[] = "0";
    EXPECT_EQ(RfcSetSystemCodePage(shortText), RFC_OK) << "not read past its end";
    EXPECT_EQ(std::string(ab_sysinfo.codepage, 4), std::string("0\0\0\0", 4));
    RfcSetSystemCodePage(saved);
    EXPECT_STREQ(ab_sysinfo.codepage, saved);
}

// The control requests as one table: results, what each writes into the
// output (cleared first as far as the output length goes, never beyond),
// and what the process takes from the input.
TEST_F(RfcAttr, IoCtlCodes)
{
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    RFC_CONN_HANDLE traced = memdrv::acceptServer();
    RfcSetTrace(traced, 1);
    rfc_delta_compact = 0;
    const int one = 1, zero = 0, seven = 7, nine = 9;
    const std::string z4(4, '\0');
    const struct {
        const char *what;
        RFC_CONN_HANDLE handle;
        int code, inlen;
        const int *in;
        int outlen;
        bool out;
        int rc;
        std::string want;  // the first outlen bytes of the output afterwards
    } rows[] = {
        {"1: no tracing module", h, 1, 4, &one, 4, true, 14, z4},
        {"2: no tracing module", h, 2, 4, &one, 4, true, 14, z4},
        {"3: untraced", h, 3, 0, nullptr, 4, true, 0, std::string(" \0\0\0", 4)},
        {"3: traced", traced, 3, 0, nullptr, 1, true, 0, "X"},
        {"3: no output", h, 3, 0, nullptr, 0, false, 1, ""},
        {"3: no room", h, 3, 0, nullptr, 0, true, 1, ""},
        {"4: not a playback", h, 4, 0, nullptr, 4, true, 1, z4},
        {"5: compact numbering on", h, 5, 4, &one, 0, false, 0, ""},
        {"5: input of 2 bytes", h, 5, 2, &zero, 0, false, 1, ""},
        {"5: no input", h, 5, 4, nullptr, 0, false, 1, ""},
        {"6: mode word", h, 6, 4, &seven, 0, false, 0, ""},
        {"6: input of 3 bytes", h, 6, 3, &nine, 0, false, 14, ""},
        {"7: output of 8 bytes", h, 7, 0, nullptr, 8, true, 1, std::string(8, '\0')},
        {"7: no output", h, 7, 0, nullptr, 16, false, 1, ""},
        {"8: unknown", h, 8, 4, &one, 4, true, 14, z4},
        {"0: unknown", h, 0, 0, nullptr, 2, true, 14, std::string(2, '\0')},
        {"-1: unknown", h, -1, 0, nullptr, 0, true, 14, ""},
    };
    for (const auto &r : rows) {
        std::string out(16, '\xEE');
        EXPECT_EQ(RfcIoCtl(r.handle, r.code, r.inlen, r.in, r.outlen, r.out ? out.data() : nullptr), r.rc) << r.what;
        if (r.out) {
            EXPECT_EQ(rfcpy::hex(out.substr(0, (size_t)r.outlen)), rfcpy::hex(r.want)) << r.what;
            EXPECT_EQ(out.substr((size_t)r.outlen), std::string(16 - (size_t)r.outlen, '\xEE')) << r.what;
        }
    }
    EXPECT_EQ(rfc_delta_compact, 1);
    EXPECT_EQ(rfc_iomode(), 7);
    rfc_delta_compact = 0;

    // The storage statistics, as the storage layer counts them.
    void *block = ab_resize(nullptr, 0, 0, "rfcattr_test", 100, 0);
    ASSERT_NE(block, nullptr);
    uint32_t words[4] = {};
    ASSERT_EQ(RfcIoCtl(0, 7, 0, nullptr, 16, words), RFC_OK);
    size_t blocks, bytes, peak_blocks, peak_bytes;
    ASSERT_EQ(rstg_get_stats(&blocks, &bytes, &peak_blocks, &peak_bytes), 0);
    EXPECT_EQ(words[0], blocks);
    EXPECT_EQ(words[1], bytes);
    EXPECT_EQ(words[2], peak_blocks);
    EXPECT_EQ(words[3], peak_bytes);
    EXPECT_GE(words[0], 1u);
    EXPECT_GE(words[1], 100u);
    ab_storfree(block, RSTG_FREE_ONE);
}

namespace {

struct Carried {
    int rc = -1, shortrc = -1;
    RFC_CONN_HANDLE carrier = 0;
} carried;

int AskCarrier(RFC_CONN_HANDLE h)
{
    carried.rc = RfcIoCtl(h, 4, 0, nullptr, (int)sizeof carried.carrier, &carried.carrier);
    RFC_CONN_HANDLE small = 0;
    carried.shortrc = RfcIoCtl(h, 4, 0, nullptr, 2, &small);
    return ab_rfcbxt(h, nullptr, nullptr) == 0 ? RFC_OK : RFC_FAILURE;
}

} // namespace

// Code 4 inside a function a playback serves: the connection the playback
// runs for.
TEST_F(RfcAttr, IoCtlCarrierOfAPlayback)
{
    ab_PlayChannel();
    const unsigned HEADER = 8;
    ItHandle table = ItCreate("DATA", (uint16_t)(HEADER + PLA_DATA_LENGTH), 0);
    memdrv::Pair p = memdrv::pair();
    const char header[HEADER] = {};
    ASSERT_EQ(RfcRecord("Z_CARRIER", nullptr, nullptr, table, header, HEADER, p.client), RFC_OK)
        << ab_rfcthrglob()->msg;
    ASSERT_EQ(RfcInstallFunction("Z_CARRIER", AskCarrier, nullptr), RFC_OK);
    carried = Carried();
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK) << ab_rfcthrglob()->msg;
    EXPECT_EQ(carried.rc, RFC_OK);
    EXPECT_EQ(carried.carrier, p.client);
    EXPECT_EQ(carried.shortrc, RFC_FAILURE) << "an output too short for a handle";
    RfcUninstallFunction("Z_CARRIER");
    ItDelete(table);
    memset(&rfcio_func[RFC_CHANNEL_PBK], 0, sizeof rfcio_func[RFC_CHANNEL_PBK]);
}

// ---- conversions ----

// Every row of the language table both ways, and the edges.
TEST(RfcAttrConversions, LanguageKeys)
{
    static const char *const table[] = {
        "0SR", "1ZH", "2TH", "3KO", "4RO", "5SL", "6HR", "7MS", "8UK", "9ET", "AAR", "BHE",
        "CCS", "DDE", "EEN", "FFR", "GEL", "HHU", "IIT", "JJA", "KDA", "LPL", "MZF", "NNL",
        "ONO", "PPT", "QSK", "RRU", "SES", "TTR", "UFI", "VSV", "WBG", "XLT", "YLV", "ZZ1",
    };
    for (const char *row : table) {
        char sap[2] = {row[0], 0}, iso[3] = {'?', '?', '?'};
        EXPECT_EQ(RfcSapLangToIso(sap, iso), 0) << row;
        EXPECT_EQ(std::string(iso), std::string(row + 1, 2)) << row;
        const char lower[3] = {(char)tolower((unsigned char)row[1]), (char)tolower((unsigned char)row[2]), 0};
        char key[2] = {'?', '?'};
        EXPECT_EQ(RfcIsoLangToSap(lower, key), 0) << row;
        EXPECT_EQ(std::string(key), std::string(1, row[0])) << row;
        EXPECT_EQ(lower[0], (char)tolower((unsigned char)row[1])) << "the caller's text is not changed";
    }
    const struct {
        const char *iso;
        int rc;
        const char *sap;
    } edges[] = {{"E ", 0, "E"}, {"X", 0, "X"}, {"", 1, ""}, {"QQ", 1, ""}, {"E1", 1, ""}};
    for (const auto &e : edges) {
        char key[2] = {};
        EXPECT_EQ(RfcIsoLangToSap(e.iso, key), e.rc) << e.iso;
        if (e.rc == 0) {
            EXPECT_STREQ(key, e.sap) << e.iso;
        }
    }
    char iso[3];
    EXPECT_EQ(RfcSapLangToIso("?", iso), 0);
    EXPECT_STREQ(iso, "?") << "a key of no language comes back as it is";
    char key[2];
    EXPECT_EQ(RfcIsoLangToSap(nullptr, key), 1);
    EXPECT_EQ(RfcSapLangToIso(nullptr, iso), 1);
}

// Packed decimals both ways through the public calls, each row also
// checked against the model built on Python's decimal module.
TEST(RfcAttrConversions, PackedDecimals)
{
    const struct {
        const char *text;
        int decimals, fieldlen;
        int rc;
        const char *field;  // hex
        int decimalsOut;
    } toBcd[] = {
        {"123.45", 2, 4, 0, "0012345c", 2},
        {"-1.5", 0, 2, 0, "002d", 0},          // rounded half up, away from zero
        {"1.25", -1, 3, 0, "00125c", 2},       // the text's own decimals, written back
        {" +7 ", 3, 3, 0, "07000c", 3},        // zeros filled in
        {"99999", 0, 2, 2, "0000", 0},         // does not fit three digits
        {"12a", 0, 2, 3, "000c", 0},           // syntax error
        {"5", 0, 0, 4, "", 0},                 // no field
    };
    std::string model;
    for (const auto &r : toBcd)
        model += "C " + (r.text[0] != 0 ? rfcpy::hex(r.text) : std::string("-")) + " " + std::to_string(r.fieldlen) +
                 " " + std::to_string((unsigned)r.decimals) + "\n";
    std::vector<std::string> want = rfcpy::lines(rfcpy::run("bcdmodel.py", "", model));
    ASSERT_EQ(want.size(), std::size(toBcd));
    for (size_t i = 0; i < std::size(toBcd); i++) {
        const auto &r = toBcd[i];
        unsigned char field[16];
        memset(field, 0xEE, sizeof field);
        int decimals = r.decimals;
        int rc = RfcConvertCharToBcd(r.text, (int)strlen(r.text), &decimals, field, r.fieldlen);
        std::string got = rfcpy::hex(std::string((const char *)field, (size_t)r.fieldlen));
        EXPECT_EQ(rc, r.rc) << r.text;
        EXPECT_EQ(got, r.field) << r.text;
        EXPECT_EQ(decimals, r.decimalsOut) << r.text;
        std::vector<std::string> w = rfcpy::words(want[i]);
        ASSERT_EQ(w.size(), 3u) << want[i];
        EXPECT_EQ(std::to_string(rc) + " " + (got.empty() ? "-" : got) + " " + std::to_string((unsigned)decimals),
                  want[i])
            << r.text;
    }

    const struct {
        const char *field;  // hex
        int decimals, textlen;
        int rc;
        const char *text;
    } toText[] = {
        {"0012345c", 2, 9, 0, "  123.45 "},
        {"002d", 0, 4, 0, "  2-"},
        {"01250c", -3, 6, 0, " 1.25 "},                           // shortened: no trailing zeros
        {"12345c", 0, 4, 0, "*345"},                               // too wide for the text
        {"000000000000000000000000000000001c", 0, 4, 4, "...."},  // 17 bytes
        {"1c", 0, 0, 4, ""},                                       // no text
        {"abcdef1c", 0, 10, 3, ""},                                // nibbles above 9: no number
        {"0012a45c", 2, 9, 3, ""},
        {"0012345f", 2, 9, 0, "  123.45 "},                        // any sign but b and d is plus
    };
    model.clear();
    for (const auto &r : toText)
        model += std::string("T ") + r.field + " " + std::to_string(r.textlen) + " " + std::to_string(r.decimals) + "\n";
    want = rfcpy::lines(rfcpy::run("bcdmodel.py", "", model));
    ASSERT_EQ(want.size(), std::size(toText));
    for (size_t i = 0; i < std::size(toText); i++) {
        const auto &r = toText[i];
        std::string field = rfcpy::unhex(r.field);
        std::string text(16, '.');
        int rc = RfcConvertBcdToChar(field.data(), (int)field.size(), r.decimals, text.data(), r.textlen);
        EXPECT_EQ(rc, r.rc) << r.field;
        std::string got = text.substr(0, strlen(r.text));
        EXPECT_EQ(got, r.text) << r.field;
        EXPECT_EQ(text.substr(strlen(r.text)), std::string(16 - strlen(r.text), '.')) << r.field;
        if (field.size() <= 16) {
            EXPECT_EQ(std::to_string(rc) + " " + (rc == 0 ? rfcpy::hex(got) : std::string("-")), want[i]) << r.field;
        }
    }
}

// ---- before initialisation ----

namespace {

// Runs in a process of its own, in which nothing has initialised the
// library: prints "BEFORE OK" or what was wrong.
void CallsBeforeInit()
{
    std::string bad;
    auto check = [&](bool ok, const char *what) {
        if (!ok)
            bad += std::string(what) + "; ";
    };
    check(rfcisinit() == 0, "initialised at start");
    RFC_CONN_ATTRIBUTES a;
    memset(&a, 0x55, sizeof a);
    check(RfcGetAttributes(1, &a) == RFC_FAILURE, "attributes");
    check(AllZero(&a, sizeof a), "record cleared");
    int on = 5, length = 0;
    char buf[16];
    check(RfcSncMode(1, &on) == RFC_NOT_INITIALIZED, "snc mode");
    check(RfcSncPartnerName(1, buf, sizeof buf) == RFC_NOT_INITIALIZED, "snc name");
    check(RfcSncPartnerAclKey(1, buf, sizeof buf, &length) == RFC_NOT_INITIALIZED, "snc key");
    check(RfcSetCodePage(1, "1401") == RFC_NOT_INITIALIZED, "code page");
    fprintf(stderr, bad.empty() ? "BEFORE OK\n" : "BEFORE BAD: %s\n", bad.c_str());
    exit(0);
}

} // namespace

TEST(RfcAttrDeathTest, CallsBeforeInitialisation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CallsBeforeInit(), ::testing::ExitedWithCode(0), "BEFORE OK");
}
