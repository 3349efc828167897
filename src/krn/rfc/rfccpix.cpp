// CPI-C channel driver for clients and started servers (see rfccpix.h).
#include "rfccpix.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abcnvchr.h"
#include "abrfclog.h"
#include "abrfctrc.h"
#include "cpicappc.h"
#include "cpic.h"
#include "cpicdata.h"
#include "gwtools.h"
#include "ni.h"
#include "rfclb.h"
#include "rfcreg.h"

// Carries an RFC connection over one CPI-C conversation whose ID, state bits and last return codes
// sit in the connection's RFC_CPIX_AREA. Opening optionally picks a server by load balancing,
// hands a logon block or header to the driver, then initialises and allocates the conversation; a
// started server accepts one instead and strips the partner's logon data from its first receive.
// Reads, writes and flushes first look at the two closed bits, and a failed CPI-C call sets one of
// them so that later calls stop early. Error texts must be fetched before the next CPI-C call.
// ab_rfccpix_channels enters the functions in the driver table.
#define MODULE "rfccpix"

// Place numbers of the errors recorded here.
enum {
    // The values follow from the position, so a new place belongs at the end: one inserted in the
    // middle would shift the numbers that the later errors report.
    P_OPEN_LB = 1,
    P_OPEN_HDR,
    P_OPEN_ALLOC,
    P_INIT,
    P_INIT_PLN,
    P_SECU,
    P_ACCEPT,
    P_READ_CLOSED,
    P_READ_RCV,
    P_READ_DEALLOC,
    P_READ_LOGON,
    P_READ_EMPTY,
    P_WRITE_CLOSED,
    P_WRITE_SEND,
    P_RFLUSH,
    P_RFLUSH_DEALLOC,
    P_CANCEL,
    P_SNC_MODE,
    P_SNC_NAME,
    P_SNC_KEY,
    P_OPEN_ROUTE,
    P_FLUSH,
};

// In this driver only the load-balanced branch of ab_coxopen asks for this flag, and it sets the
// flag itself when nobody has done so before.
static int cpix_initialised;
// One value for the whole process. A change reaches a conversation when cox_timeout next runs for
// it, which happens at open and accept; a conversation already set up keeps what it was given.
static int cpix_timeout;  // seconds; 0: CPI-C's thread-wide setting

// These are compared with received bytes before any code page conversion, so they are kept as byte
// values and not as character literals.
static const unsigned char EBC_CONNCPIC[8] = {0xC3, 0xD6, 0xD5, 0xD5, 0xC3, 0xD7, 0xC9, 0xC3};
static const unsigned char EBC_TRACE[5] = {0xE3, 0xD9, 0xC1, 0xC3, 0xC5};
static const unsigned char EBC_FREE[4] = {0xC6, 0xD9, 0xC5, 0xC5};
// An area's errtext keeps a bare pointer to these texts, so they need static storage: ab_coxerror
// reads them long after the failing call has returned.
static const char TEXT_NO_LOGIN[] = "no login data received";
static const char TEXT_NO_DATA[] = "no data received";
static const char TEXT_CLOSED[] = "connection closed";

static RFC_CONN_HANDLE area_handle(void *area)
{
    return ab_rfchandle(area);
}

static RFC_CNTL *area_cntl(void *area)
{
    return ab_rfccntl(ab_rfchandle(area));
}

// The result is 1 whatever the code, so a caller can record and leave in one statement. No message
// text is set here; a caller that has one sets it beforehand.
static int fail(void *area, int code, int place)
{
    ab_rfcseterr(area_handle(area), code, MODULE, place);
    return 1;
}

// A blank-padded field without its trailing blanks, terminated.
static void field(char *out, size_t size, const char *in, size_t width)
{
    size_t n = width;
    // Scanning from the right keeps inner blanks, and zero padding counts as blank: "A B " of
    // width 4 becomes "A B". A field of nothing but padding becomes the empty string, which
    // callers test for with out[0].
    while (n > 0 && (in[n - 1] == ' ' || in[n - 1] == 0))
        n--;
    // One byte is reserved for the terminator, so a longer value is cut. Callers that must keep
    // the full value pass a buffer of the field's width plus one. The size must be at least 1, or
    // the subtraction would wrap.
    if (n >= size)
        n = size - 1;
    memcpy(out, in, n);
    out[n] = 0;
}

static bool blank(const char *in, size_t width)
{
    for (size_t i = 0; i < width; i++)
        if (in[i] != ' ' && in[i] != 0)
            return false;
    return true;
}

// The CPI-C layer's error text, or null when it recorded none.
static const char *cpic_text(void)
{
    return ErrIsAInfo() ? SAP_CMPERR() : nullptr;
}

// ---- texts of failures ----

// The message of a failed CPI-C call; `traced` also writes it to the RFC
// trace.
static void cpic_error(const char *call, bool traced)
{
    ab_rfcmsgclear();
    const char *t = cpic_text();
    // Both setters take the same format, so the traced and the untraced message cannot drift
    // apart.
    void (*set)(const char *, ...) = traced ? ab_rfcmsgset : ab_rfcmsgset_notrc;
    if (t != nullptr)
        set("CPIC-CALL: '%s'\n%.*s", call, 477, t);
    else
        set("CPIC-CALL: '%s'\nNo specific info available", call);
}

// The text comes from the error state CPI-C holds at this moment, so this has to run before a
// following call such as STDEAL can replace it.
void get_cpic_error(const char *call)
{
    cpic_error(call, true);
}

void get_cpic_error_notrc(const char *call)
{
    cpic_error(call, false);
}

// Reads the SAP error number of the most recent CPI-C failure and sorts it into busy or system
// error: 679 gives RFCIO_ERROR_BUSY, while 0, left standing when no number is delivered, gives
// RFCIO_ERROR_SYSERROR. Like the error text it must be read before the conversation is released,
// and the open paths therefore save it first.
int cpixRfcErrorCode(void)
{
    int sap = 0;
    SAP_CMERRNO(&sap);
    switch (sap) {
    case 222:
    case 230:
    case 245:
    case 450:
    case 633:
    case 679:
        return RFCIO_ERROR_BUSY;
    default:
        return RFCIO_ERROR_SYSERROR;
    }
}

void ab_rfccpix_error(const char *call, RFC_LAST_ERROR_EX *record)
{
    char msg[513];
    const char *t = cpic_text();
    snprintf(msg, sizeof msg, "%s", t != nullptr ? t : "No specific info available");
    // The record is optional. Without one the failure is still reported through the message text;
    // with one, clearing it first leaves no remains of an earlier error in its other fields.
    if (record != nullptr) {
        memset(record, 0, sizeof *record);
        record->group = RFC_ERROR_COMMUNICATION;
        snprintf(record->key, sizeof record->key, "%s", "RFC_ERROR_COMMUNICATION");
        snprintf(record->message, sizeof record->message, "%s", msg);
    }
    ab_rfcmsgset("CPIC-CALL: '%s'\n%s", call, msg);
}

// Appends a formatted text to a fixed buffer, never past its end.
static void append(char *buf, size_t size, const char *fmt, const char *value)
{
    // The fill level is measured anew on each call, so appends can simply be chained. A full
    // buffer is left as it is, and a value that fits only in part is cut. The format must take
    // exactly one string.
    size_t n = strnlen(buf, size);
    if (n + 1 < size)
        snprintf(buf + n, size - n, fmt, value);
}

// Appends a blank-padded field of the option record when it is not blank;
// host fields lose the passwords of a router route.
static void append_field(char *buf, size_t size, const char *fmt, const char *in, size_t width, bool route)
{
    // Leaving here drops the label together with the value, so the message shows no "NAME="
    // without content.
    if (blank(in, width))
        return;
    char v[128], m[128];
    field(v, sizeof v, in, width);
    if (route) {
        rfc_maskroute(v, m, sizeof m);
        append(buf, size, fmt, m);
    } else {
        append(buf, size, fmt, v);
    }
}

// The newline is written in either case. The CPI-C text is left out where the failure did not come
// from a CPI-C call, because whatever the layer then holds would not explain it.
static void append_cpic(char *buf, size_t size, bool withText)
{
    append(buf, size, "%s", "\n");
    if (!withText)
        return;
    const char *t = cpic_text();
    append(buf, size, "%s", t != nullptr ? t : "No specific info available");
}

// Builds the message of a failed connect in a local buffer and sets it in one go. The options may
// be null, as cox_r2_secu does; the text then has only the destination and the CPI-C error. Call
// it before STDEAL, since it reads the CPI-C text.
void get_cn_info(const char *text, const char *dest, const RFCIO_OPTIONS *o)
{
    ab_rfcmsgclear();
    char buf[1024];
    snprintf(buf, sizeof buf, "%s\nConnect_PM  ", text);
    if (dest != nullptr && dest[0] != 0 && dest[0] != ' ' && dest[0] != '<')
        append(buf, sizeof buf, "DEST=%s, ", dest);
    if (o != nullptr) {
        append_field(buf, sizeof buf, "GWHOST=%s", o->gwhost, sizeof o->gwhost, true);
        append_field(buf, sizeof buf, ", GWSERV=%s", o->gwserv, sizeof o->gwserv, false);
        if (o->type[0] == 'I') {
            append_field(buf, sizeof buf, ", ASHOST=%s", o->host, sizeof o->host, true);
            if (!blank(o->sysnr, sizeof o->sysnr)) {
                // The system number is two characters without a terminator, so it is copied into a
                // string of its own before it meets "%s".
                char nr[3] = {o->sysnr[0], o->sysnr[1], 0};
                append(buf, sizeof buf, ", SYSNR=%s", nr);
            }
        } else if (o->type[0] == 'E') {
            // For type 'E' the fields change roles: the machine is in proghost and the program in
            // host. Route masking therefore goes with proghost here, not with host.
            append_field(buf, sizeof buf, ", TPHOST=%s", o->proghost, sizeof o->proghost, true);
            append_field(buf, sizeof buf, ", TPNAME=%s", o->host, sizeof o->host, false);
        } else {
            append_field(buf, sizeof buf, ", TPNAME=%s", o->host, sizeof o->host, false);
        }
    }
    append_cpic(buf, sizeof buf, true);
    // The text goes through "%s" because names and CPI-C texts may contain percent signs, which
    // must not be read as format directives.
    ab_rfcmsgset("%s", buf);
}

// Takes o->host as the message server. That holds only while no selection has succeeded, because a
// successful one puts the chosen server's address into the same field.
void get_lb_info(const char *text, const RFCIO_OPTIONS *o, int withCpic)
{
    ab_rfcmsgclear();
    char buf[1024];
    snprintf(buf, sizeof buf, "%s\nConnect_PM  ", text);
    append_field(buf, sizeof buf, "MSHOST=%s", o->host, sizeof o->host, true);
    append_field(buf, sizeof buf, ", R3NAME=%s", o->sysname, sizeof o->sysname, false);
    append_field(buf, sizeof buf, ", GROUP=%s", o->group, sizeof o->group, false);
    append_cpic(buf, sizeof buf, withCpic != 0);
    ab_rfcmsgset("%s", buf);
}

// ---- host services ----

void ab_rfccpix_init(void)
{
    cpix_initialised = 1;
}

void ab_rfccpix_exit(void)
{
    cpix_initialised = 0;
}

int ab_rfccpix_isinit(void)
{
    return cpix_initialised;
}

void ab_rfccpix_set_timeout(int seconds)
{
    // Negative values fold into 0, so cox_timeout has one value that means "leave the
    // conversation's time-out alone".
    cpix_timeout = seconds > 0 ? seconds : 0;
}

int ab_rfccpix_timeout(void)
{
    return cpix_timeout;
}

void cox_timeout(void *area)
{
    if (cpix_timeout <= 0)
        return;
    CM_RETURN_CODE rc = CM_OK;
    // CPI-C takes milliseconds: 30 seconds are passed as 30000. The conversation ID must exist
    // already, so this runs after the initialise or accept call.
    SAP_CMTIMEOUT2(cpix_area(area)->convid, (long)cpix_timeout * 1000, &rc);
}

// Each path returns 0, a null buffer included, so a caller can recognise a failed lookup only by
// the text "localhost".
int ab_rfcmyhost(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    char name[256];
    if (NiMyHostName(name, (int)sizeof name) != NI_OK)
        snprintf(name, sizeof name, "%s", "localhost");
    // The whole buffer is zeroed, not just the byte after the name, so a caller that copies it as
    // a fixed-width field gets zero padding.
    memset(buffer, 0, size);
    size_t n = strnlen(name, sizeof name);
    if (n >= size)
        n = size - 1;  // always terminated
    memcpy(buffer, name, n);
    return 0;
}

void ab_rfcmyip(unsigned char address[4])
{
    char name[256];
    if (NiMyHostName(name, (int)sizeof name) != NI_OK)
        snprintf(name, sizeof name, "%s", "localhost");
    NI_HOSTADR a;
    if (NiHostToAddr(name, &a) == NI_OK) {
        memcpy(address, a.addr, 4);
        return;
    }
    address[0] = 127;
    address[1] = address[2] = 0;
    address[3] = 1;
}

void ab_rfcGetIpAddrFromIOCNTL(RFC_CNTL *cntl, char *text, size_t size)
{
    if (text == nullptr || size == 0)
        return;
    text[0] = 0;
    if (cntl == nullptr)
        return;
    const unsigned char *a = cpix_area(cntl->area)->lbaddr;
    snprintf(text, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

// ---- services, routes and hosts ----

int cox_gwserv(const char *service, char *out, size_t size)
{
    char v[64];
    // The length test makes characters 5 and 6 readable and index 7 at worst the terminator.
    // "sapgw00" becomes "3300" and "sapgw00s" becomes "4800"; other names and plain port numbers
    // pass unchanged.
    if (strncmp(service, "sapgw", 5) == 0 && strlen(service) >= 7) {
        bool secure = service[7] == 's';
        snprintf(v, sizeof v, "%s%c%c", secure ? "48" : "33", service[5], service[6]);
        service = v;
    }
    // A result that does not fit is refused rather than cut, because a shortened port would be a
    // different one. The output is then left untouched.
    if (strlen(service) >= size)
        return 1;
    snprintf(out, size, "%s", service);
    return 0;
}

// Reduces a router route in place to its last host: "/H/r1/S/3299/H/gw1/S/3300" becomes "gw1". A
// string without "/H/" stays as it is.
void cut_router(char *route)
{
    char *h = nullptr;
    for (char *p = strstr(route, "/H/"); p != nullptr; p = strstr(p + 1, "/H/"))
        h = p;
    if (h == nullptr)
        return;
    h += 3;
    size_t n = strcspn(h, "/");
    // Source and target overlap, hence memmove. The result is shorter than the route, so the
    // caller's buffer is large enough.
    memmove(route, h, n);
    route[n] = 0;
}

// Rewrites the host field to name the selected server, keeping the gateway's router route around
// it: gateway "/H/r1/H/gw1/S/3300" with server "app1" gives "/H/r1/H/app1/S/3300". Without a route
// it is just the server's name. The record is written only at the end, so a return of 1 leaves it
// unchanged.
int cox_lb_host(RFCIO_OPTIONS *o)
{
    char server[sizeof o->proghost + 1], gw[sizeof o->gwhost + 1];
    field(server, sizeof server, o->proghost, sizeof o->proghost);
    field(gw, sizeof gw, o->gwhost, sizeof o->gwhost);
    // A favourite whose server the message server did not list has no name:
    // the host field keeps the address the selection put there, rather than
    // becoming blank.
    if (server[0] == 0)
        return 0;
    char host[sizeof o->host + 1];
    if (gw[0] != '/') {
        snprintf(host, sizeof host, "%s", server);
    } else {
        char *last = nullptr;
        for (char *p = strstr(gw, "/H/"); p != nullptr; p = strstr(p + 1, "/H/"))
            last = p;
        if (last == nullptr)
            return 1;
        char *after = last + 3;
        const char *rest = strchr(after, '/');
        size_t prefix = (size_t)(after - gw);
        // In the example above the prefix "/H/r1/H/" counts 8, the server 4 and the rest "/S/3300"
        // 7, together 19. The field is blank-padded without a terminator, so a length equal to its
        // size still fits.
        size_t need = prefix + strlen(server) + (rest != nullptr ? strlen(rest) : 0);
        if (need > sizeof o->host)
            return 1;  // a cut route would lead elsewhere
        memcpy(host, gw, prefix);
        snprintf(host + prefix, sizeof host - prefix, "%s%s", server, rest != nullptr ? rest : "");
    }
    memset(o->host, ' ', sizeof o->host);
    memcpy(o->host, host, strlen(host));
    return 0;
}

// ---- logon block and communication header ----

static void put(unsigned char *block, size_t at, const char *text, size_t width)
{
    memcpy(block + at, text, width);
}

// Lays the logon data out in fixed columns as characters and converts the whole block in one last
// step. The columns are a contract with cox_receive, which looks for the name at 0 and the trace
// word at 45, so neither may move alone.
void cox_r2_logon(const RFCIO_OPTIONS *o, unsigned char block[CPIX_R2LOGON_LN])
{
    // Fills every column with blanks first, so the password columns 27 to 34 are blank for the
    // types that send none.
    memset(block, ' ', CPIX_R2LOGON_LN);
    put(block, 0, "CONNCPIC1   ", 12);
    put(block, 12, o->client, 3);
    put(block, 15, o->user, 12);
    // Only an R/2 system checks a password here; an external program
    // reached this way has no business reading one.
    if (o->type[0] == 'C')
        put(block, 27, o->passwd, 8);
    block[35] = (unsigned char)o->lang[0];
    put(block, 36, " %RFCCALL", 9);
    memset(block + 45, '%', 30);
    // Must follow the fill with '%', which covers columns 45 to 74; the trace word replaces just
    // the first five of them.
    if (o->trace[0] == 'X')
        put(block, 45, "TRACE", 5);
    ab_toebcdic(block, CPIX_R2LOGON_LN);
}

void cox_r3_header(const RFCIO_OPTIONS *o, unsigned char header[CPIX_R3HDR_LN])
{
    header[0] = 0xD9;
    header[1] = 0xC6;
    header[2] = 0xC3;
    // Fills bytes 3 to 11. A trace request then overwrites the last of these, so the order
    // matters. The bytes are already in their final form and get no conversion.
    memset(header + 3, 0xF0, 9);
    if (o->trace[0] == 'X')
        header[11] = 0xE3;
}

// ---- open ----

int cox_r2_secu(void *area, const char *user, size_t userlen, const char *password, size_t passwordlen)
{
    // A value that starts with '0' turns the security calls off and counts as success, so the open
    // goes on without them.
    const char *env = abrfc_getenv("RFC_R2SECU");
    if (env != nullptr && env[0] == '0')
        return 0;
    RFC_CPIX_AREA *a = cpix_area(area);
    RFC_CNTL *c = area_cntl(area);
    // The fields come blank-padded while CPI-C takes explicit lengths: a 12-character field with a
    // 4-character user is passed with length 4, and an all-blank one with 0.
    while (userlen > 0 && user[userlen - 1] == ' ')
        userlen--;
    while (passwordlen > 0 && password[passwordlen - 1] == ' ')
        passwordlen--;
    CM_RETURN_CODE rc;
    const char *what = nullptr;
    // The chain stops at the first refusal, so rc and the text both belong to the call that
    // failed. The conversation is left alive here; the caller releases it.
    if (STSCST(a->convid, 2, &rc) != CM_OK)
        what = "Set Security_Type failed";
    else if (STSCSU(a->convid, user, (int)userlen, &rc) != CM_OK)
        what = "Set Security_User failed";
    else if (STSCSP(a->convid, password, (int)passwordlen, &rc) != CM_OK)
        what = "Set Security_Password failed";
    if (what == nullptr)
        return 0;
    a->rc = rc;
    get_cn_info(what, c != nullptr ? c->name : nullptr, nullptr);
    return fail(area, RFCIO_ERROR_SYSERROR, P_SECU);
}

// Returns null when the settings can be used, otherwise a static text for the message. Null names
// are skipped.
const char *cox_snc_refused(const char *myname, const char *partner, const char *library, int32_t qop)
{
    // The settings go into one-byte and 256-character fields: a value that
    // does not fit is refused here rather than turned into another one.
    if (qop < 0 || qop > 255 || STSncCheckQOP((unsigned char)qop) != 0)
        return "SNC quality of protection must be 0-3, 8 or 9";
    const char *names[3] = {myname, partner, library};
    for (const char *n : names)
        if (n != nullptr && memchr(n, 0, SNC_DATA_NAME_LN) == nullptr)
            return "SNC name or library longer than 256 characters";
    return nullptr;
}

// Translates the option record into the arguments of the initialise call and leaves an initialised
// but not yet allocated conversation. On failure it has released whatever it created, so the
// caller has nothing to deallocate.
int cox_cpic_init(const char *dest, void *area, RFCIO_OPTIONS *o, RFC_SNC_DATA *snc)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    // A type other than 'C', 'E' or 'R' is treated as 'I', so the branches below need no error
    // case.
    char letter = o->type[0] == 'C' || o->type[0] == 'E' || o->type[0] == 'R' ? o->type[0] : 'I';
    char gwhost[sizeof o->gwhost + 1], gwserv[sizeof o->gwserv + 1], serv[sizeof o->gwserv + 1];
    field(gwhost, sizeof gwhost, o->gwhost, sizeof o->gwhost);
    field(serv, sizeof serv, o->gwserv, sizeof o->gwserv);
    gwserv[0] = 0;
    // The service is used only together with a gateway host. Without one it stays empty and is
    // passed as null, even if the record names a service.
    if (gwhost[0] != 0)
        cox_gwserv(serv, gwserv, sizeof gwserv);  // never longer than what it replaces
    char lu[sizeof o->host + 1] = "", tp[sizeof o->host + 1] = "";
    // For 'I' the partner is the host with a service made from the system number, "00" giving
    // "sapdp00". For 'E' and 'R' it is the program on proghost. For 'C' both strings stay empty
    // and go out as null.
    if (letter == 'I') {
        field(lu, sizeof lu, o->host, sizeof o->host);
        if (!blank(o->sysnr, sizeof o->sysnr))
            snprintf(tp, sizeof tp, "sapdp%c%c", o->sysnr[0], o->sysnr[1]);
    } else if (letter == 'E' || letter == 'R') {
        field(lu, sizeof lu, o->proghost, sizeof o->proghost);
        field(tp, sizeof tp, o->host, sizeof o->host);
    }
    // The same route has already led to the gateway, so only its last host is passed on. A route
    // that differs from the gateway's is passed whole.
    if (lu[0] == '/' && gwhost[0] == '/' && strcmp(lu, gwhost) == 0)
        cut_router(lu);
    int trace = ab_drvtrace(area) ? 2 : 0;
    unsigned char block[CPIC_SNC_DATA_LN];
    const unsigned char *sncblock = nullptr;
    if (snc != nullptr && snc->mode == 1) {
        // Checked before the block is filled, since the formatted copies below would silently
        // shorten a long name. No conversation exists at this point, so leaving needs no clean-up.
        const char *refused = cox_snc_refused(snc->myname, snc->partnername, snc->library, snc->qop);
        if (refused != nullptr) {
            ab_rfcmsgset("Connect to SAP gateway failed\n%s", refused);
            return fail(area, RFCIO_ERROR_SYSERROR, P_INIT);
        }
        RFC_CNTL *c = area_cntl(area);
        if (c != nullptr)
            c->optflags |= RFC_OPT_SNC;
        memset(block, 0, sizeof block);
        block[0] = 1;
        snprintf((char *)block + SNC_DATA_PARTNER, SNC_DATA_NAME_LN, "%s", snc->partnername);
        // An empty own name is handed over as a single blank instead of an empty string.
        snprintf((char *)block + SNC_DATA_MYNAME, SNC_DATA_NAME_LN, "%s", snc->myname[0] != 0 ? snc->myname : " ");
        snprintf((char *)block + SNC_DATA_LIB, SNC_DATA_NAME_LN, "%s", snc->library);
        block[SNC_DATA_MODE] = 1;
        // A level of 0 stands for "not chosen" and is replaced by 8; other accepted levels go
        // through as given.
        block[SNC_DATA_QOP] = (unsigned char)(snc->qop != 0 ? snc->qop : 8);
        block[SNC_DATA_ROLE] = 1;
        sncblock = block;
    }
    CM_RETURN_CODE rc = CM_OK;
    memset(a->convid, ' ', sizeof a->convid);
    SAP_STINIT3(a->convid, dest, lu[0] != 0 ? lu : nullptr, tp[0] != 0 ? tp : nullptr,
                gwhost[0] != 0 ? gwhost : nullptr, gwserv[0] != 0 ? gwserv : nullptr, letter, trace, sncblock, &rc);
    if (rc != CM_OK) {
        a->rc = rc;
        get_cn_info("Connect to SAP gateway failed", dest, o);
        return fail(area, cpixRfcErrorCode(), P_INIT);
    }
    ab_rfcconvid(area_handle(area), (const char *)a->convid);
    cox_timeout(area);
    if (lu[0] != 0 && STSPLN(a->convid, lu, (int)strlen(lu), &rc) != CM_OK) {
        a->rc = rc;
        get_cn_info("Cannot set R/3 or Ext. Hostname", dest, o);
        // Fetched before STDEAL, which is itself a CPI-C call and may change the error number.
        int code = cpixRfcErrorCode();
        STDEAL(a->convid, &rc);  // the record must not outlive the failed open
        return fail(area, code, P_INIT_PLN);
    }
    return 0;
}

// Returns 0 with an allocated conversation or 1 with the error recorded. The order is fixed: the
// selection supplies the host and the SNC partner, the first block goes to the driver, then come
// initialise, security data for type 'C', and allocate.
int ab_coxopen(const char *dest, RFCIO_OPTIONS *o, void *area, void *sncdata)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    auto *snc = (RFC_SNC_DATA *)sncdata;
    ab_drvstate(area, 5);
    // The area counts as closed until allocation succeeds, so after any early return a read or
    // write is refused and ab_coxclose does not deallocate a conversation that never existed.
    a->state = (uint8_t)((a->state & ~(CPIX_ST_ENDAFTER | CPIX_ST_REG)) | CPIX_ST_NOCONV);
    memset(a->lbaddr, 0, sizeof a->lbaddr);
    if (o == nullptr)
        return fail(area, RFCIO_ERROR_SYSERROR, P_OPEN_HDR);
    bool group = !blank(o->group, sizeof o->group);
    if (group) {
        if (!ab_rfccpix_isinit())
            ab_rfccpix_init();
        int r;
        if (snc == nullptr || snc->mode == 0) {
            r = ab_lg(o, a->lbaddr);
        } else {
            char name[RFC_LB_SNCNAME];
            r = ab_lg_snc(o, snc->partnername, name, a->lbaddr);
            // The SNC name belonging to the selected server replaces the one the caller gave,
            // because cox_cpic_init copies this field into the SNC block.
            if (r == RFC_LB_OK)
                snprintf(snc->partnername, sizeof snc->partnername, "%s", name);
        }
        // The causes share one error code and are told apart by their text. Only the last branch
        // asks for CPI-C's own text.
        if (r != RFC_LB_OK) {
            if (r == RFC_LB_INITFAILED) {
                get_lb_info("Initialize for Load Balancing failed", o, 0);
            } else if (r == RFC_LB_NOGROUP) {
                char g[sizeof o->group + 1], text[sizeof g + 32];
                field(g, sizeof g, o->group, sizeof o->group);
                snprintf(text, sizeof text, "Selected group %s not found", g);
                get_lb_info(text, o, 0);
            } else {
                get_lb_info("Connect to message server failed", o, 1);
            }
            return fail(area, RFCIO_ERROR_MESSAGE, P_OPEN_LB);
        }
    }
    if (o->kind[0] == 'R') {
        ab_drvstate(area, 1);
        unsigned char hdr[CPIX_R3HDR_LN];
        cox_r3_header(o, hdr);
        if (ab_drvfill(area, hdr, sizeof hdr) != 0)
            return 1;
    } else {
        unsigned char block[CPIX_R2LOGON_LN];
        cox_r2_logon(o, block);
        int r = ab_drvfill(area, block, sizeof block);
        // The block can hold a password, so the local copy is wiped before the result is looked
        // at; that covers the error return as well.
        memset(block, 0, sizeof block);
        if (r != 0)
            return 1;
    }
    if (cox_cpic_init(dest, area, o, snc) != 0)
        return 1;
    CM_RETURN_CODE rc = CM_OK;
    // The security data apply to an initialised conversation and have to be in place before the
    // allocate call. cox_r2_secu does not release the conversation, hence the STDEAL here.
    if (o->type[0] == 'C' && cox_r2_secu(area, o->user, sizeof o->user, o->passwd, sizeof o->passwd) != 0) {
        STDEAL(a->convid, &rc);
        return 1;
    }
    STALLC(a->convid, &rc);
    // Has to wait until now, because cox_cpic_init used the address in the host field. It also
    // runs when allocation failed, so the error message below shows the rewritten host.
    if (group && cox_lb_host(o) != 0) {
        // The selected server's name and the route do not fit the host
        // field: the record keeps its old host.
        ab_rfctrc("rfccpix: host field of the load-balanced route not rewritten (too long)\n");
    }
    if (rc == CM_OK) {
        // From here on reads and writes are let through.
        a->state &= (uint8_t)~CPIX_ST_NOCONV;
        return 0;
    }
    a->rc = rc;
    get_cn_info("Connect from SAP gateway to RFC server failed", dest, o);
    int code = cpixRfcErrorCode();
    CM_RETURN_CODE ignore;
    STDEAL(a->convid, &ignore);  // no-op when CPI-C released it already
    return fail(area, code, P_OPEN_ALLOC);
}

// ---- accept of a started server ----

int ab_coxaccept(void *area, void *argv, int length)
{
    (void)length;
    RFC_CPIX_AREA *a = cpix_area(area);
    ab_drvstate(area, 5);
    a->state = (uint8_t)((a->state | CPIX_ST_NOCONV) & ~(CPIX_ST_FIRST | CPIX_ST_ENDAFTER | CPIX_ST_REG));
    CM_RETURN_CODE rc = CM_OK;
    memset(a->convid, ' ', sizeof a->convid);
    // Without arguments the accept is tried directly; with them SAP_CMACCP gets them first.
    if (argv != nullptr)
        SAP_CMACCP((char **)argv);
    STACCP(a->convid, &rc);
    if (rc != CM_OK) {
        a->rc = rc;
        get_cpic_error("CMACCP");
        return fail(area, RFCIO_ERROR_SYSERROR, P_ACCEPT);
    }
    // The first-receive bit is set only after a successful accept. It tells cox_receive to look
    // for logon data once.
    a->state = (uint8_t)((a->state | CPIX_ST_FIRST) & ~CPIX_ST_NOCONV);
    ab_rfcconvid(area_handle(area), (const char *)a->convid);
    cox_timeout(area);
    return 0;
}

// ---- receiving ----

int deallocated_normal_ext(void *area, const unsigned char *data, unsigned length)
{
    // Sorts what came with the partner's deallocation. A return of 0 means the bytes are a regular
    // RFC stream the caller may still deliver; 1 means the connection ended with an error, whose
    // text, if any, is in errtext. The closed bit is set either way, so at most this last piece is
    // read.
    RFC_CPIX_AREA *a = cpix_area(area);
    a->state |= CPIX_ST_NOCONV;
    ab_drvstate(area, 6);
    if (data == nullptr || length == 0) {
        ab_rfcmsgset("%s", RFC_MSG_NO_MESSAGE);
        a->errtext = ab_rfcmsgget();
        return 1;
    }
    // The length test protects the index. An RFC end item shows as 0xFF in the second-last byte,
    // so the data are a complete call and not a message.
    if (length >= 2 && data[length - 2] == 0xFF) {
        ab_rfcmsgset("%s", RFC_MSG_NO_MESSAGE);
        return 0;
    }
    unsigned n = length < 511 ? length : 511;
    const unsigned char *p = data;
    // Data with this start carry 12 leading bytes that are not part of the text. Exactly 12 bytes
    // leave nothing, which is why the empty case is tested again below.
    if (n >= 12 && memcmp(p, EBC_FREE, sizeof EBC_FREE) == 0) {
        p += 12;
        n -= 12;
    }
    if (n == 0) {
        ab_rfcmsgclear();
        a->errtext = nullptr;
        return 1;
    }
    char text[512];
    memcpy(text, p, n);
    RFC_CNTL *c = area_cntl(area);
    char cp[5] = "1100";
    // The connection's code page is used only when it is set and not a wildcard; otherwise the
    // text is converted to the default 1100.
    if (c != nullptr && c->codepage[0] != 0 && c->codepage[0] != '*')
        memcpy(cp, c->codepage, 4);
    ab_rfccnvc(text, (unsigned short)n, "0100", cp);
    // The converted text has no terminator, so the precision has to bound it.
    ab_rfcmsgset("%.*s", (int)n, text);
    a->errtext = ab_rfcmsgget();
    return 1;
}

// The receive step shared by blocking and polling reads. `pollms` < 0
// blocks (up to the conversation's own receive time-out). `kept`: the
// partner kept the conversation after its last call (see cox_poll).
static int cox_receive(void *area, void *buffer, unsigned size, unsigned *length, long pollms, bool kept)
{
    // Returns 0 with data, -1 when nothing has arrived in time, CPIX_RCV_ENDED when a kept
    // conversation ended in the normal way, and 1 for an error. The length is set only with 0.
    // Stripping logon data may move the contents, so the buffer must be writable and large enough
    // for a whole logon block.
    RFC_CPIX_AREA *a = cpix_area(area);
    *length = 0;
    if ((a->state & (CPIX_ST_NODATA | CPIX_ST_NOCONV)) != 0)
        return fail(area, RFCIO_ERROR_DEALLOCATED, P_READ_CLOSED);
    int32_t oldset = 0, oldms = 0;
    CM_RETURN_CODE rc = CM_OK;
    if (pollms >= 0) {
        // The poll changes the time-out for this one receive only: a
        // configured time-out must hold again for the receives after it.
        CPIC_CONVERSATION *conv = STSearchConv(a->convid, 0);
        if (conv != nullptr) {
            // The flag is saved along with the value, because a conversation without a time-out of
            // its own must go back to the thread-wide setting and not to a fixed 0.
            oldset = conv->own_timeout_set;
            oldms = conv->own_timeout;
        }
        SAP_CMTIMEOUT2(a->convid, pollms, &rc);
    }
    int dr = 0, rl = 0, sr = 0, rts = 0;
    unsigned want = size < CPIC_DATA_MAX ? size : CPIC_DATA_MAX;
    STRCV(a->convid, buffer, (int)want, &dr, &rl, &sr, &rts, &rc);
    if (pollms >= 0) {
        // Searched again instead of reusing the earlier pointer, since the receive may have
        // released the conversation.
        CPIC_CONVERSATION *conv = STSearchConv(a->convid, 0);
        if (conv != nullptr) {
            conv->own_timeout = oldms;
            conv->own_timeout_set = (unsigned char)oldset;
        }
        // Leaves before the area's codes and turn bit are touched, so an empty poll has no trace
        // in the connection's state.
        if (rc == CM_SAP_TIMEOUT_RETRY)
            return -1;
    }
    // A caller that kept its conversation and sent nothing within the
    // receive time-out: whether that ends the conversation is the
    // registered server's to say (rfcreg), and the connection stays sound.
    if (kept && rc == CM_SAP_TIMEOUT_RETRY)
        return -1;
    if (sr == CM_SEND_RECEIVED)
        a->state |= CPIX_ST_TURN;
    else
        a->state &= (uint8_t)~CPIX_ST_TURN;
    a->rc = rc;
    // Stored one higher than received, so that 0 means "no receive yet"; ab_coxerror subtracts the
    // 1 again.
    a->datarcv = dr + 1;
    a->statrcv = sr + 1;
    if (rl < 0)
        rl = 0;
    // The count is limited to 0 up to the buffer size before it serves as an index below.
    unsigned n = (unsigned)rl < size ? (unsigned)rl : size;
    auto *b = (unsigned char *)buffer;
    if (rc != CM_OK) {
        a->state |= CPIX_ST_NOCONV;
        if (rc != CM_DEALLOCATED_NORMAL) {
            if (rc == CM_SAP_TIMEOUT_RETRY) {
                // A receive that ran out of time leaves its call pending in
                // CPI-C; nobody will repeat it, so the conversation is given up.
                get_cpic_error("CMRCV");
                CM_RETURN_CODE ignore;
                STDEAL(a->convid, &ignore);
            } else {
                get_cpic_error("CMRCV");
            }
            return fail(area, RFCIO_ERROR_SYSERROR, P_READ_RCV);
        }
        // A partner that kept the conversation after its last call ends it
        // when it has no more calls: that ends the conversation, not the
        // connection. Data that end with an RFC end item are a call, and go
        // the partner-ended way below as before.
        if (kept && !(n >= 2 && b[n - 2] == 0xFF))
            return CPIX_RCV_ENDED;
        // On 0 control falls through: the partner has gone, but its last data are delivered as
        // usual, and the next read is refused at the top.
        if (deallocated_normal_ext(area, b, n) != 0)
            return fail(area, RFCIO_ERROR_DEALLOCATED, P_READ_DEALLOC);
    }
    if ((a->state & CPIX_ST_FIRST) != 0) {
        a->state &= (uint8_t)~CPIX_ST_FIRST;
        // A receive shorter than the name is compared as far as it goes. Five matching bytes thus
        // count as a cut-off logon block and are refused, not passed on as RFC data.
        size_t cmp = n < 8 ? n : 8;
        if (n > 0 && memcmp(b, EBC_CONNCPIC, cmp) == 0) {
            if (n < CPIX_R2LOGON_LN) {
                memset(b, 0, n);
                a->state |= CPIX_ST_NODATA;
                a->errtext = TEXT_NO_LOGIN;
                ab_rfcmsgset("%s\n%s\n", "CPIC-CALL: 'CMRCV'", TEXT_NO_LOGIN);
                return fail(area, RFCIO_ERROR_NO_DATA, P_READ_LOGON);
            }
            // The partner asks for a trace: the connection's own, whose
            // dumps mask logon data.
            if (memcmp(b + 45, EBC_TRACE, sizeof EBC_TRACE) == 0)
                ab_drvstate(area, 0);
            // The block is wiped before the rest moves over it. With only 20 bytes of rest, most
            // of the logon data would otherwise remain in the caller's buffer.
            memset(b, 0, CPIX_R2LOGON_LN);
            n -= CPIX_R2LOGON_LN;
            memmove(b, b + CPIX_R2LOGON_LN, n);
        } else if (n > 0 && (b[0] == 'T' || b[0] == 0xE3)) {
            // One leading byte of either value is only a trace request. It is removed so that the
            // RFC data start at the front of the buffer.
            ab_drvstate(area, 0);
            n--;
            memmove(b, b + 1, n);
        }
    }
    // This also catches a first receive that held the logon block or the trace byte and nothing
    // more, since n has dropped to 0 by then. The bit set here refuses later reads and writes.
    if (n == 0) {
        a->state |= CPIX_ST_NODATA;
        a->errtext = TEXT_NO_DATA;
        ab_rfcmsgset("%s\n%s\n", "CPIC-CALL: 'CMRCV'", TEXT_NO_DATA);
        return fail(area, RFCIO_ERROR_NO_DATA, P_READ_EMPTY);
    }
    *length = n;
    return 0;
}

// Mode 1 becomes a poll of 0 milliseconds, which can return -1; other modes block. The
// conversation is not taken as kept, so a partner ending it is an error unless its data end with
// an RFC end item.
int coxread(void *area, void *buffer, unsigned size, unsigned *length, int mode)
{
    return cox_receive(area, buffer, size, length, mode == 1 ? 0 : -1, false);
}

int cox_poll(void *area, void *buffer, unsigned size, unsigned *length, long milliseconds)
{
    // A negative time would mean "block" in cox_receive, so it is raised to 0.
    return cox_receive(area, buffer, size, length, milliseconds < 0 ? 0 : milliseconds, true);
}

// Blocks like ab_coxread, but a normal end by the partner gives CPIX_RCV_ENDED and a receive
// time-out gives -1 instead of giving the conversation up.
int cox_kept_read(void *area, void *buffer, unsigned size, unsigned *length)
{
    return cox_receive(area, buffer, size, length, -1, true);
}

int ab_coxread(void *area, void *buffer, unsigned size, unsigned *length)
{
    return coxread(area, buffer, size, length, 0);
}

int ab_coxlisten(void *area, void *buffer, unsigned size, unsigned *length)
{
    return coxread(area, buffer, size, length, 1);
}

// ---- sending and flushing ----

int ab_coxwrite(void *area, void *buffer, unsigned length, int last)
{
    (void)last;
    RFC_CPIX_AREA *a = cpix_area(area);
    if ((a->state & (CPIX_ST_NODATA | CPIX_ST_NOCONV)) != 0) {
        a->errtext = TEXT_CLOSED;
        ab_rfcmsgset("%s\n%s\n", "CPIC-CALL: 'CMSEND'", TEXT_CLOSED);
        return fail(area, RFCIO_ERROR_SYSERROR, P_WRITE_CLOSED);
    }
    int len = (int)length;
    int rts = 0;
    CM_RETURN_CODE rc = CM_OK;
    // Success means CPI-C has taken the data, not that they have left: it may still hold them,
    // which is what ab_rfccpix_flush looks for.
    STSEND(a->convid, buffer, &len, &rts, &rc);
    a->rc = rc;
    if (rc != CM_OK) {
        a->state |= CPIX_ST_NOCONV;
        get_cpic_error("CMSEND");
        return fail(area, RFCIO_ERROR_SYSERROR, P_WRITE_SEND);
    }
    return 0;
}

// Pushes out data CPI-C still holds. Unknown handles, other channels, closed conversations and
// empty buffers give 0 without a call, so it may be used on a handle of any kind.
int ab_rfccpix_flush(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || (c->channel != RFC_CHANNEL_EXT && c->channel != RFC_CHANNEL_REG))
        return 0;
    RFC_CPIX_AREA *a = cpix_area(c->area);
    if ((a->state & (CPIX_ST_NODATA | CPIX_ST_NOCONV)) != 0)
        return 0;
    CPIC_CONVERSATION *conv = STSearchConv(a->convid, 0);
    if (conv == nullptr || conv->buffering_state != CPIC_BUF_HELD)
        return 0;
    CM_RETURN_CODE rc = CM_OK;
    STFLUS(a->convid, &rc);
    a->rc = rc;
    if (rc != CM_OK) {
        a->state |= CPIX_ST_NOCONV;
        get_cpic_error("CMFLUSH");
        return fail(c->area, RFCIO_ERROR_SYSERROR, P_FLUSH);
    }
    return 0;
}

// Sends nothing; it only tells whether the conversation can still be used, 0 for yes and 1 for no.
int ab_coxwflush(void *area)
{
    return (cpix_area(area)->state & (CPIX_ST_NODATA | CPIX_ST_NOCONV)) != 0 ? 1 : 0;
}

// Reads and throws away the partner's remaining data until the right to send comes over. The loop
// ends with that right or with any return code other than CM_OK.
int ab_coxrflush(void *area)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    if ((a->state & (CPIX_ST_NODATA | CPIX_ST_NOCONV)) != 0)
        return 1;
    // The last receive already brought the right to send, so another receive would be out of turn.
    if ((a->state & CPIX_ST_TURN) != 0)
        return 0;
    unsigned char scratch[1000];
    for (;;) {
        int dr = 0, rl = 0, sr = 0, rts = 0;
        CM_RETURN_CODE rc = CM_OK;
        STRCV(a->convid, scratch, (int)sizeof scratch, &dr, &rl, &sr, &rts, &rc);
        a->rc = rc;
        if (rc != CM_OK) {
            a->state |= CPIX_ST_NOCONV;
            get_cpic_error("CMRCV (Flush)");
            ab_rfcseterr(area_handle(area), RFCIO_ERROR_SYSERROR, MODULE, P_RFLUSH);
            if (rc == CM_SAP_TIMEOUT_RETRY) {
                CM_RETURN_CODE ignore;
                STDEAL(a->convid, &ignore);
            }
            if (rc != CM_DEALLOCATED_NORMAL) {
                get_cpic_error("CMRCV");
                return 1;
            }
            unsigned n = rl > 0 ? (unsigned)rl : 0;
            if (n > sizeof scratch)
                n = sizeof scratch;
            // The partner may end the conversation together with its last data. If they finish
            // with an RFC end item this counts as a good end and gives 0, though the conversation
            // is closed.
            if (deallocated_normal_ext(area, scratch, n) != 0)
                return fail(area, RFCIO_ERROR_DEALLOCATED, P_RFLUSH_DEALLOC);
            return 0;
        }
        if (sr == CM_SEND_RECEIVED) {
            a->state |= CPIX_ST_TURN;
            a->statrcv = sr + 1;
            return 0;
        }
    }
}

// ---- ending ----

void ab_coxclose(void *area)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    CM_RETURN_CODE rc;
    // The bit makes a repeated close harmless: the second call finds nothing to deallocate. The
    // same goes for the registration below, whose bit is cleared before the call.
    if ((a->state & CPIX_ST_NOCONV) == 0) {
        STDEAL(a->convid, &rc);
        a->state |= CPIX_ST_NOCONV;
    }
    a->accepted = 0;
    // The registration is separate from the conversation, so it is withdrawn even when the
    // conversation ended earlier.
    if ((a->state & CPIX_ST_REG) != 0) {
        a->state &= (uint8_t)~CPIX_ST_REG;
        SAP_CMUNREGTP(a->regsock, &rc);
    }
}

void ab_coxabort(void *area)
{
    ab_coxclose(area);
}

int ab_coxwait(void *area, void *buffer, unsigned size, unsigned *length)
{
    (void)area;
    (void)buffer;
    (void)size;
    *length = 0;
    return 0;
}

// ---- error texts, info, protocol flags ----

static const char *name_or(const char *const *names, size_t count, int value)
{
    // Covers the -1 that results when no receive has taken place, as well as codes beyond the
    // table.
    return value >= 0 && (size_t)value < count ? names[value] : "???";
}

// Fills the message in stages, each later one overwriting the earlier: the return code's name,
// then errtext or the CPI-C text, then the fixed text of a closed or broken connection. For a
// closed conversation the details are therefore found in the status field only.
void ab_coxerror(void *area, RFC_LAST_ERROR *rec)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    static const char *const status[] = {"CM_NO_STATUS_RECEIVED", "CM_SEND_RECEIVED", "CM_CONFIRM_RECEIVED",
                                         "CM_CONFIRM_SEND_RECEIVED", "CM_CONFIRM_DEALLOC_RECEIVED"};
    static const char *const data[] = {"CM_NO_DATA_RECEIVED", "CM_DATA_RECEIVED", "CM_COMPLETE_DATA_RECEIVED",
                                       "CM_INCOMPLETE_DATA_RECEIVED"};
    char rcname[CPIC_NAME_LN];
    SAP_CMGETCPICERRSTR(a->rc, rcname);
    bool known = rcname[0] != 0 && !isdigit((unsigned char)rcname[0]) && rcname[0] != '-';
    if (a->rc < 37 && known)
        snprintf(rec->message, sizeof rec->message, "CPI-C error %s", rcname);
    char id[16];
    bool haveid = false;
    for (unsigned char ch : a->convid)
        haveid = haveid || ch != 0;
    const char *idtext = haveid ? SAP_CMPRCONVID(a->convid, id) : "???";
    snprintf(rec->status, sizeof rec->status, "CODE=%s STATUS=%s DATA=%s ID=%.*s", known ? rcname : "???",
             name_or(status, sizeof status / sizeof status[0], a->statrcv - 1),
             name_or(data, sizeof data / sizeof data[0], a->datarcv - 1), 8, idtext);
    if (a->errtext != nullptr) {
        const char *t = a->errtext;
        while (*t == ' ')
            t++;
        snprintf(rec->message, sizeof rec->message, "%s", t);
    } else if (a->rc != CM_OK) {
        const char *t = cpic_text();
        if (t != nullptr) {
            // Leading control characters such as line feeds are skipped so that the message starts
            // with readable text.
            while (*t != 0 && iscntrl((unsigned char)*t))
                t++;
            snprintf(rec->message, sizeof rec->message, "%.255s", t);
        }
    }
    if ((a->state & CPIX_ST_NOCONV) != 0)
        snprintf(rec->message, sizeof rec->message, "%s", TEXT_CLOSED);
    else if ((a->state & CPIX_ST_NODATA) != 0)
        snprintf(rec->message, sizeof rec->message, "%s", "connection broken");
}

void ab_coxinfo(void *area, void *out)
{
    auto *o = (unsigned char *)out;
    // The caller's buffer must hold the conversation ID plus four bytes; these are zeroed, so the
    // ID can also be read as a string.
    memcpy(o, cpix_area(area)->convid, sizeof(CONVERSATION_ID));
    memset(o + sizeof(CONVERSATION_ID), 0, 4);
}

unsigned ab_coxproto(void *area, int operation, unsigned flags)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    // Only operation 1 carries the end-after bit into the area; other operations leave the earlier
    // choice in place.
    if (operation == 1) {
        if ((flags & 0x200) != 0)
            a->state |= CPIX_ST_ENDAFTER;
        else
            a->state &= (uint8_t)~CPIX_ST_ENDAFTER;
    }
    const char *env = abrfc_getenv("RFC_NO_COMPRESS");
    // Any value not starting with '0' takes bit 0x02 away, an empty one included: flags 0x202 come
    // back as 0x200.
    if (env != nullptr && env[0] != '0')
        flags &= ~0x02u;
    return flags;
}

int ab_coxcancel(void *area, void *buffer, unsigned size, unsigned *length, int mode)
{
    RFC_CPIX_AREA *a = cpix_area(area);
    // A cancel goes out only while nothing has arrived, which is the -1 of a read without waiting.
    // If data or an error came first, 1 is returned and any data are in the buffer with their
    // length.
    if (coxread(area, buffer, size, length, 1) != -1)
        return 1;
    int type = mode;
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMCANCEL(a->convid, &type, &rc);
    a->rc = rc;
    // Set before the result is known and taken back only for CM_OK, so each other outcome leaves
    // the conversation closed. A normal end by the partner returns -1 without an error record.
    a->state |= CPIX_ST_NOCONV;
    if (rc == CM_OK) {
        a->state &= (uint8_t)~CPIX_ST_NOCONV;
        return 0;
    }
    if (rc == CM_DEALLOCATED_NORMAL)
        return -1;
    get_cpic_error("SAP_CMCANCEL");
    return fail(area, RFCIO_ERROR_SYSERROR, P_CANCEL);
}

// ---- SNC queries ----

static RFC_CPIX_AREA *handle_area(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    return c != nullptr ? cpix_area(c->area) : nullptr;
}

// A query that fails says nothing about the connection: its error is
// recorded for no handle, since reading an error releases the handle it
// names, and the connection must go on serving calls.
static int query_failed(const char *call, int place)
{
    get_cpic_error(call);
    ab_rfcseterr(0, RFCIO_ERROR_SYSERROR, MODULE, place);
    return 1;
}

// Asks the CPI-C layer rather than the local flag, then sets the flag to match when SNC is on, so
// that a connection not opened with SNC settings here is marked too. The output is 0 on each error
// path.
int ab_rfcsnc_mode(RFC_CONN_HANDLE handle, int *on)
{
    *on = 0;
    RFC_CPIX_AREA *a = handle_area(handle);
    if (a == nullptr)
        return ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_SNC_MODE) != 0;
    unsigned char mode = 0;
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMSNCMODE(a->convid, &mode, &rc);
    if (rc != CM_OK)
        return query_failed("SAP_CMSNCSTATE", P_SNC_MODE);
    if (mode == 1) {
        ab_rfccntl(handle)->optflags |= RFC_OPT_SNC;
        *on = 1;
    }
    return 0;
}

int ab_rfcsnc_name(RFC_CONN_HANDLE handle, char *buffer, int size)
{
    RFC_CPIX_AREA *a = handle_area(handle);
    if (a == nullptr)
        return ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_SNC_NAME) != 0;
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMSNCNAME(a->convid, buffer, size, &rc);
    if (rc != CM_OK)
        return query_failed("SAP_CMSNCNAME", P_SNC_NAME);
    return 0;
}

int ab_rfcsnc_key(RFC_CONN_HANDLE handle, void *buffer, int size, int *length)
{
    RFC_CPIX_AREA *a = handle_area(handle);
    if (a == nullptr)
        return ab_rfcseterr(handle, RFCIO_ERROR_NOHANDLE, MODULE, P_SNC_KEY) != 0;
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMACLKEY(a->convid, buffer, size, length, &rc);
    if (rc != CM_OK)
        return query_failed("SAP_CMACLKEY", P_SNC_KEY);
    return 0;
}

// Works without a connection, so there is no handle to record an error for; it goes into the
// caller's record, which may be null.
int ab_rfcsnc_nametokey(const char *library, const char *name, void *key, int size, int *length,
                        RFC_LAST_ERROR_EX *record)
{
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMNAMETOACLKEY(library, name, key, size, length, &rc);
    if (rc == CM_OK)
        return 0;
    ab_rfccpix_error("SAP_CMNAMETOACLKEY", record);
    return 1;
}

int ab_rfcsnc_keytoname(const char *library, const void *key, int keylength, char *name, int size,
                        RFC_LAST_ERROR_EX *record)
{
    CM_RETURN_CODE rc = CM_OK;
    SAP_CMACLKEYTONAME(library, key, keylength, name, size, &rc);
    if (rc == CM_OK)
        return 0;
    ab_rfccpix_error("SAP_CMACLKEYTONAME", record);
    return 1;
}

// ---- dumps of the CPI-C layer ----

static int secret_call(RFC_CONN_HANDLE, RFC_CNTL *c, void *id, void *)
{
    // Matches only when both hold: the conversation is this connection's and its current call is
    // marked as carrying secrets.
    return memcmp(c->convid, id, sizeof c->convid) == 0 && (c->exflags & RFC_EX_SECRET) != 0 ? 1 : 0;
}

// The CPI-C layer dumps the RFC items it carries: they are followed as the
// RFC trace follows them, so that logon items and scrambled values show as
// '*'; a call that carries passwords, an SNC frame and a stream that went by
// undumped show nothing at all.
static void dump_filter(const unsigned char *convId, int direction, unsigned char *state,
                        const unsigned char *data, size_t length, unsigned char *out)
{
    // The scan state lives in raw room inside the conversation and is reinterpreted below, so a
    // larger structure would write past it.
    static_assert(sizeof(RFC_MASKSCAN) <= CPIC_DUMP_STATE_LN, "the mask scan fits the conversation's room");
    auto *scan = (RFC_MASKSCAN *)state;
    // No output buffer means the bytes went by without a dump. The scan is told that it lost its
    // place, since it can no longer know where the next item starts.
    if (out == nullptr) {
        if (scan != nullptr)
            rfcmask_lost(scan);
        return;
    }
    // Without a state there is no telling where an item begins, so the whole piece is masked.
    if (scan == nullptr) {
        memset(out, RFC_MASK_CHAR, length);
        return;
    }
    // Runs even if the result is masked completely just below, because the scan must see each byte
    // to stay in step for the next dump.
    rfcmask_run(scan, data, length, out);
    if (ab_rfcEnumHandles(nullptr, RFC_ST_INUSE, 0, secret_call, const_cast<unsigned char *>(convId), nullptr) != 0)
        memset(out, RFC_MASK_CHAR, length);
    (void)direction;
}

// ---- the driver table ----

void ab_rfccpix_channels(void)
{
    STISetDumpFilter(dump_filter);
    // The arguments are positional, so their order must match ab_rfcchannel's parameters; a null
    // stands for an operation the channel does not offer.
    ab_rfcchannel(RFC_CHANNEL_EXT, ab_coxopen, ab_coxaccept, ab_coxwrite, ab_coxread, ab_coxrflush, ab_coxwflush,
                  ab_coxclose, ab_coxwait, nullptr, ab_coxabort, ab_coxerror, ab_coxblen(), ab_coxlisten,
                  ab_coxinfo, ab_coxproto, nullptr, ab_coxcancel);
    // Registered servers share sending, closing and error reporting with the channel above, but
    // have their own open, accept, read, listen and write flush, and offer no cancel.
    ab_rfcchannel(RFC_CHANNEL_REG, ab_cosopen, ab_cosaccept, ab_coxwrite, ab_cosread, ab_coxrflush, ab_coswflush,
                  ab_coxclose, ab_coxwait, nullptr, ab_coxabort, ab_coxerror, ab_coxblen(), ab_coslisten,
                  ab_coxinfo, ab_coxproto, nullptr, nullptr);
}
