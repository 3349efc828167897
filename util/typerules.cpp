// Document typing and conversion rules: decide from a document's first
// bytes whether it is TIFF, PostScript or refused, and how to convert it.
#include "typerules.h"
#include "pagesize.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Reads a table of typing rules from text, finds the rule that fits a document and builds the
// command that converts it. TypeRules::read turns each usable line into a TypeRule;
// TypeRules::match tries them in order on the document's first bytes and returns one; getFmtdCmd
// then expands that rule's command for the given files, resolution and page size. The rule
// returned points into the table, so it must not be used once the TypeRules object is gone.
static const char* typeNames[] = { "ascii", "asciiesc", "string", "address", "byte", "short", "long" };
// The name tables are indexed directly by the enum values, so their order must follow the enums.
static const char* opNames[] = { "<any>", "=", "!=", "<", "<=", ">", ">=", "&", "^", "!" };
static const char* resultNames[] = { "tiff", "postscript", "error" };

// Conversion tools named by "%F" live here.
static const char FAX_LIBEXEC[] = "/usr/sbin";

// read starts each rule from these defaults; a text rule keeps ANY, because an operator is parsed
// for the other types only.
TypeRule::TypeRule()
    : off(0), cont(false), type(BYTE), op(ANY), value(0), result(TIFF)
{}

TypeRule::TypeRule(const TypeRule& other)
    : fxObj(other), off(other.off), cont(other.cont), type(other.type), op(other.op),
      value(other.value), strValue(other.strValue), result(other.result), cmd(other.cmd)
{}

TypeRule::~TypeRule() {}

const char* TypeRule::className() const { return "TypeRule"; }

static bool isTextType(TypeRule::DataType t)
{
    return t == TypeRule::ASCII || t == TypeRule::ASCIIESC || t == TypeRule::STRING;
}

// Text types settle the result from the bytes and jump to done; the others load a number into v,
// which the second switch compares with value.
bool TypeRule::match(const void* vdata, u_int size, bool verbose) const
{
    const unsigned char* data = (const unsigned char*) vdata;
    if (verbose) {
        printf("rule: %soffset %#lx %s %s", cont ? ">" : "", (unsigned long) off,
               typeNames[type], opNames[op]);
        if (type == STRING)
            printf(" \"%s\"", (const char*) strValue);
        else if (!isTextType(type)) {
            if (op == ANY)
                printf(" <any value>");
            else
                printf(" %#x", (unsigned) value);
        }
        printf(" -- ");
    }
    bool ok = false;
    int32_t v = 0;
    // Also keeps size - off in the STRING case from wrapping round to a huge length.
    if (off > size) {
        if (verbose)
            printf("failed (offset past data)\n");
        return false;
    }
    switch (type) {
    case ASCII:
    case ASCIIESC:
        // One byte that is neither printable nor white space refuses the document; ASCIIESC also
        // lets the escape character, 27, through.
        for (u_int i = 0; i < size; i++) {
            unsigned c = data[i];
            if (!isprint(c) && !isspace(c) && !(type == ASCIIESC && c == 27)) {
                if (verbose)
                    printf("failed (unprintable char %#x)\n", c);
                return false;
            }
        }
        ok = true;
        goto done;
    case STRING: {
        u_int avail = size - off;
        u_int len = strValue.length() < avail ? strValue.length() : avail;
        ok = memcmp((const char*) strValue, data + off, len) == 0;
        goto done;
    }
    case ADDR:
        // The offset itself is the number compared; no data is read.
        v = (int32_t) off;
        break;
    case BYTE:
        if ((uint64_t) off + 1 > size) {
            if (verbose)
                printf("failed (insufficient data)\n");
            return false;
        }
        v = data[off];
        break;
    case SHORT:
        if ((uint64_t) off + 2 >= size) {
            if (verbose)
                printf("failed (insufficient data)\n");
            return false;
        }
        // The first byte is the high one whatever the host's byte order: 0x01 0x02 gives 258.
        v = (int32_t) ((data[off] << 8) | data[off + 1]);
        break;
    case LONG:
        if ((uint64_t) off + 4 >= size) {
            if (verbose)
                printf("failed (insufficient data)\n");
            return false;
        }
        // The bytes are widened to unsigned before shifting so that a high first byte does not
        // shift into a sign bit. The result is then signed: four 0xff bytes give -1, and the order
        // comparisons treat it as less than 0.
        v = (int32_t) (((uint32_t) data[off] << 24) | ((uint32_t) data[off + 1] << 16)
                       | ((uint32_t) data[off + 2] << 8) | (uint32_t) data[off + 3]);
        break;
    }
    switch (op) {
    case ANY: ok = true; break;
    case EQ:  ok = v == value; break;
    case NE:
    case XOR: ok = v != value; break;
    case LT:  ok = v < value; break;
    case LE:  ok = v <= value; break;
    case GT:  ok = v > value; break;
    case GE:  ok = v >= value; break;
    // Needs all the bits of value to be set: with value 6, 7 matches and 5 does not. NOT is the
    // exact opposite.
    case AND: ok = (v & value) == value; break;
    case NOT: ok = (v & value) != value; break;
    }
done:
    if (verbose) {
        if (ok)
            printf("success (result %s, rule \"%s\")\n", resultNames[result], (const char*) cmd);
        else
            printf("failed (comparison)\n");
    }
    return ok;
}

// Makes one shell word of s by wrapping it in single quotes. A quote inside closes the word, adds
// an escaped quote and opens it again, so it's becomes 'it'\''s'; an empty s becomes ''.
fxStr shellQuote(const char* s)
{
    fxStr q("'");
    for (; *s; s++) {
        if (*s == '\'')
            q.append("'\\''");
        else
            q.append(*s);
    }
    q.append('\'');
    return q;
}

// Plain decimal notation with up to two decimals ("215.9", "1734", "8.03"):
// never an exponent, which conversion tools would not read as a size.
static fxStr plainNumber(double v)
{
    fxStr s = fxStr::format("%.2f", v);
    u_int dot = s.next(0, '.');
    if (dot < s.length()) {
        // Trailing zeros go first, then the point if nothing is left after it: "215.90" becomes
        // "215.9", and "1734.00" shrinks to "1734." and then "1734".
        u_int end = s.length();
        while (end > dot + 1 && s[end - 1] == '0')
            end--;
        if (end == dot + 1)
            end = dot;
        s.resize(end);
    }
    // A small negative such as -0.001 prints as "-0.00" and is trimmed to "-0".
    if (s == "-0")
        s = "0";
    return s;
}

// Two significant digits, as resolutions in lines per millimetre are
// written; a value so large that this needs an exponent is written in
// plain decimals instead.
static fxStr shortNumber(double v)
{
    fxStr s = fxStr::format("%.2g", v);
    // Two digits already force an exponent at 100, which prints as "1e+02" and is redone here as
    // "100".
    if (s.next(0, 'e') < s.length() || s.next(0, 'E') < s.length())
        s = plainNumber(v);
    return s;
}

fxStr TypeRule::getFmtdCmd(const fxStr& input, const fxStr& output, float hres, float vres,
                           const fxStr& dataFormat, const fxStr& pageSizeName) const
{
    // An unknown page-size name falls back to the database's default entry;
    // without either, commands that need page dimensions are not built.
    PageSizeInfo* info = PageSizeInfo::getPageSizeByName(pageSizeName);
    if (!info) {
        PageSizeInfo def;
        if (def.isValid())
            info = new PageSizeInfo(def);
    }
    bool haveSize = info != nullptr;
    // Sizes count 1200 units to the inch and become millimetres: a width of 10200 is 8.5 inches,
    // or 215.9. They are taken before info, which this method owns on both paths, is deleted.
    double pw = haveSize ? (double) info->width() / 1200. * 25.4 : 0;
    double pl = haveSize ? (double) info->height() / 1200. * 25.4 : 0;
    delete info;

    fxStr fmtd;
    const char* cp = cmd;
    u_int n = cmd.length();
    for (u_int i = 0; i < n; i++) {
        char c = cp[i];
        // A "%" that ends the command has no letter after it and is copied as it is.
        if (c != '%' || i + 1 == n) {
            fmtd.append(c);
            continue;
        }
        c = cp[++i];
        switch (c) {
        // Text values arrive already quoted, so a rule that puts its own quotes around "%i" would
        // pass the quote characters on as part of the name.
        case 'i': fmtd.append(shellQuote(input)); break;
        case 'o': fmtd.append(shellQuote(output)); break;
        case 'f': fmtd.append(shellQuote(dataFormat)); break;
        case 's': fmtd.append(shellQuote(pageSizeName)); break;
        case 'F': fmtd.append(shellQuote(FAX_LIBEXEC)); break;
        // The capitals print the resolution as given and the small letters divide it by 25.4: 204
        // gives "204.00" for "%R" and "8" for "%r".
        case 'R': fmtd.append(fxStr::format("%.2f", (double) hres)); break;
        case 'V': fmtd.append(fxStr::format("%.2f", (double) vres)); break;
        case 'r': fmtd.append(shortNumber(hres / 25.4)); break;
        case 'v': fmtd.append(shortNumber(vres / 25.4)); break;
        case 'W':
        case 'L':
        case 'w':
        case 'l':
            // Gives up the whole command, including what was already expanded; the empty string
            // tells the caller so.
            if (!haveSize)
                return fxStr();
            // Capitals give millimetres, small letters the count of dots at the given resolution:
            // 215.9 * 204 / 25.4 is 1734.
            if (c == 'W')
                fmtd.append(plainNumber(pw));
            else if (c == 'L')
                fmtd.append(plainNumber(pl));
            else if (c == 'w')
                fmtd.append(plainNumber(pw * hres / 25.4));
            else
                fmtd.append(plainNumber(pl * vres / 25.4));
            break;
        default:
            // An unknown letter stands for itself, which is how "%%" yields a single "%".
            fmtd.append(c);
            break;
        }
    }
    return fmtd;
}

TypeRules::TypeRules() : rules(new TypeRuleArray), verbose(false) {}
TypeRules::~TypeRules() { delete rules; }

void TypeRules::parseError(const char* file, u_int lineno, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: line %u: ", file, lineno);
    vfprintf(stderr, fmt, ap);
    putc('\n', stderr);
    va_end(ap);
}

TypeRules* TypeRules::read(const fxStr& path)
{
    FILE* fp = fopen(path, "re");
    if (!fp) {
        fprintf(stderr, "%s: Can not open type rules file.\n", (const char*) path);
        return nullptr;
    }
    // Null means only that the file could not be opened; bad lines still leave a table, which the
    // caller owns.
    TypeRules* tr = read(fp, path);
    fclose(fp);
    return tr;
}

// Appends the command text at `cp` to `cmd` up to a newline or an
// unescaped "#"; a backslash keeps the next character together with
// itself. Returns true when the text ends in a backslash-newline.
static bool commandText(const char* cp, fxStr& cmd)
{
    for (; *cp && *cp != '\n' && *cp != '#'; cp++) {
        if (*cp == '\\') {
            if (cp[1] == '\n')
                return true;
            // The backslash is kept, so "\#" does not end the command but reaches it still
            // escaped.
            cmd.append(*cp);
            // Stops here because stepping over the next character would pass the end of the
            // string.
            if (cp[1] == '\0')
                break;
            cp++;
        }
        cmd.append(*cp);
    }
    return false;
}

// Parses an optional ">", then offset, datatype, match, result and command. In "0 byte >3 ps cat
// %i" the offset is 0, the operator GT, the value 3 and the command "cat %i". A line reported
// through parseError is skipped and reading goes on.
TypeRules* TypeRules::read(FILE* fp, const char* file)
{
    static const char* typeWords[] = { "byte", "short", "long", "string", "ascii", "asciiesc", "addr" };
    static const TypeRule::DataType typeCodes[] = {
        TypeRule::BYTE, TypeRule::SHORT, TypeRule::LONG, TypeRule::STRING,
        TypeRule::ASCII, TypeRule::ASCIIESC, TypeRule::ADDR,
    };
    static const char* resultWords[] = { "tiff", "ps", "error" };

    TypeRules* tr = new TypeRules;
    char line[256];
    u_int lineno = 0;
    while (fgets(line, sizeof(line), fp)) {
        lineno++;
        if (line[0] == '\n' || line[0] == '#')
            continue;
        TypeRule rule;
        const char* cp = line;
        if (*cp == '>') {
            rule.cont = true;
            cp++;
        }
        char* ep;
        // Base 0 takes hexadecimal and octal too, so "010" means offset 8.
        unsigned long off = strtoul(cp, &ep, 0);
        if (ep == cp) {
            parseError(file, lineno, "Missing file offset");
            continue;
        }
        rule.off = (uint32_t) off;
        cp = ep;
        while (isspace((unsigned char) *cp))
            cp++;
        const char* word = cp;
        while (*cp && !isspace((unsigned char) *cp))
            cp++;
        size_t wlen = (size_t) (cp - word);
        u_int t;
        // Comparing only wlen characters lets a word be shortened, and table order settles ties:
        // "s" means short, and "ascii" is found before "asciiesc".
        for (t = 0; t < sizeof(typeWords) / sizeof(typeWords[0]); t++)
            if (strncasecmp(typeWords[t], word, wlen) == 0)
                break;
        if (t == sizeof(typeWords) / sizeof(typeWords[0])) {
            parseError(file, lineno, "Unknown datatype \"%.*s\"", (int) wlen, word);
            continue;
        }
        rule.type = typeCodes[t];
        while (isspace((unsigned char) *cp))
            cp++;
        if (isTextType(rule.type)) {
            // The text runs up to the first tab, so it may hold spaces; a line without that tab
            // adds no rule.
            const char* tab = strchr(cp, '\t');
            if (!tab)
                continue;
            rule.strValue = fxStr(cp, (u_int) (tab - cp));
            cp = tab + 1;
        } else {
            switch (*cp) {
            case '=': rule.op = TypeRule::EQ; cp++; break;
            case '&': rule.op = TypeRule::AND; cp++; break;
            case '^': rule.op = TypeRule::XOR; cp++; break;
            case 'x': rule.op = TypeRule::ANY; cp++; break;
            case '!':
                if (cp[1] == '=') {
                    rule.op = TypeRule::NE;
                    cp += 2;
                } else {
                    rule.op = TypeRule::NOT;
                    cp++;
                }
                break;
            case '<':
                if (cp[1] == '=') {
                    rule.op = TypeRule::LE;
                    cp += 2;
                } else {
                    rule.op = TypeRule::LT;
                    cp++;
                }
                break;
            case '>':
                if (cp[1] == '=') {
                    rule.op = TypeRule::GE;
                    cp += 2;
                } else {
                    rule.op = TypeRule::GT;
                    cp++;
                }
                break;
            // Without an operator the test is for equality, and cp stays put because it already
            // stands at the number.
            default: rule.op = TypeRule::EQ; break;
            }
            if (rule.op != TypeRule::ANY) {
                long v = strtol(cp, &ep, 0);
                if (ep == cp) {
                    parseError(file, lineno, "Missing match value");
                    continue;
                }
                // Where long has 64 bits, 0xffffffff becomes -1 here, the same number match makes
                // of four 0xff bytes.
                rule.value = (int32_t) v;
                cp = ep;
            }
        }
        while (isspace((unsigned char) *cp))
            cp++;
        word = cp;
        while (isalpha((unsigned char) *cp))
            cp++;
        wlen = (size_t) (cp - word);
        u_int r;
        // The index found is cast to Result below, so resultWords must keep the order of that
        // enum.
        for (r = 0; r < 3; r++)
            if (strncasecmp(resultWords[r], word, wlen) == 0)
                break;
        if (r == 3) {
            parseError(file, lineno, "Unknown result \"%.*s\"", (int) wlen, word);
            continue;
        }
        rule.result = (TypeRule::Result) r;
        while (isspace((unsigned char) *cp))
            cp++;
        bool more = commandText(cp, rule.cmd);
        while (more) {
            // The continuation line's leading white space collapses to its
            // last character, which separates the two parts.
            if (!fgets(line, sizeof(line), fp))
                break;
            // Continuation lines are counted as well, or later error messages would name too low a
            // line.
            lineno++;
            cp = line;
            while (isspace((unsigned char) cp[0]) && isspace((unsigned char) cp[1]))
                cp++;
            more = commandText(cp, rule.cmd);
        }
        tr->rules->append(&rule);
    }
    return tr;
}

// Searches the continuation rules directly after base and returns the distance to the first that
// matches, or 0 to let base itself stand. With base 4, a failing rule 5 and a matching rule 6 give
// 2, so match returns rule 6.
u_int TypeRules::match2(u_int base, const void* data, u_int size, bool verb) const
{
    for (u_int i = base + 1; i < rules->length(); i++) {
        const TypeRule& rule = (*rules)[i];
        if (!rule.isContinuation())
            break;
        if (rule.match(data, size, verb))
            return i - base;
    }
    return 0;
}

const TypeRule* TypeRules::match(const void* data, u_int size) const
{
    if (verbose)
        printf("match against (..., %u)\n", size);
    // The first main rule that matches decides: continuation rules can refine it, but later main
    // rules are not tried, so specific rules must come before general ones.
    for (u_int i = 0; i < rules->length(); i++) {
        const TypeRule& rule = (*rules)[i];
        if (!rule.isContinuation() && rule.match(data, size, verbose))
            return &(*rules)[i + match2(i, data, size, verbose)];
    }
    if (verbose)
        printf("no match\n");
    return nullptr;
}
