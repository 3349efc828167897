// The reader on crafted partner streams: one table of streams built by the
// Python builder (rfcstreams.py) from the item layout, each replayed into a
// server connection of the memory pair, with the result of the receive, the
// read error and its check number, and the values that arrived. Partner
// formats (big-endian integers, IBM floats, EBCDIC code page 0100, 2-byte
// wide characters), padding, shortened and LZ tables, lines of another
// length than declared, and streams that are broken on purpose (tables cut
// short, a table or string sent twice, more than a call may hold): none of
// them may end the process or leave storage behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rfcengine.h"
#include "rstg.h"

namespace {

struct Received {
    RFC_CONN_HANDLE server = 0;
    int32_t p_int = 0;
    int16_t p_int2 = 0;
    double p_float = 0;
    char p_char[10];
    wchar_t p_wide[4];
    unsigned char p_byte[4];
    struct {
        char c[3];
        char pad;
        int32_t i;
    } p_struct, p_raw;
    char *p_string = nullptr;
    RFC_XSTRING p_xstr = {0, nullptr};
    RFC_PARAMETER params[12];
    RFC_TABLE tables[3];

    std::vector<std::string> lines(int t) const
    {
        std::vector<std::string> v;
        ItHandle h = tables[t].ithandle;
        for (uint32_t i = 1; i <= ItFill(h); i++)
            v.emplace_back((const char *)ItGetLine(h, i), ItLeng(h));
        return v;
    }
};

const std::map<std::string, std::string> &Streams()
{
    static std::map<std::string, std::string> all;
    if (all.empty())
        for (const std::string &l : rfcpy::lines(rfcpy::run("rfcstreams.py", ""))) {
            auto w = rfcpy::words(l);
            if (w.size() == 2)
                all[w[0]] = rfcpy::unhex(w[1]);
        }
    return all;
}

std::string Char40(const std::string &s)
{
    std::string r = s;
    r.resize(40, ' ');
    return r;
}

} // namespace

class RfcReader : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        rfctypesTerminate();
        RFC_TYPE_ELEMENT el[] = {{"C", RFCTYPE_CHAR, 3, 0, 0}, {"I", RFCTYPE_INT, 4, 0, 0}};
        RudiId id;
        ASSERT_EQ(ab_TypeInstallStructureForRFC(el, 2, &id, 0), 0);
        structure = RudiToTypeHandle(id, nullptr);
    }
    void TearDown() override
    {
        rfctypesTerminate();
        RfcEngine::TearDown();
    }

    // Replays a stream into a fresh server connection: the function name,
    // then (when that worked) the body. Returns -1 when the name step
    // failed, else the result of the body's receive.
    int Replay(const std::string &bytes, Received &r)
    {
        r.server = memdrv::acceptServer();
        Feed(r.server, bytes);
        memset(r.p_char, 0, sizeof r.p_char);
        memset(r.p_wide, 0, sizeof r.p_wide);
        memset(r.p_byte, 0, sizeof r.p_byte);
        memset(&r.p_struct, 0, sizeof r.p_struct);
        memset(&r.p_raw, 0, sizeof r.p_raw);
        RFC_PARAMETER p[] = {{"P_INT", 5, RFCTYPE_INT, 4, &r.p_int},
                             {"P_INT2", 6, RFCTYPE_INT2, 2, &r.p_int2},
                             {"P_FLOAT", 7, RFCTYPE_FLOAT, 8, &r.p_float},
                             {"P_CHAR", 6, RFCTYPE_CHAR, 10, r.p_char},
                             {"P_WIDE", 6, RFCTYPE_WIDE_4, 16, r.p_wide},
                             {"P_BYTE", 6, RFCTYPE_BYTE, 4, r.p_byte},
                             {"P_STRUCT", 8, structure, 8, &r.p_struct},
                             {"P_RAW", 5, RFCTYPE_STRUCTURE, 8, &r.p_raw},
                             {"P_STRING", 8, RFCTYPE_STRING, sizeof(char *), &r.p_string},
                             {"P_XSTR", 6, RFCTYPE_XSTRING, sizeof(RFC_XSTRING), &r.p_xstr},
                             {}};
        memcpy(r.params, p, sizeof p);
        RFC_TABLE t[] = {{"T_CHAR", 6, RFCTYPE_CHAR, 40, nullptr, RFC_ITMODE_KEEPALIVE, 0},
                         {"T_STRUCT", 8, structure, 8, nullptr, RFC_ITMODE_KEEPALIVE, 0},
                         {}};
        memcpy(r.tables, t, sizeof t);
        char fname[30];
        if (ab_rfcxfname(r.server, fname, sizeof fname) != 0)
            return -1;
        return ab_rfcxgdata(r.server, r.params, r.tables);
    }
    static void Release(Received &r)
    {
        for (RFC_TABLE &t : r.tables)
            if (t.name != nullptr && t.ithandle != nullptr)
                ItDelete(t.ithandle);
        free(r.p_string);
        free(r.p_xstr.content);
    }

    RFC_TYPE_HANDLE structure = 0;
};

TEST_F(RfcReader, CraftedPartnerStreams)
{
    using Check = std::function<void(const Received &)>;
    struct Case {
        const char *name;
        int result;         // -1: the function name could not be read
        unsigned getcode;   // read error recorded (0: none)
        unsigned check;
        Check values;
    };
    const Case cases[] = {
        // Partner formats.
        {"be_int", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_int, 258); EXPECT_EQ(r.p_int2, 258); }},
        {"le_int", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_int, -5); }},
        {"be_ieee", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_float, 1.5); }},
        {"be_ibm", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_float, -1.5); }},
        {"le_ibm", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_float, 100.25); }},
        {"le_ieee", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_float, 2.25); }},
        {"ebcdic", 0, 0, 0, [](const Received &r) { EXPECT_EQ(std::string(r.p_char, 10), "Hello!    "); }},
        {"ebcdic_digits", 0, 0, 0,
         [](const Received &r) {
             EXPECT_EQ(std::string(r.p_char, 10), "AB        ");
             EXPECT_EQ(std::string(ab_rfccntl(r.server)->pcodepage, 4), "1100");
         }},
        {"wide_le", 0, 0, 0,
         [](const Received &r) { EXPECT_EQ(std::wstring(r.p_wide, 4), L"AB  "); }},
        {"wide_be", 0, 0, 0,
         [](const Received &r) { EXPECT_EQ(std::wstring(r.p_wide, 4), L"AB  "); }},
        {"char_short", 0, 0, 0, [](const Received &r) { EXPECT_EQ(std::string(r.p_char, 10), "abc       "); }},
        {"char_long", 0, 0, 0, [](const Received &r) { EXPECT_EQ(std::string(r.p_char, 10), "abcdefghij"); }},
        {"byte_short", 0, 0, 0,
         [](const Received &r) { EXPECT_EQ(std::string((const char *)r.p_byte, 4), std::string("\1\2\0\0", 4)); }},
        {"int_short", RFC_RCV_INVALID, 0, 0,
         [](const Received &r) {
             EXPECT_NE(ab_rfccntl(r.server)->ioflags & RFC_IO_CLOSED, 0) << "the connection ends";
             EXPECT_EQ(std::string(ab_rfcthrglob()->rcv.key, ab_rfcthrglob()->rcv.keylen), "INVALID_PARAMETER");
         }},
        {"struct_be", 0, 0, 0,
         [](const Received &r) {
             EXPECT_EQ(std::string(r.p_struct.c, 3), "XYZ");
             EXPECT_EQ(r.p_struct.i, 7);
         }},
        {"struct_short", 0, 0, 0,
         [](const Received &r) {
             EXPECT_EQ(std::string(r.p_struct.c, 3), "Q  ") << "cleared, then the received byte";
             EXPECT_EQ(r.p_struct.i, 0);
         }},
        {"scrambled", 0, 0, 0, [](const Received &r) { EXPECT_EQ(std::string(r.p_char, 10), "secret    "); }},
        {"scrambled_be", 0, 0, 0, [](const Received &r) { EXPECT_EQ(std::string(r.p_char, 10), "secret    "); }},
        {"scrambled_3", RFC_RCV_SYSFAIL, 13, 2101, nullptr},
        {"string", 0, 0, 0, [](const Received &r) { EXPECT_STREQ(r.p_string, "text"); }},
        {"string_empty", 0, 0, 0, [](const Received &r) { EXPECT_STREQ(r.p_string, ""); }},
        {"xstring", 0, 0, 0,
         [](const Received &r) {
             ASSERT_EQ(r.p_xstr.length, 3u);
             EXPECT_EQ(std::string((const char *)r.p_xstr.content, 3), std::string("\x00\xff\x10", 3));
         }},
        {"unknown_param", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_int, 9); }},
        {"skipped_items", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_int, 11); }},
        // Tables.
        {"table_plain", 0, 0, 0,
         [](const Received &r) {
             EXPECT_EQ(r.lines(0), (std::vector<std::string>{Char40("L00000"), Char40("L00001"), Char40("L00002")}));
         }},
        {"table_short", 0, 0, 0,
         [](const Received &r) {
             EXPECT_EQ(r.lines(0), (std::vector<std::string>{Char40("X"), std::string(40, '\0'), Char40("AB")}));
         }},
        {"table_empty", 0, 0, 0,
         [](const Received &r) {
             ASSERT_NE(r.tables[0].ithandle, nullptr);
             EXPECT_EQ(ItFill(r.tables[0].ithandle), 0u);
             EXPECT_EQ(r.p_int, 3);
         }},
        {"table_lz", 0, 0, 0,
         [](const Received &r) {
             auto l = r.lines(0);
             ASSERT_EQ(l.size(), 300u);
             EXPECT_EQ(l[0], Char40("L00000"));
             EXPECT_EQ(l[299], Char40("L00299"));
         }},
        {"table_lz_ebcdic", 0, 0, 0,
         [](const Received &r) {
             auto l = r.lines(0);
             ASSERT_EQ(l.size(), 300u);
             EXPECT_EQ(l[123], Char40("L00123")) << "each line converted from EBCDIC";
         }},
        {"table_struct_be", 0, 0, 0,
         [](const Received &r) {
             auto l = r.lines(1);
             ASSERT_EQ(l.size(), 2u);
             int32_t a, b;
             memcpy(&a, l[0].data() + 4, 4);
             memcpy(&b, l[1].data() + 4, 4);
             EXPECT_EQ(a, 1);
             EXPECT_EQ(b, -2);
             EXPECT_EQ(l[1].substr(0, 3), "BBB");
         }},
        {"table_other", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_int, 5); }},
        // The library's tables have the declared lines, whatever the partner's.
        {"table_struct_linelen2", 0, 0, 0,
         [](const Received &r) {
             ASSERT_NE(r.tables[1].ithandle, nullptr);
             ASSERT_EQ(ItLeng(r.tables[1].ithandle), 8u);
             auto l = r.lines(1);
             ASSERT_EQ(l.size(), 2u);
             EXPECT_EQ(l[0].substr(0, 3), "AB ") << "cleared, then the received bytes";
             EXPECT_EQ(l[1].substr(4), std::string(4, '\0'));
             EXPECT_EQ(l[1].substr(0, 3), "CD ");
         }},
        {"table_char_linelen_max", 0, 0, 0,
         [](const Received &r) {
             ASSERT_NE(r.tables[0].ithandle, nullptr);
             ASSERT_EQ(ItLeng(r.tables[0].ithandle), 40u);
             auto l = r.lines(0);
             ASSERT_EQ(l.size(), 2000u);
             EXPECT_EQ(l[0], Char40("X"));
             EXPECT_EQ(l[1999], Char40("X"));
         }},
        // Broken on purpose: an error, the connection ended, the process alive.
        {"blanks", -1, 1, 191, nullptr},
        {"ebcdic_blanks", -1, 1, 191, nullptr},
        {"bad_trailer", RFC_RCV_SYSFAIL, 3, 767, nullptr},
        {"value_in_body", RFC_RCV_SYSFAIL, 5, 364, nullptr},
        {"line_trailer", RFC_RCV_SYSFAIL, 3, 767, nullptr},
        {"version4", -1, 13, 2202, nullptr},
        {"form2", -1, 13, 2203, nullptr},
        {"tabinfo7", RFC_RCV_SYSFAIL, 13, 2502, nullptr},
        {"tabused3", RFC_RCV_SYSFAIL, 13, 2502, nullptr},
        {"linelen_big", RFC_RCV_SYSFAIL, 13, 2503, nullptr},
        {"too_many_lines", RFC_RCV_SYSFAIL, 13, 2504, nullptr},
        {"line_length_wraps", RFC_RCV_SYSFAIL, 13, 2504, nullptr},
        {"table_over_bound", RFC_RCV_SYSFAIL, 13, 2514, [](const Received &r) {
             EXPECT_TRUE(r.tables[0].ithandle == nullptr || ItFill(r.tables[0].ithandle) == 0) << "no line taken";
         }},
        {"lz_header_asks_more", RFC_RCV_SYSFAIL, 13, 2509, nullptr},
        {"lz_wrong_chunk", RFC_RCV_SYSFAIL, 13, 2507, nullptr},
        {"lz_too_many_chunks", RFC_RCV_SYSFAIL, 13, 2508, nullptr},
        {"lz_garbage", RFC_RCV_SYSFAIL, 13, 2509, nullptr},
        {"long_length_claim", RFC_RCV_SYSFAIL, 13, 2516, nullptr},  // more than a call may hold, refused unread
        {"struct_desc_huge", RFC_RCV_SYSFAIL, 13, 2513, nullptr},
        {"struct_desc_beyond", 0, 0, 0,
         [](const Received &r) {
             EXPECT_EQ(std::string(r.p_raw.c, 3), "ABC");
             EXPECT_EQ(r.p_raw.i, 7) << "the described field, cut to the destination, converted";
         }},
        {"cp_unknown", -1, 13, 2108, nullptr},  // the function name cannot be converted
        {"object_release", 0, 0, 0, [](const Received &r) { EXPECT_EQ(r.p_int, 4); }},
        {"delta_unknown", RFC_RCV_SYSFAIL, 13, 2302, nullptr},
        {"delta_length", RFC_RCV_SYSFAIL, 13, 2301, nullptr},
        {"sysfailure", RFC_RCV_SYSFAIL, 0, 0,
         [](const Received &) {
             const RFC_RCV_ERROR &e = ab_rfcthrglob()->rcv;
             EXPECT_EQ(std::string(e.message, e.msglen), "disk full");
             EXPECT_EQ(std::string(e.failtext, e.faillen), "RFC_EXTERNAL_ABORT");
             EXPECT_EQ(std::string(e.key, e.keylen), "SYSTEM_FAILURE");
         }},
        {"closed", RFC_RCV_COMMFAIL, 0, 0,
         [](const Received &) {
             const RFC_RCV_ERROR &e = ab_rfcthrglob()->rcv;
             EXPECT_EQ(std::string(e.key, e.keylen), "COMMUNICATION_FAILURE");
         }},
        {"truncated", RFC_RCV_SYSFAIL, 2, 0, nullptr},
        // A table cut short by the end item is no table.
        {"table_lines_missing", RFC_RCV_SYSFAIL, 13, 2517, nullptr},
        {"lz_no_end", RFC_RCV_SYSFAIL, 13, 2517, nullptr},
        {"lz_no_chunk", RFC_RCV_SYSFAIL, 13, 2517, nullptr},
        // One table, one string a parameter: a second is refused, the first
        // stays the application's.
        {"table_twice", RFC_RCV_SYSFAIL, 13, 2515,
         [](const Received &r) {
             ASSERT_NE(r.tables[0].ithandle, nullptr);
             EXPECT_EQ(ItFill(r.tables[0].ithandle), 2u);
         }},
        {"string_twice", RFC_RCV_SYSFAIL, 13, 2518, [](const Received &r) { EXPECT_STREQ(r.p_string, "one"); }},
        {"table_over_call_bound", RFC_RCV_SYSFAIL, 13, 2516,
         [](const Received &r) {
             EXPECT_TRUE(r.tables[0].ithandle == nullptr || ItFill(r.tables[0].ithandle) == 0) << "no line taken";
         }},
    };
    const auto &streams = Streams();
    ASSERT_FALSE(streams.empty()) << "the builder ran";
    // Small buffers make every item straddle them; large ones let runs of
    // lines go the short way.
    for (unsigned blen : {64u, 16000u})
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(blen);
        memdrv::install(blen);
        auto it = streams.find(c.name);
        ASSERT_NE(it, streams.end());
        ab_rfcerrclear();
        ab_rfcmsgclear();
        memset(&ab_rfcthrglob()->rcv, 0, sizeof ab_rfcthrglob()->rcv);
        Received r;
        int rc = Replay(it->second, r);
        EXPECT_EQ(rc, c.result) << ab_rfcthrglob()->msg;
        if (c.getcode != 0) {
            EXPECT_EQ(ab_rfcthrglob()->err.getcode, c.getcode);
            if (c.check != 0) {
                EXPECT_EQ(ab_rfcthrglob()->err.getplace, c.check);
            }
            if (c.getcode == 13) {
                EXPECT_NE(ab_rfcthrglob()->msg[0], 0) << "bad data names its fault";
            }
        }
        if (c.result != 0 && c.result != -1) {
            EXPECT_NE(ab_rfccntl(r.server)->ioflags & RFC_IO_CLOSED, 0) << "the connection ends";
        }
        if (c.values)
            c.values(r);
        Release(r);
        ab_rfcfree(r.server);
    }
}

TEST_F(RfcReader, SkipAndConfirmAnswersBeforeReadingOn)
{
    // A partner ends its message with 0x7FF7 and waits for the confirmation
    // before it sends the rest of the request.
    std::string all = Streams().at("be_int");
    std::string first = all.substr(0, all.size() - 6);  // up to the end item
    std::string second(all.end() - 6, all.end());
    Received r;
    r.server = memdrv::acceptServer();
    memdrv::Endpoint *e = memdrv::of(r.server);
    e->push(first + std::string("\x7f\xf7\x00\x00\x7f\xf7", 6), 1);
    e->push(second, 1);
    // The first message was read to its end: turning to write discards
    // nothing of the next one.
    memdrv::Fault nothing;
    nothing.result = 0;
    e->failNext(memdrv::RFLUSH, nothing);
    char name[30];
    ASSERT_EQ(ab_rfcxfname(r.server, name, sizeof name), 0);
    RFC_PARAMETER p[] = {{"P_INT", 5, RFCTYPE_INT, 4, &r.p_int}, {"P_INT2", 6, RFCTYPE_INT2, 2, &r.p_int2}, {}};
    ASSERT_EQ(ab_rfcxgdata(r.server, p, nullptr), 0);
    EXPECT_EQ(r.p_int, 258);
    EXPECT_EQ(r.p_int2, 258);
    auto w = e->of(memdrv::WRITE);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().data.substr(w.back().data.size() - 6), std::string("\xff\xff\x00\x00\xff\xff", 6));
    EXPECT_EQ(w.back().last, 1) << "confirmed with a flush";
}

TEST_F(RfcReader, ATicketIsBoundedBeforeItIsAllocated)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
    std::string big(70000, 'T');
    std::string item = std::string("\x06\x71\xff\xff", 4) + std::string("\x00\x01\x11\x70", 4) + big + "\x06\x71";
    Feed(p.client, std::string("\x05\x00\x00\x00\x05\x00", 6) + item);
    EXPECT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, nullptr), RFC_RCV_SYSFAIL);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 2206u);
}

// The runtime storage in use: the blocks of internal tables among them.
static size_t StorageHeld()
{
    size_t bytes = 0;
    rstg_get_stats(nullptr, &bytes, nullptr, nullptr);
    return bytes;
}

// A table name sent again and again in one call: the receive ends at the
// second, and once the application has deleted the table it got, the call
// holds nothing (the store keeps its blocks reachable, so a leak shows here
// and nowhere else).
TEST_F(RfcReader, ATableSentManyTimesLeavesNothingHeld)
{
    Received warm;
    ASSERT_EQ(Replay(Streams().at("table_plain"), warm), 0);
    Release(warm);
    ab_rfcfree(warm.server);
    size_t before = StorageHeld();
    Received r;
    EXPECT_EQ(Replay(Streams().at("table_many_times"), r), RFC_RCV_SYSFAIL);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 2515u);
    ASSERT_NE(r.tables[0].ithandle, nullptr);
    EXPECT_EQ(ItFill(r.tables[0].ithandle), 50u) << "the first one";
    Release(r);
    ab_rfcfree(r.server);
    EXPECT_EQ(StorageHeld(), before);
}

// The bound of a call counts all its tables: two that each fit, but not
// together, end the receive at the second one's information.
TEST_F(RfcReader, ACallHoldsNoMoreThanItsBound)
{
    EXPECT_EQ(rfcget_SetCallBound(150), RFC_CALL_MAX_BYTES);
    Received r;
    EXPECT_EQ(Replay(Streams().at("two_tables"), r), RFC_RCV_SYSFAIL);
    EXPECT_EQ(ab_rfcthrglob()->err.getcode, 13u);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 2516u);
    EXPECT_EQ(r.lines(0).size(), 3u);
    EXPECT_TRUE(r.tables[1].ithandle == nullptr || ItFill(r.tables[1].ithandle) == 0) << "no line taken";
    Release(r);
    ab_rfcfree(r.server);
    EXPECT_EQ(rfcget_SetCallBound(160), 150u);
    Received fits;
    EXPECT_EQ(Replay(Streams().at("two_tables"), fits), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(fits.lines(1).size(), 5u);
    Release(fits);
    ab_rfcfree(fits.server);
}
