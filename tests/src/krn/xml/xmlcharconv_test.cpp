// Character conversion of the XML layer: ABAP names and tag names both
// ways, escaped text, and the tag writers, whose output is read back by
// xml.etree and by the parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nlsui4.h"
#include "xmlcharconv.h"
#include "xmltest.h"

namespace {

std::string toTag(const std::string &abap, size_t size = 800)
{
    // The buffer is prefilled with a nonzero byte, so the terminator checked below must have been
    // written by the conversion. A length of 0 means failure; the helper turns it into a text that
    // can stand in the tables.
    std::vector<char> out(size + 1, '\x55');
    size_t n = XMLCharConvAbapNameToXMLTag(out.data(), size, abap.data(), abap.size());
    if (n == 0)
        return "(fail)";
    EXPECT_EQ(out[n], 0);
    return std::string(out.data(), n);
}

std::string toAbap(const std::string &tag, size_t size = 800)
{
    std::vector<char> out(size + 1, '\x55');
    size_t n = XMLCharConvXMLTagToAbapVar(out.data(), size, tag.data(), tag.size());
    if (n == 0)
        return "(fail)";
    EXPECT_EQ(out[n], 0);
    return std::string(out.data(), n);
}

struct Sink {
    std::string out;
    int calls = 0;
    static long write(XMLWrite *w)
    {
        auto *s = (Sink *)w->ctx;
        s->out.append(XMLWriteGetData(w), XMLWriteGetLength(w));
        s->calls++;
        return (long)XMLWriteGetLength(w);
    }
};

} // namespace

TEST(XmlNames, AbapNamesAndTagNamesBothWays)
{
    // A slash becomes _- and another special character _-- with its two hex digits; letters and
    // underscores stay. A digit is escaped only in first place, where an XML name may not have
    // one: 1ABC gives _--31ABC, A1B2 is unchanged. The way back must try _-- before _-, or _--20
    // would be read as a slash and the text -20.
    struct Row {
        const char *abap;
        const char *tag;
    } rows[] = {
        {"/ABC/X1", "_-ABC_-X1"},
        {"1ABC", "_--31ABC"},
        {"ABC", "ABC"},
        {"abc_DEF_1", "abc_DEF_1"},
        {"_", "_"},
        {"_1", "_1"},
        {"A1B2", "A1B2"},
        {"/", "_-"},
        {"/ABC/", "_-ABC_-"},
        {"A_/", "A__-"},
        {"_/_", "__-_"},
        {"//", "_-_-"},
        {"/ X", "_-_--20X"},
        {"0", "_--30"},
        {"9Z", "_--39Z"},
        {"A1", "A1"},
        {"A B", "A_--20B"},
        {"A!B", "A_--21B"},
        {"A#B", "A_--23B"},
        {"A$B", "A_--24B"},
        {"A%B", "A_--25B"},
        {"A&B", "A_--26B"},
        {"A(B", "A_--28B"},
        {"A)B", "A_--29B"},
        {"A*B", "A_--2AB"},
        {"A.B", "A_--2EB"},
        {"A<B", "A_--3CB"},
        {"A>B", "A_--3EB"},
        {"A?B", "A_--3FB"},
        {"A@B", "A_--40B"},
        {"A{B", "A_--7BB"},
        {"A|B", "A_--7CB"},
        {"A}B", "A_--7DB"},
        {"A~B", "A_--7EB"},
        {"!", "_--21"},
        {"~~", "_--7E_--7E"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(toTag(r.abap), r.tag) << r.abap;
        EXPECT_EQ(toAbap(r.tag), r.abap) << r.tag;
    }
    // Every digit in the first position.
    for (char d = '0'; d <= '9'; d++) {
        std::string tag = std::string("_--3") + d + "X";
        EXPECT_EQ(toTag(std::string(1, d) + "X"), tag);
        EXPECT_EQ(toAbap(tag), std::string(1, d) + "X");
    }
}

TEST(XmlNames, WhatCannotBeConvertedFails)
{
    // The hyphen is among them: copied as it is, the name _- would read back as a slash.
    const char *abapFails[] = {"A-B", "A\"B", "A'B", "A+B", "A,B", "A:B", "A;B", "A=B", "A[B", "A\\B",
                               "A]B", "A^B", "A`B", "A\x7f" "B", "A\xe9" "B", "A\tB", "A\nB", ""};
    for (const char *a : abapFails)
        EXPECT_EQ(toTag(a), "(fail)") << xmltest::hex(a);
    // The length is given because the string would otherwise end at the NUL. The converter goes by
    // the length too, meets the byte and refuses it.
    EXPECT_EQ(toTag(std::string("A\0B", 3)), "(fail)");

    // The way back refuses escapes that the way there does not produce: 41 is the letter A, 2D the
    // hyphen and 5F the underscore. Hex digits may be lower case, and a hyphen with no underscore
    // before it is plain text.
    struct Rev {
        const char *tag;
        const char *abap;
    } rev[] = {
        {"_--", "(fail)"},    {"_--3", "(fail)"},   {"A_--2", "(fail)"}, {"_--GG", "(fail)"},
        {"_--4G", "(fail)"},  {"_--41", "(fail)"},  {"_--2D", "(fail)"}, {"_--5F", "(fail)"},
        {"_--00", "(fail)"},  {"_--2a", "*"},       {"_--7e", "~"},      {"_x", "_x"},
        {"a-b", "a-b"},       {"_", "_"},           {"__", "__"},        {"_-", "/"},
        {"a.b:c", "a.b:c"},   {"_--20_-", " /"},
    };
    for (const Rev &r : rev)
        EXPECT_EQ(toAbap(r.tag), r.abap) << r.tag;

    // The output holds the result and its terminator, or nothing is done.
    EXPECT_EQ(toTag("ABC", 4), "ABC");
    // The size counts the terminator: ABC needs 4, and a leading digit needs 5 + 1 = 6. One byte
    // less gives a failure, not a cut name.
    EXPECT_EQ(toTag("ABC", 3), "(fail)");
    EXPECT_EQ(toTag("/", 3), "_-");
    EXPECT_EQ(toTag("/", 2), "(fail)");
    EXPECT_EQ(toTag("1", 6), "_--31");
    EXPECT_EQ(toTag("1", 5), "(fail)");
    EXPECT_EQ(toAbap("_-X", 3), "/X");
    EXPECT_EQ(toAbap("_-X", 2), "(fail)");
    EXPECT_EQ(XMLCharConvAbapNameToXMLTag(nullptr, 10, "A", 1), 0u);
    EXPECT_EQ(XMLCharConvXMLTagToAbapVar(nullptr, 10, "A", 1), 0u);
}

TEST(XmlNames, RandomAbapNamesComeBackUnchanged)
{
    std::mt19937 rng(8135);
    // The alphabet leaves out the characters the converter refuses, so each name made from it has
    // to convert. With at most 30 characters of up to five bytes, a tag name stays far below the
    // 800 bytes the helpers offer.
    const std::string alphabet = "ABCXYZabcxyz0189_/ !#$%&()*.<>?@{|}~";
    for (int i = 0; i < 5000; i++) {
        std::string abap;
        int n = 1 + (int)(rng() % 30);
        for (int k = 0; k < n; k++)
            abap += alphabet[rng() % alphabet.size()];
        std::string tag = toTag(abap);
        ASSERT_NE(tag, "(fail)") << abap;
        // A tag name of the parser's kind: no character it would refuse.
        EXPECT_EQ(tag.find_first_not_of("ABCXYZabcxyz0123456789ABCDEF_-"), std::string::npos) << tag;
        EXPECT_EQ(toAbap(tag), abap) << tag;
    }
}

TEST(XmlNames, Utf8FormsTakeNamesUpTo660Bytes)
{
    char out[XML_NAME_MAX + 1];
    std::string bang132(132, '!');  // 132 * 5 = 660 bytes of tag name
    size_t n = abapVarToXMLTagUtf8(out, sizeof out, bang132.data(), bang132.size());
    ASSERT_EQ(n, 660u);
    EXPECT_EQ(std::string(out, 5), "_--21");
    // One more character makes 133 * 5 = 665 bytes, which is over the 660 and gives 0.
    std::string bang133(133, '!');
    EXPECT_EQ(abapVarToXMLTagUtf8(out, sizeof out, bang133.data(), bang133.size()), 0u);
    EXPECT_EQ(abapVarToXMLTagUtf8(out, 8, "/ABC/X1", 7), 0u);
    EXPECT_EQ(abapVarToXMLTagUtf8(out, 10, "/ABC/X1", 7), 9u);
    EXPECT_STREQ(out, "_-ABC_-X1");

    char back[200];
    EXPECT_EQ(xmlTagToAbapVarUtf8(back, sizeof back, "_-ABC_-X1", 9), 7u);
    EXPECT_STREQ(back, "/ABC/X1");
    std::string tag660;
    for (int i = 0; i < 132; i++)
        tag660 += "_--21";
    char big[200];
    EXPECT_EQ(xmlTagToAbapVarUtf8(big, sizeof big, tag660.data(), tag660.size()), 132u);
    EXPECT_EQ(xmlTagToAbapVarUtf8(big, sizeof big, (tag660 + "A").data(), 661), 0u);
}

TEST(XmlText, EscapingIsResumableAndNeverSplitsAReference)
{
    const std::string in = "a<b&c>d&&<<>>e";
    const std::string want = "a&#60;b&#38;c&#62;d&#38;&#38;&#60;&#60;&#62;&#62;e";
    for (size_t room = 1; room <= want.size() + 1; room++) {
        SCOPED_TRACE(room);
        std::string got;
        const char *i = in.data(), *end = in.data() + in.size();
        int rc = XML_CONV_FULL;
        for (int guard = 0; guard < 200 && rc == XML_CONV_FULL; guard++) {
            // Each round gets a fresh buffer of exactly this room, while the input pointer goes on
            // where the last call left it. The converter moves both pointers past what it
            // finished, so a caller can go on after FULL without counting anything itself.
            std::vector<char> buf(room);
            char *o = buf.data();
            rc = UcnToXMLUtf8(&o, buf.data() + room, &i, end);
            std::string piece(buf.data(), (size_t)(o - buf.data()));
            // A piece is whole characters and whole references.
            if (!piece.empty() && piece.back() != ';') {
                // Behind the last semicolon no ampersand may stand, as it would be the start of a
                // reference cut off at the end of the piece.
                size_t last = piece.rfind(';');
                EXPECT_EQ(piece.find('&', last == std::string::npos ? 0 : last), std::string::npos) << piece;
            }
            got += piece;
            // A reference takes five bytes here. With less room the leading a goes out, and the
            // next call gives FULL without moving either pointer, so a caller that loops on FULL
            // must offer at least five free bytes.
            if (room < 5 && piece.empty() && rc == XML_CONV_FULL)
                break;  // a reference can never fit: stop rather than loop
        }
        if (room >= 5) {
            EXPECT_EQ(rc, XML_CONV_DONE);
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(rc, XML_CONV_FULL);
            EXPECT_EQ(got, "a");
        }
    }

    // UTF-8 data as the parser returns it, back to native text.
    char out[4];
    char *o = out;
    std::string data = "abcdef";
    const char *i = data.data();
    EXPECT_EQ(Utf8XMLToUcn(&o, out + sizeof out, &i, data.data() + data.size()), XML_CONV_FULL);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // Only the output pointer goes back; the input pointer already stands on the e.
    o = out;
    EXPECT_EQ(Utf8XMLToUcn(&o, out + sizeof out, &i, data.data() + data.size()), XML_CONV_DONE);
    EXPECT_EQ(std::string(out, (size_t)(o - out)), "ef");

    // The plain ASCII host's forms: a byte that is not ASCII becomes '#'.
    std::string wide = "a\xe9<";
    o = out;
    i = wide.data();
    // The less-than sign comes through unchanged: neither this form nor the one below escapes
    // anything.
    EXPECT_EQ(Utf8XMLToUcn_Ascii(&o, out + sizeof out, &i, wide.data() + wide.size()), XML_CONV_DONE);
    EXPECT_EQ(std::string(out, (size_t)(o - out)), "a#<");
    SAP_UTF8 u[8];
    SAP_UTF8 *uo = u;
    const SAP_UC *ui = wide.data();
    EXPECT_EQ(UcnToUtf8nCP_FromAscii("4110", &uo, u + sizeof u, &ui, wide.data() + wide.size()), NLSUI_OK);
    EXPECT_EQ(std::string((char *)u, (size_t)(uo - u)), "a#<");
}

TEST(XmlText, TagWritersMakeADocumentEtreeAndTheParserRead)
{
    Sink s;
    XMLWrite *w = XMLWriteCreate(&s, 0, Sink::write);
    ASSERT_EQ(startTagUtf8(w, "SAP-RFC", 7, 0), 1);
    // The last argument says which part of the tag is written: 0 the whole tag, 1 its start
    // without the closing bracket, 2 with no name just that bracket. Attributes are appended as
    // raw text between the calls with 1 and 2, so the caller answers for their form.
    ASSERT_EQ(startTagUtf8(w, "P1", 2, 1), 1);
    ASSERT_EQ(XMLWriteAppend(w, " k='v'", 6), 1);
    ASSERT_EQ(startTagUtf8(w, nullptr, 0, 2), 1);
    ASSERT_EQ(stringToUtf8(w, "1 < 2 & 3 > 0", 13), 1);
    ASSERT_EQ(endTagUtf8(w, "P1", 2), 1);
    ASSERT_EQ(startTagUtf8(w, "P2", 2, 0), 1);
    ASSERT_EQ(stringToUtf8_FromAscii(w, "<x>", 3), 1);
    ASSERT_EQ(endTagUtf8(w, "P2", 2), 1);
    ASSERT_EQ(endTagUtf8(w, "SAP-RFC", 7), 1);
    ASSERT_EQ(XMLWriteFlush(w), 1);
    EXPECT_EQ(s.out, "<SAP-RFC><P1 k='v'>1 &#60; 2 &#38; 3 &#62; 0</P1><P2>&#60;x&#62;</P2></SAP-RFC>");
    EXPECT_EQ(startTagUtf8(w, nullptr, 0, 0), 0);
    EXPECT_EQ(endTagUtf8(w, "", 0), 0);
    XMLWriteDestroy(w);

    std::vector<xmltest::View> v = xmltest::views(xmltest::script("view", xmltest::hex(s.out) + "\n"));
    ASSERT_EQ(v.size(), 1u);
    ASSERT_TRUE(v[0].ok);
    xmltest::Run r = xmltest::parse(s.out);
    EXPECT_EQ(r.error, XML_DOCUMENT_PARSED);
    EXPECT_EQ(r.lines, v[0].lines);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "T " + xmltest::hex("1 < 2 & 3 > 0")), r.lines.end());

    // Long text goes out in full buffers; the stream is the same.
    s = Sink();
    w = XMLWriteCreate(&s, 0, Sink::write);
    std::string text;
    // Of the 9000 characters 3000 are ampersands of five bytes each, so the text takes 6000 +
    // 15000 = 21000 bytes. That is over one buffer of 16000 and under two: one write comes while
    // the text goes in, the second with the flush.
    for (int k = 0; k < 9000; k++)
        text += k % 3 == 0 ? '&' : 'x';
    ASSERT_EQ(startTagUtf8(w, "T", 1, 0), 1);
    ASSERT_EQ(stringToUtf8(w, text.data(), text.size()), 1);
    ASSERT_EQ(endTagUtf8(w, "T", 1), 1);
    EXPECT_EQ(s.calls, 1);
    ASSERT_EQ(XMLWriteFlush(w), 1);
    EXPECT_EQ(s.calls, 2);
    r = xmltest::parse(s.out);
    ASSERT_EQ(r.error, XML_DOCUMENT_PARSED);
    EXPECT_EQ(r.lines.at(1), "T " + xmltest::hex(text));
    XMLWriteDestroy(w);
}

TEST(XmlText, TheConverterRecordNamesItsFunctions)
{
    // The entries are compared by address, since two functions that take the same arguments, such
    // as the name converters, could change places without an error from the compiler.
    const XMLCharConverter &c = Utf8CharConverter;
    EXPECT_EQ(c.kind, 5);
    EXPECT_EQ(c.nativeToUtf8, &UcnToUtf8nCP);
    EXPECT_EQ(c.utf8ToNative, &Utf8nToUcnCP);
    EXPECT_EQ(c.ucnToXMLUtf8, &UcnToXMLUtf8);
    EXPECT_EQ(c.utf8XMLToUcn, &Utf8XMLToUcn);
    EXPECT_EQ(c.stringToUtf8, &stringToUtf8);
    EXPECT_EQ(c.startTag, &startTagUtf8);
    EXPECT_EQ(c.endTag, &endTagUtf8);
    EXPECT_EQ(c.abapVarToXMLTag, &abapVarToXMLTagUtf8);
    EXPECT_EQ(c.xmlTagToAbapVar, &xmlTagToAbapVarUtf8);
}
