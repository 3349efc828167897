// The logon cookie of a client open: the user and password it yields for
// the connect record's 12- and 8-character fields, and the messages of its
// failures in the error record and the message store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "abrfcerr.h"
#include "mysapsso.h"
#include "rfcsso.h"
#include "rfctest.h"
#include "src/sec/mysapsso/ssotest.h"

namespace {

// Fixture that puts the cookie environment on top of the RfcTest one. The tests get their cookies
// from the sso member, so its set and restore bracket each test.
class RfcSso : public RfcTest {
protected:
    void SetUp() override
    {
        RfcTest::SetUp();
        sso.set();
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, while what RfcTest set up still stands.
        sso.restore();
        RfcTest::TearDown();
    }
    ssotest::SsoEnv sso;
};

} // namespace

// Each case makes a cookie at a fixed time, may damage it, moves the clock and decodes it into
// prefilled buffers, so that both what is written and what is left alone can be checked.
TEST_F(RfcSso, CookieGivesUserAndPasswordOrTheReasonItIsRefused)
{
    struct Case {
        const char *user, *password;
        long hours;
        long later;       // seconds after the creation when it is read
        int change;       // 1: one character of the record changed; 2: prefix in lower case
        // A refusal gives 1 whatever its reason: the expired cookie returns 1 here, though its
        // text belongs to code 3 in rfcSsoMessage. Only the message tells refusals apart.
        int rc;
        const char *message;
    } cases[] = {
        {"USER", "cAn4ry", 1, 0, 0, 0, nullptr},
        {"TWELVECHARSX", "Xk3#pQ9z", 1, 0, 0, 0, nullptr},
        {"", "", 1, 0, 0, 0, nullptr},
        // Longer than the logon fields: refused, never cut to another user.
        {"THIRTEENCHARS", "cAn4ry", 1, 0, 0, 1,
         "Cookie invalid in RfcOpenEx. The user in the cookie is longer than 12 characters."},
        {"USER", "Xk3#pQ9zA", 1, 0, 0, 1,
         "Cookie invalid in RfcOpenEx. The password in the cookie is longer than 8 characters."},
        {"USER", "cAn4ry", 1, 3601, 0, 1, "Cookie expired in RfcOpenEx."},
        {"USER", "cAn4ry", 1, 0, 1, 1, "Cookie inconsistent in RfcOpenEx. Unable to decrypt the cookie"},
        {"USER", "cAn4ry", 1, 0, 2, 1, "Cookie invalid in RfcOpenEx. Invalid input data supplied."},
    };
    abrfc_putenv("RFC_TRACE", "1");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.user << "/" << c.password << " change " << c.change);
        // Set anew for each case, because the clock is moved on below and the next cookie must not
        // start from the moved time.
        ssotest::now_value = 1700000000;
        std::string cookie = sso.wrap(c.user, c.password, c.hours);
        ASSERT_FALSE(cookie.empty());
        // Index 20 lies behind the nine characters of "MYSAPSSO=", so the record is hit and not
        // the prefix. Choosing between A and B makes sure the character really changes.
        if (c.change == 1)
            cookie[20] = cookie[20] == 'A' ? 'B' : 'A';
        if (c.change == 2)
            cookie.replace(0, 8, "mysapsso");
        // With a life of 1 hour, 3600 seconds, the case with 3601 reads the cookie one second too
        // late.
        ssotest::now_value += c.later;
        char user[RFC_SSO_USER + 1], password[RFC_SSO_PASSWORD + 1];
        // The filler shows both outcomes: success must overwrite it up to the last byte, a refusal
        // must leave all of it.
        memset(user, '#', sizeof user);
        memset(password, '#', sizeof password);
        RFC_LAST_ERROR_EX error;
        memset(&error, 0, sizeof error);
        // Group and key are preset to check that a refusal fills in the message alone and keeps
        // these two.
        error.group = 101;
        strcpy(error.key, "RFC_ERROR_PROGRAM");
        // Emptied so that the text compared below comes from this call and not from an earlier
        // case.
        ab_rfcmsgclear();
        EXPECT_EQ(rfcDecodeSSOCookie(user, password, cookie.c_str(), &error), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(user, c.user);
            EXPECT_STREQ(password, c.password);
            // Zero-filled behind the text, nothing of an earlier value left.
            for (size_t i = strlen(c.user); i < sizeof user; i++)
                EXPECT_EQ(user[i], 0);
            for (size_t i = strlen(c.password); i < sizeof password; i++)
                EXPECT_EQ(password[i], 0);
            EXPECT_STREQ(error.message, "");
        } else {
            // Compared with explicit sizes, since an untouched buffer holds no terminating zero.
            EXPECT_EQ(std::string(user, sizeof user), std::string(sizeof user, '#'));
            EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '#'));
            EXPECT_STREQ(error.message, c.message);
            EXPECT_STREQ(ab_rfcmsgget(), c.message);
            EXPECT_EQ(error.group, 101);
            EXPECT_STREQ(error.key, "RFC_ERROR_PROGRAM");
            // The refusal texts in the table all differ, so a match cannot stem from an earlier
            // case.
            EXPECT_NE(trace().find(std::string("======> ") + c.message), std::string::npos);
        }
    }
    // The passwords reach no trace.
    std::string t = trace();
    EXPECT_EQ(t.find("cAn4ry"), std::string::npos);
    // This also covers the refused nine-character password, which begins with the same eight
    // characters.
    EXPECT_EQ(t.find("Xk3#pQ9z"), std::string::npos);
    // Without an error record the message store still has the reason.
    char user[13], password[9];
    // A prefix with nothing behind it is refused as invalid input, and a null error record is
    // accepted.
    EXPECT_EQ(rfcDecodeSSOCookie(user, password, "MYSAPSSO=", nullptr), 1);
    EXPECT_STREQ(ab_rfcmsgget(), "Cookie invalid in RfcOpenEx. Invalid input data supplied.");
}

TEST_F(RfcSso, WithoutKeyMaterialTheCookieIsRefusedSayingWhy)
{
    std::string cookie = sso.wrap("USER", "PASS", 1);
    // Removed only after the cookie was made, since the refusal under test is that of reading.
    unsetenv(SSO_ENV_KEY);
    RFC_LAST_ERROR_EX error;
    memset(&error, 0, sizeof error);
    char user[13] = "", password[9] = "";
    EXPECT_EQ(rfcDecodeSSOCookie(user, password, cookie.c_str(), &error), 1);
    EXPECT_STREQ(error.message, "Cookie refused in RfcOpenEx. No key for logon cookies: neither "
                                "RFC_SSO_KEY_FILE nor RFC_SSO_KEY is set");
    EXPECT_STREQ(ab_rfcmsgget(), error.message);
    EXPECT_STREQ(user, "");
}

// Needs no fixture: the codes are passed straight to rfcSsoMessage, without cookie or key. Codes
// 10 and 99 share the general text.
TEST(RfcSsoMessages, EachReaderResultHasItsText)
{
    struct Case {
        int rc;
        const char *text;
    } cases[] = {
        {1, "Cookie invalid in RfcOpenEx. Invalid input data supplied."},
        {2, "Cookie inconsistent in RfcOpenEx. Unable to decrypt the cookie"},
        {3, "Cookie expired in RfcOpenEx."},
        {4, "Internal error by decripting of cookie in RfcOpenEx. Not further specified error"},
        {13, "Cookie invalid in RfcOpenEx. The cookie does not contain the requested information.\n"
             "UserID and password contain valid information,though."},
        {10, "An internal error occured by cookie decription in RfcOpenEx"},
        {99, "An internal error occured by cookie decription in RfcOpenEx"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(rfcSsoMessage(c.rc), c.text) << c.rc;
}
