// The client side of the public data calls against the fake gateway, with
// the scripted SAP system (tests/peers/fakesap.py) as the called system:
// RfcCall and RfcReceive of SX_OBJECT_STATUS_RECEIVE with every kind of
// answer (plain, exception, system failure, a refused logon, callbacks of
// RFC_PING, internal steps), and the function modules the system serves by
// name (RFCPING, RFC_SYSTEM_INFO, SUSR_USER_CHANGE_PASSWORD_RFC,
// RFC_GET_STRUCTURE_DEFINITION). The connection is opened by the engine;
// everything after the open goes through the public interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abrfccon.h"
#include "cpixtest.h"
#include "fakesap.h"
#include "rfc.h"
#include "rfclib.h"
#include "sxobject.h"

using namespace fakesap;

class RfcCallRoad : public CpixTest {
protected:
    void SetUp() override
    {
        CpixTest::SetUp();
        RfcLibraryInit();
        ab_rfccpix_set_timeout(0);
        rfctypesTerminate();
        ASSERT_TRUE(sxobject::Install(handles, lengths));
    }
    void TearDown() override
    {
        rfctypesTerminate();
        CpixTest::TearDown();
    }

    // A client connection to the SAP system behind the gateway, logged on
    // with the password given.
    RFC_CONN_HANDLE Open(const FakeGateway &gw) { return OpenSap(gw, "CANARY7"); }

    // SX_OBJECT_STATUS_RECEIVE with a status document.
    struct Status {
        SapCall data;
        RFC_PARAMETER imp[4] = {};
        RFC_TABLE tab[8] = {};
        std::vector<ItHandle> tabs;
        ~Status()
        {
            for (ItHandle t : tabs)
                ItDelete(t);
        }
    };
    void Fill(Status &s)
    {
        s.data = SapCallOf("rows=3,seed=5");
        for (int i = 0; i < 3; i++)
            s.imp[i] = {kParams[i], (unsigned)strlen(kParams[i]), handles[i], lengths[i],
                        s.data.params[kParams[i]].data()};
        for (int i = 0; i < 7; i++) {
            ItHandle t = ItCreate(kTables[i].name, (uint16_t)lengths[kTables[i].structure], 0);
            for (const std::string &r : s.data.rows[kTables[i].name])
                memcpy(ItAppLine(t), r.data(), r.size());
            s.tab[i] = {kTables[i].name, (unsigned)strlen(kTables[i].name), handles[kTables[i].structure],
                        lengths[kTables[i].structure], t, 0, 0};
            s.tabs.push_back(t);
        }
    }

    std::vector<RFC_TYPE_HANDLE> handles;
    std::vector<unsigned> lengths;
};

// Every kind of answer to SX_OBJECT_STATUS_RECEIVE, as RfcReceive reports it
// and RfcLastErrorEx describes it: a plain answer; an exception with its
// name; a system failure; a refused logon, plain and as a message of the
// partner's message table; three RFC_PING callbacks served before the
// answer; two internal steps, each reported, before it.
TEST_F(RfcCallRoad, AnswersToACall)
{
    const struct {
        const char *script;
        std::vector<int> results;  // of the receives, in order
        const char *exception;     // the last one's name; empty: none given
        int group;                 // RfcLastErrorEx after a failure
        const char *key;
        const char *message;
        const char *sap;           // a transcript line of the SAP system
        const char *key2 = nullptr;      // a second RfcLastErrorEx: the partner's items
        const char *message2 = nullptr;
    } cases[] = {
        {"sap", {RFC_OK}, "", 0, "", "", "sap call SX_OBJECT_STATUS_RECEIVE"},
        {"sap,exception=NOT_DELIVERED", {RFC_EXCEPTION}, "NOT_DELIVERED", RFC_ERROR_APPLICATION_EXCEPTION,
         "NOT_DELIVERED", "NOT_DELIVERED", "sap exception sent NOT_DELIVERED"},
        {"sap,sysfail=disk_full_on_node", {RFC_SYS_EXCEPTION}, "SYSTEM_FAILURE", RFC_ERROR_SYSTEM_FAILURE,
         "RFC_ERROR_SYSTEM_FAILURE", "disk full on node", "sap sysfailure sent disk full on node"},
        {"sap,refuse", {RFC_SYS_EXCEPTION}, "SYSTEM_FAILURE", RFC_ERROR_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE",
         "Name or password is incorrect (repeat logon)", "sap logon refused"},
        {"sap,refuse=ERROR_00152,refusekey=00152", {RFC_SYS_EXCEPTION}, "SYSTEM_FAILURE", RFC_ERROR_SYSTEM_FAILURE,
         "RFC_ERROR_SYSTEM_FAILURE", "ERROR 00152", "sap logon refused", "ERROR 00152",
         "See SAP table T100, message class 00, entry 152 for details"},
        {"sap,callbacks=3", {RFC_OK}, "", 0, "", "", "sap callback 3 answered"},
        {"sap,steps=2", {RFC_INTERNAL_COM, RFC_INTERNAL_COM, RFC_OK}, "", 0, "", "", "sap step sent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        FakeGateway gw({"--partner", c.script});
        RFC_CONN_HANDLE h = Open(gw);
        ASSERT_NE(h, 0u) << ab_rfcmsgget();
        Status s;
        Fill(s);
        ASSERT_EQ(RfcCall(h, "SX_OBJECT_STATUS_RECEIVE", s.imp, s.tab), RFC_OK);
        EXPECT_EQ(ab_rfccntl(h)->nesting, 1u);
        char *exc = nullptr;
        int rc = -1;
        for (int want : c.results) {
            rc = RfcReceive(h, nullptr, s.tab, &exc);
            EXPECT_EQ(rc, want) << ab_rfcmsgget();
        }
        if (c.exception[0] != 0) {
            ASSERT_NE(exc, nullptr);
            EXPECT_STREQ(exc, c.exception);
            RFC_LAST_ERROR_EX e;
            EXPECT_EQ(RfcLastErrorEx(&e), 0);
            EXPECT_EQ(e.group, c.group);
            EXPECT_STREQ(e.key, c.key);
            EXPECT_STREQ(e.message, c.message);
            if (c.key2 != nullptr) {
                EXPECT_EQ(RfcLastErrorEx(&e), 0);
                EXPECT_STREQ(e.key, c.key2);
                EXPECT_STREQ(e.message, c.message2);
            }
        } else {
            for (int i = 0; i < 7; i++)
                EXPECT_EQ(rfctest::Lines(s.tab[i].ithandle), s.data.rows[kTables[i].name]) << kTables[i].name;
        }
        EXPECT_FALSE(SapLines(gw, c.sap).empty());
        EXPECT_EQ(gw.firstBad(), "");
        for (const std::string &l : gw.lines())
            EXPECT_EQ(l.find("CANARY7"), std::string::npos) << l;
        if (ab_rfccntl(h) != nullptr)
            RfcClose(h);
    }

    // The internal steps once more, received through RfcCallReceive.
    FakeGateway gw({"--partner", "sap,steps=2"});
    RFC_CONN_HANDLE h = Open(gw);
    ASSERT_NE(h, 0u);
    Status s;
    Fill(s);
    char *exc = nullptr;
    EXPECT_EQ(RfcCallReceive(h, "SX_OBJECT_STATUS_RECEIVE", s.imp, nullptr, s.tab, &exc), RFC_OK);
    EXPECT_EQ(SapLines(gw, "sap step sent").size(), 2u);
    RfcClose(h);
}

// The road of SX_OBJECT_STATUS_RECEIVE as the gateway application takes it:
// RfcOpenEx with a saprfc.ini destination, RfcCall, then RfcReceive until
// the answer: a plain answer, an exception, a system failure (the
// connection closed), callbacks of RFC_PING served in between (those of the
// logon's check as well), internal steps (0x0506) reported one by one, and
// a partner that ends the conversation with a text (a system failure with
// that text). After an answer or an exception the connection takes the
// next call; after a failure it takes none.
TEST_F(RfcCallRoad, OpenExCallReceive)
{
    char dir[] = "/tmp/rfccallroadXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ini = std::string(dir) + "/saprfc.ini";
    abrfc_putenv("RFC_INI", ini.c_str());
    const struct {
        const char *script;
        std::vector<int> results;  // of the receives, in order
        const char *exception;     // the last one's name; empty: none given
        const char *sap;           // a transcript line of the SAP system
        bool open;                 // the connection stays open afterwards
    } cases[] = {
        {"sap", {RFC_OK}, "", "sap call SX_OBJECT_STATUS_RECEIVE", true},
        {"sap,exception=NOT_DELIVERED", {RFC_EXCEPTION}, "NOT_DELIVERED", "sap exception sent NOT_DELIVERED", true},
        {"sap,sysfail=disk_full", {RFC_SYS_EXCEPTION}, "SYSTEM_FAILURE", "sap sysfailure sent disk full", false},
        {"sap,callbacks=2", {RFC_OK}, "", "sap callback 2 answered", true},
        {"sap,steps=2", {RFC_INTERNAL_COM, RFC_INTERNAL_COM, RFC_OK}, "", "sap step sent", true},
        {"sap,free=session_ended", {RFC_SYS_EXCEPTION}, "SYSTEM_FAILURE", "sap free session ended", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        FakeGateway gw({"--partner", c.script});
        FILE *f = fopen(ini.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "DEST=SAPC\nTYPE=A\nASHOST=127.0.0.1\nSYSNR=00\nGWHOST=127.0.0.1\nGWSERV=%s\n",
                gw.service().c_str());
        fclose(f);
        RFC_LAST_ERROR_EX e;
        RFC_CONN_HANDLE h = RfcOpenEx("DEST=SAPC CLIENT=000 USER=TARVEX PASSWD=CANARY7 LANG=E", &e);
        ASSERT_NE(h, 0u) << e.key << ": " << e.message;
        Status s;
        Fill(s);
        ASSERT_EQ(RfcCall(h, "SX_OBJECT_STATUS_RECEIVE", s.imp, s.tab), RFC_OK);
        char *exc = nullptr;
        for (int want : c.results)
            EXPECT_EQ(RfcReceive(h, nullptr, s.tab, &exc), want) << ab_rfcmsgget();
        if (c.exception[0] != 0) {
            ASSERT_NE(exc, nullptr);
            EXPECT_STREQ(exc, c.exception);
        } else {
            for (int i = 0; i < 7; i++)
                EXPECT_EQ(rfctest::Lines(s.tab[i].ithandle), s.data.rows[kTables[i].name]) << kTables[i].name;
        }
        EXPECT_EQ(ab_rfccntl(h)->nesting, 0u);
        EXPECT_FALSE(SapLines(gw, c.sap).empty());
        if (strstr(c.script, "free=") != nullptr) {
            RFC_LAST_ERROR_EX x;
            RfcLastErrorEx(&x);
            EXPECT_STREQ(x.message, "session ended");
        }
        if (c.open)
            EXPECT_EQ(RfcCallReceive(h, "RFC_PING", nullptr, nullptr, nullptr, &exc), RFC_OK);
        else
            EXPECT_NE(RfcCall(h, "RFC_PING", nullptr, nullptr), RFC_OK);
        EXPECT_EQ(gw.firstBad(), "");
        for (const std::string &l : gw.lines())
            EXPECT_EQ(l.find("CANARY7"), std::string::npos) << l;
        RfcClose(h);
    }
    abrfc_putenv("RFC_INI", nullptr);
    unlink(ini.c_str());
    rmdir(dir);
}

// The function modules the SAP system serves by name, on one conversation:
// a ping; the system information, whose record the system builds; the
// dictionary rows of a SAPconnect structure, against the structure's own
// table of fields; a password change (no password reaches the
// transcript); a module the system does not know.
TEST_F(RfcCallRoad, ModulesOfTheSapSystem)
{
    FakeGateway gw({"--partner", "sap"});
    RFC_CONN_HANDLE h = Open(gw);
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    char *exc = nullptr;
    EXPECT_EQ(RfcCallReceive(h, "RFCPING", nullptr, nullptr, nullptr, &exc), RFC_OK);

    char si[200];
    RFC_PARAMETER sip[2] = {{"RFCSI_EXPORT", 12, RFCTYPE_CHAR, sizeof si, si}, {}};
    EXPECT_EQ(RfcCallReceive(h, "RFC_SYSTEM_INFO", nullptr, sip, nullptr, &exc), RFC_OK);
    EXPECT_EQ(std::string(si, 3), "011");
    EXPECT_EQ(std::string(si + 53, 8), "FAK     ");
    EXPECT_EQ(std::string(si + 111, 4), "46D ");
    EXPECT_EQ(std::string(si + 152, 4), "46D ");

    const auto &structures = sxobject::Structures();
    for (size_t k = 0; k < structures.size(); k++) {
        const char *tabname = structures[k].first;
        SCOPED_TRACE(tabname);
        char name[30];
        memset(name, ' ', sizeof name);
        memcpy(name, tabname, strlen(tabname));
        int32_t length = 0;
        RFC_PARAMETER exp[2] = {{"TABNAME", 7, RFCTYPE_CHAR, sizeof name, name}, {}};
        RFC_PARAMETER imp[2] = {{"TABLENGTH", 9, RFCTYPE_INT, 4, &length}, {}};
        ItHandle rows = ItCreate("FIELDS", 80, 0);
        RFC_TABLE tab[2] = {{"FIELDS", 6, RFCTYPE_CHAR, 80, rows, 0, 0}, {}};
        ASSERT_EQ(RfcCallReceive(h, "RFC_GET_STRUCTURE_DEFINITION", exp, imp, tab, &exc), RFC_OK);
        const std::vector<sxobject::Field> &fields = structures[k].second;
        ASSERT_EQ(ItFill(rows), fields.size());
        int32_t offset = 0;
        for (uint32_t i = 1; i <= ItFill(rows); i++) {
            const char *r = (const char *)ItGetLine(rows, i);
            const sxobject::Field &f = fields[i - 1];
            std::string fname(f.name);
            for (char &ch : fname)
                ch = (char)toupper((unsigned char)ch);
            int32_t pos, off, len, dec;
            memcpy(&pos, r + 60, 4);
            memcpy(&off, r + 64, 4);
            memcpy(&len, r + 68, 4);
            memcpy(&dec, r + 72, 4);
            EXPECT_EQ(std::string(r, 30).substr(0, strlen(tabname)), tabname);
            EXPECT_EQ(std::string(r + 30, 30).substr(0, fname.size()), fname);
            EXPECT_EQ(pos, (int32_t)i);
            EXPECT_EQ(off, offset);
            EXPECT_EQ(len, (int32_t)f.length);
            EXPECT_EQ(dec, 0);
            const char letter = f.type == RFCTYPE_CHAR   ? 'C'
                                : f.type == RFCTYPE_DATE ? 'D'
                                : f.type == RFCTYPE_TIME ? 'T'
                                : f.type == RFCTYPE_BYTE ? 'X'
                                                         : 'N';
            EXPECT_EQ(r[76], letter) << f.name;
            offset += (int32_t)f.length;
        }
        EXPECT_EQ(length, offset);
        ItDelete(rows);
    }
    char nosuch[30];
    memset(nosuch, ' ', sizeof nosuch);
    memcpy(nosuch, "NOSUCHTAB", 9);
    RFC_PARAMETER exp[2] = {{"TABNAME", 7, RFCTYPE_CHAR, sizeof nosuch, nosuch}, {}};
    EXPECT_EQ(RfcCallReceive(h, "RFC_GET_STRUCTURE_DEFINITION", exp, nullptr, nullptr, &exc), RFC_EXCEPTION);
    EXPECT_STREQ(exc, "NOT_FOUND");

    char user[12], oldpw[8], newpw[8];
    memset(user, ' ', sizeof user);
    memcpy(user, "TARVEX", 6);
    memcpy(oldpw, "CANARY7 ", 8);
    memcpy(newpw, "NEWPASS1", 8);
    RFC_PARAMETER change[4] = {{"BNAME", 5, RFCTYPE_CHAR, 12, user},
                               {"PASSWORD", 8, RFCTYPE_CHAR, 8, oldpw},
                               {"NEW_PASSWORD", 12, RFCTYPE_CHAR, 8, newpw},
                               {}};
    EXPECT_EQ(RfcCallReceive(h, "SUSR_USER_CHANGE_PASSWORD_RFC", change, nullptr, nullptr, &exc), RFC_OK);

    EXPECT_EQ(RfcCallReceive(h, "Z_NOT_IN_THIS_SYSTEM", nullptr, nullptr, nullptr, &exc), RFC_SYS_EXCEPTION);
    RFC_LAST_ERROR_EX e;
    RfcLastErrorEx(&e);
    EXPECT_STREQ(e.message, "Function module \"Z_NOT_IN_THIS_SYSTEM\" not found");

    EXPECT_EQ(SapLines(gw, "sap checks answered RFCPING").size(), 1u);
    EXPECT_EQ(SapLines(gw, "sap checks answered RFC_SYSTEM_INFO").size(), 1u);
    EXPECT_EQ(SapLines(gw, "sap structure ").size(), structures.size() + 1);
    std::vector<std::string> changed = SapLines(gw, "sap changepass user=TARVEX old=");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NE(changed[0].find(" form=clear"), std::string::npos) << changed[0];
    EXPECT_EQ(gw.firstBad(), "");
    for (const std::string &l : gw.lines())
        for (const char *secret : {"CANARY7", "NEWPASS1"})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

// RfcAcceptExt splits its command line at blanks and tabs behind the
// program name "Dummy" and takes at most 26 words.
TEST_F(RfcCallRoad, AcceptExtWords)
{
    EXPECT_EQ(RfcAcceptExt(nullptr), 0u);
    ab_rfcmsgclear();
    EXPECT_EQ(RfcAcceptExt("-aPROG\t-g  host"), 0u);
    EXPECT_STREQ(ab_rfcmsgget(), "Missing -x<Gateway service>");
    std::string words = "-aPROG -ghost";
    for (int i = 0; i < 24; i++)
        words += " -t";
    EXPECT_EQ(RfcAcceptExt(words.c_str()), 0u);
    EXPECT_STREQ(ab_rfcmsgget(), "Missing -x<Gateway service>");
    EXPECT_EQ(RfcAcceptExt((words + "\t-t").c_str()), 0u);
    EXPECT_STREQ(ab_rfcmsgget(), "RfcAcceptExt: more than 26 words");

    FakeGateway gw;
    RFC_CONN_HANDLE h = RfcAcceptExt(("-aEXTPROG -g 127.0.0.1\t-x " + gw.service()).c_str());
    ASSERT_NE(h, 0u) << ab_rfcmsgget();
    EXPECT_NE(gw.waitFor("1 registered ").find(" program=EXTPROG"), std::string::npos);
    EXPECT_STREQ(ab_rfccntl(h)->dest, "EXTPROG");
    RfcClose(h);
}
