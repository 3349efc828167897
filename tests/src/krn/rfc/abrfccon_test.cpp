// Identification and logon items: the golden sequences a client writes
// (decoded by the Python codec, the password unscrambled by it), their
// variants, what a server learns from them, and the receiving side of the
// header, protocol flags, password state, recommended code page, conversion
// flag and tickets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rfcengine.h"

using rfctest::It;
using rfctest::Lines;

namespace {

std::string Blank(const std::string &s, size_t n)
{
    std::string r = s;
    r.resize(n, ' ');
    return r;
}

// The system information this host introduces itself with, set for a test
// and put back afterwards.
struct SysInfo {
    // Whole copy of the shared record, taken before the constructor changes four of its fields.
    // The destructor writes it back, so an instance must stay in scope until the identification
    // items have been written.
    RFCSI saved;
    SysInfo(const char *ip, const char *host)
    {
        saved = *ab_rfcsi();
        RFCSI *si = ab_rfcsi();
        copy_c(si->ipaddr, ip, sizeof si->ipaddr);
        copy_c(si->dest, host, sizeof si->dest);
        copy_c(si->release, "46D", sizeof si->release);
        copy_c(si->kernrel, "46D", sizeof si->kernrel);
    }
    ~SysInfo() { *ab_rfcsi() = saved; }
};

} // namespace

using RfcLogon = RfcEngine;

TEST_F(RfcLogon, GoldenIdentificationAndLogonSequence)
{
    SysInfo si("10.1.2.3", "hostA");
    RFCIO_OPTIONS o = memdrv::options("sapuser", "canary1");
    memcpy(o.client, "001", 3);
    o.lang[0] = 'E';
    memdrv::Pair p = memdrv::pair(&o);
    RFC_CNTL *c = cntl(p.client);
    c->optflags |= RFC_OPT_R3 | RFC_OPT_TRACE;  // an R/3 partner: the password goes, scrambled
    memcpy(c->dest, "TARVEXC", 7);
    // Tracing goes on before the logon is written, because the checks at the end look for the dump
    // of this very message.
    ab_RfcSetTrace(p.client, 1);
    ASSERT_EQ(ab_rfccon(p.client, 2), 0);
    c->xmlflags = 0;
    ab_rfcflush(p.client);
    // The items are read back only after the flush, when the complete message has reached the
    // driver.
    std::string bytes = Sent(p.client);
    auto v = rfcpy::items(bytes);

    // The expected items in wire order. Values holding zero bytes are built with an explicit
    // length, as a plain literal would end at the first zero. The protocol flags 00 00 02 0B are
    // the number 0x020B with the high byte first, and the destination fills 128 bytes: 7
    // characters and 121 zeros.
    struct Want {
        unsigned id;
        std::string data;
    } want[] = {
        {0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8)},
        {0x0103, std::string("\x00\x00\x02\x0b", 4)},
        {0x0007, Blank("10.1.2.3", 15)},
        {0x0011, "3"},
        {0x0012, "46D "},
        {0x0013, "46D "},
        {0x0008, Blank("hostA", 32)},
        {0x0006, std::string("TARVEXC") + std::string(121, '\0')},
        {0x0111, "SAPUSER"},
        {0x0117, ""},  // scrambled: checked below
        {0x0114, "001"},
        {0x0115, "E"},
        {0x0504, ""},
        {0x0501, "\x01"},
    };
    // Stops the test on a wrong count, since the loop indexes want by the position in v and the
    // password checks below rely on index 9.
    ASSERT_EQ(v.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(v[i].id, want[i].id) << i;
        if (want[i].id != 0x0117) {
            EXPECT_EQ(v[i].data, want[i].data) << std::hex << want[i].id;
        }
    }
    // The scrambled password, the tenth item, takes 11 bytes for 7 characters, so its length
    // differs from that of the clear text.
    EXPECT_EQ(v[9].length, 11u);
    auto plain = rfcpy::lines(rfcpy::run("rfcitems.py", "unscramble", rfcpy::hex(bytes)));
    ASSERT_EQ(plain.size(), v.size());
    EXPECT_EQ(plain[9], "0117 " + rfcpy::hex("CANARY1")) << "upper-cased, scrambled, and back";
    EXPECT_EQ(bytes.find("CANARY1"), std::string::npos);
    // The first two searches prove that the message was dumped at all; without them the missing
    // password would also pass with an empty trace.
    std::string t = trace();
    EXPECT_NE(t.find("WRITE"), std::string::npos) << "the message was dumped";
    EXPECT_NE(t.find("TARVEXC"), std::string::npos) << "the dump is the message";
    EXPECT_EQ(t.find("CANARY1"), std::string::npos) << "the trace dumps it masked";
}

TEST_F(RfcLogon, LogonVariants)
{
    // Each case changes one fresh connection and names the items that must follow. A password item
    // appears only in the clear-text case: an empty password or a partner without RFC_OPT_R3
    // suppresses it, and a ticket takes the place of both user and password. With the driver
    // masking out bit 0x0002, the flags 0x020B shrink to 0x0209.
    struct Case {
        const char *what;
        void (*prepare)(RFC_CNTL *c, memdrv::Endpoint *e);
        std::vector<unsigned> ids;   // the items after the identification
        unsigned flags;              // the protocol flags offered
    } cases[] = {
        {"empty password", [](RFC_CNTL *c, memdrv::Endpoint *) { c->optflags |= RFC_OPT_R3; c->passwd[0] = 0; },
         {0x0111, 0x0114, 0x0115, 0x0501}, 0x020B},
        {"no R/3 partner", [](RFC_CNTL *, memdrv::Endpoint *) {}, {0x0111, 0x0114, 0x0115, 0x0501}, 0x020B},
        {"password in the clear",
         [](RFC_CNTL *c, memdrv::Endpoint *) { c->optflags = (c->optflags | RFC_OPT_R3) & ~RFC_OPT_SCRAMBLE; },
         {0x0111, 0x0112, 0x0114, 0x0115, 0x0501}, 0x020B},
        {"ticket",
         [](RFC_CNTL *c, memdrv::Endpoint *) {
             c->optflags |= RFC_OPT_R3;
             // Eight bytes hold the seven characters of TICKET1 and the terminator. The buffer
             // comes from the layer's own allocator because the connection gives it up once the
             // ticket is sent, as the check on sso2 shows.
             c->sso2 = (char *)ab_rfcresize(nullptr, 8);
             strcpy(c->sso2, "TICKET1");
         },
         {0x0670, 0x0114, 0x0115, 0x0501}, 0x020B},
        {"ticket requested, option C, XML",
         [](RFC_CNTL *c, memdrv::Endpoint *) {
             c->hdrflags |= RFC_HDR_TICKETREQ;
             c->optflags |= RFC_OPT_C;
             c->xmlflags = 1;
         },
         {0x0111, 0x0671, 0x0114, 0x0115, 0x0501, 0x3CFF}, 0x020B},
        {"compression off in the driver", [](RFC_CNTL *, memdrv::Endpoint *e) { e->protoMask = ~0x0002u; },
         {0x0111, 0x0114, 0x0115, 0x0501}, 0x0209},
    };
    for (const Case &k : cases) {
        RFCIO_OPTIONS o = memdrv::options("u", "pw");
        memcpy(o.client, "001", 3);
        o.lang[0] = 'D';
        memdrv::Endpoint *e;
        RFC_CONN_HANDLE h = memdrv::openClient(&e, &o);
        // Must run between opening and ab_rfccon, which decides from these fields which items to
        // write.
        k.prepare(cntl(h), e);
        ASSERT_EQ(ab_rfccon(h, 0), 0) << k.what;
        // RFC_OPT_C turns the expected content of item 0x0501 from one byte 1 into one byte 0.
        bool session0 = (cntl(h)->optflags & RFC_OPT_C) != 0;
        ab_rfcflush(h);
        auto v = rfcpy::items(Sent(h));
        std::vector<unsigned> ids;
        unsigned flags = 0;
        for (const auto &it : v) {
            if (it.id == 0x0103)
                flags = rfc_get32((const unsigned char *)it.data.data());
            // Drops the identification: its ids, 0x0006 to 0x0013, 0x0101 and 0x0103, lie below
            // 0x0111, where the logon items begin.
            if (it.id >= 0x0111 || it.id == 0x0501)
                ids.push_back(it.id);
            if (it.id == 0x0501) {
                EXPECT_EQ(it.data, std::string(1, session0 ? '\0' : '\1')) << k.what;
            }
        }
        EXPECT_EQ(ids, k.ids) << k.what;
        EXPECT_EQ(flags, k.flags) << k.what;
        EXPECT_EQ(cntl(h)->sso2, nullptr) << k.what << ": a sent ticket is not kept";
    }
}

TEST_F(RfcLogon, ServerLearnsThePartnerFromItsItems)
{
    // The host text is split at its underscores into host, system id and system number:
    // hostA_XYZ_00 gives hostA, XYZ filled with blanks to 8, and 0. A name without underscores is
    // taken whole as the host, with an empty id and number 0.
    struct Case {
        const char *host;
        char ptype;
        uint8_t sysnr;
        const char *sysid;
        const char *phost;
    } cases[] = {
        {"hostA_XYZ_00", '3', 0, "XYZ     ", "hostA"},
        {"hostB_ABCDEFGHIJK_07", '3', 7, "ABCDEFGH", "hostB"},  // a system id of 11 is cut to 8
        {"plainhost", '3', 0, "", "plainhost"},
    };
    for (const Case &k : cases) {
        SysInfo si("", k.host);
        RFCIO_OPTIONS o = memdrv::options("sapuser", "pw");
        memcpy(o.client, "002", 3);
        o.lang[0] = 'F';
        memdrv::Pair p = memdrv::pair(&o);
        ASSERT_EQ(ab_rfccon(p.client, 0), 0);
        ASSERT_EQ(ab_rfccxt2(p.client, "RFC_PING", 8, nullptr, nullptr, 0), 0);
        char name[8];
        // Reading the function name makes the server work through the identification and logon
        // items sent ahead of it, so its fields can be checked only after this call.
        ASSERT_EQ(ab_rfcxfname(p.server, name, 8), 0) << k.host;
        EXPECT_EQ(std::string(name, 8), "RFC_PING");
        RFC_CNTL *s = cntl(p.server);
        EXPECT_STREQ(s->user, "SAPUSER");
        EXPECT_STREQ(s->client, "002");
        EXPECT_EQ(s->lang, 'F');
        EXPECT_EQ(s->ptype, k.ptype) << k.host;
        EXPECT_EQ(s->sysnr, k.sysnr) << k.host;
        // The id may fill its 8 bytes without a terminator, as ABCDEFGH does, so the length is
        // bounded by hand.
        EXPECT_EQ(std::string(s->psysid, strnlen(s->psysid, 8)), k.sysid) << k.host;
        EXPECT_STREQ(s->phost, k.phost);
        EXPECT_EQ(std::string(s->prel, 4), "46D ");
        EXPECT_EQ(s->pflags, 0x020Bu);
        EXPECT_EQ(s->session, 1);
        EXPECT_NE(s->hdrflags & RFC_HDR_RECEIVED, 0);
        EXPECT_EQ(s->convflags & (RFC_CONV_INT | RFC_CONV_FLOAT | RFC_CONV_CPDIFF), 0);
    }
}

TEST_F(RfcLogon, HeaderDecidesTheConversions)
{
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    RFC_CNTL *c = cntl(h);
    // One header and what it must lead to. A 2 in the second byte asks for integer and float
    // conversion, a 2 in the third for float alone. The last four bytes are the partner's code
    // page, as digit values (01 01 00 00) or as characters (31 31 30 30), both read as 1100. An
    // own code page of "*" adopts the partner's, so 0100 then counts as no difference.
    struct Case {
        std::string header;
        const char *own;
        uint8_t flags;
        const char *pcp, *cp;
    } cases[] = {
        {std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8), "1100", RFC_CONV_VALID | RFC_CONV_WIDE, "1100", "1100"},
        {std::string("\x01\x01\x01\x01\x31\x31\x30\x30", 8), "1100", RFC_CONV_VALID | RFC_CONV_WIDE, "1100", "1100"},
        {std::string("\x01\x02\x01\x01\x01\x01\x00\x00", 8), "1100",
         RFC_CONV_VALID | RFC_CONV_WIDE | RFC_CONV_INT | RFC_CONV_FLOAT, "1100", "1100"},
        {std::string("\x01\x01\x02\x01\x01\x01\x00\x00", 8), "1100",
         RFC_CONV_VALID | RFC_CONV_WIDE | RFC_CONV_FLOAT, "1100", "1100"},
        {std::string("\x01\x01\x01\x01\x00\x01\x00\x00", 8), "1100",
         RFC_CONV_VALID | RFC_CONV_WIDE | RFC_CONV_CPDIFF, "0100", "1100"},
        {std::string("\x01\x01\x01\x01\x00\x01\x00\x00", 8), "*\0\0\0", RFC_CONV_VALID | RFC_CONV_WIDE, "0100",
         "0100"},
    };
    for (const Case &k : cases) {
        // The cases share one connection, so code page and conversion flags are set anew;
        // otherwise a code page adopted in one case would carry over into the next.
        memcpy(c->codepage, k.own, 4);
        c->convflags = 0;
        ASSERT_EQ(ab_RfcSetHeader(h, (const unsigned char *)k.header.data()), 0);
        EXPECT_EQ(c->convflags, k.flags) << rfcpy::hex(k.header);
        EXPECT_EQ(std::string(c->pcodepage, 4), k.pcp);
        EXPECT_EQ(std::string(c->codepage, 4), k.cp);
    }
    EXPECT_NE(c->hdrflags & RFC_HDR_CPPARTNER, 0);
}

TEST_F(RfcLogon, ItemsAnAnswerMayCarry)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
    // Wraps the given items into a complete answer, from header to end item, and lets the client
    // read it. The connection stays the same throughout, so each answer meets the state left by
    // the ones before.
    auto answer = [&](const std::string &items) {
        Feed(p.client, It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8)) + It(0x0500) + items +
                           It(0xFFFF));
        char *exc;
        return ab_rfcxrcv(p.client, nullptr, nullptr, &exc);
    };
    // The password state: once per client connection.
    ASSERT_EQ(answer(It(0x0126, std::string("\x01\x00\x00\x00", 4))), 0);
    EXPECT_EQ(cntl(p.client)->pwstate, 1);
    ASSERT_EQ(answer(It(0x0126, std::string("\xff\xff\xff\xff", 4))), 0);
    EXPECT_EQ(cntl(p.client)->pwstate, 1) << "a second state is read over";

    // A recommended code page of the catalogue switches the own one, and the
    // next message introduces the connection again.
    ASSERT_EQ(answer(It(0x0015, std::string("\x00\x01\x00\x00", 4))), 0);
    EXPECT_EQ(std::string(cntl(p.client)->codepage, 4), "0100");
    EXPECT_EQ(cntl(p.client)->ioflags & RFC_IO_IDSENT, 0);
    EXPECT_NE(cntl(p.client)->convflags & RFC_CONV_CPDIFF, 0);
    ASSERT_EQ(answer(It(0x0015, std::string("\x09\x09\x09\x09", 4))), 0);
    EXPECT_EQ(std::string(cntl(p.client)->codepage, 4), "0100") << "9999 is not in the catalogue";
    abrfc_putenv("RFC_GUI_FIX_CP", "1");
    rfccon_reset_env();
    // The answer recommends 1100 while the own code page is 0100, so a switch would be visible.
    ASSERT_EQ(answer(It(0x0015, std::string("\x01\x01\x00\x00", 4))), 0);
    EXPECT_EQ(std::string(cntl(p.client)->codepage, 4), "0100") << "fixed by RFC_GUI_FIX_CP";
    abrfc_putenv("RFC_GUI_FIX_CP", nullptr);
    rfccon_reset_env();
    // Puts the own code page back to the partner's 1100 and removes the difference flag, so the
    // steps below start without a code page conversion.
    memcpy(cntl(p.client)->codepage, "1100", 4);
    cntl(p.client)->convflags &= (uint8_t)~RFC_CONV_CPDIFF;

    // The conversion flag: the partner's, unless this side set its own; the
    // table deltas end with it.
    ASSERT_EQ(answer(It(0x0510, "\x01")), 0);
    EXPECT_NE(cntl(p.client)->convflags & RFC_CONV_NOCONV, 0);
    EXPECT_EQ(ab_deltaisoff(p.client), 1);
    cntl(p.client)->convflags |= RFC_CONV_LOCAL;
    // The partner now sends 0, which would clear the flag if RFC_CONV_LOCAL did not protect this
    // side's setting.
    ASSERT_EQ(answer(It(0x0510, std::string(1, '\0'))), 0);
    EXPECT_NE(cntl(p.client)->convflags & RFC_CONV_NOCONV, 0);

    // A ticket, and a request for one.
    ASSERT_EQ(answer(It(0x0671, "TICKET-TEXT")), 0);
    ASSERT_NE(cntl(p.client)->sso2, nullptr);
    EXPECT_STREQ(cntl(p.client)->sso2, "TICKET-TEXT");
    // The same item id has two meanings: with content it delivers a ticket, empty it asks for one.
    ASSERT_EQ(answer(It(0x0671)), 0);
    EXPECT_NE(cntl(p.client)->hdrflags & RFC_HDR_TICKETREQ, 0);
}

TEST_F(RfcLogon, ServerAnswerCarriesTicketAndPasswordState)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
    char name[4];
    // The server takes in the whole call, name and data, before it answers.
    ASSERT_EQ(ab_rfcxfname(p.server, name, 4), 0);
    ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, nullptr), 0);
    RFC_CNTL *s = cntl(p.server);
    s->pwstate = -1;
    s->hdrflags |= RFC_HDR_TICKETREQ;
    s->sso2 = (char *)ab_rfcresize(nullptr, 7);
    strcpy(s->sso2, "TKT-01");
    // Sent holds everything written so far, so the old length marks where the answer begins.
    size_t before = Sent(p.server).size();
    ASSERT_EQ(ab_rfcbxt(p.server, nullptr, nullptr), 0);
    auto v = rfcpy::items(Sent(p.server).substr(before));
    std::vector<unsigned> ids = rfcpy::ids(v);
    // Guards the iterator arithmetic below, which steps back three items from the end.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(std::vector<unsigned>(ids.end() - 3, ids.end()), (std::vector<unsigned>{0x0126, 0x0671, 0xFFFF}));
    EXPECT_EQ(v[v.size() - 2].data, "TKT-01");
    EXPECT_EQ(s->sso2, nullptr) << "sent once and forgotten";
    char *exc;
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), 0);
    EXPECT_EQ(cntl(p.client)->pwstate, -1);
    EXPECT_STREQ(cntl(p.client)->sso2, "TKT-01");
}

// A server serves caller after caller: the first one's logon ticket is
// never kept, so it cannot go to the next caller that asks for a ticket;
// and a caller's request for a ticket ends with its call.
TEST_F(RfcLogon, ACallersTicketStaysWithItsCall)
{
    RFC_CONN_HANDLE h = memdrv::acceptServer();
    const std::string head = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));
    const std::string call = It(0x0502) + It(0x0102, "Z") + It(0xFFFF);
    // Plays one caller on the shared server connection: header, logon items and call are fed, then
    // read up to the end of the data. Each use must be followed by answer() before the next caller
    // arrives.
    auto serve = [&](const std::string &logon) {
        Feed(h, head + logon + call);
        char name[4];
        EXPECT_EQ(ab_rfcxfname(h, name, sizeof name), 0) << ab_rfcthrglob()->msg;
        EXPECT_EQ(ab_rfcxgdata(h, nullptr, nullptr), 0) << ab_rfcthrglob()->msg;
    };
    // Returns only the bytes of this answer. It uses EXPECT because a failing ASSERT returns
    // without a value, which a function returning a string does not allow.
    auto answer = [&]() {
        size_t from = Sent(h).size();
        EXPECT_EQ(ab_rfcbxt(h, nullptr, nullptr), 0);
        return Sent(h).substr(from);
    };
    serve(It(0x0111, "FIRST") + It(0x0671, "CANARY-TICKET-OF-FIRST"));
    EXPECT_EQ(cntl(h)->sso2, nullptr) << "a server takes no caller's ticket";
    answer();
    serve(It(0x0111, "SECOND") + It(0x0671));
    EXPECT_NE(cntl(h)->hdrflags & RFC_HDR_TICKETREQ, 0);
    std::string second = answer();
    EXPECT_EQ(second.find("CANARY-TICKET"), std::string::npos) << rfcpy::hex(second);
    // Searches everything the server ever wrote, so the answer to the first caller is covered as
    // well.
    EXPECT_EQ(Sent(h).find("CANARY-TICKET"), std::string::npos);
    // The request was the second caller's; the third asks for nothing.
    serve(It(0x0111, "THIRD"));
    EXPECT_EQ(cntl(h)->hdrflags & RFC_HDR_TICKETREQ, 0);
    answer();
}

TEST(RfcLanguages, IsoAndSapKeys)
{
    // Upper and lower case are equal, and a single letter, alone or followed by a blank, stands
    // for itself. Empty and unknown codes return 1, and the key is then left unchecked.
    struct Case {
        const char *iso;
        int rc;
        const char *sap;
    } cases[] = {{"de", 0, "D"}, {"EN", 0, "E"}, {"zf", 0, "M"}, {"Z1", 0, "Z"}, {"sr", 0, "0"},
                 {"X", 0, "X"},  {"E ", 0, "E"}, {"", 1, ""},     {"QQ", 1, ""}};
    for (const Case &c : cases) {
        // Zeroed with room for three, so the copy of at most two characters stays terminated.
        char iso[3] = {};
        strncpy(iso, c.iso, 2);
        char sap[2] = {};
        EXPECT_EQ(rfcconv_lang_iso_sap(iso, sap), c.rc) << c.iso;
        if (c.rc == 0) {
            EXPECT_STREQ(sap, c.sap) << c.iso;
        }
    }
    char iso[3];
    rfcconv_lang_sap_iso("1", iso);
    EXPECT_STREQ(iso, "ZH");
    // A key without a known language comes back unchanged instead of as an error.
    rfcconv_lang_sap_iso("?", iso);
    EXPECT_STREQ(iso, "?");
}
