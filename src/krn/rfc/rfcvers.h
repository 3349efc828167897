// Three small services of the public RFC interface: the version check that
// every open, accept, connect and registration runs before it touches the
// network; keyword option lists (a text of name=value pairs held in one
// record the caller owns); and the conversion between packed decimals
// (RFCTYPE_BCD) and their text form.
//
// Option texts and packed fields come from callers, configuration and
// partners alike, so their readers never end the process: whatever they are
// given, they answer with a return code (and, for option texts, an error
// text) and leave a complete record behind.
#ifndef RFCVERS_H
#define RFCVERS_H

#include <cstddef>
#include <cstdint>

// ---- library versions ----

// Version numbers of the layers this library was built with.
enum {
    RFC_VERSION_NI = 34,   // network interface (NiGetParam(NIP_VERSION))
    RFC_VERSION_ERR = 2,   // error-information facility (ErrVersion)
    RFC_VERSION_CPIC = 3,  // CPI-C layer (SAP_CMGETVERSION)
    RFC_VERSION_RFC = 3,   // this library (RfcGetVersion)
};

// The version of the RFC library: 3.
int RfcGetVersion(void);

// 0 when the layers beneath are the versions above. Otherwise the thread's
// error state gets RFCIO_ERROR_VERSION_MISMATCH, the RFC trace a line saying
// so and the error entry, and the result is 12 (RFC_VERSION_MISMATCH).
int RfcCheckVersionsOfUsedLibs(void);
// The same check over given versions (network interface, error facility,
// CPI-C, RFC); RfcCheckVersionsOfUsedLibs hands it the real ones.
int rfc_CheckVersions(int ni, int err, int cpic, int rfc);

// The release and the four versions as a readable text of a few lines. The
// buffer is cleared, then gets at most `size` bytes of the text with its
// terminator: a buffer shorter than the text plus one is left without a
// terminator. 0, or 1 when the work area could not be allocated.
int RfcGetAllLibVersions(char *buffer, unsigned size);

// ---- option lists ----

enum {
    RFC_OPTION_PAIRS = 128,     // pairs a parsed text may give
    RFC_OPTION_PUT_LIMIT = 127, // RfcPutOption adds a pair only below this count
    RFC_OPTION_POOL = 2048,     // bytes of names and values, terminators included
    RFC_OPTION_ERRTEXT = 64,    // size of the error-text buffer RfcParseOptions writes
};

struct RFC_OPTION_PAIR {
    char *name;   // into the pool, lower case
    char *value;  // into the pool, or null: the option is named without a value
};

// A list of options, sorted by name (byte-wise), so that a name is found by
// bisection. Names and values live in the record's own pool, so a list must
// not be copied by value. An empty list is a zeroed record or one parsed
// from an empty text. Its size is sizeof, whatever the width of a pointer.
struct RFC_OPTION_LIST {
    uint32_t used;   // bytes of the pool in use
    uint32_t count;  // pairs
    RFC_OPTION_PAIR pairs[RFC_OPTION_PAIRS];
    char pool[RFC_OPTION_POOL];
};

// Reads a text of pairs such as `a=x, b="y z"; c=` into the list, which it
// replaces: blanks, commas and semicolons separate the pairs, a name runs to
// its "=" (blanks before the "=" are not part of it), a value either runs to
// the next blank, comma or semicolon or is quoted with double quotes. At
// most RFC_OPTION_PAIRS pairs are read; the rest of the text is ignored.
// Names are lower-cased. 0, or 1 with the reason in `errtext` (at least
// RFC_OPTION_ERRTEXT bytes, or null): a name without "=" or a quote without
// its end (the pairs read before stay in the list as they were read, neither
// lower-cased nor sorted), or a text that does not fit the pool with its
// terminator (the list is then empty).
int RfcParseOptions(RFC_OPTION_LIST *list, const char *text, char *errtext);

// The value of the option `name` (compared as given, so lower case finds
// it): 0 with *value set (null for an option without a value), 1 when the
// list has no such option.
int RfcGetOption(const RFC_OPTION_LIST *list, const char *name, const char **value);

// Sets an option. For a name in the list, a null value takes the value away
// (the option stays) and any other value replaces it. A new name with a
// null value changes nothing; with a value it is added while the list holds
// fewer than RFC_OPTION_PUT_LIMIT pairs. 0, or 1 when the pool is full or
// the list holds RFC_OPTION_PUT_LIMIT pairs or more; a name that went into
// the pool before its value found no room stays there unused.
int RfcPutOption(RFC_OPTION_LIST *list, const char *name, const char *value);

// The pair at `index` in name order: 0, or 1 when index is not below count.
int RfcEnumOption(const RFC_OPTION_LIST *list, unsigned index, const char **name, const char **value);

// Writes the pairs that have a value as `name=value ` each, in name order,
// the value in double quotes when it holds a blank, comma or semicolon, into
// `out` (`size` bytes), terminated. 0, or 1 when the text does not fit:
// then `out` holds an empty text.
int RfcPrintOptions(const RFC_OPTION_LIST *list, char *out, size_t size);

// ---- packed decimals ----

// A packed field of `length` bytes holds 2 x length - 1 digits, two a byte,
// high nibble first; the low nibble of the last byte is the sign (0xC plus,
// 0xD minus, 0xB reads as minus too). Decimals travel beside the field.
enum { RFC_BCD_MAX = 16 };

// Text to packed. The text (`textlen` bytes, read from the right) holds
// digits with at most one ".", blanks around them and one sign, before or
// after the digits. *decimals asks for that many decimals (rounded half up
// or filled with zeros); the value 0xFFFFFFFF asks for the text's own count
// and is replaced by it. The field is always left complete:
//   0  converted;
//   2  the number does not fit: every byte of the field zero;
//   3  syntax error: the field is zero with sign 0xC;
//   4  `fieldlen` below 1: the field is not touched.
int rfc_ctobcd(unsigned char *field, const char *text, int fieldlen, int textlen, unsigned *decimals);

// Packed to text: right-aligned in `outlen` characters (not terminated),
// the last one for the sign ("-" or blank). `decimals` < 0 asks for the
// shortened form: at most -decimals decimals, rounded half up to what fits,
// without trailing zeros. A number that does not fit shows "*" in front of
// its rightmost digits. 0; 3 when a digit nibble is above 9 (the sign
// nibble may hold any value) and 4 when `fieldlen` is not 1 to RFC_BCD_MAX
// or `outlen` is below 1 (nothing is written in either case); 11 when the
// work area of a very long output or decimals count could not be allocated
// (the output is then all blanks).
int rfc_bcdtoc(char *out, int outlen, const unsigned char *field, int fieldlen, int decimals);

// The digits of a field as characters into `target` (`targetlen`): filled
// with "0" on the left when longer than the digits, the rightmost digits
// when shorter.
void rfc_unpack(char *target, int targetlen, const unsigned char *field, int fieldlen);

// 1 when the field holds zero (whatever its sign), else 0.
int rfc_bcdnull(const unsigned char *field, int fieldlen);

#endif
