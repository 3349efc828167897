// Calls, answers and exceptions between two engine instances over the
// memory pair: the bytes of a call checked item by item with the Python
// codec, tables at 7999 and 8000 bytes (the LZ chunks expanded by zlib),
// shortened lines, used lengths, tables of wide characters, and what the
// receiving side gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <map>
#include <vector>

#include "rfcengine.h"

using rfctest::Lines;

using RfcEngineCall = RfcEngine;

namespace {

ItHandle Table(const char *name, uint16_t leng, const std::vector<std::string> &lines)
{
    ItHandle t = ItCreate(name, leng, 0);
    for (const std::string &l : lines) {
        auto *p = (char *)ItAppLine(t);
        memcpy(p, l.data(), l.size() < leng ? l.size() : leng);
    }
    return t;
}

std::string Pad(const std::string &s, size_t n, char c = ' ')
{
    std::string r = s.substr(0, n);
    r.resize(n, c);
    return r;
}

} // namespace

TEST_F(RfcEngineCall, CallAndAnswerRoundTrip)
{
    memdrv::Pair p = memdrv::pair();
    char name[10] = "SAPUSER  ";
    int32_t count = 42;
    ItHandle lines = Table("LINES", 20, {"first", "second line", "third"});
    RFC_PARAMETER imp[] = {{"NAME", 4, RFCTYPE_CHAR, 9, name}, {"COUNT", 5, RFCTYPE_INT, 4, &count}, {}};
    RFC_TABLE tab[] = {{"LINES", 5, RFCTYPE_CHAR, 20, lines, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z_TEST", 6, imp, tab, 0), 0);

    // The bytes, as the codec reads them.
    auto v = rfcpy::items(Sent(p.client));
    std::vector<unsigned> ids = rfcpy::ids(v);
    std::vector<unsigned> want = {0x0101, 0x0103, 0x0011, 0x0012, 0x0013, 0x0006, 0x0502, 0x000B, 0x0102,
                                  0x0201, 0x0203, 0x0201, 0x0203, 0x0301, 0x0330, 0x0302, 0x0303, 0x0303,
                                  0x0303, 0xFFFF};
    EXPECT_EQ(ids, want);

    // The server reads the name, then the body into its own arrays.
    char fname[31];
    ASSERT_EQ(ab_rfcxfname(p.server, fname, 30), 0);
    EXPECT_EQ(std::string(fname, 30), Pad("Z_TEST", 30));
    char rname[12];
    int32_t rcount = 0;
    RFC_PARAMETER sp[] = {{"COUNT", 5, RFCTYPE_INT, 4, &rcount}, {"NAME", 4, RFCTYPE_CHAR, 12, rname}, {}};
    RFC_TABLE st[] = {{"LINES", 5, RFCTYPE_CHAR, 20, nullptr, RFC_ITMODE_KEEPALIVE, 0}, {}};
    ASSERT_EQ(ab_rfcxgdata(p.server, sp, st), 0);
    EXPECT_EQ(rcount, 42);
    EXPECT_EQ(std::string(rname, 12), "SAPUSER     ");
    ASSERT_NE(st[0].ithandle, nullptr);
    EXPECT_EQ(st[0].newitab, (unsigned)RFC_NEWITAB_KEEPALIVE);
    EXPECT_EQ(Lines(st[0].ithandle), Lines(lines));

    // The answer: one exporting parameter, the table changed on the server.
    int32_t result = 7;
    RFC_PARAMETER exp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &result}, {}};
    memcpy(ItAppLine(st[0].ithandle), "fourth", 6);
    ASSERT_EQ(ab_rfcbxt(p.server, exp, st), 0);
    int32_t got = 0;
    RFC_PARAMETER cexp[] = {{"RESULT", 6, RFCTYPE_INT, 4, &got}, {}};
    char *exc = nullptr;
    ASSERT_EQ(ab_rfcxrcv(p.client, cexp, tab, &exc), 0);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(Lines(lines), Lines(st[0].ithandle)) << "the server's change came back as a delta";
    ItDelete(st[0].ithandle);
    ItDelete(lines);
}
// The tables of a message as the codec reads them: name, then the lines
// (shortened lines restored, LZ chunks expanded by zlib).
static std::vector<std::pair<std::string, std::vector<std::string>>> CodecTables(const std::string &bytes)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const std::string &l : rfcpy::lines(rfcpy::run("rfcitems.py", "tables", rfcpy::hex(bytes)))) {
        auto w = rfcpy::words(l);
        if (w.size() < 4)
            continue;
        std::vector<std::string> lines;
        if (w[3] != "-")
            for (size_t i = 3; i < w.size(); i++)
                lines.push_back(rfcpy::unhex(w[i]));
        out.push_back({w[0], lines});
    }
    return out;
}

static std::vector<unsigned> Ids(const std::string &bytes, unsigned from = 0x0502)
{
    std::vector<unsigned> all = rfcpy::ids(rfcpy::items(bytes)), out;
    bool on = false;
    for (unsigned id : all) {
        on = on || id == from;
        if (on)
            out.push_back(id);
    }
    return out;
}

TEST_F(RfcEngineCall, TablesAt7999And8000BytesShortenedLinesAndLzChunks)
{
    memdrv::Pair p = memdrv::pair();
    cntl(p.client)->pflags = 0x0003;  // the partner takes shortened and LZ tables
    std::string a(7999, 'a'), b(8000, 'b');
    for (size_t i = 0; i < b.size(); i += 97)
        b[i] = (char)('0' + i % 10);
    std::string noise(8000, 0);
    uint32_t x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    ItHandle ta = Table("T7999", 7999, {a});
    ItHandle tb = Table("T8000", 8000, {b});
    ItHandle tn = Table("TNOISE", 8000, {noise});
    ItHandle ts = Table("TSHORT", 10, {"AB        ", "CCCCCCCCCC", std::string(10, '\0'), "ABCDEFGHIJ"});
    RFC_TABLE tab[] = {{"T7999", 5, RFCTYPE_CHAR, 7999, ta, 0, 0},
                       {"T8000", 5, RFCTYPE_CHAR, 8000, tb, 0, 0},
                       {"TNOISE", 6, RFCTYPE_BYTE, 8000, tn, 0, 0},
                       {"TSHORT", 6, RFCTYPE_CHAR, 10, ts, 0, 0},
                       {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
    std::string bytes = Sent(p.client);
    auto v = rfcpy::items(bytes);
    // Per table, what carried its lines.
    std::map<std::string, std::vector<unsigned>> carried;
    std::string current;
    for (const auto &it : v) {
        if (it.id == 0x0301)
            current = it.data;
        else if (it.id >= 0x0303 && it.id <= 0x0306)
            carried[current].push_back(it.id);
    }
    EXPECT_EQ(carried["T7999"], (std::vector<unsigned>{0x0304})) << "below 8000 bytes: never compressed";
    ASSERT_FALSE(carried["T8000"].empty());
    EXPECT_EQ(carried["T8000"].back(), 0x0306u);
    EXPECT_LT(carried["T8000"].size(), 33u) << "fewer than 32 chunks";
    EXPECT_EQ(carried["TNOISE"], (std::vector<unsigned>{0x0304})) << "no gain: not compressed";
    for (const auto &it : v) {
        if (it.id == 0x0305) {
            EXPECT_EQ(it.data.size(), 250u);
        }
    }
    // Shortened lines: the letters and one blank; equal bytes as one byte.
    std::vector<std::string> shortened;
    bool in = false;
    for (const auto &it : v) {
        if (it.id == 0x0301)
            in = it.data == "TSHORT";
        else if (in && it.id == 0x0304)
            shortened.push_back(it.data);
    }
    EXPECT_EQ(shortened, (std::vector<std::string>{"AB ", "C", std::string(1, '\0'), "ABCDEFGHIJ"}));

    // The codec restores every table (zlib inflates the LZ chunks).
    auto t = CodecTables(bytes);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].second, (std::vector<std::string>{a}));
    EXPECT_EQ(t[1].second, (std::vector<std::string>{b}));
    EXPECT_EQ(t[2].second, (std::vector<std::string>{noise}));
    EXPECT_EQ(t[3].second, Lines(ts));

    // And so does the engine on the other side.
    char f[4];
    ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
    RFC_TABLE st[] = {{"T7999", 5, RFCTYPE_CHAR, 7999, nullptr, RFC_ITMODE_BYVALUE, 0},
                      {"T8000", 5, RFCTYPE_CHAR, 8000, nullptr, RFC_ITMODE_BYVALUE, 0},
                      {"TNOISE", 6, RFCTYPE_BYTE, 8000, nullptr, RFC_ITMODE_BYVALUE, 0},
                      {"TSHORT", 6, RFCTYPE_CHAR, 10, nullptr, RFC_ITMODE_BYVALUE, 0},
                      {}};
    ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(Lines(st[0].ithandle), Lines(ta));
    EXPECT_EQ(Lines(st[1].ithandle), Lines(tb));
    EXPECT_EQ(Lines(st[2].ithandle), Lines(tn));
    EXPECT_EQ(Lines(st[3].ithandle), Lines(ts));
    for (RFC_TABLE &e : st)
        if (e.name != nullptr)
            ItDelete(e.ithandle);
    for (ItHandle h : {ta, tb, tn, ts})
        ItDelete(h);
}

TEST_F(RfcEngineCall, UsedLengthOfStructuresAndWhatTheReceiverMakesOfIt)
{
    rfctypesTerminate();
    RFC_TYPE_ELEMENT el[] = {{"A", RFCTYPE_CHAR, 3, 0, 0}, {"I", RFCTYPE_INT, 4, 0, 0}, {"Z", RFCTYPE_CHAR, 1, 0, 0}};
    RudiId id;
    ASSERT_EQ(ab_TypeInstallStructureForRFC(el, 3, &id, 0), 0);
    RFC_TYPE_HANDLE h = RudiToTypeHandle(id, nullptr);
    ASSERT_EQ(rfc_rtype(id)->length, 12u);
    struct Rec {
        char a[3];
        char gap;
        int32_t i;
        char z;
        char tail[3];
    };
    Rec value = {{'A', 'B', 'C'}, '?', 5, 'Z', {'?', '?', '?'}};
    ItHandle t = ItCreate("RECS", sizeof(Rec), 0);
    for (int k = 0; k < 3; k++) {
        Rec r = value;
        r.i = k;
        memcpy(ItAppLine(t), &r, sizeof r);
    }
    memdrv::Pair p = memdrv::pair();
    RFC_PARAMETER imp[] = {{"REC", 3, h, sizeof(Rec), &value}, {}};
    RFC_TABLE tab[] = {{"RECS", 4, h, sizeof(Rec), t, 0, 0}, {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, imp, tab, 0), 0);
    auto v = rfcpy::items(Sent(p.client));
    std::vector<size_t> lens;
    for (const auto &it : v)
        if (it.id == 0x0203 || it.id == 0x0303)
            lens.push_back(it.data.size());
    EXPECT_EQ(lens, (std::vector<size_t>{9, 9, 9, 9})) << "the bytes behind the last field stay home";

    char f[4];
    ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
    Rec got;
    memset(&got, 'x', sizeof got);
    RFC_PARAMETER sp[] = {{"REC", 3, h, sizeof(Rec), &got}, {}};
    RFC_TABLE st[] = {{"RECS", 4, h, sizeof(Rec), nullptr, RFC_ITMODE_BYVALUE, 0}, {}};
    ASSERT_EQ(ab_rfcxgdata(p.server, sp, st), 0);
    EXPECT_EQ(std::string(got.a, 3), "ABC");
    EXPECT_EQ(got.i, 5);
    EXPECT_EQ(got.z, 'Z');
    ASSERT_EQ(ItFill(st[0].ithandle), 3u);
    auto *line = (const Rec *)ItGetLine(st[0].ithandle, 3);
    EXPECT_EQ(line->i, 2);
    EXPECT_EQ(line->z, 'Z');
    ItDelete(st[0].ithandle);
    ItDelete(t);
    rfctypesTerminate();
}

TEST_F(RfcEngineCall, ExceptionsHousekeepingAndModes)
{
    memdrv::Pair p = memdrv::pair();
    int32_t one = 1, two = 2;
    // A parameter list ends at a null address.
    RFC_PARAMETER imp[] = {{"ONE", 3, RFCTYPE_INT, 4, &one}, {"GONE", 4, RFCTYPE_INT, 4, nullptr},
                           {"TWO", 3, RFCTYPE_INT, 4, &two}, {}};
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, imp, nullptr, 0), 0);
    std::vector<unsigned> want = {0x0502, 0x000B, 0x0102, 0x0201, 0x0203, 0xFFFF};
    EXPECT_EQ(Ids(Sent(p.client)), want) << "no 0x0667 on the first call: nothing was read yet";

    // The server gets three tables, one of each kind, and raises.
    char f[4];
    ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
    RFC_TABLE st[] = {{"R", 1, RFCTYPE_CHAR, 4, nullptr, RFC_ITMODE_BYREFERENCE, 0},
                      {"V", 1, RFCTYPE_CHAR, 4, nullptr, RFC_ITMODE_BYVALUE, 0},
                      {"K", 1, RFCTYPE_CHAR, 4, nullptr, RFC_ITMODE_KEEPALIVE, 0},
                      {}};
    ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0);
    // (No table came: give the entries tables as RfcGetData would have.)
    st[0].ithandle = ItCreate("R", 4, 0);
    st[0].newitab = RFC_NEWITAB_BYREF;
    st[1].ithandle = ItCreate("V", 4, 0);
    st[1].newitab = RFC_NEWITAB_BYVALUE;
    ItHandle keep = st[2].ithandle = ItCreate("K", 4, 0);
    st[2].newitab = RFC_NEWITAB_KEEPALIVE;
    memcpy(ItAppLine(st[2].ithandle), "keep", 4);
    size_t before = Sent(p.server).size();
    ASSERT_EQ(ab_rfcXraise(p.server, "NOT_FOUND", st), 0);
    std::vector<unsigned> raised = {0x0500, 0x0401, 0xFFFF};
    EXPECT_EQ(Ids(Sent(p.server).substr(before), 0x0500), raised) << "an exception carries no table";
    EXPECT_EQ(st[0].ithandle, nullptr);
    EXPECT_EQ(st[1].ithandle, nullptr);
    EXPECT_EQ(st[2].ithandle, keep) << "keep-alive tables stay";

    char *exc = nullptr;
    ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, nullptr, &exc), RFC_RCV_EXCEPTION);
    EXPECT_STREQ(exc, "NOT_FOUND");
    RFC_LAST_ERROR rec;
    ASSERT_EQ(ab_rfcxmess(&rec), 0);
    EXPECT_STREQ(rec.status, "EXCEPTION NOT_FOUND RAISED");
    EXPECT_NE(cntl(p.client)->ioflags & RFC_IO_CLOSED, RFC_IO_CLOSED) << "an exception keeps the connection";

    // The second call carries the execution time since the answer was read
    // (read long ago here, so that the time is not zero).
    cntl(p.client)->stat.rend = 1;
    ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, nullptr, 0), 0);
    auto second = Ids(Sent(p.client).substr(Sent(p.client).rfind(std::string("\x05\x02\x00\x00", 4))));
    EXPECT_EQ(second, (std::vector<unsigned>{0x0502, 0x000B, 0x0102, 0x0667, 0xFFFF}));

    // An answer in mode 2 writes nothing at all.
    RFC_CALL_CONTEXT ctx;
    size_t n = Sent(p.server).size();
    size_t buffered = cntl(p.server)->pos - cntl(p.server)->buf;
    EXPECT_EQ(RfcBackNew(&ctx, &external_call_context_callbacks, p.server, RFC_MODE_QUEUED, RFC_DESC_PLAIN), 0);
    int32_t r = 3;
    RFC_PARAMETER e[] = {{"R", 1, RFCTYPE_INT, 4, &r}, {}};
    EXPECT_EQ(rfc_extdata(&ctx, e, nullptr), 0);
    EXPECT_EQ(RfcBackEnd(&ctx), 0);
    EXPECT_EQ(Sent(p.server).size(), n);
    EXPECT_EQ((size_t)(cntl(p.server)->pos - cntl(p.server)->buf), buffered);
    ItDelete(keep);
}

TEST_F(RfcEngineCall, AsynchronousQueuedAndXmlCallsAndWideCharacters)
{
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(p.client, "A", 1, nullptr, nullptr, RFC_MODE_ASYNC), 0);
    EXPECT_EQ(Ids(Sent(p.client)), (std::vector<unsigned>{0x0502, 0x000B, 0x0102, 0x0337, 0x0505, 0xFFFF}));
    EXPECT_EQ(ab_deltaisoff(p.client), 1) << "deltas end on both sides";

    memdrv::Pair q = memdrv::pair();
    ASSERT_EQ(ab_rfccxt2(q.client, "Q", 1, nullptr, nullptr, RFC_MODE_QUEUED), 0);
    EXPECT_EQ(Sent(q.client), "") << "a queued call waits for a later message";
    ASSERT_EQ(ab_rfccxt2(q.client, "S", 1, nullptr, nullptr, RFC_MODE_SYNC), 0);
    EXPECT_EQ(Ids(Sent(q.client)), (std::vector<unsigned>{0x0502, 0x0507, 0x000B, 0x0102, 0x7FFF, 0x0502, 0x000B,
                                                          0x0102, 0xFFFF}));

    memdrv::Pair x = memdrv::pair();
    ASSERT_EQ(ab_xmlcall(x.client, "<doc/>"), 0);
    EXPECT_EQ(Ids(Sent(x.client)),
              (std::vector<unsigned>{0x0502, 0x3CFF, 0x0337, 0x3C03, 0x3C02, 0x3C05, 0x3C02, 0x3C03, 0xFFFF}));
    // This library's converter takes no XML call: a read error, not a crash.
    char f[16];
    EXPECT_EQ(ab_rfcxfname(x.server, f, sizeof f), 1);
    EXPECT_EQ(ab_rfcthrglob()->err.getcode, 1u);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 341u);

    // Wide characters go as 2-byte units; one beyond them is refused.
    memdrv::Pair w = memdrv::pair();
    wchar_t text[4] = {L'A', L'\u00e9', L' ', L' '};
    RFC_PARAMETER ok[] = {{"W", 1, RFCTYPE_WIDE_4, sizeof text, text}, {}};
    ASSERT_EQ(ab_rfccxt2(w.client, "W", 1, ok, nullptr, 0), 0);
    auto v = rfcpy::items(Sent(w.client));
    EXPECT_EQ(v[v.size() - 2].data, std::string("A\0\xe9\0", 4)) << "trailing blanks cut";
    wchar_t far[2] = {L'A', (wchar_t)0x1F600};
    RFC_PARAMETER bad[] = {{"W", 1, RFCTYPE_WIDE_4, sizeof far, far}, {}};
    EXPECT_EQ(ab_rfccxt2(w.client, "W", 1, bad, nullptr, 0), 1);
    EXPECT_NE(std::string(ab_rfcthrglob()->msg).find("outside the 2-byte range"), std::string::npos);
}

// Tables of wide characters between two engines: every line travels as
// 2-byte units, its line length halved (the bytes checked against the
// units written out by hand, through the codec, which also expands the LZ
// chunks), plainly, shortened or compressed; the other engine gets the
// characters that were sent, and so it does for a line added later, which
// goes as a delta.
TEST_F(RfcEngineCall, WideTableLinesTravelAsTwoByteUnits)
{
    const std::wstring texts[2] = {L"ABCD", L"\u00e4\u20ac  "};
    const std::string units[2] = {std::string("A\0B\0C\0D\0", 8), std::string("\xe4\0\xac\x20 \0 \0", 8)};
    const struct {
        unsigned flags;
        unsigned carrier;  // item of the lines
    } cases[] = {{0x0000, 0x0303}, {0x0001, 0x0304}, {0x0002, 0x0305}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        memdrv::Pair p = memdrv::pair();
        cntl(p.client)->pflags = c.flags;
        // 1200 lines of 4 characters: 9600 bytes on the wire, enough to compress.
        ItHandle t = ItCreate("W", 16, 0);
        std::vector<std::string> wire;
        for (int i = 0; i < 1200; i++) {
            memcpy(ItAppLine(t), texts[i % 2].data(), 16);
            wire.push_back(units[i % 2]);
        }
        RFC_TABLE tab[] = {{"W", 1, RFCTYPE_WIDE_4, 16, t, 0, 0}, {}};
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
        std::string bytes = Sent(p.client);
        std::vector<unsigned> ids = Ids(bytes);
        EXPECT_NE(std::find(ids.begin(), ids.end(), c.carrier), ids.end());
        for (const auto &it : rfcpy::items(bytes)) {
            if (it.id == 0x0302) {
                EXPECT_EQ(it.data, std::string("\0\0\0\x08\0\0\x04\xb0", 8)) << "8 bytes a line, 1200 lines";
            }
        }
        auto coded = CodecTables(bytes);
        ASSERT_EQ(coded.size(), 1u);
        EXPECT_EQ(coded[0].second, wire);

        char f[4];
        ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
        RFC_TABLE st[] = {{"W", 1, RFCTYPE_WIDE_4, 16, nullptr, RFC_ITMODE_KEEPALIVE, 0}, {}};
        ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
        ASSERT_NE(st[0].ithandle, nullptr);
        ItHandle got = st[0].ithandle;
        EXPECT_EQ(Lines(got), Lines(t));
        ASSERT_EQ(ab_rfcbxt(p.server, nullptr, st), 0);
        ASSERT_EQ(ab_rfcxrcv(p.client, nullptr, tab, nullptr), 0);

        // The server holds the table as the client's object; a new line
        // goes as a change with its line data.
        memcpy(ItAppLine(t), L"XYZ\u00e4", 16);
        size_t from = Sent(p.client).size();
        ASSERT_EQ(ab_rfccxt2(p.client, "Z", 1, nullptr, tab, 0), 0);
        auto v = rfcpy::items(Sent(p.client).substr(from));
        std::string data;
        for (const auto &it : v)
            if (it.id == 0x0334)
                data = it.data;
        EXPECT_EQ(data, std::string("X\0Y\0Z\0\xe4\0", 8));
        ASSERT_EQ(ab_rfcxfname(p.server, f, 4), 0);
        ASSERT_EQ(ab_rfcxgdata(p.server, nullptr, st), 0) << ab_rfcthrglob()->msg;
        EXPECT_EQ(st[0].ithandle, got);
        EXPECT_EQ(Lines(got), Lines(t));
        ItDelete(got);
        ItDelete(t);
    }
}
