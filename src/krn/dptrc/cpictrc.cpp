// CPI-C trace set-up.
#include "cpictrc.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dptrace.h"

int init_trace = 1;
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
            if (cpic_trace_env < -1)
                cpic_trace_env = -1;  // any negative value changes nothing
        }
    }
    return cpic_trace_env;
}

FILE *CpicTrcOpen(const char *name)
{
    if (ct_level == 0 || name == nullptr)
        return stderr;
    char path[CPIC_TRC_PATH_MAX + 1];
    const char *dir = getenv("CPIC_TRACE_DIR");
    int n = dir != nullptr ? snprintf(path, sizeof path, "%s/%s", dir, name) : snprintf(path, sizeof path, "%s", name);
    FILE *f = nullptr;
    if (n >= 0 && n < (int)sizeof path)  // a path that does not fit is refused, never cut
        f = DpOpenTrcFile(path, "w");
    if (f == nullptr) {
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

int SAP_CMTRACE(int level, const char *name)
{
    ct_level = level;
    init_trace = 0;
    tf = CpicTrcOpen(name);
    return tf != nullptr ? 0 : 20;
}
