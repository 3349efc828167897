// POSIX extended regular expressions with match offsets, shared between
// dial rules through counted references.
#include "regexarray.h"

#include <new>
#include <string.h>

RegEx::RegEx(const fxStr& pat, int flags) : _pattern(pat) { init(flags); }

RegEx::RegEx(const char* pat, int length, int flags)
    : _pattern(pat, length == 0 ? (u_int) strlen(pat) : (u_int) length)
{
    init(flags);
}

RegEx::RegEx(const RegEx& other, int flags) : fxObj(), _pattern(other._pattern) { init(flags); }

void RegEx::init(int flags)
{
    compResult = regcomp(&c_pattern, _pattern, flags);
    if (compResult == 0) {
        matches = new regmatch_t[c_pattern.re_nsub + 1];
        execResult = REG_NOMATCH;
    } else {
        matches = nullptr;
        execResult = compResult;
    }
}

RegEx::~RegEx()
{
    if (compResult == 0) {
        regfree(&c_pattern);
        delete[] matches;
    }
}

const char* RegEx::className() const { return "RegEx"; }

bool RegEx::Find(const char* text, u_int length, u_int off)
{
    if (compResult != 0)
        return false;
    if (off >= length && !(off == 0 && length == 0)) {
        execResult = REG_NOMATCH;
        return false;
    }
    // An anchored pattern matches only at the start of the text.
    if (off != 0 && _pattern.length() > 0 && _pattern[0] == '^') {
        execResult = REG_NOMATCH;
        return false;
    }
    matches[0].rm_so = off;
    matches[0].rm_eo = length;
    execResult = regexec(&c_pattern, text, c_pattern.re_nsub + 1, matches, REG_STARTEND);
    return execResult == 0;
}

int RegEx::StartOfMatch(u_int i) const
{
    if (execResult != 0)
        return execResult;
    if (i > c_pattern.re_nsub)
        return -1;
    return (int) matches[i].rm_so;
}

int RegEx::EndOfMatch(u_int i) const
{
    if (execResult != 0)
        return execResult;
    if (i > c_pattern.re_nsub)
        return -1;
    return (int) matches[i].rm_eo;
}

void RegEx::getError(fxStr& emsg) const
{
    char buf[1024];
    regerror(execResult, compResult == 0 ? &c_pattern : nullptr, buf, sizeof(buf));
    emsg = buf;
}

void RegExPtr::release()
{
    if (p) {
        p->dec();
        if (p->getReferenceCount() == 0)
            delete p;
        p = nullptr;
    }
}

RegExPtr& RegExPtr::operator=(const RegExPtr& o)
{
    if (o.p)
        o.p->inc();
    release();
    p = o.p;
    return *this;
}

RegExPtr& RegExPtr::operator=(RegEx* r)
{
    if (r)
        r->inc();
    release();
    p = r;
    return *this;
}

int RegExArray::compareElements(const void* a, const void* b) const
{
    RegEx* pa = *(const RegExPtr*) a;
    RegEx* pb = *(const RegExPtr*) b;
    return pa == pb ? 0 : (pa < pb ? -1 : 1);
}
