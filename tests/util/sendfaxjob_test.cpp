// Fax job settings: word-interpreting setters, configuration keys, mailbox
// completion, cover files and the job's send and kill times.
#include "pagesize.h"
#include "sendfaxjob.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Pins the values that setupConfig gives a new job. Several later tests lean on them: a refused
// value there is recognised by the setting still holding its default from here.
TEST(SendFaxJob, DefaultsAfterSetupConfig)
{
    SendFaxJob j;
    j.setupConfig();
    EXPECT_STREQ(j.getKillTime(), "now + 3 hours");
    EXPECT_STREQ(j.getPageSize(), "default");
    EXPECT_STREQ(j.getSendTime(), "");
    EXPECT_EQ(j.getMaxRetries(), 3u);
    EXPECT_EQ(j.getMaxDials(), 12u);
    EXPECT_EQ(j.getPriority(), 127);
    EXPECT_FLOAT_EQ(j.getHResolution(), 204.f);
    EXPECT_FLOAT_EQ(j.getVResolution(), 98.f);
    EXPECT_FLOAT_EQ(j.getChopThreshold(), 3.f);
    EXPECT_FLOAT_EQ(j.getPageWidth(), 0.f);
    EXPECT_TRUE(j.getAutoCoverPage());
    EXPECT_FALSE(j.getUseTagLine());
    // Retry time, minimum speed and desired EC start as "not set" markers instead of 0, because 0
    // can be a real setting: WordSetters expects 0 for a minimum speed of "2400".
    EXPECT_EQ(j.getRetryTime(), SendFaxJob::UNSET);
    EXPECT_EQ(j.getMinSpeed(), -1);
    EXPECT_EQ(j.getDesiredEC(), -1);
    EXPECT_EQ(j.getNotification(), 0u);
    EXPECT_EQ(j.getChopHandling(), 0u);
}

TEST(SendFaxJob, WordSetters)
{
    SendFaxJob j;
    j.setupConfig();
    // All rows run on the same job, so their order matters. "never" is refused and must leave the
    // 2 stored by "req" just before it. Case and the number of blanks between words make no
    // difference.
    struct { const char* word; bool ok; u_int stored; } notes[] = {
        {"when done", true, 1}, {"WHEN   Done", true, 1}, {"done", true, 1}, {"requeue", true, 2},
        {"req", true, 2}, {"never", false, 2}, {"none", true, 0}, {"Off", true, 0}, {"default", true, 0},
    };
    for (auto& c : notes) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(j.setNotification(c.word), c.ok);
        EXPECT_EQ(j.getNotification(), c.stored);
    }
    // A number with a known unit is multiplied out, so "2hours" gives 2 * 3600 = 7200 and needs no
    // blank. A bare number counts as seconds. "weeks" is no known unit here, so "3 weeks" comes
    // out as 3 seconds.
    struct { const char* word; u_int secs; } retry[] = {
        {"5 min", 300}, {"2hours", 7200}, {"90", 90}, {"1 day", 86400}, {"3 weeks", 3}, {"7 minutes", 420},
    };
    for (auto& c : retry) {
        SCOPED_TRACE(c.word);
        j.setRetryTime(c.word);
        EXPECT_EQ(j.getRetryTime(), c.secs);
    }
    // The stored code is the rate divided by 2400, less one: 14400 / 2400 - 1 = 5 and 33600 / 2400
    // - 1 = 13. A rate off that grid, one past the top such as 36000, or a word stores -1, and so
    // overwrites the 13 from the row before.
    struct { const char* word; int v; } speeds[] = {
        {"2400", 0}, {"14400", 5}, {"33600", 13}, {"15000", -1}, {"36000", -1}, {"fast", -1},
    };
    for (auto& c : speeds) {
        SCOPED_TRACE(c.word);
        j.setMinSpeed(c.word);
        EXPECT_EQ(j.getMinSpeed(), c.v);
        j.setDesiredSpeed(c.word);
        EXPECT_EQ(j.getDesiredSpeed(), c.v);
    }
    // Words map to fixed priorities whatever their case, "bulk" and "junk" to the same one, while
    // digits are stored as the number they spell.
    struct { const char* word; int v; } prios[] = {
        {"normal", 127}, {"Default", 127}, {"bulk", 191}, {"junk", 191}, {"HIGH", 63}, {"42", 42},
    };
    for (auto& c : prios) {
        j.setPriority(c.word);
        EXPECT_EQ(j.getPriority(), c.v) << c.word;
    }
    // "0" comes last so that it has to replace the 3 left by "last"; run first, it would match the
    // default and show nothing.
    struct { const char* word; u_int v; } chops[] = { {"none", 1}, {"ALL", 2}, {"last", 3}, {"0", 0} };
    for (auto& c : chops) {
        j.setChopHandling(c.word);
        EXPECT_EQ(j.getChopHandling(), c.v) << c.word;
    }
    // No word in the table gives 2; only the digit does. "2" is therefore read as the plain number
    // and not as a short form of "2d", which is 1.
    struct { const char* word; int v; } dfs[] = {
        {"1d", 0}, {"1DMR", 0}, {"2d", 1}, {"2dmr", 1}, {"2dmruncomp", 1}, {"2dmmr", 3}, {"2", 2},
    };
    for (auto& c : dfs) {
        j.setDesiredDF(c.word);
        EXPECT_EQ(j.getDesiredDF(), c.v) << c.word;
    }
    // The position in the array is the expected code, so the order of these words must not change.
    const char* msts[] = { "0ms", "5ms", "10ms2", "10ms", "20ms2", "20ms", "40ms2", "40ms" };
    for (int i = 0; i < 8; i++) {
        j.setDesiredMST(msts[i]);
        EXPECT_EQ(j.getDesiredMST(), i) << msts[i];
    }
}

TEST(SendFaxJob, ConfigurationKeys)
{
    SendFaxJob j;
    j.setupConfig();
    // The order counts for "notify" and "notification", which both write the same setting: the
    // first stores 1 and the second brings a value that is refused.
    struct { const char* tag; const char* value; } items[] = {
        {"tagline", "From %%n"}, {"jobtag", "SAP:42"}, {"maxtries", "5"}, {"maxdials", "7"},
        {"vres", "196"}, {"chopthreshold", "1.5"}, {"autocoverpage", "no"}, {"notify", "when done"},
        {"notification", "never"}, {"priority", "high"}, {"minspeed", "9600"}, {"desiredec", "yes"},
        {"desireddf", "2dmmr"}, {"retrytime", "2 min"}, {"pagechop", "last"}, {"desiredmst", "10ms"},
        {"cover-from-company", "ACME"}, {"password", "pw"}, {"killtime", "now + 1 day"},
    };
    // The result says whether the key is known, not whether its value was taken. "notification"
    // with "never" returns true as well, although the setting does not change.
    for (auto& i : items)
        EXPECT_TRUE(j.setConfigItem(i.tag, i.value)) << i.tag;
    EXPECT_FALSE(j.setConfigItem("no-such-key", "1"));
    EXPECT_FALSE(j.setConfigItem("host", "x"));      // belongs to the protocol client
    // No key in the list switches the tag line on by itself; giving a format with "tagline" does
    // it, as the default is false.
    EXPECT_TRUE(j.getUseTagLine());
    EXPECT_STREQ(j.getTagLineFormat(), "From %%n");
    EXPECT_STREQ(j.getJobTag(), "SAP:42");
    EXPECT_EQ(j.getMaxRetries(), 5u);
    EXPECT_EQ(j.getMaxDials(), 7u);
    EXPECT_FLOAT_EQ(j.getVResolution(), 196.f);
    EXPECT_FLOAT_EQ(j.getChopThreshold(), 1.5f);
    EXPECT_FALSE(j.getAutoCoverPage());
    EXPECT_EQ(j.getNotification(), 1u);             // "never" refused, value kept
    EXPECT_EQ(j.getPriority(), 63);
    EXPECT_EQ(j.getMinSpeed(), 3);
    EXPECT_EQ(j.getDesiredEC(), 1);
    EXPECT_EQ(j.getDesiredDF(), 3);
    EXPECT_EQ(j.getRetryTime(), 120u);
    EXPECT_EQ(j.getChopHandling(), 3u);
    EXPECT_EQ(j.getDesiredMST(), 3);
    EXPECT_STREQ(j.getCoverFromCompany(), "ACME");
    EXPECT_STREQ(j.getKillTime(), "now + 1 day");
    // setupConfig restores the defaults but keeps what belongs to one job.
    j.setDialString("123");
    j.setCoverName("Someone");
    // A second call on a job whose settings have all been changed shows that the defaults are
    // really written again, which a call on a new job cannot show.
    j.setupConfig();
    EXPECT_STREQ(j.getJobTag(), "");
    EXPECT_STREQ(j.getKillTime(), "now + 3 hours");
    EXPECT_EQ(j.getNotification(), 0u);
    EXPECT_STREQ(j.getDialString(), "123");
    EXPECT_STREQ(j.getCoverName(), "Someone");
}

// A number key whose value is no number of its range keeps its setting and
// says what it takes: atoi made "lots" a MAXTRIES 0 for the fax server.
TEST(SendFaxJob, NumberKeysRefuseWhatIsNoNumberOfTheirRange)
{
    using Get = double (*)(const SendFaxJob&);
    static const char* const whole = "a whole number of at least 0";
    // One row of the table. A non-empty wanted text means a refusal, and then the value in after
    // is the default that setupConfig left.
    struct Case {
        const char* tag;
        const char* value;
        const char* wanted;     // "" when the value is taken
        Get get;
        double after;           // the setting afterwards
    };
    // These lambdas capture nothing, so they convert to the plain function pointer type Get. Each
    // casts its setting to double, which lets one table check unsigned, signed and floating
    // settings alike.
    Get maxTries = [](const SendFaxJob& j) { return (double) j.getMaxRetries(); };
    Get maxDials = [](const SendFaxJob& j) { return (double) j.getMaxDials(); };
    Get vres = [](const SendFaxJob& j) { return (double) j.getVResolution(); };
    Get hres = [](const SendFaxJob& j) { return (double) j.getHResolution(); };
    Get width = [](const SendFaxJob& j) { return (double) j.getPageWidth(); };
    Get chop = [](const SendFaxJob& j) { return (double) j.getChopThreshold(); };
    Get pri = [](const SendFaxJob& j) { return (double) j.getPriority(); };
    Get chopHandling = [](const SendFaxJob& j) { return (double) j.getChopHandling(); };
    Get df = [](const SendFaxJob& j) { return (double) j.getDesiredDF(); };
    Get mst = [](const SendFaxJob& j) { return (double) j.getDesiredMST(); };
    Get minSpeed = [](const SendFaxJob& j) { return (double) j.getMinSpeed(); };
    Get speed = [](const SendFaxJob& j) { return (double) j.getDesiredSpeed(); };
    Get retry = [](const SendFaxJob& j) { return (double) j.getRetryTime(); };
    // The refused rows cover words, negative numbers, trailing text ("5x", "210mm"), an empty
    // value, "inf" and 4294967295, the largest 32-bit unsigned number. The lower bound belongs to
    // the key: chopthreshold takes -1 but not -2. "9601" is a valid whole number, so nothing is
    // reported, yet it ends as -1.
    const Case cases[] = {
        {"maxtries", "lots", whole, maxTries, 3},
        {"maxtries", "-1", whole, maxTries, 3},
        {"maxtries", "5x", whole, maxTries, 3},
        {"maxtries", "", whole, maxTries, 3},
        {"maxtries", "0", "", maxTries, 0},
        {"maxtries", "7", "", maxTries, 7},
        {"maxdials", "abc", whole, maxDials, 12},
        {"maxdials", "4294967295", whole, maxDials, 12},
        {"maxdials", "20", "", maxDials, 20},
        {"vres", "fine", "a number of at least 0", vres, 98},
        {"vres", "-98", "a number of at least 0", vres, 98},
        {"vres", "196", "", vres, 196},
        {"hres", "inf", "a number of at least 0", hres, 204},
        {"pagewidth", "210mm", "a number of at least 0", width, 0},
        {"pagewidth", "215.9", "", width, 215.9},
        {"chopthreshold", "-2", "a number of at least -1", chop, 3},
        {"chopthreshold", "-1", "", chop, -1},
        {"priority", "urgent", "default, normal, bulk, junk, high or a whole number of at least 0", pri, 127},
        {"priority", "-3", "default, normal, bulk, junk, high or a whole number of at least 0", pri, 127},
        {"priority", "bulk", "", pri, 191},
        {"priority", "100", "", pri, 100},
        {"pagechop", "some", "none, all, last or a whole number of at least 0", chopHandling, 0},
        {"pagechop", "ALL", "", chopHandling, 2},
        {"desireddf", "g4", "1d, 1dmr, 2d, 2dmr, 2dmruncomp, 2dmmr or a whole number of at least 0", df, -1},
        {"desireddf", "2dmr", "", df, 1},
        {"desiredmst", "fast", "0ms, 5ms, 10ms2, 10ms, 20ms2, 20ms, 40ms2, 40ms or a whole number of at least 0", mst,
         -1},
        {"desiredmst", "4", "", mst, 4},
        {"minspeed", "fast", whole, minSpeed, -1},
        {"minspeed", "9600", "", minSpeed, 3},
        {"minspeed", "9601", "", minSpeed, -1},     // a rate no modem has: no MINBR
        {"desiredspeed", "-14400", whole, speed, -1},
        {"desiredspeed", "14400", "", speed, 5},
        {"retrytime", "soon", "a whole number of seconds, or of min, hours or days with the unit behind it", retry,
         (double) SendFaxJob::UNSET},
        {"retrytime", "-5", "a whole number of seconds, or of min, hours or days with the unit behind it", retry,
         (double) SendFaxJob::UNSET},
        {"retrytime", "5 min", "", retry, 300},
        {"retrytime", "90", "", retry, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + ": \"" + c.value + "\"");
        // A new job for each row keeps the rows independent, so every expected default holds
        // wherever the row stands.
        SendFaxJob j;
        j.setupConfig();
        // Starts non-empty so that a taken value proves the call clears the text; an old message
        // would otherwise look like a refusal.
        fxStr wanted("left over");
        // True even for refused values, since the key is known. Only the wanted text tells a
        // refusal from success.
        EXPECT_TRUE(j.setConfigItem(c.tag, c.value, wanted));
        EXPECT_EQ(std::string(c.wanted), std::string(wanted));
        // 215.9 has no exact binary form and a float holds it only to about 1e-5, so the
        // comparison needs a tolerance. Whole-number settings still have to match, as 1e-3 is far
        // below one.
        EXPECT_NEAR(c.after, c.get(j), 1e-3);
    }
    fxStr wanted;
    SendFaxJob j;
    // An unknown key returns false and leaves the text empty, which keeps it distinct from a known
    // key with a bad value.
    EXPECT_FALSE(j.setConfigItem("port", "4559", wanted));  // not a job's key
    EXPECT_EQ("", std::string(wanted));
}

TEST(SendFaxJob, MailboxCompletion)
{
    // This host's official name, as the resolver gives it.
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    // Stays the plain host name if the lookup fails or yields no canonical name.
    std::string domain = host;
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(host, nullptr, &hints, &ai) == 0) {
        if (ai->ai_canonname)
            domain = ai->ai_canonname;
        // The canonical name belongs to this list, so it has to be copied into domain before the
        // list is freed.
        freeaddrinfo(ai);
    }
    SendFaxJob j;
    // Only a bare user name gets the domain added. An address that already has "@" or "!" keeps
    // its form, surrounding blanks are dropped, and an empty mailbox stays empty instead of
    // becoming "@" and the domain.
    struct { const char* in; std::string out; } cases[] = {
        {"fred", "fred@" + domain},
        {"  fred@example.org\t", "fred@example.org"},
        {"host!fred", "host!fred"},
        {"", ""},
    };
    for (auto& c : cases) {
        j.setMailbox(c.in);
        EXPECT_EQ(std::string((const char*) j.getMailbox()), c.out) << c.in;
    }
}

TEST(SendFaxJob, PageSizes)
{
    std::string path = std::string(TARVEX_SOURCE_DIR) + "/etc/pagesizes";
    // Has to come before setPageSize, so that sizes are looked up in the source tree's table and
    // the expected figures do not hang on an installed one.
    PageSizeInfo::useDatabaseFile(path.c_str());
    SendFaxJob j;
    j.setupConfig();
    EXPECT_TRUE(j.setPageSize("na-let"));
    // Sizes are in millimetres: 8.5 inches * 25.4 = 215.9 and 11 inches * 25.4 = 279.4.
    EXPECT_FLOAT_EQ(j.getPageWidth(), 215.9f);
    EXPECT_FLOAT_EQ(j.getPageLength(), 279.4f);
    EXPECT_STREQ(j.getPageSize(), "na-let");
    // A failed lookup must change neither the name nor the dimensions, or the two could disagree.
    EXPECT_FALSE(j.setPageSize("no such size"));
    EXPECT_STREQ(j.getPageSize(), "na-let");
    EXPECT_FLOAT_EQ(j.getPageWidth(), 215.9f);
}

TEST(SendFaxJob, CoverPageFiles)
{
    // mkstemp writes the final name over the X's, so these have to be writable arrays and not
    // pointers to literals.
    char kept[] = "/tmp/cover-kept-XXXXXX";
    char temp1[] = "/tmp/cover-temp-XXXXXX";
    char temp2[] = "/tmp/cover-temp-XXXXXX";
    // Only the existing file and its name are needed, so the descriptor is closed at once.
    close(mkstemp(kept));
    close(mkstemp(temp1));
    close(mkstemp(temp2));
    struct stat sb;
    {
        // The inner block ends the job's life before the last checks, which look at what its
        // destructor removed.
        SendFaxJob j;
        // The second argument says whether the job owns the file and so has to delete it.
        j.setCoverPageFile(kept, false);
        j.setCoverPageFile(temp1, true);       // a file that is not temporary stays
        EXPECT_EQ(stat(kept, &sb), 0);
        j.setCoverPageFile(temp2, true);       // a temporary one is removed when replaced
        EXPECT_NE(stat(temp1, &sb), 0);
        EXPECT_EQ(stat(temp2, &sb), 0);
    }
    EXPECT_NE(stat(temp2, &sb), 0);            // and when its job goes
    EXPECT_EQ(stat(kept, &sb), 0);
    // The job never owned this file, so the test removes it.
    unlink(kept);
}

// Lets each test choose its time zone. TZ belongs to the whole process, so the fixture saves it
// beforehand and puts it back, or later tests would run in the wrong zone.
class JobTimes : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = getenv("TZ");
        // Kept apart from the text so that an unset TZ is unset again afterwards and not left as
        // an empty string. The text itself is copied because a later setenv may invalidate the
        // pointer from getenv.
        hadTZ = old != nullptr;
        if (hadTZ)
            oldTZ = old;
    }
    void TearDown() override
    {
        if (hadTZ)
            setenv("TZ", oldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own zone data, which has to be reread after the variable is
        // restored.
        tzset();
    }
    void zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    bool hadTZ = false;
    std::string oldTZ;
};

// The current time is passed in, so results do not depend on the clock. The kill time counts from
// the send time if there is one: now 10:15, send 11:15, "now + 3 hours" ends at 14:15 and gives
// 10800, where counting from the current time would give 14400.
TEST_F(JobTimes, KillAndSendTimes)
{
    struct Case {
        const char* tz;
        time_t now;
        const char* send;
        const char* kill;
        // Seconds up to the kill time, which falls on a whole minute. From 10:15:42 to 13:15:00
        // that is 10800 - 42 = 10758. Zero is a valid count, so -1 stands for none.
        long last;              // -1: no kill time
        const char* sendUTC;    // null: no send time
    } cases[] = {
        // 2026-06-10 10:15:42 UTC: the default kill time counts from the
        // current second to the whole minute three hours on.
        {"UTC", 1781086542, "", "now + 3 hours", 10800 - 42, nullptr},
        {"UTC", 1781086500, "", "now + 3 hours", 10800, nullptr},
        // A kill time in the current minute leaves no time, not a wrapped count.
        {"UTC", 1781086542, "", "now", 0, nullptr},
        // A send time one hour ahead: LASTTIME exactly three hours from it.
        {"UTC", 1781086542, "now + 1 hour", "now + 3 hours", 10800, "2026-06-10 11:15"},
        {"Europe/Berlin", 1781086542, "now + 1 hour", "now + 3 hours", 10800, "2026-06-10 11:15"},
        // Across the autumn change (25 October 2026, 03:00 CEST -> 02:00 CET):
        // from 12:00:30 CEST to 12:00 CET the next day is 25 hours less 30 s.
        {"Europe/Berlin", 1792836030, "", "now + 1 day", 89970, nullptr},
        // Across the spring change (29 March 2026): 23 hours.
        {"Europe/Berlin", 1774695600, "", "now + 1 day", 82800, nullptr},
        // Three wall-clock hours from 01:30 CET on 29 March are two real ones.
        {"Europe/Berlin", 1774744200, "", "now + 3 hours", 7200, nullptr},
        // A send time after the spring change, in UTC.
        {"Europe/Berlin", 1774695600, "noon tomorrow", "", -1, "2026-03-29 10:00"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.send + " / " + c.kill);
        // Must precede jobTimes, which reads the expressions as local time.
        zone(c.tz);
        SendFaxJob j;
        j.setupConfig();
        j.setSendTime(c.send);
        // Replaces the default kill time from setupConfig; an empty text here means the job has
        // none.
        j.setKillTime(c.kill);
        bool haveSend, haveKill;
        struct tm sendUTC;
        unsigned long last = 0;
        fxStr emsg;
        // Stops the test on failure, because the results checked below mean nothing then, and
        // prints the parser's message.
        ASSERT_TRUE(j.jobTimes(c.now, haveSend, sendUTC, haveKill, last, emsg)) << (const char*) emsg;
        EXPECT_EQ(haveKill, c.last >= 0);
        if (c.last >= 0) {
            EXPECT_EQ((long) last, c.last);
        }
        EXPECT_EQ(haveSend, c.sendUTC != nullptr);
        if (c.sendUTC) {
            char buf[32];
            // Formats the fields as they stand, without any zone conversion, so the text shows
            // directly whether jobTimes delivered UTC.
            strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &sendUTC);
            EXPECT_STREQ(buf, c.sendUTC);
        }
    }
}

TEST_F(JobTimes, BadExpressions)
{
    zone("UTC");
    SendFaxJob j;
    j.setupConfig();
    bool haveSend, haveKill;
    struct tm sendUTC;
    unsigned long last;
    fxStr emsg;
    j.setSendTime("later");
    EXPECT_FALSE(j.jobTimes(1781086542, haveSend, sendUTC, haveKill, last, emsg));
    // The message begins with the whole expression as given, which shows whether the send or the
    // kill time was at fault.
    EXPECT_STREQ(emsg, "later: Syntax error, unrecognized symbolic time \"later\"");
    // Cleared so that the next failure can only come from the kill time.
    j.setSendTime("");
    // Unlike a retry time, where a bare "90" means seconds, an offset in a time expression needs
    // its unit.
    j.setKillTime("now + 5");
    EXPECT_FALSE(j.jobTimes(1781086542, haveSend, sendUTC, haveKill, last, emsg));
    EXPECT_STREQ(emsg, "now + 5: Syntax error, \"+5\" without unit");
}

} // namespace
