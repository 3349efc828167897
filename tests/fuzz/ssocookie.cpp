// Fuzz target: the logon-cookie reader. The first byte picks what the rest
// is (its two low bits) and whether ITS information is asked for (bit 2):
//   0  the cookie text as it comes;
//   1  the encoded part behind a "MYSAPSSO=" prefix;
//   2  a record, sealed with its digest under the test key and encoded, so
//      that the field reader behind the digest check is reached;
//   3  a user and a password (split at the first zero byte) that the writer
//      wraps and the reader must give back unchanged.
// Whatever the input, the reader returns one of its codes, hands out user
// and password exactly on 0 and 13, and keeps ITS texts within their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hamd5.h"
#include "mysapb64.h"
#include "mysapdes.h"
#include "mysapsso.h"

namespace {

// Material of this target only.
const char MATERIAL[] = "46757a7a206b6579206f6e"
                        "652d74776f2d3321"
                        "8899aabbccddeeff0011223344556677";
FILE *diag;

time_t fixedClock()
{
    return 1700000000;
}

std::string seal(const uint8_t *data, size_t size)
{
    std::string rec((const char *)data, size);
    unsigned char digest[HA_MD5_DIGEST];
    HA_MD5_CTX ctx;
    haMD5Init(&ctx);
    haMD5Update(&ctx, rec.data(), rec.size());
    haMD5Final(digest, &ctx);
    rec.append((const char *)digest, sizeof digest);
    unsigned char key[SSO_KEY_SIZE];
    if (ComputeKey(key, nullptr, nullptr, 0) != 0)
        abort();
    mysapte__t_encryptoC(key, sizeof key, (unsigned char *)rec.data(), (unsigned)rec.size());
    unsigned n = 0;
    if (mysapeb64l_encbase64_length((unsigned)rec.size(), &n) != 0)
        abort();
    size_t len = rec.size();
    rec.resize(n);
    if (mysapeb64_encode_base64((unsigned char *)rec.data(), (unsigned)len, n, &n) != 0)
        abort();
    return "MYSAPSSO=" + rec.substr(0, n);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv(SSO_ENV_KEY, MATERIAL, 1);
    unsetenv(SSO_ENV_KEY_FILE);
    SsoSetClock(fixedClock);
    diag = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    int mode = data[0] & 3;
    bool askIts = (data[0] & 4) != 0;
    data++;
    size--;
    std::string text, wantUser, wantPassword;
    if (mode == 0) {
        text.assign((const char *)data, size);
    } else if (mode == 1) {
        text = "MYSAPSSO=" + std::string((const char *)data, size);
    } else if (mode == 2) {
        text = seal(data, size);
    } else {
        std::string both((const char *)data, size);
        size_t zero = both.find('\0');
        wantUser = both.substr(0, zero);
        wantPassword = zero == std::string::npos ? "" : both.substr(zero + 1);
        wantPassword = wantPassword.substr(0, wantPassword.find('\0'));
        SSO_LOGON_INFO logon = {wantUser.c_str(), wantPassword.c_str(), nullptr, 1, 0};
        char *cookie = nullptr;
        if (WrapSSOCookie(&logon, nullptr, &cookie, diag) != 0)
            abort();
        text = cookie;
        free(cookie);
        text = text.substr(0, text.find(';'));
    }
    char *user = nullptr, *password = nullptr;
    SSO_ITS_INFO its;
    int rc = UnwrapSSOCookie(text.c_str(), &user, &password, askIts ? &its : nullptr, diag);
    bool handsOut = rc == COOKIE_OK || rc == COOKIE_NO_ITSINFO_FOUND;
    if (rc != COOKIE_OK && rc != COOKIE_INVALID_INPUT && rc != COOKIE_INCONSISTENT && rc != COOKIE_EXPIRED &&
        rc != COOKIE_INTERNAL_ERROR && rc != COOKIE_NO_ITSINFO_FOUND)
        abort();
    if (handsOut != (user != nullptr) || handsOut != (password != nullptr))
        abort();
    if (rc == COOKIE_NO_ITSINFO_FOUND && !askIts)
        abort();
    // The key is configured: no cookie fails for the want of one.
    if (rc == COOKIE_INTERNAL_ERROR)
        abort();
    if (askIts && (strnlen(its.text3, sizeof its.text3) > 3 || strnlen(its.text2, sizeof its.text2) > 2))
        abort();
    if (mode == 3 && (rc != (askIts ? COOKIE_NO_ITSINFO_FOUND : COOKIE_OK) || wantUser != user ||
                      wantPassword != password))
        abort();
    DelSSOBuffer(&user);
    DelSSOBuffer(&password);
    return 0;
}
