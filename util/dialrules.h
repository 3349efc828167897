// Dial-string rules: variables and named rule sets of regular-expression
// substitutions that rewrite telephone numbers (canonical, dialled, shown).
#ifndef TARVEX_DIALRULES_H
#define TARVEX_DIALRULES_H

#include "array.h"
#include "dictionary.h"
#include "regexarray.h"
#include "str.h"

#include <stdio.h>

// One rule: a shared pattern and its prepared replacement, in which a byte
// 0x80 + N stands for the text of subexpression N.
struct DialRule {
    RegExPtr pat;
    fxStr replace;
    int compare(const DialRule*) const { return 0; }
};

class RuleArray : public fxTypedArray<RuleArray, DialRule> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "RuleArray"; }
protected:
    int compareElements(const void*, const void*) const override { return 0; }
};

// Counted reference to a rule set; the last reference deletes it.
class RuleArrayRef {
public:
    RuleArrayRef() : p(nullptr) {}
    RuleArrayRef(RuleArray* r) : p(r) { if (p) p->inc(); }
    RuleArrayRef(const RuleArrayRef& o) : p(o.p) { if (p) p->inc(); }
    ~RuleArrayRef() { release(); }
    RuleArrayRef& operator=(const RuleArrayRef& o)
    {
        if (o.p)
            o.p->inc();
        release();
        p = o.p;
        return *this;
    }
    RuleArray* get() const { return p; }
private:
    RuleArray* p;
    void release()
    {
        if (p) {
            p->dec();
            if (p->getReferenceCount() == 0)
                delete p;
            p = nullptr;
        }
    }
};

class VarDict : public fxTypedDictionary<VarDict, fxStr, fxStr> {
public:
    using fxTypedDictionary::fxTypedDictionary;
    const char* className() const override { return "VarDict"; }
};
typedef fxTypedDictIter<fxStr, fxStr> VarDictIter;

class RulesDict : public fxTypedDictionary<RulesDict, fxStr, RuleArrayRef> {
public:
    using fxTypedDictionary::fxTypedDictionary;
    const char* className() const override { return "RulesDict"; }
};
typedef fxTypedDictIter<fxStr, RuleArrayRef> RulesDictIter;

class DialStringRules {
public:
    DialStringRules(const char* filename);
    virtual ~DialStringRules();

    void setVerbose(bool b) { verbose = b; }
    // Reads the file; false on the first error (what was read stays) or
    // when the file does not open (reported only when shouldExist).
    bool parse(bool shouldExist = true);

    void def(const fxStr& var, const fxStr& value);
    void undef(const fxStr& var);

    fxStr canonicalNumber(const fxStr&);
    fxStr dialString(const fxStr&);
    fxStr displayNumber(const fxStr&);
    fxStr applyRules(const fxStr& name, const fxStr& number);

    u_int getLineno() const { return lineno; }
    u_int numberOfPatterns() const { return regex->length(); }

    virtual void parseError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void traceParse(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void traceRules(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    fxStr filename;
    u_int lineno;
    FILE* fp;
    VarDict* vars;
    bool verbose;
    RegExArray* regex;
    RulesDict* rules;

    bool parseRules();
    bool parseRuleSet(RuleArray& rules);
    char* nextLine(char* line, int size);
    const char* parseToken(const char* cp, fxStr& v);
    void subRHS(fxStr& v);
};

#endif
