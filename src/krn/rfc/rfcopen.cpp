// Open options and the common client open, the argument-vector forms and
// the direct load-balanced logon.
#include "rfcopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfccon.h"
#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfctrc.h"
#include "rfcconn.h"
#include "rfcgui.h"
#include "rfcini.h"
#include "rfctrace.h"
#include "rfcvers.h"
#include "rstg.h"

// Turns a caller's logon settings into a blank-padded option record, opens a connection with it
// through ab_rfcopen and logs on with ab_rfccon. RfcOpen, RfcOpenExt and RfcOpenExtV3 all run
// through rfcOpenHooked, which builds the record, opens, prepares the handle, logs on and then
// tells the partner about debugging and SAPGUI; RfcConnect goes its own, shorter way. Records that
// hold a password live in a block that is wiped before it is freed, and a route password is kept
// apart from them in the thread globals. The argument-vector functions only fill option structures
// or rebuild argv, and open nothing.
static const char MODULE[] = "rfcopen";

// ---- secrets ----

void rfcWipe(void *data, size_t n)
{
    // The volatile pointer keeps the compiler from dropping these stores, which it could otherwise
    // do for memory that is about to be freed.
    volatile unsigned char *p = (volatile unsigned char *)data;
    while (n-- > 0)
        *p++ = 0;
}

void *rfcSecretAlloc(size_t size)
{
    // A size of zero is raised to one byte, so the allocator is never asked for an empty block.
    void *p = ab_resize(nullptr, 0, 0, MODULE, size != 0 ? size : 1, 0);
    if (p != nullptr)
        memset(p, 0, size);
    return p;
}

// The size must be the one given to rfcSecretAlloc: it alone decides how much is wiped before the
// block goes back.
void rfcSecretFree(void *block, size_t size)
{
    if (block == nullptr)
        return;
    rfcWipe(block, size);
    ab_storfree(block, RSTG_FREE_ONE);
}

void rfcClearGuiRoute(void)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g != nullptr)
        rfcWipe(g->guiroute, sizeof g->guiroute);
}

// ---- filling the option record ----

static bool absent(const char *s)
{
    // A single blank counts as no value, like null and the empty string; two blanks or more are
    // taken as text.
    return s == nullptr || s[0] == 0 || (s[0] == ' ' && s[1] == 0);
}

// A blank-padded field takes a text whole or refuses it, naming the field.
static bool put(char *field, size_t width, const char *text, const char *what, size_t max)
{
    // Null leaves the field untouched, so it keeps the blanks, or the earlier value, that the
    // record already had.
    if (text == nullptr)
        return true;
    // Looking one character past the limit is enough to tell that a text is too long, without
    // running through all of it.
    size_t n = strnlen(text, max + 1);
    if (n > max || n > width) {
        ab_rfcmsgset("%s longer than %u character%s in RfcOpen", what, (unsigned)max, max == 1 ? "" : "s");
        return false;
    }
    // The blanks go in first and the text over them, with no closing zero: "DE" in a field of four
    // becomes "DE" and two blanks, and an empty text blanks the whole field.
    memset(field, ' ', width);
    memcpy(field, text, n);
    return true;
}

// Takes the width from the array itself; max is passed only where a field accepts less than it
// could hold.
template <size_t N> static bool put(char (&field)[N], const char *text, const char *what, size_t max = N)
{
    return put(field, N, text, what, max);
}

// The counterpart of put for zero-terminated fields. Size includes the terminator, so the longest
// text accepted is size - 1 characters, and null gives an empty string rather than leaving the
// field alone.
static bool put_z(char *dst, size_t size, const char *text, const char *what)
{
    if (text == nullptr) {
        dst[0] = 0;
        return true;
    }
    size_t n = strnlen(text, size);
    if (n >= size) {
        ab_rfcmsgset("%s longer than %u characters in RfcOpen", what, (unsigned)(size - 1));
        return false;
    }
    memcpy(dst, text, n + 1);
    return true;
}

// Writes two digits and a terminator, so 7 becomes "07"; out must hold three bytes. The range
// check is what keeps the number within two digits.
static bool sysnr_digits(int sysnr, char out[3])
{
    if (sysnr < 0 || sysnr > 99) {
        ab_rfcmsgset("System number %d not between 0 and 99 in RfcOpen", sysnr);
        return false;
    }
    snprintf(out, 3, "%02d", sysnr);
    return true;
}

// The host, system number and gateway of an application server; the
// gateway defaults to the host's own, "sapgwNN" (with "s" when SNC
// protects it).
static bool application_server(RFCIO_OPTIONS &o, const char *host, int sysnr, const char *gwhost,
                               const char *gwserv, bool snc)
{
    // Without a host the system number is neither checked nor written as digits: the two blanks
    // set below go into the record instead.
    if (absent(host))
        host = nullptr;
    char digits[3] = "  ";
    if (host != nullptr && !sysnr_digits(sysnr, digits))
        return false;
    if (!put(o.host, host, "Host name") || !put(o.gwhost, gwhost != nullptr ? gwhost : host, "Gateway host"))
        return false;
    memcpy(o.sysnr, digits, 2);
    char own[16];
    // System number 0 gives "sapgw00", or "sapgw00s" with SNC.
    snprintf(own, sizeof own, "sapgw%s%s", digits, snc ? "s" : "");
    if (gwserv == nullptr) {
        size_t n = strlen(own);
        while (n > 0 && own[n - 1] == ' ')
            n--;
        own[n] = 0;
        // A gateway service is made up only for a known host; otherwise null makes put leave the
        // field blank.
        gwserv = host != nullptr ? own : nullptr;
    }
    return put(o.gwserv, gwserv, "Gateway service", RFC_OPEN_SERV_MAX);
}

// Gives -1 for anything that is no hexadecimal digit, which ext_data relies on to refuse bad
// flags.
static int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The SNC and XML settings of a version-3 or external connection.
static bool ext_data(const RFC_EXT_DATA *e, RFC_OPEN_RECORD *r)
{
    if (e == nullptr)
        return true;
    if (e->xml_flags[0] != 0) {
        int hi = hexdigit(e->xml_flags[0]);
        // A second value of -2 means that there was just one digit, while -1 means a bad one. So
        // "1F" gives 1 * 16 + 15 = 31, "A" gives 10 and "1G" is refused.
        int lo = e->xml_flags[1] != 0 ? hexdigit(e->xml_flags[1]) : -2;
        if (hi < 0 || lo == -1) {
            ab_rfcmsgset("XML flags are no hexadecimal number in RfcOpen");
            return false;
        }
        r->xmlflags = lo == -2 ? (unsigned)hi : (unsigned)(hi * 16 + lo);
    }
    // SNC is on for mode 1 alone. For other values the SNC part stays as rfcBuildOpenRecord zeroed
    // it, and the names are not looked at.
    if (e->snc_mode != 1)
        return true;
    RFC_SNC_DATA &s = r->snc;
    s.mode = 1;
    if (e->snc_qop != 0)
        s.qop = e->snc_qop;
    return put_z(s.partnername, sizeof s.partnername, e->snc_partnername, "SNC partner name") &&
           put_z(s.myname, sizeof s.myname, e->snc_myname, "SNC own name") &&
           put_z(s.library, sizeof s.library, e->snc_lib, "SNC library");
}

// Must apply the same test as ext_data, so that the default gateway service gets its "s" exactly
// when the SNC part is filled.
static bool snc_on(const RFC_EXT_DATA *e)
{
    return e != nullptr && e->snc_mode == 1;
}

// The connection options of a mode other than RFC_MODE_PARAMETER.
static bool connection_options(const RFC_OPTIONS *opt, RFC_OPEN_RECORD *r)
{
    RFCIO_OPTIONS &o = r->options;
    // This first switch refuses unknown modes and returns early on null connection options, so the
    // second one can cast and read connopt without checking it again.
    switch (opt->mode) {
    case RFC_MODE_CPIC:
    case RFC_MODE_R3ONLY:
    case RFC_MODE_VERSION_3:
    case RFC_MODE_CPIC_EXT:
        // Without connection options the record keeps blanks for them.
        if (opt->connopt == nullptr)
            return true;
        break;
    default:
        ab_rfcmsgset("Mode %d not available in RfcOpen", opt->mode);
        return false;
    }
    switch (opt->mode) {
    case RFC_MODE_CPIC: {
        auto *c = (const RFC_CONNOPT_CPIC *)opt->connopt;
        // The type letter set in each case decides the partner type later: rfcPrepareConn maps 'C'
        // to '2', 'I' to '3', and keeps 'E' and 'R'.
        o.type[0] = 'C';
        return put(o.gwhost, c->gateway_host, "Gateway host") && put(o.gwserv, c->gateway_service, "Gateway service");
    }
    case RFC_MODE_R3ONLY: {
        auto *c = (const RFC_CONNOPT_R3ONLY *)opt->connopt;
        o.type[0] = 'I';
        return application_server(o, c->hostname, c->sysnr, c->gateway_host, c->gateway_service, false);
    }
    case RFC_MODE_VERSION_3: {
        auto *c = (const RFC_CONNOPT_VERSION_3 *)opt->connopt;
        o.type[0] = 'I';
        r->sapgui = c->use_sapgui;
        if (!ext_data(c->ext_data, r))
            return false;
        // This structure has no gateway of its own, so both gateway values are passed as null and
        // derived from the host and system number.
        if (c->use_load_balancing == 0)
            return application_server(o, c->hostname, c->sysnr, nullptr, nullptr, snc_on(c->ext_data));
        // With load balancing the host field carries the message server, and the system number and
        // gateway stay blank. An empty or null group becomes "PUBLIC".
        r->loadbalanced = 1;
        const char *group = c->lb_group != nullptr && c->lb_group[0] != 0 ? c->lb_group : "PUBLIC";
        return put(o.sysname, c->lb_system_name, "System name", RFC_OPEN_SYSNAME_MAX) &&
               put(o.host, c->lb_host, "Message server host") &&
               put(o.group, group, "Logon group", RFC_OPEN_GROUP_MAX);
    }
    case RFC_MODE_CPIC_EXT: {
        auto *c = (const RFC_CONNOPT_CPIC_EXT *)opt->connopt;
        o.type[0] = c->register_mode != 0 ? 'R' : 'E';
        // The program name travels in the host field, and the host it runs on in proghost, so code
        // that reads host must look at the type first.
        return put(o.gwhost, c->gateway_host, "Gateway host") &&
               put(o.gwserv, c->gateway_service, "Gateway service") &&
               put(o.proghost, c->tp_host, "Program host", RFC_OPEN_TPHOST_MAX) &&
               put(o.host, c->tp_name, "Program name") && ext_data(c->ext_data, r);
    }
    default:
        return false;
    }
}

// Cuts the " /P/..." part out of a blank-padded host field and puts it into route as a C string.
// Returns 0 also when there is nothing to move, and 1 only when the part does not fit. In "/H/gate
// /P/abc" the match is at 7, so start is 8 and end 14; "/P/abc" moves out and six blanks take its
// place.
int rfcMoveRoutePassword(char *field, size_t width, char *route, size_t size)
{
    if (width == 0 || field[0] == ' ')
        return 0;
    size_t start = 0;
    for (size_t i = 0; i + 4 <= width; i++)
        if (memcmp(field + i, " /P/", 4) == 0) {
            // The part begins after the blank, so a start that was found is at least 1 and 0 can
            // stand for "not found".
            start = i + 1;
            break;
        }
    if (start == 0)
        return 0;
    size_t end = start;
    while (end < width && field[end] != ' ' && field[end] != 0)
        end++;
    if (end - start >= size) {
        ab_rfcmsgset("Route password part longer than %u characters", (unsigned)(size - 1));
        return 1;
    }
    // Zeroing the whole buffer removes an earlier route and also supplies the terminator for the
    // bytes copied next; the length check above left room for it.
    rfcWipe(route, size);
    memcpy(route, field + start, end - start);
    memset(field + start, ' ', end - start);
    return 0;
}

static bool move_routes(RFCIO_OPTIONS &o)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr) {
        ab_rfcmsgset("No memory for the SAPGUI route");
        return false;
    }
    // Both fields need stripping because the gateway host is often a copy of the host and then
    // carries the same password part. They share one buffer, so a part found in the gateway host
    // replaces the one from the host.
    return rfcMoveRoutePassword(o.host, sizeof o.host, g->guiroute, sizeof g->guiroute) == 0 &&
           rfcMoveRoutePassword(o.gwhost, sizeof o.gwhost, g->guiroute, sizeof g->guiroute) == 0;
}

// Fills the record for either source of settings: the caller's connection options, or the
// destination file when the mode is RFC_MODE_PARAMETER. Returns 0 on success and 1 with an error
// text set. On failure the record may be partly filled, password included, so the caller still has
// to wipe it.
int rfcBuildOpenRecord(const RFC_OPTIONS *opt, const RFC_CONNECT_DATA *cd, RFC_OPEN_RECORD *r)
{
    memset(r, 0, sizeof *r);
    // The option fields must start as blanks, not zeros, since put skips a null text and leaves
    // what is there.
    memset(&r->options, ' ', sizeof r->options);
    RFCIO_OPTIONS &o = r->options;
    if (opt == nullptr) {
        ab_rfcmsgset("Missing options in RfcOpen");
        return 1;
    }
    if (!put(o.client, opt->client, "Client") || !put(o.user, opt->user, "User") ||
        !put(o.passwd, opt->password, "Password") || !put(o.lang, opt->language, "Language"))
        return 1;
    bool parameter = opt->mode == RFC_MODE_PARAMETER;
    // Trace value 68 asks for debugging alone and so does not switch the trace on, while 69 does
    // both; open_record tests the same two values. In parameter mode the caller's trace value is
    // not used here.
    if ((opt->trace != 0 && opt->trace != 68 && !parameter) || ab_RfcIsTrace(0))
        o.trace[0] = 'X';
    if (opt->mode == RFC_MODE_R3ONLY || opt->mode == RFC_MODE_VERSION_3)
        o.kind[0] = 'R';
    const char *dest = opt->destination != nullptr && opt->destination[0] != 0 ? opt->destination : nullptr;
    if (!parameter) {
        if (!put_z(r->name, sizeof r->name, dest != nullptr ? dest : "<unknown>", "Destination") ||
            !connection_options(opt, r))
            return 1;
    } else {
        // Here the destination is the key for the lookup, so it cannot be replaced by "<unknown>"
        // as in the other modes.
        if (dest == nullptr) {
            ab_rfcmsgset("No destination found in RfcOpen");
            return 1;
        }
        if (!put_z(r->name, sizeof r->name, dest, "Destination"))
            return 1;
        // Set before the file is read, because the lookup gets a pointer to this value. Anything
        // but a digit leaves it at 0.
        if (cd != nullptr && isdigit((unsigned char)cd->use_sapgui))
            r->sapgui = cd->use_sapgui - '0';
        if (get_parameter_from_file(dest, &o, &r->sapgui, 0, &r->snc) != 0)
            return 1;
        // ABAP debugging is asked for by the entry's trace character.
        if (o.trace[0] == 'E' || o.trace[0] == 'D') {
            // 'E' stands for debugging with trace and 'D' for debugging without. The letter has to
            // be replaced, as the code after this tests the field for 'X' only.
            r->debug = 1;
            o.trace[0] = o.trace[0] == 'E' ? 'X' : ' ';
        }
        // The connect string's TRACE is the application's own setting: it
        // traces the connection whatever the destination file says.
        if (cd != nullptr && cd->trace != 0 && cd->trace != '0')
            o.trace[0] = 'X';
    }
    // Done last, when the host fields have their final values from either source; earlier, a route
    // from the destination file would keep its password in the record.
    return move_routes(o) ? 0 : 1;
}

// ---- the common open ----

int rfcPrepareConn(RFC_CONN_HANDLE handle, const RFC_OPEN_RECORD *r, const RFC_CONNECT_DATA *cd)
{
    // Runs between ab_rfcopen and ab_rfccon: it needs the control block that the open created, and
    // the logon follows straight after it.
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFC_INVALID_HANDLE;
    c->role = 'C';
    c->owntype = 'E';
    memcpy(c->ownrel, "46D ", 4);
    switch (r->options.type[0]) {
    case 'C': c->ptype = '2'; break;
    case 'I': c->ptype = '3'; break;
    case 'E': c->ptype = 'E'; break;
    default: c->ptype = 'R'; break;
    }
    // Two hexadecimal digits are at most 255, so the cast loses nothing. Flags already set on the
    // connection are kept.
    c->xmlflags |= (uint8_t)r->xmlflags;
    if (r->loadbalanced)
        c->convflags |= RFC_CONV_LB;
    if (cd == nullptr)
        return RFC_OK;
    if (cd->mysapsso2[0] != 0) {
        // The bound keeps the scan inside the array even when the ticket fills it without a
        // terminator.
        size_t n = strnlen(cd->mysapsso2, sizeof cd->mysapsso2 - 1);
        auto *t = (char *)ab_rfcresize(nullptr, n + 1);
        if (t == nullptr) {
            ab_rfcmsgset("No memory for the logon ticket");
            return RFC_MEMORY_INSUFFICIENT;
        }
        memcpy(t, cd->mysapsso2, n);
        t[n] = 0;
        // The old ticket is released only once the new copy exists, so running out of memory
        // leaves the connection's ticket as it was.
        if (c->sso2 != nullptr)
            ab_rfcresize(c->sso2, 0);
        c->sso2 = t;
    }
    // The setting is a character, so it is compared with '1' and not with the number 1.
    if (cd->getsso2 == '1')
        c->hdrflags |= RFC_HDR_TICKETREQ;
    if (cd->codepage[0] != 0) {
        memset(c->codepage, 0, sizeof c->codepage);
        // A code page may fill the field completely, without a closing zero; a shorter one is
        // padded with the zeros set above.
        memcpy(c->codepage, cd->codepage, strnlen(cd->codepage, sizeof c->codepage));
    }
    return RFC_OK;
}

// A connection that failed after the engine opened it is closed; the
// handle stays until its error is fetched.
static RFC_CONN_HANDLE failed(RFC_CONN_HANDLE handle)
{
    // The handle is closed only if it still has a control block, as the failing call may have
    // given it up already. The result 0 lets callers write "return failed(h)".
    if (ab_rfccntl(handle) != nullptr)
        ab_rfcclose(handle);
    rfcClearGuiRoute();
    return 0;
}

// Carries the open from record to usable handle. The stage stays at RFC_OPEN_STAGE_OPTIONS while
// the record is built, is RFC_OPEN_STAGE_OPEN from the engine's open onwards, and becomes
// RFC_OPEN_STAGE_OK only when everything has succeeded, so a caller can tell bad settings from a
// failed connection.
static RFC_CONN_HANDLE open_record(RFC_OPTIONS *options, RFC_HOOKS *hooks, const RFC_CONNECT_DATA *cd,
                                   RFC_OPEN_RECORD *r, int *stage)
{
    if (rfcBuildOpenRecord(options, cd, r) != 0) {
        rfcClearGuiRoute();
        return 0;
    }
    // Options can be read here because rfcBuildOpenRecord has refused a null pointer. Any one
    // source is enough: the environment variable, trace value 68 or 69, or the destination entry.
    int debug = abrfc_getenv("RFC_DEBUG") != nullptr || options->trace == 68 || options->trace == 69 ||
                r->debug != 0;
    int sapgui = options->mode == RFC_MODE_VERSION_3 || options->mode == RFC_MODE_PARAMETER ? r->sapgui : 0;
    *stage = RFC_OPEN_STAGE_OPEN;
    auto n = (unsigned)strlen(r->name);
    RFC_CONN_HANDLE h = ab_rfcopen(r->name, n, 0, r->name, n, RFC_CHANNEL_EXT, &r->options, &r->snc);
    if (h == 0) {
        rfcClearGuiRoute();
        return 0;
    }
    // Switched on before the next test, so that the open call itself shows up in the trace.
    if (r->options.trace[0] == 'X')
        ab_RfcSetTrace(h, 1);
    if (ab_RfcIsTrace(h))
        TRfcOpen(options);
    if (rfcPrepareConn(h, r, cd) != RFC_OK)
        return failed(h);
    // The exit record lives in this stack frame, so the control block may point to it only while
    // ab_rfccon runs; the pointer is taken back right after that, whatever the result.
    RFC_LOGON_EXIT exit = {};
    RFC_CNTL *c = ab_rfccntl(h);
    if (hooks != nullptr) {
        exit.on = hooks->logon_on;
        exit.logon = hooks->logon;
        c->logonexit = &exit;
    }
    int rc = ab_rfccon(h, 0);
    // Fetched again, since the logon may have released the control block and the old pointer would
    // then be stale.
    c = ab_rfccntl(h);
    if (c != nullptr)
        c->logonexit = nullptr;
    if (rc != 0) {
        // A general text is set only when no error is recorded yet, so a more exact one from the
        // logon is not overwritten.
        if (ab_rfcerrcode() == 0)
            ab_rfcmsgset("The logon was refused before it was sent (%d)", rc);
        return failed(h);
    }
    c->nesting = 0;
    // The partner learns whether debugging or a SAPGUI is wanted.
    if (initRfcVersion3(h, debug, sapgui, nullptr) != RFC_OK)
        return failed(h);
    *stage = RFC_OPEN_STAGE_OK;
    return h;
}

// Hooks, connect data and stage may each be null. A failed library check also leaves the stage at
// RFC_OPEN_STAGE_OPTIONS, since nothing has been opened by then.
RFC_CONN_HANDLE rfcOpenHooked(RFC_OPTIONS *options, RFC_HOOKS *hooks, const RFC_CONNECT_DATA *cd, int *stage)
{
    int own;
    if (stage == nullptr)
        stage = &own;
    *stage = RFC_OPEN_STAGE_OPTIONS;
    RfcInit();
    if (RfcCheckVersionsOfUsedLibs() != 0)
        return 0;
    auto *r = (RFC_OPEN_RECORD *)rfcSecretAlloc(sizeof(RFC_OPEN_RECORD));
    if (r == nullptr) {
        ab_rfcmsgset("No memory for the open");
        return 0;
    }
    RFC_CONN_HANDLE h = open_record(options, hooks, cd, r, stage);
    // Reached for every outcome of open_record, so the password in the record is wiped after a
    // failed open as well.
    rfcSecretFree(r, sizeof *r);
    return h;
}

// The plain form: no logon exit, no ticket or code page from a connect string, and no stage
// reported.
RFC_CONN_HANDLE RfcOpen(RFC_OPTIONS *options)
{
    return rfcOpenHooked(options, nullptr, nullptr, nullptr);
}

RFC_CONN_HANDLE RfcOpenExt(const char *destination, int mode, const char *hostname, int sysnr,
                           const char *gateway_host, const char *gateway_service, const char *client,
                           const char *user, const char *password, const char *language, int trace)
{
    RFC_OPTIONS o = {destination, mode, nullptr, client, user, password, language, trace};
    const char *host = absent(hostname) ? nullptr : hostname;
    const char *gwhost = absent(gateway_host) ? nullptr : gateway_host;
    const char *gwserv = absent(gateway_service) ? nullptr : gateway_service;
    RFC_CONNOPT_CPIC cpic = {gwhost, gwserv};
    RFC_CONNOPT_R3ONLY r3 = {host, sysnr, gwhost, gwserv};
    // Both gateway values are needed for a CPIC open. If one is absent and a host is given, the
    // call turns into an application server open; with neither, connopt stays null and the record
    // keeps its blanks.
    if (mode == RFC_MODE_CPIC && gwhost != nullptr && gwserv != nullptr) {
        o.connopt = &cpic;
    } else if (host != nullptr) {
        o.connopt = &r3;
        // The record is an application server's: read as such in every mode
        // that reads one.
        if (mode != RFC_MODE_PARAMETER)
            o.mode = RFC_MODE_R3ONLY;
    }
    return RfcOpen(&o);
}

RFC_CONN_HANDLE RfcOpenExtV3(const char *destination, int mode, const char *hostname, int sysnr,
                             const char *gateway_host, const char *gateway_service, const char *client,
                             const char *user, const char *password, const char *language, int trace,
                             int use_load_balancing, const char *lb_host, const char *lb_system_name,
                             const char *lb_group, int use_sapgui)
{
    // Modes other than CPIC and parameter are all opened as version 3, the only structure here
    // with load balancing and SAPGUI settings.
    if (mode != RFC_MODE_CPIC && mode != RFC_MODE_PARAMETER)
        mode = RFC_MODE_VERSION_3;
    // Maps the small trace numbers to the values tested later: 2 becomes 68, debugging alone, and
    // 3 becomes 69, debugging with trace; 1 stays a plain trace.
    if (trace == 2)
        trace = 68;
    else if (trace == 3)
        trace = 69;
    RFC_OPTIONS o = {destination, mode, nullptr, client, user, password, language, trace};
    const char *gwhost = absent(gateway_host) ? nullptr : gateway_host;
    const char *gwserv = absent(gateway_service) ? nullptr : gateway_service;
    RFC_CONNOPT_CPIC cpic = {gwhost, gwserv};
    RFC_CONNOPT_VERSION_3 v3 = {absent(hostname) ? nullptr : hostname, sysnr, use_load_balancing, lb_host,
                                lb_system_name, lb_group, use_sapgui, nullptr};
    if (mode == RFC_MODE_CPIC) {
        if (gwhost != nullptr && gwserv != nullptr)
            o.connopt = &cpic;
    } else {
        // Set for parameter mode too, where it has no effect because rfcBuildOpenRecord does not
        // read connection options in that mode.
        o.connopt = &v3;
    }
    return RfcOpen(&o);
}

// ---- argument vectors ----

// The value of option word w: the rest of the word, or the next word (which
// is then used up); null when there is none.
static const char *option_value(char **argv, int *i)
{
    // "-hsrv" gives "srv" at once; "-h" followed by "srv" gives the same and moves the caller's
    // index on, so the value is not scanned as a word of its own.
    const char *w = argv[*i];
    if (w[2] != 0)
        return w + 2;
    if (argv[*i + 1] == nullptr)
        return nullptr;
    (*i)++;
    return argv[*i];
}

// Takes the options it knows out of argv, closing the gaps in place, and keeps the rest for the
// caller. The values are pointers into the argument strings and not copies, so those strings must
// outlive the options. Each of the three connection structures may be null.
int RfcConnArgv3(char **argv, RFC_OPTIONS *options, RFC_CONNOPT_CPIC *cpic, RFC_CONNOPT_R3ONLY *r3,
                 RFC_CONNOPT_VERSION_3 *version3)
{
    if (options == nullptr)
        return RFC_OK;
    // Client, user, password and language are not reset, so what the caller put there holds unless
    // the vector names them.
    options->destination = nullptr;
    options->mode = RFC_MODE_R3ONLY;
    options->connopt = r3;
    options->trace = 0;
    if (version3 != nullptr)
        version3->use_sapgui = 0;
    if (argv == nullptr)
        return RFC_OK;
    bool balanced = false;
    const char *h = nullptr, *s = nullptr, *g = nullptr;
    int kept = 0;
    for (int i = 0; argv[i] != nullptr; i++) {
        char *w = argv[i];
        // Ordinary words, a lone "-" and the program name stay. The write index never passes the
        // read index, so no unread word is overwritten.
        if (w[0] != '-' || w[1] == 0) {
            argv[kept++] = w;
            continue;
        }
        // Whole words come before the single letters: otherwise "-debug" would be read as -d with
        // the value "ebug", and "-gui" as -g with "ui".
        if (strcmp(w, "-balanced") == 0) {
            balanced = true;
            options->mode = RFC_MODE_VERSION_3;
            continue;
        }
        if (strcmp(w, "-debug") == 0) {
            options->trace = 68;
            continue;
        }
        if (strcmp(w, "-gui") == 0) {
            if (version3 != nullptr)
                version3->use_sapgui = 1;
            options->mode = RFC_MODE_VERSION_3;
            continue;
        }
        char o = w[1];
        if (o == '2' && w[2] == 0) {
            options->mode = RFC_MODE_CPIC;
            options->connopt = cpic;
            continue;
        }
        if (o == '3' && w[2] == 0) {
            options->mode = RFC_MODE_R3ONLY;
            options->connopt = r3;
            continue;
        }
        if (o == 't' && w[2] == 0) {
            options->trace = 1;
            continue;
        }
        // The letter cannot be zero here, since a lone "-" was kept above; strchr would report a
        // match for a zero byte.
        if (strchr("cdghlpsux", o) == nullptr) {
            argv[kept++] = w;
            continue;
        }
        const char *v = option_value(argv, &i);
        if (v == nullptr)
            break;  // a last word without its value ends the scan
        switch (o) {
        case 'c': options->client = v; break;
        case 'd': options->destination = v; break;
        case 'l': options->language = v; break;
        case 'p': options->password = v; break;
        case 'u': options->user = v; break;
        // These three are only noted during the scan, because their meaning depends on
        // "-balanced", which may come later: g is a gateway host or a logon group, s a system
        // number or a system name.
        case 'g': g = v; break;
        case 'h': h = v; break;
        case 's': s = v; break;
        case 'x':
            if (r3 != nullptr)
                r3->gateway_service = v;
            if (cpic != nullptr)
                cpic->gateway_service = v;
            break;
        default: break;
        }
    }
    argv[kept] = nullptr;
    if (balanced) {
        if (version3 != nullptr) {
            version3->use_load_balancing = 1;
            version3->lb_host = h;
            version3->lb_system_name = s;
            version3->lb_group = g;
        }
    } else {
        // The number is stored only when -s was given, so a default set by the caller survives. A
        // text that does not start with a number counts as 0.
        int nr = s != nullptr ? atoi(s) : 0;
        if (h != nullptr) {
            if (r3 != nullptr)
                r3->hostname = h;
            if (version3 != nullptr)
                version3->hostname = h;
        }
        if (s != nullptr) {
            if (r3 != nullptr)
                r3->sysnr = nr;
            if (version3 != nullptr)
                version3->sysnr = nr;
        }
        if (g != nullptr) {
            if (r3 != nullptr)
                r3->gateway_host = g;
            if (cpic != nullptr)
                cpic->gateway_host = g;
        }
    }
    // Settled after the scan, when the final mode is known; the mode words may come in any order
    // and the last one wins.
    if (options->mode == RFC_MODE_VERSION_3)
        options->connopt = version3;
    if (options->destination == nullptr)
        options->destination = "<unknown>";
    return RFC_OK;
}

int RfcConnArgv(char **argv, RFC_OPTIONS *options, RFC_CONNOPT_CPIC *cpic, RFC_CONNOPT_R3ONLY *r3)
{
    // One record for the process, as the library serves one thread.
    static RFC_CONNOPT_VERSION_3 version3;
    if (ab_rfcthrglob() == nullptr)
        return RFC_MEMORY_INSUFFICIENT;
    // Cleared on each call so that no earlier setting leaks in. Options filled by a previous call
    // may point to this same record and then change with it.
    memset(&version3, 0, sizeof version3);
    return RfcConnArgv3(argv, options, cpic, r3, &version3);
}

// Vectors that RfcFileArgv built stay for the process; they are kept
// reachable here.
struct ArgBlock {
    // Heads a single allocation: this link, then the pointer array, then the text the pointers
    // refer to. One free releases all three.
    ArgBlock *older;
};
static ArgBlock *arg_blocks;

// Ends the life of each vector RfcFileArgv has built, so no argv or option value taken from one
// may be used afterwards.
void rfcFileArgvFree(void)
{
    while (arg_blocks != nullptr) {
        ArgBlock *b = arg_blocks;
        arg_blocks = b->older;
        free(b);
    }
}

static const size_t ARGFILE_LINE_MAX = 65536;

// The words of the first line of `path` (blanks and newlines part them) as
// one allocation: 0 words, 1 failure.
static int read_words(const char *path, char **text, size_t *length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat st;
    // Checked on the open descriptor, so the answer is about the very file that is read.
    // Directories, pipes and devices are refused, as their size says nothing about their content.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 1;
    }
    size_t want = (size_t)st.st_size < ARGFILE_LINE_MAX ? (size_t)st.st_size : ARGFILE_LINE_MAX;
    char *buf = (char *)malloc(want + 1);
    if (buf == nullptr) {
        close(fd);
        return 1;
    }
    size_t got = 0;
    // One read may bring less than asked for, or be interrupted by a signal, so it repeats until
    // the wanted bytes are in. An end of file or an error stops it with what has arrived.
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = 0;
    char *nl = (char *)memchr(buf, '\n', got);
    // A line of exactly 65536 bytes that ends with the file is still accepted; only a longer file
    // with no newline in that part fails.
    if (nl == nullptr && (size_t)st.st_size > ARGFILE_LINE_MAX) {
        free(buf);  // a first line longer than any command line
        return 1;
    }
    if (nl != nullptr)
        got = (size_t)(nl - buf);
    // Words are C strings: a zero byte ends the line.
    got = strnlen(buf, got);
    buf[got] = 0;
    *text = buf;
    *length = got;
    return 0;
}

// Writes the arguments after the first, without a password option.
static int write_words(const char *path, int argc, char **argv)
{
    FILE *f = fopen(path, "we");
    if (f == nullptr)
        return 1;
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *w = argv[i];
        // Both forms are left out, "-psecret" as one word and "-p secret" as two, so the password
        // does not reach the file.
        if (w[0] == '-' && w[1] == 'p') {
            if (w[2] == 0 && i + 1 < argc)
                i++;  // its value, in the next word
            continue;
        }
        fprintf(f, "%s ", w);
    }
    // Buffered output may fail only when it is flushed, so the result of fclose decides whether
    // the file was written.
    return fclose(f) == 0 ? 0 : 1;
}

// Takes "-i" and "-o" out of the vector, merges in the words of the input file, then writes the
// result to the output file. Returns 1 on failure. Without an input file the caller's array is
// changed in place; with one, *argv is replaced by a block that this module owns.
int RfcFileArgv(int *argc, char ***argv)
{
    if (argc == nullptr || argv == nullptr || *argv == nullptr)
        return 1;
    char **v = *argv;
    int n = *argc;
    const char *in = nullptr, *out = nullptr;
    int kept = 0;
    for (int i = 0; i < n && v[i] != nullptr; i++) {
        char *w = v[i];
        if (w[0] == '-' && (w[1] == 'i' || w[1] == 'o')) {
            // The value is the rest of the word, or the next word unless that begins with '-'. If
            // neither fits, it stays null and no file is read or written for that option.
            const char *value = nullptr;
            if (w[2] != 0)
                value = w + 2;
            else if (i + 1 < n && v[i + 1] != nullptr && v[i + 1][0] != '-')
                value = v[++i];
            if (w[1] == 'i')
                in = value;
            else
                out = value;
            continue;
        }
        v[kept++] = w;
    }
    // Only written when words were removed; otherwise the slot would lie past the count the caller
    // gave.
    if (kept < n)
        v[kept] = nullptr;
    *argc = kept;
    if (in != nullptr) {
        char *text;
        size_t length;
        if (read_words(in, &text, &length) != 0)
            return 1;
        // A word starts at a non-blank that is first or follows a blank, so "-h a  -s 00" counts 4
        // and the double blank adds nothing.
        size_t words = 0;
        for (size_t i = 0; i < length; i++)
            if (text[i] != ' ' && (i == 0 || text[i - 1] == ' '))
                words++;
        // The last slot is for the closing null: 2 kept words and 4 from the file need 7.
        size_t total = (size_t)kept + words + 1;
        size_t bytes = sizeof(ArgBlock) + total * sizeof(char *) + length + 1;
        auto *block = (ArgBlock *)malloc(bytes);
        if (block == nullptr) {
            free(text);
            return 1;
        }
        // The pointers come straight after the header, where they are aligned; the text needs no
        // alignment and goes last.
        auto **nv = (char **)(block + 1);
        char *copy = (char *)(nv + total);
        memcpy(copy, text, length + 1);
        free(text);
        int k = 0;
        if (kept > 0)
            nv[k++] = v[0];
        for (size_t i = 0; i < length; i++) {
            // Blanks turn into terminators as the loop passes them, so a word start is recognised
            // by the zero before it.
            if (copy[i] == ' ') {
                copy[i] = 0;
                continue;
            }
            if (i == 0 || copy[i - 1] == 0)
                nv[k++] = copy + i;
        }
        // The file's words come after the program name and before the caller's own, so in
        // RfcConnArgv3, where a later option overwrites an earlier one, the command line wins over
        // the file.
        for (int i = 1; i < kept; i++)
            nv[k++] = v[i];
        nv[k] = nullptr;
        block->older = arg_blocks;
        arg_blocks = block;
        *argv = nv;
        *argc = k;
        // The output step below must see the merged vector, not the one passed in.
        v = nv;
        kept = k;
    }
    if (out != nullptr && write_words(out, kept, v) != 0)
        return 1;
    return 0;
}

// ---- load-balanced logon ----

static RFC_CONN_HANDLE connect_record(const char *system_name, const char *message_server, const char *group,
                                      const char *client, const char *user, const char *password,
                                      const char *language, int trace, char *application_server,
                                      int *system_number, RFCIO_OPTIONS &o)
{
    // As in rfcBuildOpenRecord, fields that put skips must already be blank.
    memset(&o, ' ', sizeof o);
    if (!put(o.client, client, "Client") || !put(o.user, user, "User") || !put(o.passwd, password, "Password") ||
        !put(o.lang, language, "Language") ||
        !put(o.sysname, system_name, "System name", RFC_OPEN_SYSNAME_MAX) ||
        !put(o.host, message_server, "Message server host") ||
        !put(o.group, group != nullptr && group[0] != 0 ? group : "PUBLIC", "Logon group", RFC_OPEN_GROUP_MAX))
        return 0;
    if (trace != 0 || ab_RfcIsTrace(0))
        o.trace[0] = 'X';
    o.kind[0] = 'R';
    o.type[0] = 'I';
    if (!move_routes(o))
        return 0;
    // No destination is involved, so a fixed name stands in for it, 8 being its length, and no SNC
    // data is passed.
    RFC_CONN_HANDLE h = ab_rfcopen("LOAD_BLC", 8, 0, "LOAD_BLC", 8, RFC_CHANNEL_EXT, &o, nullptr);
    if (h == 0) {
        rfcClearGuiRoute();
        return 0;
    }
    // Host and system number are taken from the record as the open leaves it, which is why this
    // follows ab_rfcopen. The host ends at the first blank or zero; a full field is copied whole,
    // so the caller's buffer needs one byte more for the terminator.
    if (application_server != nullptr) {
        size_t n = 0;
        while (n < sizeof o.host && o.host[n] != ' ' && o.host[n] != 0)
            n++;
        memcpy(application_server, o.host, n);
        application_server[n] = 0;
    }
    // '0' and '7' give 7. Unless both are digits, the value stays at the 0 that RfcConnect stored.
    if (system_number != nullptr && isdigit((unsigned char)o.sysnr[0]) && isdigit((unsigned char)o.sysnr[1]))
        *system_number = (o.sysnr[0] - '0') * 10 + (o.sysnr[1] - '0');
    if (o.trace[0] == 'X')
        ab_RfcSetTrace(h, 1);
    if (ab_RfcIsTrace(h))
        TRfcConnect(system_name, message_server, group, client, user, password, language, trace,
                    application_server, system_number != nullptr ? *system_number : 0);
    RFC_CNTL *c = ab_rfccntl(h);
    // The same values rfcPrepareConn sets for a load-balanced record of type 'I', written directly
    // because there is no connect data to apply.
    c->role = 'C';
    c->owntype = 'E';
    c->ptype = '3';
    memcpy(c->ownrel, "46D ", 4);
    c->convflags |= RFC_CONV_LB;
    if (ab_rfccon(h, 0) != 0) {
        if (ab_rfcerrcode() == 0)
            ab_rfcmsgset("The logon was refused before it was sent");
        return failed(h);
    }
    c->nesting = 0;
    return h;
}

RFC_CONN_HANDLE RfcConnect(const char *system_name, const char *message_server, const char *group,
                           const char *client, const char *user, const char *password, const char *language,
                           int trace, char *application_server, int *system_number)
{
    RfcInit();
    if (RfcCheckVersionsOfUsedLibs() != 0)
        return 0;
    // The caller's buffer must hold RFC_OPEN_HOST_MAX + 1 bytes, as all of them are cleared. Both
    // results are reset before the open, so a failure does not leave old values in them.
    if (application_server != nullptr)
        memset(application_server, 0, RFC_OPEN_HOST_MAX + 1);
    if (system_number != nullptr)
        *system_number = 0;
    auto *o = (RFCIO_OPTIONS *)rfcSecretAlloc(sizeof(RFCIO_OPTIONS));
    if (o == nullptr) {
        ab_rfcmsgset("No memory for the open");
        return 0;
    }
    RFC_CONN_HANDLE h = connect_record(system_name, message_server, group, client, user, password, language,
                                       trace, application_server, system_number, *o);
    // Wipes the password with the record, whether or not the logon succeeded.
    rfcSecretFree(o, sizeof *o);
    return h;
}
