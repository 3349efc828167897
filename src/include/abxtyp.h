// Elementary types of the runtime: the static type table (abddictb), the
// companion dictionary rows (ddic_ttab) and the table of 579 elementary type
// descriptors with their fingerprints (ab_XtypElement).
#pragma once

#include <cstdint>

// One row of abddictb, one per elementary type code 0 to 23.
struct AB_DDICTB {
    int32_t type;      // type code
    int32_t base;      // base type code
    int32_t ttab_off;  // row of the type in ddic_ttab
    int32_t type2;     // second type code
    int32_t extra;     // extra output length
    float factor;      // output factor
    int32_t align;     // alignment in bytes, -1 for none
    int16_t fixlen;    // fixed length, 0 when variable
    char letter;
    char letter2;
    unsigned char flags;
};

// One row of ddic_ttab: how a type is held as a C object.
struct AB_DDIC_TTAB {
    const char* ctype; // C type name, 0 for an unused row
    int32_t chararray; // 1 when held as a character array
    int32_t size;      // fixed size, 0 when variable
    int32_t align;
};

extern const int abap_tentr; // 24
extern const int ddic_tentr; // 60
extern const AB_DDICTB abddictb[24];
extern const AB_DDIC_TTAB ddic_ttab[60];

// Marker bits of a descriptor's flag byte.
enum { AB_XTYP_M16 = 0x10, AB_XTYP_M32 = 0x20, AB_XTYP_M64 = 0x40 };

// Elementary type descriptor.
struct AB_XTYP_ELEM {
    uint8_t type;      // type code
    int8_t align;      // from abddictb
    uint8_t decs;      // decimals
    uint8_t flag;      // bit 1 of the abddictb flag byte
    uint16_t leng;     // length in bytes
    uint8_t olen;      // characters the value takes as text, 255 for more than 254
    uint8_t markers;   // AB_XTYP_M16 | AB_XTYP_M32 | AB_XTYP_M64
    uint32_t fp[2];    // type fingerprint
    int32_t minus1;    // -1 in every described row
    uint32_t rest[3];  // 0
};

enum {
    AB_XTYP_ROWS = 579,
    AB_XTYP_PACKED = 24,  // rows of packed numbers: 24 + 15 * length + decimals
    AB_XTYP_CHAR = 278,   // character field of length L: row 278 + L
    AB_XTYP_NUMC = 378,   // numeric text
    AB_XTYP_BYTES = 478,  // byte field
};

// Descriptor of a row (0 to 578); builds the table on first use. The first
// two arguments are not used.
const AB_XTYP_ELEM* ab_XtypElement(const void* unused1, const void* unused2, int row);
// Descriptor row of a type code, length and decimals; raises
// SYSTEM_TYPE_NOT_ELEMENTARY for a combination without a row.
int ab_XtypElementIndex(int type, int leng, int decs);
// Continues the fingerprint words over the bytes (type code, decimals).
void ab_XtypHash(int type, int leng, int decs, uint32_t* w1, uint32_t* w2);
