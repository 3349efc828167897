// Buffers, the pull reader, the writer and the trace helpers of the XML
// layer. The writer's RFC items are decoded by the Python item codec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abrfcput.h"
#include "src/krn/rfc/rfcpy.h"
#include "src/krn/rfc/rfctest.h"
#include "xmlbuffer.h"
#include "xmlread.h"
#include "xmltrace.h"
#include "xmlwrite.h"

// ---- buffers ----

TEST(XmlBuffer, GrowthDoublesTheStepUpToTheFirstValueAbove16383)
{
    // With neither a size nor a step the buffer could hold nothing and never grow, so creation
    // gives null.
    EXPECT_EQ(XMLBufferCreate(0, 0), nullptr);
    XMLBuffer *b = XMLBufferCreate(10, 100);
    ASSERT_NE(b, nullptr);
    // Ten bytes fill the first size exactly, so this append causes no growth. Consuming three then
    // moves only the read pointer: the write offset stays 10 and seven bytes are left to read.
    ASSERT_EQ(XMLBufferAppend(b, "0123456789", 10), 0);
    XMLBufferConsume(b, 3);
    // Each growth adds the current step, then doubles the step while it is at most 16383: 10 + 100
    // = 110 with step 200, then 110 + 200 = 310 with step 400. Step 12800 still doubles to 25600,
    // which stays, so the last two growths add 25600 each.
    size_t sizes[] = {110, 310, 710, 1510, 3110, 6310, 12710, 25510, 51110, 76710};
    size_t steps[] = {200, 400, 800, 1600, 3200, 6400, 12800, 25600, 25600, 25600};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        ASSERT_EQ(XMLBufferResize(b), 0);
        EXPECT_EQ(XMLBufferGetSize(b), sizes[i]);
        EXPECT_EQ(b->step, steps[i]);
        // The pointers keep their offsets, the bytes their place.
        EXPECT_EQ(XMLBufferGetWritePtr(b) - XMLBufferGetBase(b), 10);
        EXPECT_EQ(XMLBufferGetReadPtr(b) - XMLBufferGetBase(b), 3);
        EXPECT_EQ(std::string(XMLBufferGetReadPtr(b), XMLBufferGetFill(b)), "3456789");
        EXPECT_EQ(XMLBufferGetAvailable(b), sizes[i] - 10);
    }
    // Growing by a count adds just that count, 76710 + 7 = 76717, and leaves the step alone.
    ASSERT_EQ(XMLBufferResizeCount(b, 7), 0);
    EXPECT_EQ(XMLBufferGetSize(b), 76717u);
    EXPECT_EQ(b->step, 25600u);
    // Nothing grows past the document limit.
    EXPECT_EQ(XMLBufferResizeCount(b, XML_MAX_DOCUMENT), 1);
    EXPECT_EQ(XMLBufferGetSize(b), 76717u);
    EXPECT_EQ(XMLBufferSetBufferSize(b, XML_MAX_DOCUMENT + 1), 1);

    // The seven unread bytes would fit into 50, yet setting a size empties the buffer: the fill is
    // 0 and the whole 50 bytes are free. A caller must take out what it still needs first.
    ASSERT_EQ(XMLBufferSetBufferSize(b, 50), 0);
    EXPECT_EQ(XMLBufferGetSize(b), 50u);
    EXPECT_EQ(XMLBufferGetFill(b), 0u);
    EXPECT_EQ(XMLBufferGetAvailable(b), 50u);
    XMLBufferDestroy(b);

    // A buffer made empty gets its storage at the first growth.
    b = XMLBufferCreate(0, 16);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(XMLBufferAppend(b, "abc", 3), 0);
    EXPECT_EQ(XMLBufferGetSize(b), 16u);
    XMLBufferDestroy(b);
}

TEST(XmlBuffer, StorageIsHandedOverAndAdopted)
{
    XMLBuffer *b = XMLBufferCreate(64, 64);
    XMLBuffer *c = XMLBufferCreate(8, 8);
    ASSERT_EQ(XMLBufferAppend(b, "document", 8), 0);
    ASSERT_EQ(XMLBufferAppend(c, "document", 8), 0);
    EXPECT_EQ(XMLBufferCmpBuffer(b, c), 1);
    // The comparison goes by the unread bytes, not by the storage: sizes 64 and 8 compared equal
    // above. With one byte consumed, eight bytes stand against seven and the buffers differ.
    XMLBufferConsume(c, 1);
    EXPECT_EQ(XMLBufferCmpBuffer(b, c), 0);
    XMLBufferReset(c);
    EXPECT_EQ(XMLBufferGetFill(c), 0u);

    size_t size = 0, length = 0;
    // Unlinking passes the storage to the caller and gives the buffer new, empty storage of the
    // same size. The old block is still allocated when the two addresses are compared, so they
    // cannot be equal by chance.
    char *taken = XMLBufferUnlinkBuffer(b, &size, &length);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(taken, length), "document");
    EXPECT_NE(XMLBufferGetBase(b), taken);
    EXPECT_EQ(XMLBufferGetSize(b), 64u);
    EXPECT_EQ(XMLBufferGetAvailable(b), 64u);
    free(taken);  // the caller's now

    // The storage has to come from malloc, since the buffer releases it later. Seven of the 32
    // bytes count as filled, which leaves 25.
    char *given = (char *)malloc(32);
    memcpy(given, "adopted", 7);
    XMLBufferSetBuffer(c, given, 32, 7);
    EXPECT_EQ(XMLBufferGetBase(c), given);
    EXPECT_EQ(std::string(XMLBufferGetReadPtr(c), XMLBufferGetFill(c)), "adopted");
    EXPECT_EQ(XMLBufferGetAvailable(c), 25u);
    XMLBufferDestroy(b);
    XMLBufferDestroy(c);  // frees the adopted storage
}

// ---- reader ----

namespace {

// A scripted read function: each call gives the reader the next string of chunks, no string left
// means the end, and the string FAIL stands for a read error. It is the reader's context, so it
// must live as long as chunks are read.
struct Feed {
    std::vector<std::string> chunks;
    size_t next = 0;
    bool copy = false;
    long lie = 0;  // added to the returned length
    static long read(XMLRead *r)
    {
        auto *f = (Feed *)XMLReadGetCtx(r);
        if (f->next >= f->chunks.size())
            return 0;
        // The position moves on before the FAIL check, so a failing read counts as a taken chunk
        // and a later read goes on behind it.
        const std::string &c = f->chunks[f->next++];
        if (c == "FAIL")
            return -7;
        // Either the bytes are copied into the reader's own buffer, which exists only when the
        // reader was created for copying, or the reader is pointed at this string.
        if (f->copy)
            XMLBufferAppend(XMLReadGetBuffer(r), c.data(), c.size());
        else
            XMLReadSetChunk(r, c.data(), c.size());
        return (long)c.size() + f->lie;
    }
};

std::string chunkOf(const XMLRead *r) { return std::string(r->chunk, (size_t)(r->chunkend - r->chunk)); }

} // namespace

TEST(XmlRead, ChunksComeFromTheReadFunctionUntilItEndsOrFails)
{
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        Feed f;
        f.chunks = {"<a>", "text", "</a>"};
        f.copy = copy;
        XMLRead *r = XMLReadCreate(&f, copy, Feed::read);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->buffer != nullptr, copy);
        if (copy) {
            EXPECT_EQ(XMLBufferGetSize(r->buffer), 8192u);
        }
        for (const char *want : {"<a>", "text", "</a>"}) {
            EXPECT_EQ(XMLReadNextChunk(r), (long)strlen(want));
            EXPECT_EQ(chunkOf(r), want);
        }
        EXPECT_EQ(r->total, 11u);
        EXPECT_EQ(r->chunks, 3u);
        EXPECT_EQ(XMLReadNextChunk(r), 0);
        EXPECT_EQ(XMLReadNextChunk(r), 0);
        // A new context starts a new document.
        Feed g;
        g.chunks = {"x"};
        g.copy = copy;
        // The new context also clears the reached end and the byte count; without that the next
        // call would go on giving 0.
        XMLReadSetCtx(r, &g);
        EXPECT_EQ(r->total, 0u);
        EXPECT_EQ(XMLReadNextChunk(r), 1);
        XMLReadDestroy(r);
    }

    // A failure is handed on once and kept; nothing is read after it.
    Feed f;
    f.chunks = {"ab", "FAIL", "cd"};
    XMLRead *r = XMLReadCreate(&f, 0, Feed::read);
    EXPECT_EQ(XMLReadNextChunk(r), 2);
    EXPECT_EQ(XMLReadNextChunk(r), -7);
    EXPECT_EQ(r->result, -7);
    EXPECT_EQ(r->chunk, r->chunkend);
    // After a failure the calls give 0 just as at the end of the data, so a caller tells the two
    // apart by the kept result. Position 2 shows that the third chunk was not asked for.
    EXPECT_EQ(XMLReadNextChunk(r), 0);
    EXPECT_EQ(f.next, 2u);
    // The reset clears the reader's failure but does not rewind the feed, so the next chunk is cd,
    // two bytes long.
    XMLReadReset(r);
    EXPECT_EQ(XMLReadNextChunk(r), 2);
    XMLReadDestroy(r);

    // A length that does not match the chunk is a failure.
    f = Feed();
    f.chunks = {"abc"};
    // The read returns 3 + 5 = 8 for a chunk of 3 bytes; the reader refuses it and leaves the
    // chunk empty.
    f.lie = 5;
    r = XMLReadCreate(&f, 0, Feed::read);
    EXPECT_EQ(XMLReadNextChunk(r), XML_READ_FAILED);
    EXPECT_EQ(r->chunk, r->chunkend);
    XMLReadDestroy(r);
    r = XMLReadCreate(nullptr, 0, nullptr);
    EXPECT_EQ(XMLReadNextChunk(r), XML_READ_FAILED);
    XMLReadDestroy(r);
}

TEST(XmlRead, NoMoreThanTheDocumentLimitIsTaken)
{
    // The limit of 16 MiB is a whole multiple of 1 MiB, so sixteen chunks reach it exactly and are
    // taken. The single byte behind them is refused, and the total stays at the limit.
    std::string big(1 << 20, 'x');
    Feed f;
    for (size_t i = 0; i < XML_MAX_DOCUMENT / big.size(); i++)
        f.chunks.push_back(big);
    f.chunks.push_back("y");
    XMLRead *r = XMLReadCreate(&f, 0, Feed::read);
    for (size_t i = 0; i < XML_MAX_DOCUMENT / big.size(); i++)
        ASSERT_EQ(XMLReadNextChunk(r), (long)big.size());
    EXPECT_EQ(r->total, (size_t)XML_MAX_DOCUMENT);
    EXPECT_EQ(XMLReadNextChunk(r), XML_READ_TOO_LARGE);
    EXPECT_EQ(r->chunk, r->chunkend);
    EXPECT_EQ(r->total, (size_t)XML_MAX_DOCUMENT);
    EXPECT_EQ(XMLReadNextChunk(r), 0);
    XMLReadDestroy(r);
}

TEST(XmlRead, SaveAndRestoreCallTheCallersFunctions)
{
    static int saved, restored;
    saved = restored = 0;
    int ctx = 5;
    XMLRead *r = XMLReadCreate(&ctx, 0, Feed::read);
    EXPECT_EQ(XMLReadSaveCtx(r), 1);
    EXPECT_EQ(XMLReadRestoreCtx(r), 1);
    // Both functions get the context 5. The save function finds 5 and gives 0; the restore
    // function wants 6 and gives 1, and the reader hands on either result as it is. The lambdas
    // capture nothing, as plain function pointers require, hence the static variables.
    XMLReadSetSaveRestoreFunction(
        r, [](XMLRead *, void *c) { return (saved = *(int *)c) == 5 ? 0 : 1; },
        [](XMLRead *, void *c) { return (restored = *(int *)c) == 6 ? 0 : 1; });
    EXPECT_EQ(XMLReadSaveCtx(r), 0);
    EXPECT_EQ(XMLReadRestoreCtx(r), 1);
    EXPECT_EQ(saved, 5);
    EXPECT_EQ(restored, 5);
    XMLReadDestroy(r);
}

// ---- writer ----

namespace {

struct Sink {
    std::vector<std::string> calls;
    int failAt = 0;  // the call that fails (1 = the first)
    static long write(XMLWrite *w)
    {
        auto *s = (Sink *)w->ctx;
        // A failed call is not recorded, so the count stands still and later calls fail too. With
        // failAt 2 one call is kept.
        if (s->failAt != 0 && (int)s->calls.size() + 1 == s->failAt)
            return -1;
        s->calls.emplace_back(XMLWriteGetData(w), XMLWriteGetLength(w));
        return (long)XMLWriteGetLength(w);
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &c : calls)
            s += c;
        return s;
    }
};

} // namespace

TEST(XmlWrite, EachWriteSeesAtMostOneBufferOfSixteenThousand)
{
    std::string text(40000, 0);
    // The pattern repeats every 26 bytes and 16000 is no multiple of 26, so a lost, doubled or
    // swapped buffer would show in the joined output.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    Sink s;
    XMLWrite *w = XMLWriteCreate(&s, 0, Sink::write);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(XMLWriteBuffer(w, text.data(), text.size()), 1);
    ASSERT_EQ(s.calls.size(), 3u);
    EXPECT_EQ(s.calls[0].size(), 16000u);
    EXPECT_EQ(s.calls[1].size(), 16000u);
    EXPECT_EQ(s.calls[2].size(), 8000u);
    EXPECT_EQ(s.all(), text);
    EXPECT_EQ(XMLWriteGetLength(w), 0u);
    XMLWriteDestroy(w);

    // Appending calls the write function only for a full buffer.
    s = Sink();
    // The wanted 100 is raised to 16000. Of the 17000 bytes appended, one full buffer goes out by
    // itself and 1000 wait for the flush.
    w = XMLWriteCreate(&s, 100, Sink::write);
    for (int i = 0; i < 1700; i++)
        ASSERT_EQ(XMLWriteAppend(w, "0123456789", 10), 1);
    EXPECT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(XMLWriteGetLength(w), 1000u);
    ASSERT_EQ(XMLWriteFlush(w), 1);
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[0].size(), 16000u);
    EXPECT_EQ(s.calls[1].size(), 1000u);
    EXPECT_EQ(XMLWriteFlush(w), 1);  // nothing more to hand on
    EXPECT_EQ(s.calls.size(), 2u);
    XMLWriteDestroy(w);
}

TEST(XmlWrite, AFailingWriteFailsTheWholeWrite)
{
    std::string text(40000, 'x');
    Sink s;
    s.failAt = 2;
    XMLWrite *w = XMLWriteCreate(&s, 0, Sink::write);
    EXPECT_EQ(XMLWriteBuffer(w, text.data(), text.size()), 0);
    EXPECT_EQ(s.calls.size(), 1u);
    XMLWriteDestroy(w);

    // Without a buffer nothing is written until one is given.
    s = Sink();
    w = XMLWriteCreate(&s, -1, Sink::write);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->buffer, nullptr);
    EXPECT_EQ(XMLWriteBuffer(w, "abc", 3), 0);
    EXPECT_EQ(XMLWriteAppend(w, "abc", 3), 0);
    ASSERT_EQ(XMLWriteResizeBuffer(w, 4), 1);
    ASSERT_EQ(XMLWriteAppend(w, "abc", 3), 1);
    EXPECT_EQ(XMLWriteResizeBuffer(w, 2), 0);  // would lose what is held
    ASSERT_EQ(XMLWriteResizeBuffer(w, 8), 1);
    // The buffer holds abc, so five more bytes fill its eight and go out. The remaining four
    // follow at once, as this call flushes at its end and an append does not.
    ASSERT_EQ(XMLWriteBuffer(w, "defghijkl", 9), 1);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"abcdefgh", "ijkl"}));
    EXPECT_EQ(XMLWriteResizeBuffer(w, 0), 0);
    XMLWriteSetWriteFunction(w, nullptr);
    EXPECT_EQ(XMLWriteBuffer(w, "x", 1), 0);
    XMLWriteDestroy(w);
}

using XmlWriteRfc = RfcTest;

TEST_F(XmlWriteRfc, TheConnectionDecidesCompressionAndTakesEmptyItems)
{
    RFC_CONN_HANDLE h = memdrv::openClient();
    ASSERT_NE(h, 0u);
    Sink s;
    XMLWrite *w = XMLWriteCreate(&s, 0, Sink::write);
    EXPECT_EQ(XMLWriteSendRfcID(w, 0x3C02), 0);  // no connection yet
    // Only bit 0x02 differs between the two values tried. It is read when the handle is set, so a
    // later change counts only once the handle is set again.
    cntl(h)->pflags = 0x03;
    XMLWriteSetRfcHandle(w, h);
    EXPECT_EQ(w->flags & XML_WRITE_COMPRESS, 1u);
    cntl(h)->pflags = 0x01;
    XMLWriteSetRfcHandle(w, h);
    EXPECT_EQ(w->flags & XML_WRITE_COMPRESS, 0u);
    XMLWriteSetWriteFlag(w, XML_WRITE_COMPRESS);
    EXPECT_EQ(w->flags, (unsigned)XML_WRITE_COMPRESS);
    XMLWriteSetCtx(w, &s);
    EXPECT_EQ(w->ctx, &s);

    ASSERT_EQ(XMLWriteSendRfcID(w, 0x3C02), 1);
    ASSERT_EQ(XMLWriteSendRfcID(w, 0x3C05), 1);
    ab_rfcflush(h);
    auto items = rfcpy::items(memdrv::of(h)->sent);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 0x3C02u);
    EXPECT_EQ(items[0].length, 0u);
    EXPECT_EQ(items[1].id, 0x3C05u);
    EXPECT_EQ(items[1].length, 0u);
    XMLWriteDestroy(w);
}

// ---- trace helpers ----

class XmlTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        RfcTraceDir();
        ct_level = 0;
        ab_RfcTraceFile(nullptr);
        unlink(path().c_str());
    }
    void TearDown() override
    {
        ct_level = 0;
        ab_RfcTraceFile(nullptr);
    }
    static std::string path() { return RfcTraceDir() + "/dev_rfc"; }
    // The trace's lines from the first of this layer on (the file's own
    // head and time stamps left out).
    static std::string trace()
    {
        ab_RfcTraceFile(nullptr);
        std::string t = ReadFile(path());
        size_t at = t.find("XMLRFC> ");
        return at == std::string::npos ? "" : t.substr(at);
    }
};

TEST_F(XmlTrace, HexDumpLinesAreSixtyNineCharactersWide)
{
    // A line takes at most 16 bytes: the first row passes 17 and the last one is left out. Bytes
    // that cannot be printed show as dots on the left and keep their value in the hex part; short
    // rows are padded to the full width.
    struct Row {
        size_t offset;
        std::string bytes;
        const char *line;
    } rows[] = {
        {0x10, std::string("abc\x01" "defghijklmnopq", 17),
         "| 00010 | abc.defghijklmno  | 61626301 64656667 68696A6B 6C6D6E6F   |"},
        {0, "ABCDE", "| 00000 | ABCDE             | 41424344 45                           |"},
        {0x12345, std::string("\x00\x7f\x80\xff", 4), "| 12345 | ....              | 007F80FF                              |"},
        {0, "", "| 00000 |                   |                                       |"},
    };
    for (const Row &r : rows) {
        char out[XML_DUMP_LINE];
        int n = xmlprintline(out, r.offset, r.bytes.data(), r.bytes.size());
        EXPECT_EQ(n, XML_DUMP_WIDTH);
        EXPECT_STREQ(out, r.line);
    }

    xmlprintbuf(1, "0123456789abcdefXYZ", 19);
    std::string rule(69, '-');
    EXPECT_EQ(trace(), "XMLRFC> " + rule + "\n" +
                           "XMLRFC> | 00000 | 0123456789abcdef  | 30313233 34353637 38396162 63646566   |\n" +
                           "XMLRFC> | 00010 | XYZ               | 58595A                                |\n" +
                           "XMLRFC> " + rule + "\n");
}

TEST_F(XmlTrace, LevelsAboveOneFollowTheDeveloperTrace)
{
    xml_trace(2, "hidden %d\n", 2);
    xml_trace(1, "shown %d\n", 1);
    xml_trace(0, "shown %s\n", "too");
    std::string t = trace();
    EXPECT_EQ(t.find("hidden"), std::string::npos);
    EXPECT_NE(t.find("XMLRFC> shown 1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("XMLRFC> shown too\n"), std::string::npos) << t;

    FILE *dev = tmpfile();
    FILE *saved = ab_tf;
    ab_tf = dev;
    ct_level = 2;
    xml_trace(2, "now %d\n", 2);
    xml_trace(3, "not yet %d\n", 3);
    ct_level = 0;
    // The global stream is put back before the scratch file is closed, so no later trace can reach
    // a closed stream.
    ab_tf = saved;
    fclose(dev);
    t = trace();
    EXPECT_NE(t.find("XMLRFC> now 2\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("not yet"), std::string::npos);

    // A long text is cut, not overrun.
    unlink(path().c_str());
    std::string longtext(5000, 'x');
    xml_trace(1, "%s", longtext.c_str());
    EXPECT_EQ(trace(), "XMLRFC> " + std::string(XML_TRACE_LINE - 1, 'x'));
}

TEST(XmlSprintf, FieldsAreAlignedAndCut)
{
    struct Row {
        // An alignment other than R or C, in either case, means left. An odd rest goes to the
        // right: abc centred in 6 has one space before it and two behind. A width of zero or less
        // gives an empty field.
        int width;
        const char *align;
        const char *text;
        const char *out;
    } rows[] = {
        {6, "L", "abc", "abc   "}, {6, nullptr, "abc", "abc   "}, {6, "x", "abc", "abc   "},
        {6, "R", "abc", "   abc"}, {6, "r", "abc", "   abc"},    {6, "C", "abc", " abc  "},
        {7, "c", "abc", "  abc  "}, {2, "L", "abc", "ab"},      {2, "R", "abc", "ab"},
        {0, "L", "abc", ""},       {-3, "L", "abc", ""},       {3, "C", "", "   "},
    };
    for (const Row &r : rows) {
        char out[16];
        int n = xmlsprintf(out, sizeof out, r.width, r.align, "%s", r.text);
        EXPECT_STREQ(out, r.out) << r.width << r.align;
        EXPECT_EQ(n, (int)strlen(r.out));
    }
    char small[4];
    // The width of 10 is first cut to the three characters that fit before the terminator, then
    // the text is cut to that width. Padding first and cutting afterwards would leave three
    // blanks.
    EXPECT_EQ(xmlsprintf(small, sizeof small, 10, "R", "%d", 12345), 3);
    EXPECT_STREQ(small, "123");
}
