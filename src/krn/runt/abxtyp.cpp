// Elementary type table and descriptor table. Every descriptor lookup stays
// inside the rows the table defines: a code, length or decimals without a row
// is a runtime error, never a read of some other type's row.
#include "abxtyp.h"

#include <cstring>

#include "abcrc.h"
#include "abrabax.h"

// Turns a type code with length and decimals into a row number, and a row number into a descriptor
// with alignment, lengths and a fingerprint. ab_XtypElementIndex does the first step by arithmetic
// alone; ab_XtypElement does the second and fills the static table xtyp on its first accepted
// call. The rows are derived from abddictb by describe, and their positions must agree with the
// index formulas. A combination without a row ends in not_elementary, which does not return.
const int abap_tentr = 24;
const int ddic_tentr = 60;

// code, base, ttab row, second code, extra, factor, alignment, fixed length, letters, flags
const AB_DDICTB abddictb[24] = {
    {0, 0, 0, 0, 0, 1.0f, 1, 0, 'C', 'C', 15},
    {1, 0, 1, 1, 0, 1.0f, 1, 8, 'D', 'D', 11},
    {2, 4, 2, 2, 0, 2.0f, 1, 0, 'P', 'P', 0},
    {3, 0, 3, 3, 0, 1.0f, 1, 6, 'T', 'T', 11},
    {4, 4, 4, 4, 0, 2.0f, 1, 0, 'X', 'X', 15},
    {5, 5, 5, 5, 0, 0.0f, 8, 8, 'h', '*', 0},
    {6, 0, 6, 6, 0, 1.0f, 1, 0, 'N', 'N', 11},
    {7, 7, 7, 7, 24, 0.0f, 8, 8, 'F', 'X', 0},
    {8, 8, 8, 8, 11, 0.0f, 4, 4, 'I', 'A', 0},
    {9, 8, 9, 9, 6, 0.0f, 2, 2, 's', 'A', 0},
    {10, 8, 10, 10, 4, 0.0f, 1, 1, 'b', 'A', 0},
    {11, 11, 11, 11, 0, 0.5f, 4, 0, 'W', 'C', 15},
    {12, 0, 12, 12, 0, 1.0f, 1, 6, '1', 'C', 0},
    {13, 0, 13, 13, 0, 1.0f, 1, 6, '2', 'C', 0},
    {14, 14, 14, 14, 0, 1.0f, -1, 0, 'u', 'C', 13},
    {15, 15, 15, 15, 0, 0.0f, 8, 0, 'v', 'C', 0},
    {16, 16, 16, 16, 0, 0.0f, 4, 8, 'r', 'C', 2},
    {17, 17, 17, 17, 0, 0.0f, -1, 0, 'o', 'C', 4},
    {18, 18, 18, 18, 0, 0.0f, 8, 0, 'q', 'C', 0},
    {19, 19, 19, 19, 0, 0.0f, 4, 8, 'g', 'S', 9},
    {20, 20, 20, 20, 0, 0.0f, 4, 8, 'y', 'R', 9},
    {21, 21, 21, 21, 0, 0.0f, 4, 8, 'l', 'C', 0},
    {22, 22, 22, 22, 0, 0.0f, 4, 8, 'm', 'C', 2},
    {23, 23, 23, 23, 0, 0.0f, 1, 0, 'z', 'X', 0},
};

// How the elementary types are held in C; the rows behind them are spare.
const AB_DDIC_TTAB ddic_ttab[60] = {
    {"char", 1, 0, 1},          {"char", 1, 8, 1},     {"unsigned char", 1, 0, 1},
    {"char", 1, 6, 1},          {"unsigned char", 1, 0, 1}, {"void *", 0, 8, 8},
    {"char", 1, 0, 1},          {"double", 0, 8, 8},   {"int", 0, 4, 4},
    {"short", 0, 2, 2},         {"unsigned char", 0, 1, 1}, {"unsigned short", 1, 0, 4},
    {"char", 1, 6, 1},          {"char", 1, 6, 1},     {"void", 0, 0, 1},
    {"void *", 0, 0, 8},        {"void *", 0, 8, 4},   {"void", 0, 0, 1},
    {"void *", 0, 0, 8},        {"void *", 0, 8, 4},   {"void *", 0, 8, 4},
    {"void *", 0, 8, 4},        {"void *", 0, 8, 4},   {"unsigned char", 1, 0, 1},
};

namespace {

const char MODULE[] = "$Id: abxtyp.cpp $";

AB_XTYP_ELEM xtyp[AB_XTYP_ROWS];
// Set as the last step of build, so that ab_XtypElement fills the table once and later calls only
// index it.
bool xtyp_built = false;

// Also serves ab_XtypElement, which passes the rejected row number in place of a type code and 0
// for the decimals.
[[noreturn]] void not_elementary(const char* func, int type, int decs)
{
    ab_rx_var_fmt(1, "%d", type);
    ab_rx_var_fmt(2, "%d", decs);
    ab_rabax(func, "SYSTEM_TYPE_NOT_ELEMENTARY", __LINE__, MODULE);
}

// Everything a described row carries, from the type table.
void describe(AB_XTYP_ELEM* e, int type, int leng, int decs)
{
    const AB_DDICTB& t = abddictb[type];
    e->type = uint8_t(type);
    e->align = int8_t(t.align);
    e->decs = uint8_t(decs);
    e->leng = uint16_t(leng);
    e->flag = (t.flags >> 1) & 1;
    // Length 8 of type 2 gives 8 * 2 + 0 = 16, and 17 once it has decimals; type 8 has factor 0,
    // so its 11 comes from extra alone.
    long olen = long(float(leng) * t.factor) + t.extra;
    if (type == 2 && decs > 0)
        olen++;
    // The field is one byte: 0 to 254 are stored as they are, anything larger becomes 255.
    e->olen = uint8_t(olen > 254 ? 255 : olen);
    ab_XtypHash(type, leng, decs, &e->fp[0], &e->fp[1]);
    e->minus1 = -1;
}

void build()
{
    memset(xtyp, 0, sizeof xtyp);
    // Lengths for the codes that reach describe in the switch below; the zero entries belong to
    // codes the other cases handle.
    static const int own_len[24] = {1, 8, 1, 6, 1, 0, 1, 8, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 0, 1};
    for (int c = 0; c < 24; c++) {
        AB_XTYP_ELEM* e = &xtyp[c];
        switch (c) {
        case 5:
            e->markers = AB_XTYP_M32;
            break;
        case 16:
            e->markers = AB_XTYP_M16;
            break;
        case 14:
        case 15:
            break;
        // These codes get type, alignment, flag and fingerprint without describe, so leng, decs,
        // olen and minus1 stay 0 from the memset.
        case 11:
        case 12:
        case 13:
        case 17:
        case 18:
        case 22: {
            const AB_DDICTB& t = abddictb[c];
            e->type = uint8_t(c);
            e->align = int8_t(t.align);
            e->flag = (t.flags >> 1) & 1;
            ab_XtypHash(c, 0, 0, &e->fp[0], &e->fp[1]);
            break;
        }
        default:
            describe(e, c, own_len[c], 0);
            if (c == 21)
                e->markers = AB_XTYP_M16;
            if (c == 19 || c == 20)
                e->markers = AB_XTYP_M64;
            if (c == 23) { // takes the fingerprint of the character type
                // Cleared so that the second hash starts from zeroed words, just as it did for row
                // 0, and not from the fingerprint describe has left here.
                e->fp[0] = e->fp[1] = 0;
                ab_XtypHash(0, 0, 0, &e->fp[0], &e->fp[1]);
            }
            break;
        }
    }
    // Each length takes 15 consecutive rows, one per number of decimals: length 8 with 2 decimals
    // lies at AB_XTYP_PACKED + 122. ab_XtypElementIndex repeats this formula and its limits, so
    // both must change together.
    for (int l = 0; l <= 16; l++)
        for (int d = 0; d <= 14; d++)
            describe(&xtyp[AB_XTYP_PACKED + 15 * l + d], 2, l, d);
    for (int l = 1; l <= 100; l++) {
        describe(&xtyp[AB_XTYP_CHAR + l], 0, l, 0);
        describe(&xtyp[AB_XTYP_NUMC + l], 6, l, 0);
        describe(&xtyp[AB_XTYP_BYTES + l], 4, l, 0);
    }
    xtyp_built = true;
}

} // namespace

void ab_XtypHash(int type, int /*leng*/, int decs, uint32_t* w1, uint32_t* w2)
{
    // The length stays out of the hash, so all lengths of a type share one fingerprint; decimals
    // do enter it.
    unsigned char b[2] = {static_cast<unsigned char>(type), static_cast<unsigned char>(decs)};
    ab_crc64(b, 2, w1, w2);
}

const AB_XTYP_ELEM* ab_XtypElement(const void*, const void*, int row)
{
    if (row < 0 || row >= AB_XTYP_ROWS)
        not_elementary("ab_XtypElement", row, 0);
    if (!xtyp_built)
        build();
    return &xtyp[row];
}

int ab_XtypElementIndex(int type, int leng, int decs)
{
    // From 1 to 100 the length picks a row of its own or must equal the type's fixed length; above
    // 100 the general row of the type is used. Type 0 with length 20 gives AB_XTYP_CHAR + 20, with
    // length 200 it gives row 0.
    if (leng >= 1 && leng <= 100) {
        switch (type) {
        case 0:
            return AB_XTYP_CHAR + leng;
        case 6:
            return AB_XTYP_NUMC + leng;
        case 4:
            return AB_XTYP_BYTES + leng;
        case 2:
            // Packed rows exist for lengths up to 16 and up to 14 decimals;
            // beyond them the formula would land in another type's rows.
            if (leng <= 16 && decs >= 0 && decs <= 14)
                return AB_XTYP_PACKED + 15 * leng + decs;
            break;
        case 1:
        case 7:
            if (leng == 8)
                return type;
            break;
        case 3:
            if (leng == 6)
                return type;
            break;
        case 8:
            if (leng == 4)
                return type;
            break;
        case 9:
            if (leng == 2)
                return type;
            break;
        case 10:
            if (leng == 1)
                return type;
            break;
        case 5:
        // The length is not checked for these codes, as each has a single row.
        case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
            return type;
        default:
            break;
        }
    } else if (leng == 0 || leng > 100) {
        // Negative lengths match neither branch and end in the error below, as do codes 5, 14, 15,
        // 16 and 21 when they come without a length from 1 to 100.
        if (type == 2 && decs > 0) {
            // The packed row of length 0 with these decimals.
            if (decs <= 14)
                return AB_XTYP_PACKED + decs;
        } else if (type >= 0 && type < abap_tentr && type != 5 && type != 14 && type != 15 && type != 16 &&
                   type != 21) {
            return type;
        }
    }
    not_elementary("ab_XtypElementIndex", type, decs);
}
