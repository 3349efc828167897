// Dial-string rules: variables and named rule sets of regular-expression
// substitutions that rewrite telephone numbers (canonical, dialled, shown).
#include "dialrules.h"

#include <ctype.h>
#include <stdarg.h>
#include <string.h>

// A prepared replacement marks subexpression N by this byte plus N.
static const unsigned MARKER = 0x80;

// Replaces `len` characters of `s` at `pos` by `with`.
static void splice(fxStr& s, u_int pos, u_int len, const fxStr& with)
{
    // Builds the result apart from s, as the tail is still read from the old text; pos + len must
    // not exceed its length.
    fxStr out = s.head(pos);
    out.append(with, with.length());
    out.append((const char*) s + pos + len, s.length() - pos - len);
    s = out;
}

DialStringRules::DialStringRules(const char* file)
    : filename(file), lineno(0), fp(nullptr), vars(new VarDict), verbose(false),
      regex(new RegExArray), rules(new RulesDict)
{}

DialStringRules::~DialStringRules()
{
    delete rules;
    delete regex;
    delete vars;
    if (fp)
        fclose(fp);
}

bool DialStringRules::parse(bool shouldExist)
{
    // Variables and rule sets are not cleared here, so values set by def() beforehand are visible
    // to the file, and a second parse adds to or replaces what the first one read.
    lineno = 0;
    // With glibc the "e" sets close-on-exec, so that child processes do not inherit the
    // descriptor.
    fp = fopen(filename, "re");
    if (!fp) {
        if (shouldExist)
            parseError("Cannot open file \"%s\" for reading", (const char*) filename);
        return false;
    }
    bool ok = parseRules();
    fclose(fp);
    fp = nullptr;
    return ok;
}

void DialStringRules::def(const fxStr& var, const fxStr& value)
{
    if (verbose)
        traceParse("Define %s = \"%s\"", (const char*) var, (const char*) value);
    (*vars)[var] = value;
}

void DialStringRules::undef(const fxStr& var)
{
    if (verbose)
        traceParse("Undefine %s", (const char*) var);
    vars->remove(var);
}

// Handles two statements, a variable (name = value) and a rule set (name := [ and its rules). A
// variable is stored at once, so that later lines can refer to it.
bool DialStringRules::parseRules()
{
    char line[1024];
    char* cp;
    while ((cp = nextLine(line, sizeof(line)))) {
        if (!isalpha((unsigned char) *cp)) {
            parseError("Syntax error, expecting identifier");
            return false;
        }
        const char* tp = cp;
        for (cp++; isalnum((unsigned char) *cp); cp++)
            ;
        fxStr var(tp, (u_int) (cp - tp));
        while (isspace((unsigned char) *cp))
            cp++;
        if (*cp == '=') {
            fxStr value;
            if (!parseToken(cp + 1, value))
                return false;
            def(var, value);
        } else if (cp[0] == ':' && cp[1] == '=') {
            // The bracket need only be somewhere on this line; the rules themselves start on the
            // next one, since parseRuleSet() reads fresh lines.
            if (!strchr(cp + 2, '[')) {
                parseError("Missing '[' while parsing rule set");
                return false;
            }
            if (verbose)
                traceParse("%s := [", (const char*) var);
            RuleArray* set = new RuleArray;
            // ref holds the set from the start, so a failed parse releases it on return. Only a
            // set read up to its closing bracket enters the table, where it takes the place of an
            // earlier one of that name.
            RuleArrayRef ref(set);
            if (!parseRuleSet(*set))
                return false;
            (*rules)[var] = ref;
            if (verbose)
                traceParse("]");
        } else {
            parseError("Missing '=' or ':=' after \"%s\"", (const char*) var);
            return false;
        }
    }
    // These are only warnings: applyRules() returns a number unchanged when the set is absent.
    if (verbose) {
        if (!rules->find(fxStr("CanonicalNumber")))
            traceParse("Warning, no \"CanonicalNumber\" rules.");
        if (!rules->find(fxStr("DialString")))
            traceParse("Warning, no \"DialString\" rules.");
    }
    return true;
}

bool DialStringRules::parseRuleSet(RuleArray& set)
{
    char line[1024];
    char* cp;
    while ((cp = nextLine(line, sizeof(line)))) {
        // Tested before any token is read, so a pattern that begins with ']' has to be quoted.
        if (*cp == ']')
            return true;
        fxStr pat;
        const char* tp = parseToken(cp, pat);
        if (!tp)
            return false;
        while (isspace((unsigned char) *tp))
            tp++;
        // An unquoted pattern runs up to white space, so it needs a space before '=': "a=b" is
        // taken whole as the pattern and ends up in this error.
        if (*tp != '=') {
            parseError("Rule pattern without '='");
            return false;
        }
        fxStr rhs;
        if (!parseToken(tp + 1, rhs))
            return false;
        if (verbose)
            traceParse("  \"%s\" = \"%s\"", (const char*) pat, (const char*) rhs);
        // Comes after the trace, which would otherwise print marker bytes.
        subRHS(rhs);
        DialRule rule;
        // Patterns are compared as text after variable expansion, so one used by several rules or
        // sets is compiled once and shared.
        for (u_int i = 0; i < regex->length(); i++)
            if ((*regex)[i]->pattern() == pat) {
                rule.pat = (*regex)[i];
                break;
            }
        if (!(RegEx*) rule.pat) {
            RegEx* re = new RegEx(pat);
            rule.pat = re;
            if (re->getCompileResult() != 0) {
                fxStr emsg;
                re->getError(emsg);
                parseError("%s: %s", (const char*) pat, (const char*) emsg);
            }
            regex->append(rule.pat);
        }
        rule.replace = rhs;
        set.append(rule);
    }
    parseError("Missing ']' while parsing rule set");
    return false;
}

// Next statement line: a "!" not preceded by a backslash starts a comment;
// leading white space and empty lines are skipped.
char* DialStringRules::nextLine(char* line, int size)
{
    while (fgets(line, size, fp)) {
        lineno++;
        char* cp;
        for (cp = line; *cp; cp++) {
            // Only the preceding character is looked at, not quotes, so a '!' inside a quoted
            // string needs the backslash as well.
            if (*cp == '!' && (cp == line || cp[-1] != '\\'))
                break;
            if (*cp == '\n')
                break;
        }
        *cp = '\0';
        for (cp = line; isspace((unsigned char) *cp); cp++)
            ;
        if (*cp != '\0')
            return cp;
    }
    return nullptr;
}

// One token: a double-quoted string or a run up to unescaped white space,
// backslashes kept; then ${name} references expanded once.
const char* DialStringRules::parseToken(const char* cp, fxStr& v)
{
    while (isspace((unsigned char) *cp))
        cp++;
    const char* tp;
    if (*cp == '"') {
        tp = ++cp;
        for (; *cp != '"'; cp++) {
            if (*cp == '\0') {
                parseError("String with unmatched '\"'");
                return nullptr;
            }
            // The escaped character is stepped over, so \" does not end the string; the backslash
            // stays in for the regular expression or subRHS() to interpret.
            if (*cp == '\\') {
                if (cp[1] == '\0') {
                    parseError("Bad '\\' escape sequence");
                    return nullptr;
                }
                cp++;
            }
        }
        v = fxStr(tp, (u_int) (cp - tp));
        cp++;
    } else {
        tp = cp;
        for (; *cp && !isspace((unsigned char) *cp); cp++) {
            if (*cp == '\\') {
                if (cp[1] == '\0') {
                    parseError("Bad '\\' escape sequence");
                    return nullptr;
                }
                cp++;
            }
        }
        v = fxStr(tp, (u_int) (cp - tp));
    }
    for (u_int i = 0; i < v.length();) {
        // A backslash pair is passed over whole, so an escaped "$" starts no reference.
        if (v[i] == '\\') {
            i += 2;
        } else if (v[i] == '$' && i + 1 < v.length() && v[i + 1] == '{') {
            u_int r = v.next(i, '}');
            if (r >= v.length()) {
                parseError("Missing '}' for variable reference");
                return nullptr;
            }
            fxStr name = v.extract(i + 2, r - (i + 2));
            fxStr value = (*vars)[name];
            // With AreaCode set to 415, "1${AreaCode}" has i = 1 and r = 11: 11 characters are
            // replaced, the text becomes "1415" and i moves to 4. Stepping past the inserted value
            // leaves references inside it unexpanded, so a value that names itself cannot loop.
            splice(v, i, r - i + 1, value);
            i += value.length();
        } else {
            i++;
        }
    }
    return cp;
}

// Prepares a replacement: "\N" and "&" become subexpression markers, a
// backslash before any other character is dropped.
void DialStringRules::subRHS(fxStr& v)
{
    fxStr out;
    for (u_int i = 0; i < v.length(); i++) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.length()) {
            c = v[++i];
            // Takes one digit only, so "\12" is subexpression 1 followed by a 2, and "\0" equals
            // "&". For example, "\1-&" becomes the bytes 0x81, '-', 0x80.
            if (isdigit((unsigned char) c))
                out.append((char) (MARKER + (unsigned) (c - '0')));
            else
                out.append(c);
        } else if (c == '&') {
            out.append((char) MARKER);
        } else {
            out.append(c);
        }
    }
    v = out;
}

fxStr DialStringRules::canonicalNumber(const fxStr& number) { return applyRules("CanonicalNumber", number); }
fxStr DialStringRules::dialString(const fxStr& number) { return applyRules("DialString", number); }
fxStr DialStringRules::displayNumber(const fxStr& number) { return applyRules("DisplayNumber", number); }

// Runs the rules of the set in file order, each on the text the previous one left, and replaces
// the matches of a rule from left to right. It works on a copy, so the caller's number is not
// changed.
fxStr DialStringRules::applyRules(const fxStr& name, const fxStr& number)
{
    if (verbose)
        traceRules("Apply %s rules to \"%s\"", (const char*) name, (const char*) number);
    fxStr s(number);
    RuleArrayRef* ref = rules->find(name);
    RuleArray* set = ref ? ref->get() : nullptr;
    if (set) {
        for (u_int i = 0; i < set->length(); i++) {
            DialRule& rule = (*set)[i];
            RegEx& re = *rule.pat;
            u_int off = 0;
            while (re.Find(s, s.length(), off)) {
                int ms = re.StartOfMatch(0);
                int me = re.EndOfMatch(0);
                // An empty match ends the rule, since it uses up no text and the loop might never
                // finish.
                if (ms < 0 || me <= ms || (u_int) me > s.length())
                    break;
                fxStr sub;
                const fxStr& rep = rule.replace;
                // The replacement is built in full before splice() runs, because the match offsets
                // refer to s as it is now.
                for (u_int k = 0; k < rep.length(); k++) {
                    unsigned char c = (unsigned char) rep[k];
                    if (c < MARKER) {
                        sub.append((char) c);
                        continue;
                    }
                    // A marker names a subexpression; one the pattern does
                    // not have, or that took no part, inserts nothing.
                    u_int n = c - MARKER;
                    if (n > re.NumberOfSubexpressions())
                        continue;
                    int so = re.StartOfMatch(n);
                    int eo = re.EndOfMatch(n);
                    if (so < 0 || eo < so || (u_int) eo > s.length())
                        continue;
                    sub.append((const char*) s + so, (u_int) (eo - so));
                }
                splice(s, (u_int) ms, (u_int) (me - ms), sub);
                // The search resumes behind the inserted text, so a rule that turns "1" into "11"
                // still ends. With "-" replaced by nothing, "555-1212" matches from 3 to 4,
                // becomes "5551212" and goes on from 3.
                off = (u_int) ms + sub.length();
                if (verbose)
                    traceRules("--> match rule \"%s\", result now \"%s\"", (const char*) re.pattern(),
                               (const char*) s);
            }
        }
    }
    if (verbose)
        traceRules("--> return result \"%s\"", (const char*) s);
    return s;
}

// lineno is the line nextLine() read last, or 0 when the file did not open. Errors go to stderr,
// traces to stdout.
void DialStringRules::parseError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: line %u: ", (const char*) filename, lineno);
    vfprintf(stderr, fmt, ap);
    putc('\n', stderr);
    va_end(ap);
}

void DialStringRules::traceParse(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("%s: line %u: ", (const char*) filename, lineno);
    vprintf(fmt, ap);
    putchar('\n');
    va_end(ap);
}

// Leaves out the file and line prefix, as lineno says nothing about the number being rewritten.
void DialStringRules::traceRules(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    putchar('\n');
    va_end(ap);
}
