// Fuzz target: packed decimals to text and back. The first bytes choose the
// lengths and decimals, the rest is the text or the field. Every result is
// a complete field or text within its length, and a number converted to text
// with room enough reads back into the same field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rfcvers.h"

// Whether every digit nibble is a decimal digit (the sign nibble aside).
static bool valid_digits(const unsigned char *f, int len)
{
    for (int p = 0; p < 2 * len - 1; p++) {
        unsigned char b = f[len - 1 - (p + 1) / 2];
        if ((p % 2 == 0 ? b >> 4 : b & 15) > 9)
            return false;
    }
    return true;
}

static bool valid_field(const unsigned char *f, int len)
{
    unsigned s = f[len - 1] & 15;
    return valid_digits(f, len) && (s == 0xC || s == 0xD);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 7)
        return 0;
    int fieldlen = data[0] % 20 - 2;            // -2 to 17
    int outlen = data[1] % 80 - 1;              // -1 to 78
    int32_t dec;
    memcpy(&dec, data + 2, 4);
    if (data[6] & 1)
        dec %= 40;                              // mostly sensible decimals
    const uint8_t *rest = data + 7;
    size_t n = size - 7;

    // Text to packed.
    std::vector<unsigned char> field(fieldlen > 0 ? (size_t)fieldlen : 1, 0xEE);
    unsigned want = (unsigned)dec;
    if (data[6] & 2)
        want = 0xFFFFFFFFu;
    unsigned got = want;
    int rc = rfc_ctobcd(field.data(), (const char *)rest, fieldlen, (int)n, &got);
    if (fieldlen < 1) {
        if (rc != 4 || field[0] != 0xEE)
            abort();
    } else if (rc == 2) {
        for (unsigned char b : field)
            if (b != 0)
                abort();
    } else if (rc == 3) {
        for (int i = 0; i < fieldlen - 1; i++)
            if (field[(size_t)i] != 0)
                abort();
        if (field[(size_t)fieldlen - 1] != 0x0C)
            abort();
    } else if (rc != 0 || !valid_field(field.data(), fieldlen) || (want != 0xFFFFFFFFu && got != want)) {
        abort();
    }

    // Back to text with room for every digit, and in again: the same field.
    if (rc == 0 && fieldlen <= RFC_BCD_MAX && got <= 64) {
        int room = 2 * fieldlen + (int)got + 3;
        std::vector<char> text((size_t)room + 1, 'G');
        if (rfc_bcdtoc(text.data(), room, field.data(), fieldlen, (int)got) != 0 || text[(size_t)room] != 'G')
            abort();
        std::vector<unsigned char> back((size_t)fieldlen);
        unsigned d2 = got;
        if (rfc_ctobcd(back.data(), text.data(), fieldlen, room, &d2) != 0 ||
            memcmp(back.data(), field.data(), (size_t)fieldlen) != 0)
            abort();
    }

    // Packed to text over the raw bytes, digits or not: a nibble that is
    // no digit is refused with 3 and nothing written.
    if (outlen >= 0 && n > 0) {
        int flen = fieldlen < (int)n ? fieldlen : (int)n;
        std::vector<char> out((size_t)outlen + 1, 'G');
        int r = rfc_bcdtoc(out.data(), outlen, rest, flen, dec);
        bool bad = flen < 1 || flen > RFC_BCD_MAX || outlen < 1;
        bool digits = !bad && valid_digits(rest, flen);
        if (out[(size_t)outlen] != 'G' || (bad ? r != 4 : !digits ? r != 3 : (r != 0 && r != 11)))
            abort();
        if (r == 3 || r == 4) {
            for (int i = 0; i < outlen; i++)
                if (out[(size_t)i] != 'G')
                    abort();
        }
        if (r == 0) {
            // The text of a number holds nothing but its characters.
            for (int i = 0; i < outlen; i++)
                if (strchr("0123456789 .*-", out[(size_t)i]) == nullptr)
                    abort();
        }
    }
    return 0;
}
