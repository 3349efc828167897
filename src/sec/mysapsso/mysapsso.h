// The logon cookie "MYSAPSSO=": a user and password (and optionally a little
// ITS information) in a record protected by an MD5 digest and two-key triple
// DES, written as text with the Base64 variant of mysapb64.h.
//
// Record, before encryption: a random filler byte; the creation time as ten
// decimal digits and a zero byte; the user, the password and the validity in
// hours as decimal text, each with a zero byte; optionally a text of at most
// 3 characters, one of at most 2 (each with a zero byte) and a 32-bit value
// in host byte order; then the MD5 digest of everything before it.
//
// The cipher key is derived from secret material that every writer and
// reader of a deployment's cookies shares. This library holds none of it: it
// is read at each use from configuration, and a cookie is refused while none
// is configured.
//   RFC_SSO_KEY_FILE  path of a regular file, owned by the process's user
//                     and neither readable nor writable by anyone else
//                     (mode 0600 or 0400), holding the material; it is not
//                     followed through a symbolic link.
//   RFC_SSO_KEY       the material itself, used only when RFC_SSO_KEY_FILE
//                     is unset or empty.
// The material is 70 hexadecimal digits: an 11-byte text, an 8-byte text and
// a 16-byte mask, in this order. Blanks, tabs and line ends between the digits
// are ignored; anything else makes the material unusable.
//
// Every buffer that held a record, a key or key material is overwritten with
// zeros before it is released. Diagnostics go only to the stream a caller
// passes, and name no user, password or key.
#ifndef MYSAPSSO_H
#define MYSAPSSO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

enum {
    COOKIE_OK = 0,
    COOKIE_INVALID_INPUT = 1,
    COOKIE_INCONSISTENT = 2,
    COOKIE_EXPIRED = 3,
    COOKIE_INTERNAL_ERROR = 4,
    COOKIE_INVALID_INPUT_NO_USER = 10,
    COOKIE_INVALID_INPUTNO_PASSWORD = 11,
    COOKIE_NO_ITSINFO_FOUND = 13,
};

#define SSO_ENV_KEY_FILE "RFC_SSO_KEY_FILE"
#define SSO_ENV_KEY "RFC_SSO_KEY"

enum {
    SSO_KEY_SIZE = 24,     // derived key: K1, K2 and 8 unused bytes
    SSO_TEXT1 = 11,        // the material's first text
    SSO_TEXT2 = 8,         // its second text
    SSO_MASK = 16,         // its mask
    SSO_MATERIAL_DIGITS = 2 * (SSO_TEXT1 + SSO_TEXT2 + SSO_MASK),
    SSO_MATERIAL_FILE_MAX = 4096,  // a longer key file is refused
    SSO_RECORD_MIN = 31,   // a record with empty texts
    SSO_REASON = 256,      // room for the reason a key is unusable
};

// What WrapSSOCookie puts in a cookie. `domain` may be null.
struct SSO_LOGON_INFO {
    const char *user;
    const char *password;
    const char *domain;
    long validHours;
    int secure;            // adds "; secure" to the cookie's attributes
};

// The optional ITS part of the record: texts of at most 3 and 2 characters,
// zero-terminated, and a 32-bit value.
struct SSO_ITS_INFO {
    char text3[4];
    char text2[3];
    uint32_t value;
};

// Reads a cookie text ("MYSAPSSO=" and the encoded record, nothing after it).
// On 0 (and on 13) *user and *password are new strings for the caller, to be
// released with DelSSOBuffer; on any other result both are null. `its` (may be
// null) is cleared and, when the record carries ITS information, filled.
// `diag` (may be null) receives a line for the call and each failure.
// 1 no text, no "MYSAPSSO=" prefix, a text below 36 characters, or no place
//   for the user or password;
// 2 the text does not decode, the record is too short, the digest does not
//   match, or a field is malformed (not ended before the digest, a time or
//   validity that is not a decimal number, ITS information that does not
//   fit);
// 3 the validity has run out;
// 4 no usable key material, or memory is short;
// 13 ITS information was asked for and the record has none; user and
//   password are returned nevertheless.
int UnwrapSSOCookie(const char *cookie, char **user, char **password, SSO_ITS_INFO *its, FILE *diag);

// Writes a cookie text: "MYSAPSSO=", the encoded record, "; path=/", then
// "; domain=<domain>" and "; secure" when asked. *cookie is a new string for
// the caller (free it with free or DelSSOBuffer). 0; 1 no logon record or no
// place for the result; 10 no user; 11 no password; 4 no usable key
// material, no random filler, or memory is short.
int WrapSSOCookie(const SSO_LOGON_INFO *logon, const SSO_ITS_INFO *its, char **cookie, FILE *diag);

// A cookie text that makes a browser drop its copy: "MYSAPSSO=; path=/",
// "; domain=<domain>" when given, "; expires=Monday, 01-Jan-95 12:00:00 GMT"
// and "; secure" when asked. 0; 1 no place for the result; 4 memory is short.
int InvalidateSSOCookie(char **cookie, const char *domain, int secure);

// Overwrites the text with zeros, frees it and clears the pointer; a null
// pointer (or a pointer to null) is left alone. An empty text is freed too.
void DelSSOBuffer(char **text);

// 1 when creation + hours * 3600 lies before now, else 0. Sums beyond the
// range of the clock count as never (hours > 0) or long ago (hours < 0).
int CheckExpirationDate(long hours, long creation);

// Writes "20012000 1.17" and a line end to standard output and returns the
// text.
const char *PrintSSOLibVersion(void);

// Copies a text into a field of `width` bytes padded with blanks, without a
// terminator; a null text gives an all-blank field, a longer text is cut.
void kstrfcpy(char *field, const char *text, int width);

// The cipher key: D1 = MD5(text 1 [, input]); bytes 0-15 = D1 ^ mask;
// D2 = MD5(text 2, bytes 0-15); bytes 16-23 = first half of D2 ^ second half;
// then bytes 8-23 ^= mask. `input` (16 bytes) may be null. 0, or 4 with the
// reason in `reason` (SSO_REASON bytes, may be null) when no usable key
// material is configured. The caller clears the key when done with it.
int ComputeKey(unsigned char key[SSO_KEY_SIZE], const unsigned char *input, char *reason, size_t reasonSize);

// 0 when usable key material is configured; else 4 with the reason (it names
// the setting and, for a file, its path and what is wrong, never material).
int SsoKeyConfigured(char *reason, size_t reasonSize);

// Compares two digests in time that depends only on their length: 1 equal.
int SsoDigestEqual(const unsigned char *a, const unsigned char *b, size_t length);

// Name of a result code ("COOKIE_EXPIRED"), "0" for 0, null for others.
const char *SsoResultName(int rc);

// The clock of creation times and expiry checks; null means time(). Tests
// install their own.
typedef time_t (*SSO_CLOCK)(void);
void SsoSetClock(SSO_CLOCK clock);

#endif
