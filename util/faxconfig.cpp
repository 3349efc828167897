// Configuration reader of the fax-server client (see faxconfig.h).
#include "faxconfig.h"

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>

FaxConfig::FaxConfig() = default;

FaxConfig::FaxConfig(FaxConfig const& other)
    : lineno(other.lineno), lastModTime(other.lastModTime)
{
}

FaxConfig::~FaxConfig() = default;

void FaxConfig::resetConfig()
{
    lineno = 0;
}

bool FaxConfig::isSecretTag(char const* tag)
{
    return strcmp(tag, "password") == 0 || strcmp(tag, "passwd") == 0;
}

fxStr FaxConfig::configWhere() const
{
    if (configFile.length() == 0)
        return fxStr::format("at line %u", lineno);
    return fxStr::format("in %s at line %u", (char const*) configFile, lineno);
}

void FaxConfig::readConfig(fxStr const& path)
{
    fxStr file = tildeExpand(path);
    FILE* fp = fopen(file, "re");
    if (fp == nullptr) {
        // Skipped in silence, a missing file leaves every setting at its
        // default without anyone knowing.
        configError("Can not read configuration file %s: %s", (char const*) path, strerror(errno));
        return;
    }
    configTrace("Read config file %s", (char const*) path);
    // Each file counts its own lines, and its messages name it.
    configFile = path;
    lineno = 0;
    // Whole lines, however long: a long value is never split into two items.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (memchr(line, '\0', (size_t) n) != nullptr) {
            // An embedded NUL would silently cut the item; say so instead.
            lineno++;
            configError("Syntax error %s, NUL character in line", (char const*) configWhere());
            continue;
        }
        readConfigItem(line);
    }
    // A file that opens but cannot be read (a directory, an I/O error).
    if (ferror(fp))
        configError("Can not read configuration file %s: %s", (char const*) path, strerror(errno));
    free(line);
    fclose(fp);
    configFile = "";
}

bool FaxConfig::readConfigItem(char const* item)
{
    lineno++;
    char const* cp = item;
    while (isspace((unsigned char) *cp))
        cp++;
    if (*cp == '\0' || *cp == '#')
        return true;
    char const* colon = strchr(cp, ':');
    if (colon == nullptr) {
        configError("Syntax error %s, missing ':' in \"%s\"", (char const*) configWhere(), item);
        return false;
    }
    fxStr tag(cp, (u_int) (colon - cp));
    for (u_int i = 0; i < tag.length(); i++)
        tag[i] = (char) tolower((unsigned char) tag[i]);
    cp = colon + 1;
    while (isspace((unsigned char) *cp))
        cp++;
    fxStr value;
    if (*cp != '"') {
        char const* start = cp;
        while (*cp != '\0' && !isspace((unsigned char) *cp))
            cp++;
        value = fxStr(start, (u_int) (cp - start));
    } else {
        // The value is built in a buffer that grows geometrically: growing
        // it by each character made a long value cost quadratic time.
        std::string text;
        cp++;
        for (;;) {
            char c = *cp;
            if (c == '\0') {
                configError("Syntax error %s, missing quote mark in \"%s\"", (char const*) configWhere(), item);
                return false;
            }
            if (c == '"')
                break;
            if (c == '\\') {
                c = *++cp;
                if (c == '\0') {
                    configError("Syntax error %s, missing quote mark in \"%s\"", (char const*) configWhere(),
                                item);
                    return false;
                }
                if (isdigit((unsigned char) c)) {
                    // Up to three digits read as base 8, each with its face
                    // value (so 8 and 9 count as 8 and 9), modulo 256.
                    unsigned v = 0;
                    for (int k = 0; k < 3 && isdigit((unsigned char) *cp); k++, cp++)
                        v = v * 8 + (unsigned) (*cp - '0');
                    text.push_back((char) (v & 0xff));
                    continue;
                }
                switch (c) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'v': c = '\v'; break;
                default: break;
                }
            }
            text.push_back(c);
            cp++;
        }
        value = fxStr(text.data(), (u_int) text.size());
    }
    if (setConfigItem(tag, value)) {
        configTrace("%s = %s (line %u)", (char const*) tag,
            isSecretTag(tag) ? "XXXX" : (char const*) value, lineno);
        return true;
    }
    configTrace("Unknown configuration parameter \"%s\" ignored %s", (char const*) tag, (char const*) configWhere());
    return false;
}

bool FaxConfig::updateConfig(fxStr const& path)
{
    fxStr file = tildeExpand(path);
    struct stat sb;
    if (stat(file, &sb) != 0 || !(sb.st_mtime > lastModTime))
        return false;
    resetConfig();
    readConfig(file);
    lastModTime = sb.st_mtime;
    return true;
}

bool FaxConfig::findTag(char const* tag, void const* table, unsigned count, size_t rowSize, unsigned& index)
{
    char const* rows = static_cast<char const*>(table);
    for (unsigned i = count; i-- > 0;) {
        char const* name;
        memcpy(&name, rows + i * rowSize, sizeof(name));
        if (strcmp(name, tag) == 0) {
            index = i;
            return true;
        }
    }
    return false;
}

bool FaxConfig::findValue(char const* value, char const* names[], unsigned count, unsigned& index)
{
    for (unsigned i = 0; i < count; i++)
        if (strcmp(names[i], value) == 0) {
            index = i;
            return true;
        }
    return false;
}

long FaxConfig::getNumber(char const* s)
{
    return strtol(s, nullptr, 0);
}

bool FaxConfig::getWholeNumber(char const* s, long min, long max, long& v)
{
    // strtol alone would also take leading blanks and a "+" with nothing
    // behind it; a setting is digits with at most a sign in front.
    char const* d = *s == '-' || *s == '+' ? s + 1 : s;
    if (!isdigit((unsigned char) *d))
        return false;
    char* end = nullptr;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (*end != '\0' || errno == ERANGE || n < min || n > max)
        return false;
    v = n;
    return true;
}

bool FaxConfig::getWholeNumber(char const* s, int& v)
{
    long n;
    if (!getWholeNumber(s, INT_MIN, INT_MAX, n))
        return false;
    v = (int) n;
    return true;
}

bool FaxConfig::getDecimal(char const* s, double min, float& v)
{
    // Only the decimal notation: strtod would also read "inf", "nan" and
    // hexadecimal numbers, and skip leading blanks.
    if (*s == '\0' || strspn(s, "0123456789.eE+-") != strlen(s))
        return false;
    char* end = nullptr;
    errno = 0;
    double d = strtod(s, &end);
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(d) || d > FLT_MAX || d < min)
        return false;
    v = (float) d;
    return true;
}

fxStr FaxConfig::wholeNumberText(long min, long max)
{
    if (max >= INT_MAX)
        return fxStr::format("a whole number of at least %ld", min);
    return fxStr::format("a whole number from %ld to %ld", min, max);
}

fxStr FaxConfig::decimalText(double min)
{
    return fxStr::format("a number of at least %g", min);
}

bool FaxConfig::getBoolean(char const* s)
{
    return strcasecmp(s, "on") == 0 || strcasecmp(s, "yes") == 0 || strcasecmp(s, "true") == 0;
}

fxStr FaxConfig::tildeExpand(fxStr const& path)
{
    fxStr s(path);
    if (s.length() < 2 || s[0] != '~')
        return s;
    char const* home = getenv("HOME");
    fxStr dir;
    if (home != nullptr && *home != '\0')
        dir = home;
    else {
        struct passwd* pw = getpwuid(getuid());
        if (pw == nullptr) {
            configError("No passwd file entry for uid %u, cannot expand ~ in \"%s\"",
                (unsigned) getuid(), (char const*) path);
        } else
            dir = pw->pw_dir;
    }
    s.remove(0, 1);
    s.insert(dir, 0);
    return s;
}
