// Document typing and conversion rules: decide from a document's first
// bytes whether it is TIFF, PostScript or refused, and how to convert it.
#ifndef TARVEX_TYPERULES_H
#define TARVEX_TYPERULES_H

#include "array.h"
#include "obj.h"
#include "str.h"

#include <stdint.h>
#include <stdio.h>

class TypeRule : public fxObj {
public:
    enum DataType { ASCII, ASCIIESC, STRING, ADDR, BYTE, SHORT, LONG };
    enum Op { ANY, EQ, NE, LT, LE, GT, GE, AND, XOR, NOT };
    enum Result { TIFF, POSTSCRIPT, ERROR };

    TypeRule();
    TypeRule(const TypeRule&);
    virtual ~TypeRule();
    const char* className() const override;

    bool match(const void* data, u_int size, bool verbose = false) const;
    // The command with %-escapes filled in; file names and other texts are
    // inserted as single shell words. Empty when the command needs page
    // dimensions and no page size (not even the default) is known.
    fxStr getFmtdCmd(const fxStr& input, const fxStr& output, float hres, float vres,
                     const fxStr& dataFormat, const fxStr& pageSizeName) const;

    Result getResult() const { return result; }
    const fxStr& getCmd() const { return cmd; }
    bool isContinuation() const { return cont; }

private:
    friend class TypeRules;

    uint32_t off;       // byte offset into the document
    bool cont;          // continuation rule (">")
    DataType type;
    Op op;
    int32_t value;      // number to compare with (numeric types)
    fxStr strValue;     // text to compare with (text types)
    Result result;
    fxStr cmd;          // conversion command, or the message of an error rule
};

class TypeRuleArray : public fxTypedArray<TypeRuleArray, TypeRule> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "TypeRuleArray"; }
};

class TypeRules {
public:
    TypeRules();
    virtual ~TypeRules();

    // Null (with a message on standard error) when the file does not open.
    static TypeRules* read(const fxStr& path);
    // Reads rules from an open file; `name` is used in messages.
    static TypeRules* read(FILE* fp, const char* name);

    void setVerbose(bool b) { verbose = b; }
    const TypeRule* match(const void* data, u_int size) const;
    u_int length() const { return rules->length(); }
    const TypeRule& operator[](u_int i) const { return (*rules)[i]; }

private:
    TypeRuleArray* rules;
    bool verbose;

    u_int match2(u_int base, const void* data, u_int size, bool verb) const;
    static void parseError(const char* file, u_int lineno, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
};

// One shell word holding exactly `s` (single quotes, embedded single
// quotes as '\'').
fxStr shellQuote(const char* s);

#endif
