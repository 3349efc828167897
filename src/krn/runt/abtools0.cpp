// Memory and text tools. The word-wise scans load their words with memcpy,
// so no address is ever read through a misaligned pointer.
#include "abtools0.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Lets the scans below compare four bytes at a time at any address. The words are tested only for
// equality, so their byte order does not matter.
inline uint32_t load32(const unsigned char* p)
{
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

const uint32_t BLANKS = 0x20202020u;

// Writes the bytes between two bars: 41 00 0A gives |A\0\x0A| when printable characters are kept.
// If space runs out, the text ends after the last whole piece, without the closing bar.
char* dump(char* out, size_t size, const void* data, size_t len, bool keep_printable)
{
    if (size == 0)
        return out;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t pos = 0;
    out[0] = '\0';
    auto put = [&](const char* s) {
        size_t n = strlen(s);
        // The extra one is room for the terminating zero, so a piece is written whole or not at
        // all. With size 5 the bar fits, but \x41 behind it would need 1 + 4 + 1 bytes.
        if (pos + n + 1 > size)
            return false;
        memcpy(out + pos, s, n + 1);
        pos += n;
        return true;
    };
    if (size == 1 || !put("|"))
        return out;
    for (size_t i = 0; i < len; i++) {
        char e[8];
        if (p[i] == 0)
            strcpy(e, "\\0");
        else if (keep_printable && isprint(p[i]))
            e[0] = char(p[i]), e[1] = '\0';
        else
            snprintf(e, sizeof e, "\\x%0*X", 2, p[i]);
        if (!put(e))
            return out;
    }
    put("|");
    return out;
}

} // namespace

size_t ab_csize(const char* field, size_t len)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(field);
    size_t n = len;
    // Long fields lose their blanks by words first. "AB" with 14 blanks goes from 16 to 4 that
    // way, then to 2 by bytes; an all-blank field gives 0.
    if (n >= 15) {
        while (n >= 4 && load32(p + n - 4) == BLANKS)
            n -= 4;
    }
    while (n > 0 && p[n - 1] == ' ')
        n--;
    return n;
}

char* ab_strrstr(const char* text, const char* pattern)
{
    size_t n = strlen(text), m = strlen(pattern);
    if (m > n)
        return nullptr;
    // An empty pattern is found at the terminating zero.
    return static_cast<char*>(ab_memrmem(text, n, pattern, m));
}

void* ab_memmem(const void* region, size_t len, const void* pattern, size_t plen)
{
    const unsigned char* r = static_cast<const unsigned char*>(region);
    if (plen == 0)
        return const_cast<unsigned char*>(r);
    if (plen > len)
        return nullptr;
    for (size_t i = 0; i + plen <= len; i++)
        if (r[i] == *static_cast<const unsigned char*>(pattern) && memcmp(r + i, pattern, plen) == 0)
            return const_cast<unsigned char*>(r + i);
    return nullptr;
}

void* ab_memrmem(const void* region, size_t len, const void* pattern, size_t plen)
{
    const unsigned char* r = static_cast<const unsigned char*>(region);
    if (plen == 0)
        return const_cast<unsigned char*>(r + len);
    if (plen > len)
        return nullptr;
    // Starts at the last place where the pattern fits, so "ab" in "abab" is found at 2. The length
    // check above keeps the subtraction from wrapping.
    for (size_t i = len - plen + 1; i-- > 0;)
        if (memcmp(r + i, pattern, plen) == 0)
            return const_cast<unsigned char*>(r + i);
    return nullptr;
}

size_t ab_memccmp(const void* a, const void* b, size_t len) { return ab_MemCmpPos(a, b, len); }

size_t ab_MemCmpPos(const void* a, const void* b, size_t len)
{
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    size_t i = 0;
    // Seven bytes are the least that leave a whole word after up to three single steps to
    // alignment. A differing word ends the word loop, and the byte loop then finds the exact
    // place.
    if (len >= 7 && (uintptr_t(x) & 3) == (uintptr_t(y) & 3)) {
        for (; i < len && (uintptr_t(x + i) & 3); i++)
            if (x[i] != y[i])
                return i;
        for (; i + 4 <= len && load32(x + i) == load32(y + i); i += 4)
            ;
    }
    for (; i < len; i++)
        if (x[i] != y[i])
            return i;
    return len;
}

size_t ab_MemSpn(const void* region, size_t len, int byte)
{
    const unsigned char* p = static_cast<const unsigned char*>(region);
    unsigned char c = static_cast<unsigned char>(byte);
    size_t i = 0;
    if (len > 6) {
        // Repeats the byte in all four places: 0x20 becomes 0x20202020.
        uint32_t w = 0x01010101u * c;
        for (; i + 4 <= len && load32(p + i) == w; i += 4)
            ;
    }
    for (; i < len && p[i] == c; i++)
        ;
    return i;
}

size_t ab_StrSpn(const void* region, size_t len, int byte) { return ab_MemSpn(region, len, byte); }

void* ab_xmemcpy(void* dst, const void* src, size_t len)
{
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    // Not a plain copy: the bits are inverted, so a second run restores the original.
    for (size_t i = 0; i < len; i++)
        d[i] = static_cast<unsigned char>(~s[i]);
    return dst;
}

char* ab_dumpreg(char* out, size_t size, const void* data, size_t len) { return dump(out, size, data, len, true); }

char* raw_dumpreg(char* out, size_t size, const void* data, size_t len) { return dump(out, size, data, len, false); }
