// The item stream: single items, the long form, scrambled values, markers,
// message fields and the writer's error record, each decoded by the Python
// codec; and the reader's primitives on crafted bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "abrfcget.h"
#include "abrfcput.h"
#include "rfcpy.h"
#include "rfctest.h"

using memdrv::Fault;

using RfcItems = RfcTest;

// Most tests drive the put calls on an in-memory client connection and judge what the driver
// received, through the Python codec or against literal bytes. The reader test goes the other way:
// it pushes crafted bytes to a server endpoint and checks the return code and the thread's error
// record. The flush comes first because a put may leave its bytes in the connection's buffer. The
// driver's bytes add up over flushes, so a later look has to skip the earlier ones.
static std::string Flushed(RFC_CONN_HANDLE h)
{
    ab_rfcflush(h);
    return memdrv::of(h)->sent;
}

TEST_F(RfcItems, LengthsAroundTheLongFormAndEmptyItems)
{
    struct Case {
        unsigned length;
        // Six is the id, a two-byte length and the id again. The long form puts FF FF in the
        // length field and a four-byte length behind it: 2 + 2 + 4 + 2 = 10. So 65535 is the first
        // length that needs it, as its own two bytes would be that mark.
        unsigned framing;   // header and trailer bytes
        bool longform;
    } cases[] = {{0, 6, false}, {1, 6, false}, {65534, 6, false}, {65535, 10, true}, {70000, 10, true}};
    RFC_CONN_HANDLE h = memdrv::openClient();
    size_t total = 0;
    for (const Case &c : cases) {
        // The letter follows from the length, 'o' for 65534 and 'p' for 65535, so neighbouring
        // items cannot pass for each other.
        std::string value(c.length, (char)('a' + c.length % 26));
        ASSERT_EQ(ab_rfcput(h, 0x0203, c.length ? value.data() : nullptr, c.length), 0);
        total += c.length + c.framing;
    }
    std::string bytes = Flushed(h);
    EXPECT_EQ(bytes.size(), total);
    auto v = rfcpy::items(bytes);
    ASSERT_EQ(v.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(v[i].id, 0x0203u);
        EXPECT_EQ(v[i].longform, cases[i].longform) << cases[i].length;
        EXPECT_EQ(v[i].data, std::string(cases[i].length, (char)('a' + cases[i].length % 26)));
    }
    // An empty item is its id, 00 00 and the id again.
    RFC_CONN_HANDLE e = memdrv::openClient();
    ab_rfcput(e, 0xFFFF, nullptr, 0);
    EXPECT_EQ(Flushed(e), std::string("\xff\xff\x00\x00\xff\xff", 6));
}

TEST_F(RfcItems, ScrambledValuesUpTo1024BytesAndTheRefusalBeforeAnyByte)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    std::string pw(1024, 0);
    for (size_t i = 0; i < pw.size(); i++)
        pw[i] = (char)('A' + i % 26);
    ASSERT_EQ(ab_rfcscrput(h, 0x0117, pw.data(), 1024), 0);
    std::string bytes = Flushed(h);
    auto v = rfcpy::items(bytes);
    ASSERT_EQ(v.size(), 1u);
    // Four bytes more than the value. The seed travels inside the item, since the unscrambling
    // below gets nothing but the sent bytes.
    EXPECT_EQ(v[0].length, 1028u);
    EXPECT_EQ(bytes.find(pw.substr(0, 32)), std::string::npos) << "the value must not travel in the clear";
    // The codec's scrambler with the sent seed gives the value back.
    auto plain = rfcpy::words(rfcpy::run("rfcitems.py", "unscramble", rfcpy::hex(bytes)));
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(rfcpy::unhex(plain[1]), pw);

    // 1025 bytes: refused with 2, the stream untouched, the error recorded.
    size_t before = Flushed(h).size();
    std::string longer(1025, 'x');
    EXPECT_EQ(ab_rfcscrput(h, 0x0117, longer.data(), 1025), 2);
    EXPECT_EQ(Flushed(h).size(), before);
    EXPECT_EQ(ab_rfcthrglob()->err.putid, 0x0117u);
    EXPECT_EQ(ab_rfcthrglob()->err.putplace, 186u);
    // Two sends of the same value differ: the seed is fresh every time.
    ab_rfcscrput(h, 0x0117, "secret", 6);
    ab_rfcscrput(h, 0x0117, "secret", 6);
    auto two = rfcpy::items(Flushed(h).substr(before));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0].data, two[1].data);
}

TEST_F(RfcItems, ParameterValuesGoScrambledOnlyWhenTheConnectionAsks)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_RfcPutExt(h, 0x0203, "abc", 3);
    ab_RfcPutExt(h, 0x0201, "NAME", 4);
    // The same two puts follow with the option on. The value moves from id 0x0203 to 0x0204 and
    // grows from 3 to 7 bytes, while 0x0201 stays as it was.
    cntl(h)->optflags |= RFC_OPT_SCRPARAM;
    ab_RfcPutExt(h, 0x0203, "abc", 3);
    ab_RfcPutExt(h, 0x0201, "NAME", 4);
    auto v = rfcpy::items(Flushed(h));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].id, 0x0203u);
    EXPECT_EQ(v[1].id, 0x0201u);
    EXPECT_EQ(v[2].id, 0x0204u);
    EXPECT_EQ(v[2].length, 7u);
    EXPECT_EQ(v[3].id, 0x0201u);
    EXPECT_EQ(ab_RfcPutExt(4711, 0x0203, "x", 1), RFCIO_ERROR_NOHANDLE);
    EXPECT_EQ(ab_rfcthrglob()->err.putplace, 34u);
}

TEST_F(RfcItems, MarkersMessageFieldsAndMemoryItems)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ab_rfcnode(h, 0x1234);
    ab_rfcup(h, 0x1234);
    EXPECT_EQ(Flushed(h), std::string("\x12\x34\xff\xff\0\0\0\0\x00\x01\x12\x34\0\0\0\0", 16));

    RFC_CONN_HANDLE m = memdrv::openClient();
    EXPECT_EQ(ab_RfcPutSyMsg(m, "  ", 2, " ", 1, "   ", 3, "", 0, nullptr, 0, "    ", 4, " ", 1), 0);
    // Looked at before a flush, while written bytes would still be in the connection's buffer.
    // Blank, empty and null fields are skipped, and the call still returns 0.
    EXPECT_EQ(cntl(m)->pos, cntl(m)->buf) << "nothing written";
    ab_RfcPutSyMsg(m, "SX  ", 4, "E", 1, "123", 3, "v1  ", 4, "", 0, "v3", 2, "v4 ", 3);
    auto v = rfcpy::items(Flushed(m));
    // Seven fields go in and six items come out, because the empty fifth is skipped.
    std::vector<unsigned> want = {0x0415, 0x0416, 0x0417, 0x0411, 0x0413, 0x0414};
    EXPECT_EQ(rfcpy::ids(v), want);
    EXPECT_EQ(v[0].data, "SX");
    EXPECT_EQ(v[3].data, "v1");

    struct {
        const char *text;
        unsigned len, want;
    } sizes[] = {{"ab  ", 4, 2}, {"    ", 4, 0}, {nullptr, 4, 0}, {"a b", 3, 3}};
    for (auto &s : sizes)
        EXPECT_EQ(csize(s.text, s.len), s.want) << (s.text ? s.text : "(null)");

    unsigned char buf[80000];
    // 2 for the id, 2 for the length, 8 for the text and 2 for the id again make 14.
    EXPECT_EQ(ab_RfcPutToMemory(0x0102, "RFC_PING", 8, buf), 14u);
    EXPECT_EQ(std::string((char *)buf, 14), std::string("\x01\x02\x00\x08RFC_PING\x01\x02", 14));
    std::string big(65535, 'b');
    EXPECT_EQ(ab_RfcPutToMemory(0x0303, big.data(), 65535, buf), 65545u);
    EXPECT_EQ(rfcpy::items(std::string((char *)buf, 65545)).at(0).length, 65535u);
}

TEST_F(RfcItems, WriteErrorsRecordTheItemAndTheirCheck)
{
    // Static, so that the lambda can count without a capture; it is set to 0 below because it
    // keeps its value if the test is repeated in one process.
    static int calls;
    calls = 0;
    RFC_CONN_HANDLE h = memdrv::openClient(nullptr, nullptr, "MEMPAIR", [](memdrv::Endpoint &e) {
        e.failAlways(memdrv::WRITE, Fault{1, RFCIO_ERROR_SYSERROR, "gone"});
    });
    ab_rfcpexc([] { calls++; });
    std::string big(200, 'x');  // more than the buffer: the data write reaches the driver
    EXPECT_EQ(ab_rfcput(h, 0x0303, big.data(), 200), RFCIO_ERROR_SYSERROR);
    EXPECT_EQ(ab_rfcthrglob()->err.putid, 0x0303u);
    EXPECT_EQ(ab_rfcthrglob()->err.putplace, 106u);
    EXPECT_EQ(calls, 1);
    // The hook is not tied to a connection, so it has to be taken out before the test ends.
    ab_rfcpexc(nullptr);
    RFC_LAST_ERROR rec;
    ab_rfceinfo(&rec, 1);
    EXPECT_NE(std::string(rec.intstat).find(": PUT ID=0303 LINE=106 "), std::string::npos) << rec.intstat;
}

// ---- reader primitives ----

TEST_F(RfcItems, ReaderPrimitivesOnCraftedBytes)
{
    // The first row is id 02 01, length 3, the data and the id again. With 02 02 at the end the
    // item fails with 3, and data or framing that stops early gives 2. The long form is accepted
    // for a length of 2 as well, though the short form would do.
    struct Case {
        std::string bytes;
        int code;        // gethead, then rfcget_skip of the item
        unsigned check;
    } cases[] = {
        {std::string("\x02\x01\x00\x03" "abc" "\x02\x01", 9), 0, 0},
        {std::string("\x02\x01\x00\x03" "abc" "\x02\x02", 9), 3, 767},  // the data was all there
        {std::string("\x02\x01\x00\x05" "ab", 6), 2, 792},
        {std::string("\x02\x01\x00\x01" "a\x02", 6), 2, 763},
        {std::string("\x00\x00\x00\x00\x00\x00", 6), 1, 825},
        {std::string("\x03\x03\xff\xff\x00\x00\x00\x02" "xy" "\x03\x03", 12), 0, 0},
        {std::string("\x03\x03\xff", 3), 2, 728},
        {std::string("\x03\x03\xff\xff\x00\x00", 6), 2, 738},
    };
    for (const Case &c : cases) {
        memdrv::Pair p = memdrv::pair();
        p.s->push(c.bytes, 1);
        // The record belongs to the thread, not to the pair, so an earlier row's code could
        // otherwise satisfy the checks below.
        ab_rfcerrclear();
        unsigned char head[8];
        int rc = rfcget_gethead(p.server, head);
        if (rc == 0)
            rc = rfcget_skip(p.server, head);
        EXPECT_EQ(rc, c.code) << rfcpy::hex(c.bytes);
        if (c.code != 0) {
            EXPECT_EQ(ab_rfcthrglob()->err.getcode, (unsigned)c.code) << rfcpy::hex(c.bytes);
            EXPECT_EQ(ab_rfcthrglob()->err.getplace, c.check) << rfcpy::hex(c.bytes);
        }
    }
}
