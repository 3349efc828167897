// XML parameter documents over RFC, over the in-memory driver pair: what
// the library sends is read by the Python item codec (and compressed chunks
// expanded by zlib), what a partner sends is built by xmldoc.py (compressed
// chunks made with zlib's raw Deflate). Received documents go into their
// parameters in the three ways of xmlrfc.h, checked under ASan for leaks
// and double frees; documents a partner may send to break the receiver are
// refused, and the process goes on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "rfc.h"
#include "rfctrace.h"
#include "src/krn/rfc/fakesap.h"
#include "src/krn/rfc/rfcengine.h"
#include "src/krn/rfc/sxobject.h"
#include "xmlbase64.h"
#include "xmlcompr.h"
#include "xmlrfc.h"
#include "xmltrace.h"

using rfctest::It;

#if defined(__SANITIZE_ADDRESS__)
// The allocator's hooks; GCC ships no header for them, its run-time has them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *, size_t),
                                                         void (*onFree)(const volatile void *));
#define XML_HAVE_ASAN 1
#endif

namespace {

#ifdef XML_HAVE_ASAN
// The largest single allocation while `watching` is set.
volatile bool watching;
volatile size_t largest;
void OnMalloc(const volatile void *, size_t n)
{
    if (watching && n > largest)
        largest = n;
}
void OnFree(const volatile void *) {}
#endif

const std::string kHeader = It(0x0101, std::string("\x01\x01\x01\x01\x01\x01\x00\x00", 8));

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// xmldoc.py with words or bytes on standard input.
std::string XmlDocPy(const std::string &args, const std::string &input = "")
{
    return rfcpy::run("../xml/xmldoc.py", args, input);
}

// One document as xmldoc.py makes it from its words.
std::string Doc(const std::vector<std::string> &words)
{
    std::string in;
    for (const std::string &w : words)
        in += w + "\n";
    return rfcpy::unhex(Trim(XmlDocPy("doc", in)));
}

// A plain (t) or compressed (z) chunk word for these bytes.
std::string W(char kind, const std::string &bytes)
{
    return std::string(kind == 'z' ? "z:" : "t:") + (bytes.empty() ? "-" : rfcpy::hex(bytes));
}

// The document items of a sent stream: (id, expanded bytes).
std::vector<std::pair<unsigned, std::string>> Chunks(const std::string &stream)
{
    std::vector<std::pair<unsigned, std::string>> v;
    for (const std::string &l : rfcpy::lines(XmlDocPy("chunks", rfcpy::hex(stream)))) {
        std::vector<std::string> w = rfcpy::words(l);
        if (w.size() == 3)
            v.emplace_back((unsigned)std::stoul(w[0], nullptr, 16), w[2] == "-" ? "" : rfcpy::unhex(w[2]));
    }
    return v;
}

// Character data of n bytes that compresses somewhat: words with random
// letters between them.
std::string Text(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    static const char *words[] = {"&amp;", "fax ", "page ", "&#60;", "SAPconnect ", "&#38;"};
    std::string s;
    while (s.size() + 12 < n) {
        s += words[rng() % 6];
        s += (char)('A' + rng() % 26);
    }
    // Whole words only: no reference is cut.
    return s + std::string(n - s.size(), 'x');
}

// Frees what a parameter holds from the library (or the test's malloc).
void Free(char *&p)
{
    free(p);
    p = nullptr;
}

} // namespace

class XmlDoc : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        // RfcInit installs the receiver as the reader's XML hook.
        ASSERT_EQ(ab_f_xmlconvert, &receiveXMLParameterDoc);
    }
    // A client that called and now receives `answer` into `imp`: the
    // receive's result.
    int Answer(const std::string &answer, RFC_PARAMETER *imp, RFC_CONN_HANDLE *client = nullptr, bool end = true)
    {
        memdrv::Pair p = memdrv::pair();
        if (client != nullptr)
            *client = p.client;
        if (RfcCall(p.client, "Z_XML", nullptr, nullptr) != RFC_OK)
            return -1;
        Feed(p.client, kHeader + It(0x0500) + answer + (end ? It(0xFFFF) : ""));
        char *exc = nullptr;
        return RfcReceive(p.client, imp, nullptr, &exc);
    }
    static bool Closed(RFC_CONN_HANDLE h)
    {
        return cntl(h) == nullptr || (cntl(h)->ioflags & RFC_IO_CLOSED) != 0;
    }
};

// A document goes out as 0x3C02, chunks of at most 16000 bytes, 0x3C02: a
// text of 40000 bytes as 16000, 16000 and 8000, read back by the item
// codec. The parameter holds the address of the text pointer. No text, or
// a length of 0, sends no item at all.
TEST_F(XmlDoc, SendsTheTextInChunksOf16000)
{
    const struct {
        size_t length;
        bool null;
        std::vector<size_t> chunks;
    } cases[] = {
        {40000, false, {16000, 16000, 8000}},
        {16000, false, {16000}},
        {16001, false, {16000, 1}},
        {1, false, {1}},
        {0, false, {}},
        {100, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text = Text(c.length, 1);
        const char *ptr = c.null ? nullptr : text.data();
        RFC_PARAMETER exp[] = {{"DOC", 3, RFCTYPE_XMLDATA, (unsigned)c.length, &ptr}, {}};
        memdrv::Pair p = memdrv::pair();
        ASSERT_EQ(ab_rfccxt2(p.client, "Z_XML", 5, exp, nullptr, 0), 0);
        std::vector<rfcpy::Item> items = rfcpy::items(Sent(p.client));
        ASSERT_FALSE(items.empty()) << "the codec refused the stream";
        std::vector<size_t> lengths;
        std::string joined;
        int marks = 0;
        for (const rfcpy::Item &i : items) {
            if (i.id == 0x3C02) {
                marks++;
                EXPECT_EQ(i.length, 0u);
            } else if (i.id == 0x3C05) {
                EXPECT_EQ(marks, 1) << "chunks stand between the marks";
                lengths.push_back(i.length);
                joined += i.data;
            }
            EXPECT_NE(i.id, 0x3C06u) << "parameters go uncompressed";
        }
        EXPECT_EQ(marks, c.chunks.empty() ? 0 : 2);
        EXPECT_EQ(lengths, c.chunks);
        EXPECT_EQ(joined, c.chunks.empty() ? "" : text);
        EXPECT_EQ(items.back().id, 0xFFFFu) << "the call goes on to its end";
    }
}

// With the compress flag (a partner whose protocol flags hold 0x02) the
// writer sends each chunk as one compressed stream in a 0x3C06 item; zlib
// expands each to its chunk, compressible or not.
TEST_F(XmlDoc, CompressedChunksExpandWithZlib)
{
    std::string text = Text(30000, 2);
    std::mt19937 rng(3);
    for (int i = 0; i < 10000; i++)
        text += (char)rng();
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        RFC_CONN_HANDLE h = memdrv::openClient();
        cntl(h)->pflags = (uint8_t)(compress ? 0x02 : 0);
        XMLWrite *w = XMLWriteCreate(nullptr, 0, xmlwrite_to_cpic);
        ASSERT_NE(w, nullptr);
        XMLWriteSetRfcHandle(w, h);
        EXPECT_EQ((w->flags & XML_WRITE_COMPRESS) != 0, compress);
        ASSERT_EQ(XMLWriteSendRfcID(w, 0x3C02), 1);
        ASSERT_EQ(XMLWriteBuffer(w, text.data(), text.size()), 1);
        ASSERT_EQ(XMLWriteSendRfcID(w, 0x3C02), 1);
        XMLWriteDestroy(w);
        ab_rfcflush(h);
        std::vector<std::pair<unsigned, std::string>> chunks = Chunks(Sent(h));
        ASSERT_EQ(chunks.size(), 5u);
        std::string joined;
        for (size_t i = 1; i < 4; i++) {
            EXPECT_EQ(chunks[i].first, compress ? 0x3C06u : 0x3C05u);
            EXPECT_EQ(chunks[i].second.size(), i < 3 ? 16000u : 8000u);
            joined += chunks[i].second;
        }
        EXPECT_EQ(joined, text);
    }
}

// A document split into plain and compressed chunks (made with zlib), with
// 0x3C01 and 0x3C03 between them, is received as one text in order, even
// where a chunk ends inside a tag or a character.
TEST_F(XmlDoc, MixedChunksAreOneTextInOrder)
{
    std::string text = "<DOC>" + Text(70000, 4) + "\xc3\xa9</DOC>";
    size_t cut[] = {3, 20000, 20001, 45000, 70003};
    std::vector<std::string> words = {
        W('t', text.substr(0, cut[0])),          W('z', text.substr(cut[0], cut[1] - cut[0])),
        W('t', text.substr(cut[1], cut[2] - cut[1])), "s",
        W('z', text.substr(cut[2], cut[3] - cut[2])), "c",
        W('z', ""),                               W('t', text.substr(cut[3], cut[4] - cut[3])),
        W('z', text.substr(cut[4])),
    };
    char *doc = nullptr;
    RFC_PARAMETER imp[] = {{"DOC", 3, RFCTYPE_XMLDATA, 0, &doc}, {}};
    ASSERT_EQ(Answer(Doc(words), imp), RFC_OK) << ab_rfcmsgget();
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(std::string(doc), text);
    EXPECT_GE(imp[0].leng, text.size() + 8);
    EXPECT_EQ(std::string(doc + text.size(), 8), std::string(8, '\0'));
    Free(doc);
}

// The three ways a received document is stored, one row each: the text
// handed over in library storage (leng 0), copied into the caller's storage
// (found by name), appended to the unnamed parameter's string, reallocated
// when it does not fit. Every pointer a row ends with is freed by the test:
// ASan reports a leak or a double free.
TEST_F(XmlDoc, StorageModes)
{
    const std::string a = "<DOC>alpha</DOC>", b = "<OTHER>beta</OTHER>", t = "<THIRD/>";
    enum Start { NONE, MALLOC, OWN };
    const struct {
        const char *what;
        std::vector<std::string> docs;  // texts of the documents in the answer
        const char *name;               // the parameter's name ("" unnamed)
        unsigned leng;
        Start start;
        const char *held;               // the string held before (MALLOC, OWN)
        int rc;
        std::string stored;             // the string afterwards
        unsigned lengAfter;             // 0: at least the stored string and 8
        int moved;                      // the pointer is another one afterwards (-1: may be)
    } cases[] = {
        {"leng 0: library storage handed over", {a}, "DOC", 0, NONE, nullptr, RFC_OK, a, 0, 1},
        {"leng 0 over a pointer: not freed, replaced", {a}, "DOC", 0, OWN, "keep", RFC_OK, a, 0, 1},
        {"by name into the caller's storage", {a}, "DOC", 64, OWN, "", RFC_OK, a, 64, 0},
        {"by name, exactly text + 8", {a}, "DOC", (unsigned)a.size() + 8, OWN, "", RFC_OK, a,
         (unsigned)a.size() + 8, 0},
        {"by name, one byte short: cut, refused", {a}, "DOC", (unsigned)a.size() + 7, OWN, "", RFC_INVALID_PARAMETER,
         a.substr(0, a.size() - 1), (unsigned)a.size() + 7, 0},
        {"by name, leng 8: only the zero bytes", {a}, "DOC", 8, OWN, "", RFC_INVALID_PARAMETER, "", 8, 0},
        {"by name, leng below 8", {a}, "DOC", 7, OWN, "xyz", RFC_INVALID_PARAMETER, "xyz", 7, 0},
        {"unnamed, null pointer: allocated", {b}, "", 4, NONE, nullptr, RFC_OK, b, (unsigned)b.size() + 8, 1},
        {"unnamed, null pointer, leng 100: allocated", {b}, "", 100, NONE, nullptr, RFC_OK, b,
         (unsigned)b.size() + 8, 1},
        {"unnamed, too small: reallocated", {b}, "", 4, MALLOC, "abc", RFC_OK, "abc" + b,
         (unsigned)(3 + b.size() + 8), -1},
        {"unnamed, room enough: in place", {b}, "", 100, MALLOC, "abc", RFC_OK, "abc" + b, 100, 0},
        {"unnamed collects every document", {b, t, b}, "", 1, MALLOC, "", RFC_OK, b + t + b,
         (unsigned)(b.size() + t.size() + b.size() + 8), -1},
        {"an attribute makes another name", {"<DOC x=\"1\">v</DOC>"}, "", 1, MALLOC, "", RFC_OK, "<DOC x=\"1\">v</DOC>",
         0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char own[100];
        char *ptr = nullptr;
        if (c.start == OWN) {
            memset(own, 'Q', sizeof own);
            strcpy(own, c.held);
            ptr = own;
        } else if (c.start == MALLOC) {
            ptr = (char *)malloc(std::max<size_t>(strlen(c.held) + 1, c.leng));
            strcpy(ptr, c.held);
        }
        char *before = ptr;
        char other[8] = "x";
        // The named parameter DOC and, besides it, an unnamed one unless
        // the row's parameter is the unnamed one itself.
        RFC_PARAMETER imp[3] = {{c.name, (unsigned)strlen(c.name), RFCTYPE_XMLDATA, c.leng, &ptr}, {}, {}};
        char *spare = nullptr;
        if (c.name[0] != 0)
            imp[1] = {"", 0, RFCTYPE_XMLDATA, 0, &spare};
        else
            imp[1] = {"DOC", 3, RFCTYPE_CHAR, sizeof other, other};
        std::string answer;
        for (const std::string &d : c.docs)
            answer += Doc({W('t', d)});
        EXPECT_EQ(Answer(answer, imp), c.rc) << ab_rfcmsgget();
        if (c.moved >= 0) {
            EXPECT_EQ(ptr != before, c.moved == 1);
        }
        ASSERT_NE(ptr, nullptr);
        EXPECT_EQ(std::string(ptr, strnlen(ptr, std::max<unsigned>(imp[0].leng, 1))), c.stored);
        if (c.rc == RFC_OK) {
            EXPECT_EQ(std::string(ptr + c.stored.size(), 8), std::string(8, '\0'));
        }
        if (c.lengAfter != 0) {
            EXPECT_EQ(imp[0].leng, c.lengAfter);
        } else {
            EXPECT_GE(imp[0].leng, c.stored.size() + 8);
        }
        EXPECT_EQ(spare, nullptr) << "the unnamed parameter took nothing";
        EXPECT_STREQ(other, "x") << "a parameter of another type is not written";
        if (ptr != own)
            Free(ptr);
    }
}

// A second document for a parameter that got library storage lands in that
// storage (its leng now says how large it is): nothing is dropped, and the
// stored text is the second one.
TEST_F(XmlDoc, SecondDocumentReusesTheHandedOverStorage)
{
    char *ptr = nullptr;
    RFC_PARAMETER imp[] = {{"DOC", 3, RFCTYPE_XMLDATA, 0, &ptr}, {}};
    ASSERT_EQ(Answer(Doc({W('t', "<DOC>first document</DOC>")}) + Doc({W('t', "<DOC>2nd</DOC>")}), imp), RFC_OK);
    EXPECT_STREQ(ptr, "<DOC>2nd</DOC>");
    Free(ptr);
}

// An XML parameter holds a pointer, not a field of leng bytes: a plain value
// item for it (of exactly leng bytes, or empty) is refused before anything
// is written, and the parameter keeps its pointer.
TEST_F(XmlDoc, PlainValueForAnXmlParameterRefused)
{
    for (unsigned leng : {64u, 0u}) {
        SCOPED_TRACE(leng);
        char own[64] = "mine";
        char *ptr = leng != 0 ? own : nullptr;
        RFC_PARAMETER imp[] = {{"DOC", 3, RFCTYPE_XMLDATA, leng, &ptr}, {}};
        RFC_CONN_HANDLE client = 0;
        int rc = Answer(It(0x0201, "DOC") + It(0x0203, std::string(leng, 'Z')), imp, &client);
        EXPECT_NE(rc, RFC_OK);
        EXPECT_EQ(ptr, leng != 0 ? own : nullptr);
        EXPECT_STREQ(own, "mine");
        EXPECT_TRUE(Closed(client));
    }
}

// What a partner may send to break the receiver: each is refused with a
// message, the connection is closed, and the next receive on a new
// connection works. A document larger than the layer's limit is refused
// whether it expands from a small compressed chunk or is announced in one
// item of 4 GB (refused before any storage is sized by it); plain chunks
// beyond it are the SAPconnect test's below. A compressed chunk whose
// header announces 2 GB and holds 9 bytes is refused as broken, its header
// sizing nothing.
TEST_F(XmlDoc, RefusedDocumentsLeaveTheProcessAlive)
{
    const std::string big = std::to_string(XML_MAX_DOCUMENT) + "x:61";
    // One long-form 0x3C05 item announcing 0xFFFFFFF0 bytes, 16 of them sent.
    const std::string huge = std::string("\x3c\x05\xff\xff\xff\xff\xff\xf0", 8) + "<DOC>0123456789a";
    const struct {
        const char *what;
        std::string stream;  // the items after 0x0500
        const char *message; // part of the message
        bool end = true;     // the answer's end item follows
    } cases[] = {
        {"one compressed chunk expanding beyond the limit", Doc({"t:3c444f433e", "z:" + big}),
         "expands beyond the size limit"},
        {"an item announcing 4 GB", It(0x3C02) + huge, "more than 16777216 bytes"},
        {"a compressed chunk that is no stream", Doc({"t:3c444f433e", "i:3C06:0102030405060708090a"}),
         "does not expand"},
        {"a compressed chunk announcing 2 GB", Doc({"t:3c444f433e", "zt:2147483647:" + rfcpy::hex("abc</DOC>")}),
         "a compressed chunk of 20 bytes does not expand"},
        {"a character reference of 0", Doc({W('t', "<DOC>&#0;</DOC>")}), "Illegal character encoding"},
        {"a character reference of 256", Doc({W('t', "<DOC>&#256;</DOC>")}), "Illegal character encoding"},
        {"a character reference of 0x100", Doc({W('t', "<DOC>&#x100;</DOC>")}), "Illegal character encoding"},
        {"a long character reference of 0", Doc({W('t', "<DOC>&#x0000000000000000000000;</DOC>")}),
         "Illegal character encoding"},
        {"a reference that wraps to 65", Doc({W('t', "<DOC>&#4294967361;</DOC>")}), "Illegal character encoding"},
        {"a NUL byte", Doc({W('t', std::string("<DOC>a\0b</DOC>", 14))}), "Illegal character"},
        {"an empty document", Doc({}), "too few charachters"},
        {"text without an element", Doc({W('t', "just text")}), "Tag expected"},
        {"an unknown item inside", Doc({"t:3c444f433e", "i:0203:41"}), "item 203 inside a document"},
        {"a chunk with a wrong trailer",
         It(0x3C02) + std::string("\x3c\x05\x00\x03<D>\x3c\x06", 9) + It(0x3C02), "XML Read error"},
        {"the stream ends inside the document", It(0x3C02) + It(0x3C05, "<DOC>ab"), "XML Read error", false},
        {"no parameter takes it", Doc({W('t', "<NOBODY/>")}), "no parameter for the element NOBODY"},
        {"a parameter of another type", Doc({W('t', "<P_CHAR/>")}), "P_CHAR is not of type XMLDATA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char pc[4] = "";
        char *doc = nullptr;
        RFC_PARAMETER imp[] = {{"P_CHAR", 6, RFCTYPE_CHAR, 4, pc}, {"DOC", 3, RFCTYPE_XMLDATA, 0, &doc}, {}};
        RFC_CONN_HANDLE client = 0;
        ab_rfcmsgclear();
        int rc = Answer(c.stream, imp, &client, c.end);
        EXPECT_NE(rc, RFC_OK);
        EXPECT_NE(std::string(ab_rfcmsgget()).find(c.message), std::string::npos) << ab_rfcmsgget();
        EXPECT_TRUE(Closed(client));
        EXPECT_EQ(doc, nullptr);

        char *next = nullptr;
        RFC_PARAMETER again[] = {{"DOC", 3, RFCTYPE_XMLDATA, 0, &next}, {}};
        ASSERT_EQ(Answer(Doc({W('t', "<DOC>ok</DOC>")}), again), RFC_OK);
        EXPECT_STREQ(next, "<DOC>ok</DOC>");
        Free(next);
    }

    // Documents for the unnamed parameter count against the bound of what
    // one call may make this side hold.
    char *all = nullptr;
    RFC_PARAMETER unnamed[] = {{"", 0, RFCTYPE_XMLDATA, 1, &all}, {}};
    std::string three;
    for (int i = 0; i < 3; i++) {
        std::string tag = "D" + std::to_string(i);
        three += Doc({W('t', "<" + tag + ">" + std::string(400, 'v') + "</" + tag + ">")});
    }
    rfcget_SetCallBound(1000);
    EXPECT_EQ(Answer(three, unnamed), RFC_INVALID_PARAMETER);
    rfcget_SetCallBound(0);
    EXPECT_NE(std::string(ab_rfcmsgget()).find("the call holds too much"), std::string::npos) << ab_rfcmsgget();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(strlen(all), 2 * (400 + 9u)) << "two documents stored, the third refused";
    free(all);

    char *doc = nullptr;
    RFC_PARAMETER imp[] = {{"DOC", 3, RFCTYPE_XMLDATA, 0, &doc}, {}};
    // A character reference the parser takes stays as it came: the text
    // handed on is the partner's, never a decoded byte.
    ASSERT_EQ(Answer(Doc({W('t', "<DOC>&#233;&#x41;</DOC>")}), imp), RFC_OK);
    EXPECT_STREQ(doc, "<DOC>&#233;&#x41;</DOC>");
    free(doc);
}

// The lengths a partner announces size no storage: an item of 16 MB, plain
// or compressed, of which 20 bytes come before the connection runs dry,
// makes no allocation of more than a reading piece (64 KB and the room
// behind it), and the receive fails.
TEST_F(XmlDoc, AnnouncedLengthsSizeNoStorage)
{
#ifndef XML_HAVE_ASAN
    GTEST_SKIP() << "needs the allocator hooks of the test build";
#else
    static bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    ASSERT_TRUE(installed);
    const std::string twenty = "<DOC>012345678901234";
    const struct {
        const char *what;
        std::string stream;
    } cases[] = {
        {"plain", It(0x3C02) + std::string("\x3c\x05\xff\xff\x00\xff\xff\x9c", 8) + twenty},
        {"compressed",
         It(0x3C02) + It(0x3C05, "<DOC>") + std::string("\x3c\x06\xff\xff\x00\xf0\x00\x00", 8) + twenty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char *doc = nullptr;
        RFC_PARAMETER imp[] = {{"DOC", 3, RFCTYPE_XMLDATA, 0, &doc}, {}};
        memdrv::Pair p = memdrv::pair();
        ASSERT_EQ(RfcCall(p.client, "Z_XML", nullptr, nullptr), RFC_OK);
        Feed(p.client, kHeader + It(0x0500) + c.stream);
        char *exc = nullptr;
        largest = 0;
        watching = true;
        int rc = RfcReceive(p.client, imp, nullptr, &exc);
        watching = false;
        EXPECT_NE(rc, RFC_OK);
        EXPECT_LT(largest, (size_t)200 * 1024);
        EXPECT_EQ(doc, nullptr);
    }
#endif
}

// The XML calls: the document goes out behind the address of its pointer
// (so the parameter dump of the API trace shows it), and the answer's
// documents come back in library storage, a second one appended.
TEST_F(XmlDoc, XmlCallsReceiveTheAnswersDocuments)
{
    abrfc_putenv("RFC_TRACE_DUMP", "1");
    TDumpRfcParametersReset();
    memdrv::Pair p = memdrv::pair();
    ab_RfcSetTrace(p.client, 1);
    p.c->push(kHeader + It(0x0500) + Doc({W('t', "<R>1</R>")}) + Doc({W('z', "<R>2</R>")}) + It(0xFFFF));
    char *doc = nullptr;
    char *exc = nullptr;
    EXPECT_EQ(XMLRfcCallReceive(p.client, "Z_XML", "<doc>text</doc>", &doc, &exc), RFC_OK);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(doc, "<R>1</R><R>2</R>");
    RfcFreeString(doc);
    ab_RfcSetTrace(p.client, 0);
    abrfc_putenv("RFC_TRACE_DUMP", nullptr);
    TDumpRfcParametersReset();
    EXPECT_NE(trace().find(">PD>content:"), std::string::npos) << trace();
    EXPECT_NE(trace().find("<doc>text</doc>"), std::string::npos) << trace();
    std::vector<rfcpy::Item> sent = rfcpy::items(Sent(p.client));
    std::string text;
    for (const rfcpy::Item &i : sent)
        if (i.id == 0x3C05)
            text += i.data;
    EXPECT_EQ(text, "<doc>text</doc>");

    memdrv::Pair q = memdrv::pair();
    q.c->push(kHeader + It(0x0500) + Doc({W('t', "<A/>")}) + It(0xFFFF));
    doc = nullptr;
    EXPECT_EQ(XMLRemoteFunctionCall(q.client, "<call/>", &doc, &exc), RFC_OK);
    EXPECT_STREQ(doc, "<A/>");
    RfcFreeString(doc);
}

// The converter's parts, the read functions of the layer and the search for
// a function element, which no element of this library's classes matches.
TEST_F(XmlDoc, ConverterReadersAndFunctionName)
{
    for (int size : {0, -5, 512}) {
        XMLExtConverter *c = XMLExtConverterCreate(size);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->worksize, size <= 0 ? 256u : 512u);
        EXPECT_EQ(c->conv, &Utf8CharConverter);
        EXPECT_EQ(c->parser->depth, 30u);
        EXPECT_EQ(c->writer->write, &xmlwrite_to_cpic);
        EXPECT_EQ(XMLBufferGetSize(c->parser->reader->buffer), 8192u);
        XMLExtConverterDestroy(c);
    }
    char out[8] = "keep";
    const std::string docs[] = {"<SAP-RFC><call><header/><F>RFC_PING</F></call></SAP-RFC>", "<a>b</a>", "<<"};
    for (const std::string &d : docs)
        EXPECT_EQ(findXMLFunctionName(d.data(), d.size(), out, sizeof out), 0) << d;
    EXPECT_STREQ(out, "keep");

    XMLStringSource src = {"<a>1</a>", nullptr, 0};
    src.end = src.start + 8;
    XMLParser *p = XMLParserCreate(5, 0, xmlread_from_string, &src);
    XMLTag *t = XMLParserGetNextElement(p);
    ASSERT_NE(t, nullptr);
    size_t n = 0;
    EXPECT_EQ(std::string(XMLTagGetData(t, &n), 1), "1");
    EXPECT_EQ(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetError(p), XML_DOCUMENT_PARSED);
    XMLParserDestroy(p);
    XMLParser *f = XMLParserCreate(5, 0, xmlread_fake, nullptr);
    EXPECT_EQ(XMLParserGetNextElement(f), nullptr);
    EXPECT_EQ(XMLParserGetError(f), XML_READ_ERROR);
    XMLParserDestroy(f);
}

// Compression of chunks: what XMLCompress makes, zlib expands (through the
// codec of sent chunks); a fixed output needs 129 free bytes; an expansion
// never takes its output beyond the layer's limit, whatever comes out of
// the stream.
TEST_F(XmlDoc, CompressionBounds)
{
    std::string text = Text(5000, 5);
    XMLBuffer *in = XMLBufferCreate(text.size(), 1);
    XMLBufferAppend(in, text.data(), text.size());
    XMLBuffer *out = XMLBufferCreate(128, 128);
    EXPECT_EQ(XMLCompress(out, in, 1), XML_COMPR_FULL) << "128 free bytes are too few";
    EXPECT_EQ(XMLBufferGetFill(in), text.size());
    EXPECT_EQ(XMLCompress(out, in, 0), XML_COMPR_DONE);
    EXPECT_EQ(XMLBufferGetFill(in), 0u);
    std::string item = It(0x3C06, std::string(XMLBufferGetReadPtr(out), XMLBufferGetFill(out)));
    std::vector<std::pair<unsigned, std::string>> chunks = Chunks(item);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].second, text);

    XMLBuffer *back = XMLBufferCreate(16, 16);
    EXPECT_EQ(XMLDeCompress(back, out, 0), XML_COMPR_DONE);
    EXPECT_EQ(std::string(XMLBufferGetReadPtr(back), XMLBufferGetFill(back)), text);
    XMLBufferDestroy(back);

    // 17 MB of one letter in a few KB.
    std::string bomb = Doc({"z:" + std::to_string(XML_MAX_DOCUMENT + 1000000) + "x:61"});
    std::vector<rfcpy::Item> items = rfcpy::items(bomb);
    ASSERT_EQ(items.size(), 3u);
    XMLBuffer *z = XMLBufferCreate(items[1].data.size(), 1);
    XMLBufferAppend(z, items[1].data.data(), items[1].data.size());
    XMLBuffer *o = XMLBufferCreate(16, 16);
    EXPECT_EQ(XMLDeCompress(o, z, 0), XML_COMPR_FULL);
    EXPECT_EQ(XMLBufferGetSize(o), (size_t)XML_MAX_DOCUMENT);
    XMLBufferDestroy(o);
    XMLBufferDestroy(z);
    XMLBufferDestroy(in);
    XMLBufferDestroy(out);
}

// Base64 against Python's coder (line feeds after every 76 characters):
// encoded in one call and in steps through an output of 5 characters,
// decoded back in steps through an output of 4 bytes, in both character
// widths; broken padding is refused.
TEST_F(XmlDoc, Base64AgainstPython)
{
    std::mt19937 rng(6);
    for (size_t n : {0, 1, 2, 3, 4, 56, 57, 58, 114, 1000}) {
        SCOPED_TRACE(n);
        std::string raw;
        for (size_t i = 0; i < n; i++)
            raw += (char)rng();
        std::string want = Trim(XmlDocPy("b64", rfcpy::hex(raw)));
        want = want == "-" ? "" : rfcpy::unhex(want);
        auto *b = (const unsigned char *)raw.data();
        EXPECT_EQ(getEncodeSize(b, b + n, 0), want.size());
        // One call, then steps.
        std::string one(want.size() + 8, '?');
        const unsigned char *ip = b;
        char *op = one.data();
        unsigned groups = 0;
        EXPECT_EQ(encodeBase64Ascii(&ip, b + n, &op, one.data() + one.size(), &groups), XML_B64_DONE);
        EXPECT_EQ(std::string(one.data(), op), want);
        std::string steps;
        ip = b;
        groups = 0;
        for (int guard = 0; guard < 10000; guard++) {
            char small[5];
            char *sp = small;
            int rc = encodeBase64Ascii(&ip, b + n, &sp, small + sizeof small, &groups);
            steps.append(small, sp);
            if (rc != XML_B64_FULL)
                break;
        }
        EXPECT_EQ(steps, want);
        std::wstring wide(want.size() + 8, L'?');
        wchar_t *wp = wide.data();
        ip = b;
        groups = 0;
        EXPECT_EQ(encodeBase64Uc(&ip, b + n, &wp, wide.data() + wide.size(), &groups), XML_B64_DONE);
        EXPECT_EQ(std::wstring(wide.data(), wp), std::wstring(want.begin(), want.end()));

        // Decoding, through an output of four bytes at a time.
        std::string got;
        const char *tp = want.data();
        for (int guard = 0; guard < 10000; guard++) {
            unsigned char small[4];
            unsigned char *sp = small;
            int rc = decodeBase64Ascii(&tp, want.data() + want.size(), &sp, small + sizeof small);
            got.append((char *)small, (char *)sp);
            if (rc != XML_B64_FULL)
                break;
        }
        EXPECT_EQ(got, raw);
        EXPECT_GE(getDecodeSize(want.data(), want.data() + want.size()), n);
        std::wstring wtext(want.begin(), want.end());
        const wchar_t *wt = wtext.data();
        std::string wgot(n + 3, '\0');
        auto *wo = (unsigned char *)wgot.data();
        EXPECT_EQ(decodeBase64Uc(&wt, wt + wtext.size(), &wo, wo + wgot.size()), XML_B64_DONE);
        EXPECT_EQ(wgot.substr(0, (size_t)((char *)wo - wgot.data())), raw);
    }
    for (const char *bad : {"QQ", "QQ=", "QUI==", "Q", "QUJDQ===", "QUJDQ"}) {
        unsigned char out[16];
        unsigned char *o = out;
        const char *t = bad;
        EXPECT_EQ(decodeBase64Ascii(&t, bad + strlen(bad), &o, out + sizeof out), XML_B64_BAD) << bad;
    }
    const unsigned char *nothing = nullptr;
    char buf[8];
    char *bp = buf;
    unsigned g = 0;
    EXPECT_EQ(encodeBase64Ascii(&nothing, nullptr, &bp, buf + 8, &g), XML_B64_BAD);
}

// SX_OBJECT_RECEIVE as the scripted SAP system sends it, with an XML
// parameter document: the gateway application's receive takes the three
// structures, the seven tables and the document; a document of one byte
// more than the layer's limit fails that receive with its reason, and the
// next call on a new connection is received whole.
class XmlSxObject : public RfcSxObject {};

TEST_F(XmlSxObject, OversizedDocumentRefusedAndTheNextCallServed)
{
    const struct {
        const char *options;
        size_t xml;
    } calls[] = {{"xml=40000,seed=3", 40000}, {"xml=16777217,seed=4", XML_MAX_DOCUMENT + 1}, {"seed=5", 0}};
    for (const auto &call : calls) {
        SCOPED_TRACE(call.options);
        fakesap::SapCall want = fakesap::SapCallOf(call.options);
        ASSERT_FALSE(want.records.empty());
        RFC_CONN_HANDLE server = memdrv::acceptServer();
        ASSERT_NE(server, 0u);
        for (const std::string &r : want.records)
            Feed(server, r);
        char name[31] = "";
        ASSERT_EQ(RfcGetNameEx(server, name), RFC_OK);
        EXPECT_STREQ(name, "SX_OBJECT_RECEIVE");
        std::string rec[3];
        char *doc = nullptr;
        RFC_PARAMETER sp[5] = {};
        for (int i = 0; i < 3; i++) {
            rec[i].assign(lengths[i], '\0');
            sp[i] = {fakesap::kParams[i], (unsigned)strlen(fakesap::kParams[i]), handles[i], lengths[i],
                     rec[i].data()};
        }
        sp[3] = {"", 0, RFCTYPE_XMLDATA, 0, &doc};
        RFC_TABLE st[8] = {};
        for (int i = 0; i < 7; i++)
            st[i] = {fakesap::kTables[i].name, (unsigned)strlen(fakesap::kTables[i].name),
                     handles[fakesap::kTables[i].structure], lengths[fakesap::kTables[i].structure], nullptr,
                     RFC_ITMODE_BYREFERENCE, 0};
        ab_rfcmsgclear();
        int rc = RfcGetData(server, sp, st);
        if (call.xml > XML_MAX_DOCUMENT) {
            EXPECT_EQ(rc, RFC_INVALID_PARAMETER);
            EXPECT_NE(std::string(ab_rfcmsgget()).find("XML document refused: more than 16777216 bytes"),
                      std::string::npos)
                << ab_rfcmsgget();
            EXPECT_TRUE(cntl(server) == nullptr || (cntl(server)->ioflags & RFC_IO_CLOSED) != 0);
            EXPECT_EQ(doc, nullptr);
        } else {
            ASSERT_EQ(rc, RFC_OK) << ab_rfcmsgget();
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(rfcpy::hex(rec[i]), rfcpy::hex(want.params[fakesap::kParams[i]])) << fakesap::kParams[i];
            for (int i = 0; i < 7; i++)
                EXPECT_EQ(rfctest::Lines(st[i].ithandle), want.rows[fakesap::kTables[i].name]);
            if (call.xml == 0) {
                EXPECT_EQ(doc, nullptr);
            } else {
                ASSERT_NE(doc, nullptr);
                std::string text(doc);
                ASSERT_EQ(text.size(), call.xml);
                std::string letters;
                for (size_t i = 0; letters.size() < call.xml - 17; i++)
                    letters += (char)('a' + i % 26);
                EXPECT_EQ(text, "<XMLDOC>" + letters + "</XMLDOC>");
            }
        }
        for (RFC_TABLE &t : st)
            if (t.name != nullptr)
                ItDelete(t.ithandle);
        free(doc);
    }
}
