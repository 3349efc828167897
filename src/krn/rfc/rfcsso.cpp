// The logon cookie of a client open (connect-string key MYSAPSSO).
#include "rfcsso.h"

#include <cstdio>
#include <cstring>

#include "abrfcerr.h"
#include "mysapsso.h"

namespace {

// Both sinks get the text as an argument to "%s", so a percent sign in a message is never read as
// a format. A text longer than the error record's field is cut there.
void fail(RFC_LAST_ERROR_EX *error, const char *message)
{
    if (error != nullptr)
        snprintf(error->message, sizeof error->message, "%s", message);
    ab_rfcmsgset("%s", message);
}

} // namespace

// Every result is a string literal, so callers may keep the pointer and must not free it.
const char *rfcSsoMessage(int rc)
{
    switch (rc) {
    case COOKIE_INVALID_INPUT:
        return "Cookie invalid in RfcOpenEx. Invalid input data supplied.";
    case COOKIE_INCONSISTENT:
        return "Cookie inconsistent in RfcOpenEx. Unable to decrypt the cookie";
    case COOKIE_EXPIRED:
        return "Cookie expired in RfcOpenEx.";
    case COOKIE_INTERNAL_ERROR:
        return "Internal error by decripting of cookie in RfcOpenEx. Not further specified error";
    case COOKIE_NO_ITSINFO_FOUND:
        return "Cookie invalid in RfcOpenEx. The cookie does not contain the requested information.\n"
               "UserID and password contain valid information,though.";
    default:
        return "An internal error occured by cookie decription in RfcOpenEx";
    }
}

int rfcDecodeSSOCookie(char *user, char *password, const char *cookie, RFC_LAST_ERROR_EX *error)
{
    // Without key material every cookie would fail as an "internal error";
    // say what is missing instead.
    char reason[SSO_REASON];
    if (SsoKeyConfigured(reason, sizeof reason) != 0) {
        // The fixed text takes 55 characters and the size of reason already counts a terminator,
        // so 64 extra bytes hold the longest reason uncut.
        char message[sizeof reason + 64];
        snprintf(message, sizeof message, "Cookie refused in RfcOpenEx. No key for logon cookies: %s", reason);
        fail(error, message);
        return 1;
    }
    // Both start as null so that the failure branch can hand them to DelSSOBuffer whatever the
    // reader has set.
    char *u = nullptr, *p = nullptr;
    int rc = UnwrapSSOCookie(cookie, &u, &p, nullptr, nullptr);
    if (rc != COOKIE_OK) {
        DelSSOBuffer(&u);
        DelSSOBuffer(&p);
        fail(error, rfcSsoMessage(rc));
        return 1;
    }
    const char *refused = nullptr;
    if (strlen(u) > RFC_SSO_USER)
        refused = "Cookie invalid in RfcOpenEx. The user in the cookie is longer than 12 characters.";
    else if (strlen(p) > RFC_SSO_PASSWORD)
        refused = "Cookie invalid in RfcOpenEx. The password in the cookie is longer than 8 characters.";
    // Both lengths are checked before either field is written, so an overlong password cannot
    // leave a new user behind.
    if (refused == nullptr) {
        // The copy leaves out the terminator; this fill supplies it. A 5-character user leaves
        // bytes 5 to 12 zero.
        memset(user, 0, RFC_SSO_USER + 1);
        memcpy(user, u, strlen(u));
        memset(password, 0, RFC_SSO_PASSWORD + 1);
        memcpy(password, p, strlen(p));
    }
    DelSSOBuffer(&u);
    DelSSOBuffer(&p);
    // The reason is a literal, not part of the released buffers, so it is still valid here.
    if (refused != nullptr) {
        fail(error, refused);
        return 1;
    }
    return 0;
}
