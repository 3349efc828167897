// Destination files: saprfc.ini, sapmsg.ini and saproute.ini.
#include "rfcini.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "abrfcerr.h"
#include "abrfclog.h"
#include "rfcapi.h"

#define INI_DEFAULT "saprfc.ini"
#define MSG_FILE "sapmsg.ini"
#define ROUTE_FILE "saproute.ini"
// Room for the directory of RFC_LOGON_INI_PATH, a '/' and a file name.
#define LOGON_PATH_SIZE 512

// ---- lines and values ----

// A line that holds nothing for the reader.
static bool ignored(const char *line) { return line[0] == 0 || line[0] == ' ' || line[0] == '*' || line[0] == '/'; }

int get_parameter_line(FILE *file, char *line, int size)
{
    if (file == nullptr || line == nullptr || size < 1)
        return RFC_INI_LINE_END;
    size_t room = (size_t)size - 1 < RFC_INI_LINE ? (size_t)size - 1 : RFC_INI_LINE;
    for (;;) {
        size_t n = 0;
        bool over = false;
        int c;
        while ((c = getc(file)) != EOF && c != '\n') {
            // A file written with CR LF line ends: the CR ends the line
            // with the LF, it is no character of the value. A CR inside
            // a line stays.
            if (c == '\r') {
                int next = getc(file);
                if (next == '\n' || next == EOF) {
                    c = next;
                    break;
                }
                ungetc(next, file);
            }
            if (n < room)
                line[n++] = (char)c;
            else
                over = true;
        }
        line[n] = 0;
        if (c == EOF && n == 0 && !over)
            return RFC_INI_LINE_END;
        // The first characters decide: a comment stays a comment however
        // long it is, and nothing of it is read as a line of its own.
        if (ignored(line))
            continue;
        return over ? RFC_INI_LINE_TOOLONG : RFC_INI_LINE_OK;
    }
}

static size_t trimmed_length(const char *value)
{
    size_t n = strlen(value);
    while (n > 0 && value[n - 1] == ' ')
        n--;
    return n;
}

int copy_parameter_no_blanks(char *destination, const char *value, int max)
{
    size_t n = trimmed_length(value);
    if (max < 0 || n > (size_t)max) {
        destination[0] = 0;
        return 1;
    }
    memcpy(destination, value, n);
    destination[n] = 0;
    return 0;
}

// A text into a blank-padded field of the option record; the caller has
// checked that it fits.
static void put_field(char *field, size_t width, const char *text)
{
    memset(field, ' ', width);
    memcpy(field, text, strnlen(text, width));
}

// The part of a line before its first '=' in upper case (ASCII only: the
// keys are ASCII, and the values keep what they are).
static void upper_key(char *line)
{
    for (char *p = line; *p != 0 && *p != '='; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
}

// A setting that is on: given, and neither a blank nor '0'.
static bool on(char c) { return c != 0 && c != ' ' && c != '0'; }

// ---- sapmsg.ini and saproute.ini ----

// A system or route name as a message shows it: the message also goes to
// the RFC trace, and a route may carry router passwords ("/P/", "/W/").
struct Shown {
    char text[RFC_INI_LINE + 1];
    explicit Shown(const char *name) { rfc_maskroute(name, text, sizeof text); }
};

// A system name behind a route ("/H/r/P/pw/BIN", quoted or not): the route
// is shown as the message server's route takes it, with "/H/" behind its
// last '/', which ends a password there; the system's own name behind it
// stays. Any other name is shown as a host field.
struct ShownSystem {
    char text[RFC_INI_LINE + 1];
    explicit ShownSystem(const char *name)
    {
        const char *last = strrchr(name, '/');
        if (last == nullptr || name[name[0] == '"' ? 1 : 0] != '/') {
            rfc_maskroute(name, text, sizeof text);
            return;
        }
        char route[RFC_INI_LINE + 3];
        size_t n = (size_t)(last - name) + 1;
        if (n > RFC_INI_LINE)
            n = RFC_INI_LINE;
        memcpy(route, name, n);
        memcpy(route + n, "H/", 3);
        rfc_maskroute(route, text, sizeof text);
        explicit_bzero(route, sizeof route);
        size_t used = strlen(text);
        if (used >= 3 && strcmp(text + used - 3, "/H/") == 0)
            text[used -= 2] = 0;
        snprintf(text + used, sizeof text - used, "%s", last + 1);
    }
};

// The path of a logon file; false when it does not fit.
static bool logon_path(char *path, size_t size, const char *file)
{
    const char *dir = getenv("RFC_LOGON_INI_PATH");
    int n;
    if (dir == nullptr || dir[0] == 0)
        n = snprintf(path, size, "%s", file);
    else
        n = snprintf(path, size, "%s%s%s", dir, dir[strlen(dir) - 1] == '/' ? "" : "/", file);
    return n >= 0 && (size_t)n < size;
}

int search_entry_in_file(const char *path, const char *key, char value[RFC_INI_LINE + 1])
{
    if (path == nullptr || key == nullptr || value == nullptr) {
        ab_rfcmsgset("No file or key to search");
        return 1;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        ab_rfcmsgset("Open file '%s' failed", path);
        return 1;
    }
    // The key is matched whole: "BIN" must not find the line of "BIN2".
    size_t kl = strlen(key);
    char line[RFC_INI_LINE + 1];
    int r = RFC_INI_LINE_OK;
    bool found = false;
    while (!found && (r = get_parameter_line(f, line, sizeof line)) == RFC_INI_LINE_OK)
        if (kl > 0 && strncmp(line, key, kl) == 0 && line[kl] == '=') {
            memcpy(value, line + kl + 1, strlen(line + kl + 1) + 1);
            found = true;
        }
    bool failed = !found && ferror(f) != 0;
    fclose(f);
    if (found)
        return 0;
    if (r == RFC_INI_LINE_TOOLONG)
        ab_rfcmsgset("Line longer than %d characters in '%s'", RFC_INI_LINE, path);
    else if (failed)
        ab_rfcmsgset("Read file '%s' failed", path);
    else
        ab_rfcmsgset("No entry for '%s' found in '%s'", Shown(key).text, path);
    return 1;
}

// Looks a key up in one of the logon files.
static int logon_entry(const char *file, const char *key, char value[RFC_INI_LINE + 1])
{
    char path[LOGON_PATH_SIZE];
    if (!logon_path(path, sizeof path, file)) {
        ab_rfcmsgset("Path of RFC_LOGON_INI_PATH too long for '%s'", file);
        return 1;
    }
    return search_entry_in_file(path, key, value);
}

// Splits a system name as sapmsg.ini is asked for it: without its double
// quotes, and after the route it may begin with (name holds what is left of
// the system, route the route including both '/', empty without one).
// False when the name is empty after the quotes.
struct SystemName {
    char name[RFC_INI_LINE + 1];
    char route[RFC_INI_LINE + 1];
    const char *system;  // into name
};
static bool split_system(const char *given, SystemName *s)
{
    size_t n = strnlen(given, RFC_INI_LINE);
    const char *p = given;
    if (n > 0 && p[0] == '"') {
        p++;
        n = n >= 2 ? n - 2 : 0;
    }
    memcpy(s->name, p, n);
    s->name[n] = 0;
    s->route[0] = 0;
    s->system = s->name;
    if (n == 0)
        return false;
    if (s->name[0] == '/') {
        const char *last = strrchr(s->name, '/');
        size_t rl = (size_t)(last - s->name) + 1;
        memcpy(s->route, s->name, rl);
        s->route[rl] = 0;
        s->system = last + 1;
    }
    return true;
}

int get_mshost(const char *system, char host[RFC_MSHOST_SIZE])
{
    if (system == nullptr || system[0] == 0) {
        ab_rfcmsgset("Missing R/3 system name");
        return 1;
    }
    if (strnlen(system, RFC_INI_LINE + 1) > RFC_INI_LINE) {
        ab_rfcmsgset("R/3 system name longer than %d characters", RFC_INI_LINE);
        return 1;
    }
    SystemName s;
    if (!split_system(system, &s)) {
        ab_rfcmsgset("Missing R/3 system name");
        return 1;
    }
    size_t rl = strlen(s.route);
    // A route needs a name between its slashes, and the system a name after
    // the route: an empty key would find the first line that begins with '='.
    if (s.system[0] == 0 || (rl > 0 && rl <= 2)) {
        ab_rfcmsgset("'%s': Invalid R/3 system name", ShownSystem(system).text);
        return 1;
    }
    char out[RFC_INI_LINE * 2 + 8];
    out[0] = 0;
    if (strncmp(s.route, "/H/", 3) == 0) {
        bool ends = strcmp(s.route + rl - 3, "/H/") == 0;
        snprintf(out, sizeof out, "%s%s", s.route, ends ? "" : "H/");
    } else if (rl > 0) {
        char name[RFC_INI_LINE + 1];
        memcpy(name, s.route + 1, rl - 2);
        name[rl - 2] = 0;
        char value[RFC_INI_LINE + 1];
        if (logon_entry(ROUTE_FILE, name, value) != 0)
            return 1;
        snprintf(out, sizeof out, "%s", value);
    }
    char value[RFC_INI_LINE + 1];
    if (logon_entry(MSG_FILE, s.system, value) != 0)
        return 1;
    size_t ol = strlen(out), vl = strlen(value);
    if (ol + vl > RFC_MSHOST_SIZE - 1) {
        ab_rfcmsgset("Message server of '%s' longer than %d characters", ShownSystem(system).text, RFC_MSHOST_SIZE - 1);
        return 1;
    }
    memcpy(out + ol, value, vl + 1);
    memcpy(host, out, ol + vl + 1);
    return 0;
}

// ---- saprfc.ini ----

// The keys of an entry, each value terminated and at most its maximum.
struct IniEntry {
    char type;
    char progid[RFC_INI_PROGID_MAX + 1];
    char gwhost[RFC_INI_HOST_MAX + 1];
    char gwserv[RFC_INI_SERV_MAX + 1];
    char ashost[RFC_INI_HOST_MAX + 1];
    char sysnr[RFC_INI_SYSNR_LN + 1];
    char r3name[RFC_INI_HOST_MAX + 1];
    char mshost[RFC_INI_HOST_MAX + 1];
    char group[RFC_INI_GROUP_MAX + 3];  // with the double quotes it may carry
    char rfc_trace;
    char abap_debug;
    char use_sapgui;
    char tphost[RFC_INI_TPHOST_MAX + 1];
    char tpname[RFC_INI_HOST_MAX + 1];
    char snc_mode;
    char snc_qop;
    char snc_myname[RFC_INI_SNC_MAX + 1];
    char snc_partnername[RFC_INI_SNC_MAX + 1];
    char snc_lib[RFC_INI_SNC_MAX + 1];
    char grt_data[RFC_INI_HOST_MAX + 1];
};

struct IniKey {
    const char *key;
    size_t offset;
    int max;  // 0: the value's first character
};
#define TEXT_KEY(k, f) {k, offsetof(IniEntry, f), (int)sizeof(IniEntry::f) - 1}
#define CHAR_KEY(k, f) {k, offsetof(IniEntry, f), 0}
static const IniKey ini_keys[] = {
    CHAR_KEY("TYPE", type),
    TEXT_KEY("PROGID", progid),
    TEXT_KEY("GWHOST", gwhost),
    TEXT_KEY("GWSERV", gwserv),
    TEXT_KEY("ASHOST", ashost),
    TEXT_KEY("SYSNR", sysnr),
    TEXT_KEY("R3NAME", r3name),
    TEXT_KEY("MSHOST", mshost),
    TEXT_KEY("GROUP", group),
    CHAR_KEY("RFC_TRACE", rfc_trace),
    CHAR_KEY("ABAP_DEBUG", abap_debug),
    CHAR_KEY("USE_SAPGUI", use_sapgui),
    TEXT_KEY("TPHOST", tphost),
    TEXT_KEY("TPNAME", tpname),
    CHAR_KEY("SNC_MODE", snc_mode),
    CHAR_KEY("SNC_QOP", snc_qop),
    TEXT_KEY("SNC_MYNAME", snc_myname),
    TEXT_KEY("SNC_PARTNERNAME", snc_partnername),
    TEXT_KEY("SNC_LIB", snc_lib),
    TEXT_KEY("GRT_DATA", grt_data),
};

static void too_long(const char *key, const char *destination, int max)
{
    ab_rfcmsgset("Value of '%s=' for destination '%s' longer than %d characters", key, destination, max);
}

// The length of a logon group inside the double quotes it may be given in.
static size_t group_length(const char *g)
{
    size_t n = strlen(g);
    if (n > 0 && g[0] == '"') {
        n--;
        if (n > 0 && g[n] == '"')
            n--;
    }
    return n;
}

// Stores one line of the entry: 0, or 1 for a value that does not fit.
static int store_key(IniEntry *e, const char *line, const char *destination)
{
    const char *eq = strchr(line, '=');
    if (eq == nullptr)
        return 0;
    size_t kl = (size_t)(eq - line);
    const char *value = eq + 1;
    for (const IniKey &k : ini_keys) {
        if (strlen(k.key) != kl || memcmp(k.key, line, kl) != 0)
            continue;
        char *field = (char *)e + k.offset;
        if (k.max == 0) {
            *field = trimmed_length(value) > 0 ? value[0] : 0;
            return 0;
        }
        int max = k.max;
        if (field == e->group) {
            // The quotes do not count, and only they may take the room beyond.
            char g[RFC_INI_LINE + 1];
            copy_parameter_no_blanks(g, value, RFC_INI_LINE);
            if (group_length(g) > RFC_INI_GROUP_MAX) {
                too_long(k.key, destination, RFC_INI_GROUP_MAX);
                return 1;
            }
        }
        if (copy_parameter_no_blanks(field, value, max) != 0) {
            too_long(k.key, destination, max);
            return 1;
        }
        return 0;
    }
    return 0;
}

// Reads the destination's entry: 0, or 1 with the message set.
static int read_entry(FILE *f, const char *path, const char *destination, IniEntry *e)
{
    char line[RFC_INI_LINE + 1];
    bool inEntry = false, entryLine = false;
    int r;
    while ((r = get_parameter_line(f, line, sizeof line)) == RFC_INI_LINE_OK) {
        upper_key(line);
        if (strncmp(line, "DEST=", 5) == 0) {
            if (inEntry)
                break;
            char name[RFC_INI_LINE + 1];
            copy_parameter_no_blanks(name, line + 5, RFC_INI_LINE);
            inEntry = name[0] != 0 && strcmp(name, destination) == 0;
            continue;
        }
        if (!inEntry)
            continue;
        entryLine = true;
        if (store_key(e, line, destination) != 0)
            return 1;
    }
    if (r == RFC_INI_LINE_TOOLONG) {
        ab_rfcmsgset("Line longer than %d characters in '%s'", RFC_INI_LINE, path);
        return 1;
    }
    if (r == RFC_INI_LINE_END && ferror(f) != 0) {
        ab_rfcmsgset("Read RFC_INI-file '%s' failed", path);
        return 1;
    }
    if (!inEntry) {
        ab_rfcmsgset("Destination '%s' not found in '%s'", destination, path);
        return 1;
    }
    if (!entryLine && r == RFC_INI_LINE_END) {
        ab_rfcmsgset("Read RFC_INI-file '%s' failed", path);
        return 1;
    }
    return 0;
}

// A value that must be given: false with the message when it is empty.
static bool required(const char *value, const char *message)
{
    if (value[0] != 0)
        return true;
    ab_rfcmsgset("%s", message);
    return false;
}

static bool gateway(const IniEntry &e, RFCIO_OPTIONS *w)
{
    if (!required(e.gwhost, "SAP gateway host name 'GWHOST=' not found") ||
        !required(e.gwserv, "SAP Gateway service 'GWSERV=' not found"))
        return false;
    put_field(w->gwhost, sizeof w->gwhost, e.gwhost);
    put_field(w->gwserv, sizeof w->gwserv, e.gwserv);
    return true;
}

static bool digit(char c) { return c >= '0' && c <= '9'; }

int get_parameter_from_file(const char *destination, RFCIO_OPTIONS *record, int *sapgui_use, int register_mode,
                            void *snc_or_registration)
{
    const char *path = abrfc_getenv("RFC_INI");
    if (path == nullptr)
        path = INI_DEFAULT;
    if (strlen(path) > RFC_INI_PATH_MAX) {
        ab_rfcmsgset("Path of RFC_INI longer than %d characters", RFC_INI_PATH_MAX);
        return 1;
    }
    if (destination == nullptr)
        destination = "";
    if (strnlen(destination, RFC_INI_DEST_MAX + 1) > RFC_INI_DEST_MAX) {
        ab_rfcmsgset("Destination '%.*s...' longer than %d characters", RFC_INI_DEST_MAX, destination,
                     RFC_INI_DEST_MAX);
        return 1;
    }
    if (record == nullptr) {
        ab_rfcmsgset("No option record for destination '%s'", destination);
        return 1;
    }

    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        int err = errno;
        ab_rfcmsgset("Open '%s' failed: '%s'", path, strerror(err));
        return 1;
    }
    IniEntry e;
    memset(&e, 0, sizeof e);
    int rc = read_entry(f, path, destination, &e);
    fclose(f);
    if (rc != 0)
        return 1;

    char type = e.type;
    if (type != 'R' && type != '2' && type != 'A' && type != 'B' && type != 'E') {
        ab_rfcmsgset("TYPE for destination '%s' not valid", destination);
        return 1;
    }

    // Everything is built aside and handed over when the whole entry held.
    RFCIO_OPTIONS w = *record;
    bool snc = on(e.snc_mode);
    bool toRegistration = register_mode != 0 && type == 'R';
    char library[RFC_INI_SNC_MAX + 1];
    int qop = 0;
    if (snc) {
        if (e.snc_lib[0] != 0) {
            memcpy(library, e.snc_lib, sizeof library);
        } else {
            const char *env = getenv("SNC_LIB");
            if (env == nullptr || env[0] == 0) {
                ab_rfcmsgset("SNC library 'SNC_LIB=' not found");
                return 1;
            }
            if (strlen(env) > RFC_INI_SNC_MAX) {
                ab_rfcmsgset("SNC library of the environment variable SNC_LIB longer than %d characters",
                             RFC_INI_SNC_MAX);
                return 1;
            }
            memcpy(library, env, strlen(env) + 1);
        }
        if (e.snc_qop != 0) {
            if (!digit(e.snc_qop)) {
                ab_rfcmsgset("SNC quality of protection 'SNC_QOP=' for destination '%s' is not a digit", destination);
                return 1;
            }
            qop = e.snc_qop - '0';
        }
        if (!toRegistration && !required(e.snc_partnername, "SNC Partner Name 'SNC_PATNERNAME=' not found"))
            return 1;
    }
    if (register_mode != 0 && type != 'R') {
        ab_rfcmsgset("Register Mode: destination '%s' must have type 'R'", destination);
        return 1;
    }

    bool withRoute = false;
    switch (type) {
    case '2':
        w.type[0] = 'C';
        if (!gateway(e, &w))
            return 1;
        break;
    case 'A': {
        w.type[0] = 'I';
        w.kind[0] = 'R';
        if (!required(e.ashost, "Host name of an application server 'ASHOST=' not found") ||
            !required(e.sysnr, "R/3 system number 'SYSNR=' not found"))
            return 1;
        // The number names the services "sapgwNN" and "sapdpNN": two digits.
        if (strlen(e.sysnr) != RFC_INI_SYSNR_LN || !digit(e.sysnr[0]) || !digit(e.sysnr[1])) {
            ab_rfcmsgset("R/3 system number 'SYSNR=' for destination '%s' is not two digits", destination);
            return 1;
        }
        put_field(w.host, sizeof w.host, e.ashost);
        memcpy(w.sysnr, e.sysnr, sizeof w.sysnr);
        put_field(w.gwhost, sizeof w.gwhost, e.gwhost[0] != 0 ? e.gwhost : e.ashost);
        if (e.gwserv[0] != 0) {
            put_field(w.gwserv, sizeof w.gwserv, e.gwserv);
        } else {
            char serv[16];
            snprintf(serv, sizeof serv, "sapgw%s%s", e.sysnr, snc ? "s" : "");
            put_field(w.gwserv, sizeof w.gwserv, serv);
        }
        withRoute = true;
        break;
    }
    case 'B': {
        w.type[0] = 'I';
        w.kind[0] = 'R';
        char r3name[RFC_INI_HOST_MAX + 1];
        memcpy(r3name, e.r3name, sizeof r3name);
        if (e.mshost[0] != 0) {
            put_field(w.host, sizeof w.host, e.mshost);
            if (r3name[0] == 0)
                snprintf(r3name, sizeof r3name, "%s", destination);
        } else {
            char host[RFC_MSHOST_SIZE];
            if (get_mshost(r3name, host) != 0)
                return 1;
            put_field(w.host, sizeof w.host, host);
        }
        // The system name also names the message server's service
        // "sapmsNAME": it is the name without quotes and route, and it is
        // refused rather than cut into the name of another system.
        SystemName s;
        split_system(r3name, &s);
        if (strlen(s.system) > RFC_INI_SYSNAME_MAX) {
            ab_rfcmsgset("R/3 system name 'R3NAME=' for destination '%s' longer than %d characters", destination,
                         RFC_INI_SYSNAME_MAX);
            return 1;
        }
        put_field(w.sysname, sizeof w.sysname, s.system);
        put_field(w.group, sizeof w.group, e.group[0] != 0 ? e.group : "PUBLIC");
        withRoute = true;
        break;
    }
    case 'E':
        w.type[0] = 'E';
        if (!gateway(e, &w) || !required(e.tphost, "TP host name 'TPHOST=' not found") ||
            !required(e.tpname, "TP name 'TPNAME=' not found"))
            return 1;
        put_field(w.proghost, sizeof w.proghost, e.tphost);
        put_field(w.host, sizeof w.host, e.tpname);
        break;
    case 'R': {
        if (register_mode == 0)
            w.type[0] = 'R';
        // The destination stands in for a missing program id, under the
        // same rule: the gateway takes no blank in it.
        const char *progid = e.progid[0] != 0 ? e.progid : destination;
        if (strchr(progid, ' ') != nullptr) {
            ab_rfcmsgset("Program ID 'PROGID=' for destination '%s' contains a blank", destination);
            return 1;
        }
        put_field(w.host, sizeof w.host, progid);
        if (!gateway(e, &w))
            return 1;
        break;
    }
    }

    if (on(e.rfc_trace))
        w.trace[0] = 'X';
    int gui = -1;
    if (register_mode == 0 && (on(e.abap_debug) || on(e.use_sapgui))) {
        if (type == '2') {
            ab_rfcmsgset("ABAP_DEBUG or USE_SAPGUI not available with R/2 or 16-bit-RFC-library");
            return 1;
        }
        if (on(e.abap_debug))
            w.trace[0] = w.trace[0] == 'X' ? 'E' : 'D';
        if (on(e.use_sapgui)) {
            if (!digit(e.use_sapgui)) {
                ab_rfcmsgset("SAPGUI use 'USE_SAPGUI=' for destination '%s' is not a digit", destination);
                return 1;
            }
            gui = e.use_sapgui - '0';
        }
    }

    // The whole entry held: hand everything over.
    *record = w;
    if (gui >= 0 && sapgui_use != nullptr)
        *sapgui_use = gui;
    if (withRoute && e.grt_data[0] != 0) {
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        if (g != nullptr)
            snprintf(g->guiroute, sizeof g->guiroute, "%s", e.grt_data);
    }
    if (snc && snc_or_registration != nullptr) {
        if (toRegistration) {
            auto *r = (RFC_REGISTER_DATA *)snc_or_registration;
            r->snc_mode = 1;
            snprintf(r->snc_lib, sizeof r->snc_lib, "%s", library);
            if (qop != 0)
                r->snc_qop = qop;
            if (e.snc_myname[0] != 0)
                snprintf(r->snc_myname, sizeof r->snc_myname, "%s", e.snc_myname);
        } else if (register_mode == 0) {
            auto *d = (RFC_SNC_DATA *)snc_or_registration;
            d->mode = 1;
            snprintf(d->library, sizeof d->library, "%s", library);
            if (qop != 0)
                d->qop = qop;
            if (e.snc_myname[0] != 0)
                snprintf(d->myname, sizeof d->myname, "%s", e.snc_myname);
            snprintf(d->partnername, sizeof d->partnername, "%s", e.snc_partnername);
        }
    }
    return 0;
}
