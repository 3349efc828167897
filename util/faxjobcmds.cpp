// Job commands of the fax-server client: the current job, new jobs, job
// parameters and the job and job-group operations.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "faxclient.h"

bool FaxClient::setCurrentJob(char const* jobid)
{
    if (strcasecmp(jobid, curjob) == 0)
        return true;
    if (command("JOB %s", jobid) != 2)
        return false;
    curjob = jobid;
    return true;
}

// Cut a reply word before its first character that is not a digit.
static void digitsOnly(fxStr& id)
{
    u_int i = 0;
    while (i < id.length() && isdigit((unsigned char) id[i]))
        i++;
    id.resize(i);
}

bool FaxClient::newJob(fxStr& jobid, fxStr& groupid, fxStr& emsg)
{
    if (command("JNEW") != 2) {
        emsg = lastResponse;
        return false;
    }
    if (code != 200) {
        unexpectedResponse(emsg);
        return false;
    }
    u_int pos = 0;
    if (!extract(pos, "jobid:", jobid, "JNEW", emsg) || !extract(pos, "groupid:", groupid, "JNEW", emsg))
        return false;
    // An id that does not start with a digit is not an id: taking it as an
    // empty one would make later commands address the wrong job.
    if (!isdigit((unsigned char) jobid[0])) {
        protocolBotch(emsg, ": Bad jobid in JNEW response: %s", (char const*) lastResponse);
        return false;
    }
    if (!isdigit((unsigned char) groupid[0])) {
        protocolBotch(emsg, ": Bad groupid in JNEW response: %s", (char const*) lastResponse);
        return false;
    }
    digitsOnly(jobid);
    digitsOnly(groupid);
    curjob = jobid;
    return true;
}

bool FaxClient::jobParmText(char const* name, char const* value)
{
    // The value travels between quotes on one line: a line break would end
    // the command early and start another.
    if (strpbrk(value, "\r\n") != nullptr)
        return refuseCommand(fxStr::format("JPARM %s not sent: its value holds a line break", name));
    return command("JPARM %s \"%s\"", name, value) == 2;
}

bool FaxClient::jobParm(char const* name, char const* value)
{
    return jobParmText(name, value);
}

bool FaxClient::jobParm(char const* name, fxStr const& value)
{
    if (strlen(value) != value.length())
        return refuseCommand(fxStr::format("JPARM %s not sent: its value holds a NUL byte", name));
    return jobParmText(name, value);
}

bool FaxClient::jobParm(char const* name, bool value)
{
    return command("JPARM %s %s", name, value ? "YES" : "NO") == 2;
}

bool FaxClient::jobParm(char const* name, u_int value)
{
    return command("JPARM %s %u", name, value) == 2;
}

bool FaxClient::jobParm(char const* name, float value)
{
    return command("JPARM %s %g", name, (double) value) == 2;
}

bool FaxClient::jobSendTime(struct tm const& when)
{
    return command("JPARM SENDTIME %d%02d%02d%02d%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
               when.tm_hour, when.tm_min)
        == 2;
}

bool FaxClient::jobLastTime(unsigned long secs)
{
    return command("JPARM LASTTIME %02lu%02lu%02lu", secs / (24 * 60 * 60), (secs / (60 * 60)) % 24, (secs / 60) % 60)
        == 2;
}

bool FaxClient::jobRetryTime(unsigned long secs)
{
    return command("JPARM RETRYTIME %02lu%02lu", secs / 60, secs % 60) == 2;
}

bool FaxClient::jobCover(char const* doc)
{
    return command("JPARM COVER %s", doc) == 2;
}

bool FaxClient::jobDocument(char const* doc)
{
    return command("JPARM DOCUMENT %s", doc) == 2;
}

bool FaxClient::jobPollRequest(char const* sep, char const* pwd)
{
    if (strpbrk(sep, "\r\n") != nullptr || strpbrk(pwd, "\r\n") != nullptr)
        return refuseCommand("JPARM POLL not sent: a value holds a line break");
    return command("JPARM POLL \"%s\" \"%s\"", sep, pwd) == 2;
}

bool FaxClient::jobOp(char const* op, char const* jobid)
{
    if (jobid == nullptr || strcmp(jobid, curjob) == 0)
        return command("%s", op) == 2;
    return command("%s %s", op, jobid) == 2;
}

bool FaxClient::jgrpSubmit(char const* groupid)
{
    return command("JGSUBM %s", groupid) == 2;
}

bool FaxClient::jgrpSuspend(char const* groupid)
{
    return command("JGSUSP %s", groupid) == 2;
}

bool FaxClient::jgrpKill(char const* groupid)
{
    return command("JGKILL %s", groupid) == 2;
}

bool FaxClient::jgrpWait(char const* groupid)
{
    return command("JGWAIT %s", groupid) == 2;
}
