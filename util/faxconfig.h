// Configuration reader of the fax-server client: files of "tag: value" lines.
//
// FaxConfig keeps no table of its own. It splits each line into a lower-cased
// tag and a value and hands the pair to the virtual setConfigItem of the most
// derived class; every class answers the tags it knows and passes the others
// on. Syntax errors go to configError, accepted and ignored items to
// configTrace. Nothing here ends the process: a file that cannot be read is
// reported and skipped, a bad line is reported (with its file and its line
// in that file) and skipped, and reading goes on with the next one.
#ifndef TARVEX_FAXCONFIG_H
#define TARVEX_FAXCONFIG_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>

#include "str.h"

class FaxConfig {
public:
    // Rows of the key tables of the derived classes. The tag is always the
    // first member so that findTag can walk any of them.
    template <class T>
    struct StringTag {
        char const* name;
        fxStr T::*p;
        char const* def;    // null: the empty string
    };
    template <class T>
    struct NumberTag {
        char const* name;
        int T::*p;
        int def;
        int min, max;       // the values the key takes
    };
    template <class T>
    struct FloatTag {
        char const* name;
        float T::*p;
        float def;
    };

    FaxConfig();
    FaxConfig(FaxConfig const&);

    virtual bool setConfigItem(char const* tag, char const* value) = 0;
    virtual void configError(char const* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void configTrace(char const* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual ~FaxConfig();
    virtual void readConfig(fxStr const& path);
    virtual bool readConfigItem(char const* item);
    virtual void resetConfig();
    virtual bool updateConfig(fxStr const& path);

    // Searches a key table of count rows from the last row towards the
    // first (exact, case-sensitive comparison); stores the row on success.
    template <class Row>
    static bool findTag(char const* tag, Row const* table, unsigned count, unsigned& index)
    {
        static_assert(offsetof(Row, name) == 0, "the tag must lead the row");
        return findTag(tag, static_cast<void const*>(table), count, sizeof(Row), index);
    }
    static bool findTag(char const* tag, void const* table, unsigned count, size_t rowSize, unsigned& index);
    static bool findValue(char const* value, char const* names[], unsigned count, unsigned& index);
    static long getNumber(char const* s);
    // A whole decimal number (an optional sign, digits and nothing else)
    // from min to max; false, with v unchanged, for anything else.
    static bool getWholeNumber(char const* s, long min, long max, long& v);
    // The same for the whole range of an int.
    static bool getWholeNumber(char const* s, int& v);
    // A decimal number (digits with an optional fraction and exponent, an
    // optional sign, nothing else) that a float holds and that is at least
    // min; false, with v unchanged, for anything else.
    static bool getDecimal(char const* s, double min, float& v);
    // What the two readers above take, for a message that refuses a value:
    // "a whole number from 1 to 65535", "a whole number of at least 0",
    // "a number of at least 0".
    static fxStr wholeNumberText(long min, long max);
    static fxStr decimalText(double min);
    static bool getBoolean(char const* s);

    fxStr tildeExpand(fxStr const& path);

    u_int getLineno() const { return lineno; }

protected:
    u_int lineno = 0;           // items handed to readConfigItem so far (of the file being read)
    time_t lastModTime = 0;     // modification time of the file updateConfig read last
    fxStr configFile;           // the file being read, as named; empty outside readConfig

    // Where the item last handed to readConfigItem stands, for messages:
    // "in FILE at line N", or "at line N" for an item not read from a file.
    fxStr configWhere() const;

    // Tags whose values are secrets: their value never reaches the trace.
    static bool isSecretTag(char const* tag);
};

#endif
