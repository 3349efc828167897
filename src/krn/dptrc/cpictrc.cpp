// CPI-C trace set-up.
#include "cpictrc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"

// Settles the developer-trace level ct_level and its stream tf, with init_trace as the shared flag
// that says whether this is still open. CpicTrcInit does nothing once the flag is 0, while
// SAP_CMTRACE, SAP_CMSETTRACEPTR and CMSetCPICTrace act whatever its value and then clear it.
// Files are opened through CpicTrcOpen, which falls back to standard error, so tf gets a usable
// stream even when no file can be had. The connection timeout value and the clean-up of the
// per-thread logon buffer are kept here too.
int init_trace = 1;
int cpic_wait_time = -1;
ThrKey cpic_logon_key = THR_INVALID_KEY;
static int cpic_trace_env = -2;  // -2 not read yet, -1 not set, else the level

// The level from CPIC_TRACE, read once as a C number (leading decimal digits;
// a value without them is 0), kept within the range of an int.
static int read_cpic_trace(void)
{
    if (cpic_trace_env == -2) {
        const char *v = getenv("CPIC_TRACE");
        cpic_trace_env = -1;
        if (v != nullptr) {
            long n = strtol(v, nullptr, 10);
            cpic_trace_env = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : (int)n;
            // Also keeps a setting of -2 from looking like the "not read yet" mark, which would
            // cause a new read on each call.
            if (cpic_trace_env < -1)
                cpic_trace_env = -1;  // any negative value changes nothing
        }
    }
    return cpic_trace_env;
}

// Never returns null; a caller that may close the result must first compare it with stderr.
FILE *CpicTrcOpen(const char *name)
{
    if (ct_level == 0 || name == nullptr)
        return stderr;
    char path[CPIC_TRC_PATH_MAX + 1];
    const char *dir = getenv("CPIC_TRACE_DIR");
    int n = dir != nullptr ? snprintf(path, sizeof path, "%s/%s", dir, name) : snprintf(path, sizeof path, "%s", name);
    FILE *f = nullptr;
    // snprintf returns the full length wanted: 99 characters fit the 100-byte buffer, while 100 or
    // more are refused.
    if (n >= 0 && n < (int)sizeof path)  // a path that does not fit is refused, never cut
        f = DpOpenTrcFile(path, "w");
    if (f == nullptr) {
        // A path that did not fit is incomplete, so the bare name is printed instead.
        fprintf(stderr, "*** ERROR => CpicTrcOpen: fopen %s\n", n >= 0 && n < (int)sizeof path ? path : name);
        return stderr;
    }
    DpLock();
    EntLev = 1;
    DpTrc(f, "\n---------------------------------------\ntrc file: \"%s\",  trc level: %d\n"
             "---------------------------------------\n",
          path, ct_level);
    EntLev = 2;
    DpUnlock();
    return f;
}

static void open_pid_file(void)
{
    char name[32];
    snprintf(name, sizeof name, "CPICTRC%d", (int)getpid());
    tf = CpicTrcOpen(name);
    init_trace = 0;
}

// A level that is already non-zero wins, then CPIC_TRACE if readEnv is set, then the given level.
// If none decides and finish is 0, init_trace stays 1 and a later call can still set up the trace.
void CpicTrcInit(unsigned char readEnv, unsigned char useGivenLevel, int level, unsigned char finish)
{
    if (!init_trace)
        return;
    if (ct_level != 0) {
        open_pid_file();
    } else {
        bool decided = false;
        if (readEnv) {
            int v = read_cpic_trace();
            if (v >= 0) {
                ct_level = v;
                // A level of 0 counts as a decision: with CPIC_TRACE=0 and a given level of 2, the
                // trace stays off. With the variable unset, v is -1 and level 2 is used.
                decided = true;
                if (v == 0)
                    init_trace = 0;
                else
                    open_pid_file();
            }
        }
        if (!decided && useGivenLevel && level >= 1) {
            ct_level = level;
            open_pid_file();
        }
    }
    if (finish)
        init_trace = 0;
}

// The level is set before the open because CpicTrcOpen looks at ct_level and opens no file at 0.
int SAP_CMTRACE(int level, const char *name)
{
    ct_level = level;
    init_trace = 0;
    tf = CpicTrcOpen(name);
    return tf != nullptr ? 0 : 20;
}

// Until the trace is set up this reports level 0 and returns 20, whatever ct_level holds.
int SAP_CMGETTRACE(int *level)
{
    if (init_trace) {
        if (level != nullptr)
            *level = 0;
        return 20;
    }
    if (level != nullptr)
        *level = ct_level;
    return 0;
}

int SAP_CMGETTRACEPTR(FILE **file)
{
    if (file != nullptr)
        *file = tf;
    return 0;
}

int SAP_CMSETTRACEPTR(FILE *file, const char *name, int level)
{
    static const char fn[] = "SAP_CMSETTRACEPTR";
    // A null stream is refused before anything changes, so the current stream and level stay in
    // force.
    if (file == nullptr) {
        if (ct_level >= 2) {
            DpLock();
            DpTrc(tf, "%s: trace file pointer = <NULL>\n", fn);
            DpUnlock();
        }
        return 20;
    }
    // The old file is closed unless it is one of the standard streams (the
    // fallback when no file could be opened) or the very file handed over.
    FILE *old = tf;
    // Before set-up tf is left alone: it is neither written to nor closed. The farewell line must
    // precede the fclose, and it depends on the new level as passed in, not on the current one.
    if (!init_trace && old != nullptr && old != file) {
        if (level != 0) {
            DpLock();
            if (name != nullptr)
                DpTrc(old, "%s: switch trace file to %s\n", fn, name);
            else
                DpTrc(old, "%s: switch trace file\n", fn);
            DpUnlock();
        }
        if (old != stderr && old != stdout)
            fclose(old);
    }
    tf = file;
    // Held to 0..3, so 7 becomes 3 and -1 becomes 0.
    ct_level = level < 0 ? 0 : level > 3 ? 3 : level;
    if (ct_level >= 2) {
        DpLock();
        if (name != nullptr)
            DpTrc(tf, "%s: write trace to %s\n", fn, name);
        DpTrc(tf, "%s: set trace level to %d\n", fn, ct_level);
        DpUnlock();
    }
    init_trace = 0;
    return 0;
}

// The level of the first "CPIC_TRACE=" line of the side-information file.
FILE *CMSetCPICTrace(void)
{
    const char *name = getenv("SIDE_INFO");
    FILE *f = fopen(name != nullptr ? name : "sideinfo", "re");
    if (f == nullptr) {
        init_trace = 0;
        return nullptr;
    }
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "CPIC_TRACE=", 11) == 0) {
            // The number starts after the 11 characters of the keyword; "CPIC_TRACE=5" gives level
            // 3.
            long n = strtol(line + 11, nullptr, 10);
            ct_level = n < 0 ? 0 : n > 3 ? 3 : (int)n;
            break;
        }
    }
    fclose(f);
    FILE *opened = nullptr;
    if (ct_level > 0) {
        char file[32];
        snprintf(file, sizeof file, "CPICTRC%d", (int)getpid());
        tf = CpicTrcOpen(file);
        opened = tf;
    }
    init_trace = 0;
    return opened;
}

int CMDontInitTrace(void)
{
    init_trace = 0;
    return 0;
}

int CMSetTimeout(int seconds)
{
    if (ct_level >= 2) {
        DpLock();
        DpTrc(tf, "CMSetTimeout: set timeout to %d sec\n", seconds);
        DpUnlock();
    }
    cpic_wait_time = seconds;
    return 0;
}

void CpicTrcFree(void *buffer)
{
    // With no key there is no per-thread slot, and even a buffer passed in is then not freed.
    if (cpic_logon_key == THR_INVALID_KEY)
        return;
    free(buffer != nullptr ? buffer : ThrKeyVarGet(&cpic_logon_key));
    // Clears the slot so that a second call does not find the freed buffer there.
    ThrKeyVarSet(&cpic_logon_key, nullptr);
}

void CpicTrcProcExit(void)
{
    if (cpic_logon_key != THR_INVALID_KEY)
        ThrKeyDel(&cpic_logon_key);
}
