// Counted strings and the concatenation temporary.
#include "str.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Keeps text in a counted string that owns one malloc'd block, or points at the shared byte
// emptyString when the text is empty. slength includes the terminator, so the empty text has 1 and
// "fax" has 4. Growing and replacing text goes through growTo(), setText() and adopt(), which keep
// data and slength in step. The searches return positions that the token methods use both to cut a
// piece and to resume after it. The | operators gather their operands in one fxTempStr, whose text
// an fxStr then copies.
char fxStr::emptyString = '\0';
fxStr fxStr::null;

// ---- storage ------------------------------------------------------------

void fxStr::makeEmpty()
{
    // The shared byte is static storage and must not reach free(), which is why each release of
    // data is guarded by this test.
    if (data != &emptyString)
        free(data);
    data = &emptyString;
    slength = 1;
}

// Sets the length to chars. A growing string gets a block of exactly the new
// size; a shrinking one keeps its block; zero returns to the shared buffer.
// The caller writes the characters and the terminator.
void fxStr::growTo(u_int chars)
{
    if (chars == 0) {
        makeEmpty();
        return;
    }
    // slength tells the size of the text, not of the block. After a shrink the block may be
    // larger, and growing again still goes through realloc.
    if (chars + 1 > slength) {
        if (data == &emptyString) {
            // Leaving the shared empty text: start from its terminator, so
            // that edits that move the old text along (insert) carry a NUL.
            data = static_cast<char*>(malloc(chars + 1));
            data[0] = '\0';
        } else
            data = static_cast<char*>(realloc(data, chars + 1));
    }
    slength = chars + 1;
}

// The old block is freed before s is read, so s must not point into this string. With len 0, s is
// not read at all and may be null.
void fxStr::setText(char const* s, u_int len)
{
    if (len == 0) {
        makeEmpty();
        return;
    }
    if (data != &emptyString)
        free(data);
    data = static_cast<char*>(malloc(len + 1));
    memcpy(data, s, len);
    data[len] = '\0';
    slength = len + 1;
}

// Takes over a malloc'd block holding len characters and a terminator.
void fxStr::adopt(char* block, int len)
{
    // The old block goes first, so `block` must be a separate one. Ownership passes in every case:
    // for a len of 0 or less the block is freed here and the caller must not touch it again.
    makeEmpty();
    if (len <= 0) {
        free(block);
        return;
    }
    data = block;
    slength = u_int(len) + 1;
}

// ---- construction -------------------------------------------------------

fxStr::fxStr(u_int n)
{
    // Makes a text of n NUL characters, not an empty one: for n = 3 the length is 3 and slength 4,
    // while strlen() sees 0.
    if (n > 0) {
        data = static_cast<char*>(calloc(n + 1, 1));
        slength = n + 1;
    }
}

fxStr::fxStr(char const* s)
{
    // A null pointer leaves the empty text. setText() looks at data before replacing it, so data
    // must already point at emptyString when the body starts.
    if (s)
        setText(s, strlen(s));
}

fxStr::fxStr(char const* s, u_int len)
{
    // The characters are counted, so s needs no terminator and may contain NULs.
    setText(s, len);
}

fxStr::fxStr(fxStr const& other)
{
    setText(other.data, other.slength - 1);
}

fxStr::fxStr(fxTempStr const& t)
{
    setText(t.data, t.slength - 1);
}

// A caller's format must take exactly one long, since the value is passed on as a variable
// argument. A null fmt selects the default.
fxStr::fxStr(long v, char const* fmt)
{
    *this = format(fmt ? fmt : "%ld", v);
}

fxStr::fxStr(int v, char const* fmt)
{
    *this = format(fmt ? fmt : "%d", v);
}

// The default format keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
fxStr::fxStr(double v, char const* fmt)
{
    *this = format(fmt ? fmt : "%lg", v);
}

fxStr::fxStr(float v, char const* fmt)
{
    *this = format(fmt ? fmt : "%g", double(v));
}

fxStr::~fxStr()
{
    assert(data != nullptr);
    if (data != &emptyString)
        free(data);
}

fxStr& fxStr::operator=(fxStr const& other)
{
    // Without this test, assigning a string to itself would free the text that setText() is about
    // to copy.
    if (this != &other)
        setText(other.data, other.slength - 1);
    return *this;
}

fxStr& fxStr::operator=(fxTempStr const& t)
{
    setText(t.data, t.slength - 1);
    return *this;
}

fxStr& fxStr::operator=(char const* s)
{
    // Covers assigning a string its own text, and assigning the shared empty text to a string that
    // is already empty.
    if (s == data)
        return *this;
    if (!s) {
        makeEmpty();
        return *this;
    }
    // s may point into our own block; copy before letting it go.
    u_int len = strlen(s);
    if (len == 0) {
        makeEmpty();
        return *this;
    }
    char* block = static_cast<char*>(malloc(len + 1));
    memcpy(block, s, len + 1);
    adopt(block, int(len));
    return *this;
}

// ---- formatting ---------------------------------------------------------

// Blocks formatGrow() doubles to after failures without a reason: far more
// than any text the program formats.
static u_int const formatGiveUpSize = 1u << 20;

// Formats into a block that grows until the text fits. Each attempt works on a copy of ap, because
// vsnprintf uses up the list it is given. A text of 5000 characters fails in the first 4096 bytes,
// returns 5000 and fits on the second attempt with 5001.
fxStr fxStr::formatGrow(char const* fmt, va_list ap)
{
    u_int size = 4096;
    char* buf = static_cast<char*>(malloc(size));
    va_list aq;
    va_copy(aq, ap);
    errno = 0;
    int r = vsnprintf(buf, size, fmt, aq);
    va_end(aq);
    // The result does not count the terminator, so r equal to size already means the text was cut
    // off: 4096 characters need 4097 bytes.
    while (r < 0 || u_int(r) >= size) {
        // A negative result with errno set is an output error. Without errno
        // it may be a formatter's way of saying the block is too small, so
        // the block doubles, but only so far: one that keeps failing without
        // a reason must not have us double the block for ever.
        if (r < 0 && (errno != 0 || size >= formatGiveUpSize)) {
            // Failure yields the empty string, which a caller cannot tell from a format that
            // produced no text.
            free(buf);
            return fxStr();
        }
        // With no reason given, 4096 doubles eight times up to 1048576, and a failure at that size
        // ends the loop.
        size = r < 0 ? size * 2 : u_int(r) + 1;
        buf = static_cast<char*>(realloc(buf, size));
        va_copy(aq, ap);
        // Cleared before each attempt, so that an old errno is not taken for an output error of
        // this one.
        errno = 0;
        r = vsnprintf(buf, size, fmt, aq);
        va_end(aq);
    }
    // Gives back the unused part, so a short text does not hold on to 4096 bytes.
    if (u_int(r) + 1 < size)
        buf = static_cast<char*>(realloc(buf, u_int(r) + 1));
    fxStr s;
    s.adopt(buf, r);
    return s;
}

fxStr fxStr::format(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fxStr s = formatGrow(fmt, ap);
    va_end(ap);
    return s;
}

// Makes a single attempt in a fixed block, unlike formatGrow(): up to 4095 characters fit, and
// more raises the assertion. It uses ap directly, so afterwards the caller may only end the list.
fxStr fxStr::vformat(char const* fmt, va_list ap)
{
    u_int const size = 4096;
    char* buf = static_cast<char*>(malloc(size));
    int r = vsnprintf(buf, size, fmt, ap);
    if (r < 0 || u_int(r) >= size)
        _fxassert("Str:vformat() Have truncated string.", __FILE__, __LINE__);
    if (u_int(r) + 1 < size)
        buf = static_cast<char*>(realloc(buf, u_int(r) + 1));
    fxStr s;
    s.adopt(buf, r);
    return s;
}

// ---- extraction ---------------------------------------------------------

fxStr fxStr::copy() const
{
    return fxStr(data, slength - 1);
}

fxStr fxStr::extract(u_int start, u_int len) const
{
    // The sum is formed in u_long so that, where that type is wider than u_int, it cannot wrap:
    // start 2 with len 4294967295 would give 1 in 32 bits and pass.
    fxAssert(u_long(start) + len <= length(), "Str::extract: Invalid range");
    return fxStr(data + start, len);
}

fxStr fxStr::head(u_int n) const
{
    fxAssert(n <= length(), "Str::head: Invalid size");
    return fxStr(data, n);
}

fxStr fxStr::tail(u_int n) const
{
    fxAssert(n <= length(), "Str::tail: Invalid size");
    // For "fax.tif" and n = 3 the copy starts at 7 - 3 = 4 and gives "tif".
    return fxStr(data + length() - n, n);
}

fxStr fxStr::cut(u_int start, u_int len)
{
    fxAssert(u_long(start) + len <= length(), "Str::cut: Invalid range");
    // The piece is copied out first, because remove() moves the following text over it.
    fxStr piece(data + start, len);
    remove(start, len);
    return piece;
}

// ---- editing ------------------------------------------------------------

void fxStr::append(char const* s, u_int len)
{
    // A len of 0 stands for "up to the terminator". A caller with a counted piece that may be
    // empty must skip the call itself, or the whole of s is appended.
    if (len == 0)
        len = strlen(s);
    if (len == 0)
        return;
    u_int old = length();
    // growTo() may move the block and leave s dangling, so the piece is copied first. The nested
    // call ends there, as keep has a block of its own.
    if (s >= data && s < data + slength) {     // appending part of ourselves
        fxStr keep(s, len);
        append(keep.data, len);
        return;
    }
    growTo(old + len);
    memcpy(data + old, s, len);
    data[old + len] = '\0';
}

void fxStr::append(char c)
{
    u_int old = length();
    growTo(old + 1);
    data[old] = c;
    data[old + 1] = '\0';
}

void fxStr::insert(char const* s, u_int posn, u_int len)
{
    fxAssert(posn <= length(), "Str::insert: Invalid index");
    if (len == 0)
        len = strlen(s);
    if (len == 0)
        return;
    if (s >= data && s < data + slength) {
        fxStr keep(s, len);
        insert(keep.data, posn, len);
        return;
    }
    u_int old = length();
    growTo(old + len);
    // The count includes the terminator, so none is written separately. Inserting "-" into
    // "faxjob" at 3 moves 6 - 3 + 1 = 4 bytes, "job" and its NUL, one place up.
    memmove(data + posn + len, data + posn, old - posn + 1);
    memcpy(data + posn, s, len);
}

void fxStr::insert(char c, u_int posn)
{
    fxAssert(posn <= length(), "Str::insert(char): Invalid index");
    u_int old = length();
    growTo(old + 1);
    memmove(data + posn + 1, data + posn, old - posn + 1);
    data[posn] = c;
}

void fxStr::remove(u_int start, u_int len)
{
    fxAssert(u_long(start) + len <= length(), "Str::remove: Invalid range");
    if (len == 0)
        return;
    u_int old = length();
    // Removing everything goes back to the shared byte, so that an empty text does not keep a
    // block.
    if (len == old) {
        makeEmpty();
        return;
    }
    // Removing 2 characters at 1 from "a--b" moves 4 - 1 - 2 + 1 = 2 bytes, "b" and the NUL, and
    // leaves slength at 3. The block keeps its size.
    memmove(data + start, data + start + len, old - start - len + 1);
    slength = old - len + 1;
}

void fxStr::resize(u_int len, bool)
{
    u_int old = length();
    growTo(len);
    // New places are filled with NULs, which count as part of the text.
    if (len > old)
        memset(data + old, 0, len - old);
    // A shrunk text still has its old character at this place, so the terminator is written anew.
    // For len 0, data is the shared byte, which already is one.
    if (len > 0)
        data[len] = '\0';
}

void fxStr::setMaxLength(u_int len)
{
    // Enlarges the block without changing the length. An empty text has no block of its own to
    // enlarge, so it is left alone.
    if (data == &emptyString || len <= length())
        return;
    data = static_cast<char*>(realloc(data, len + 1));
}

void fxStr::lowercase(u_int posn, u_int len)
{
    // A len of 0 means up to the end. The position is tested first because length() - posn would
    // wrap for one past the end; the assertion below then sees it.
    if (len == 0 && posn <= length())
        len = length() - posn;
    fxAssert(posn <= length() && u_long(posn) + len <= length(), "Str::lowercase: Invalid range");
    // tolower() is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    for (u_int i = posn; i < posn + len; i++)
        data[i] = char(tolower(u_char(data[i])));
}

void fxStr::raisecase(u_int posn, u_int len)
{
    if (len == 0 && posn <= length())
        len = length() - posn;
    fxAssert(posn <= length() && u_long(posn) + len <= length(), "Str::raisecase: Invalid range");
    for (u_int i = posn; i < posn + len; i++)
        data[i] = char(toupper(u_char(data[i])));
}

// ---- searches -----------------------------------------------------------

bool fxStr::inSet(char c, char const* set, u_int count)
{
    for (u_int i = 0; i < count; i++)
        if (set[i] == c)
            return true;
    return false;
}

// Returns length() when c does not occur, so the result can serve directly as the end of a piece.
u_int fxStr::next(u_int posn, char c) const
{
    fxAssert(posn <= length(), "Str::next: invalid index");
    u_int n = length();
    while (posn < n && data[posn] != c)
        posn++;
    return posn;
}

u_int fxStr::next(u_int posn, char const* set, u_int count) const
{
    fxAssert(posn <= length(), "Str::next: invalid index");
    if (count == 0)
        count = strlen(set);
    u_int n = length();
    while (posn < n && !inSet(data[posn], set, count))
        posn++;
    return posn;
}

u_int fxStr::skip(u_int posn, char c) const
{
    fxAssert(posn <= length(), "Str::skip: invalid index");
    u_int n = length();
    while (posn < n && data[posn] == c)
        posn++;
    return posn;
}

u_int fxStr::skip(u_int posn, char const* set, u_int count) const
{
    fxAssert(posn <= length(), "Str::skip: invalid index");
    if (count == 0)
        count = strlen(set);
    u_int n = length();
    while (posn < n && inSet(data[posn], set, count))
        posn++;
    return posn;
}

// Returns length() when nothing matches. An empty s compares equal at once, so the result is then
// posn itself.
u_int fxStr::find(u_int posn, char const* s, u_int len) const
{
    fxAssert(posn <= length(), "Str::find: invalid index");
    if (len == 0)
        len = strlen(s);
    // strncmp stops at the text's terminator, so no match runs past the end.
    u_int n = length();
    for (; posn < n; posn++)
        if (strncmp(data + posn, s, len) == 0)
            return posn;
    return n;
}

// Searches backwards and returns the position just after the match, or 0 if there is none. In
// "a/b/c" a search for '/' from 5 returns 4, where "c" begins.
u_int fxStr::nextR(u_int posn, char c) const
{
    fxAssert(posn <= length(), "Str::nextR: invalid index");
    while (posn > 0 && data[posn - 1] != c)
        posn--;
    return posn;
}

u_int fxStr::nextR(u_int posn, char const* set, u_int count) const
{
    fxAssert(posn <= length(), "Str::nextR: invalid index");
    if (count == 0)
        count = strlen(set);
    while (posn > 0 && !inSet(data[posn - 1], set, count))
        posn--;
    return posn;
}

// Uses the same convention as nextR(): the character at the result minus one is the first, going
// left, that differs from c.
u_int fxStr::skipR(u_int posn, char c) const
{
    fxAssert(posn <= length(), "Str::skipR: invalid index");
    while (posn > 0 && data[posn - 1] == c)
        posn--;
    return posn;
}

u_int fxStr::skipR(u_int posn, char const* set, u_int count) const
{
    fxAssert(posn <= length(), "Str::skipR: invalid index");
    if (count == 0)
        count = strlen(set);
    while (posn > 0 && inSet(data[posn - 1], set, count))
        posn--;
    return posn;
}

// Returns the start of the match plus one, so that 0 can mean none: "abcabc" searched for "abc"
// from 6 gives 4 for the match at index 3. Only the start has to lie before posn; the match may
// run past it.
u_int fxStr::findR(u_int posn, char const* s, u_int len) const
{
    fxAssert(posn <= length(), "Str::findR: invalid index");
    if (len == 0)
        len = strlen(s);
    for (u_int start = posn; start > 0; start--)
        if (strncmp(data + start - 1, s, len) == 0)
            return start;
    return 0;
}

// A run of delimiters counts as one: "a,,b" from 0 gives "a" and moves posn to 3, then gives "b"
// and moves it to 4, the length, where a loop can stop. A delimiter at posn itself gives an empty
// token first.
fxStr fxStr::token(u_int& posn, char c) const
{
    fxAssert(posn <= length(), "Str::token: invalid index");
    u_int end = next(posn, c);
    fxStr t(data + posn, end - posn);
    posn = skip(end, c);
    return t;
}

fxStr fxStr::token(u_int& posn, char const* set, u_int count) const
{
    fxAssert(posn <= length(), "Str::token: invalid index");
    if (count == 0)
        count = strlen(set);
    u_int end = next(posn, set, count);
    fxStr t(data + posn, end - posn);
    posn = skip(end, set, count);
    return t;
}

// Mirrors token() from the right: "a,,b" from 4 gives "b" and sets posn to 1, then gives "a" and
// sets it to 0.
fxStr fxStr::tokenR(u_int& posn, char c) const
{
    fxAssert(posn <= length(), "Str::tokenR: invalid index");
    u_int begin = nextR(posn, c);
    fxStr t(data + begin, posn - begin);
    posn = skipR(begin, c);
    return t;
}

fxStr fxStr::tokenR(u_int& posn, char const* set, u_int count) const
{
    fxAssert(posn <= length(), "Str::tokenR: invalid index");
    if (count == 0)
        count = strlen(set);
    u_int begin = nextR(posn, set, count);
    fxStr t(data + begin, posn - begin);
    posn = skipR(begin, set, count);
    return t;
}

// ---- comparison and hashing ---------------------------------------------

bool operator==(fxStr const& a, fxStr const& b)
{
    // Equal lengths are required before memcmp, so it stays inside both blocks. Text after an
    // embedded NUL counts here, whereas compare() stops at the first NUL.
    return a.slength == b.slength && memcmp(a.data, b.data, a.slength) == 0;
}

bool operator==(fxStr const& a, char const* b)
{
    size_t blen = strlen(b);
    return a.slength == blen + 1 && memcmp(a.data, b, a.slength) == 0;
}

int compare(fxStr const& a, fxStr const& b)
{
    return strcmp(a, b);
}

int compare(fxStr const& a, char const* b)
{
    return strcmp(a, b);
}

int compare(char const* a, char const* b)
{
    return strcmp(a, b);
}

// A 32-bit word holding n text bytes in text order, the first of them in byte
// firstByte (byte 0 being the least significant), zeros elsewhere.
static uint32_t packBytes(char const* p, u_int n, u_int firstByte)
{
    // Shifting instead of copying memory gives the same word on machines of either byte order.
    // firstByte + n must not exceed 4, since a shift by 32 or more is undefined; u_char keeps
    // negative chars from spreading into the higher bits.
    uint32_t w = 0;
    for (u_int i = 0; i < n; i++)
        w |= uint32_t(u_char(p[i])) << (8 * (firstByte + i));
    return w;
}

u_int fxStr::hash() const
{
    u_int n = length();
    // From eight characters on, only the first eight enter the hash, so "document1" and
    // "document2" share a value and have to be told apart by ==.
    if (n >= 8) {
        uint32_t w0 = packBytes(data, 4, 0);
        uint32_t w1 = packBytes(data + 4, 4, 0);
        return (w1 << 3) ^ w0;
    }
    if (n >= 5) {
        uint32_t w0 = packBytes(data, 4, 0);
        uint32_t k = packBytes(data, n - 4, 4 - (n - 4));
        return (k << 3) ^ w0;
    }
    // For the empty text firstByte is 4, but with n = 0 nothing is shifted and the hash is 0.
    return packBytes(data, n, 4 - n) << 3;
}

// ---- concatenation ------------------------------------------------------

fxTempStr::fxTempStr(char const* a, u_int alen, char const* b, u_int blen)
{
    slength = alen + blen + 1;
    // slength includes the terminator, so a text that fills indata exactly still needs no
    // allocation.
    data = slength <= inlineSize ? indata : static_cast<char*>(malloc(slength));
    memcpy(data, a, alen);
    memcpy(data + alen, b, blen);
    data[alen + blen] = '\0';
}

fxTempStr::~fxTempStr()
{
    // Where data points also records ownership: only a block outside indata came from malloc.
    if (data != indata)
        free(data);
}

// b must not point into this temporary, because realloc may move the block before b is copied.
// Once the text has left indata it stays on the heap.
void fxTempStr::concat(char const* b, u_int blen)
{
    if (data != indata) {
        data = static_cast<char*>(realloc(data, slength + blen));
    } else if (slength + blen > inlineSize) {
        // indata is part of the object and cannot be given to realloc, so the first overflow
        // copies the text, terminator included, to a new block.
        char* block = static_cast<char*>(malloc(slength + blen));
        memcpy(block, data, slength);
        data = block;
    }
    // Writes over the old terminator: adding "cd" to "ab", with slength 3, starts at index 2,
    // makes slength 5 and puts the new NUL at 4.
    memcpy(data + slength - 1, b, blen);
    slength += blen;
    data[slength - 1] = '\0';
}

// The first | of a chain builds the temporary; the overloads taking an fxTempStr then extend it,
// so a | b | c fills one buffer instead of building a second temporary.
fxTempStr operator|(fxStr const& a, fxStr const& b)
{
    return fxTempStr(a.data, a.slength - 1, b.data, b.slength - 1);
}

fxTempStr operator|(fxStr const& a, char const* b)
{
    return fxTempStr(a.data, a.slength - 1, b, strlen(b));
}

fxTempStr operator|(char const* a, fxStr const& b)
{
    return fxTempStr(a, strlen(a), b.data, b.slength - 1);
}

fxTempStr& operator|(fxTempStr& t, fxStr const& b)
{
    t.concat(b, b.length());
    return t;
}

fxTempStr& operator|(fxTempStr& t, char const* b)
{
    t.concat(b, strlen(b));
    return t;
}

// Hands back the same temporary, which lives only to the end of the full expression. The result
// must be copied into an fxStr there, not kept as a reference.
fxTempStr&& operator|(fxTempStr&& t, fxStr const& b)
{
    t.concat(b, b.length());
    return static_cast<fxTempStr&&>(t);
}

fxTempStr&& operator|(fxTempStr&& t, char const* b)
{
    t.concat(b, strlen(b));
    return static_cast<fxTempStr&&>(t);
}
