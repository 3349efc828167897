// Terminal and user record: who runs the process and on which terminal.
#include "tsst.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "strf.h"

// Holds one process-wide record of program, user, client, terminal and process number. tsst2init
// fills it from the system and the environment and moves it from TSST_UNSET to TSST_SET; tsst3sa
// then turns it into a TSST_SERVER record. tsst4updpid renews the process number and fills the
// record first if nobody has.
TSSTST tsstst = {
    TSST_UNSET, 0, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 'D', {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {' ', ' '}, {'0', '\0'}, {'0', '0', '0'}, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0,
};

int32_t ask_OS_pid = 0;

int32_t ask_OS()
{
    ask_OS_pid = int32_t(getpid());
    return ask_OS_pid;
}

void sapgtermname(char term[8])
{
    for (int fd = 0; fd <= 2; fd++) {
        const char* name = ttyname(fd);
        if (!name)
            continue;
        if (strncmp(name, "/dev/", 5) == 0)
            name += 5;
        size_t n = strlen(name);
        // "pts/123456" has 10 characters, so two are skipped and "s/123456" remains.
        if (n > 8)
            name += n - 8; // keep the distinctive tail
        strfcpy(term, name, 8);
        return;
    }
    memcpy(term, " no TTY ", 8);
}

void tsst2init(const char* progname)
{
    // A filled record is kept. Only a program name that is still blank is added, as can happen
    // after tsst4updpid, which passes an empty one.
    if (tsstst.state != TSST_UNSET) {
        if (strfempty(tsstst.prog, sizeof tsstst.prog))
            strfcpy(tsstst.prog, progname, sizeof tsstst.prog);
        return;
    }
    strfcpy(tsstst.prog, progname, sizeof tsstst.prog);
    tsstst.pid = ask_OS();
    strfcpy(tsstst.progfield, nullptr, sizeof tsstst.progfield);
    memcpy(tsstst.client, "000", sizeof tsstst.client);

    char buf[32];
    const struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_name)
        strfcpy(tsstst.osuser, pw->pw_name, sizeof tsstst.osuser);
    else {
        snprintf(buf, sizeof buf, "%ld", long(getuid()));
        strfcpy(tsstst.osuser, buf, sizeof tsstst.osuser);
    }

    const char* su = getenv("SAPUSER");
    if (su) {
        // "001:DEMO" gives client 001 and user DEMO. Without a colon in fourth place the whole
        // text is the user and the client stays 000.
        if (strlen(su) >= 4 && su[3] == ':') {
            memcpy(tsstst.client, su, sizeof tsstst.client);
            strfcpy(tsstst.user, su + 4, sizeof tsstst.user);
        } else {
            strfcpy(tsstst.user, su, sizeof tsstst.user);
        }
    } else {
        // Relies on osuser having been filled above.
        strffcpy(tsstst.user, sizeof tsstst.user, tsstst.osuser, sizeof tsstst.osuser);
    }

    strfcpy(tsstst.tcode, "noTC", sizeof tsstst.tcode);
    memcpy(tsstst.termtype, "TT", sizeof tsstst.termtype);
    if (const char* d = getenv("DISPLAY"))
        strfcpy(tsstst.term, d, sizeof tsstst.term);
    else
        sapgtermname(tsstst.term);
    tsstst.state = TSST_SET;
}

void tsst3sa()
{
    // An unset record and one already switched are left as they are.
    if (tsstst.state != TSST_SET)
        return;
    strffcpy(tsstst.progfield, sizeof tsstst.progfield, tsstst.prog, sizeof tsstst.prog);
    strfcpy(tsstst.tcode, nullptr, sizeof tsstst.tcode);
    memcpy(tsstst.termtype, "sa", sizeof tsstst.termtype);
    tsstst.state = TSST_SERVER;
}

void tsst4updpid()
{
    if (tsstst.state == TSST_UNSET)
        tsst2init("");
    // A forked child inherits the record with its parent's process number, so the number has to be
    // read anew.
    tsstst.pid = ask_OS();
}
