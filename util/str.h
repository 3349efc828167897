// Counted strings: fxStr owns its bytes and checks every index it is given;
// fxTempStr is the temporary that "a | b | c" builds so that a chain makes one
// buffer and one copy.
//
// Conventions of the searches: forward searches (next, skip, find) return
// length() when nothing is found; backward searches (nextR, skipR, findR) look
// below posn and return the position just after the match, 0 when nothing is
// found. Index and range faults end the process through _fxassert.
#ifndef TARVEX_STR_H
#define TARVEX_STR_H

#include <sys/types.h>

#include <concepts>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "fxassert.h"

class fxTempStr;

class fxStr {
    friend class fxTempStr;

public:
    fxStr() = default;
    explicit fxStr(u_int n);             // n NUL characters
    fxStr(char const* s);                // NUL-terminated text (null: empty)
    fxStr(char const* s, u_int len);     // len bytes of s, NULs included
    fxStr(fxStr const&);
    fxStr(fxTempStr const&);
    fxStr(long v, char const* fmt);      // null fmt: "%ld"
    fxStr(int v, char const* fmt);       // null fmt: "%d"
    fxStr(double v, char const* fmt);    // null fmt: "%lg"
    fxStr(float v, char const* fmt);     // null fmt: "%g"
    ~fxStr();

    fxStr& operator=(fxStr const&);
    fxStr& operator=(fxTempStr const&);
    fxStr& operator=(char const*);

    // The shared one-byte buffer of every empty string, and an empty string
    // to return by reference or to use as a default argument.
    static char emptyString;
    static fxStr null;

    static fxStr format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
    // One attempt into 4096 bytes; longer output ends the process.
    static fxStr vformat(char const* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

    u_int length() const { return slength - 1; }
    operator char const*() const { return data; }

    // Checked character access; any integer type is taken as it is so that
    // s[i] never competes with the built-in subscript of char const*.
    template <std::integral I>
    char& operator[](I i)
    {
        fxAssert(inRange(i), "Invalid Str[] index");
        return data[i];
    }
    template <std::integral I>
    char operator[](I i) const
    {
        fxAssert(inRange(i), "Invalid Str[] index");
        return data[i];
    }

    fxStr copy() const;
    fxStr extract(u_int start, u_int len) const;
    fxStr head(u_int n) const;
    fxStr tail(u_int n) const;
    fxStr cut(u_int start, u_int len);

    void append(char const* s, u_int len = 0);
    void append(char c);
    void insert(char const* s, u_int posn = 0, u_int len = 0);
    void insert(char c, u_int posn = 0);
    void remove(u_int start, u_int len = 1);
    void resize(u_int len, bool reallocate = false);
    void setMaxLength(u_int len);
    void lowercase(u_int posn = 0, u_int len = 0);
    void raisecase(u_int posn = 0, u_int len = 0);

    u_int next(u_int posn, char c) const;
    u_int next(u_int posn, char const* set, u_int count = 0) const;
    u_int skip(u_int posn, char c) const;
    u_int skip(u_int posn, char const* set, u_int count = 0) const;
    u_int find(u_int posn, char const* s, u_int len = 0) const;
    u_int nextR(u_int posn, char c) const;
    u_int nextR(u_int posn, char const* set, u_int count = 0) const;
    u_int skipR(u_int posn, char c) const;
    u_int skipR(u_int posn, char const* set, u_int count = 0) const;
    u_int findR(u_int posn, char const* s, u_int len = 0) const;

    fxStr token(u_int& posn, char c) const;
    fxStr token(u_int& posn, char const* set, u_int count = 0) const;
    fxStr tokenR(u_int& posn, char c) const;
    fxStr tokenR(u_int& posn, char const* set, u_int count = 0) const;

    u_int hash() const;

    friend bool operator==(fxStr const& a, fxStr const& b);
    friend bool operator==(fxStr const& a, char const* b);
    friend bool operator==(char const* a, fxStr const& b) { return b == a; }
    friend bool operator!=(fxStr const& a, fxStr const& b) { return !(a == b); }
    friend bool operator!=(fxStr const& a, char const* b) { return !(a == b); }
    friend bool operator!=(char const* a, fxStr const& b) { return !(b == a); }

    friend fxTempStr operator|(fxStr const& a, fxStr const& b);
    friend fxTempStr operator|(fxStr const& a, char const* b);
    friend fxTempStr operator|(char const* a, fxStr const& b);

protected:
    u_int slength = 1;            // characters plus the terminating NUL
    char* data = &emptyString;    // malloc'd block, or emptyString when empty

private:
    template <std::integral I>
    bool inRange(I i) const
    {
        if constexpr (std::is_signed_v<I>)
            if (i < 0)
                return false;
        return static_cast<unsigned long long>(i) < slength - 1;
    }
    void setText(char const* s, u_int len);
    void growTo(u_int chars);     // sets the length, reallocating when it grows
    void makeEmpty();
    void adopt(char* block, int len);
    static bool inSet(char c, char const* set, u_int count);
    static fxStr formatGrow(char const* fmt, va_list ap);
};

int compare(fxStr const& a, fxStr const& b);
int compare(fxStr const& a, char const* b);
int compare(char const* a, char const* b);

inline bool operator<(fxStr const& a, fxStr const& b) { return compare(a, b) < 0; }
inline bool operator<(fxStr const& a, char const* b) { return compare(a, b) < 0; }
inline bool operator<(char const* a, fxStr const& b) { return compare(a, static_cast<char const*>(b)) < 0; }
inline bool operator<=(fxStr const& a, fxStr const& b) { return compare(a, b) <= 0; }
inline bool operator<=(fxStr const& a, char const* b) { return compare(a, b) <= 0; }
inline bool operator<=(char const* a, fxStr const& b) { return compare(a, static_cast<char const*>(b)) <= 0; }
inline bool operator>(fxStr const& a, fxStr const& b) { return compare(a, b) > 0; }
inline bool operator>(fxStr const& a, char const* b) { return compare(a, b) > 0; }
inline bool operator>(char const* a, fxStr const& b) { return compare(a, static_cast<char const*>(b)) > 0; }
inline bool operator>=(fxStr const& a, fxStr const& b) { return compare(a, b) >= 0; }
inline bool operator>=(fxStr const& a, char const* b) { return compare(a, b) >= 0; }
inline bool operator>=(char const* a, fxStr const& b) { return compare(a, static_cast<char const*>(b)) >= 0; }

// Lives for the full expression that built it; an fxStr constructed or
// assigned from it takes a copy of the text.
class fxTempStr {
public:
    fxTempStr(char const* a, u_int alen, char const* b, u_int blen);
    ~fxTempStr();
    fxTempStr(fxTempStr const&) = delete;
    fxTempStr& operator=(fxTempStr const&) = delete;

    u_int length() const { return slength - 1; }
    explicit operator char const*() const { return data; }

    friend fxTempStr& operator|(fxTempStr& t, fxStr const& b);
    friend fxTempStr& operator|(fxTempStr& t, char const* b);
    friend fxTempStr&& operator|(fxTempStr&& t, fxStr const& b);
    friend fxTempStr&& operator|(fxTempStr&& t, char const* b);

    static constexpr u_int inlineSize = 100;

protected:
    friend class fxStr;
    void concat(char const* b, u_int blen);

    char indata[inlineSize];
    char* data;       // indata, or a malloc'd block once the text outgrows it
    u_int slength;    // characters plus the terminating NUL
};

#endif
