// Blank-padded field functions. SAP data travels in such fields; the CPI-C
// layer turns them into C texts with strz2cpy.
#include "strf.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "abtools0.h"

namespace {

// Compares, copies, searches and translates character fields whose length the caller passes along.
// strflen takes the used length of a field from ab_csize; the ordering comparisons, strfeql and
// strzcpy build on it, and cmp_bytes orders bytes as unsigned values. Copies into a field fill the
// rest with blanks and add no terminator. strzcpy and strz2cpy go the other way and do terminate,
// so their output needs one byte more than the given length.
int cmp_bytes(const unsigned char* a, int n, const unsigned char* b, int m)
{
    int k = n < m ? n : m;
    for (int i = 0; i < k; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    if (n == m)
        return 0;
    // With an equal common part the longer side is greater, and its next byte gives the value:
    // "AB" against "ABC" returns -67. Callers should use only the sign.
    return n > m ? a[m] : -int(b[n]);
}

const unsigned char* u(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

} // namespace

int strflen(const char* field, int len)
{
    if (!field || len < 1)
        return 0;
    return int(ab_csize(field, size_t(len)));
}

int strfempty(const char* field, int len) { return strflen(field, len) == 0 ? 1 : 0; }

int strfcmp(const char* field, const char* text, int len)
{
    bool has_field = field && len > 0;
    if (!text)
        return has_field ? u(field)[0] : 0;
    // A missing field equals an empty text, whose first byte is 0, and sorts before any other.
    if (!has_field)
        return -int(u(text)[0]);
    size_t tl = strlen(text);
    return cmp_bytes(u(field), strflen(field, len), u(text), tl > INT_MAX ? INT_MAX : int(tl));
}

int strffcmp(const char* f1, int l1, const char* f2, int l2)
{
    bool h1 = f1 && l1 > 0, h2 = f2 && l2 > 0;
    if (!h2)
        return h1 ? u(f1)[0] : 0;
    if (!h1)
        return -int(u(f2)[0]);
    return cmp_bytes(u(f1), strflen(f1, l1), u(f2), strflen(f2, l2));
}

int strfeql(const char* field, const char* text, int len)
{
    if (!field || !text)
        return !field && !text ? 1 : 0;
    int n = strflen(field, len);
    return size_t(n) == strlen(text) && memcmp(field, text, size_t(n)) == 0 ? 1 : 0;
}

// Compares the common length and then accepts only blanks in the longer field, so "AB" equals "AB
// ". A zero byte in that rest makes the fields unequal.
int strffeql(const char* f1, int l1, const char* f2, int l2)
{
    if (!f1 || !f2)
        return !f1 && !f2 ? 1 : 0;
    if (l1 < 0)
        l1 = 0;
    if (l2 < 0)
        l2 = 0;
    int k = l1 < l2 ? l1 : l2;
    if (memcmp(f1, f2, size_t(k)) != 0)
        return 0;
    const char* rest = l1 > l2 ? f1 + k : f2 + k;
    int rl = (l1 > l2 ? l1 : l2) - k;
    for (int i = 0; i < rl; i++)
        if (rest[i] != ' ')
            return 0;
    return 1;
}

void strfcpy(char* field, const char* text, int len)
{
    if (!field || len < 1)
        return;
    // strnlen stops at the field length, so a longer text is cut and needs no terminator within
    // that range.
    size_t n = text ? strnlen(text, size_t(len)) : 0;
    if (n)
        memmove(field, text, n);
    memset(field + n, ' ', size_t(len) - n);
}

void strffcpy(char* f1, int l1, const char* f2, int l2)
{
    if (!f1 || l1 < 1)
        return;
    if (!f2) {
        // A null source with length 0 leaves the target untouched; with another length it blanks
        // the target.
        if (l2 != 0)
            memset(f1, ' ', size_t(l1));
        return;
    }
    int n = l2 < 0 ? 0 : (l2 < l1 ? l2 : l1);
    if (n)
        memmove(f1, f2, size_t(n));
    memset(f1 + n, ' ', size_t(l1 - n));
}

char* strzcpy(char* out, const char* field, int len)
{
    int n = strflen(field, len);
    if (n)
        memcpy(out, field, size_t(n));
    out[n] = '\0';
    return out;
}

// Stops at the first blank, zero byte or max: "AB CD" gives "AB" and returns 2.
int strz2cpy(char* out, const char* field, int max)
{
    int n = 0;
    if (field)
        while (n < max && field[n] != ' ' && field[n] != '\0') {
            out[n] = field[n];
            n++;
        }
    out[n] = '\0';
    return n;
}

int strz2cpyR(char* out, const char* field, int max) { return strz2cpy(out, field, max); }

// Searches the full length including the padding, and a zero byte does not end the search.
char* strfchr(const char* field, int c, int len)
{
    if (!field || len < 1)
        return nullptr;
    return static_cast<char*>(const_cast<void*>(memchr(field, c, size_t(len))));
}

int strfall(const char* field, int c, int len)
{
    // An empty field passes for every character, even when the pointer is null, so this test comes
    // before the null check.
    if (len < 1)
        return 1;
    if (!field)
        return 0;
    return ab_MemSpn(field, size_t(len), c) == size_t(len) ? 1 : 0;
}

int strfallR(const char* field, int c, int len) { return strfall(field, c, len); }

// Translates in place; the table is indexed by byte value and needs 256 entries.
void strftr(char* field, int len, const unsigned char* table)
{
    if (!field || len < 1)
        return;
    unsigned char* p = reinterpret_cast<unsigned char*>(field);
    bool multibyte = MB_CUR_MAX >= 2;
    for (int i = 0; i < len; i++) {
        // Two-byte characters stay as they are in a multibyte locale.
        if (multibyte && p[i] >= 0x80 && i + 1 < len && mblen(field + i, size_t(len - i)) == 2) {
            i++;
            continue;
        }
        p[i] = table[p[i]];
    }
}

// Translates each byte on its own, without the two-byte check of strftr. dst may be the same as
// src.
void strfctr(char* dst, const char* src, int len, const unsigned char* table)
{
    for (int i = 0; i < len; i++)
        dst[i] = char(table[u(src)[i]]);
}

char* strca_(char* text)
{
    for (char* p = text; *p; p++)
        if (*p == '_')
            *p = ' ';
    return text;
}

// Replaces only the underscores at the end: "A_B__" becomes "A_B  ", where strca_ would also blank
// the inner one.
char* strct_(char* text)
{
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '_')
        text[--n] = ' ';
    return text;
}

char* strtoupper(char* text)
{
    // The cast keeps bytes from 0x80 up from reaching toupper as negative values, for which it is
    // undefined.
    for (char* p = text; *p; p++)
        *p = char(toupper(static_cast<unsigned char>(*p)));
    return text;
}

void* MemFindMem(const void* region, size_t len, const void* pattern, size_t plen)
{
    return ab_memmem(region, len, pattern, plen);
}

void* UcaFindUca(const void* region, size_t len, const void* pattern, size_t plen)
{
    return ab_memmem(region, len, pattern, plen);
}

void* MemFindRevMem(const void* region, size_t len, const void* pattern, size_t plen)
{
    return ab_memrmem(region, len, pattern, plen);
}

char* UcsFindRevUcs(const char* text, const char* pattern) { return ab_strrstr(text, pattern); }
