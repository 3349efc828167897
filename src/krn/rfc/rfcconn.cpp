// Client connections from a connect string.
#include "rfcconn.h"
#include "rfcsso.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfccon.h"
#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "rfc0.h"
#include "rfccall.h"

// ---- tokenizer ----

static bool separator(char c)
{
    // Only these three separate pairs: a tab or a line end stays part of the key or value it
    // stands in.
    return c == ' ' || c == ',' || c == ';';
}

// Traced with "client = 100,lang=EN": the first call returns CLIENT and 100 and leaves the cursor
// on "lang", the second returns LANG and EN, the third RFC_SCAN_END. A caller goes on only after
// RFC_SCAN_PAIR, because a refused pair leaves the cursor at the offending character and not
// behind the pair.
int ab_rfcScanKey(const char **cursor, char *key, char *value)
{
    key[0] = 0;
    value[0] = 0;
    const char *p = *cursor;
    if (p == nullptr)
        return RFC_SCAN_END;
    while (separator(*p))
        p++;
    if (*p == 0) {
        *cursor = p;
        return RFC_SCAN_END;
    }
    size_t k = 0;
    // A comma or semicolon does not end a key, so "A,B=1" has the key "A,B". An empty key is
    // possible too: "=x" gives "" and x.
    while (*p != 0 && *p != '=' && *p != ':' && *p != ' ') {
        // The test comes before the write, so 21 characters fit and a 22nd is refused, with the
        // last byte left for the terminator.
        if (k == RFC_SCAN_KEY_MAX) {
            key[k] = 0;
            *cursor = p;
            return RFC_SCAN_TOOLONG;
        }
        key[k++] = (char)toupper((unsigned char)*p++);
    }
    key[k] = 0;
    if (*p == ' ') {
        while (*p == ' ')
            p++;
        // After a blank the sign is optional: "LANG EN" and "LANG = EN" both give EN.
        if (*p == '=' || *p == ':')
            p++;
    } else if (*p != 0) {
        p++;
    }
    // Blanks here do not count as an empty value: "A= B" gives A the value B, while "A=,B" stops
    // at the comma and returns RFC_SCAN_NOVALUE.
    while (*p == ' ')
        p++;
    size_t v = 0;
    if (*p == '"') {
        const char *close = strchr(p + 1, '"');
        if (close == nullptr) {
            *cursor = p;
            return RFC_SCAN_QUOTE;
        }
        // The closing quote ends the value: behind it comes a separator or
        // nothing, or a value could open the next pair.
        if (close[1] != 0 && !separator(close[1])) {
            *cursor = close;
            return RFC_SCAN_QUOTE;
        }
        // The length includes both quotes, so a quoted value holds at most 4093 characters between
        // them, and n == 2 is the empty value "".
        size_t n = (size_t)(close - p) + 1;
        if (n > RFC_SCAN_VALUE_MAX) {
            *cursor = p;
            return RFC_SCAN_TOOLONG;
        }
        memcpy(value, p, n);
        value[n] = 0;
        *cursor = close + 1;
        return n == 2 ? RFC_SCAN_NOVALUE : RFC_SCAN_PAIR;
    }
    // '=' and ':' do not end a value, so "A=B=C" gives A the value "B=C".
    while (*p != 0 && !separator(*p)) {
        if (*p == '"') {
            value[0] = 0;
            *cursor = p;
            return RFC_SCAN_QUOTE;
        }
        if (v == RFC_SCAN_VALUE_MAX) {
            value[0] = 0;
            *cursor = p;
            return RFC_SCAN_TOOLONG;
        }
        value[v++] = *p++;
    }
    value[v] = 0;
    // Steps over the one separator that ended the value; further ones are skipped at the start of
    // the next call.
    if (*p != 0)
        p++;
    *cursor = p;
    return v == 0 ? RFC_SCAN_NOVALUE : RFC_SCAN_PAIR;
}

// ---- the connect record ----

static void fail(RFC_LAST_ERROR_EX *error, const char *fmt, ...) DP_PRINTF(2, 3);
// Puts one text into both the message store and the error record. Group and key are left alone, so
// the caller must have set them before. Text beyond the size of the record's message is cut.
static void fail(RFC_LAST_ERROR_EX *error, const char *fmt, ...)
{
    // The text is finished in a local buffer before either target changes, because an argument may
    // come from the message store itself, as with ab_rfcmsgget() in modes().
    char text[sizeof error->message];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The text goes through "%s" because it can contain a percent sign from the connect string,
    // which must not be read as a format.
    ab_rfcmsgset("%s", text);
    memset(error->message, 0, sizeof error->message);
    memcpy(error->message, text, strnlen(text, sizeof error->message - 1));
}

namespace {
// Maps a key to the place of its field in RFC_CONNECT_DATA, so store() needs no code of its own
// for each key. The size includes the terminator.
struct Key {
    const char *name;
    size_t offset;
    size_t size;  // 0: the value's first character
};
#define TEXT(k, f) {k, offsetof(RFC_CONNECT_DATA, f), sizeof(RFC_CONNECT_DATA::f)}
#define CHAR(k, f) {k, offsetof(RFC_CONNECT_DATA, f), 0}
// MYSAPSSO has no field of its own; its zero offset and size are placeholders, and store() must
// catch it by name before it uses them. Names are in upper case because the scanner upper-cases
// the keys and the comparison is exact.
const Key keys[] = {
    TEXT("SAPLOGON_ID", saplogon_id),
    CHAR("TYPE", type),
    CHAR("TRUSTED", trusted),
    TEXT("CLIENT", client),
    TEXT("USER", user),
    TEXT("PASSWD", passwd),
    TEXT("NEWPASS", newpass),
    TEXT("LANG", lang),
    CHAR("LCHECK", lcheck),
    CHAR("TRACE", trace),
    TEXT("DEST", dest),
    TEXT("GWHOST", gwhost),
    TEXT("GWSERV", gwserv),
    TEXT("TPHOST", tphost),
    TEXT("TPNAME", tpname),
    TEXT("R3NAME", r3name),
    TEXT("MSHOST", mshost),
    TEXT("GROUP", group),
    TEXT("ASHOST", ashost),
    TEXT("SYSNR", sysnr),
    CHAR("USE_SAPGUI", use_sapgui),
    CHAR("ABAP_DEBUG", abap_debug),
    CHAR("SNC_MODE", snc_mode),
    CHAR("SNC_QOP", snc_qop),
    TEXT("SNC_LIB", snc_lib),
    TEXT("SNC_MYNAME", snc_myname),
    TEXT("SNC_PARTNERNAME", snc_partnername),
    TEXT("GRT_DATA", grt_data),
    TEXT("XML", xml),
    {"MYSAPSSO", 0, 0},
    TEXT("MYSAPSSO2", mysapsso2),
    CHAR("GETSSO1", getsso1),
    CHAR("GETSSO2", getsso2),
    TEXT("CODEPAGE", codepage),
};
#undef TEXT
#undef CHAR
// A key added to or removed from the table needs this number changed with it.
static_assert(sizeof keys / sizeof keys[0] == 34, "the connect string has 34 keys");
} // namespace

// The value without the quotes around it.
static const char *unquoted(char *value, size_t *length)
{
    size_t n = strlen(value);
    if (n >= 2 && value[0] == '"' && value[n - 1] == '"') {
        // Ends the text in the caller's buffer itself, so the scanned value is changed and the
        // returned pointer is valid only as long as that buffer.
        value[n - 1] = 0;
        *length = n - 2;
        return value + 1;
    }
    *length = n;
    return value;
}

// Puts one scanned pair into the record. When a key is repeated, the later value replaces the
// earlier one. MYSAPSSO writes to user and passwd, so between it and USER or PASSWD the order in
// the string decides.
static int store(RFC_CONNECT_DATA *cd, const char *key, char *value, RFC_LAST_ERROR_EX *error)
{
    for (const Key &k : keys) {
        if (strcmp(k.name, key) != 0)
            continue;
        size_t n;
        const char *v = unquoted(value, &n);
        char *field = (char *)cd + k.offset;
        if (strcmp(key, "MYSAPSSO") == 0)
            return rfcDecodeSSO(cd->user, cd->passwd, v, error);
        // A single-character key takes the first character and ignores the rest: TYPE=3x is stored
        // as '3'.
        if (k.size == 0) {
            *field = v[0];
            return 0;
        }
        // The quotes are already off and do not count: CLIENT has a 4-byte field, so "100" in
        // quotes fits and 1000 is refused.
        if (n > k.size - 1) {
            fail(error, "Value of %s longer than %u characters in connect_param in RfcOpenEx", key,
                 (unsigned)(k.size - 1));
            return 1;
        }
        // Clearing the whole field first keeps the end of a longer earlier value from surviving a
        // repeated key, and supplies the terminator that the copy leaves out.
        memset(field, 0, k.size);
        memcpy(field, v, n);
        return 0;
    }
    return 0;  // keys of other releases are ignored
}

// Reads pairs until the end or the first one refused. On failure the record keeps what was stored
// before. A null string counts as having no pairs and gives an empty record with result 0.
int rfcScanOpenParameters(const char *connect_string, RFC_CONNECT_DATA *cd, RFC_LAST_ERROR_EX *error)
{
    memset(cd, 0, sizeof *cd);
    const char *cursor = connect_string;
    char key[RFC_SCAN_KEY_MAX + 1];
    // The value may be a password or a cookie, so it lives in secret storage. Each way out of the
    // loop is a break, so that the free behind it is reached with the same size.
    auto *value = (char *)rfcSecretAlloc(RFC_SCAN_VALUE_MAX + 1);
    if (value == nullptr) {
        fail(error, "No memory for the connect_param in RfcOpenEx");
        return 1;
    }
    int rc = 0;
    for (;;) {
        int r = ab_rfcScanKey(&cursor, key, value);
        if (r == RFC_SCAN_END)
            break;
        if (r == RFC_SCAN_NOVALUE) {
            fail(error, "Value for ID '%s' not found", key);
        } else if (r == RFC_SCAN_TOOLONG) {
            fail(error, "Max. length for ID/Value exceeded '%s...'", key);
        } else if (r == RFC_SCAN_QUOTE) {
            fail(error, "Missing second \" in value for ID '%s='", key);
        } else if (store(cd, key, value, error) == 0) {
            continue;
        }
        rc = 1;
        break;
    }
    rfcSecretFree(value, RFC_SCAN_VALUE_MAX + 1);
    return rc;
}

// ---- logon cookies ----

int rfcDecodeSSO(char *user, char *password, const char *cookie, RFC_LAST_ERROR_EX *error)
{
    return rfcDecodeSSOCookie(user, password, cookie, error);
}

// ---- rules ----

const char *rfcExternPlaceholder(void)
{
    const char *v = abrfc_getenv("RFC_EXTERN_PLACEHOLDER");
    if (v == nullptr || v[0] == 0)
        return "NOPASS";
    return strlen(v) <= 8 ? v : nullptr;
}

// Settles the server type and the logon data. The options receive pointers into the plan, not
// copies, so the plan must neither move nor be freed while they are in use.
static int server_type(RFC_CONNECT_PLAN *p, const RFC_HOOKS *hooks, RFC_LAST_ERROR_EX *error)
{
    RFC_CONNECT_DATA &cd = p->cd;
    RFC_OPTIONS &o = p->options;
    if (cd.type == 0)
        cd.type = '3';
    // TYPE=E takes fixed logon values; CLIENT, USER, PASSWD and LANG of the connect string are not
    // looked at.
    if (cd.type == 'E') {
        const char *placeholder = rfcExternPlaceholder();
        if (placeholder == nullptr) {
            fail(error, "RFC_EXTERN_PLACEHOLDER longer than 8 characters");
            return 1;
        }
        snprintf(p->client, sizeof p->client, "%s", "000");
        snprintf(p->user, sizeof p->user, "%s", "EXTERN");
        snprintf(p->password, sizeof p->password, "%s", placeholder);
        snprintf(p->language, sizeof p->language, "%s", "E");
        o.client = p->client;
        o.user = p->user;
        o.password = p->password;
        o.language = p->language;
        return 0;
    }
    if (cd.type != '2' && cd.type != '3') {
        fail(error, "RFC server type unknown (only 2, 3 or E available)");
        return 1;
    }
    const char *c = cd.client;
    while (*c == '"')
        c++;
    // Pads the client to three places: 1 becomes 001, 10 becomes 010. A missing client becomes
    // XXX, which post_open_checks() turns into blanks if it is still in the control block after
    // the open.
    size_t cn = strcspn(c, "\"");
    if (cn == 0)
        snprintf(p->client, sizeof p->client, "%s", "XXX");
    else if (cn == 1)
        snprintf(p->client, sizeof p->client, "00%c", c[0]);
    else if (cn == 2)
        snprintf(p->client, sizeof p->client, "0%c%c", c[0], c[1]);
    else
        snprintf(p->client, sizeof p->client, "%.3s", c);
    o.client = p->client;
    // User and password may be left out when hooks are given or a MYSAPSSO2 cookie is present.
    // They are then passed on as null pointers, not as empty strings.
    bool optional = hooks != nullptr || cd.mysapsso2[0] != 0;
    if (cd.user[0] == 0 && !optional) {
        fail(error, "Missing USER=... in connect_param in RfcOpenEx");
        return 1;
    }
    if (cd.passwd[0] == 0 && !optional) {
        fail(error, "Missing PASSWD=... in connect_param in RfcOpenEx");
        return 1;
    }
    memcpy(p->user, cd.user, sizeof p->user);
    memcpy(p->password, cd.passwd, sizeof p->password);
    o.user = p->user[0] != 0 ? p->user : nullptr;
    o.password = p->password[0] != 0 ? p->password : nullptr;
    char lang[sizeof cd.lang + 1];
    snprintf(lang, sizeof lang, "%s", cd.lang[0] == '"' ? cd.lang + 1 : cd.lang);
    // Without a language one blank is passed on; otherwise the code is converted to a single
    // character, and a code that cannot be converted fails the open.
    if (lang[0] == 0 || lang[0] == ' ') {
        snprintf(p->language, sizeof p->language, "%s", " ");
    } else {
        char sap[2];
        if (rfcconv_lang_iso_sap(lang, sap) != 0) {
            fail(error, "Language '%s' not available", lang);
            return 1;
        }
        p->language[0] = sap[0];
        p->language[1] = 0;
    }
    o.language = p->language;
    return 0;
}

// Must run between server_type() and modes(): it needs the defaulted type for the DEST check, and
// it sets the trace value to which modes() adds.
static int trace_and_check(RFC_CONNECT_PLAN *p, RFC_LAST_ERROR_EX *error)
{
    RFC_CONNECT_DATA &cd = p->cd;
    p->options.trace = cd.trace == 0 || cd.trace == '0' ? 0 : 1;
    // The logon check is on unless LCHECK begins with '0'; from here on the field is '0' or '1',
    // as post_open_checks() expects.
    cd.lcheck = cd.lcheck == '0' ? '0' : '1';
    if (cd.dest[0] == 0 && cd.type == '2') {
        fail(error, "Missing DEST=... in connect_param in RfcOpenEx");
        return 1;
    }
    return 0;
}

static bool on(char c)
{
    return c != 0 && c != '0' && c != ' ';
}

// Without SNC_MODE=1 the extension data keeps the zeroed SNC fields from the start of the plan.
// The names stay pointers into the connect record; only the library path is copied.
static int snc_settings(RFC_CONNECT_PLAN *p, RFC_LAST_ERROR_EX *error)
{
    RFC_CONNECT_DATA &cd = p->cd;
    if (cd.snc_mode != '1')
        return 0;
    const char *lib = cd.snc_lib;
    if (lib[0] == 0) {
        // The environment is asked only when the string names no library. Its length is checked
        // here because the later snprintf would silently cut the path.
        const char *env = getenv("SNC_LIB");
        if (env == nullptr || env[0] == 0) {
            fail(error, "Missing SNC_LIB=... in connect_param in RfcOpenEx");
            return 1;
        }
        if (strlen(env) > RFC_INI_SNC_MAX) {
            fail(error, "SNC library of the environment variable SNC_LIB longer than %d characters",
                 RFC_INI_SNC_MAX);
            return 1;
        }
        lib = env;
    }
    if (cd.snc_partnername[0] == 0) {
        fail(error, "Missing SNC_PARTNERNAME=... in connect_param in RfcOpenEx");
        return 1;
    }
    snprintf(p->snclib, sizeof p->snclib, "%s", lib);
    RFC_EXT_DATA &e = p->extdata;
    e.snc_mode = 1;
    // A digit becomes its number, so '3' gives 3; without SNC_QOP the value is 8.
    e.snc_qop = cd.snc_qop != 0 ? cd.snc_qop - '0' : 8;
    e.snc_myname = cd.snc_myname;
    e.snc_partnername = cd.snc_partnername;
    e.snc_lib = p->snclib;
    return 0;
}

// The system name of R3NAME: without quotes and without the route in front.
static int system_name(const char *r3name, char *out, size_t size, RFC_LAST_ERROR_EX *error)
{
    // With "/H/router/ABC" the last slash leaves "ABC"; a name without a slash is taken from its
    // start.
    const char *s = strrchr(r3name, '/');
    s = s != nullptr ? s + 1 : r3name;
    while (*s == '"')
        s++;
    size_t n = strcspn(s, "\"");
    if (n >= size) {
        fail(error, "System name of R3NAME longer than %u characters in connect_param in RfcOpenEx",
             (unsigned)(size - 1));
        return 1;
    }
    memcpy(out, s, n);
    out[n] = 0;
    return 0;
}

// Picks the open mode and its option block. DEST is looked at first and leaves the function early,
// so the GUI, load balancing and SNC rules below apply only without it.
static int modes(RFC_CONNECT_PLAN *p, RFC_LAST_ERROR_EX *error)
{
    RFC_CONNECT_DATA &cd = p->cd;
    RFC_OPTIONS &o = p->options;
    memcpy(p->extdata.xml_flags, cd.xml, sizeof p->extdata.xml_flags);
    if (cd.dest[0] != 0) {
        o.destination = cd.dest;
        // Type 2 with a gateway host goes over CPI-C with the gateway of the string; every other
        // connection with DEST, type E included, uses the parameter mode without a block of its
        // own.
        if (cd.type == '2' && cd.gwhost[0] != 0) {
            if (cd.gwserv[0] == 0) {
                fail(error, "Missing GWSERV=... in connect_param in RfcOpenEx");
                return 1;
            }
            o.mode = RFC_MODE_CPIC;
            p->cpic = {cd.gwhost, cd.gwserv};
            o.connopt = &p->cpic;
        } else {
            o.mode = RFC_MODE_PARAMETER;
            o.connopt = nullptr;
        }
        return 0;
    }
    o.destination = "<unknown>";
    if (cd.type == 'E') {
        if (cd.gwhost[0] == 0) {
            fail(error, "Missing GWHOST=... in connect_param in RfcOpenEx");
            return 1;
        }
        if (cd.gwserv[0] == 0) {
            fail(error, "Missing GWSERV=... in connect_param in RfcOpenEx");
            return 1;
        }
        if (cd.tpname[0] == 0) {
            fail(error, "Missing TPNAME=... in connect_param in RfcOpenEx");
            return 1;
        }
        o.mode = RFC_MODE_CPIC_EXT;
        // The first member is 1 when no TPHOST is given, and the host pointer is then null.
        p->ext = {cd.tphost[0] != 0 ? 0 : 1, cd.gwhost, cd.gwserv, cd.tphost[0] != 0 ? cd.tphost : nullptr,
                  cd.tpname, &p->extdata};
        o.connopt = &p->ext;
        return snc_settings(p, error);
    }
    // Only type 3 comes this far: E has returned above, and trace_and_check() refuses type 2
    // without DEST.
    o.mode = RFC_MODE_VERSION_3;
    RFC_CONNOPT_VERSION_3 &v = p->version3;
    memset(&v, 0, sizeof v);
    v.ext_data = &p->extdata;
    o.connopt = &v;
    v.use_sapgui = cd.use_sapgui == '1' ? 1 : cd.use_sapgui == '2' ? 2 : 0;
    // Debugging raises the trace value from 0 or 1 to 68 or 69 and needs a GUI, so it turns on
    // mode 1 where none was chosen.
    if (on(cd.abap_debug)) {
        o.trace += 68;
        if (v.use_sapgui == 0)
            v.use_sapgui = 1;
    }
    // With a GUI the logon check is off, which also skips the expired-password step and the system
    // information call in post_open_checks().
    if (v.use_sapgui != 0)
        cd.lcheck = '0';
    // R3NAME takes precedence: when it is given, ASHOST and SYSNR are neither used nor checked.
    if (cd.r3name[0] != 0) {
        v.use_load_balancing = 1;
        if (system_name(cd.r3name, p->system, sizeof p->system, error) != 0)
            return 1;
        v.lb_system_name = p->system;
        if (cd.mshost[0] != 0) {
            v.lb_host = cd.mshost;
        } else {
            // The lookup gets R3NAME as stored, with any route in front, not the shortened system
            // name. On failure its text is taken from the message store.
            if (get_mshost(cd.r3name, p->mshost) != 0) {
                fail(error, "%s", ab_rfcmsgget());
                return 1;
            }
            v.lb_host = p->mshost;
        }
        v.lb_group = cd.group[0] != 0 ? cd.group : "PUBLIC";
    } else {
        if (cd.ashost[0] == 0) {
            fail(error, "Missing R3NAME=... or ASHOST=... in connect_param in RfcOpenEx");
            return 1;
        }
        if (cd.sysnr[0] == 0) {
            fail(error, "Missing SYSNR=... in connect_param in RfcOpenEx");
            return 1;
        }
        // The field holds at most two characters, so both are checked here. atoi reads decimal:
        // "08" gives 8.
        if (!isdigit((unsigned char)cd.sysnr[0]) || (cd.sysnr[1] != 0 && !isdigit((unsigned char)cd.sysnr[1]))) {
            fail(error, "SYSNR=... is no number in connect_param in RfcOpenEx");
            return 1;
        }
        v.hostname = cd.ashost;
        v.sysnr = atoi(cd.sysnr);
    }
    return snc_settings(p, error);
}

// Checks run in a fixed order and the first failure ends them. The plan starts zeroed, so whatever
// no rule sets stays null or off. Group and key are set up front because fail() writes only the
// message.
int rfcConnectPlan(const char *connect_string, const RFC_HOOKS *hooks, RFC_CONNECT_PLAN *p,
                   RFC_LAST_ERROR_EX *error)
{
    memset(p, 0, sizeof *p);
    memset(error, 0, sizeof *error);
    error->group = RFC_ERROR_PROGRAM;
    snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_PROGRAM");
    if (connect_string == nullptr) {
        fail(error, "Missing connect_param in RfcOpenEx");
        return 1;
    }
    // strnlen stops one past the limit, so an overlong string is not walked to its end.
    if (strnlen(connect_string, RFC_CONNECT_STRING_MAX + 1) > RFC_CONNECT_STRING_MAX) {
        fail(error, "Connect_param in RfcOpenEx too long");
        return 1;
    }
    if (rfcScanOpenParameters(connect_string, &p->cd, error) != 0)
        return 1;
    // The route goes to the thread's globals, not into the plan, and stays there if a later rule
    // fails; open_plan() clears it in that case.
    if (p->cd.grt_data[0] != 0) {
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        if (g != nullptr) {
            rfcWipe(g->guiroute, sizeof g->guiroute);
            memcpy(g->guiroute, p->cd.grt_data, strlen(p->cd.grt_data));
        }
    }
    if (server_type(p, hooks, error) != 0 || trace_and_check(p, error) != 0 || modes(p, error) != 0)
        return 1;
    return 0;
}

// ---- checks after the logon ----

void rfcLogonFailure(RFC_LAST_ERROR_EX *error)
{
    RfcLastErrorEx(error);
    if (error->group != RFC_ERROR_SYSTEM_FAILURE)
        return;
    error->group = RFC_ERROR_LOGON_FAILURE;
    const char *t100 = nullptr;
    // Eleven characters are "ERROR " plus five: "ERROR 00152" is shown as class 00, entry 152. The
    // message is tried before the key.
    if (strlen(error->message) == 11 && strncmp(error->message, "ERROR ", 6) == 0)
        t100 = error->message + 6;
    else if (strlen(error->key) == 11 && strncmp(error->key, "ERROR ", 6) == 0)
        t100 = error->key + 6;
    if (t100 != nullptr) {
        char k[6];
        // The five characters and their zero are copied first, because t100 may point into the
        // message that the next call overwrites.
        memcpy(k, t100, 6);
        snprintf(error->message, sizeof error->message,
                 "See SAP table T100, message class %c%c, entry %c%c%c for details", k[0], k[1], k[2], k[3], k[4]);
    }
    memset(error->key, 0, sizeof error->key);
    snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_LOGON_FAILURE");
}

static RFC_ON_PASSWORD_EXPIRED password_changer;

// A null changer is refused with 1, so an installed one can be replaced through this function but
// not removed.
int RfcRegisterPasswordChanger(RFC_ON_PASSWORD_EXPIRED changer)
{
    if (changer == nullptr)
        return 1;
    password_changer = changer;
    return 0;
}

RFC_ON_PASSWORD_EXPIRED rfcPasswordChanger(void)
{
    return password_changer;
}

// A blank-padded CHAR value.
static void blank_field(char *field, size_t width, const char *text)
{
    // The field gets no terminator: text of full width fills it, longer text is cut, and null
    // leaves it all blank.
    memset(field, ' ', width);
    if (text != nullptr)
        memcpy(field, text, strnlen(text, width));
}

int rfc_changepass(RFC_CNTL *cntl, RFC_CONN_HANDLE handle, const char *user, const char *old_password,
                   const char *new_password)
{
    (void)cntl;
    int rc = RfcCallReceive(handle, "RFC_PING", nullptr, nullptr, nullptr, nullptr);
    if (rc != RFC_OK) {
        ab_rfctrc("\nRFC_PING failed\n");
        return rc;
    }
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFC_INVALID_HANDLE;
    // Remembers whether scrambling was already on, so that both ways out below put back this one
    // bit and leave the others alone.
    uint8_t scrambled = c->optflags & RFC_OPT_SCRPARAM;
    // Three characters are compared as text, not as a number: 46D, 640 and 700 count as later than
    // 46C, 46B as earlier.
    if (memcmp(c->kernrel, "46C", 3) >= 0)
        c->optflags |= RFC_OPT_SCRPARAM;
    struct Values {
        char bname[12];
        char old[8];
        char fresh[8];
    };
    auto *v = (Values *)rfcSecretAlloc(sizeof(Values));
    if (v == nullptr) {
        c->optflags = (uint8_t)((c->optflags & ~RFC_OPT_SCRPARAM) | scrambled);
        ab_rfcmsgset("No memory for the password change");
        return RFC_MEMORY_INSUFFICIENT;
    }
    // The user name is upper-cased after padding; the passwords keep their case. Values have no
    // terminators, so each parameter carries its length.
    blank_field(v->bname, sizeof v->bname, user);
    for (char &ch : v->bname)
        ch = (char)toupper((unsigned char)ch);
    blank_field(v->old, sizeof v->old, old_password);
    blank_field(v->fresh, sizeof v->fresh, new_password);
    RFC_PARAMETER exporting[4] = {{"BNAME", 5, RFCTYPE_CHAR, sizeof v->bname, v->bname},
                                  {"PASSWORD", 8, RFCTYPE_CHAR, sizeof v->old, v->old},
                                  {"NEW_PASSWORD", 12, RFCTYPE_CHAR, sizeof v->fresh, v->fresh},
                                  {}};
    // Neither the trace nor a dump of the CPI-C layer sees the passwords,
    // scrambled or not.
    bool traced = (c->optflags & RFC_OPT_TRACE) != 0;
    ab_RfcSetTrace(handle, 0);
    c->exflags |= RFC_EX_SECRET;
    char *exception = nullptr;
    rc = RfcCallReceive(handle, "SUSR_USER_CHANGE_PASSWORD_RFC", exporting, nullptr, nullptr, &exception);
    // The passwords go as soon as the call is back, before its result is looked at, so no later
    // return can leave them behind.
    rfcSecretFree(v, sizeof *v);
    // The block is looked up again because the connection may have been lost during the call; then
    // there are no flags left to restore.
    c = ab_rfccntl(handle);
    if (c != nullptr) {
        c->exflags &= (uint8_t)~RFC_EX_SECRET;
        c->optflags = (uint8_t)((c->optflags & ~RFC_OPT_SCRPARAM) | scrambled);
        if (traced)
            ab_RfcSetTrace(handle, 1);
    }
    if (rc != RFC_OK) {
        ab_rfctrc("SUSR_USER_CHANGE_PASSWORD_RFC failed\n");
        ab_rfctrc("%s\n", exception != nullptr ? exception : "");
    }
    return rc;
}

// Fills the error record for a failed check and closes the connection.
static RFC_CONN_HANDLE check_failed(RFC_CONN_HANDLE handle, RFC_LAST_ERROR_EX *error, bool logon)
{
    // The error is read before the connection is closed, so that closing cannot replace it.
    if (logon)
        rfcLogonFailure(error);
    else
        RfcLastErrorEx(error);
    // The failed call may already have taken the connection down, so it is closed only while its
    // control block exists. The 0 returned is the null handle callers pass straight on.
    if (ab_rfccntl(handle) != nullptr) {
        ab_rfcclose(handle);
        ab_rfcfree(handle);
    }
    return 0;
}

// Runs the steps after the open in order: NEWPASS change, logon check, expired password, client
// clean-up, release query. The control block is fetched again after each remote call, since a lost
// connection invalidates it. Any failure closes the connection and returns 0.
static RFC_CONN_HANDLE post_open_checks(RFC_CONN_HANDLE h, RFC_CONNECT_PLAN *p, RFC_LAST_ERROR_EX *error)
{
    RFC_CONNECT_DATA &cd = p->cd;
    RFC_CNTL *c = ab_rfccntl(h);
    if (c == nullptr) {
        ab_rfctrc("RfcOpenEx: hdl OK, but ctl block lost\nthread problem?\n");
        memset(error, 0, sizeof *error);
        error->group = RFC_ERROR_PROGRAM;
        snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_PROGRAM");
        snprintf(error->message, sizeof error->message, "%s", "RfcOpenEx: hdl OK, but ctl block lost");
        return 0;
    }
    bool r3 = c->ptype == '3';
    if (cd.newpass[0] != 0 && r3) {
        if (rfc_changepass(c, h, cd.user, cd.passwd, cd.newpass) != RFC_OK)
            return check_failed(h, error, true);
        if ((c = ab_rfccntl(h)) == nullptr)
            return check_failed(h, error, true);
        // Together with the flag, -1 marks the password as dealt with, so the test for an expired
        // one below does not fire after a NEWPASS change.
        c->pwstate = -1;
        c->exflags |= RFC_EX_PWSTATE;
    }
    if (cd.lcheck == '1' && r3) {
        if (RfcCallReceive(h, "RFCPING", nullptr, nullptr, nullptr, nullptr) != RFC_OK)
            return check_failed(h, error, true);
        c = ab_rfccntl(h);
        if (c == nullptr)
            return check_failed(h, error, true);
        // The password state is looked at only after the ping has succeeded. The changer is asked
        // only if one is installed, NEWPASS was not given and the state is 1.
        RFC_ON_PASSWORD_EXPIRED changer = password_changer;
        bool expired = (c->exflags & RFC_EX_PWSTATE) != 0 && c->pwstate == 1;
        if (cd.newpass[0] == 0 && changer != nullptr && expired) {
            // Eight characters and a zero; the last byte is set after the call in case the changer
            // filled all nine.
            auto *fresh = (char *)rfcSecretAlloc(9);
            if (fresh == nullptr) {
                ab_rfcmsgset("No memory for the new password");
                return check_failed(h, error, true);
            }
            int r = changer(nullptr, fresh, 9);
            fresh[8] = 0;
            if (r != 0) {
                rfcSecretFree(fresh, 9);
                ab_rfctrc("\nON_RFC_PASSWORD_EXPIRED failed\n");
                ab_rfcmsgset("ON_RFC_PASSWORD_EXPIRED failed");
                return check_failed(h, error, true);
            }
            // An empty answer is no failure: the connection stays open with the old password and
            // only the trace mentions it.
            if (fresh[0] == 0) {
                ab_rfctrc("\nON_RFC_PASSWORD_EXPIRED returns empty password\n");
            } else {
                int rc = rfc_changepass(c, h, cd.user, cd.passwd, fresh);
                rfcSecretFree(fresh, 9);
                // Nulled so that the common free at the end of the block does not get the same
                // storage again.
                fresh = nullptr;
                if (rc != RFC_OK)
                    return check_failed(h, error, true);
                if ((c = ab_rfccntl(h)) == nullptr)
                    return check_failed(h, error, true);
                c->pwstate = -1;
            }
            rfcSecretFree(fresh, 9);
        }
    }
    if (memcmp(c->client, "XXX", 3) == 0)
        memcpy(c->client, "   ", 3);
    bool unknown = c->prel[0] == 0 || c->prel[0] == ' ';
    if (unknown && r3 && cd.lcheck == '1') {
        char si[200];
        // Blanks first, so that parts the partner does not fill read as blank and not as stack
        // contents.
        memset(si, ' ', sizeof si);
        RFC_PARAMETER importing[2] = {{"RFCSI_EXPORT", 12, RFCTYPE_CHAR, sizeof si, si}, {}};
        // By now the logon check has passed, so a failure here is reported with its own group
        // instead of as a logon failure.
        if (RfcCallReceive(h, "RFC_SYSTEM_INFO", nullptr, importing, nullptr, nullptr) != RFC_OK)
            return check_failed(h, error, false);
        if ((c = ab_rfccntl(h)) == nullptr)
            return check_failed(h, error, false);
        memcpy(c->prel, si + 111, sizeof c->prel);
        memcpy(c->kernrel, si + 152, sizeof c->kernrel);
    }
    return h;
}

// ---- the public opens ----

static RFC_CONN_HANDLE open_plan(const char *connect_string, RFC_HOOKS *hooks, RFC_CONNECT_PLAN *p,
                                 RFC_LAST_ERROR_EX *error)
{
    if (rfcConnectPlan(connect_string, hooks, p, error) != 0) {
        rfcClearGuiRoute();
        return 0;
    }
    int stage;
    RFC_CONN_HANDLE h = rfcOpenHooked(&p->options, hooks, &p->cd, &stage);
    if (h == 0) {
        // The stage tells whose fault a failed open is. Beyond the options stage only a system
        // failure is renamed to a logon failure; other groups keep what RfcLastErrorEx reported.
        if (stage == RFC_OPEN_STAGE_OPTIONS) {
            // A wrong destination or option is the program's error.
            RfcLastErrorEx(error);
            error->group = RFC_ERROR_PROGRAM;
            memset(error->key, 0, sizeof error->key);
            snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_PROGRAM");
        } else {
            RfcLastErrorEx(error);
            if (error->group == RFC_ERROR_SYSTEM_FAILURE) {
                error->group = RFC_ERROR_LOGON_FAILURE;
                memset(error->key, 0, sizeof error->key);
                snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_LOGON_FAILURE");
            }
        }
        return 0;
    }
    return post_open_checks(h, p, error);
}

RFC_CONN_HANDLE RfcOpenExHooked(const char *connect_string, RFC_LAST_ERROR_EX *error, RFC_HOOKS *hooks)
{
    // Stands in for a missing error record, so that everything below can write to it without a
    // null test.
    RFC_LAST_ERROR_EX local;
    if (error == nullptr)
        error = &local;
    memset(error, 0, sizeof *error);
    error->group = RFC_ERROR_PROGRAM;
    snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_PROGRAM");
    RfcInit();
    // The plan holds passwords and is too long-lived for a scanner buffer: the open and the checks
    // after it both read it, so it is freed only when open_plan() has returned.
    auto *p = (RFC_CONNECT_PLAN *)rfcSecretAlloc(sizeof(RFC_CONNECT_PLAN));
    if (p == nullptr) {
        fail(error, "No memory for the connect_param in RfcOpenEx");
        return 0;
    }
    RFC_CONN_HANDLE h = open_plan(connect_string, hooks, p, error);
    rfcSecretFree(p, sizeof *p);
    return h;
}

RFC_CONN_HANDLE RfcOpenEx(const char *connect_string, RFC_LAST_ERROR_EX *error)
{
    return RfcOpenExHooked(connect_string, error, nullptr);
}

// Hands the ticket out once: after a successful copy it is wiped and dropped, and a second call
// returns RFC_FAILURE. With a null or too small buffer the ticket is kept, so the caller can try
// again.
int RfcGetTicket(RFC_CONN_HANDLE handle, char *buffer, unsigned size)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFC_INVALID_HANDLE;
    if (c->sso2 == nullptr)
        return RFC_FAILURE;
    size_t n = strlen(c->sso2);
    if (buffer == nullptr || n + 1 > size)
        return RFC_INVALID_PARAMETER;
    memcpy(buffer, c->sso2, n + 1);
    rfcWipe(c->sso2, n);
    ab_rfcresize(c->sso2, 0);
    c->sso2 = nullptr;
    return RFC_OK;
}
