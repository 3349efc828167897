// Connect strings without a partner: the tokenizer, every refusal with its
// text, the option record a string opens with against the Python model
// (connmodel.py), the wiping of the connect record, the placeholder
// password, cookies, the logon-failure mapping and the ticket hand-over.
#include "rfcconn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "rfcpy.h"
#include "rfctest.h"
#include "rstg.h"

namespace {

struct Step {
    int rc;
    const char *key;
    const char *value;
};

std::string scanned(const char *text)
{
    std::string out;
    const char *cursor = text;
    char key[RFC_SCAN_KEY_MAX + 1];
    std::string value(RFC_SCAN_VALUE_MAX + 1, '\0');
    for (int i = 0; i < 10; i++) {
        int rc = ab_rfcScanKey(&cursor, key, value.data());
        out += std::to_string(rc);
        if (rc == RFC_SCAN_PAIR)
            out += std::string(" ") + key + "=[" + value.c_str() + "]";
        else if (rc != RFC_SCAN_END)
            out += std::string(" ") + key;
        out += ";";
        if (rc != RFC_SCAN_PAIR)
            break;
    }
    return out;
}

class RfcConn : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        char d[] = "/tmp/rfcconnXXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        abrfc_putenv("RFC_INI", (dir + "/saprfc.ini").c_str());
        abrfc_putenv("RFC_EXTERN_PLACEHOLDER", nullptr);
        setenv("RFC_LOGON_INI_PATH", dir.c_str(), 1);
        unsetenv("SNC_LIB");
        FILE *f = fopen((dir + "/saprfc.ini").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("DEST=OTHER\nTYPE=A\nASHOST=127.0.0.1\nSYSNR=00\n", f);
        fclose(f);
    }
    void TearDown() override
    {
        abrfc_putenv("RFC_INI", nullptr);
        unsetenv("RFC_LOGON_INI_PATH");
        (void)system(("rm -rf " + dir).c_str());
        RfcTest::TearDown();
    }
    std::string dir;
};

} // namespace

// Pairs, separators, quotes and the five results. A value cannot open
// another pair: a quote inside a value, or one not followed by a separator,
// is refused.
TEST(RfcScanKey, Pairs)
{
    std::string key21(21, 'K'), key22(22, 'K'), value4095(4095, 'v'), value4096(4096, 'v');
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"USER=abc PASSWD=x", "0 USER=[abc];0 PASSWD=[x];1;"},
        {" , ;user = Abc;lang:E,", "0 USER=[Abc];0 LANG=[E];1;"},
        {"USER Abc", "0 USER=[Abc];1;"},
        {"PASSWD=\"a b;c,=\" X=1", "0 PASSWD=[\"a b;c,=\"];0 X=[1];1;"},
        {"PASSWD=\"a b\",X=1", "0 PASSWD=[\"a b\"];0 X=[1];1;"},
        {"PASSWD=\"abc", "4 PASSWD;"},
        {"PASSWD=ab\"c USER=x", "4 PASSWD;"},
        {"PASSWD=\"x\"USER=\"y\"", "4 PASSWD;"},
        {"PASSWD=\"x\" USER=\"y\"", "0 PASSWD=[\"x\"];0 USER=[\"y\"];1;"},
        {"PASSWD=\"\" USER=x", "2 PASSWD;"},
        {"USER=", "2 USER;"},
        {"USER", "2 USER;"},
        {"USER=   ", "2 USER;"},
        // An empty value takes the next word, as the grammar has it.
        {"USER= PASSWD=x", "0 USER=[PASSWD=x];1;"},
        {key21 + "=1", "0 " + key21 + "=[1];1;"},
        {key22 + "=1", "3 " + key21 + ";"},
        {"V=" + value4095, "0 V=[" + value4095 + "];1;"},
        {"V=" + value4096, "3 V;"},
        {"V=\"" + value4095.substr(2) + "\"", "0 V=[\"" + value4095.substr(2) + "\"];1;"},
        {"V=\"" + value4095.substr(1) + "\"", "3 V;"},
        {"", "1;"},
        {" ;, ", "1;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scanned(c.text.c_str()), c.want) << c.text.substr(0, 60);
    const char *none = nullptr;
    char key[22], value[4096];
    EXPECT_EQ(ab_rfcScanKey(&none, key, value), RFC_SCAN_END);
}

// Every refusal before the open: no handle, group 101 RFC_ERROR_PROGRAM,
// the text in the record and in the message store. Too-long values are
// refused naming the key and never cut; the value itself is never shown.
TEST_F(RfcConn, RefusedConnectStrings)
{
    std::string longString(5131, 'x');
    std::string atMost = "USER=a PASSWD=b ASHOST=h SYSNR=00 GRT_DATA=/H/router/P/guipass ";
    struct Case {
        std::string text;  // "<null>" for a null string
        std::string message;
    } cases[] = {
        {"<null>", "Missing connect_param in RfcOpenEx"},
        {longString, "Connect_param in RfcOpenEx too long"},
        {"USER=", "Value for ID 'USER' not found"},
        {std::string(22, 'K') + "=1", "Max. length for ID/Value exceeded '" + std::string(21, 'K') + "...'"},
        {"PASSWD=\"abc", "Missing second \" in value for ID 'PASSWD='"},
        {"USER=a PASSWD=ab\"c", "Missing second \" in value for ID 'PASSWD='"},
        {"USER=ABCDEFGHIJKLM PASSWD=x", "Value of USER longer than 12 characters in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=SECRET123", "Value of PASSWD longer than 8 characters in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=\"SECRET 12\"", "Value of PASSWD longer than 8 characters in connect_param in RfcOpenEx"},
        {"NEWPASS=123456789", "Value of NEWPASS longer than 8 characters in connect_param in RfcOpenEx"},
        {"CLIENT=1234", "Value of CLIENT longer than 3 characters in connect_param in RfcOpenEx"},
        {"LANG=ENG", "Value of LANG longer than 2 characters in connect_param in RfcOpenEx"},
        {"DEST=" + std::string(33, 'D'), "Value of DEST longer than 32 characters in connect_param in RfcOpenEx"},
        {"TPHOST=" + std::string(33, 'h'), "Value of TPHOST longer than 32 characters in connect_param in RfcOpenEx"},
        {"TPNAME=" + std::string(65, 'p'), "Value of TPNAME longer than 64 characters in connect_param in RfcOpenEx"},
        {"GROUP=" + std::string(21, 'g'), "Value of GROUP longer than 20 characters in connect_param in RfcOpenEx"},
        {"R3NAME=" + std::string(101, 'r'), "Value of R3NAME longer than 100 characters in connect_param in RfcOpenEx"},
        {"GWHOST=" + std::string(101, 'h'), "Value of GWHOST longer than 100 characters in connect_param in RfcOpenEx"},
        {"GWSERV=" + std::string(33, 's'), "Value of GWSERV longer than 32 characters in connect_param in RfcOpenEx"},
        {"SYSNR=001", "Value of SYSNR longer than 2 characters in connect_param in RfcOpenEx"},
        {"CODEPAGE=11000", "Value of CODEPAGE longer than 4 characters in connect_param in RfcOpenEx"},
        {"XML=123", "Value of XML longer than 2 characters in connect_param in RfcOpenEx"},
        {"GRT_DATA=" + std::string(101, 'r'),
         "Value of GRT_DATA longer than 100 characters in connect_param in RfcOpenEx"},
        {"SNC_LIB=" + std::string(257, 'l'),
         "Value of SNC_LIB longer than 256 characters in connect_param in RfcOpenEx"},
        // No key material is configured here: a cookie is refused, never
        // taken unchecked.
        {"MYSAPSSO=AjExMDAgAA",
         "Cookie refused in RfcOpenEx. No key for logon cookies: neither RFC_SSO_KEY_FILE nor RFC_SSO_KEY is set"},
        {"TYPE=X USER=a PASSWD=b", "RFC server type unknown (only 2, 3 or E available)"},
        {"PASSWD=b ASHOST=h SYSNR=00", "Missing USER=... in connect_param in RfcOpenEx"},
        {"USER=a ASHOST=h SYSNR=00", "Missing PASSWD=... in connect_param in RfcOpenEx"},
        {atMost + "LANG=XY", "Language 'XY' not available"},
        {"TYPE=2 USER=a PASSWD=b", "Missing DEST=... in connect_param in RfcOpenEx"},
        {"DEST=X TYPE=2 GWHOST=h USER=a PASSWD=b", "Missing GWSERV=... in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=b", "Missing R3NAME=... or ASHOST=... in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=b ASHOST=h", "Missing SYSNR=... in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=b ASHOST=h SYSNR=x1", "SYSNR=... is no number in connect_param in RfcOpenEx"},
        {"TYPE=E", "Missing GWHOST=... in connect_param in RfcOpenEx"},
        {"TYPE=E GWHOST=h", "Missing GWSERV=... in connect_param in RfcOpenEx"},
        {"TYPE=E GWHOST=h GWSERV=s", "Missing TPNAME=... in connect_param in RfcOpenEx"},
        {atMost + "SNC_MODE=1", "Missing SNC_LIB=... in connect_param in RfcOpenEx"},
        {atMost + "SNC_MODE=1 SNC_LIB=/lib/x.so", "Missing SNC_PARTNERNAME=... in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=b R3NAME=/H/r/S/3299/ABCDEFGHI MSHOST=m",
         "System name of R3NAME longer than 8 characters in connect_param in RfcOpenEx"},
        {"USER=a PASSWD=b R3NAME=PRD", "Open file '" + dir + "/sapmsg.ini' failed"},
        // The destination file is read by the open: its refusal is the
        // program's error as well.
        {"DEST=NOPE USER=a PASSWD=b", "Destination 'NOPE' not found in '" + dir + "/saprfc.ini'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        ab_rfcmsgclear();
        RFC_LAST_ERROR_EX e;
        memset(&e, '#', sizeof e);
        RFC_CONN_HANDLE h = RfcOpenEx(c.text == "<null>" ? nullptr : c.text.c_str(), &e);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(e.group, RFC_ERROR_PROGRAM);
        EXPECT_STREQ(e.key, "RFC_ERROR_PROGRAM");
        EXPECT_EQ(e.message, c.message);
        EXPECT_NE(std::string(trace()).find("======> " + c.message.substr(0, 30)), std::string::npos);
        EXPECT_EQ(std::string(trace()).find("SECRET"), std::string::npos);
        EXPECT_STREQ(ab_rfcthrglob()->guiroute, "") << "a failed open leaves no SAPGUI route";
    }
    EXPECT_EQ(RfcOpenEx("USER=a", nullptr), 0u) << "no record: refused all the same";
}

// The option record and the SNC record a connect string opens with, byte
// for byte against the Python model of the record's table.
TEST_F(RfcConn, OptionRecordMatchesTheModel)
{
    const char *cases[] = {
        "CLIENT=800 USER=tarvex PASSWD=Geheim1 LANG=DE ASHOST=appsrv SYSNR=7",
        "CLIENT=1 USER=u PASSWD=p ASHOST=10.1.2.3 SYSNR=00 TRACE=1",
        "CLIENT=12 USER=u PASSWD=p LANG=E ASHOST=h SYSNR=00 TRACE=0",
        "USER=u PASSWD=p ASHOST=\"/H/router/S/3299/H/app\" SYSNR=42",
        "user=u;passwd=p;r3name=PRD;mshost=msg.example;group=SPACE",
        "USER=u PASSWD=p R3NAME=PRD MSHOST=msg.example",
        "USER=u PASSWD=p ASHOST=h SYSNR=00 SNC_MODE=1 SNC_LIB=/usr/lib/gss.so SNC_PARTNERNAME=\"p:CN=SAP, O=X\"",
        "USER=u PASSWD=p ASHOST=h SYSNR=01 SNC_MODE=1 SNC_QOP=3 SNC_LIB=l SNC_MYNAME=p:me SNC_PARTNERNAME=p:you",
        "USER=u PASSWD=p ASHOST=h SYSNR=00 ABAP_DEBUG=1",
        "USER=u PASSWD=p ASHOST=h SYSNR=00 ABAP_DEBUG=1 TRACE=1",
        "TYPE=E GWHOST=gw GWSERV=sapgw00 TPNAME=PROG",
        "TYPE=E GWHOST=gw GWSERV=3300 TPNAME=/usr/bin/prog TPHOST=pghost USER=ignored",
        "CLIENT=\"001\" USER=\"u\" PASSWD=\"a b;c\" LANG=\"E\" ASHOST=h SYSNR=00",
    };
    std::string input;
    for (const char *c : cases)
        input += rfcpy::hex(c) + "\n";
    std::vector<std::string> model = rfcpy::lines(rfcpy::run("connmodel.py", "", input));
    ASSERT_EQ(model.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < model.size(); i++) {
        SCOPED_TRACE(cases[i]);
        std::vector<std::string> w = rfcpy::words(model[i]);
        ASSERT_EQ(w.size(), 3u) << model[i];
        RFC_CONNECT_PLAN plan;
        RFC_LAST_ERROR_EX e;
        ASSERT_EQ(rfcConnectPlan(cases[i], nullptr, &plan, &e), 0) << e.message;
        RFC_OPEN_RECORD r;
        ASSERT_EQ(rfcBuildOpenRecord(&plan.options, &plan.cd, &r), 0) << ab_rfcmsgget();
        EXPECT_EQ(rfcpy::hex(std::string((const char *)&r.options, sizeof r.options)), w[1]);
        EXPECT_EQ(rfcpy::hex(std::string((const char *)&r.snc, sizeof r.snc)), w[2]);
    }
}

namespace {
// An allocator of the runtime storage that looks into every block given
// back for a text.
struct Inspector {
    static std::string needle;
    static int found;
    static void *fn(void *old, size_t size)
    {
        if (size == 0) {
            if (old != nullptr) {
                auto *h = (RstgHead *)old;
                size_t n = (size_t)(h->guard - (unsigned char *)old);
                if (memmem(old, n, needle.data(), needle.size()) != nullptr)
                    found++;
            }
            free(old);
            return nullptr;
        }
        return realloc(old, size);
    }
};
std::string Inspector::needle;
int Inspector::found;
} // namespace

// Nothing the open kept of the string (the record, the options built from
// it, the option record with the password) goes back to the allocator
// unwiped: the password is in no block given back.
TEST_F(RfcConn, ConnectRecordIsWipedBeforeItsStorageIsFreed)
{
    Inspector::needle = "Q7WIPEZ";
    Inspector::found = 0;
    RstgAllocFn before = rstg_get_alloc_f();
    rstg_set_alloc_f(Inspector::fn);
    const char *strings[] = {
        "USER=u PASSWD=Q7WIPEZ ASHOST=127.0.0.1 SYSNR=00 GWSERV=1 LANG=XY",        // refused late
        "DEST=NOPE USER=u PASSWD=Q7WIPEZ",                                         // refused by the open
        "USER=u PASSWD=Q7WIPEZ NEWPASS=Q7WIPEZ ASHOST=h SYSNR=00 MYSAPSSO=x",      // refused in the scan
    };
    for (const char *s : strings) {
        RFC_LAST_ERROR_EX e;
        EXPECT_EQ(RfcOpenEx(s, &e), 0u);
        EXPECT_EQ(std::string(e.message).find("Q7WIPEZ"), std::string::npos);
    }
    rstg_set_alloc_f(before);
    EXPECT_EQ(Inspector::found, 0);
}

// TYPE=E logs on with a placeholder that is a setting, not a credential.
TEST_F(RfcConn, ExternPlaceholderIsASetting)
{
    const char *cs = "TYPE=E GWHOST=gw GWSERV=3300 TPNAME=PROG";
    struct Case {
        const char *setting;
        const char *password;  // null: refused
    } cases[] = {{nullptr, "NOPASS"}, {"", "NOPASS"}, {"EXTPW", "EXTPW"}, {"ABCDEFGH", "ABCDEFGH"},
                 {"ABCDEFGHI", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "<unset>");
        abrfc_putenv("RFC_EXTERN_PLACEHOLDER", c.setting);
        RFC_CONNECT_PLAN plan;
        RFC_LAST_ERROR_EX e;
        int rc = rfcConnectPlan(cs, nullptr, &plan, &e);
        if (c.password == nullptr) {
            EXPECT_EQ(rc, 1);
            EXPECT_STREQ(e.message, "RFC_EXTERN_PLACEHOLDER longer than 8 characters");
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(plan.options.user, "EXTERN");
        EXPECT_STREQ(plan.options.password, c.password);
        EXPECT_STREQ(plan.options.client, "000");
        EXPECT_STREQ(plan.options.language, "E");
    }
    abrfc_putenv("RFC_EXTERN_PLACEHOLDER", nullptr);
}

// The logon-failure mapping: a system failure becomes the logon failure; a
// message-table entry shows its T100 text wherever RfcLastErrorEx left it.
TEST_F(RfcConn, LogonFailureMapping)
{
    struct Case {
        const char *message;   // into the message store, or null
        const char *key;       // partner key of the last answer, or null
        const char *partner;   // partner message of the last answer
        int group;
        const char *wantKey, *wantMessage;
    } cases[] = {
        {"Name or password is incorrect", nullptr, nullptr, 103, "RFC_ERROR_LOGON_FAILURE",
         "Name or password is incorrect"},
        {"ERROR 00152", nullptr, nullptr, 103, "RFC_ERROR_LOGON_FAILURE",
         "See SAP table T100, message class 00, entry 152 for details"},
        {"ERROR 001523", nullptr, nullptr, 103, "RFC_ERROR_LOGON_FAILURE", "ERROR 001523"},
        {nullptr, "00152", "E: bad pass", 103, "RFC_ERROR_LOGON_FAILURE",
         "See SAP table T100, message class 00, entry 152 for details"},
        {nullptr, "NOT_FOUND", "no such thing", 105, "NOT_FOUND", "no such thing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message != nullptr ? c.message : c.key);
        ab_rfcerrclear();
        ab_rfcmsgclear();
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        memset(&g->rcv, 0, sizeof g->rcv);
        if (c.message != nullptr)
            ab_rfcmsgset("%s", c.message);
        if (c.key != nullptr) {
            g->rcv.faillen = (uint32_t)strlen(c.key);
            memcpy(g->rcv.failtext, c.key, g->rcv.faillen);
            g->rcv.msglen = (uint32_t)strlen(c.partner);
            memcpy(g->rcv.message, c.partner, g->rcv.msglen);
            const char *exc = c.group == 103 ? "SYSTEM_FAILURE" : "NOT_FOUND";
            g->rcv.keylen = (uint32_t)strlen(exc);
            memcpy(g->rcv.key, exc, g->rcv.keylen);
        }
        RFC_LAST_ERROR_EX e;
        rfcLogonFailure(&e);
        EXPECT_EQ(e.group, c.group);
        EXPECT_STREQ(e.key, c.wantKey);
        EXPECT_STREQ(e.message, c.wantMessage);
    }
}

// The ticket the partner sent is handed out once, into a buffer that holds
// it; a buffer too small leaves it with the connection.
TEST_F(RfcConn, TicketTakesABufferSize)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ASSERT_NE(h, 0u);
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(RfcGetTicket(h, buf, sizeof buf), RFC_FAILURE);
    auto *t = (char *)ab_rfcresize(nullptr, 11);
    memcpy(t, "TICKET-0123", 11);
    t[10] = 0;  // "TICKET-012"
    cntl(h)->sso2 = t;
    EXPECT_EQ(RfcGetTicket(h, buf, 10), RFC_INVALID_PARAMETER);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(RfcGetTicket(h, nullptr, 100), RFC_INVALID_PARAMETER);
    EXPECT_EQ(RfcGetTicket(h, buf, 11), RFC_OK);
    EXPECT_STREQ(buf, "TICKET-012");
    EXPECT_EQ(cntl(h)->sso2, nullptr);
    EXPECT_EQ(RfcGetTicket(h, buf, sizeof buf), RFC_FAILURE);
    EXPECT_EQ(RfcGetTicket(h + 1, buf, sizeof buf), RFC_INVALID_HANDLE);
    EXPECT_EQ(RfcRegisterPasswordChanger(nullptr), 1);
}

// The control block of a new client connection: partner type from the
// connection type, XML flags, load balancing, and the ticket, the ticket
// request and the code page of the connect record.
TEST_F(RfcConn, PrepareConnTakesTheConnectRecord)
{
    struct Case {
        char type;
        char ptype;
        unsigned xml;
        int lb;
        const char *ticket, *getsso2, *codepage;
    } cases[] = {
        {'C', '2', 0, 0, "", "", ""},
        {'I', '3', 0x1F, 1, "TICKET", "1", "4102"},
        {'E', 'E', 0, 0, "", "0", "*"},
        {'R', 'R', 3, 0, "", "", ""},
        {' ', 'R', 0, 0, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.type));
        RFC_CONN_HANDLE h = memdrv::openClient();
        ASSERT_NE(h, 0u);
        RFC_OPEN_RECORD r;
        memset(&r, 0, sizeof r);
        memset(&r.options, ' ', sizeof r.options);
        r.options.type[0] = c.type;
        r.xmlflags = c.xml;
        r.loadbalanced = c.lb;
        RFC_CONNECT_DATA cd;
        memset(&cd, 0, sizeof cd);
        snprintf(cd.mysapsso2, sizeof cd.mysapsso2, "%s", c.ticket);
        cd.getsso2 = c.getsso2[0];
        snprintf(cd.codepage, sizeof cd.codepage, "%s", c.codepage);
        char before[4];
        memcpy(before, cntl(h)->codepage, 4);
        ASSERT_EQ(rfcPrepareConn(h, &r, &cd), RFC_OK);
        RFC_CNTL *k = cntl(h);
        EXPECT_EQ(k->role, 'C');
        EXPECT_EQ(k->owntype, 'E');
        EXPECT_EQ(std::string(k->ownrel, 4), "46D ");
        EXPECT_EQ(k->ptype, c.ptype);
        EXPECT_EQ(k->xmlflags, c.xml);
        EXPECT_EQ((k->convflags & RFC_CONV_LB) != 0, c.lb != 0);
        EXPECT_EQ(k->sso2 != nullptr ? std::string(k->sso2) : "", c.ticket);
        EXPECT_EQ((k->hdrflags & RFC_HDR_TICKETREQ) != 0, c.getsso2[0] == '1');
        std::string cp = c.codepage[0] != 0 ? std::string(c.codepage) + std::string(4 - strlen(c.codepage), '\0')
                                            : std::string(before, 4);
        EXPECT_EQ(std::string(k->codepage, 4), cp);
        ab_rfcclose(h);
    }
    EXPECT_EQ(rfcPrepareConn(4711, nullptr, nullptr), RFC_INVALID_HANDLE);
}
