// Record and playback channel: calls recorded into an internal table line
// by line and replayed through the dispatcher as if a partner had sent them.
// The recorded streams are checked with the Python item codec, so the lines
// are judged by the item layout, not by the engine that wrote them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "abrfcpla.h"
#include "abrfcerr.h"
#include "placut.h"
#include "sxobject.h"

using rfctest::Lines;

namespace {

enum { HEADER = 68, LINE = HEADER + PLA_DATA_LENGTH };

// The line counter of a line's header.
uint32_t Counter(const std::string &line)
{
    const auto *k = (const unsigned char *)line.data() + PLA_COUNTER;
    return (uint32_t)k[0] << 24 | (uint32_t)k[1] << 16 | (uint32_t)k[2] << 8 | k[3];
}

// A 68-byte header: a pattern, with the counter's start value at 64.
std::string Header(uint32_t start)
{
    std::string h(HEADER, 0);
    for (unsigned i = 0; i < PLA_COUNTER; i++)
        h[i] = (char)('A' + i % 26);
    h[64] = (char)(start >> 24);
    h[65] = (char)(start >> 16);
    h[66] = (char)(start >> 8);
    h[67] = (char)start;
    return h;
}

// The data parts of the lines, one behind the other.
std::string Data(ItHandle t, unsigned offset)
{
    std::string s;
    for (const std::string &l : Lines(t))
        s += l.substr(offset, PLA_DATA_LENGTH);
    return s;
}

// The recorded stream as the codec reads it: the data without the zero
// bytes behind the end item (which ends in FF), split into items. Empty
// when the codec refused the stream or did not end on the end item; then
// something other than zeros followed the stream.
std::vector<rfcpy::Item> Stream(const std::string &data)
{
    size_t n = data.find_last_not_of('\0');
    std::string s = data.substr(0, n == std::string::npos ? 0 : n + 1);
    std::vector<rfcpy::Item> items = rfcpy::items(s);
    size_t total = 0;
    for (const rfcpy::Item &i : items)
        total += (i.longform ? 8 : 4) + i.length + 2;
    if (items.empty() || items.back().id != 0xFFFF || total != s.size())
        return {};
    return items;
}

void Append(ItHandle t, const std::string &line)
{
    memcpy(ItAppLine(t), line.data(), line.size());
}

// What the served function saw.
struct Served {
    int calls = 0;
    RFC_CONN_HANDLE handle = 0;
    RFC_CONN_HANDLE carrier = 0;
    int getdata = -1;
    char name[31] = {};
    std::string text;  // TEXT as ReadText received it
};
Served served;

} // namespace

class RfcPlay : public RfcSxObject {
protected:
    void SetUp() override
    {
        RfcSxObject::SetUp();
        ab_PlayChannel();
        served = Served();
        serve = nullptr;
        table = ItCreate("DATA", LINE, 0);
    }
    void TearDown() override
    {
        ItDelete(table);
        RfcUninstallFunction("SX_OBJECT_RECEIVE");
        RfcUninstallFunction("BIG");
        RfcUninstallFunction("TEXT");
        RfcUninstallFunction("%%USER_GLOBAL_SERVER");
        memset(&rfcio_func[RFC_CHANNEL_PBK], 0, sizeof rfcio_func[RFC_CHANNEL_PBK]);
        RfcSxObject::TearDown();
    }

    // The installed server function: reads the call's parameters into
    // `serve` and answers (the answer's content is another test's).
    static int ServeSx(RFC_CONN_HANDLE h)
    {
        served.calls++;
        served.handle = h;
        served.carrier = PlaGetCarrier(h);
        served.getdata = ab_rfcxgdata(h, serve->sp, serve->stab);
        if (served.getdata != 0)
            return RFC_FAILURE;
        return ab_rfcbxt(h, nullptr, nullptr) == 0 ? RFC_OK : RFC_FAILURE;
    }
    // Counts the call and answers it empty.
    static int Count(RFC_CONN_HANDLE h)
    {
        served.calls++;
        served.carrier = PlaGetCarrier(h);
        return ab_rfcbxt(h, nullptr, nullptr) == 0 ? RFC_OK : RFC_FAILURE;
    }
    // Takes its call and answers, then reports its connection closed.
    static int Closed(RFC_CONN_HANDLE h)
    {
        served.calls++;
        ab_rfcbxt(h, nullptr, nullptr);
        return RFC_CLOSED;
    }
    // Reads TEXT (4000 characters) and answers; a failed read is its result.
    static int ReadText(RFC_CONN_HANDLE h)
    {
        served.calls++;
        std::string text(4000, '\0');
        RFC_PARAMETER p[] = {{"TEXT", 4, RFCTYPE_CHAR, (unsigned)text.size(), text.data()}, {}};
        int rc = RfcGetData(h, p, nullptr);
        if (rc != RFC_OK)
            return rc;
        served.text = text;
        return RfcSendData(h, nullptr, nullptr);
    }
    // The catch-all: asks for the name of the call it was given.
    static int CatchAll(RFC_CONN_HANDLE h)
    {
        served.calls++;
        RfcGetName(h, served.name);
        return ab_rfcbxt(h, nullptr, nullptr) == 0 ? RFC_OK : RFC_FAILURE;
    }

    static Serve *serve;
    ItHandle table = nullptr;
};
RfcPlay::Serve *RfcPlay::serve;

TEST_F(RfcPlay, RowTenHasTheDriverAndNoListenProtoOrCancel)
{
    const RFCIO_DRIVER &r = rfcio_func[RFC_CHANNEL_PBK];
    EXPECT_EQ(r.open, ab_PlayOpen);
    EXPECT_EQ(r.accept, ab_PlayAccept);
    EXPECT_EQ(r.write, ab_PlayWrite);
    EXPECT_EQ(r.read, ab_PlayRead);
    EXPECT_EQ(r.wflush, ab_PlayWflush);
    EXPECT_EQ(r.rflush, ab_PlayRflush);
    EXPECT_EQ(r.close, ab_PlayClose);
    EXPECT_EQ(r.wait, ab_PlayWait);
    EXPECT_EQ(r.await, nullptr);
    EXPECT_EQ(r.abort, ab_PlayAbort);
    EXPECT_EQ(r.error, ab_PlayError);
    EXPECT_EQ(r.listen, nullptr);
    EXPECT_EQ(r.info, ab_PlayInfo);
    EXPECT_EQ(r.proto, nullptr);
    EXPECT_EQ(r.ioctl, nullptr);
    EXPECT_EQ(r.cancel, nullptr);
    EXPECT_EQ(r.blen, 0u);
}

// The call is recorded, replayed to the installed function, which receives
// every parameter and table as sent and answers; the answer of a replay
// goes nowhere, and the replay ends when the lines are used up.
TEST_F(RfcPlay, SxObjectReceiveRecordedAndReplayed)
{
    std::mt19937 rng(11);
    Call call;
    MakeCall(call, rng);
    memdrv::Pair p = memdrv::pair();
    std::string header = Header(0x00FFFFFE);
    ASSERT_EQ(RfcRecord("SX_OBJECT_RECEIVE", call.imp, call.tab, table, header.data(), HEADER, p.client), RFC_OK)
        << ab_rfcthrglob()->msg;

    std::vector<std::string> lines = Lines(table);
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(Counter(lines[i]), 0x00FFFFFEu + i) << "line " << i + 1;
        EXPECT_EQ(lines[i].substr(0, PLA_COUNTER), header.substr(0, PLA_COUNTER)) << "line " << i + 1;
    }
    std::vector<rfcpy::Item> items = Stream(Data(table, HEADER));
    ASSERT_FALSE(items.empty()) << "the lines hold one call and zeros behind it";
    bool named = false;
    for (const rfcpy::Item &i : items)
        named |= i.id == 0x0102 && i.data == "SX_OBJECT_RECEIVE";
    EXPECT_TRUE(named);
    EXPECT_EQ(Sent(p.client), "") << "nothing of the recording went to the caller's partner";

    Serve s;
    MakeServe(s);
    serve = &s;
    ASSERT_EQ(RfcInstallFunction("SX_OBJECT_RECEIVE", ServeSx, nullptr), RFC_OK);
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK) << ab_rfcthrglob()->msg;
    EXPECT_EQ(served.calls, 1);
    EXPECT_EQ(served.getdata, 0) << ab_rfcthrglob()->msg;
    ExpectReceived(s, call);
    EXPECT_EQ(served.carrier, p.client);
    EXPECT_EQ(PlaGetCarrier(served.handle), 0u) << "the replay's connection is gone";
    EXPECT_EQ(ItFill(table), lines.size()) << "a replay changes no line";
    EXPECT_EQ(Sent(p.client), "");
}

// The answer, recorded on a recording connection, read back by the caller's
// receive from a playback connection.
TEST_F(RfcPlay, SxObjectReceiveAnswerRecordedAndReplayed)
{
    std::mt19937 rng(12);
    Call call;
    MakeCall(call, rng);
    for (uint32_t i = 1; i <= ItFill(call.sent[0]); i++)
        memcpy((char *)ItGupLine(call.sent[0], i) + 1287, "711 ", 4);
    std::vector<std::string> answered = Lines(call.sent[0]);

    RFCIO_OPTIONS options;
    memset(&options, ' ', sizeof options);
    RFC_CONN_HANDLE rec = ab_rfcopen("EXTERNAL", 8, 0, "EXTERNAL", 8, RFC_CHANNEL_PBK, &options, nullptr);
    ASSERT_NE(rec, 0u);
    auto *a = (PLA_AREA *)ab_drvhandle(rec);
    a->table = table;
    a->hdrlen = HEADER;
    memcpy(a->header, Header(7).data(), HEADER);
    RFC_TABLE answer[] = {call.tab[0], {}};
    ASSERT_EQ(ab_rfcbxt(rec, nullptr, answer), 0);
    RfcClose(rec);
    ASSERT_GE(ItFill(table), 3u) << "three receivers of 1541 bytes need three buffers";
    EXPECT_FALSE(Stream(Data(table, HEADER)).empty());

    // The caller's table is emptied, then filled from the replayed answer.
    for (uint32_t n = ItFill(call.sent[0]); n > 0; n--)
        ItDelLine(call.sent[0], n);
    PLA_SOURCE src = {table, HEADER};
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_PBK, &src, (int)sizeof src);
    ASSERT_NE(h, 0u);
    RFC_TABLE ctab[] = {call.tab[0], {}};
    char *exc = nullptr;
    ASSERT_EQ(ab_rfcxrcv(h, nullptr, ctab, &exc), 0) << ab_rfcthrglob()->msg;
    EXPECT_EQ(Lines(call.sent[0]), answered);
    RfcClose(h);
}

// A call whose stream needs three buffers is three lines; their counters
// run on from the caller's start value, big-endian, across a carry; the
// last line holds the rest of the stream and zeros behind it, and so does
// every line past its data.
TEST_F(RfcPlay, ThreeBuffersThreeLinesCountedOn)
{
    ItDelete(table);
    table = ItCreate("DATA", LINE + 40, 0);
    std::string value(4000, 0);
    std::mt19937 rng(5);
    for (char &ch : value)
        ch = (char)('!' + rng() % 90);
    RFC_PARAMETER exp[] = {{"TEXT", 4, RFCTYPE_CHAR, (unsigned)value.size(), value.data()}, {}};
    std::string header = Header(0x01FFFFFF);
    ASSERT_EQ(RfcRecord("BIG", exp, nullptr, table, header.data(), HEADER, 0), RFC_OK) << ab_rfcthrglob()->msg;

    std::vector<std::string> lines = Lines(table);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Counter(lines[0]), 0x01FFFFFFu);
    EXPECT_EQ(Counter(lines[1]), 0x02000000u);
    EXPECT_EQ(Counter(lines[2]), 0x02000001u);
    for (const std::string &l : lines)
        EXPECT_EQ(l.substr(LINE), std::string(40, '\0')) << "the bytes behind the data stay zero";
    std::vector<rfcpy::Item> items = Stream(Data(table, HEADER));
    ASSERT_FALSE(items.empty()) << "the third line ends in the end item and zeros";
    bool found = false;
    for (const rfcpy::Item &i : items)
        found |= i.data == value;
    EXPECT_TRUE(found) << "the value went whole into the stream";

    ASSERT_EQ(RfcInstallFunction("BIG", ReadText, nullptr), RFC_OK);
    memdrv::Pair p = memdrv::pair();
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK) << ab_rfcmsgget();
    EXPECT_EQ(served.calls, 1);
    EXPECT_EQ(served.text, value) << "the value arrives whole from the three lines";
}

// Two recordings into one table are replayed one after the other; a
// function that is not installed ends the replay with its failure, and
// the catch-all takes any name from the rewound request.
TEST_F(RfcPlay, ReplayDispatchesEveryRecordedCall)
{
    std::string header = Header(1);
    ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
    ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
    ASSERT_EQ(ItFill(table), 2u);
    memdrv::Pair p = memdrv::pair();

    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_FAILURE) << "nothing is installed";
    EXPECT_EQ(served.calls, 0);

    ASSERT_EQ(RfcInstallFunction("%%USER_GLOBAL_SERVER", CatchAll, nullptr), RFC_OK);
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK);
    EXPECT_EQ(served.calls, 2);
    EXPECT_EQ(std::string(served.name, 3), "BIG");

    served = Served();
    ASSERT_EQ(RfcInstallFunction("BIG", Count, nullptr), RFC_OK);
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK);
    EXPECT_EQ(served.calls, 2);
    EXPECT_EQ(served.carrier, p.client);
}

// A replayed function that returns RFC_CLOSED fails the replay there: only
// the recording's end is its success.
TEST_F(RfcPlay, AFunctionThatReturnsClosedFailsTheReplay)
{
    std::string header = Header(1);
    ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
    ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("BIG", Closed, nullptr), RFC_OK);
    memdrv::Pair p = memdrv::pair();
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_CLOSED);
    EXPECT_EQ(served.calls, 1) << "the replay ends at the failing call";
}

// The end of the lines ends a replay only where a new request would
// begin. A recording that ends inside a call (in its function name, or in
// a parameter the function reads) fails the replay with the reason, after
// the whole calls before it ran.
TEST_F(RfcPlay, ARecordingThatEndsInsideACallFailsTheReplay)
{
    ASSERT_EQ(RfcInstallFunction("BIG", Count, nullptr), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("TEXT", ReadText, nullptr), RFC_OK);
    std::string header = Header(1);
    std::vector<std::string> name = placut::NameOverTheLine("BIG", nullptr, header);
    ASSERT_EQ(name.size(), 2u);
    std::string value(4000, 'v');
    RFC_PARAMETER text[] = {{"TEXT", 4, RFCTYPE_CHAR, (unsigned)value.size(), value.data()}, {}};
    ItHandle big = ItCreate("DATA", LINE, 0);
    ASSERT_EQ(RfcRecord("TEXT", text, nullptr, big, header.data(), HEADER, 0), RFC_OK);
    std::vector<std::string> textLines = Lines(big);
    ItDelete(big);
    ASSERT_EQ(textLines.size(), 3u);

    const struct {
        const char *what;
        std::vector<std::string> after;  // lines behind one whole call of BIG
        int rc;
        int calls;  // functions entered
    } cases[] = {
        {"name over the line, whole", name, RFC_OK, 2},
        {"cut inside the function name", {name[0]}, RFC_FAILURE, 1},
        {"parameter whole", textLines, RFC_OK, 2},
        {"cut inside a parameter, two lines of three", {textLines[0], textLines[1]}, RFC_FAILURE, 2},
        {"cut inside a parameter, one line of three", {textLines[0]}, RFC_FAILURE, 2},
    };
    memdrv::Pair p = memdrv::pair();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ItFree(table);
        ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
        for (const std::string &l : c.after)
            Append(table, l);
        served = Served();
        ab_rfcmsgclear();
        EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), c.rc) << ab_rfcmsgget();
        EXPECT_EQ(served.calls, c.calls);
        if (c.rc != RFC_OK) {
            EXPECT_STREQ(ab_rfcmsgget(), "Recorded data end inside a call");
        }
    }
}

TEST_F(RfcPlay, EmptyTableReplaysNothing)
{
    ASSERT_EQ(RfcInstallFunction("%%USER_GLOBAL_SERVER", CatchAll, nullptr), RFC_OK);
    memdrv::Pair p = memdrv::pair();
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK);
    EXPECT_EQ(served.calls, 0);
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, 0), RFC_CLOSED) << "no caller connection";
}

TEST_F(RfcPlay, CarrierOnlyOfAReplay)
{
    memdrv::Pair p = memdrv::pair();
    EXPECT_EQ(PlaGetCarrier(p.client), 0u);
    EXPECT_EQ(PlaGetCarrier(p.server), 0u);
    EXPECT_EQ(PlaGetCarrier(0), 0u);
    EXPECT_EQ(PlaGetCarrier(12345), 0u);

    PLA_SOURCE src = {table, HEADER};
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_PBK, &src, (int)sizeof src);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(PlaGetCarrier(h), 0u) << "an accept alone runs for no one";
    EXPECT_EQ(ab_rfccancel(h, 0), RFCIO_NO_SLOT);
    RfcClose(h);

    std::string header = Header(1);
    ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
    ASSERT_EQ(RfcInstallFunction("BIG", Count, nullptr), RFC_OK);
    EXPECT_EQ(ab_RfcPlayback(table, HEADER, p.server), RFC_OK);
    EXPECT_EQ(served.carrier, p.server);
}

// Lines that cannot hold the header and a whole buffer, headers longer than
// the driver keeps and offsets past the line or over 0xFFFF are refused
// before a line is written or read.
TEST_F(RfcPlay, ShortLinesAndBadOffsetsRefused)
{
    std::string header = Header(1) + std::string(PLA_HEADER_MAX, 'h');
    struct Case {
        const char *what;
        unsigned line;      // line length of the table; 0: no table
        unsigned offset;    // header length or data offset
    };
    const Case records[] = {
        {"line one byte short", LINE - 1, HEADER},
        {"no table", 0, HEADER},
        {"header longer than the driver keeps", 2000, PLA_HEADER_MAX + 1},
    };
    for (const Case &c : records) {
        ItHandle t = c.line == 0 ? nullptr : ItCreate("DATA", (uint16_t)c.line, 0);
        EXPECT_EQ(RfcRecord("BIG", nullptr, nullptr, t, header.data(), c.offset, 0), RFC_INVALID_PARAMETER)
            << c.what;
        EXPECT_EQ(ItFill(t), 0u) << c.what;
        ItDelete(t);
    }

    const Case replays[] = {
        {"line one byte short", LINE - 1, HEADER},
        {"offset beyond the line", 100, 200},
        {"no table", 0, HEADER},
        {"offset at the end of a line of 65535", 65535, 65535},
        {"offset over 0xFFFF", 65535, 0x10000},
        {"offset that wraps the line length", LINE, 0xFFFFFFFFu},
    };
    memdrv::Pair p = memdrv::pair();
    ASSERT_EQ(RfcInstallFunction("%%USER_GLOBAL_SERVER", CatchAll, nullptr), RFC_OK);
    for (const Case &c : replays) {
        ItHandle t = c.line == 0 ? nullptr : ItCreate("DATA", (uint16_t)c.line, 0);
        // A line with something in it, where a read would find it.
        if (t != nullptr)
            memset(ItAppLine(t), 0xFF, c.line);
        EXPECT_EQ(ab_RfcPlayback(t, c.offset, p.client), RFC_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(served.calls, 0) << c.what;
        PLA_SOURCE src = {t, c.offset};
        EXPECT_EQ(ab_rfcaccept(RFC_CHANNEL_PBK, &src, (int)sizeof src), 0u) << c.what;
        ItDelete(t);
    }
    // An accept with a source of another size.
    EXPECT_EQ(ab_rfcaccept(RFC_CHANNEL_PBK, table, 8), 0u);
}

// The replay runs as the caller's connection: its conversation id,
// language and own code page, and its alternative client and user from
// the logon when those are not blank, else its own.
TEST_F(RfcPlay, ReplayRunsAsTheCaller)
{
    std::string header = Header(1);
    ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, 0), RFC_OK);
    static RFC_CNTL seen;
    ASSERT_EQ(RfcInstallFunction("BIG",
                                 [](RFC_CONN_HANDLE h) -> int {
                                     seen = *ab_rfccntl(h);
                                     return ab_rfcbxt(h, nullptr, nullptr) == 0 ? RFC_OK : RFC_FAILURE;
                                 },
                                 nullptr),
              RFC_OK);
    struct Case {
        const char *what;
        const char *altclient, *altuser, *codepage;
        const char *client, *user, *wantCodepage;  // as the replay sees them
    } cases[] = {
        {"own logon", "", "", "1100", "800", "CALLER", "1100"},
        {"blank alternatives", " ", " ", "1100", "800", "CALLER", "1100"},
        {"alternatives from the logon", "900", "ALTUSER", "1100", "900", "ALTUSER", "1100"},
        {"code page unknown", "", "", "*", "800", "CALLER", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        memdrv::Pair p = memdrv::pair();
        RFC_CNTL *c = ab_rfccntl(p.client);
        memset(c->dest, 0, sizeof c->dest);
        memcpy(c->dest, "TARGET_DEST", 11);
        c->destlen = 11;
        memcpy(c->convid, "12345678", 8);
        snprintf(c->client, sizeof c->client, "%s", "800");
        snprintf(c->user, sizeof c->user, "%s", "CALLER");
        snprintf(c->stat.altclient, sizeof c->stat.altclient, "%s", k.altclient);
        snprintf(c->stat.altuser, sizeof c->stat.altuser, "%s", k.altuser);
        c->lang = 'D';
        memcpy(c->codepage, k.codepage, strlen(k.codepage));
        memset(&seen, 0, sizeof seen);
        ASSERT_EQ(ab_RfcPlayback(table, HEADER, p.client), RFC_OK) << ab_rfcthrglob()->msg;
        // (The destination taken from the caller is replaced by the one the
        // recorded identification items name, as on any connection.)
        EXPECT_EQ(std::string(seen.convid, 8), "12345678");
        EXPECT_STREQ(seen.client, k.client);
        EXPECT_STREQ(seen.user, k.user);
        EXPECT_EQ(seen.lang, 'D');
        if (k.wantCodepage != nullptr)
            EXPECT_EQ(std::string(seen.codepage, 4), k.wantCodepage);
        else
            EXPECT_NE(seen.codepage[0], '*') << "an unknown code page is not taken";
    }
}

// The recording takes the caller's own code page when that is known: the
// header item of the recorded stream, read by the codec, carries it.
TEST_F(RfcPlay, RecordingTakesTheCallersCodePage)
{
    struct Case {
        const char *what;
        const char *caller;  // null: no caller connection
        std::string want;    // code page digits of the header item
    } cases[] = {
        {"known", "1160", std::string("\x01\x01\x06\x00", 4)},
        {"unknown", "*", ""},
        {"no caller", nullptr, ""},
    };
    std::string fallback;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ItDelete(table);
        table = ItCreate("DATA", LINE, 0);
        memdrv::Pair p = memdrv::pair();
        RFC_CONN_HANDLE caller = 0;
        if (k.caller != nullptr) {
            caller = p.client;
            memcpy(ab_rfccntl(caller)->codepage, k.caller, strlen(k.caller));
        }
        std::string header = Header(1);
        ASSERT_EQ(RfcRecord("BIG", nullptr, nullptr, table, header.data(), HEADER, caller), RFC_OK);
        std::vector<rfcpy::Item> items = Stream(Data(table, HEADER));
        std::string cp;
        for (const rfcpy::Item &i : items)
            if (i.id == 0x0101 && i.data.size() == 8)
                cp = i.data.substr(4);
        ASSERT_EQ(cp.size(), 4u);
        if (!k.want.empty())
            EXPECT_EQ(cp, k.want);
        else if (fallback.empty())
            fallback = cp;
        else
            EXPECT_EQ(cp, fallback) << "the recording's own code page";
    }
    EXPECT_NE(fallback, std::string("\x01\x01\x06\x00", 4));
}
