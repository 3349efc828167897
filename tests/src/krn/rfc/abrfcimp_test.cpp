// Value conversion on its own: values read from memory with their padding
// rules, shortened lines restored, structures cleared field by field and
// converted through their views (clamped to the destination), the used
// length of a structure, the type check of table lines and blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfcengine.h"

class RfcImport : public RfcEngine {
protected:
    void SetUp() override
    {
        RfcEngine::SetUp();
        h = memdrv::acceptServer();
        rfctypesTerminate();
    }
    void TearDown() override
    {
        rfctypesTerminate();
        RfcEngine::TearDown();
    }
    // The connection takes a partner header (integer format, float format).
    void Partner(unsigned char intfmt, unsigned char floatfmt)
    {
        unsigned char hdr[8] = {1, intfmt, floatfmt, 1, 1, 1, 0, 0};
        ASSERT_EQ(ab_RfcSetHeader(h, hdr), 0);
    }
    int FromMemory(RFC_VAL_INFO *v, const std::string &bytes)
    {
        const unsigned char *m = (const unsigned char *)bytes.data();
        uint32_t left = (uint32_t)bytes.size();
        return ab_RfcMemoryValue(h, &m, &left, v, (uint32_t)bytes.size());
    }
    RFC_CONN_HANDLE h = 0;
};

TEST_F(RfcImport, PaddingCuttingAndMismatchByType)
{
    Partner(1, 1);
    struct Case {
        unsigned type;
        uint32_t destlen;
        std::string in;
        int rc;
        std::string out;   // the destination after the read
    } cases[] = {
        {RFCTYPE_CHAR, 10, "abc", 0, "abc       "},
        {RFCTYPE_CHAR, 10, "abcdefghijkl", 0, "abcdefghij"},
        {RFCTYPE_BYTE, 4, std::string("\x01", 1), 0, std::string("\x01\0\0\0", 4)},
        {RFCTYPE_PADDING, 2, "xyz", 0, "xy"},
        {RFCTYPE_INT, 4, std::string("\x01\x02", 2), 12, std::string(4, '#')},
        {RFCTYPE_NUM, 5, "12", 12, std::string(5, '#')},
        {RFCTYPE_FLOAT, 8, std::string(4, '\0'), 12, std::string(8, '#')},
    };
    for (const Case &c : cases) {
        std::string dest(c.destlen, '#');
        RFC_VAL_INFO v;
        RfcSetValInfoScalar(&v, dest.data(), c.destlen, c.type);
        EXPECT_EQ(FromMemory(&v, c.in), c.rc) << c.type << " " << c.in;
        EXPECT_EQ(dest, c.out) << c.type << " " << c.in;
    }
    EXPECT_NE(trace().find("\n>> ERROR: Import parameter length difference detected.\n"
                           "            Read length: 2. Expected length: 4. Type: 8.\n\n"),
              std::string::npos);
}

TEST_F(RfcImport, ShortenedLinesAreRestoredWithTheirLastByte)
{
    Partner(1, 1);
    // A 40-byte line of X and 39 blanks arrives as X and one blank.
    memdrv::Endpoint *e = memdrv::of(h);
    e->push("X ", 1);
    std::string line(40, '\0');
    RFC_VAL_INFO v;
    RfcSetValInfoScalar(&v, line.data(), 40, RFCTYPE_CHAR);
    ASSERT_EQ(ab_rfcdecompr(h, &v, 2, 40), 0);
    EXPECT_EQ(line, "X" + std::string(39, ' '));
    // A byte line, padded with its last byte, not with blanks.
    e->push(std::string("\x07\x00", 2), 1);
    std::string bytes(6, '#');
    RfcSetValInfoScalar(&v, bytes.data(), 6, RFCTYPE_BYTE);
    ASSERT_EQ(ab_rfcdecompr(h, &v, 2, 6), 0);
    EXPECT_EQ(bytes, std::string("\x07\0\0\0\0\0", 6));
}

TEST_F(RfcImport, StructuresAreClearedThenConvertedFieldByField)
{
    Partner(2, 1);  // a big-endian partner
    RFC_TYPE_ELEMENT el[] = {{"C", RFCTYPE_CHAR, 2, 0, 0}, {"D", RFCTYPE_DATE, 8, 0, 0},
                             {"P", RFCTYPE_BCD, 3, 0, 0},  {"I", RFCTYPE_INT, 4, 0, 0},
                             {"S", RFCTYPE_INT2, 2, 0, 0}, {"F", RFCTYPE_FLOAT, 8, 0, 0}};
    RudiId id;
    ASSERT_EQ(ab_TypeInstallStructureForRFC(el, 6, &id, 0), 0);
    RFC_RTYPE *t = rfc_rtype(id);
    ASSERT_EQ(t->length, 32u);   // C 0, D 2, P 10, I 16, S 20, F 24
    std::string dest(32, '#');
    RFC_VAL_INFO v;
    RfcSetValInfoFromXTyp(&v, dest.data(), 32, RFCTYPE_STRUCTURE, id);
    // 20 bytes arrive: C, D, P and I; S and F keep their cleared values.
    std::string in = std::string("AB20240102") + std::string("\x01\x23\x4c", 3) + "???" +
                     std::string("\x00\x00\x01\x02", 4);
    ASSERT_EQ(FromMemory(&v, in), 0);
    EXPECT_EQ(dest.substr(0, 13), "AB20240102\x01\x23\x4c");
    int32_t i;
    memcpy(&i, dest.data() + 16, 4);
    EXPECT_EQ(i, 258) << "converted: inside the received bytes";
    EXPECT_EQ(dest.substr(20, 2), std::string(2, '\0')) << "cleared, not converted";
    EXPECT_EQ(dest.substr(24, 8), std::string(8, '\0'));

    // Clearing by type.
    std::string c(32, '#');
    RFC_VAL_INFO cv;
    RfcSetValInfoFromXTyp(&cv, c.data(), 32, RFCTYPE_STRUCTURE, id);
    ASSERT_EQ(rfcext_clear(&cv), 0);
    EXPECT_EQ(c.substr(0, 2), "  ");
    EXPECT_EQ(c.substr(2, 8), "00000000");
    EXPECT_EQ(c.substr(10, 3), std::string("\0\0\x0c", 3));
    std::string w(8, '#');
    RFC_VAL_INFO wv;
    RfcSetValInfoScalar(&wv, w.data(), 8, RFCTYPE_WIDE_4);
    ASSERT_EQ(rfcext_clear(&wv), 0);
    EXPECT_EQ(std::wstring((const wchar_t *)w.data(), 2), L"  ");
    RfcSetValInfoScalar(&wv, w.data(), 8, RFCTYPE_STRING);
    EXPECT_EQ(rfcext_clear(&wv), 1) << "a string cannot be cleared";

    // The used length: the end of the last field.
    uint32_t full = 0, used = 0;
    EXPECT_EQ(ab_rfcGetRealLength(id, &full, &used), 0);
    EXPECT_EQ(full, 32u);
    EXPECT_EQ(used, 32u);
    RFC_TYPE_ELEMENT one[] = {{"X", RFCTYPE_CHAR, 5, 0, 0}};
    RudiId oid;
    ASSERT_EQ(ab_TypeInstallStructureForRFC(one, 1, &oid, 0), 0);
    EXPECT_EQ(ab_rfcGetRealLength(oid, &full, &used), 5);
    EXPECT_EQ(ab_rfcGetRealLength(RfcToXtypScalar(RFCTYPE_INT, 4, 0), &full, &used), 3);
    EXPECT_EQ(ab_rfcGetRealLength({0, 0}, &full, &used), 1);
    EXPECT_EQ(ab_rfcGetRealLength(id, nullptr, &used), -1);
    ab_RudiFree(id.kind_index, 0);
    ab_RudiFree(oid.kind_index, 0);
}

TEST_F(RfcImport, PartnerStructureDescriptionsStayInsideTheDestination)
{
    Partner(2, 1);
    // A description of one INT at offset 0 and a FLOAT far beyond the
    // destination's 8 bytes: the float is dropped, the int converted.
    unsigned char hint[16], *p = hint;
    p = RfcPutVarint(p, 2);
    p = RfcPutVarint(p, RFCTYPE_INT);
    p = RfcPutVarint(p, 4);
    p = RfcPutVarint(p, RFCTYPE_FLOAT);
    p = RfcPutVarint(p, 100000);
    std::string dest(8, '#');
    RFC_VAL_INFO v;
    memset(&v, 0, sizeof v);
    v.addr = dest.data();
    v.length = 8;
    v.type = RFCTYPE_STRUCTURE;
    v.tinfo.kind = RFC_TI_HINT;
    v.tinfo.hint = hint;
    v.tinfo.hintlen = (uint32_t)(p - hint);
    ASSERT_EQ(FromMemory(&v, std::string("\0\0\0\x05" "abcd", 8)), 0);
    int32_t i;
    memcpy(&i, dest.data(), 4);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(dest.substr(4), "abcd");
    // A description that runs out is bad data, not a read past its end.
    v.tinfo.hintlen = 2;
    EXPECT_EQ(FromMemory(&v, std::string(8, '\0')), RFCGET_BADDATA);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 2111u);
    unsigned char many[8], *q = RfcPutVarint(many, 5000);
    v.tinfo.hint = many;
    v.tinfo.hintlen = (uint32_t)(q - many);
    EXPECT_EQ(FromMemory(&v, std::string(8, '\0')), RFCGET_BADDATA);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 2110u);
}

TEST_F(RfcImport, FloatsWideStringsAndTypeChecks)
{
    Partner(2, 2);  // IBM floats of a big-endian partner
    double d = 0;
    RFC_VAL_INFO v;
    RfcSetValInfoScalar(&v, &d, 8, RFCTYPE_FLOAT);
    // 0.25 in IBM hexadecimal: 0.25 = 4/16, exponent 64.
    ASSERT_EQ(FromMemory(&v, std::string("\x40\x40\x00\x00\x00\x00\x00\x00", 8)), 0);
    EXPECT_EQ(d, 0.25);
    // An unnormalised IBM value is refused by the converter: bad data, not a
    // runtime error.
    RfcSetValInfoScalar(&v, &d, 8, RFCTYPE_FLOAT);
    EXPECT_EQ(FromMemory(&v, std::string("\x41\x00\x00\x00\x00\x00\x00\x01", 8)), RFCGET_BADDATA);
    EXPECT_EQ(ab_rfcthrglob()->err.getplace, 2103u);

    // A wide string ends with a zero character when fewer arrive.
    wchar_t ws[4];
    memset(ws, 'x', sizeof ws);
    RfcSetValInfoScalar(&v, ws, sizeof ws, RFCTYPE_WSTRING);
    ASSERT_EQ(FromMemory(&v, std::string("\0A\0B", 4)), 0);
    EXPECT_EQ(ws[0], L'A');
    EXPECT_EQ(ws[1], L'B');
    EXPECT_EQ(ws[2], 0);

    RFC_TYPE_INFO ti = {};
    RfcCheckTypeInfo(&ti, 40, RFCTYPE_CHAR);
    EXPECT_EQ(ti.kind, (uint32_t)RFC_TI_ELEM);
    EXPECT_EQ(ti.length, 40u);
    ti.kind = RFC_TI_PACKED;
    RfcCheckTypeInfo(&ti, 8, RFCTYPE_BCD);
    EXPECT_EQ(ti.kind, (uint32_t)RFC_TI_PACKED);
    RfcCheckTypeInfo(&ti, 8, RFCTYPE_CHAR);
    EXPECT_EQ(ti.kind, (uint32_t)RFC_TI_ELEM);

    RFC_BLOB blob = {RFC_BLOB_CLASS, 0, 0, nullptr};
    ASSERT_EQ(resizeBlob(&blob, 10), 0);
    EXPECT_EQ(blob.size, 10u);
    ASSERT_EQ(RfcResizeBlob(&blob, 0), 0);
    EXPECT_EQ(blob.data, nullptr);
    blob.cls = 3;
    EXPECT_EQ(resizeBlob(&blob, 10), RFCGET_BADDATA);
    blob.cls = RFC_BLOB_CLASS;
    blob.type = 2;
    EXPECT_EQ(resizeBlob(&blob, 10), RFCGET_BADDATA);
}
