// The logon cookie of a client open: turns the value of the connect-string
// key MYSAPSSO into the user and password of the logon.
//
// Contract for the connect-string scanner: call rfcDecodeSSOCookie with the
// value as the tokenizer gave it, which is the whole cookie text
// ("MYSAPSSO=" and the encoded record), and with the connect record's user
// field (at least RFC_SSO_USER + 1 bytes) and password field (at least
// RFC_SSO_PASSWORD + 1 bytes). On 0 both fields hold the cookie's values,
// zero-terminated and zero-filled behind them; the caller clears the fields
// when the open is done with them. On 1 the fields are as they were, the
// reason is in the error record's message (when `error` is not null; group
// and key are left to the caller) and in the thread's message store, and the
// scan ends. The cookie's own buffers are cleared and released either way.
//
// A cookie whose user or password is longer than the logon fields is
// refused, never cut: a cut user would log on as someone else.
#ifndef RFCSSO_H
#define RFCSSO_H

#include "rfcapi.h"

enum { RFC_SSO_USER = 12, RFC_SSO_PASSWORD = 8 };

int rfcDecodeSSOCookie(char *user, char *password, const char *cookie, RFC_LAST_ERROR_EX *error);

// The message of a cookie reader's result code (non-zero).
const char *rfcSsoMessage(int rc);

#endif
