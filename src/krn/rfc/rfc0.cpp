// Library initialisation, process hooks and the runtime-error exit.
#include "rfc0.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abcnvchr.h"
#include "abflconv.h"
#include "abrabax.h"
#include "abrfcerr.h"
#include "abrfcpla.h"
#include "abrfcstx.h"
#include "abrfctrc.h"
#include "abrudi.h"
#include "absysinfo.h"
#include "cpicsupp.h"
#include "dptrace.h"
#include "itab.h"
#include "rfccpix.h"
#include "rfcini.h"
#include "rfcobj.h"
#include "rfctypes.h"
#include "rstg.h"
#include "xmlrfc.h"

// Brings the layers under the RFC library up once per process and takes them down again, settles
// the receive time-out, and turns a runtime error into a trace report followed by the end of the
// process. RfcInit fills the statics below, which the small getters hand out, and registers the
// clean-up itself. The time-out comes from saprfc.ini and then the environment, so trace and
// channels must be up before it is read.
static int rfc_initialised;
// True only while RfcInit runs: a nested call returns at once, although rfcisinit still answers 0.
static bool rfc_initialising;
static char rfc_own_host[32];
static const RFC_DRIVER_CALLBACKS *rfc_cb;
static RFC_IPADDR_FN rfc_ipaddr;
// Set through RfcEnvironment only; a later record with a null member leaves the earlier handler in
// place.
static RFC_ERROR_HANDLER rfc_error_handler;

int rfcisinit(void)
{
    return rfc_initialised;
}

// The text lives in static storage, is empty until RfcInit has fetched the name, and is not the
// caller's to free.
const char *rfc_myhost(void)
{
    return rfc_own_host;
}

const RFC_DRIVER_CALLBACKS *rfc_driver_callbacks(void)
{
    return rfc_cb;
}

RFC_IPADDR_FN rfc_gui_ipaddr(void)
{
    return rfc_ipaddr;
}

// atexit takes a function without a result, while RfcProcessDetach returns int.
static void process_detach_at_exit(void)
{
    RfcProcessDetach();
}

void RfcInit(void)
{
    // A lower layer that reached back into the library while it is being
    // set up finds it set up far enough.
    if (rfc_initialised || rfc_initialising)
        return;
    rfc_initialising = true;

    // The developer trace of the RFC layers writes nowhere until a trace
    // file is chosen.
    if (ab_tf == nullptr)
        ab_tf = fopen("/dev/null", "we");

    // After RfcProcessAttach this is the second attach, this time without an argument vector.
    SAP_CPIC_PROCESS_ATTACH(nullptr);
    SAP_CPIC_THREAD_ATTACH();
    ab_RabaxExitHook(rfcRabaxExitHook);
    rfc_cb = RfcGetDriverCallBack(1, sizeof(RFC_DRIVER_CALLBACKS));

    ab_rfccpix_channels();  // rows 0 and 12
    ab_PlayChannel();       // row 10

    rstg_init();
    ab_svers();
    ab_cnv_init();
    ab_rfcio_init();
    ab_rfcstat_init();
    ab_RudiInit();
    ab_iflconv();
    ab_irfcio();  // the own IP address into the system information
    ItInit();     // internal tables and their streams
    RemObjInit();
    ab_f_xmlconvert = receiveXMLParameterDoc;
    ab_rfccpix_init();

    // Runs on exit() or a return from main, but not on abort(), so the runtime-error exit ends the
    // process without this clean-up.
    atexit(process_detach_at_exit);

    ab_rfcmyhost(rfc_own_host, sizeof rfc_own_host);
    RFCSI *si = ab_rfcsi();
    copy_c(si->dest, rfc_own_host, sizeof si->dest - 1);
    copy_c(si->sysid, "(extern)", sizeof si->sysid);

    rfc_ipaddr = ab_rfcGetIpAddrFromIOCNTL;
    rfctypesInit();
    rfcenvInit();
    rfctraceInit();
    // Comes after rfctraceInit because a rejected value is reported in the RFC trace.
    rfcTimeoutInit();

    // Set before the guard is cleared, so that at no step are both flags down and a further
    // RfcInit could start over.
    rfc_initialised = 1;
    rfc_initialising = false;
}

void RfcEnvironment(RFC_ENV *environment)
{
    RfcInit();
    if (environment == nullptr)
        return;
    if (environment->errorhandler != nullptr)
        rfc_error_handler = environment->errorhandler;
    if (environment->allocate != nullptr)
        rstg_set_alloc_f(environment->allocate);
}

int RfcProcessAttach(char **argv)
{
    // RfcInit repeats these two steps when it does the set-up; here they make the settings and the
    // trace ready before the CPI-C attach.
    rfcenvInit();
    rfctraceInit();
    SAP_CPIC_PROCESS_ATTACH(argv);
    RfcInit();
    return 0;
}

int RfcThreadAttach(void)
{
    SAP_CPIC_THREAD_ATTACH();
    return ab_rfcthrglob() != nullptr ? 0 : -1;
}

int RfcThreadDetach(void)
{
    ab_rfcthr_exit(nullptr);
    ab_rabax_free(nullptr);
    SAP_CPIC_THREAD_DETACH();
    rfctraceClose();
    return 0;
}

// The initialised flag stays set: a library used after its own clean-up
// must not set itself up again.
int RfcProcessDetach(void)
{
    rfctypesTerminate();
    // Releases the state of the calling thread only; other threads have to call RfcThreadDetach
    // themselves.
    RfcThreadDetach();
    ab_rfcio_free();
    SAP_CPIC_PROCESS_DETACH();
    rfctraceTerminate();
    ab_rfcpro_exit();
    ab_rabax_pro_exit();
    ab_rfcstat_exit();
    ab_rfccpix_exit();
    ab_cnv_exit();
    ItExit();
    ab_RudiExitProcess();
    // The storage layer was set up before the conversion, I/O and table layers and goes last,
    // after they have been released.
    rstg_exit_process();
    return 0;
}

// ---- receive time-out ----

#define TIMEOUT_KEY "RFC_RECEIVE_TIMEOUT"

// A whole number of seconds in range, nothing else (no sign, no unit).
static bool timeout_value(const char *text, int *seconds)
{
    long v = 0;
    if (text == nullptr || text[0] == 0)
        return false;
    // The range is checked after each digit, so v cannot overflow however long the text is:
    // "864001" stops at its sixth digit. Leading zeros are accepted ("0600" gives 600), a blank is
    // not. *seconds is written only on success, so the caller's earlier value survives a bad text.
    for (const char *p = text; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > RFC_RECEIVE_TIMEOUT_MAX)
            return false;
    }
    if (v < 1)
        return false;
    *seconds = (int)v;
    return true;
}

static void timeout_ignored(const char *where, const char *value)
{
    ab_rfctrc("RfcInit: %s=%.64s %s ignored: not a number of seconds from 1 to %d\n", TIMEOUT_KEY, value, where,
              RFC_RECEIVE_TIMEOUT_MAX);
}

// Tests whether the line begins with the key, ignoring the case of the line; the key itself must
// be upper-case. A line shorter than the key fails at its terminator, so nothing behind it is
// read.
static bool same_key(const char *line, const char *key)
{
    size_t n = strlen(key);
    for (size_t i = 0; i < n; i++) {
        char c = line[i];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        if (c != key[i])
            return false;
    }
    return true;
}

// The value of the key in front of the first destination entry of
// saprfc.ini: true with it in `value`.
static bool ini_timeout(char value[RFC_INI_LINE + 1], const char **path)
{
    *path = abrfc_getenv("RFC_INI");
    if (*path == nullptr)
        *path = "saprfc.ini";
    // An overlong path counts like a file that cannot be opened; the limit also sizes the caller's
    // buffer for the trace text.
    if (strlen(*path) > RFC_INI_PATH_MAX)
        return false;
    // The "e" closes the descriptor on exec, so no program started meanwhile inherits it.
    FILE *f = fopen(*path, "re");
    if (f == nullptr)
        return false;
    char line[RFC_INI_LINE + 1];
    bool found = false;
    int r;
    // The first time-out line ends the search even if its value later proves invalid; a second one
    // is not tried.
    while (!found && (r = get_parameter_line(f, line, sizeof line)) == RFC_INI_LINE_OK) {
        if (same_key(line, "DEST="))
            break;
        if (same_key(line, TIMEOUT_KEY "=")) {
            copy_parameter_no_blanks(value, line + strlen(TIMEOUT_KEY "="), RFC_INI_LINE);
            found = true;
        }
    }
    fclose(f);
    return found;
}

int rfcTimeoutInit(void)
{
    // Each source overwrites this only with a valid value, and the environment comes second. With
    // 120 in the file, "30" in the environment gives 30, while "2h" is traced and leaves 120.
    int seconds = RFC_RECEIVE_TIMEOUT_DEFAULT;
    char value[RFC_INI_LINE + 1];
    const char *path;
    if (ini_timeout(value, &path)) {
        // The 16 extra bytes hold "in '", the closing quote and the terminator around the longest
        // accepted path.
        char where[RFC_INI_PATH_MAX + 16];
        snprintf(where, sizeof where, "in '%s'", path);
        if (!timeout_value(value, &seconds))
            timeout_ignored(where, value);
    }
    const char *env = abrfc_getenv(TIMEOUT_KEY);
    if (env != nullptr && !timeout_value(env, &seconds))
        timeout_ignored("in the environment", env);
    ab_rfccpix_set_timeout(seconds);
    return seconds;
}

// ---- runtime-error exit ----

static const char STAR_LINE[] = "***************************************************************\n";

// The module of a runtime error: its source identification holds "$Id:"
// and a path whose file name ends at '#'; otherwise the text is taken whole.
static void module_name(const char *source, const char **name, int *length)
{
    *name = source;
    *length = (int)strlen(source);
    const char *id = strstr(source, "$Id:");
    if (id == nullptr)
        return;
    const char *hash = strchr(id, '#');
    if (hash == nullptr)
        return;
    const char *start = id + 4;
    // Moves behind the last '/' before the '#': "$Id: //a/src/abrfc.c#3 $" gives "abrfc.c", length
    // 7. The name is not terminated there, so it must be printed with its length.
    for (const char *p = start; p < hash; p++)
        if (*p == '/')
            start = p + 1;
    *name = start;
    *length = (int)(hash - start);
}

static bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

void rfcRabaxExitHook(const char *function, const char *error_id, int line, const char *source,
                      const char *const *variables, int count)
{
    // Null texts become empty ones, because strlen, strcmp and "%s" below need a string.
    if (function == nullptr)
        function = "";
    if (error_id == nullptr)
        error_id = "";
    if (source == nullptr)
        source = "";
    ab_rfctrc("%s", STAR_LINE);
    ab_rfctrc("* Error in application program.\n");
    ab_rfctrc("* SAP error code : %s\n", error_id);
    if (strcmp(error_id, "CALL_FUNCTION_REMOTE_ERROR") == 0)
        ab_rfctrc("* Start transaction ST22 for more information.\n");
    else
        ab_rfctrc("* Try ABAP/4 report RSNAPDOK to read complete message text.\n");
    ab_rfctrc("* Also look at the system log in the target system\n");
    const char *module;
    int modlen;
    module_name(source, &module, &modlen);
    // At most 8 characters of the module are shown.
    ab_rfctrc("* function/module/line : %s/%.*s/%ld\n", function, modlen < 8 ? modlen : 8, module, (long)line);
    bool header = false;
    // Null entries are skipped but keep their number: a null followed by "A" prints "* 2: A". The
    // heading appears only if there is a value to show.
    for (int i = 0; variables != nullptr && i < count; i++) {
        if (variables[i] == nullptr)
            continue;
        if (!header) {
            ab_rfctrc("* Parameters\n");
            header = true;
        }
        // Reads no further than 76 bytes, so a longer value is cut and needs no terminator within
        // them.
        size_t n = strnlen(variables[i], 76);
        ab_rfctrc("* %1d: %.*s\n", i + 1, (int)n, variables[i]);
    }
    ab_rfctrc("%s", STAR_LINE);
    if (starts_with(error_id, "CONVERSION_UNKNOWN") || starts_with(error_id, "CODEPAGE")) {
        ab_rfctrc("* solution: set Env-Var. PATH_TO_CODEPAGE to NONE\n");
        ab_rfctrc("%s", STAR_LINE);
    }
    RFC_LAST_ERROR rec;
    // Read before ab_rfcabort, so the report shows the error as it stood before the connections
    // were aborted.
    if (ab_rfceinfo(&rec, 0) == 0) {
        ab_rfctrc("rfc error information\n");
        ab_rfctrc("key     : %s\n", rec.key);
        ab_rfctrc("status  : %s\n", rec.status);
        ab_rfctrc("message : %s\n", rec.message);
        ab_rfctrc("internal: %s\n", rec.intstat);
        ab_rfctrc("%s", STAR_LINE);
    }
    ab_rfctrc("***** closing all connections ...\n");
    // The handler runs before the connections are aborted, and its return does not stop the
    // process from ending.
    if (rfc_error_handler != nullptr)
        rfc_error_handler(error_id);
    ab_rfcabort(0);
    ab_rfctrc("********************************************* aborting process.\n\n");
    // Closed explicitly, since abort() runs no exit handlers and need not flush open streams.
    rfctraceClose();
    abort();
}

// ---- text of the last error ----

const char *ab_rfcmessage(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return "RFC_MEMORY_INSUFFICIENT";
    RFC_LAST_ERROR rec;
    // Nothing recorded and a record without a message give different texts.
    if (ab_rfceinfo(&rec, 0) != 0)
        return ">> unknown RFC error, no error log found <<";
    if (rec.message[0] == 0)
        return "COMMUNICATION_FAILURE";
    // The record's message may be longer than the thread's buffer: 200 characters are cut to 127.
    // The next call on this thread overwrites the returned text.
    size_t n = strnlen(rec.message, sizeof g->text - 1);
    memcpy(g->text, rec.message, n);
    g->text[n] = 0;
    return g->text;
}
