// The XML scanner and parser. What a document is made of is checked
// against Python's xml.etree (xmletree.py): every document it accepts inside
// the parser's subset must give the same elements, attributes and texts,
// whatever the chunks the document arrives in; every malformed one must be
// refused by both. The well-formedness of UTF-8 is checked against Python's
// strict codec.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "abrfctrc.h"
#include "dptrace.h"
#include "src/krn/dptrc/rfctrcdir.h"
#include "xmlparser.h"
#include "xmlscanner.h"
#include "xmltest.h"
#include "xmltrace.h"

using xmltest::parse;

namespace {

// Each test starts at trace level 0 with no trace file and puts the global level and stream back
// at its end, so a test that turns tracing on leaves nothing to the next one.
class Xml : public ::testing::Test {
protected:
    void SetUp() override
    {
        RfcTraceDir();
        ct_level = 0;
        clearTrace();
    }
    void TearDown() override
    {
        ct_level = 0;
        // The pointer is set only when devTrace ran. The old stream goes back into ab_tf before
        // the scratch one is closed, as ab_tf would otherwise point at a closed file.
        if (devtrace != nullptr) {
            ab_tf = savedtf;
            fclose(devtrace);
            devtrace = nullptr;
        }
        ab_RfcTraceFile(nullptr);
    }
    static std::string tracePath() { return RfcTraceDir() + "/dev_rfc"; }
    static void clearTrace()
    {
        ab_RfcTraceFile(nullptr);
        unlink(tracePath().c_str());
    }
    static std::string trace()
    {
        ab_RfcTraceFile(nullptr);
        return ReadFile(tracePath());
    }
    // Developer trace on at `level`, into a scratch stream.
    void devTrace(int level)
    {
        // To be called once in a test: a second call would save the scratch stream as the old one
        // and lose the first file.
        devtrace = tmpfile();
        savedtf = ab_tf;
        ab_tf = devtrace;
        ct_level = level;
    }
    FILE *devtrace = nullptr;
    FILE *savedtf = nullptr;
};

// The first element's error code and the parser's final one.
int firstError(const std::string &doc, int state = XML_STATE_DOCUMENT)
{
    // The state is set before the first read, as it decides how that element is classed. Only one
    // element is read, so codes that the end of the document would replace can be seen.
    xmltest::Source src;
    src.doc = doc;
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    XMLParserSetState(p, state);
    XMLParserGetNextElement(p);
    int rc = XMLParserGetError(p);
    XMLParserDestroy(p);
    return rc;
}

// Chunk size 0 feeds the document in one piece, and the depth is the number of stack levels the
// parser is made with.
int finalError(const std::string &doc, size_t depth = 30) { return parse(doc, 0, depth).error; }

std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

} // namespace

// ---- differential against xml.etree ----

TEST_F(Xml, AcceptedSubsetAndMalformedDocumentsAgreeWithEtree)
{
    std::vector<xmltest::View> docs = xmltest::views(xmltest::script("corpus 27"));
    ASSERT_GT(docs.size(), 400u);
    size_t good = 0, bad = 0;
    for (const xmltest::View &v : docs) {
        SCOPED_TRACE(xmltest::hex(v.doc));
        if (v.group == "good") {
            // The corpus must stay inside the subset, or the test proves nothing.
            ASSERT_TRUE(v.ok);
            ASSERT_FALSE(v.mixed);
            good++;
        } else {
            // A document of the other group must be refused by etree too; one that it took would
            // make the comparison below meaningless.
            ASSERT_FALSE(v.ok);
            bad++;
        }
        // Whole, in odd small chunks, byte by byte, and copied into the
        // reader's buffer: the chunks must not change what is seen.
        for (size_t chunk : {0, 1, 3, 7}) {
            SCOPED_TRACE(chunk);
            xmltest::Run r = parse(v.doc, chunk, 30, chunk == 7);
            if (v.ok) {
                EXPECT_EQ(r.error, XML_DOCUMENT_PARSED) << r.message;
                EXPECT_EQ(r.lines, v.lines);
            } else {
                // For a malformed document only success and the start value are ruled out here;
                // which code a given fault gets is pinned down in the tests of the codes and
                // messages.
                EXPECT_NE(r.error, XML_DOCUMENT_PARSED);
                EXPECT_NE(r.error, XML_OK);
            }
        }
    }
    // The counts guard against an empty or one-sided corpus, with which the loop would pass
    // without having compared much.
    EXPECT_GT(good, 400u);
    EXPECT_GT(bad, 30u);
}

// Well-formed XML the parser leaves out on purpose: etree takes each of
// these, the parser refuses it with the code given.
TEST_F(Xml, OutsideTheSubsetEtreeAcceptsWhatTheParserRefuses)
{
    // Strings with NUL bytes carry an explicit length, as a plain literal would end at the first
    // one. The parent with a default name space gives a mismatch because tags are compared with
    // their name-space flag, and its close tag has none.
    struct Row {
        std::string doc;
        int code;
    } rows[] = {
        {"<!DOCTYPE a><a/>", XML_UNALLOWED_TAG},
        {"<a><![CDATA[x]]></a>", XML_UNALLOWED_TAG},
        {"<a>&quot;</a>", XML_ILLEGAL_ENCODING},
        {"<a>&apos;</a>", XML_ILLEGAL_ENCODING},
        {"<a>&#256;</a>", XML_ILLEGAL_ENCODING},
        {"<a>&#x20AC;</a>", XML_ILLEGAL_ENCODING},
        {"<a x=\"a/b\"/>", XML_UNEXPECTED_CHARACTER},
        {"<a xmlns:p=\"http://example.org/ns\"/>", XML_UNEXPECTED_CHARACTER},
        {"<a x=\"&amp;\"/>", XML_UNEXPECTED_CHARACTER},
        {"<a><b>1</b>tail</a>", XML_RFC_SYNTAX_ERROR},
        {"<a>text<b><c/></b></a>", XML_RFC_SYNTAX_ERROR},
        {"<a xmlns=\"urn:d\"><b/></a>", XML_CLOSE_TAG_MISMATCH},
        {std::string("\xff\xfe<\0a\0/\0>\0", 10), XML_UNSUPPORTED_ENCODING},
        {std::string("\xfe\xff\0<\0a\0/\0>", 10), XML_UNSUPPORTED_ENCODING},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", XML_ILLEGAL_CHARACTER},
    };
    // The documents travel as hex, one on a line, so that NUL and high bytes reach the script
    // intact. The answers are matched to the rows by position, hence the count check.
    std::string input;
    for (const Row &r : rows)
        input += xmltest::hex(r.doc) + "\n";
    std::vector<xmltest::View> views = xmltest::views(xmltest::script("view", input));
    ASSERT_EQ(views.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < views.size(); i++) {
        SCOPED_TRACE(rows[i].doc);
        EXPECT_TRUE(views[i].ok);
        EXPECT_EQ(finalError(rows[i].doc), rows[i].code);
    }
}

TEST_F(Xml, Utf8CheckAgreesWithPythonsStrictCodec)
{
    // Short runs of bytes, most of them high, in character data, attribute
    // values and comments.
    std::mt19937 rng(135);
    // The fixed rows sit at the borders: the smallest and largest forms of two, three and four
    // bytes, then overlong forms, surrogates, values past U+10FFFF, forms of five and six bytes,
    // bytes that UTF-8 does not use, lone continuation bytes and broken sequences.
    std::vector<std::string> seqs = {
        "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
        "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80",
        "\xfe", "\xff", "\x80", "\xbf", "\xe2\x82", "\xe2\x28\xa1", "\xed\x9f\xbf",
    };
    for (int i = 0; i < 3000; i++) {
        std::string s;
        int n = 1 + (int)(rng() % 6);
        for (int k = 0; k < n; k++) {
            // About one byte in four is a capital letter, the others lie in 0x80 to 0xFF. None can
            // be a bracket, a quote or an ampersand, so a refusal can only come from the UTF-8
            // check and not from the markup.
            unsigned b = rng() % 4 == 0 ? 'A' + rng() % 26 : 0x80 + rng() % 0x80;
            s += (char)b;
        }
        seqs.push_back(s);
    }
    std::string input;
    for (const std::string &s : seqs)
        input += xmltest::hex(s) + "\n";
    std::vector<std::string> verdicts;
    {
        std::istringstream in(xmltest::script("utf8", input));
        std::string l;
        while (std::getline(in, l))
            verdicts.push_back(l);
    }
    ASSERT_EQ(verdicts.size(), seqs.size());
    size_t valid = 0;
    for (size_t i = 0; i < seqs.size(); i++) {
        SCOPED_TRACE(xmltest::hex(seqs[i]));
        bool ok = verdicts[i] == "1";
        valid += ok;
        // The same bytes stand as text, attribute value, comment and part of an element name. The
        // last form shows that a valid high character is accepted in a name whatever kind of
        // character it is.
        for (const std::string &doc :
             {"<a>" + seqs[i] + "</a>", "<a v=\"" + seqs[i] + "\"/>", "<a><!--" + seqs[i] + "--></a>",
              "<a" + seqs[i] + "/>"}) {
            int rc = finalError(doc);
            EXPECT_EQ(rc == XML_DOCUMENT_PARSED, ok) << xmltest::hex(doc);
            if (!ok) {
                EXPECT_EQ(rc, XML_ILLEGAL_CHARACTER);
            }
        }
    }
    // Both verdicts must occur often enough, or the agreement with the codec would say little.
    EXPECT_GT(valid, 100u);
    EXPECT_GT(seqs.size() - valid, 100u);
}

// ---- error codes ----

TEST_F(Xml, OneRowPerErrorCode)
{
    // With tag set the scanner is passed and the tag record is null, otherwise it is the other way
    // round. Both objects are made in either case, so one cleanup serves both.
    auto scannerWithout = [](bool tag) {
        XMLRead *r = XMLReadCreate(nullptr, 0, nullptr);
        XMLScanner *s = XMLScannerCreate(r);
        XMLTag *t = XMLTagCreate(100, 100, 100, 100);
        int rc = XMLScannerScan(tag ? s : nullptr, tag ? nullptr : t);
        XMLTagDestroy(t);
        XMLScannerDestroy(s);
        XMLReadDestroy(r);
        return rc;
    };
    struct Row {
        int code;
        const char *text;
        std::function<int()> trigger;  // the code the layer gives, where it gives this one
    } rows[] = {
        {0, "OK", [] {
             // This parser has read nothing yet, so its error is still the start value 0 and not
             // the 7 of a running parser.
             xmltest::Source src;
             XMLParser *p = XMLParserCreate(4, 0, xmltest::Source::read, &src);
             int rc = XMLParserGetError(p);
             XMLParserDestroy(p);
             return rc;
         }},
        {1, "out of memory", nullptr},
        {2, "Document parsed", [] { return finalError("<a>1</a>"); }},
        {3, "Prolog parse error", [] { return finalError("<a"); }},
        {4, "Tag expected", [] { return finalError("x<a/>"); }},
        {5, "Stack overflow", [] { return finalError(repeat("<a>", 30) + "1" + repeat("</a>", 30)); }},
        {6, "Invalid XML document", [] { return finalError("<a/><b/>"); }},
        {7, "Parser ok", [] { return firstError("<a><b/></a>"); }},
        {8, "unsuppored character encoding", [] { return finalError(std::string("\xfe\xff\x00<", 4)); }},
        {9, "Unclosed root tag", [] { return finalError("<a><b/>"); }},
        {10, "More close than open tags found", [] { return finalError("</a>"); }},
        {11, "Close tag doesn't match last open tag", [] { return finalError("<a></b>"); }},
        {12, "XMLRfc Syntax error", [] { return finalError("<a/>x"); }},
        {13, "paramter parsed", [] { return firstError("<P>1</P>", XML_STATE_PARAMETER_ONLY); }},
        {14, "XML Read error", [] {
             xmltest::Source src;
             src.doc = "<a/>";
             // The very first read fails, and the parser reports that as its own code 14.
             src.failAt = 1;
             XMLParser *p = XMLParserCreate(4, 0, xmltest::Source::read, &src);
             XMLParserGetNextElement(p);
             int rc = XMLParserGetError(p);
             XMLParserDestroy(p);
             return rc;
         }},
        {15, "XML Scanner not initiated", [&] { return scannerWithout(false); }},
        {16, "XMLTag not initiated", [&] { return scannerWithout(true); }},
        {17, "Illegal character encoding", [] { return finalError("<a>&quot;</a>"); }},
        {18, "Illegal character for this encoding", [] { return finalError("<a>\xc0\xaf</a>"); }},
        {19, "Unexpexted XML Character", [] { return finalError("<1/>"); }},
        {20, "Unallowed RFC-XML Tag", [] { return finalError("<!DOCTYPE a><a/>"); }},
        {21, "End of XML Document", [] { return finalError("<a b"); }},
        {22, "wrong attribute", [] { return finalError("<a p:xmlns=\"u\"/>"); }},
        {23, "wrong xml declaration", [] { return finalError("<?xml version=\"1.0\"><a/>"); }},
        {24, "can't add abtype to cache", nullptr},
        {25, "function name found", nullptr},
        {26, "Can't find xtyp name", nullptr},
        {27, "unsupported parser state", [] { return firstError("<a/>", 99); }},
        {28, "can't find parameter", nullptr},
        {29, "can't map parameter", nullptr},
        {30, "no table", nullptr},
        {31, "can't insert table line", nullptr},
        {32, "invalid RFC Call systax", nullptr},
        {33, "invalid RFC table", nullptr},
        {34, "unsupported type", nullptr},
        {35, "can't decrement type cache level", nullptr},
        {36, "import error", nullptr},
        {37, "import TYPX error", nullptr},
        {38, "import TYPXSTRING error", nullptr},
        {39, "import TYPP error", nullptr},
        {40, "import string too small", nullptr},
        {41, "string convertion error", nullptr},
        {42, "impoting  BCD failed", nullptr},
        {43, "unsupported import type", nullptr},
        {44, "can't flush output buffer", nullptr},
        {45, "converting to network encoding failed", nullptr},
        {46, "converting X to network encoding failed", nullptr},
        {47, "unsupported export type", nullptr},
        {48, "converting C to network encoding failed", nullptr},
        {49, "converting CSTR to network encoding failed", nullptr},
        {50, "converting XSTR to network encoding failed", nullptr},
        {51, "converting a number to network encoding failed", nullptr},
        {52, "converting an integer to network encoding failed", nullptr},
        {53, "escaping of ABAP variable name failed", nullptr},
        {54, "can't send tag name", nullptr},
    };
    // The table needs a row for each code, and the check of the code against its index proves that
    // none is missing or doubled. A code added to the layer therefore needs a row here, with a
    // null trigger if the test has no way to cause it.
    ASSERT_EQ(sizeof rows / sizeof rows[0], (size_t)XML_ERROR_CODES);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.code);
        EXPECT_EQ(r.code, (int)i);
        EXPECT_STREQ(xml_error_codes[r.code], r.text);
        EXPECT_STREQ(xml_error_text(r.code), r.text);
        if (r.trigger) {
            EXPECT_EQ(r.trigger(), r.code);
        }
    }
    // The codes run from 0 to 54. The function takes numbers outside that range as well, while
    // indexing xml_error_codes with one would read outside the table.
    EXPECT_STREQ(xml_error_text(55), "Unknown error code!!!");
    EXPECT_STREQ(xml_error_text(-1), "Unknown error code!!!");
}

// The extended messages the scanner gives, by case.
TEST_F(Xml, ScannerMessagesNameTheFault)
{
    // The message tells apart faults that share a code. Some rows show fine points: a capital X in
    // a reference is not the hex mark and is refused as a decimal digit, and inside an attribute
    // value the other kind of quote is refused too.
    struct Row {
        std::string doc;
        int code;
        const char *message;
    } rows[] = {
        {"ab", XML_PROLOG_ERROR, "too few charachters in XML data stream"},
        {std::string("\xfe\xff\x00<\x00" "a", 6), XML_UNSUPPORTED_ENCODING, "big endian UTF-16 not supported jet"},
        {std::string("\xff\xfe<\x00" "a\x00", 6), XML_UNSUPPORTED_ENCODING, "little endian UTF-16 not supported jet"},
        {"<a>&quot;</a>", XML_ILLEGAL_ENCODING, "not a supported character entity"},
        {"<a>&ampx;</a>", XML_ILLEGAL_ENCODING, "not a supported character entity"},
        {"<a>&a b;</a>", XML_ILLEGAL_ENCODING, "not a name character for character entities"},
        {"<a>&#1a;</a>", XML_ILLEGAL_ENCODING, "not a digit for base 10 character reference"},
        {"<a>&#;</a>", XML_ILLEGAL_ENCODING, "not a digit for base 10 character reference"},
        {"<a>&#x1g;</a>", XML_ILLEGAL_ENCODING, "not a digit for base 16 character reference"},
        {"<a>&#X41;</a>", XML_ILLEGAL_ENCODING, "not a digit for base 10 character reference"},
        {"<a><?XmL x?></a>", XML_UNALLOWED_TAG, "XML prefix not allowed for PI tags"},
        {"<a><!ELEMENT a></a>", XML_UNALLOWED_TAG, "ELEMENT declarations are not supported"},
        {"<a><!ENTITY a></a>", XML_UNALLOWED_TAG, "ENTITY declarations are not supported"},
        {"<a><!ATTLIST a></a>", XML_UNALLOWED_TAG, "ATTLIST declarations are not supported"},
        {"<a><!NOTATION a></a>", XML_UNALLOWED_TAG, "NOTATION declarations are not supported"},
        {"<a><![INCLUDE[x]]></a>", XML_UNALLOWED_TAG, "conditional sections are not supported"},
        {"<a><!x></a>", XML_UNALLOWED_TAG, "unknown markup declaration after '<!'"},
        {"<a><-></a>", XML_UNALLOWED_TAG, "not a tag after '<'"},
        {"<a/ >", XML_UNEXPECTED_CHARACTER, "'/' not followed by '>'"},
        {"<a:b:c/>", XML_UNEXPECTED_CHARACTER, "second colon in a name"},
        {"<a: x='1'/>", XML_UNEXPECTED_CHARACTER, "empty local name after a colon"},
        {"<a x/>", XML_UNEXPECTED_CHARACTER, "'=' expected after an attribute name"},
        {"<a x=1/>", XML_UNEXPECTED_CHARACTER, "quote expected for an attribute value"},
        {"<a x=\"1 ", XML_END_OF_DOCUMENT, "XML document ends inside an attribute value"},
        {"<a x=\"1'/>", XML_UNEXPECTED_CHARACTER, "character not allowed in an attribute value"},
        {"<a x='1'y='2'/>", XML_UNEXPECTED_CHARACTER, "white space expected before an attribute"},
        {"<a></a x>", XML_UNEXPECTED_CHARACTER, "'>' expected to end a close tag"},
        {"<a><!-- c -</a>", XML_END_OF_DOCUMENT, "XML document ends inside a comment"},
        {"<a><?p x</a>", XML_END_OF_DOCUMENT, "XML document ends inside a processing instruction"},
        {"<?xml version='1' ?", XML_END_OF_DOCUMENT, "XML document ends inside the XML declaration"},
        {"<?xml version='1' ?<a/>", XML_WRONG_DECLARATION, "'?' not followed by '>' in the XML declaration"},
        {"<?xml version='1'/><a/>", XML_WRONG_DECLARATION, "XML declaration not ended by '?>'"},
        {"<a>", XML_UNCLOSED_ROOT, "XML document ends inside an element"},
        {"</a>", XML_MORE_CLOSE_THAN_OPEN, "end tag without a start tag"},
        {"<a></b>", XML_CLOSE_TAG_MISMATCH, "end tag of another element than the open one"},
        {" \n <!-- c --> ", XML_TAG_EXPECTED, "XML document without a root element"},
        {"x<a/>", XML_TAG_EXPECTED, "character data before the root element"},
        {"<a sendbits='x:2'/>", XML_UNEXPECTED_CHARACTER, "sendbits value is neither 0 nor 1"},
        {"<a sendbits='x:'/>", XML_UNEXPECTED_CHARACTER, "sendbits value is neither 0 nor 1"},
        {"<a>\xc0\xaf</a>", XML_ILLEGAL_CHARACTER, "overlong UTF-8 form"},
        {"<a>\xe0\x80\xaf</a>", XML_ILLEGAL_CHARACTER, "overlong UTF-8 form"},
        {"<a>\xed\xa0\x80</a>", XML_ILLEGAL_CHARACTER, "UTF-8 form of a surrogate"},
        {"<a>\xf4\x90\x80\x80</a>", XML_ILLEGAL_CHARACTER, "UTF-8 form beyond U+10FFFF"},
        {"<a>\xf8\x88\x80\x80\x80</a>", XML_ILLEGAL_CHARACTER, "5- and 6-byte UTF-8 forms are not allowed"},
        {"<a>\xfc\x84\x80\x80\x80\x80</a>", XML_ILLEGAL_CHARACTER, "5- and 6-byte UTF-8 forms are not allowed"},
        {"<a>\x80</a>", XML_ILLEGAL_CHARACTER, "not a UTF-8 lead byte"},
        {"<a>\xe2\x28\xa1</a>", XML_ILLEGAL_CHARACTER, "not a UTF-8 continuation byte"},
        {"<a>x\xe2\x82", XML_ILLEGAL_CHARACTER, "truncated UTF-8 sequence"},
        {std::string("<a>\0</a>", 8), XML_ILLEGAL_CHARACTER, "NUL character"},
        {"<a><b>1</b>x</a>", XML_RFC_SYNTAX_ERROR, "no charater data allowed after close tag"},
        {"<a><b/>x</a>", XML_RFC_SYNTAX_ERROR, "no charater data allowed after single tag"},
        {"<a>x<b><c/></b></a>", XML_RFC_SYNTAX_ERROR, "no charater data allowed after open tag"},
        {"<a/><!--c-->x", XML_RFC_SYNTAX_ERROR, "unexpected character data"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(xmltest::hex(r.doc));
        xmltest::Run run = parse(r.doc);
        EXPECT_EQ(run.error, r.code);
        EXPECT_EQ(run.message, r.message);
    }
}

// ---- the parser's behaviour ----

TEST_F(Xml, ElementsComeBackWithTheirNestingState)
{
    xmltest::Source src;
    src.doc = "<?xml version=\"1.0\"?>\n<A>5</A>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    // The declaration and the line break behind it are passed over. The element comes back as
    // simple and with its text, because the parser reads on to the close tag before it returns;
    // that close tag is then not reported by itself.
    XMLTag *t = XMLParserGetNextElement(p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->state, XML_SIMPLE_ELEMENT);
    EXPECT_EQ(xmltest::nameOf(t), "A");
    EXPECT_EQ(xmltest::dataOf(t), "5");
    EXPECT_EQ(XMLParserGetError(p), XML_PARSER_OK);
    // Null is given at the good end as well as on an error, so a caller must look at the error
    // code to know which it was.
    EXPECT_EQ(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetError(p), XML_DOCUMENT_PARSED);
    // Finished is finished.
    EXPECT_EQ(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetError(p), XML_DOCUMENT_PARSED);

    // The same parser for another document.
    xmltest::Source src2;
    src2.doc = "<r><x a='1'>t</x><y/></r>";
    // The reset takes the new source and clears both the finished state and the message.
    XMLParserReset(p, &src2);
    EXPECT_STREQ(XMLParserGetMessage(p), "no extended error message");
    // An empty element such as y counts as simple, so only r, which has children, comes back
    // twice, once open and once closed.
    struct Want {
        const char *name;
        int state;
    } want[] = {{"r", XML_OPEN_ELEMENT}, {"x", XML_SIMPLE_ELEMENT}, {"y", XML_SIMPLE_ELEMENT}, {"r", XML_CLOSE_ELEMENT}};
    for (const Want &w : want) {
        t = XMLParserGetNextElement(p);
        ASSERT_NE(t, nullptr) << XMLParserGetMessage(p);
        EXPECT_EQ(XMLTagCmpName(t, w.name), 0);
        EXPECT_EQ(t->state, w.state);
        EXPECT_EQ(XMLParserGetLastElement(p), t);
    }
    EXPECT_EQ(XMLParserEndCheck(p), 1);
    XMLParserDestroy(p);
}

TEST_F(Xml, CharacterReferencesAddOneByteAndNeverOverflow)
{
    struct Row {
        // A reference yields one byte with its value, not the UTF-8 form: 233 gives the single
        // byte E9. Leading zeros may be as many as they like, but the value must lie in 1 to 255.
        // A check made only after the value had wrapped round at 32 bits would let 2^32 + 65
        // through as A.
        std::string ref;
        int code;
        std::string data;
    } rows[] = {
        {"&#233;", XML_DOCUMENT_PARSED, "\xe9"},
        {"&#xE9;", XML_DOCUMENT_PARSED, "\xe9"},
        {"&#255;", XML_DOCUMENT_PARSED, "\xff"},
        {"&#1;", XML_DOCUMENT_PARSED, "\x01"},
        {"&#000000000000000000000000000065;", XML_DOCUMENT_PARSED, "A"},
        {"&#x00000000000000000000000000041;", XML_DOCUMENT_PARSED, "A"},
        {"&amp;&lt;&gt;", XML_DOCUMENT_PARSED, "&<>"},
        // No NUL can be planted, and nothing past one byte is cut to fit.
        {"&#0;", XML_ILLEGAL_ENCODING, ""},
        {"&#x0;", XML_ILLEGAL_ENCODING, ""},
        {"&#0000;", XML_ILLEGAL_ENCODING, ""},
        {"&#256;", XML_ILLEGAL_ENCODING, ""},
        {"&#x100;", XML_ILLEGAL_ENCODING, ""},
        {"&#4294967296;", XML_ILLEGAL_ENCODING, ""},
        {"&#4294967552;", XML_ILLEGAL_ENCODING, ""},  // 2^32 + 256: low bits 0
        {"&#4294967361;", XML_ILLEGAL_ENCODING, ""},  // 2^32 + 65: low bits 'A'
        {"&#x10000000041;", XML_ILLEGAL_ENCODING, ""},
        {"&#" + repeat("9", 100000) + ";", XML_ILLEGAL_ENCODING, ""},
        {"&#x" + repeat("f", 100000) + ";", XML_ILLEGAL_ENCODING, ""},
        {"&#" + repeat("0", 100000) + "66;", XML_DOCUMENT_PARSED, "B"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ref.substr(0, 40));
        xmltest::Source src;
        src.doc = "<a>" + r.ref + "</a>";
        // Chunks of five bytes cut the longer references apart, so the value has to survive from
        // one chunk to the next.
        src.chunk = 5;
        XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
        XMLTag *t = XMLParserGetNextElement(p);
        if (r.code == XML_DOCUMENT_PARSED) {
            ASSERT_NE(t, nullptr) << XMLParserGetMessage(p);
            size_t n;
            const char *d = XMLTagGetData(t, &n);
            EXPECT_EQ(std::string(d, n), r.data);
            EXPECT_EQ(XMLParserEndCheck(p), 1);
        } else {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(XMLParserGetError(p), r.code);
        }
        XMLParserDestroy(p);
    }
}

TEST_F(Xml, LimitsAreHeldAndDocumentsOverThemRefused)
{
    // Names: 660 bytes with prefix and colon, not one more.
    std::string name660 = "p:" + repeat("n", 658);
    // Prefix and colon take 2 bytes, so 658 and 659 letters make 660 and 661. The same limit is
    // tried below on an attribute name and on the name in a close tag.
    std::string name661 = "p:" + repeat("n", 659);
    EXPECT_EQ(finalError("<" + name660 + " xmlns:p='u'/>"), XML_DOCUMENT_PARSED);
    xmltest::Run r = parse("<" + name661 + "/>");
    EXPECT_EQ(r.error, XML_INVALID_DOCUMENT);
    EXPECT_EQ(r.message, "name over 660 bytes");
    EXPECT_EQ(finalError("<a " + repeat("x", 661) + "='1'/>"), XML_INVALID_DOCUMENT);
    EXPECT_EQ(finalError("<a></" + repeat("x", 661) + ">"), XML_INVALID_DOCUMENT);

    // Attributes and name-space definitions of one tag: 64 in all.
    auto attrs = [](size_t n, size_t ns) {
        // The running number keeps the names distinct. Both kinds count toward one limit: 40 + 24
        // = 64 passes, 40 + 25 = 65 does not.
        std::string s = "<a";
        for (size_t i = 0; i < n; i++)
            s += " a" + std::to_string(i) + "='v'";
        for (size_t i = 0; i < ns; i++)
            s += " xmlns:p" + std::to_string(i) + "='u'";
        return s + "/>";
    };
    EXPECT_EQ(finalError(attrs(64, 0)), XML_DOCUMENT_PARSED);
    EXPECT_EQ(finalError(attrs(40, 24)), XML_DOCUMENT_PARSED);
    r = parse(attrs(65, 0));
    EXPECT_EQ(r.error, XML_INVALID_DOCUMENT);
    EXPECT_EQ(r.message, "more than 64 attributes in a tag");
    EXPECT_EQ(finalError(attrs(40, 25)), XML_INVALID_DOCUMENT);

    // Tag text: 64 KiB between '<' and '>'.
    std::string head = "<a v='";
    // Five bytes before the value and the quote behind it make 6, which leaves 65530 for the
    // value; the slash of the empty tag is not counted. One more v gives 65537 and is refused.
    std::string fits = head + repeat("v", 65536 - 6) + "'/>";  // "a v='" + value + "'" = 65536
    EXPECT_EQ(finalError(fits), XML_DOCUMENT_PARSED);
    r = parse(head + repeat("v", 65536 - 5) + "'/>");
    EXPECT_EQ(r.error, XML_INVALID_DOCUMENT);
    EXPECT_EQ(r.message, "tag over 65536 bytes");

    // Character data of one element: 8 MiB.
    std::string data(XML_MAX_TEXT, 'd');
    // The text comes in many chunks of 65536 bytes, so the limit has to be held over their sum and
    // not for each chunk.
    EXPECT_EQ(parse("<a>" + data + "</a>", 65536).error, XML_DOCUMENT_PARSED);
    r = parse("<a>" + data + "e</a>", 65536);
    EXPECT_EQ(r.error, XML_INVALID_DOCUMENT);
    EXPECT_EQ(r.message, "character data over 8388608 bytes");

    // The document: 16 MiB from the reader, in whatever chunks.
    std::string half(XML_MAX_DOCUMENT / 2 - 100, ' ');
    // Each run of spaces is 100 bytes under the limit for character data, so only the document
    // limit can be hit. It has to be white space, as other text behind the b element is a syntax
    // error. This makes 16777027 bytes, and 189 more spaces behind the root bring it to 16777216
    // exactly.
    std::string doc = "<a>" + half + "<b/>" + half + "</a>";
    doc += std::string(XML_MAX_DOCUMENT - doc.size(), ' ');
    EXPECT_EQ(parse(doc, 1 << 20).error, XML_DOCUMENT_PARSED);
    r = parse(doc + " ", 1 << 20);
    EXPECT_EQ(r.error, XML_INVALID_DOCUMENT);
    EXPECT_EQ(r.message, "XML document over 16777216 bytes");
    // The document in a single chunk is refused as well, so the limit also holds inside the first
    // read.
    r = parse(doc + " ", 0);
    EXPECT_EQ(r.error, XML_INVALID_DOCUMENT);
}

TEST_F(Xml, NestingIsBoundedByTheStackNotByRecursion)
{
    // Far deeper than any stack the parser is made with: refused, no crash.
    EXPECT_EQ(finalError(repeat("<a>", 200000)), XML_STACK_OVERFLOW);
    EXPECT_EQ(finalError(repeat("<a>", 200000), XML_MAX_DEPTH), XML_STACK_OVERFLOW);
    // As deep as the stack allows: parsed.
    std::string deep = repeat("<a>", XML_MAX_DEPTH - 1) + "<b/>" + repeat("</a>", XML_MAX_DEPTH - 1);
    // The b element stands on the last level, behind XML_MAX_DEPTH - 1 open ones. It is an empty
    // tag, so nothing has to be read ahead and no further level is needed; with one level less it
    // no longer fits.
    EXPECT_EQ(finalError(deep, XML_MAX_DEPTH), XML_DOCUMENT_PARSED);
    EXPECT_EQ(finalError(deep, XML_MAX_DEPTH - 1), XML_STACK_OVERFLOW);
    // A simple element needs the level behind it for its look-ahead.
    EXPECT_EQ(finalError(repeat("<a>", 2) + "1" + repeat("</a>", 2), 3), XML_DOCUMENT_PARSED);
    // Three open elements fill the stack of 3, and the innermost has text, so the look-ahead for
    // its close tag would need a fourth level. Two elements with text just fit above.
    EXPECT_EQ(finalError(repeat("<a>", 3) + "1" + repeat("</a>", 3), 3), XML_STACK_OVERFLOW);
    // A parser can't be made deeper than the limit.
    EXPECT_EQ(XMLParserCreate(XML_MAX_DEPTH + 1, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(XMLParserCreate(0, 0, nullptr, nullptr), nullptr);
    // Many comments, processing instructions and siblings in a row.
    std::string wide = "<a>" + repeat("<!--c--><?p d?><b/>", 100000) + "</a>";
    // The nesting stays at two levels and the document at about 1.9 million bytes, so no limit is
    // near. A stack level lost for each sibling or comment would soon show as an overflow.
    EXPECT_EQ(finalError(wide), XML_DOCUMENT_PARSED);
}

TEST_F(Xml, DocumentTextIsNeverAFormat)
{
    // Level 3 makes the parser trace the text it reads. Used as a format, that text would let %n
    // write to memory and %s read arguments that are not there; it has to show up in the trace
    // unchanged.
    devTrace(3);
    std::string doc = "<a><b x='y'>%s%n%p%x%99999999s</b><c>%n</c></a>";
    EXPECT_EQ(finalError(doc), XML_DOCUMENT_PARSED);
    std::string t = trace();
    EXPECT_NE(t.find("XMLRFC> "), std::string::npos) << t;
    EXPECT_NE(t.find(">%s%n%p%x%99999999s<"), std::string::npos) << t;
    EXPECT_NE(t.find(">%n<"), std::string::npos) << t;

    char out[32];
    // Width 10 leaves six blanks before the four characters, which come out as they are although
    // they look like a format.
    EXPECT_EQ(xmlsprintf(out, sizeof out, 10, "R", "%s", "%n%s"), 10);
    EXPECT_STREQ(out, "      %n%s");
}

TEST_F(Xml, ParameterStatesClassifyParametersAndValues)
{
    xmltest::Source src;
    src.doc = "<W><P><F1>1</F1><S><G>2</G></S></P><Q>3</Q></W>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    XMLTag *t = XMLParserGetNextElement(p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rfctype, XML_RFC_OTHER);
    // The state changes only after W has been read; set earlier, W itself would be taken as the
    // parameter. From here on a child of W is a parameter and what lies inside that child is a
    // value.
    XMLParserSetStateParameterOnly(p);
    EXPECT_EQ(XMLParserGetState(p), XML_STATE_PARAMETER_ONLY);
    // The code for a parsed parameter comes when a parameter is complete: with the close tag of P,
    // which is itself classed as a value, and at once for the simple Q. Both times the state is
    // back at parameter only, ready for the next one. The close tag of W ends the parameters.
    struct Want {
        const char *name;
        int state, rfctype, parserstate, error;
    } want[] = {
        {"P", XML_OPEN_ELEMENT, XML_RFC_PARAMETER, XML_STATE_IN_PARAMETER, XML_PARSER_OK},
        {"F1", XML_SIMPLE_ELEMENT, XML_RFC_VALUE, XML_STATE_IN_PARAMETER, XML_PARSER_OK},
        {"S", XML_OPEN_ELEMENT, XML_RFC_VALUE, XML_STATE_IN_PARAMETER, XML_PARSER_OK},
        {"G", XML_SIMPLE_ELEMENT, XML_RFC_VALUE, XML_STATE_IN_PARAMETER, XML_PARSER_OK},
        {"S", XML_CLOSE_ELEMENT, XML_RFC_VALUE, XML_STATE_IN_PARAMETER, XML_PARSER_OK},
        {"P", XML_CLOSE_ELEMENT, XML_RFC_VALUE, XML_STATE_PARAMETER_ONLY, XML_PARAMETER_PARSED},
        {"Q", XML_SIMPLE_ELEMENT, XML_RFC_PARAMETER, XML_STATE_PARAMETER_ONLY, XML_PARAMETER_PARSED},
        {"W", XML_CLOSE_ELEMENT, XML_RFC_OTHER, XML_STATE_AFTER_PARAMETER, XML_PARSER_OK},
    };
    for (const Want &w : want) {
        SCOPED_TRACE(w.name);
        t = XMLParserGetNextElement(p);
        ASSERT_NE(t, nullptr) << XMLParserGetMessage(p);
        EXPECT_EQ(XMLTagCmpName(t, w.name), 0);
        EXPECT_EQ(t->state, w.state);
        EXPECT_EQ(t->rfctype, w.rfctype);
        EXPECT_EQ(XMLParserGetState(p), w.parserstate);
        EXPECT_EQ(XMLParserGetError(p), w.error);
    }
    EXPECT_EQ(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetError(p), XML_DOCUMENT_PARSED);
    XMLParserDestroy(p);
}

TEST_F(Xml, RfcTagNamesAndUnknownTags)
{
    // The names are matched in full and with regard to case: Envelope is known, envelope is not,
    // and SAP-RFCX is not taken for SAP-RFC. A name outside the list gets 2048.
    struct Row {
        const char *name;
        int rfctype;
    } rows[] = {{"SAP-RFC", 1}, {"Envelope", 1}, {"call", 2}, {"Body", 2}, {"return", 4}, {"header", 64},
                {"Header", 64}, {"response", 1024}, {"request", 1024}, {"exception", 1024}, {"keys", 1024},
                {"CALL", 2048}, {"envelope", 2048}, {"Return", 2048}, {"x", 2048}, {"SAP-RFCX", 2048}};
    for (const Row &r : rows)
        EXPECT_EQ(UTF8_isResTag(r.name, strlen(r.name)), r.rfctype) << r.name;

    xmltest::Source src;
    src.doc = "<env:Envelope xmlns:env='urn:e'><env:Header><x>1</x><y><z/></y></env:Header>"
              "<env:Body><call><request/><keys>k</keys><FOO>1</FOO></call></env:Body></env:Envelope>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    // Elements of known classes are passed on the way, whatever their prefix. The header is
    // skipped with its content, otherwise x inside it would be found first. The search then goes
    // through Body, call, request and keys to FOO.
    XMLTag *t = XMLParserFindUnknownTag(p);
    ASSERT_NE(t, nullptr) << XMLParserGetMessage(p);
    EXPECT_EQ(XMLTagCmpName(t, "FOO"), 0);
    EXPECT_EQ(t->rfctype, XML_RFC_OTHER);
    XMLParserDestroy(p);

    // An element of another class (return) ends the search.
    src = xmltest::Source();
    src.doc = "<SAP-RFC><return>1</return><FOO/></SAP-RFC>";
    p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    // Null does not mean that the document has ended: the search stopped at return, which a caller
    // can still get as the last element.
    EXPECT_EQ(XMLParserFindUnknownTag(p), nullptr);
    EXPECT_EQ(XMLTagCmpName(XMLParserGetLastElement(p), "return"), 0);
    XMLParserDestroy(p);
}

TEST_F(Xml, SkipElementReadsToTheEndOfTheCurrentOne)
{
    xmltest::Source src;
    src.doc = "<r><a><b><c>1</c></b><a/></a><n>2</n></r>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);  // r
    XMLTag *a = XMLParserGetNextElement(p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(XMLTagCmpName(a, "a"), 0);
    // The inner empty element is also named a, but the skip goes by nesting and not by name: it
    // ends at the close tag of the outer one and hands that back.
    XMLTag *end = XMLParserSkipElement(p);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->state, XML_CLOSE_ELEMENT);
    EXPECT_EQ(XMLTagCmpName(end, "a"), 0);
    XMLTag *n = XMLParserGetNextElement(p);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(XMLTagCmpName(n, "n"), 0);
    // Nothing to skip after a simple element.
    EXPECT_EQ(XMLParserSkipElement(p), n);
    EXPECT_EQ(XMLParserEndCheck(p), 1);
    XMLParserDestroy(p);
}

TEST_F(Xml, NameSpacesAreFoundFromTheInnermostOpenElementOut)
{
    xmltest::Source src;
    src.doc = "<p:a xmlns:p='urn:1' xmlns='urn:d0'/>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    XMLTag *t = XMLParserGetNextElement(p);
    ASSERT_NE(t, nullptr);
    size_t n;
    EXPECT_EQ(xmltest::nsOf(t), "p");
    EXPECT_EQ(xmltest::nsDefOf(t, "p"), "urn:1");
    EXPECT_EQ(xmltest::nsDefOf(t, ""), "urn:d0");
    EXPECT_EQ(XMLTagGetNsDef(t, "q", 1, &n), nullptr);
    XMLParserDestroy(p);

    src = xmltest::Source();
    src.doc = "<p:a xmlns:p='urn:1'><q:b xmlns:q='urn:2' xmlns:p='urn:3'><p:c>1</p:c></q:b><p:d/></p:a>";
    p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    XMLParserGetNextElement(p);                  // a
    XMLParserGetNextElement(p);                  // b
    t = XMLParserGetNextElement(p);              // c
    ASSERT_NE(t, nullptr);
    // While c is the current element, a and b are still open. The search starts at the innermost,
    // so the definition of p in b hides the one in a, and q comes from b.
    EXPECT_EQ(xmltest::findNs(p, "p"), "urn:3");  // the inner definition wins
    EXPECT_EQ(xmltest::findNs(p, "q"), "urn:2");
    EXPECT_EQ(xmltest::findNs(p, ""), "(null)");
    XMLParserGetNextElement(p);                  // </q:b>
    t = XMLParserGetNextElement(p);              // d
    ASSERT_NE(t, nullptr);
    // With the close tag of b its definitions are gone: q is unknown again and p has the value
    // from a.
    EXPECT_EQ(xmltest::findNs(p, "q"), "(null)");
    EXPECT_EQ(xmltest::findNs(p, "p"), "urn:1");
    XMLParserDestroy(p);
}

TEST_F(Xml, SeveralRootsOnlyWhenAskedFor)
{
    xmltest::Source src;
    src.doc = "<a>1</a>\n<b/><c><d/></c>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetError(p), XML_INVALID_DOCUMENT);
    EXPECT_STREQ(XMLParserGetMessage(p), "more than one root element");
    // The error stays until the parser is reset.
    EXPECT_EQ(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserGetError(p), XML_INVALID_DOCUMENT);

    // The parser's reset does not rewind the source, so the position is set back by hand. The five
    // elements counted below are a, b, c open, d and c closed.
    src.pos = 0;
    XMLParserReset(p, &src);
    XMLParserMultiCalls(p, 1);
    int n = 0;
    while (XMLParserGetNextElement(p) != nullptr)
        n++;
    EXPECT_EQ(n, 5);
    EXPECT_EQ(XMLParserGetError(p), XML_DOCUMENT_PARSED);
    XMLParserDestroy(p);
}

TEST_F(Xml, TagsCompareByNameSpaceFlagPrefixAndName)
{
    // One tag is scanned without a parser. Source, reader and scanner are gone when this returns,
    // and the tags are compared only afterwards, so a tag record must keep its own copy of the
    // text.
    auto tagOf = [](const std::string &doc, XMLTag *into) {
        xmltest::Source src;
        src.doc = doc;
        XMLRead *r = XMLReadCreate(&src, 0, xmltest::Source::read);
        XMLScanner *s = XMLScannerCreate(r);
        int rc = XMLScannerScan(s, into);
        XMLScannerDestroy(s);
        XMLReadDestroy(r);
        return rc;
    };
    XMLTag *a = XMLTagCreate(100, 100, 100, 100), *b = XMLTagCreate(100, 100, 100, 100);
    // A result of 0 means that the two tags belong together, -1 that they do not. Attributes and
    // definitions with a prefix play no part, but a default name space on one side makes the tags
    // differ, and so does a prefix on one side only.
    struct Row {
        const char *x, *y;
        int cmp;
    } rows[] = {
        {"<a>", "</a>", 0},       {"<p:a>", "</p:a>", 0},     {"<p:a>", "</q:a>", -1},
        {"<p:a>", "</a>", -1},    {"<a>", "</b>", -1},        {"<a x='1'>", "</a >", 0},
        {"<a xmlns='u'>", "</a>", -1}, {"<a xmlns:p='u'>", "</a>", 0}, {"<ab>", "</a>", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.x) + r.y);
        XMLTagReset(a);
        XMLTagReset(b);
        ASSERT_EQ(tagOf(r.x, a), 0);
        ASSERT_EQ(tagOf(r.y, b), 0);
        EXPECT_EQ(XMLTagCmpTags(a, b), r.cmp);
    }
    // The same record on both sides counts as no match, just like a null one.
    EXPECT_EQ(XMLTagCmpTags(a, a), -1);
    EXPECT_EQ(XMLTagCmpTags(a, nullptr), -1);
    XMLTagDestroy(a);
    XMLTagDestroy(b);
}

TEST_F(Xml, TagRecordsHoldTheRawTextAndTheReservedAttributes)
{
    xmltest::Source src;
    src.doc = "<P1 returns='r:x' sendbits=\"b:0\" k = 'v w' xmlns:n='urn:n' />";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    XMLTag *t = XMLParserGetNextElement(p);
    ASSERT_NE(t, nullptr) << XMLParserGetMessage(p);
    size_t n;
    // The text is what stands between the brackets without the slash, blanks and quotes included.
    // The returns attribute and the name-space definition are kept apart, so only sendbits and k
    // are counted, and k has index 1.
    EXPECT_EQ(xmltest::textOf(t), "P1 returns='r:x' sendbits=\"b:0\" k = 'v w' xmlns:n='urn:n' ");
    ASSERT_EQ(XMLTagGetAttributeCount(t), 2u);
    EXPECT_EQ(xmltest::attrName(t, 0), "sendbits");
    EXPECT_EQ(xmltest::attrValue(t, 0), "b:0");
    EXPECT_EQ(xmltest::attrName(t, 1), "k");
    EXPECT_EQ(xmltest::attrValue(t, 1), "v w");
    EXPECT_EQ(XMLTagGetAttributeName(t, 2, &n), nullptr);
    EXPECT_EQ(t->sendbitsindex, 0);
    EXPECT_EQ(t->sendbits, 0);
    ASSERT_TRUE(t->hasreturns);
    // The value is kept as an offset and a length into the text buffer rather than as a pointer,
    // so it stays right when the buffer moves while growing.
    EXPECT_EQ(std::string(XMLBufferGetBase(t->text) + t->returns.value, t->returns.valuelen), "r:x");
    XMLParserDestroy(p);

    // Both values without a colon give 1, abc as well as 1 itself. With a colon, what follows the
    // first one decides: x:0 gives 0, and a:1:0 gives 1, where the last colon would have led to 0.
    struct Bits {
        const char *value;
        int bit;
    } bits[] = {{"1", 1}, {"abc", 1}, {"x:1", 1}, {"x:0", 0}, {":0", 0}, {"a:1:0", 1}};
    for (const Bits &b : bits) {
        src = xmltest::Source();
        src.doc = std::string("<a sendbits='") + b.value + "'/>";
        p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
        t = XMLParserGetNextElement(p);
        ASSERT_NE(t, nullptr) << b.value;
        EXPECT_EQ(t->sendbits, b.bit) << b.value;
        XMLParserDestroy(p);
    }
}

TEST_F(Xml, TypeNames)
{
    // One number means different things in the three lists. Tag types and RFC types are single
    // bits, with the sums 16383 and 2047 standing for a mixture, while variable types are counted
    // from 0 to 2. A number without a name gets the unknown text of its list.
    struct Row {
        int value;
        const char *tagtype, *rfctype, *vartype;
    } rows[] = {
        {0, "init", "Unknown tag!!!", "SIMPLE VAR"},
        {1, "OPEN", "SAP RFC", "BEGIN STRUCT"},
        {2, "SINGLE", "RFC Call", "BEGIN END"},
        {3, "UNKNOWN", "Unknown tag!!!", "UNKNOWN TYPE"},
        {4, "COMMENT", "Unknown tag!!!", "UNKNOWN TYPE"},
        {8, "CLOSE", "Unknown tag!!!", "UNKNOWN TYPE"},
        {16, "CDATA", "Unknown tag!!!", "UNKNOWN TYPE"},
        {32, "CONDITION", "Unknown tag!!!", "UNKNOWN TYPE"},
        {64, "ENTITY", "RFC Header", "UNKNOWN TYPE"},
        {128, "ELEMENT", "RFC Function", "UNKNOWN TYPE"},
        {256, "ATTRIBUTE LIST", "RFC Parameter", "UNKNOWN TYPE"},
        {512, "NOTATION", "RFC Value", "UNKNOWN TYPE"},
        {1024, "DOCTYPE", "Unknown tag!!!", "UNKNOWN TYPE"},
        {2047, "UNKNOWN", "Mixed!!!", "UNKNOWN TYPE"},
        {2048, "PI", "Unknown tag!!!", "UNKNOWN TYPE"},
        {4096, "DECLARATION", "Unknown tag!!!", "UNKNOWN TYPE"},
        {8192, "PCDATA", "Unknown tag!!!", "UNKNOWN TYPE"},
        {16383, "MIXED TAG !!", "Unknown tag!!!", "UNKNOWN TYPE"},
        {16384, "UNKNOWN", "Unknown tag!!!", "UNKNOWN TYPE"},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(XMLTagTagTypeName(r.value), r.tagtype) << r.value;
        EXPECT_STREQ(XMLTagRfcTypeName(r.value), r.rfctype) << r.value;
        EXPECT_STREQ(XMLTagVarTypeName(r.value), r.vartype) << r.value;
    }
    EXPECT_STREQ(XMLTagTagType(nullptr), "Tag not initialized");

    // The position in this array is the type number, so the order is part of the check and a new
    // type has to go in at its number.
    const char *abap[] = {"XMLCHAR",    "XMLDATE",    "XMLBCD",     "XMLTIME",
                          "XMLBYTE",    "XMLTABLE",   "XMLDIGITS",  "XMLFLOAT",
                          "XMLINT",     "XMLINT2",    "XMLINT1",    "XMLWIDECHAR",
                          "XMLDATE1",   "XMLDATE2",   "XMLFLAT_STRUCTURE", "XMLNESTED_STRUCTURE",
                          "XMLREFERENCE", "XMLOBJECT1", "XMLOBJECT2", "XMLCSTRING",
                          "XMLXSTRING", "XMLFREF",    "XMLIREF"};
    for (int i = 0; i < 23; i++)
        EXPECT_STREQ(xml_abap_type_name(i), abap[i]);
    EXPECT_STREQ(xml_abap_type_name(23), "unknown");
    EXPECT_STREQ(xml_abap_type_name(-1), "unknown");
    EXPECT_STREQ(xml_pcdata_type_name(0), "XML_PCDATA_INIT");
    EXPECT_STREQ(xml_pcdata_type_name(1), "XML_SPACES");
    EXPECT_STREQ(xml_pcdata_type_name(2), "XML_NORMAL_PCDATA");
    EXPECT_STREQ(xml_pcdata_type_name(3), "PCData type unknown");
}

// ---- snapshots ----

TEST_F(Xml, SnapshotStepsBackWithinAChunkAndAcrossChunks)
{
    for (size_t chunk : {0, 4}) {
        SCOPED_TRACE(chunk);
        xmltest::Source src;
        src.doc = "<r><a><b x='1' xmlns:p='urn:p'>1</b><c>2</c></a><p:d xmlns:p='urn:q' y='2'/></r>";
        src.chunk = chunk;
        XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
        // A snapshot can be taken without a save function, so null is passed for it. The restore
        // function is needed with small chunks, where the source itself has to go back.
        XMLReadSetSaveRestoreFunction(p->reader, nullptr, xmltest::Source::restore);
        ASSERT_NE(XMLParserGetNextElement(p), nullptr);  // r
        ASSERT_NE(XMLParserGetNextElement(p), nullptr);  // a, with b read ahead
        XMLParserSnapshot snap;
        ASSERT_EQ(XMLParserSave(p, &snap), 0);
        std::vector<std::string> first, again;
        // The first pass reads to the end before the restore, so the parser has to come back even
        // from its finished state. With chunk size 0 only the place within the one chunk goes
        // back; with 4 the chunks since the snapshot are read again.
        for (std::vector<std::string> *seq : {&first, &again}) {
            if (seq == &again) {
                ASSERT_EQ(XMLParserRestore(p, &snap), 0);
            }
            XMLTag *t;
            while ((t = XMLParserGetNextElement(p)) != nullptr) {
                size_t n, d;
                const char *name = XMLTagGetName(t, &n);
                const char *data = XMLTagGetData(t, &d);
                // An entry holds the state, the prefix, the name and, for a simple element, the
                // text. A leading 0 is a simple element and 2 a close tag, so 0:b=1 x=1 is the
                // element b with text 1 and an attribute x.
                std::string e = std::to_string(t->state) + xmltest::nsOf(t) + ":" + std::string(name, n) +
                                (t->state == XML_SIMPLE_ELEMENT ? "=" + std::string(data, d) : "");
                for (size_t i = 0; i < XMLTagGetAttributeCount(t); i++)
                    e += " " + xmltest::attrName(t, i) + "=" + xmltest::attrValue(t, i);
                if (t->nnsdefs > 0)
                    e += " p->" + xmltest::nsDefOf(t, "p");
                seq->push_back(e);
            }
            EXPECT_EQ(XMLParserGetError(p), XML_DOCUMENT_PARSED);
        }
        // Both passes are compared with a written list and not only with each other, so a fault
        // common to both would show. It starts with b, which was already read ahead when the
        // snapshot was taken and must come back with its attribute, text and name-space
        // definition.
        std::vector<std::string> want = {"0:b=1 x=1 p->urn:p", "0:c=2", "2:a", "0p:d= y=2 p->urn:q", "2:r"};
        EXPECT_EQ(first, want);
        EXPECT_EQ(again, want);
        XMLParserDestroy(p);
    }
}

TEST_F(Xml, SnapshotRefusesWhatItCannotHold)
{
    xmltest::Source src;
    src.doc = "<a><b><c><d><e><f>1</f></e></d></c></b></a>";
    src.chunk = 3;
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    XMLParserSnapshot snap;
    // Four returned elements and the one read ahead make five levels, which a snapshot still
    // holds. The next call brings a sixth, and the save then reports 1 rather than leave a level
    // out.
    for (int i = 0; i < 4; i++)
        ASSERT_NE(XMLParserGetNextElement(p), nullptr);  // a b c d, e read ahead
    EXPECT_EQ(XMLParserSave(p, &snap), 0);
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);      // e, f read ahead: six levels
    EXPECT_EQ(XMLParserSave(p, &snap), 1);
    XMLParserDestroy(p);

    src = xmltest::Source();
    src.doc = "<a><b>" + repeat("x", 200) + "</b></a>";
    p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    // The nesting is small here, but the text read ahead with b is more than a snapshot takes, so
    // the save is refused for its size.
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);      // a, b with 200 bytes read ahead
    EXPECT_EQ(XMLParserSave(p, &snap), 1);
    XMLParserDestroy(p);

    src = xmltest::Source();
    src.doc = "<a><b>1</b><c>2</c></a>";
    src.chunk = 2;
    // Without a restore function nothing read since can be put back.
    p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);
    // Saving works without a restore function. The failure comes only on the way back, once chunks
    // of two bytes have been read since and cannot be fetched again.
    ASSERT_EQ(XMLParserSave(p, &snap), 0);
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);
    EXPECT_EQ(XMLParserRestore(p, &snap), 1);
    XMLParserDestroy(p);
}

TEST_F(Xml, DumpsTraceTheParserAndItsTags)
{
    devTrace(2);
    xmltest::Source src;
    src.doc = "<p:a xmlns:p='urn:1' k='v'><b>1</b></p:a>";
    XMLParser *p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    ASSERT_NE(XMLParserGetNextElement(p), nullptr);
    XMLParserDump(p, 1);
    std::string t = trace();
    EXPECT_NE(t.find("XMLRFC> TAG: OPEN / BEGIN STRUCT / Unknown tag!!!  NS >p< NAME >a<\n"), std::string::npos) << t;
    EXPECT_NE(t.find("XMLRFC>      XMLNS:p >urn:1<\n"), std::string::npos) << t;
    EXPECT_NE(t.find("XMLRFC>      ATTR k >v<\n"), std::string::npos) << t;
    // The parser line gives the raw state and error numbers, then the text of the code. Level 1 of
    // 30 counts only the open a, although b has already been read ahead onto the next level.
    EXPECT_NE(t.find("XMLRFC> PARSER: state 6 error 7 (Parser ok) message >no extended error message< level 1 of 30\n"),
              std::string::npos)
        << t;
    XMLParserDestroy(p);

    // The developer trace at level 1 keeps the tag dumps out.
    ct_level = 1;
    clearTrace();
    src.pos = 0;
    p = XMLParserCreate(30, 0, xmltest::Source::read, &src);
    // No element has been fetched from this parser yet, so the check reads the whole document
    // itself. Its tags would be dumped at level 2 but must stay out of the trace at level 1.
    EXPECT_EQ(XMLParserEndCheck(p), 1);
    EXPECT_EQ(trace().find("TAG:"), std::string::npos);
    XMLParserDestroy(p);
}
