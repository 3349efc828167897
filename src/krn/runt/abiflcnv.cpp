// Float-format layer: byte-order table, the order of the host and the
// IBM-to-IEEE conversion. The hooks stay null until ab_iflconv has found the
// host's order, so callers can tell "no converter" from a conversion.
#include "abflconv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

AB_FLCONV_FN ab_fltoieee = nullptr;
AB_FLCONV_FN ab_ieeetofl = nullptr;
AB_FLCONV_FN ab_ibmtofl = nullptr;

const unsigned char order[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 3, 2, 5, 4, 7, 6}, {2, 3, 0, 1, 6, 7, 4, 5}, {3, 2, 1, 0, 7, 6, 5, 4},
    {4, 5, 6, 7, 0, 1, 2, 3}, {5, 4, 7, 6, 1, 0, 3, 2}, {6, 7, 4, 5, 2, 3, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};

const unsigned char* ibyte = order[0];

int byteorder()
{
    double plus = 1.0, minus = -1.0;
    unsigned char a[8], b[8];
    memcpy(a, &plus, 8);
    memcpy(b, &minus, 8);
    int pos = -1;
    for (int i = 0; i < 8; i++) {
        if (a[i] == b[i])
            continue;
        if (pos >= 0 || (a[i] ^ b[i]) != 0x80)
            return -1;
        pos = i;
    }
    return pos;
}

int ab_iflconv()
{
    int pos = byteorder();
    if (pos < 0) {
        fputs("I don't know my byteorder !\n", stderr);
        return 1;
    }
    // The sign byte is the first of the big-endian form, so the row whose
    // position 0 maps to the sign byte's place is row pos.
    ibyte = order[pos];
    ab_fltoieee = to_netorder;
    ab_ieeetofl = to_hostorder;
    ab_ibmtofl = ibmtoi3efl;
    return 1;
}

void* to_hostorder(void* dst, const void* src)
{
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    unsigned char tmp[8];
    for (int i = 0; i < 8; i++)
        tmp[ibyte[i]] = s[i];
    memcpy(d, tmp, 8); // source and destination may overlap
    return dst;
}

void* to_netorder(void* dst, const void* src)
{
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    unsigned char tmp[8];
    for (int i = 0; i < 8; i++)
        tmp[i] = s[ibyte[i]];
    memcpy(d, tmp, 8);
    return dst;
}

void* ibmtoi3efl(void* dst, const void* src)
{
    const unsigned char* s = static_cast<const unsigned char*>(src);
    uint64_t frac = 0;
    for (int i = 1; i < 8; i++)
        frac = (frac << 8) | s[i];
    unsigned char sign = s[0] & 0x80;
    unsigned char be[8] = {};
    if (frac != 0) {
        if (s[1] < 0x10)
            return nullptr;
        int shift = 1;
        for (unsigned first = s[1]; first < 0x80; first <<= 1)
            shift++;
        int exp = 4 * (s[0] & 0x7F) - 256 - shift + 1023;
        uint64_t mant = ((frac << shift) & ((uint64_t(1) << 56) - 1)) >> 4; // drop the leading one
        uint64_t bits = (uint64_t(exp) << 52) | mant;
        for (int i = 0; i < 8; i++)
            be[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    be[0] |= sign;
    unsigned char* d = static_cast<unsigned char*>(dst);
    for (int i = 0; i < 8; i++)
        d[ibyte[i]] = be[i];
    return dst;
}
