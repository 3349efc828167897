// The logon cookie. Cookies of our writer are opened by the Python model
// (hashlib, base64 and openssl: an independent reader), and cookies the model
// writes are opened by our reader; the key derivation is checked against the
// model, expiry through the cookie clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hamd5.h"
#include "mysapb64.h"
#include "mysapdes.h"
#include "mysapsso.h"
#include "ssotest.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// The allocator's hooks; GCC ships no header for them, its run-time has them.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *, size_t),
                                                         void (*onFree)(const volatile void *));
// Gates the tests that need the sanitizer's run-time: the poisoned digest, the leak check and the
// search of released blocks. Without the address sanitizer they are not compiled at all.
#define SSO_HAVE_ASAN 1
#endif

using ssotest::hex;
using ssotest::MATERIAL;
using ssotest::SsoTest;
using ssotest::unhex;
using ssotest::words;

namespace {

// Result of one call of the reader, copied into strings so that the reader's buffers can be
// released before anything is checked.
struct Unwrapped {
    int rc;
    std::string user, password;
    // Tells an empty user from none: both leave `user` empty, but only a non-null pointer sets
    // this.
    bool gotUser = false;
    SSO_ITS_INFO its;
};

// Runs the reader once and releases what it handed out. The ITS fields are asked for only with
// `its`; without it the reader gets a null pointer there.
Unwrapped unwrap(const std::string &cookie, bool its = false, FILE *diag = nullptr)
{
    Unwrapped r;
    // Not null on purpose: a reader that left its result pointers untouched on failure would be
    // caught, since address 1 would then be read as a text.
    char *u = (char *)1, *p = (char *)1;
    // A pattern that is neither empty nor zero, so that tests expecting empty ITS fields after a
    // failure prove that the reader cleared them.
    memset(&r.its, 0x55, sizeof r.its);
    r.rc = UnwrapSSOCookie(cookie.c_str(), &u, &p, its ? &r.its : nullptr, diag);
    if (u != nullptr) {
        r.gotUser = true;
        r.user = u;
    }
    if (p != nullptr)
        r.password = p;
    // Called without a test for null, which DelSSOBuffer accepts; after a refused cookie both
    // pointers are expected to be null here.
    DelSSOBuffer(&u);
    DelSSOBuffer(&p);
    return r;
}

// Whole content of a diagnostics stream. The stream was just written, so it has to be rewound
// before it can be read; closing it stays with the caller.
std::string readAll(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// Has the model write a cookie with chosen fields. The hours are a string so that texts which are
// no number can be sent too. Empty when the model did not answer with exactly one line.
std::string modelCookie(const std::string &filler, long time, const std::string &user, const std::string &password,
                        const std::string &hours)
{
    char t[16];
    // Ten digits, padded with zeros, the form the time has in the record: 1700000000 fills it
    // exactly.
    snprintf(t, sizeof t, "%010ld", time);
    std::vector<std::string> out = ssotest::model("wrap " + std::string(MATERIAL) + " " + hex(filler) + " " +
                                                  hex(t) + " " + hex(user) + " " + hex(password) + " " +
                                                  hex(hours) + "\n");
    return out.size() == 1 ? out[0] : "";
}

} // namespace

// ---- key ----

TEST_F(SsoTest, KeyIsDerivedFromConfiguredMaterialAsTheModelDoes)
{
    // Passed to ComputeKey without a length, so these 16 bytes must agree with what it reads.
    const std::string input = "0123456789abcdef";
    // One run of the model answers three questions: want[0] is the key of MATERIAL, want[1] that
    // of MATERIAL2, want[2] that of MATERIAL together with the input.
    std::vector<std::string> want = ssotest::model("key " + std::string(MATERIAL) + "\nkey " +
                                                   std::string(ssotest::MATERIAL2) + "\nkey " +
                                                   std::string(MATERIAL) + " " + hex(input) + "\n");
    ASSERT_EQ(want.size(), 3u);
    unsigned char key[SSO_KEY_SIZE];
    ASSERT_EQ(ComputeKey(key, nullptr, nullptr, 0), 0);
    EXPECT_EQ(hex(std::string((char *)key, sizeof key)), want[0]);
    ASSERT_EQ(ComputeKey(key, (const unsigned char *)input.data(), nullptr, 0), 0);
    EXPECT_EQ(hex(std::string((char *)key, sizeof key)), want[2]);
    // Other material, other key: nothing of the key comes from the program.
    setenv(SSO_ENV_KEY, ssotest::MATERIAL2, 1);
    // No key may be kept from the calls before: the changed environment has to show in the very
    // next call.
    ASSERT_EQ(ComputeKey(key, nullptr, nullptr, 0), 0);
    EXPECT_EQ(hex(std::string((char *)key, sizeof key)), want[1]);
    // Blanks and line ends between the digits do not matter.
    std::string spaced = std::string(MATERIAL).substr(0, 22) + "\n " + std::string(MATERIAL).substr(22, 16) +
                         "\t\r\n" + std::string(MATERIAL).substr(38) + "\n";
    // The breaks fall after digits 22 and 38, that is after bytes 11 and 19. White space between
    // the two digits of one byte is not tried here.
    setenv(SSO_ENV_KEY, spaced.c_str(), 1);
    ASSERT_EQ(ComputeKey(key, nullptr, nullptr, 0), 0);
    EXPECT_EQ(hex(std::string((char *)key, sizeof key)), want[0]);
}

// Adds a temporary directory for key files to the cookie fixture. The base is set up first and
// torn down last.
class SsoKeyFile : public SsoTest {
protected:
    void SetUp() override
    {
        SsoTest::SetUp();
        char tmpl[] = "/tmp/ssokeyXXXXXX";
        // mkdtemp writes the final name into its argument, hence the local array instead of a
        // literal, and `dir` is taken from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // The directory may hold a link and a FIFO besides plain files; rm removes the link itself
        // and does not follow it.
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
        SsoTest::TearDown();
    }
    // Writes a key file and returns its path. The mode is set after writing, by chmod: this way
    // the umask has no say in it, and a file of mode 0400 can still be filled first.
    std::string put(const std::string &name, const std::string &text, mode_t mode)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

TEST_F(SsoKeyFile, OwnerOnlyFileIsUsedAndAnythingElseRefusedWithItsReason)
{
    std::string good = put("good", std::string(MATERIAL) + "\n", 0600);
    std::string readonly = put("readonly", MATERIAL, 0400);
    std::string groupRead = put("group", MATERIAL, 0640);
    std::string worldRead = put("world", MATERIAL, 0604);
    // One byte of material less: 68 digits. The next file has one byte more, 72 digits.
    std::string shortOne = put("short", std::string(MATERIAL).substr(2), 0600);
    std::string longOne = put("long", std::string(MATERIAL) + "00", 0600);
    // 70 characters again, so the count is right and only the two letters "zz" can be the reason
    // for the refusal.
    std::string stranger = put("stranger", std::string(MATERIAL).substr(2) + "zz", 0600);
    // 5000 blanks and 70 digits make 5070 bytes. Blanks are ignored between digits, so it is the
    // limit of 4096 bytes that refuses this file.
    std::string huge = put("huge", std::string(5000, ' ') + MATERIAL, 0600);
    std::string link = dir + "/link";
    // The link points to the usable file, so it is being a link that gets it refused.
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    std::string fifo = dir + "/fifo";
    // An ordinary open of a FIFO for reading waits for a writer, and none comes here; a reader
    // that opened it that way would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char *reason;  // null: usable
    } cases[] = {
        {good, nullptr},
        {readonly, nullptr},
        {groupRead, "may be used by others (mode 0640, needs 0600)"},
        {worldRead, "may be used by others (mode 0604, needs 0600)"},
        {shortOne, "does not hold 70 hexadecimal digits"},
        {longOne, "does not hold 70 hexadecimal digits"},
        {stranger, "does not hold 70 hexadecimal digits"},
        {huge, "is longer than 4096 bytes"},
        {link, "cannot be opened"},
        {fifo, "is not a regular file"},
        {dir + "/missing", "cannot be opened (No such file or directory)"},
        {dir, "is not a regular file"},
    };
    // The file wins over the environment, even when the file is refused.
    setenv(SSO_ENV_KEY, ssotest::MATERIAL2, 1);
    std::vector<std::string> want = ssotest::model("key " + std::string(MATERIAL) + "\n");
    ASSERT_EQ(want.size(), 1u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // MATERIAL2 stays in the environment for all rows. Falling back to it after a refused file
        // would give code 0 and show as a failure.
        setenv(SSO_ENV_KEY_FILE, c.path.c_str(), 1);
        char reason[SSO_REASON] = "";
        unsigned char key[SSO_KEY_SIZE] = {0};
        int rc = ComputeKey(key, nullptr, reason, sizeof reason);
        // SsoKeyConfigured has to agree with ComputeKey on every file, and must work without a
        // buffer for the reason.
        EXPECT_EQ(SsoKeyConfigured(nullptr, 0), rc);
        if (c.reason == nullptr) {
            EXPECT_EQ(rc, 0) << reason;
            EXPECT_EQ(hex(std::string((char *)key, sizeof key)), want[0]);
        } else {
            EXPECT_EQ(rc, COOKIE_INTERNAL_ERROR);
            // Searched for, not compared as a whole: the row of the link gives only "cannot be
            // opened" and leaves the system's error text open.
            EXPECT_NE(std::string(reason).find(std::string("RFC_SSO_KEY_FILE '") + c.path + "' " + c.reason),
                      std::string::npos)
                << reason;
            // The reason names the file, never its content.
            EXPECT_EQ(std::string(reason).find(std::string(MATERIAL).substr(2, 20)), std::string::npos);
        }
    }
}

TEST_F(SsoTest, WithoutKeyMaterialNoCookieIsReadOrWritten)
{
    // Written while the key is still there, so that the refusals below come from the missing key
    // and not from a bad cookie.
    std::string cookie = wrap("USER1", "PASS1", 1);
    ASSERT_FALSE(cookie.empty());
    // Null means the variable is unset, "" that it is set but empty; the first two rows demand
    // that both count as not configured.
    struct Case {
        const char *key, *file, *reason;
    } cases[] = {
        {nullptr, nullptr, "neither RFC_SSO_KEY_FILE nor RFC_SSO_KEY is set"},
        {"", "", "neither RFC_SSO_KEY_FILE nor RFC_SSO_KEY is set"},
        {"0011", nullptr, "RFC_SSO_KEY does not hold 70 hexadecimal digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // Each row sets or unsets both variables, so nothing carries over from the fixture or from
        // the row before.
        c.key ? setenv(SSO_ENV_KEY, c.key, 1) : unsetenv(SSO_ENV_KEY);
        c.file ? setenv(SSO_ENV_KEY_FILE, c.file, 1) : unsetenv(SSO_ENV_KEY_FILE);
        char reason[SSO_REASON];
        EXPECT_EQ(SsoKeyConfigured(reason, sizeof reason), COOKIE_INTERNAL_ERROR);
        EXPECT_STREQ(reason, c.reason);
        FILE *diag = tmpfile();
        Unwrapped r = unwrap(cookie, false, diag);
        EXPECT_EQ(r.rc, COOKIE_INTERNAL_ERROR);
        EXPECT_FALSE(r.gotUser);
        std::string text = readAll(diag);
        fclose(diag);
        EXPECT_NE(text.find(std::string("No key for logon cookies: ") + c.reason + ". [mysapsso "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("...and completed with return code COOKIE_INTERNAL_ERROR.\n"), std::string::npos);
        // `wrap` returns an empty string when the writer fails, so this checks the writing side.
        EXPECT_EQ(wrap("USER1", "PASS1", 1), "");
    }
}

// ---- writer and reader against the model ----

TEST_F(SsoTest, ModelOpensOurCookies)
{
    SSO_NEED_OPENSSL();
    // The record is a filler byte, then time, user, password and hours, each ended by a zero byte,
    // then a digest of 16 bytes. For "USER", "PASS" and 1 hour that is 1 + 11 + 5 + 5 + 2 + 16 =
    // 40. A new field or another digest size changes every `record` below.
    struct Case {
        const char *user, *password;
        long hours;
        size_t record;  // bytes before encryption
    } cases[] = {
        {"USER", "PASS", 1, 40},          // five whole blocks
        {"USER5", "PASS", 1, 41},         // one byte in the partial block
        {"A", "", 0, 33},
        {"", "", 10, 33},
        {"TWELVECHARSX", "EIGHTCHR", 8760, 55},
        {"WAY-TOO-LONG-USER-FOR-ANY-LOGON", "and a long password too", -5, 87},
    };
    std::string commands;
    std::vector<std::string> cookies;
    for (const Case &c : cases) {
        cookies.push_back(wrap(c.user, c.password, c.hours));
        ASSERT_FALSE(cookies.back().empty());
        commands += "unwrap " + std::string(MATERIAL) + " " + cookies.back() + "\n";
    }
    std::vector<std::string> got = ssotest::model(commands);
    ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]) << "the model did not run";
    for (size_t i = 0; i < got.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.user);
        unsigned n = 0;
        // Skips the nine characters of "MYSAPSSO=".
        std::string enc = cookies[i].substr(9);
        ASSERT_EQ(mysapdb64l_decbase64_length((const unsigned char *)enc.data(), (unsigned)enc.size(), &n), 0);
        EXPECT_EQ(n, c.record);
        std::vector<std::string> w = words(got[i]);
        // The model's answer is six words: filler, time, user, password and hours in hex, then
        // "ok". The filler is random and therefore not compared here.
        ASSERT_EQ(w.size(), 6u) << got[i];
        // The creation time comes from the cookie clock, which the fixture holds at this value,
        // and not from the system's time.
        EXPECT_EQ(unhex(w[1]), "1700000000");
        EXPECT_EQ(unhex(w[2]), c.user);
        EXPECT_EQ(unhex(w[3]), c.password);
        EXPECT_EQ(unhex(w[4]), std::to_string(c.hours));
        EXPECT_EQ(w[5], "ok");
    }
}

TEST_F(SsoTest, WeOpenTheModelsCookies)
{
    SSO_NEED_OPENSSL();
    struct Case {
        const char *user, *password, *hours;
        int rc;
    } cases[] = {
        {"USER", "PASS", "1", 0},
        {"USER5", "PASS", "1", 0},  // partial block
        {"TWELVECHARSX", "EIGHTCHR", "24", 0},
        {"", "", "0", 0},
        {"USER", "PASS", "", COOKIE_INCONSISTENT},    // hours not a number
        {"USER", "PASS", "1h", COOKIE_INCONSISTENT},
        {"USER", "PASS", "99999999999999999999", COOKIE_INCONSISTENT},  // beyond a long
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.user << " " << c.hours);
        // The time must not lie before the fixture's clock: the row with "0" hours is valid only
        // up to its second of creation.
        std::string cookie = modelCookie("\x5a", 1700000000, c.user, c.password, c.hours);
        ASSERT_FALSE(cookie.empty());
        Unwrapped r = unwrap(cookie);
        EXPECT_EQ(r.rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(r.user, c.user);
            EXPECT_EQ(r.password, c.password);
        } else {
            EXPECT_FALSE(r.gotUser);
        }
    }
}

TEST_F(SsoTest, ItsInformationTravelsAndIsReportedWhenMissing)
{
    // The texts fill their fields completely, with three and two characters. The value's four
    // bytes all differ, so a wrong byte order would show.
    SSO_ITS_INFO its = {"ABC", "DE", 0x01020304};
    std::string with = wrap("USER", "PASS", 1, &its);
    std::string without = wrap("USER", "PASS", 1);
    Unwrapped r = unwrap(with, true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_STREQ(r.its.text3, "ABC");
    EXPECT_STREQ(r.its.text2, "DE");
    EXPECT_EQ(r.its.value, 0x01020304u);
    // ITS information in the cookie does not disturb a caller who did not ask for it.
    EXPECT_EQ(unwrap(with).rc, 0);
    // Asked for but absent: 13, with user and password nevertheless.
    r = unwrap(without, true);
    EXPECT_EQ(r.rc, COOKIE_NO_ITSINFO_FOUND);
    EXPECT_EQ(r.user, "USER");
    EXPECT_EQ(r.password, "PASS");
    // The fields held the 0x55 pattern before the call, so an empty text and a zero value mean
    // that the reader cleared them.
    EXPECT_STREQ(r.its.text3, "");
    EXPECT_EQ(r.its.value, 0u);
    // Shorter texts, and texts the caller did not end within their field.
    SSO_ITS_INFO odd;
    // Leaves no zero byte anywhere in the texts. The writer must stop at the width of each field,
    // which gives "xxx" and "xx" below.
    memset(&odd, 'x', sizeof odd);
    odd.value = 7;
    r = unwrap(wrap("U", "P", 1, &odd), true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_STREQ(r.its.text3, "xxx");
    EXPECT_STREQ(r.its.text2, "xx");
}

// Records the model seals by hand: the reader bounds every field by the
// digest and reads only decimal numbers.
TEST_F(SsoTest, RecordStructureIsChecked)
{
    SSO_NEED_OPENSSL();
    using namespace std::string_literals;
    // The `s` suffix keeps the zero bytes between the fields; a string made from a plain literal
    // would end at the first one. "F" is the filler byte.
    const std::string head = "F1700000000\0USER\0PASS\0"s;
    // Numbers are read strictly: "+1" and " 1", which strtol would take, are refused.
    // 9223372036854775807 is the largest 64-bit long and is accepted as hours, one more is not.
    // Where a "1" follows "\0" the literal is split in two, because "\01" would be read as a
    // single octal escape.
    struct Case {
        std::string record;
        bool its;
        int rc;
    } cases[] = {
        {head + "1\0"s, false, 0},
        {head + "1\0"s, true, COOKIE_NO_ITSINFO_FOUND},
        {head + "1\0ABC\0DE\0\4\3\2\1"s, true, 0},
        {head + "1\0ABC\0DE\0\4\3\2\1"s, false, 0},
        {head + "1\0ABCD\0DE\0\4\3\2\1"s, true, COOKIE_INCONSISTENT},  // a text of 4
        {head + "1\0ABC\0DEF\0\4\3\2\1"s, true, COOKIE_INCONSISTENT},  // a text of 3
        {head + "1\0ABC\0DE\0\4\3\2"s, true, COOKIE_INCONSISTENT},      // the value cut short
        {head + "1\0ABC"s, true, COOKIE_INCONSISTENT},
        {head + "1\0ABC"s, false, 0},  // not asked for, not read
        {head + "1"s, false, COOKIE_INCONSISTENT},  // the hours run into the digest
        {"F1700000000\0USER\0PASS"s, false, COOKIE_INCONSISTENT},
        {"F1700000000\0USER"s + std::string(20, 'x'), false, COOKIE_INCONSISTENT},
        {"F17000000x0\0USER\0PASS\0" "1\0"s, false, COOKIE_INCONSISTENT},  // the time
        {"F\0USER\0PASS\0" "1\0"s + std::string(20, 'x'), false, COOKIE_INCONSISTENT},
        {head + "-1\0"s, false, COOKIE_EXPIRED},  // negative hours: long gone
        {head + "+1\0"s, false, COOKIE_INCONSISTENT},
        {head + " 1\0"s, false, COOKIE_INCONSISTENT},
        {head + "\0"s, false, COOKIE_INCONSISTENT},  // empty hours
        {head + "9223372036854775807\0"s, false, 0},  // never expires, and no overflow
        {head + "9223372036854775808\0"s, false, COOKIE_INCONSISTENT},
        {"F-000000001\0USER\0PASS\0" "1\0"s, false, COOKIE_EXPIRED},
    };
    std::string commands;
    // The model's "seal" takes the record as raw bytes and adds the digest and encryption, so
    // malformed fields reach the reader under a valid digest.
    for (const Case &c : cases)
        commands += "seal " + std::string(MATERIAL) + " " + hex(c.record) + "\n";
    std::vector<std::string> cookies = ssotest::model(commands);
    ASSERT_EQ(cookies.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < cookies.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << hex(c.record));
        Unwrapped r = unwrap(cookies[i], c.its);
        EXPECT_EQ(r.rc, c.rc);
        // Missing ITS information is the one failure that still hands out user and password.
        EXPECT_EQ(r.gotUser, c.rc == 0 || c.rc == COOKIE_NO_ITSINFO_FOUND);
        if (r.gotUser) {
            EXPECT_EQ(r.user, "USER");
            EXPECT_EQ(r.password, "PASS");
        }
        // Three outcomes: ITS fields read, ITS fields asked for but emptied because of a failure,
        // and not asked for, where there is nothing to check.
        if (c.its && c.rc == 0) {
            EXPECT_STREQ(r.its.text3, "ABC");
            EXPECT_STREQ(r.its.text2, "DE");
            EXPECT_EQ(r.its.value, 0x01020304u);  // host order: this machine's
        } else if (c.its) {
            EXPECT_STREQ(r.its.text3, "");
            EXPECT_EQ(r.its.value, 0u);
        }
    }
}

// Any one character of the encoded part changed: the cookie is refused as
// inconsistent, by the decoder or by the digest. The record is 42 bytes, a
// multiple of three, so that every character carries six bits of it.
TEST_F(SsoTest, AnyChangedCharacterGivesInconsistent)
{
    std::string cookie = wrap("USER5", "PASS", 10);
    // With 10 hours the record is 1 + 11 + 6 + 5 + 3 + 16 = 42 bytes, which gives 42 / 3 * 4 = 56
    // characters without padding. Another user or lifetime could bring in padding bits whose
    // change goes unnoticed.
    ASSERT_EQ(cookie.size(), 9u + 56u);
    ASSERT_EQ(unwrap(cookie).rc, 0);
    // The 64 characters of the cookie's alphabet, then five that are not among them: the padding
    // sign, plus, minus, full stop and blank.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!/=+-. ";
    int tried = 0;
    for (size_t at = 9; at < cookie.size(); at++)
        for (char ch : alphabet) {
            if (ch == cookie[at])
                continue;
            std::string changed = cookie;
            changed[at] = ch;
            Unwrapped r = unwrap(changed);
            // ASSERT ends the test at the first accepted change instead of reporting thousands.
            ASSERT_EQ(r.rc, COOKIE_INCONSISTENT) << "character " << at << " as '" << ch << "'";
            ASSERT_FALSE(r.gotUser);
            tried++;
        }
    // 56 places with 68 other characters each are 3808 tries; the bound only guards against a loop
    // that hardly ran.
    EXPECT_GT(tried, 3000);
}

TEST_F(SsoTest, InputChecksAndTheirDiagnostics)
{
    std::string good = wrap("USER", "PASS", 1);
    const char *prefix = "Invalid data provided to UnwrapSSOCookie. ";
    // The minimum of 36 counts the whole text with its prefix: the row reported as "length 24" has
    // 32 encoded characters, 41 in all, and gets past it. The checks come in stages, each with its
    // own message: prefix, length of the text, decoding, length of the record, digest.
    struct Case {
        const char *text;  // null: no text
        int rc;
        std::string message;
    } cases[] = {
        {nullptr, 1, std::string(prefix) + "at==NULL."},
        {"", 1, std::string(prefix) + "at does not have MYSAPSSO Cookie prefix."},
        {"MYSAPSSO", 1, std::string(prefix) + "at does not have MYSAPSSO Cookie prefix."},
        {"mysapsso=QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD", 1,
         std::string(prefix) + "at does not have MYSAPSSO Cookie prefix."},
        {"MYSAPSSO:QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD", 1,
         std::string(prefix) + "at does not have MYSAPSSO Cookie prefix."},
        {"MYSAPSSO=", 1, std::string(prefix) + "at must have at least length 36."},
        {"MYSAPSSO=QUJDQUJDQUJDQUJDQUJDQUJDQU", 1, std::string(prefix) + "at must have at least length 36."},
        {"MYSAPSSO=QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD", 2, "Decoded cookie is too short (length 24)."},
        {"MYSAPSSO=QUJDQUJDQUJDQUJDQUJDQUJDQUJ+", 2, "base64 decoding failed with rc=3."},
        {"MYSAPSSO=QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD", 2, "An incorrect access token was provided."},
        {good.c_str(), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        FILE *diag = tmpfile();
        // Invalid addresses, so that the null pointers expected after a failure must have been
        // stored by the reader.
        char *u = (char *)1, *p = (char *)1;
        int rc = UnwrapSSOCookie(c.text, &u, &p, nullptr, diag);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(u, nullptr);
            EXPECT_EQ(p, nullptr);
        }
        DelSSOBuffer(&u);
        DelSSOBuffer(&p);
        std::string text = readAll(diag);
        fclose(diag);
        EXPECT_EQ(text.rfind("UnwrapSSOCookie called at ", 0), 0u) << text;
        if (!c.message.empty()) {
            EXPECT_NE(text.find(c.message + " [mysapsso "), std::string::npos) << text;
        }
        std::string done = std::string("...and completed with return code ") +
                           (rc == 1 ? "COOKIE_INVALID_INPUT" : rc == 2 ? "COOKIE_INCONSISTENT" : "0") + ".\n";
        EXPECT_GE(text.size(), done.size());
        // The completion line has to be the last thing written, after any message about the cause.
        EXPECT_EQ(text.substr(text.size() - done.size()), done);
        // Diagnostics name no user or password.
        EXPECT_EQ(text.find("PASS"), std::string::npos);
    }
    // No place for the results.
    char *u = nullptr;
    // If either result pointer is missing the call is refused, and the other one is not given a
    // buffer.
    EXPECT_EQ(UnwrapSSOCookie(good.c_str(), &u, nullptr, nullptr, nullptr), COOKIE_INVALID_INPUT);
    EXPECT_EQ(UnwrapSSOCookie(good.c_str(), nullptr, &u, nullptr, nullptr), COOKIE_INVALID_INPUT);
    EXPECT_EQ(u, nullptr);
}

// ---- expiry ----

TEST_F(SsoTest, ExpiryFollowsTheClock)
{
    // The limit is inclusive: 2 hours are 7200 seconds, and second 7200 is still valid while 7201
    // is not. With 0 hours the cookie lasts through its second of creation.
    struct Case {
        long hours;
        long later;  // seconds after the creation
        int rc;
    } cases[] = {
        {0, 0, 0}, {0, 1, COOKIE_EXPIRED}, {2, 7200, 0}, {2, 7201, COOKIE_EXPIRED},
        {1, -100000, 0},  // a clock that went back
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hours << "h, " << c.later << "s later");
        // Set back for each row, since the row before moved the clock. The cookie has to be
        // written before the clock moves on.
        ssotest::now_value = 1700000000;
        std::string cookie = wrap("USER", "PASS", c.hours);
        ssotest::now_value += c.later;
        FILE *diag = tmpfile();
        Unwrapped r = unwrap(cookie, false, diag);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.gotUser, c.rc == 0);
        std::string text = readAll(diag);
        fclose(diag);
        if (c.rc == COOKIE_EXPIRED) {
            EXPECT_NE(text.find("The cookie is expired. [mysapsso "), std::string::npos);
        }
    }
}

TEST_F(SsoTest, CheckExpirationDate)
{
    ssotest::now_value = 1000000;
    // With the clock at 1000000, one hour from 996400 ends exactly now and is valid; from 996399
    // it is over. The extreme rows guard the arithmetic: LONG_MAX hours overflow when turned into
    // seconds, LONG_MAX / 3600 hours fit but overflow when added to the creation time, and
    // LONG_MIN as creation time overflows when subtracted from the clock.
    struct Case {
        long hours, creation;
        int expired;
    } cases[] = {
        {0, 1000000, 0},          {0, 999999, 1},         {1, 996400, 0},           {1, 996399, 1},
        {-1, 1003600, 0},         {-1, 1003599, 1},       {LONG_MAX, 0, 0},         {LONG_MIN, 0, 1},
        {LONG_MAX / 3600, LONG_MAX, 0},                   {1, LONG_MIN, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckExpirationDate(c.hours, c.creation), c.expired) << c.hours << " " << c.creation;
}

// ---- writer ----

TEST_F(SsoTest, WriterResultsAndAttributes)
{
    SSO_LOGON_INFO logon = {"USER", "PASS", nullptr, 1, 0};
    // Not null, so that the check after the refused call shows that the writer cleared it.
    char *cookie = (char *)1;
    EXPECT_EQ(WrapSSOCookie(nullptr, nullptr, &cookie, nullptr), COOKIE_INVALID_INPUT);
    EXPECT_EQ(cookie, nullptr);
    EXPECT_EQ(WrapSSOCookie(&logon, nullptr, nullptr, nullptr), COOKIE_INVALID_INPUT);
    // A null `message` is not checked. A null domain leaves the attribute out, while an empty one
    // still writes "; domain=".
    struct Case {
        SSO_LOGON_INFO logon;
        int rc;
        const char *message, *attributes;
    } cases[] = {
        {{nullptr, "PASS", nullptr, 1, 0}, COOKIE_INVALID_INPUT_NO_USER,
         "Invalid data provided to WrapSSOCookie. user==NULL.", nullptr},
        {{"USER", nullptr, nullptr, 1, 0}, COOKIE_INVALID_INPUTNO_PASSWORD,
         "Invalid data provided to WrapSSOCookie. password==NULL.", nullptr},
        {{"USER", "PASS", nullptr, 1, 0}, 0, "Length of encoded logon information is 40.", "; path=/"},
        {{"USER", "PASS", "example.com", 1, 1}, 0, nullptr, "; path=/; domain=example.com; secure"},
        {{"USER", "PASS", "", 1, 0}, 0, nullptr, "; path=/; domain="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        FILE *diag = tmpfile();
        cookie = (char *)1;
        EXPECT_EQ(WrapSSOCookie(&c.logon, nullptr, &cookie, diag), c.rc);
        std::string text = readAll(diag);
        fclose(diag);
        EXPECT_EQ(text.rfind("WrapSSOCookie called at ", 0), 0u);
        if (c.message != nullptr) {
            EXPECT_NE(text.find(std::string(c.message) + " [mysapsso "), std::string::npos) << text;
        }
        const char *name = SsoResultName(c.rc);
        EXPECT_NE(text.find(std::string("...and completed with return code ") + name + ".\n"), std::string::npos);
        if (c.rc != 0) {
            EXPECT_EQ(cookie, nullptr);
            continue;
        }
        ASSERT_NE(cookie, nullptr);
        std::string s = cookie;
        // The writer's text belongs to the caller and is released with free, after the copy was
        // made.
        free(cookie);
        EXPECT_EQ(s.rfind("MYSAPSSO=", 0), 0u);
        size_t semi = s.find(';');
        ASSERT_NE(semi, std::string::npos);
        EXPECT_EQ(s.substr(semi), c.attributes);
        // The reader takes no attributes, so the text is cut at the first semicolon.
        EXPECT_EQ(unwrap(s.substr(0, semi)).rc, 0);
        // Only the successful rows get here. For a missing password the result name itself
        // contains "PASS", so this check must stay behind the `continue`.
        EXPECT_EQ(text.find("PASS"), std::string::npos);
    }
}

// The filler byte comes from the system's random source: it varies between
// cookies written in the same second, and the C library's rand() sequence
// is not touched.
TEST_F(SsoTest, FillerIsRandomAndLeavesRandAlone)
{
    SSO_NEED_OPENSSL();
    srand(4711);
    int first = rand();
    // Seeded again so that the next rand() must repeat `first`. A single call of rand() inside the
    // writer would move the sequence on and fail the comparison after the loop.
    srand(4711);
    std::string commands;
    // The clock stands still, so the 24 cookies have the same time, user, password and hours, and
    // only the filler can differ.
    for (int i = 0; i < 24; i++)
        commands += "unwrap " + std::string(MATERIAL) + " " + wrap("USER", "PASS", 1) + "\n";
    EXPECT_EQ(rand(), first);
    std::vector<std::string> got = ssotest::model(commands);
    ASSERT_EQ(got.size(), 24u);
    std::set<std::string> fillers;
    for (const std::string &line : got) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.size(), 6u);
        EXPECT_EQ(w[5], "ok");
        // The first word of the model's answer is the filler byte.
        fillers.insert(w[0]);
    }
    // 24 draws of a byte agree on one value with a chance of 256^-23.
    EXPECT_GT(fillers.size(), 1u);
}

TEST(SsoCookie, InvalidateSSOCookie)
{
    // An expiry date in the past makes a browser drop the cookie. The attributes come in the order
    // path, domain, expires, secure, and a null domain is left out.
    struct Case {
        const char *domain;
        int secure;
        const char *text;
    } cases[] = {
        {nullptr, 0, "MYSAPSSO=; path=/; expires=Monday, 01-Jan-95 12:00:00 GMT"},
        {nullptr, 1, "MYSAPSSO=; path=/; expires=Monday, 01-Jan-95 12:00:00 GMT; secure"},
        {"sap.example", 0, "MYSAPSSO=; path=/; domain=sap.example; expires=Monday, 01-Jan-95 12:00:00 GMT"},
        {"sap.example", 1,
         "MYSAPSSO=; path=/; domain=sap.example; expires=Monday, 01-Jan-95 12:00:00 GMT; secure"},
    };
    for (const Case &c : cases) {
        char *cookie = nullptr;
        EXPECT_EQ(InvalidateSSOCookie(&cookie, c.domain, c.secure), 0);
        ASSERT_NE(cookie, nullptr);
        EXPECT_STREQ(cookie, c.text);
        free(cookie);
    }
    EXPECT_EQ(strlen(cases[0].text), 57u);
    EXPECT_EQ(InvalidateSSOCookie(nullptr, nullptr, 0), COOKIE_INVALID_INPUT);
}

TEST(SsoCookie, SmallHelpers)
{
    // kstrfcpy: blank-padded, cut, never terminated.
    struct Case {
        const char *text;
        int width;
        const char *field;
    } cases[] = {{"AB", 5, "AB   "}, {"ABCDEFG", 5, "ABCDE"}, {nullptr, 3, "   "}, {"", 2, "  "}, {"X", 0, ""}};
    for (const Case &c : cases) {
        char field[8];
        // The mark shows the first byte after the field. The widths go up to 5 in a field of 8, so
        // that byte always exists.
        memset(field, '#', sizeof field);
        kstrfcpy(field, c.text, c.width);
        EXPECT_EQ(std::string(field, (size_t)c.width), c.field);
        EXPECT_EQ(field[c.width], '#');
    }
    // PrintSSOLibVersion both prints and returns the text; the line end is only in the printed
    // form.
    testing::internal::CaptureStdout();
    EXPECT_STREQ(PrintSSOLibVersion(), "20012000 1.17");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "20012000 1.17\n");
    // Codes without a name give null, the gaps between the known codes included, so callers must
    // check before they use the result as text.
    struct Name {
        int rc;
        const char *name;
    } names[] = {{0, "0"},
                 {1, "COOKIE_INVALID_INPUT"},
                 {2, "COOKIE_INCONSISTENT"},
                 {3, "COOKIE_EXPIRED"},
                 {4, "COOKIE_INTERNAL_ERROR"},
                 {10, "COOKIE_INVALID_INPUT_NO_USER"},
                 {11, "COOKIE_INVALID_INPUTNO_PASSWORD"},
                 {13, "COOKIE_NO_ITSINFO_FOUND"},
                 {5, nullptr},
                 {12, nullptr},
                 {14, nullptr},
                 {-1, nullptr}};
    for (const Name &n : names) {
        const char *got = SsoResultName(n.rc);
        if (n.name == nullptr)
            EXPECT_EQ(got, nullptr) << n.rc;
        else
            EXPECT_STREQ(got, n.name);
    }
}

// The digest comparison looks at every byte, wherever the difference is.
// (Its time is not measured here: the loop has no early exit by construction.)
TEST(SsoCookie, DigestComparison)
{
    unsigned char a[16], b[16];
    for (int i = 0; i < 16; i++)
        a[i] = b[i] = (unsigned char)(i * 37);
    // Unlike memcmp, 1 means equal and 0 different.
    EXPECT_EQ(SsoDigestEqual(a, b, 16), 1);
    for (int i = 0; i < 16; i++)
        for (unsigned char bit = 1; bit != 0; bit = (unsigned char)(bit << 1)) {
            b[i] ^= bit;
            EXPECT_EQ(SsoDigestEqual(a, b, 16), 0) << i << " " << (int)bit;
            // The same XOR once more restores the byte, so each round differs in exactly one bit.
            b[i] ^= bit;
        }
    // Nothing to compare counts as equal.
    EXPECT_EQ(SsoDigestEqual(a, b, 0), 1);
}

#if defined(SSO_HAVE_ASAN)
// No early exit: with the first bytes already different, the comparison
// still reads the last ones, which are poisoned here so that the read shows.
TEST(SsoCookie, DigestComparisonReadsEveryByteAfterADifference)
{
    // Poisoning works on units of eight aligned bytes. The alignment makes b + 8 start such a
    // unit, so exactly the last eight bytes are poisoned.
    alignas(16) static unsigned char a[16], b[16];
    a[0] = 1;
    b[0] = 2;
    __asan_poison_memory_region(b + 8, 8);
    // The comparison runs and dies in a child process. This process goes on with the bytes still
    // poisoned, so they are released from that state afterwards.
    EXPECT_DEATH(SsoDigestEqual(a, b, 16), "use-after-poison");
    __asan_unpoison_memory_region(b + 8, 8);
}
#endif

TEST(SsoCookie, DelSSOBuffer)
{
    char *text = strdup("secret");
    DelSSOBuffer(&text);
    EXPECT_EQ(text, nullptr);
    // A pointer that is already null is accepted, and so is a null address in the next call;
    // `unwrap` relies on the former.
    DelSSOBuffer(&text);
    DelSSOBuffer(nullptr);
    // An empty text is released as well: the reader hands out an empty user
    // or password as a buffer of its own.
    char *empty = strdup("");
    DelSSOBuffer(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST_F(SsoTest, EmptyUserAndPasswordLeaveNothingBehind)
{
    std::string cookie = wrap("", "", 1);
    char *u = nullptr, *p = nullptr;
    ASSERT_EQ(UnwrapSSOCookie(cookie.c_str(), &u, &p, nullptr, nullptr), 0);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "");
    EXPECT_STREQ(p, "");
    DelSSOBuffer(&u);
    DelSSOBuffer(&p);
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(p, nullptr);
#if defined(SSO_HAVE_ASAN)
    // Returns non-zero if a leak is found and lets the process go on. It shows that setting the
    // pointers to null was not all that happened to the two empty buffers.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// ---- secrets never linger in released memory ----

#if defined(SSO_HAVE_ASAN)
namespace {

// Needles searched in every block released while armed; the hook may not
// allocate, so they live in fixed arrays.
struct Needle {
    unsigned char bytes[64];
    size_t size;
};
// Filled by addNeedle up to `needleCount`; the test below uses seven of the eight.
Needle needles[8];
size_t needleCount;
// Volatile because the compiler may assume that malloc and free do not look at the program's
// variables, and could otherwise move or drop stores around such calls.
volatile bool armed;
volatile size_t frees, hits;

// Does nothing, but the hooks are installed as a pair.
void onMalloc(const volatile void *, size_t) {}
// Runs before the block is given back, so its content can still be read. Each needle counts at
// most once for a block, and a block holding several needles raises `hits` several times.
void onFree(const volatile void *ptr)
{
    if (!armed || ptr == nullptr)
        return;
    frees = frees + 1;
    // free passes on only the address, so the length to search has to come from the allocator.
    size_t n = __sanitizer_get_allocated_size((const void *)ptr);
    for (size_t i = 0; i < needleCount; i++)
        if (memmem((const void *)ptr, n, needles[i].bytes, needles[i].size) != nullptr)
            hits = hits + 1;
}

// Stores a needle by its length, as keys and records may contain zero bytes. A failed ASSERT
// leaves only this function; the test that called it goes on.
void addNeedle(const std::string &s)
{
    ASSERT_LE(s.size(), sizeof needles[0].bytes);
    ASSERT_LT(needleCount, sizeof needles / sizeof needles[0]);
    memcpy(needles[needleCount].bytes, s.data(), s.size());
    needles[needleCount].size = s.size();
    needleCount++;
}

} // namespace

TEST_F(SsoTest, SecretsAreClearedBeforeRelease)
{
    // Static, so that a repeated run of the test in one process does not install the hooks a
    // second time.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    ASSERT_TRUE(installed);
    const char password[] = "Q7!zPw4x";
    // The length 20 is 10 digits, a zero byte, 8 letters and a zero byte; without it the string
    // would end after the time.
    const std::string record = std::string("1700000000\0USERNAME\0", 20) + password;
    std::vector<std::string> key = ssotest::model("key " + std::string(MATERIAL) + "\n");
    ASSERT_EQ(key.size(), 1u);
    std::string material = unhex(MATERIAL);
    needleCount = 0;
    addNeedle(password);
    addNeedle(unhex(key[0]).substr(0, 8));   // K1
    addNeedle(unhex(key[0]).substr(8, 8));   // K2
    // The material is 70 digits or 35 bytes, cut here into 11 + 8 + 16. Each part is searched for
    // alone, so a copy of just one part is found as well.
    addNeedle(material.substr(0, 11));       // the material's parts
    addNeedle(material.substr(11, 8));
    addNeedle(material.substr(19, 16));
    // Time, zero byte and user name, 19 bytes. The record's filler byte is left out because it is
    // random.
    addNeedle(record.substr(0, 19));         // the decrypted record's start

    // The hook catches what it should: a block released with the password in it.
    frees = 0;
        hits = 0;
    armed = true;
    char *probe = strdup(password);
    free(probe);
    armed = false;
    // Without this proof a hook that is not called or does not match would let the final check for
    // zero hits pass for nothing.
    ASSERT_EQ(hits, 1u);

    // Writing, reading (good, expired, damaged) and releasing the results,
    // with the key from the environment and from a file.
    char dir[] = "/tmp/ssowipeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/key";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(MATERIAL, f);
    fclose(f);
    chmod(path.c_str(), 0600);
    // The first round uses the key from the environment. The second sets the key file, which takes
    // precedence, so the file's read buffer is covered too.
    for (int fromFile = 0; fromFile < 2; fromFile++) {
        SCOPED_TRACE(fromFile ? "key file" : "environment");
        if (fromFile)
            setenv(SSO_ENV_KEY_FILE, path.c_str(), 1);
        ssotest::now_value = 1700000000;
        frees = 0;
        hits = 0;
        // Until it is disarmed, results go into plain variables and are mostly checked afterwards,
        // and the texts are compared with strcmp, so the test makes no string copies of the
        // password that the hook would find.
        armed = true;
        SSO_LOGON_INFO logon = {"USERNAME", password, nullptr, 1, 0};
        char *cookie = nullptr;
        int wrc = WrapSSOCookie(&logon, nullptr, &cookie, nullptr);
        ASSERT_NE(cookie, nullptr);
        *strchr(cookie, ';') = 0;  // the reader takes no attributes
        char *u = nullptr, *p = nullptr;
        int urc = UnwrapSSOCookie(cookie, &u, &p, nullptr, nullptr);
        bool same = u != nullptr && p != nullptr && strcmp(u, "USERNAME") == 0 && strcmp(p, password) == 0;
        DelSSOBuffer(&u);
        DelSSOBuffer(&p);
        // Two hours on, with a lifetime of one hour: this read takes the path of an expired
        // cookie, where the record has already been decrypted.
        ssotest::now_value += 7200;
        int erc = UnwrapSSOCookie(cookie, &u, &p, nullptr, nullptr);
        // Changes one character of the encoded part, which starts at index 9. The clock is set
        // back next, so that the damage and not the age decides the result.
        cookie[20] = cookie[20] == 'A' ? 'B' : 'A';
        ssotest::now_value = 1700000000;
        int drc = UnwrapSSOCookie(cookie, &u, &p, nullptr, nullptr);
        // Still armed, so the block of the cookie text is searched as well.
        free(cookie);
        armed = false;
        EXPECT_EQ(wrc, 0);
        EXPECT_EQ(urc, 0);
        EXPECT_TRUE(same);
        EXPECT_EQ(erc, COOKIE_EXPIRED);
        EXPECT_EQ(drc, COOKIE_INCONSISTENT);
        // Shows that the hook saw the library's releases in this round; zero hits would mean
        // little without them.
        EXPECT_GT(frees, 10u);
        EXPECT_EQ(hits, 0u) << "a released block still held a password, key or record";
    }
    // The file goes first, as rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}
#endif
