// Settings of one outgoing fax job and its creation on the fax server
// ("JNEW", then one "JPARM" per setting, the cover page and the documents).
#include "sendfaxjob.h"
#include "atsyntax.h"
#include "faxconfig.h"
#include "pagesize.h"
#include "sendfaxclient.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Counts the elements of a true array at compile time. Given a pointer, such as an array passed as
// a parameter, it would divide the pointer's size instead and give a wrong count.
#define N(a) (sizeof(a) / sizeof(a[0]))

// Each row ties a configuration tag to the string member it sets and to that member's default.
// setupConfig turns a null default into an empty string, and createJob leaves out many of the
// parameters whose string is empty. A new string setting needs its row here to get both its
// default and its tag, and a line in createJob if the server is to see it.
const SendFaxJob::StringKey SendFaxJob::strings[] = {
    {"tagline", &SendFaxJob::tagLineFormat, nullptr},
    {"sendtime", &SendFaxJob::sendTime, nullptr},
    {"killtime", &SendFaxJob::killTime, "now + 3 hours"},
    {"pagesize", &SendFaxJob::pageSize, "default"},
    {"jobtag", &SendFaxJob::jobTag, nullptr},
    {"subaddress", &SendFaxJob::subAddress, nullptr},
    {"password", &SendFaxJob::password, nullptr},
    {"cover-template", &SendFaxJob::coverTemplate, nullptr},
    {"cover-comments", &SendFaxJob::coverComments, nullptr},
    {"cover-regarding", &SendFaxJob::coverRegarding, nullptr},
    {"cover-company", &SendFaxJob::coverCompany, nullptr},
    {"cover-location", &SendFaxJob::coverLocation, nullptr},
    {"cover-voice", &SendFaxJob::coverVoiceNumber, nullptr},
    {"cover-from-location", &SendFaxJob::coverFromLocation, nullptr},
    {"cover-from-fax", &SendFaxJob::coverFromFax, nullptr},
    {"cover-from-voice", &SendFaxJob::coverFromVoice, nullptr},
    {"cover-from-company", &SendFaxJob::coverFromCompany, nullptr},
};
// Values for these tags must be whole numbers from 0 to INT_MAX. The third column is what
// setupConfig stores, so a configured job starts with 3 tries and 12 dials.
const SendFaxJob::NumberKey SendFaxJob::numbers[] = {
    {"maxtries", &SendFaxJob::maxRetries, 3},
    {"maxdials", &SendFaxJob::maxDials, 12},
};
// A chop threshold of -1 sends none.
const SendFaxJob::FloatKey SendFaxJob::floats[] = {
    {"hres", &SendFaxJob::hResolution, 204., 0.},
    {"vres", &SendFaxJob::vResolution, 98., 0.},
    {"pagewidth", &SendFaxJob::pageWidth, 0., 0.},
    {"pagelength", &SendFaxJob::pageLength, 0., 0.},
    {"chopthreshold", &SendFaxJob::chopThreshold, 3., -1.},
};

// Gives the plain members a definite value but not the configured defaults: tries, dials and page
// dimensions stay 0 until setupConfig runs. The -1 in the speed, scan time, error correction and
// data format members means not chosen, and createJob then sends no parameter for them.
SendFaxJob::SendFaxJob()
    : notification(0), autoCoverPage(true), coverPageIsTemp(false), useTagLine(false),
      retryTime(UNSET), hResolution(0), vResolution(0), pageWidth(0), pageLength(0),
      maxRetries(0), maxDials(0), priority(0), minSpeed(-1), desiredSpeed(-1), desiredMST(-1),
      desiredEC(-1), desiredDF(-1), chopHandling(0), chopThreshold(-1)
{}

// A copy is a new job: it has no server ids and no done operation yet.
SendFaxJob::SendFaxJob(const SendFaxJob& o)
    : fxObj(o), jobTag(o.jobTag), notification(o.notification), mailbox(o.mailbox), dialString(o.dialString),
      subAddress(o.subAddress), password(o.password), externalNumber(o.externalNumber),
      autoCoverPage(o.autoCoverPage), coverPageIsTemp(o.coverPageIsTemp),
      coverPageFile(o.coverPageFile), coverTemplate(o.coverTemplate), coverName(o.coverName),
      coverVoiceNumber(o.coverVoiceNumber), coverLocation(o.coverLocation),
      coverCompany(o.coverCompany), coverComments(o.coverComments),
      coverRegarding(o.coverRegarding), coverFromLocation(o.coverFromLocation),
      coverFromFax(o.coverFromFax), coverFromVoice(o.coverFromVoice),
      coverFromCompany(o.coverFromCompany), useTagLine(o.useTagLine), killTime(o.killTime),
      sendTime(o.sendTime), retryTime(o.retryTime), tagLineFormat(o.tagLineFormat),
      hResolution(o.hResolution), vResolution(o.vResolution), pageWidth(o.pageWidth),
      pageLength(o.pageLength), pageSize(o.pageSize), maxRetries(o.maxRetries),
      maxDials(o.maxDials), priority(o.priority), minSpeed(o.minSpeed),
      desiredSpeed(o.desiredSpeed), desiredMST(o.desiredMST), desiredEC(o.desiredEC),
      desiredDF(o.desiredDF), chopHandling(o.chopHandling), chopThreshold(o.chopThreshold)
{}

// The job owns its cover page file only while coverPageIsTemp is set. A file the user supplied is
// left on disk.
SendFaxJob::~SendFaxJob()
{
    if (coverPageIsTemp && coverPageFile.length())
        SendFaxClient::removeTempFile(coverPageFile);
}

const char* SendFaxJob::className() const { return "SendFaxJob"; }

// Puts all table-driven settings and the ones listed below back to their defaults. Cover names,
// dial string, external number, cover page file and server ids are not touched, so they survive a
// reset of the configuration.
void SendFaxJob::setupConfig()
{
    for (u_int i = 0; i < N(strings); i++)
        this->*strings[i].p = strings[i].def ? strings[i].def : "";
    for (u_int i = 0; i < N(numbers); i++)
        this->*numbers[i].p = numbers[i].def;
    for (u_int i = 0; i < N(floats); i++)
        this->*floats[i].p = floats[i].def;
    mailbox = "";
    autoCoverPage = true;
    notification = NO_NOTICE;
    useTagLine = false;
    retryTime = UNSET;
    priority = 127;
    minSpeed = -1;
    desiredSpeed = -1;
    desiredMST = -1;
    desiredEC = -1;
    desiredDF = -1;
    chopHandling = CHOP_DEFAULT;
}

// For callers that only ask whether the tag is known. A value that cannot be used also gives true
// here, and its explanation is dropped; use the form with wanted to tell the two apart.
bool SendFaxJob::setConfigItem(const char* tag, const char* value)
{
    fxStr wanted;
    return setConfigItem(tag, value, wanted);
}

// Keys that take a word of their own or a number: the number must be one,
// or atoi would make "lots" a 0 that goes to the fax server.
namespace {
struct WordsOrNumber {
    const char* tag;
    const char* words;      // for the message
    const char* const* list;
};
// These lists must hold the same words as the setters further down. A word found only here would
// pass the check and then reach atoi, which turns it into 0; a word known only to the setter would
// be refused when it comes from the configuration. The null at the end stops the search.
const char* const priorityWords[] = {"default", "normal", "bulk", "junk", "high", nullptr};
const char* const chopWords[] = {"none", "all", "last", nullptr};
const char* const dfWords[] = {"1d", "1dmr", "2d", "2dmr", "2dmruncomp", "2dmmr", nullptr};
const char* const mstWords[] = {"0ms", "5ms", "10ms2", "10ms", "20ms2", "20ms", "40ms2", "40ms", nullptr};
// With no words the search ends at once, so the two speed settings take only a number.
const char* const noWords[] = {nullptr};
const WordsOrNumber wordsOrNumber[] = {
    {"priority", "default, normal, bulk, junk, high or ", priorityWords},
    {"pagechop", "none, all, last or ", chopWords},
    {"desireddf", "1d, 1dmr, 2d, 2dmr, 2dmruncomp, 2dmmr or ", dfWords},
    {"desiredmst", "0ms, 5ms, 10ms2, 10ms, 20ms2, 20ms, 40ms2, 40ms or ", mstWords},
    {"minspeed", "", noWords},
    {"desiredspeed", "", noWords},
};

// Whether the value is one of the key's words or a number it takes; the
// setters then read it.
bool takesWordOrNumber(const WordsOrNumber& k, const char* value, fxStr& wanted)
{
    for (const char* const* w = k.list; *w; w++)
        if (strcasecmp(value, *w) == 0)
            return true;
    long n;
    if (FaxConfig::getWholeNumber(value, 0, INT_MAX, n))
        return true;
    // The words text ends in "or " so that the description of the number range can follow it
    // directly and form one phrase for the message.
    wanted = k.words | FaxConfig::wholeNumberText(0, INT_MAX);
    return false;
}
} // namespace

// Returns false only for a tag that no branch knows. A known tag with a value that fails its check
// returns true, leaves the member as it was and describes the accepted values in wanted, so the
// caller must look at both. For example, priority with "lots" gives true, a filled wanted and an
// unchanged priority.
bool SendFaxJob::setConfigItem(const char* tag, const char* value, fxStr& wanted)
{
    wanted = "";
    u_int ix;
    // This check has to come before the branches, because the setters they call have no way to
    // report a bad value. Tags outside the table, and values that pass, go on to the chain below.
    for (const WordsOrNumber& k : wordsOrNumber)
        if (strcmp(tag, k.tag) == 0 && !takesWordOrNumber(k, value, wanted))
            return true;
    if (FaxConfig::findTag(tag, strings, N(strings), ix)) {
        // Tags from this table are stored as given. For pagesize that means only the name changes:
        // the width and length in millimetres follow when setPageSize is called.
        this->*strings[ix].p = value;
        // Giving a tag line format also switches the tag line on, since createJob sends the format
        // only when useTagLine is set.
        if (strcmp(tag, "tagline") == 0)
            useTagLine = true;
    } else if (FaxConfig::findTag(tag, numbers, N(numbers), ix)) {
        long n;
        if (FaxConfig::getWholeNumber(value, 0, INT_MAX, n))
            this->*numbers[ix].p = (u_int) n;
        else
            wanted = FaxConfig::wholeNumberText(0, INT_MAX);
    } else if (FaxConfig::findTag(tag, floats, N(floats), ix)) {
        // The number is read into a local first, so a value below the row's minimum or not a
        // decimal leaves the job's setting alone.
        float f;
        if (FaxConfig::getDecimal(value, floats[ix].min, f))
            this->*floats[ix].p = f;
        else
            wanted = FaxConfig::decimalText(floats[ix].min);
    } else if (strcmp(tag, "autocoverpage") == 0) {
        setAutoCoverPage(FaxConfig::getBoolean(value));
    } else if (strcmp(tag, "notify") == 0 || strcmp(tag, "notification") == 0) {
        (void) setNotification(value);
    } else if (strcmp(tag, "mailaddr") == 0) {
        setMailbox(value);
    } else if (strcmp(tag, "priority") == 0) {
        setPriority(value);
    } else if (strcmp(tag, "minspeed") == 0) {
        setMinSpeed(value);
    } else if (strcmp(tag, "desiredspeed") == 0) {
        setDesiredSpeed(value);
    } else if (strcmp(tag, "desiredmst") == 0) {
        setDesiredMST(value);
    } else if (strcmp(tag, "desiredec") == 0) {
        setDesiredEC(FaxConfig::getBoolean(value));
    } else if (strcmp(tag, "desireddf") == 0) {
        setDesiredDF(value);
    } else if (strcmp(tag, "retrytime") == 0) {
        // A number of seconds, or of minutes, hours or days with the unit
        // behind it; without digits in front it would be 0 seconds.
        if (!isdigit((unsigned char) *value)) {
            wanted = "a whole number of seconds, or of min, hours or days with the unit behind it";
            return true;
        }
        setRetryTime(value);
    } else if (strcmp(tag, "pagechop") == 0) {
        setChopHandling(value);
    } else
        return false;
    return true;
}

// Accepts an optional "when" in front, so "when done" and "done" mean the same. Requeue is matched
// by its first three letters, which lets "requeue" and "requeued" both through. Any other text
// returns false and keeps the current choice.
bool SendFaxJob::setNotification(const char* v0)
{
    const char* v = v0;
    if (strncasecmp(v, "when", 4) == 0) {
        for (v += 4; isspace((unsigned char) *v); v++)
            ;
    }
    if (strcasecmp(v, "done") == 0)
        notification = WHEN_DONE;
    else if (strncasecmp(v, "req", 3) == 0)
        notification = WHEN_REQUEUED;
    else if (strcasecmp(v, "none") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "default") == 0)
        notification = NO_NOTICE;
    else
        return false;
    return true;
}

// This host's official name, worked out once per process.
static const fxStr& mailDomain()
{
    static fxStr domain;
    static bool known = false;
    if (!known) {
        char hostname[64 + 1];
        // If the name cannot be read, the empty string skips the lookup below and the domain stays
        // empty.
        if (gethostname(hostname, sizeof(hostname)) != 0)
            hostname[0] = '\0';
        // gethostname need not end a truncated name with a null byte, so one is forced in.
        hostname[sizeof(hostname) - 1] = '\0';
        // The plain host name is stored first and stays in use when the resolver fails or gives no
        // canonical name.
        domain = hostname;
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = AI_CANONNAME;
        struct addrinfo* ai = nullptr;
        if (hostname[0] && getaddrinfo(hostname, nullptr, &hints, &ai) == 0) {
            if (ai && ai->ai_canonname)
                domain = ai->ai_canonname;
            freeaddrinfo(ai);
        }
        // Set after a failed lookup too, so that a slow or broken resolver is asked once and not
        // for every mailbox.
        known = true;
    }
    return domain;
}

// A bare account name gets an at sign and this host's domain, so that the server can send mail to
// it from elsewhere. A name that already holds an at sign or a "!" route is complete and stays as
// it is, and an empty one stays empty. Blanks and tabs at both ends are cut off last.
void SendFaxJob::setMailbox(const char* user)
{
    fxStr acct(user);
    if (acct.length() && acct.next(0, '@') == acct.length() && acct.next(0, '!') == acct.length())
        acct = acct | "@" | mailDomain();
    u_int start = acct.skip(0, " \t");
    u_int end = acct.skipR(acct.length(), " \t");
    mailbox = end > start ? acct.extract(start, end - start) : fxStr();
}

// Words map to fixed numbers: normal is 127, bulk and junk are 191, high is 63. Other text goes
// through atoi, which cannot report an error, so values from the configuration are checked in
// setConfigItem beforehand.
void SendFaxJob::setPriority(const char* pri)
{
    if (strcasecmp(pri, "default") == 0 || strcasecmp(pri, "normal") == 0)
        priority = 127;
    else if (strcasecmp(pri, "bulk") == 0 || strcasecmp(pri, "junk") == 0)
        priority = 191;
    else if (strcasecmp(pri, "high") == 0)
        priority = 63;
    else
        priority = atoi(pri);
}

void SendFaxJob::setChopHandling(const char* v)
{
    if (strcasecmp(v, "none") == 0)
        chopHandling = CHOP_NONE;
    else if (strcasecmp(v, "all") == 0)
        chopHandling = CHOP_ALL;
    else if (strcasecmp(v, "last") == 0)
        chopHandling = CHOP_LAST;
    else
        chopHandling = (u_int) atoi(v);
}

void SendFaxJob::setDesiredDF(const char* v)
{
    if (strcasecmp(v, "1d") == 0 || strcasecmp(v, "1dmr") == 0)
        desiredDF = 0;
    else if (strcasecmp(v, "2d") == 0 || strcasecmp(v, "2dmr") == 0 || strcasecmp(v, "2dmruncomp") == 0)
        desiredDF = 1;
    else if (strcasecmp(v, "2dmmr") == 0)
        desiredDF = 3;
    else
        desiredDF = atoi(v);
}

void SendFaxJob::setDesiredMST(const char* v)
{
    // The position in this table is the value sent as BEGST, so the order matters: "10ms2" gives 2
    // and "10ms" gives 3. A plain number is taken as that value itself.
    static const char* names[] = { "0ms", "5ms", "10ms2", "10ms", "20ms2", "20ms", "40ms2", "40ms" };
    for (u_int i = 0; i < N(names); i++)
        if (strcasecmp(v, names[i]) == 0) {
            desiredMST = (int) i;
            return;
        }
    desiredMST = atoi(v);
}

// Turns a bit rate into a step number counted in units of 2400 from zero: 2400 gives 0, 9600 gives
// 9600 / 2400 - 1 = 3, and 33600 gives 13. A rate outside that range or between steps, such as
// 5000, gives -1, and createJob then leaves the parameter out. Text behind the digits is ignored.
int SendFaxJob::getSpeed(const char* rate) const
{
    long v = strtol(rate, nullptr, 10);
    if (v >= 2400 && v <= 33600 && v % 2400 == 0)
        return (int) (v / 2400 - 1);
    return -1;
}

void SendFaxJob::setMinSpeed(const char* v) { minSpeed = getSpeed(v); }
void SendFaxJob::setDesiredSpeed(const char* v) { desiredSpeed = getSpeed(v); }

// Reads the digits, skips blanks and scales by the unit's first letters: "5 min" gives 5 * 60 =
// 300 seconds and "2hours" gives 7200. With no unit or an unknown one the number counts as
// seconds.
void SendFaxJob::setRetryTime(const char* v)
{
    char* cp;
    unsigned long t = strtoul(v, &cp, 10);
    while (isspace((unsigned char) *cp))
        cp++;
    if (strncasecmp(cp, "min", 3) == 0)
        t *= 60;
    else if (strncasecmp(cp, "hour", 4) == 0)
        t *= 60 * 60;
    else if (strncasecmp(cp, "day", 3) == 0)
        t *= 24 * 60 * 60;
    // The count is capped to fit the narrower member, and one below UINT_MAX so that a very long
    // time does not turn into that extreme value.
    retryTime = t > UINT_MAX - 1 ? UINT_MAX - 1 : (u_int) t;
}

// Looks the name up in the page size database and sets name, width and length together, so they
// agree. An unknown name returns false and changes none of them. The looked-up entry belongs to
// this method and is deleted here.
bool SendFaxJob::setPageSize(const char* name)
{
    PageSizeInfo* info = PageSizeInfo::getPageSizeByName(name);
    if (!info)
        return false;
    pageWidth = PageSizeInfo::toMM(info->width());
    pageLength = PageSizeInfo::toMM(info->height());
    pageSize = name;
    delete info;
    return true;
}

// Passing isTemp as true hands the file to the job, which removes it when another cover page
// replaces it or the job is destroyed. The old temporary file goes first, while its name is still
// known.
void SendFaxJob::setCoverPageFile(const char* file, bool isTemp)
{
    if (coverPageFile.length() && coverPageIsTemp)
        SendFaxClient::removeTempFile(coverPageFile);
    coverPageFile = file;
    coverPageIsTemp = isTemp;
}

// Works out the send time and the time left for the job without talking to the server. On a bad
// time it returns false with the offending text put in front of the parser's message. haveSend may
// already be true then, if only the kill time was bad, and sendUTC is valid in that case.
bool SendFaxJob::jobTimes(time_t now, bool& haveSend, struct tm& sendUTC, bool& haveKill,
                          unsigned long& lastSecs, fxStr& emsg) const
{
    time_t reference = now;
    struct tm tref;
    localtime_r(&now, &tref);
    haveSend = haveKill = false;
    if (sendTime.length()) {
        struct tm when;
        if (!parseAtSyntax(sendTime, tref, when, emsg)) {
            emsg = fxStr::format("%s: %s", (const char*) sendTime, (const char*) emsg);
            return false;
        }
        // Daylight saving is whatever holds at that wall-clock time, not
        // what held at the reference time.
        when.tm_isdst = -1;
        reference = mktime(&when);
        gmtime_r(&reference, &sendUTC);
        // From here the kill time is read relative to the send time instead of now. With a send
        // time two hours ahead and the default "now + 3 hours", the job expires about five hours
        // from now, and lastSecs is about 10800, counted from the send time.
        localtime_r(&reference, &tref);
        haveSend = true;
    }
    if (killTime.length()) {
        struct tm when;
        if (!parseAtSyntax(killTime, tref, when, emsg)) {
            emsg = fxStr::format("%s: %s", (const char*) killTime, (const char*) emsg);
            return false;
        }
        when.tm_isdst = -1;
        time_t kill = mktime(&when);
        // A kill time in the current minute lies up to 59 seconds before
        // the reference second: that is no time left, not a wrapped count.
        lastSecs = kill > reference ? (unsigned long) (kill - reference) : 0;
        haveKill = true;
    }
    return true;
}

// Floats of the job are sent as whole numbers; values a configuration file
// can hold that no unsigned number can (negative, huge, not a number) are
// clamped instead of being converted with undefined results.
static u_int toUnsigned(float f)
{
    // Written as a negated comparison so that a value that is not a number, for which every
    // ordering test is false, also ends up as 0.
    if (!(f > 0))
        return 0;
    // As a float this constant rounds up to 4294967296, the first value that no longer fits in 32
    // bits, so everything below it can be converted. Fractions are cut off: 215.9 becomes 215.
    if (f >= 4294967295.f)
        return UINT_MAX;
    return (u_int) f;
}

// The order of steps counts: the client's documents must already be uploaded, because only their
// server names are passed on here. The method stops at the first refusal. If that comes after
// newJob has succeeded, jobId and groupId name a job on the server that is only partly set up.
bool SendFaxJob::createJob(SendFaxClient& client, fxStr& emsg)
{
// Jumps to the common exit, which reports the server's last response. The do-while form makes it a
// single statement, so it can follow an if without braces. Variables with initialisers sit in
// inner blocks because C++ does not let a goto jump past them into their scope.
#define CHECK(x) do { if (!(x)) goto failed; } while (0)
    if (!client.setCurrentJob("DEFAULT")) {
        emsg = client.getLastResponse();
        return false;
    }
    if (!client.newJob(jobId, groupId, emsg))
        return false;
    {
        bool haveSend, haveKill;
        struct tm sendUTC;
        unsigned long lastSecs = 0;
        time_t now = time(nullptr);
        CHECK(client.jobParm("FROMUSER", client.getSenderName()));
        // The result is held back instead of returned at once, so that the send time can go out
        // first. emsg keeps the parser's message, which the failed exit would replace with a
        // server response.
        bool timesOk = jobTimes(now, haveSend, sendUTC, haveKill, lastSecs, emsg);
        if (haveSend)       // a good send time goes out even when the kill time is bad
            CHECK(client.jobSendTime(sendUTC));
        if (!timesOk)
            return false;
        if (haveKill)
            CHECK(client.jobLastTime(lastSecs));
    }
    if (retryTime != UNSET)
        CHECK(client.jobRetryTime(retryTime));
    if (client.getModem().length())
        CHECK(client.jobParm("MODEM", client.getModem()));
    if (maxDials != UNSET)
        CHECK(client.jobParm("MAXDIALS", maxDials));
    if (maxRetries != UNSET)
        CHECK(client.jobParm("MAXTRIES", maxRetries));
    CHECK(client.jobParm("SCHEDPRI", (u_int) priority));
    // The external number is sent only when it differs from the string that is dialled.
    if (externalNumber != dialString)
        CHECK(client.jobParm("EXTERNAL", externalNumber));
    CHECK(client.jobParm("DIALSTRING", dialString));
    if (subAddress.length())
        CHECK(client.jobParm("SUBADDR", subAddress));
    if (password.length())
        CHECK(client.jobParm("PASSWD", password));
    CHECK(client.jobParm("NOTIFYADDR", mailbox));
    if (coverName.length())
        CHECK(client.jobParm("TOUSER", coverName));
    if (coverCompany.length())
        CHECK(client.jobParm("TOCOMPANY", coverCompany));
    if (coverLocation.length())
        CHECK(client.jobParm("TOLOCATION", coverLocation));
    if (jobTag.length())
        CHECK(client.jobParm("JOBINFO", jobTag));
    // The server gets whole numbers: dots for the resolution as configured, 98 by default, and
    // millimetres for the page as setPageSize stored them.
    CHECK(client.jobParm("VRES", toUnsigned(vResolution)));
    CHECK(client.jobParm("PAGEWIDTH", toUnsigned(pageWidth)));
    CHECK(client.jobParm("PAGELENGTH", toUnsigned(pageLength)));
    if (minSpeed != -1)
        CHECK(client.jobParm("MINBR", (u_int) minSpeed));
    if (desiredSpeed != -1)
        CHECK(client.jobParm("BEGBR", (u_int) desiredSpeed));
    if (desiredMST != -1)
        CHECK(client.jobParm("BEGST", (u_int) desiredMST));
    if (desiredEC != -1)
        CHECK(client.jobParm("USEECM", desiredEC == 1));
    if (desiredDF != -1) {
        static const char* dfNames[] = { "g31d", "g32d", "g32dunc", "g4" };
        // The range test guards the array index, since a numeric setting can be any whole number:
        // 3 sends "g4", while 7 falls back to "g31d".
        CHECK(client.jobParm("DATAFORMAT",
                             desiredDF >= 0 && desiredDF <= 3 ? dfNames[desiredDF] : "g31d"));
    }
    if (useTagLine) {
        CHECK(client.jobParm("USETAGLINE", true));
        CHECK(client.jobParm("TAGLINE", tagLineFormat));
    }
    if (doneOp == "archive")
        CHECK(client.jobParm("DONEOP", doneOp));
    CHECK(client.jobParm("NOTIFY", notification == WHEN_DONE ? "done"
                                   : notification == WHEN_REQUEUED ? "done+requeue" : "none"));
    {
        static const char* chopNames[] = { "default", "none", "all", "last" };
        // Here too the index is kept inside the table: 0 to 2 pick their own name, and 3 or more
        // sends "last". The table's order has to match the CHOP constants.
        CHECK(client.jobParm("PAGECHOP", chopHandling < 3 ? chopNames[chopHandling] : chopNames[3]));
    }
    if (chopThreshold != -1)
        CHECK(client.jobParm("CHOPTHRESHOLD", chopThreshold));
    // The cover page is uploaded for each job, unlike the documents, which the client's jobs
    // share. It is stored as a temporary document, whose server name comes back in coverDoc and is
    // then attached to the job.
    if (coverPageFile.length()) {
        int fd = open(coverPageFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            emsg = fxStr::format("%s: Can not open: %s", (const char*) coverPageFile, strerror(errno));
            return false;
        }
        fxStr coverDoc;
        // The steps are chained so that no data is sent unless both the format and the type were
        // accepted. The descriptor is closed below whether or not this works.
        bool ok = client.setFormat(1) && client.setType(3)
            && client.sendZData(fd, &FaxClient::storeTemp, coverDoc, emsg);
        close(fd);
        if (!ok) {
            // A message already in emsg says more than the bare server response, so the response
            // is used only when there is none.
            if (emsg.length() == 0)
                emsg = "Document transfer failed: " | client.getLastResponse();
            return false;
        }
        CHECK(client.jobCover(coverDoc));
    }
    // Documents are attached in the order of the client's file list, and poll requests follow
    // after them.
    for (u_int i = 0, n = client.getNumberOfFiles(); i < n; i++)
        CHECK(client.jobDocument(client.getFileDocument(i)));
    for (u_int i = 0, n = client.getNumberOfPollRequests(); i < n; i++) {
        fxStr sep, pwd;
        client.getPollRequest(i, sep, pwd);
        CHECK(client.jobPollRequest(sep, pwd));
    }
    return true;
failed:
    emsg = client.getLastResponse();
    return false;
#undef CHECK
}
