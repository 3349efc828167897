// Logon load balancing: picks the application server of a logon group from
// the message server's favourites and rewrites the option record so that
// the conversation goes to that server's gateway.
//
// The message server's lists belong to the LG layer and are freed by
// LgReset, so everything taken from them is copied first. The rewrite is
// built in a copy of the option record and committed only when every field
// fitted; a refusal leaves the caller's record as it was.
#include "rfclb.h"

#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "abrfclog.h"
#include "abrfcput.h"
#include "errinfo.h"
#include "lg.h"
#include "mstrc.h"

#define LB_MOD "rfclb.c"
#define LB_ERR(...) MsTrcErr(LB_MOD, __LINE__, __VA_ARGS__)

// What is taken from the LG layer's entries fits the option record by
// construction; these keep it so.
static_assert(sizeof(LG_ASENTRY::name) <= sizeof(RFCIO_OPTIONS::proghost), "server name into the program host");
static_assert(sizeof(LG_ASENTRY::name) <= sizeof(RFCIO_OPTIONS::host), "server name into the host field");
static_assert(sizeof(LG_CLENTRY::addr) <= sizeof(RFCIO_OPTIONS::proghost), "address into the program host");
static_assert(RFC_LB_SNCNAME >= LG_SNC_LN, "SNC name handed out");

// The SNC form's gateway service: "sapgw", the system number, "s".
static const char kSecureGw[] = "sapgw";

// ---- small tools ----

// A terminated copy of at most size - 1 characters of src.
static void copy_z(char *dst, size_t size, const char *src)
{
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = 0;
}

// A blank-filled field with as much of src as fits (src ends at its
// terminator or after srcMax bytes).
static void put_field(char *field, size_t width, const char *src, size_t srcMax)
{
    memset(field, ' ', width);
    size_t n = strnlen(src, srcMax < width ? srcMax : width);
    memcpy(field, src, n);
}

// Refuses a rewrite: the reason goes into the error record (where the
// CPI-C driver's "Connect to message server failed" finds it) and the trace.
static void refuse(int line, const char *fmt, ...) DP_PRINTF(2, 3);
static void refuse(int line, const char *fmt, ...)
{
    char text[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    MsTrcErr(LB_MOD, line, "%s", text);
    ErrSet(LG_COMPNAME, LG_COMPVERSION, LB_MOD, line, "%s", LGEINTERN, "%s", text, "pm_to_options");
}

// Exactly four dotted decimal parts of at most three digits and 255, without
// leading zeros.
static bool dotted_ipv4(const char *t)
{
    size_t n = strnlen(t, 16);
    if (n > 15)
        return false;
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= n || t[i] != '.')
                return false;
            i++;
        }
        size_t start = i;
        unsigned v = 0;
        while (i < n && i - start < 3 && isdigit((unsigned char)t[i]))
            v = v * 10 + (unsigned)(t[i++] - '0');
        if (i == start || v > 255 || (i < n && isdigit((unsigned char)t[i])))
            return false;
        // A leading zero reads as octal to the name service: 010 is 8 there.
        if (i - start > 1 && t[start] == '0')
            return false;
    }
    return i == n;
}

// ---- services ----

int LgTPrvInit(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
        LB_ERR("LgTPrvInit: sigaction sig %d", SIGPIPE);
        return -1;
    }
    return 0;
}

int rfcIpFromStringToByte(const char *text, unsigned char address[4])
{
    memset(address, 0, 4);
    if (text == nullptr)
        return 0;
    const char *p = text;
    int parts = 0;
    while (parts < 4) {
        if (parts > 0) {
            if (*p != '.')
                break;
            p++;
        }
        if (!isdigit((unsigned char)*p))
            break;
        unsigned v = 0;
        while (isdigit((unsigned char)*p)) {
            if (v <= 255)  // past 255 the part is lost anyway; this keeps v from wrapping
                v = v * 10 + (unsigned)(*p - '0');
            p++;
        }
        if (v > 255)
            break;
        address[parts++] = (unsigned char)v;
    }
    return parts;
}

void pm_check(const RFCIO_OPTIONS *options, char host[RFC_LB_MSHOST], char service[RFC_LB_MSSERV])
{
    unsigned hl = csize(options->host, sizeof options->host);
    memcpy(host, options->host, hl);
    host[hl] = 0;
    unsigned sl = csize(options->sysname, sizeof options->sysname);
    bool port = sl == 4;
    for (unsigned i = 0; port && i < sl; i++)
        port = isdigit((unsigned char)options->sysname[i]) != 0;
    if (port) {
        memcpy(service, options->sysname, 4);
        service[4] = 0;
    } else {
        snprintf(service, RFC_LB_MSSERV, "sapms%.*s", (int)sl, options->sysname);
    }
}

int pm_to_options(RFCIO_OPTIONS *options, const char *address, const char *service, const char *route)
{
    if (options == nullptr || address == nullptr || service == nullptr) {
        refuse(__LINE__, "Load balancing: no address or service to connect to");
        return -1;
    }
    if (!dotted_ipv4(address)) {
        refuse(__LINE__, "Load balancing: address <%.40s> of the message server is no IPv4 address", address);
        return -1;
    }
    // The dispatcher port carries the system number in its third and fourth
    // digit; the gateway listens at the port one hundred higher.
    size_t sl = strnlen(service, 12);
    bool digits = sl >= 4;
    for (size_t i = 0; digits && i < 4; i++)
        digits = isdigit((unsigned char)service[i]) != 0;
    if (!digits || service[1] == '9') {
        refuse(__LINE__, "Load balancing: service <%.12s> of the message server is no dispatcher port", service);
        return -1;
    }
    size_t al = strlen(address);
    char gw[sizeof options->gwhost];
    size_t gl = 0;
    if (route != nullptr && route[0] == '/') {
        // A route to the message server: the gateway is reached through the
        // same routers, with the chosen server in place of the last host.
        const char *last = nullptr;
        for (const char *p = strstr(route, "/H/"); p != nullptr; p = strstr(p + 1, "/H/"))
            last = p;
        if (last == nullptr) {
            // The route's router passwords stay out of the record and the trace.
            char shown[sizeof options->host + 1];
            rfc_maskroute(route, shown, sizeof shown);
            refuse(__LINE__, "Load balancing: route <%s> names no host", shown);
            return -1;
        }
        size_t prefix = (size_t)(last + 3 - route);
        const char *rest = strchr(last + 3, '/');
        size_t restLength = rest != nullptr ? strlen(rest) : 0;
        if (prefix + al + restLength > sizeof gw) {
            refuse(__LINE__, "Load balancing: gateway route of %zu characters does not fit its field of %zu",
                   prefix + al + restLength, sizeof gw);
            return -1;
        }
        memcpy(gw, route, prefix);
        memcpy(gw + prefix, address, al);
        if (restLength > 0)
            memcpy(gw + prefix + al, rest, restLength);
        gl = prefix + al + restLength;
    } else {
        memcpy(gw, address, al);
        gl = al;
    }
    RFCIO_OPTIONS w = *options;
    memset(w.host, ' ', sizeof w.host);
    memcpy(w.host, address, al);
    w.sysnr[0] = service[2];
    w.sysnr[1] = service[3];
    memset(w.gwhost, ' ', sizeof w.gwhost);
    memcpy(w.gwhost, gw, gl);
    memset(w.gwserv, ' ', sizeof w.gwserv);
    memcpy(w.gwserv, service, 4);
    w.gwserv[1]++;
    *options = w;
    return 0;
}

// ---- selection ----

static int lb_init(void)
{
    if (LgSetParam(LGP_TIMEOUT, 10000) != 0 || LgTPrvInit() != 0)
        return -1;
    return 0;
}

// The message server failed: its record becomes the connection's error.
static int ms_failed(int rc)
{
    LgReset();
    LgErrSet(rc);
    return RFC_LB_MSFAILED;
}

int ab_lg(RFCIO_OPTIONS *options, unsigned char address[4])
{
    if (options == nullptr || address == nullptr)
        return RFC_LB_INITFAILED;
    char host[RFC_LB_MSHOST], service[RFC_LB_MSSERV];
    pm_check(options, host, service);
    if (lb_init() != 0)
        return RFC_LB_INITFAILED;
    LG_ASENTRY *servers = nullptr;
    LG_CLENTRY *groups = nullptr;
    int serverCount = 0, groupCount = 0;
    int rc = LgApplSrvInfo(host, service, &servers, &serverCount, &groups, &groupCount);
    if (rc != 0)
        return ms_failed(rc);

    // A group may be given in double quotes.
    const char *g = options->group;
    unsigned gl = csize(options->group, sizeof options->group);
    if (gl > 0 && g[0] == '"') {
        g++;
        gl--;
        if (gl > 0 && g[gl - 1] == '"')
            gl--;
    }
    const LG_CLENTRY *chosen = nullptr;
    for (int i = 0; i < groupCount && chosen == nullptr; i++)
        if (strnlen(groups[i].name, sizeof groups[i].name) == gl && memcmp(groups[i].name, g, gl) == 0)
            chosen = &groups[i];
    if (chosen == nullptr && serverCount > 0 && groupCount >= 2 && gl == 3 &&
        (memcmp(g, "any", 3) == 0 || memcmp(g, "ANY", 3) == 0))
        chosen = &groups[1];
    if (chosen == nullptr) {
        MsTrc(2, "ab_lg: group <%.*s> not among %d favourites\n", (int)gl, g, groupCount);
        LgReset();
        return RFC_LB_NOGROUP;
    }
    char addr[sizeof chosen->addr], port[sizeof chosen->port], server[sizeof servers->name];
    copy_z(addr, sizeof addr, chosen->addr);
    copy_z(port, sizeof port, chosen->port);
    server[0] = 0;
    for (int i = 0; i < serverCount; i++)
        if (strncmp(servers[i].addr, addr, sizeof servers[i].addr) == 0) {
            copy_z(server, sizeof server, servers[i].name);
            break;
        }
    LgReset();

    RFCIO_OPTIONS w = *options;
    if (pm_to_options(&w, addr, port, host) != 0)
        return RFC_LB_MSFAILED;
    memset(w.proghost, ' ', sizeof w.proghost);
    if (server[0] != 0) {
        size_t n = strlen(server);
        memcpy(w.proghost, server, n + 1);
        memset(w.host, ' ', sizeof w.host);
        memcpy(w.host, server, n);
    }
    MsTrc(2, "ab_lg: group <%.*s> on <%s> <%s> <%s>\n", (int)gl, g, addr, port, server);
    *options = w;
    rfcIpFromStringToByte(addr, address);
    return RFC_LB_OK;
}

int ab_lg_snc(RFCIO_OPTIONS *options, const char *snc_partner_name, char snc_name[RFC_LB_SNCNAME],
              unsigned char address[4])
{
    if (options == nullptr || snc_name == nullptr || address == nullptr)
        return RFC_LB_INITFAILED;
    char host[RFC_LB_MSHOST], service[RFC_LB_MSSERV];
    pm_check(options, host, service);
    if (lb_init() != 0)
        return RFC_LB_INITFAILED;
    char group[sizeof options->group + 1];
    unsigned gl = csize(options->group, sizeof options->group);
    memcpy(group, options->group, gl);
    group[gl] = 0;
    char *lgHost = nullptr, *lgService = nullptr, *lgSnc = nullptr;
    int rc = LgGroupToAdrSnc(host, service, snc_partner_name, group, &lgHost, &lgService, &lgSnc);
    if (rc != 0)
        return ms_failed(rc);
    char addr[sizeof(LG_CLENTRY::addr)], port[sizeof(LG_CLENTRY::port)], snc[LG_SNC_LN];
    copy_z(addr, sizeof addr, lgHost);
    copy_z(port, sizeof port, lgService);
    copy_z(snc, sizeof snc, lgSnc);
    LgReset();

    RFCIO_OPTIONS w = *options;
    if (pm_to_options(&w, addr, port, host) != 0)
        return RFC_LB_MSFAILED;
    memset(w.proghost, ' ', sizeof w.proghost);
    memcpy(w.proghost, addr, strlen(addr) + 1);
    // The secure gateway service; the CPI-C driver makes it "48NN".
    memset(w.gwserv, 0, sizeof w.gwserv);
    memcpy(w.gwserv, kSecureGw, sizeof kSecureGw - 1);
    w.gwserv[5] = w.sysnr[0];
    w.gwserv[6] = w.sysnr[1];
    w.gwserv[7] = 's';
    MsTrc(2, "ab_lg_snc: group <%s> on <%s> <%s> <%s>\n", group, addr, port, snc);
    *options = w;
    rfcIpFromStringToByte(addr, address);
    copy_z(snc_name, RFC_LB_SNCNAME, snc);
    return RFC_LB_OK;
}

int ab_lg_get(const char *msHost, const char *msService, RFC_LB_GROUP *records, int *count)
{
    if (count == nullptr)
        return RFC_LB_INITFAILED;
    if (lb_init() != 0)
        return RFC_LB_INITFAILED;
    LG_ASENTRY *servers = nullptr;
    LG_CLENTRY *groups = nullptr;
    int serverCount = 0, groupCount = 0;
    int rc = LgApplSrvInfo(msHost, msService, &servers, &serverCount, &groups, &groupCount);
    if (rc != 0)
        return ms_failed(rc);
    int room = records != nullptr && *count > 0 ? *count : 0;
    if (groupCount < room)
        room = groupCount;
    for (int i = 0; i < room; i++) {
        RFC_LB_GROUP *r = &records[i];
        const LG_CLENTRY *e = &groups[i];
        put_field(r->group, sizeof r->group, e->name, sizeof e->name);
        put_field(r->addr, sizeof r->addr, e->addr, sizeof e->addr);
        put_field(r->serv, sizeof r->serv, e->port, sizeof e->port);
        put_field(r->text, sizeof r->text, e->text, sizeof e->text);
        memset(r->server, ' ', sizeof r->server);
        for (int j = 0; j < serverCount; j++)
            if (strncmp(servers[j].addr, e->addr, sizeof e->addr) == 0) {
                put_field(r->server, sizeof r->server, servers[j].name, sizeof servers[j].name);
                break;
            }
    }
    *count = room;
    LgReset();
    return RFC_LB_OK;
}
