// Fixture of the logon-cookie tests: test key material configured in the
// environment and the cookie clock held still.
#ifndef TESTS_SEC_SSOTEST_H
#define TESTS_SEC_SSOTEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "mysapsso.h"
#include "ssopy.h"

namespace ssotest {

// Test material only: 70 hex digits (11-byte text, 8-byte text, 16-byte mask).
inline const char MATERIAL[] =
    "54657374206b657920310a"           // "Test key 1\n"
    "2d2d74657374210a"                 // "--test!\n"
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline const char MATERIAL2[] =
    "416e6f74686572206b6579"
    "2d2d6f746865720a"
    "00112233445566778899aabbccddeeff";

inline time_t now_value;
inline time_t fake_clock()
{
    return now_value;
}

// Key material in the environment, no key file, the clock at a fixed
// second; restore() puts the process environment back as it was.
class SsoEnv {
public:
    void set()
    {
        save(SSO_ENV_KEY, savedKey, hadKey);
        save(SSO_ENV_KEY_FILE, savedFile, hadFile);
        setenv(SSO_ENV_KEY, MATERIAL, 1);
        unsetenv(SSO_ENV_KEY_FILE);
        now_value = 1700000000;
        SsoSetClock(fake_clock);
    }
    void restore()
    {
        SsoSetClock(nullptr);
        put(SSO_ENV_KEY, savedKey, hadKey);
        put(SSO_ENV_KEY_FILE, savedFile, hadFile);
    }

    // A cookie of our writer at the clock's time, "" on failure: only the
    // prefix and the record, since the reader takes no attributes.
    static std::string wrap(const char *user, const char *password, long hours, const SSO_ITS_INFO *its = nullptr)
    {
        SSO_LOGON_INFO logon = {user, password, nullptr, hours, 0};
        char *cookie = nullptr;
        if (WrapSSOCookie(&logon, its, &cookie, nullptr) != 0)
            return "";
        std::string s = cookie;
        free(cookie);
        return s.substr(0, s.find(';'));
    }

private:
    static void save(const char *name, std::string &value, bool &had)
    {
        const char *v = getenv(name);
        had = v != nullptr;
        value = had ? v : "";
    }
    static void put(const char *name, const std::string &value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::string savedKey, savedFile;
    bool hadKey = false, hadFile = false;
};

class SsoTest : public ::testing::Test {
protected:
    void SetUp() override { env.set(); }
    void TearDown() override { env.restore(); }
    static std::string wrap(const char *user, const char *password, long hours, const SSO_ITS_INFO *its = nullptr)
    {
        return SsoEnv::wrap(user, password, hours, its);
    }
    SsoEnv env;
};

} // namespace ssotest

#endif
