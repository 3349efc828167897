// POSIX extended regular expressions with match offsets, shared between
// dial rules through counted references.
#ifndef TARVEX_REGEXARRAY_H
#define TARVEX_REGEXARRAY_H

#include "array.h"
#include "obj.h"
#include "str.h"

#include <regex.h>
#include <sys/types.h>

class RegEx : public fxObj {
public:
    RegEx(const fxStr& pat, int flags = REG_EXTENDED);
    RegEx(const char* pat, int length = 0, int flags = REG_EXTENDED);
    RegEx(const RegEx& other, int flags = REG_EXTENDED);
    virtual ~RegEx();
    const char* className() const override;

    // Searches text[offset, length); offsets of the match stay relative to
    // the start of `text`.
    bool Find(const char* text, u_int length, u_int off = 0);
    bool Find(const fxStr& s, u_int off = 0) { return Find(s, s.length(), off); }
    int StartOfMatch(u_int i = 0) const;
    int EndOfMatch(u_int i = 0) const;
    u_int NumberOfSubexpressions() const { return compResult == 0 ? (u_int) c_pattern.re_nsub : 0; }

    const fxStr& pattern() const { return _pattern; }
    int getCompileResult() const { return compResult; }
    void getError(fxStr& emsg) const;

private:
    int compResult;     // result of regcomp
    int execResult;     // result of the last regexec (REG_NOMATCH until one succeeds)
    fxStr _pattern;
    regex_t c_pattern;
    regmatch_t* matches;    // re_nsub + 1 pairs; null when compiling failed
    const char* refusal;    // why the pattern was refused before compiling, or null

    void init(int flags);
};

// Counted reference to a RegEx: the last reference deletes it.
class RegExPtr {
public:
    RegExPtr() : p(nullptr) {}
    RegExPtr(RegEx* r) : p(r) { if (p) p->inc(); }
    RegExPtr(const RegExPtr& o) : p(o.p) { if (p) p->inc(); }
    ~RegExPtr() { release(); }
    RegExPtr& operator=(const RegExPtr& o);
    RegExPtr& operator=(RegEx* r);
    RegEx* operator->() const { return p; }
    RegEx& operator*() const { return *p; }
    operator RegEx*() const { return p; }
private:
    RegEx* p;
    void release();
};

// Compiled patterns shared by the dial rules; elements compare by identity.
class RegExArray : public fxTypedArray<RegExArray, RegExPtr> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "RegExArray"; }
protected:
    int compareElements(const void* a, const void* b) const override;
};

#endif
