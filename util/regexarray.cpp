// POSIX extended regular expressions with match offsets, shared between
// dial rules through counted references.
#include "regexarray.h"

#include <new>
#include <string.h>

namespace {

// Shapes of an extended pattern that make the C library's regcomp take
// gigabytes or minutes, found before it sees them:
// - It writes "x+" as "xx*", "x{m,n}" as n copies of x and "x{m,}" as m + 1,
//   so nested repetitions multiply ("_++++...", "((_+)+)+..." double with
//   every operator). The copies are counted; they saturate above the limit.
// - Repeating a part that can match the empty string ("(^)+", "(a|)*",
//   "((^|$)*(^|$)*)*") makes it follow empty loops whose cost grows
//   exponentially with their nesting. Such a repetition means no more than
//   the part itself or its own repetition, so it is refused outright, as is
//   a repetition operator right after another one.
class PatternCheck {
public:
    PatternCheck(const char* pattern, size_t length) : p(pattern), end(pattern + length)
    {
        copies = alternatives(0).copies;
    }

    // Most copies of the pattern's elements allowed: far above what a dial
    // rule needs, low enough that regcomp takes well under a second.
    static const unsigned long long limit = 5000;
    // Deepest nesting of parentheses examined (regcomp nests as deep).
    static const int maxDepth = 100;

    unsigned long long copies;
    bool stacked = false;           // a repetition operator right after another
    bool emptyRepeated = false;     // a part that can match nothing, repeated

private:
    const char* p;
    const char* end;

    struct Part {
        unsigned long long copies;
        bool nullable;              // can match the empty string
    };

    static unsigned long long add(unsigned long long a, unsigned long long b)
    {
        return a + b > limit ? limit + 1 : a + b;
    }
    static unsigned long long mul(unsigned long long a, unsigned long long b)
    {
        return a != 0 && b > (limit + 1) / a ? limit + 1 : (a * b > limit ? limit + 1 : a * b);
    }
    Part alternatives(int depth)
    {
        Part all = sequence(depth);
        while (p < end && *p == '|') {
            p++;
            Part next = sequence(depth);
            all.copies = add(all.copies, add(next.copies, 1));
            all.nullable = all.nullable || next.nullable;
        }
        return all;
    }
    Part sequence(int depth)
    {
        unsigned long long total = 0;
        bool before = true;             // all before the last element can match nothing
        bool haveElement = false;       // an operator first is regcomp's to judge
        Part last = { 0, true };
        bool afterRepetition = false;
        while (p < end && *p != '|' && !(*p == ')' && depth > 0)) {
            unsigned long long n;
            bool loops, optional;
            if (repetition(n, loops, optional)) {
                if (afterRepetition)
                    stacked = true;
                afterRepetition = true;
                if (haveElement && last.nullable && (loops || n > 1))
                    emptyRepeated = true;
                unsigned long long grown = mul(last.copies, n);
                total = add(total - last.copies, grown);
                last.copies = grown;
                last.nullable = last.nullable || optional;
                continue;
            }
            afterRepetition = false;
            before = before && last.nullable;
            last = element(depth);
            haveElement = true;
            total = add(total, last.copies);
        }
        return { total, before && last.nullable };
    }
    // A repetition operator at p, consumed: the copies it makes, whether it
    // loops (repeats without bound) and whether it lets its part match
    // nothing.
    bool repetition(unsigned long long& n, bool& loops, bool& optional)
    {
        if (*p == '*' || *p == '?' || *p == '+') {
            n = *p == '+' ? 2 : 1;
            loops = *p != '?';
            optional = *p != '+';
            p++;
            return true;
        }
        if (*p != '{')
            return false;
        // "{m}", "{m,}", "{m,n}" or "{,n}"; anything else is no interval
        // (regcomp refuses it).
        const char* q = p + 1;
        unsigned long long m = 0, most = 0;
        bool bounded = true;
        for (; q < end && *q >= '0' && *q <= '9'; q++)
            m = m > limit ? m : m * 10 + (unsigned long long) (*q - '0');
        if (q < end && *q == ',') {
            q++;
            bounded = q < end && *q >= '0' && *q <= '9';
            for (; q < end && *q >= '0' && *q <= '9'; q++)
                most = most > limit ? most : most * 10 + (unsigned long long) (*q - '0');
        } else
            most = m;
        if (q >= end || *q != '}')
            return false;
        p = q + 1;
        n = bounded ? (most > 0 ? most : 1) : m + 1;
        loops = !bounded;
        optional = m == 0;
        return true;
    }
    Part element(int depth)
    {
        char c = *p++;
        if (c == '^' || c == '$')
            return { 1, true };                 // anchors match nothing
        if (c == '\\') {
            if (p >= end)
                return { 1, false };
            c = *p++;
            return { 1, strchr("bB<>`'", c) != nullptr };     // word-boundary anchors
        }
        if (c == '[') {
            // A bracket expression: "]" first (after "^") is a member, and
            // "[:", "[." and "[=" open items that close with ":]", ".]", "=]".
            if (p < end && *p == '^')
                p++;
            if (p < end && *p == ']')
                p++;
            while (p < end && *p != ']') {
                if (*p == '[' && p + 1 < end && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    char close = p[1];
                    p += 2;
                    while (p + 1 < end && !(p[0] == close && p[1] == ']'))
                        p++;
                    p = p + 1 < end ? p + 2 : end;
                } else
                    p++;
            }
            if (p < end)
                p++;
            return { 1, false };
        }
        if (c == '(') {
            if (depth >= maxDepth) {
                p = end;
                return { limit + 1, false };
            }
            Part inner = alternatives(depth + 1);
            if (p < end && *p == ')')
                p++;
            return { add(1, inner.copies), inner.nullable };
        }
        return { 1, false };
    }
};

} // namespace

RegEx::RegEx(const fxStr& pat, int flags) : _pattern(pat) { init(flags); }

RegEx::RegEx(const char* pat, int length, int flags)
    : _pattern(pat, length == 0 ? (u_int) strlen(pat) : (u_int) length)
{
    init(flags);
}

RegEx::RegEx(const RegEx& other, int flags) : fxObj(), _pattern(other._pattern) { init(flags); }

void RegEx::init(int flags)
{
    refusal = nullptr;
    if (flags & REG_EXTENDED) {
        // Refused before regcomp sees them: patterns that would take it
        // more memory or time than any rule is worth.
        PatternCheck check(_pattern, _pattern.length());
        if (check.stacked)
            refusal = "Repetition operator right after another one (such as \"+*\"); write one";
        else if (check.emptyRepeated)
            refusal = "Repetition of a part that can match the empty string (such as \"(a*)+\"); "
                      "repeat only what must match";
        else if (check.copies > PatternCheck::limit)
            refusal = "Pattern too complex: its repetitions and nesting would compile too large";
        if (refusal != nullptr) {
            compResult = check.stacked || check.emptyRepeated ? REG_BADRPT : REG_ESPACE;
            matches = nullptr;
            execResult = compResult;
            return;
        }
    }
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
    if (refusal != nullptr) {
        emsg = refusal;
        return;
    }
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
