// Router route strings: one tokenizer reads them for connecting and masks
// their passwords for every trace, so the two can never disagree about where
// a password ends. The route record sent as the "NI_ROUTE" packet, the one
// connect function behind every NI connect, and the processing of control
// packets that arrive on any connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "nixxi.h"
#include "nlsui2.h"

#define MOD NI_MOD_BUF

// ---- the tokenizer ----

static NiRouteTok marker_at(const char *p)
{
    if (p[0] != '/' || p[1] == 0 || p[2] != '/')
        return NI_TOK_TEXT;
    switch (p[1]) {
    case 'H': return NI_TOK_H;
    case 'S': return NI_TOK_S;
    case 'P': return NI_TOK_P;
    case 'W': return NI_TOK_W;
    default: return NI_TOK_TEXT;
    }
}

void NiRouteScan(const char *text, NiRouteTokFn fn, void *ctx)
{
    if (text == nullptr)
        return;
    const char *start = text;
    NiRouteTok kind = NI_TOK_TEXT;
    const char *p = text;
    while (*p != 0) {
        NiRouteTok k = marker_at(p);
        if (k == NI_TOK_TEXT) {
            p++;
            continue;
        }
        if (!fn(ctx, kind, start, (int)(p - start)))
            return;
        kind = k;
        p += 3;
        start = p;
    }
    fn(ctx, kind, start, (int)(p - start));
}

static const char *marker_txt(NiRouteTok k)
{
    switch (k) {
    case NI_TOK_H: return "/H/";
    case NI_TOK_S: return "/S/";
    case NI_TOK_P: return "/P/";
    case NI_TOK_W: return "/W/";
    default: return "";
    }
}

// A value that begins like the end of another marker ("/H/P/x" holds both
// "/H/" and "/P/") can be read two ways.
// The value is followed by a marker or the end of the text, so value[1]
// can be read whenever the value is not empty.
static bool overlaps_marker(const char *value, int length)
{
    return length >= 1 && value[1] == '/' && (value[0] == 'H' || value[0] == 'S' || value[0] == 'P' || value[0] == 'W');
}

struct SecCtx {
    char *out;
    size_t size;
    size_t pos;
};

static void sec_append(SecCtx *c, const char *s, size_t n)
{
    if (c->pos + 1 >= c->size)
        return;
    if (n > c->size - 1 - c->pos)
        n = c->size - 1 - c->pos;
    memcpy(c->out + c->pos, s, n);
    c->pos += n;
    c->out[c->pos] = 0;
}

static bool sec_token(void *ctx, NiRouteTok kind, const char *value, int length)
{
    SecCtx *c = (SecCtx *)ctx;
    const char *m = marker_txt(kind);
    sec_append(c, m, strlen(m));
    if (kind == NI_TOK_P || kind == NI_TOK_W || (overlaps_marker(value, length) && (value[0] == 'P' || value[0] == 'W')))
        sec_append(c, "***", 3);
    else
        sec_append(c, value, (size_t)length);
    return true;
}

const char *NiSecStr(const char *text)
{
    NI_THR_GLOB *g = NiIGetThrGlob();
    if (g == nullptr)
        return nullptr;
    SecCtx c = {g->secStr, sizeof g->secStr, 0};
    c.out[0] = 0;
    if (text == nullptr)
        return c.out;
    // A text longer than the area is cut; no password is ever part of it.
    NiRouteScan(text, sec_token, &c);
    return c.out;
}

// ---- the route record ----

NI_IROUTE *NiIInitRoute(NI_IROUTE *route, unsigned char talkmode)
{
    if (route == nullptr)
        return nullptr;
    memset(route, 0, sizeof *route);
    memcpy(route->eye, NI_ROUTE_TXT, sizeof route->eye);
    route->rversion = NI_ROUTE_VERSION;
    route->niversion = NI_VERSION;
    route->talkmode = talkmode;
    return route;
}

NI_RC NiIRouteAdd(const char *host, const char *service, const char *password, NI_IROUTE *route)
{
    if (host == nullptr || service == nullptr || password == nullptr || route == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIRouteAdd: host, serv or pass == 0");
        return NIEINVAL;
    }
    // A reader of the record takes at most 59, 29 and 19 characters: a longer
    // field would be cut there and name another host, service or password.
    size_t hl = strlen(host), sl = strlen(service), pl = strlen(password);
    if (hl > NI_ROUTE_HOST_MAX) {
        NiErr(MOD, __LINE__, NIEINVAL, "NiIRouteAdd: host name too long", "NiIRouteAdd: host name too long (%u > %d)",
              (unsigned)hl, NI_ROUTE_HOST_MAX);
        return NIEINVAL;
    }
    if (sl > NI_ROUTE_SERV_MAX) {
        NiErr(MOD, __LINE__, NIEINVAL, "NiIRouteAdd: service too long", "NiIRouteAdd: service too long (%u > %d)",
              (unsigned)sl, NI_ROUTE_SERV_MAX);
        return NIEINVAL;
    }
    if (pl > NI_ROUTE_PASS_MAX) {
        NiErr(MOD, __LINE__, NIEINVAL, "NiIRouteAdd: password too long",
              "NiIRouteAdd: password too long (more than %d characters)", NI_ROUTE_PASS_MAX);
        return NIEINVAL;
    }
    uint32_t used = ni_get32(route->space);
    if (used > NI_IROUTE_AREA || hl + sl + pl + 3 > NI_IROUTE_AREA - used) {
        NiErr(MOD, __LINE__, NIETOO_SMALL, "", "NiIRouteAdd: not enough space");
        return NIETOO_SMALL;
    }
    if (route->hops >= NI_ROUTE_MAXHOPS) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIRouteAdd: max 255 entries supported");
        return NIEINVAL;
    }
    char *p = route->area + used;
    UcsToA7sSubst(p, host, '#');
    p += hl + 1;
    UcsToA7sSubst(p, service, '#');
    p += sl + 1;
    UcsToA7sSubst(p, password, '#');
    route->hops++;
    route->left++;
    ni_put32(route->space, used + (uint32_t)(hl + sl + pl + 3));
    return 0;
}

// One text of the hop area at off, bounded by the area in use.
static const char *area_text(const NI_IROUTE *route, uint32_t used, uint32_t *off)
{
    if (*off >= used)
        return nullptr;
    const char *s = route->area + *off;
    const void *nul = memchr(s, 0, used - *off);
    if (nul == nullptr)
        return nullptr;
    *off += (uint32_t)((const char *)nul - s) + 1;
    return s;
}

static void copy_cut(char *out, size_t size, const char *in)
{
    size_t n = strnlen(in, size - 1);
    memcpy(out, in, n);
    out[n] = 0;
}

NI_RC NiIRouteGetNxt(NI_IROUTE *route, unsigned char *next, char *host, char *service, char *password,
                     NI_HOSTADR *addr, unsigned short *port, unsigned char *index)
{
    if (addr != nullptr)
        memset(addr, 0, sizeof *addr);
    if (port != nullptr)
        *port = 0;
    uint32_t off = ni_get32(next);
    uint32_t used = ni_get32(route->space);
    if (used > NI_IROUTE_AREA)
        used = NI_IROUTE_AREA;
    if (off >= used) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiIRouteGetNxt: next >= space_used (%d %d)", (int)off, (int)used);
        return NIEINTERN;
    }
    const char *h = area_text(route, used, &off);
    const char *s = area_text(route, used, &off);
    const char *p = area_text(route, used, &off);
    if (h == nullptr || s == nullptr || p == nullptr) {
        NiErr(MOD, __LINE__, NIEINTERN, "", "NiIRouteGetNxt: hop area damaged at %d", (int)ni_get32(next));
        return NIEINTERN;
    }
    ni_put32(next, off);
    char hostBuf[NI_ROUTE_HOST_LN], servBuf[NI_ROUTE_SERV_LN];
    if (host == nullptr)
        host = hostBuf;
    if (service == nullptr)
        service = servBuf;
    copy_cut(host, NI_ROUTE_HOST_LN, h);
    copy_cut(service, NI_ROUTE_SERV_LN, s);
    if (password != nullptr)
        copy_cut(password, NI_ROUTE_PASS_LN, p);
    if (addr != nullptr) {
        NI_RC rc = NiIHostToAddr(host, addr);
        if (rc != 0)
            return rc;
    }
    if (port != nullptr) {
        NI_RC rc = NiIServToNo(service, port);
        if (rc != 0)
            return rc;
    }
    if (index != nullptr)
        *index = (unsigned char)(route->hops - route->left - 1);
    return 0;
}

// ---- reading a route string ----

struct NiHop {
    const char *f[4];  // host, service, password, next-hop password
    int len[4];
    bool has[4];
};

struct RouteCtx {
    NiHop *hops;
    int n;
    int cap;
    int bad;  // the hop that cannot be read unambiguously, or -1
};

static bool route_token(void *ctx, NiRouteTok kind, const char *value, int length)
{
    RouteCtx *c = (RouteCtx *)ctx;
    if (kind == NI_TOK_TEXT)
        return true;  // the empty text before the leading "/H/"
    if (overlaps_marker(value, length)) {
        c->bad = kind == NI_TOK_H ? c->n : c->n - 1;
        return false;
    }
    if (kind == NI_TOK_H) {
        if (c->n >= c->cap) {
            c->bad = c->n;
            return false;
        }
        NiHop *h = &c->hops[c->n++];
        memset(h, 0, sizeof *h);
        h->f[0] = value;
        h->len[0] = length;
        h->has[0] = true;
        return true;
    }
    int idx = kind == NI_TOK_S ? 1 : kind == NI_TOK_P ? 2 : 3;
    NiHop *h = &c->hops[c->n - 1];
    if (h->has[idx]) {
        c->bad = c->n - 1;
        return false;
    }
    h->f[idx] = value;
    h->len[idx] = length;
    h->has[idx] = true;
    return true;
}

static bool has_marker(const char *text)
{
    for (const char *p = text; *p != 0; p++)
        if (marker_at(p) != NI_TOK_TEXT)
            return true;
    return false;
}

NI_RC NiIHostToRoute(const char *text, const char *service, unsigned char talkmode, NI_IROUTE *route)
{
    if (text == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIHostToRoute: hostname == 0");
        return NIEINVAL;
    }
    if (route == nullptr) {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiIHostToRoute: iroute == 0");
        return NIEINVAL;
    }
    if (service == nullptr)
        service = "";
    NiIInitRoute(route, talkmode);
    if (strncmp(text, "/H/", 3) != 0) {
        // A host name never holds a route marker: such a text would carry a
        // password into the name lookup and the traces.
        if (has_marker(text)) {
            NiErr(MOD, __LINE__, NIEINVAL, "NiIHostToRoute: host name holds route markers",
                  "NiIHostToRoute: host name holds route markers <%s>", NiSecStr(text));
            return NIEINVAL;
        }
        return NiIRouteAdd(text, service, "", route);
    }
    NI_TRC(2, "RouteString <%s>\n", NiSecStr(text));
    size_t tlen = strlen(text);
    RouteCtx c;
    c.cap = (int)(tlen / 3 + 1);
    c.n = 0;
    c.bad = -1;
    c.hops = (NiHop *)calloc((size_t)c.cap, sizeof(NiHop));
    if (c.hops == nullptr) {
        NiSysErrLine(MOD, __LINE__, "NiIHostToRoute: malloc");
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiIHostToRoute", "malloc", 0);
        return NIEINTERN;
    }
    NiRouteScan(text, route_token, &c);
    // A password for the next hop and a password of that hop itself leave
    // the hop's password undecided.
    for (int i = 0; c.bad < 0 && i + 1 < c.n; i++)
        if (c.hops[i].has[3] && c.hops[i + 1].has[2])
            c.bad = i + 1;
    if (c.bad >= 0) {
        NiErr(MOD, __LINE__, NIEINVAL, "NiIHostToRoute: route string not unambiguous",
              "NiIHostToRoute: route string not unambiguous at hop %d <%s>", c.bad + 1, NiSecStr(text));
        free(c.hops);
        return NIEINVAL;
    }
    NI_RC rc = 0;
    for (int i = 0; i < c.n && rc == 0; i++) {
        NiHop *h = &c.hops[i];
        bool last = i + 1 == c.n;
        char *host = strndup(h->f[0], (size_t)h->len[0]);
        char *serv = h->has[1] ? strndup(h->f[1], (size_t)h->len[1])
                               : strdup(last ? service : NI_ROUTER_SERVICE);
        const NiHop *pw = i > 0 && c.hops[i - 1].has[3] ? &c.hops[i - 1] : nullptr;
        char *pass = pw != nullptr    ? strndup(pw->f[3], (size_t)pw->len[3])
                     : h->has[2]      ? strndup(h->f[2], (size_t)h->len[2])
                                      : strdup("");
        if (host == nullptr || serv == nullptr || pass == nullptr) {
            NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiIHostToRoute", "malloc", 0);
            rc = NIEINTERN;
        } else {
            if (last && h->has[1] && service[0] != 0 && strncmp(serv, service, strlen(service)) != 0)
                NI_TRC(2, "service in route <%s> != servname param <%s>\n", serv, service);
            rc = NiIRouteAdd(host, serv, pass, route);
            if (rc != 0)
                NiErrLine(MOD, __LINE__, "NiIHostToRoute: NiIRouteAdd");
        }
        if (pass != nullptr) {
            memset(pass, 0, strlen(pass));
            free(pass);
        }
        free(host);
        free(serv);
    }
    free(c.hops);
    return rc;
}

NI_RC NiIIrouteToTable(int *count, NI_IROUTE *route, NI_ROUTE_ROW *table, int rows)
{
    if (rows > 0 && table != nullptr)
        table[0].serv[0] = 0;
    int hops = route->hops;
    *count = hops;
    uint32_t used = ni_get32(route->space);
    if (used > NI_IROUTE_AREA)
        used = NI_IROUTE_AREA;
    uint32_t off = 0;
    int first = rows > 0 ? (hops > rows ? hops - rows : 0) : hops;
    for (int i = 0; i < hops; i++) {
        const char *h = area_text(route, used, &off);
        const char *s = area_text(route, used, &off);
        const char *p = area_text(route, used, &off);
        if (h == nullptr || s == nullptr || p == nullptr)
            return NIEINTERN;
        if (table != nullptr && i >= first) {
            NI_ROUTE_ROW *r = &table[i - first];
            memset(r, 0, sizeof *r);
            copy_cut(r->host, sizeof r->host, h);
            copy_cut(r->serv, sizeof r->serv, s);
        }
    }
    if (ct_level >= 2) {
        NiTrc(2, "NiIIrouteToTable result from total %d entries:\n", hops);
        NiTrc(2, "%-20s/%-*s\n", "hostname", 30, "service");
        for (int i = first; table != nullptr && i < hops; i++)
            NiTrc(2, "%-20s/%-*s\n", table[i - first].host, 30, table[i - first].serv);
        NiTrc(2, "\n");
    }
    return 0;
}

NI_RC NiIRouteToTable(int *count, const char *text, NI_ROUTE_ROW *table, int rows)
{
    if (count == nullptr)
        return NIEINVAL;
    *count = 0;
    NI_TRC(2, "NiIRouteToTable got '%s'\n", NiSecStr(text));
    NI_IROUTE *route = (NI_IROUTE *)malloc(sizeof(NI_IROUTE));
    if (route == nullptr) {
        NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiIRouteToTable", "malloc", 0);
        return NIEINTERN;
    }
    NI_RC rc = NiIHostToRoute(text, "", NI_MESG_IO, route);
    if (rc == 0)
        rc = NiIIrouteToTable(count, route, table, rows);
    memset(route, 0, sizeof *route);
    free(route);
    return rc;
}

NI_RC NiRouteToTable(int *count, const char *route, NI_ROUTE_ROW *table, int rows)
{
    return NiIRouteToTable(count, route, table, rows);
}

// ---- connecting ----

static void trace_route(NI_IROUTE *route)
{
    if (ct_level < 2)
        return;
    NiTrc(2, "connect to route:\n");
    uint32_t used = ni_get32(route->space), off = 0;
    for (int i = 0; i < route->hops; i++) {
        const char *h = area_text(route, used, &off);
        const char *s = area_text(route, used, &off);
        const char *p = area_text(route, used, &off);
        if (h == nullptr || s == nullptr || p == nullptr)
            return;
        NiTrc(2, "\t<%s>\t", h);
        NiTrc(2, "\t<%s>\t", s);
        NiTrc(2, "\t%s\n", p[0] != 0 ? "<pass>" : "");
    }
}

// A route record holds the routers' passwords: no copy of it is left in
// freed memory.
static void route_free(NI_IROUTE *route)
{
    if (route == nullptr)
        return;
    memset(route, 0, sizeof *route);
    free(route);
}

// Owner of the wrapped record in the out-queue: released with the packet.
static void route_unwrap(NIBUF **packet) { route_free((NI_IROUTE *)NiBufUnWrap(packet)); }

NI_RC NiBufIConnect(const char *host, const char *service, const NI_HOSTADR *addr, unsigned short port,
                    int timeout, bool raw, NI_HDL *out, bool buffered)
{
    if (out == nullptr)
        return NIEINVAL;
    *out = NI_INVALID_HDL;
    NI_IROUTE *route = nullptr;
    NI_HOSTADR a;
    unsigned short p = port;
    int left = 0;
    if (host != nullptr) {
        route = (NI_IROUTE *)malloc(sizeof(NI_IROUTE));
        if (route == nullptr) {
            NiRecordSys(MOD, __LINE__, true, false, NIEINTERN, "NiBufIConnect", "malloc", 0);
            return NIEINTERN;
        }
        NI_RC rc = NiIHostToRoute(host, service, raw ? NI_RAW_IO : NI_MESG_IO, route);
        if (rc == 0) {
            if (route->hops >= 2)
                trace_route(route);
            rc = NiIRouteGetNxt(route, route->next, nullptr, nullptr, nullptr, &a, &p, nullptr);
        }
        if (rc != 0) {
            route_free(route);
            return rc;
        }
        route->left--;
        left = route->left;
    } else if (addr != nullptr) {
        a = *addr;
    } else {
        NiErr(MOD, __LINE__, NIEINVAL, "", "NiBufIConnect: no host and no address");
        return NIEINVAL;
    }

    NITAB_ENTRY *row = nullptr;
    int to = timeout;
    NI_RC connRc;
    if (buffered) {
        connRc = NiIConnect(&a, p, timeout, true, &row);
        if (connRc == NIECONN_PENDING)
            to = 0;
    } else {
        if (to == 0)
            to = NI_BLOCK;
        connRc = NiIConnect(&a, p, to, false, &row);
    }
    if (connRc != 0 && connRc != NIECONN_PENDING) {
        if (row != nullptr)
            NiICloseHandle(&row);
        route_free(route);
        return connRc;
    }
    NI_HDL hdl = NiHdl(row);
    NI_RC rc = connRc;
    if (buffered || left > 0) {
        NI_RC brc = row->bufhdl == nullptr ? NiBufHdlInit(row) : 0;
        if (brc != 0) {
            NiICloseHandle(&row);
            route_free(route);
            return brc;
        }
        if (raw) {
            row->bufhdl->talkmode = NI_RAW_IO;
            row->bufhdl->flags = (unsigned char)((row->bufhdl->flags & ~0x0E) | (NI_RAW_IO << 1));
        }
    }
    if (left > 0) {
        NIBUF_HDL *h = row->bufhdl;
        NI_TRC(2, "NiBufIConnect: forward route to SAProuter\n");
        NiBufSetStat(h, NIBUF_CONN_WAIT);
        NiSetHdlParam(hdl, NIH_CHECK_STATE, nullptr);
        NiBufSetHS(h, true);
        int len = NI_IROUTE_HDR + (int)ni_get32(route->space);
        // The record goes out from its own memory: a rest that has to wait
        // stays in it, in the out-queue, and is wiped when the queue lets
        // go of it (sent or dropped), never copied.
        NIBUF *packet = nullptr;
        NI_RC wrc = NiBufWrap(&packet, route, len, (int)sizeof *route, route_unwrap, 0);
        if (wrc == 0) {
            route = nullptr;
            wrc = NiBufIWrite(h, &packet, nullptr, 0, to);
        }
        if (wrc == 0)
            wrc = NiBufWriteOK(h, to);
        // A plain connect becomes a plain handle again only once the router's
        // answer is whole and the record is out: until then the buffered
        // layer reads the answer (also one that is half read) and keeps the
        // rest of the record, so that neither reaches the application.
        if (!buffered && h->newest == nullptr && h->handshake == 0)
            NiBufClose(h);
        if (wrc == NIETIMEOUT) {
            if (connRc == NIECONN_PENDING) {
                NITAB_ENTRY *r = row;
                if (NiIConnect(nullptr, 0, 0, false, &r) == 0)
                    NI_TRC(2, "NiBufIConnect: connection to SAProuter completed\n");
            }
            NiRecord(MOD, __LINE__, NIECONN_PENDING, "");
            rc = connRc;
            // A raw plain handle is read past the buffered layer and never
            // looks for control packets: a late answer would be data to it.
            if (!buffered && raw)
                rc = NIECONN_PENDING;
        } else {
            rc = wrc;
        }
        row->flags &= (unsigned char)~NI_FL_LOCAL;
    }
    route_free(route);
    if (rc == 0 || (buffered && rc == NIECONN_PENDING)) {
        *out = hdl;
        return rc;
    }
    NiICloseHandle(&row);
    return rc;
}

// ---- control packets that arrive ----

NI_RC NiProcMsg(NITAB_ENTRY *row, void *packet, int *length)
{
    unsigned char version = 0, opcode = 0;
    int code = 0;
    void *opData = nullptr;
    int opLength = 0;
    int len = *length;
    NI_RC rc = NiGetMsg(packet, len, &version, &code, &opcode, &opData, &opLength);
    if (rc == NIEINVAL)
        return 0;
    *length = 0;
    if (rc != 0) {
        NiErr(MOD, __LINE__, NIEINTERN, "NiProcMsg: malformed control packet",
              "NiProcMsg: malformed control packet (%d bytes) on hdl %d", len, NiHdl(row));
        return NIEINTERN;
    }
    // What a packet is follows from its bytes: an error report that carries
    // the code of a pong is still an error report.
    if (NiIsPong(packet, len)) {
        if (row->check_state == 1) {
            row->check_state = 0;
            NI_TRC(2, "NiProcMsg: NI_PONG received, check o.k.\n");
            return NIEPING;
        }
        if (row->check_state == 2) {
            row->wait_count++;
            NI_TRC(2, "NiProcMsg: NI_PONG received: wait_count: %d\n", row->wait_count);
            return NIEOPCODE;
        }
        NI_TRC(2, "NiProcMsg: NI_PONG received\n");
        return NIEOPCODE;
    }
    if (NiIsPing(packet, len)) {
        NI_TRC(2, "NiProcMsg: NI_PING received\n");
        if (row->bytes_to_write > 0 || row->hdr_to_write > 0) {
            NI_TRC(2, "NiProcMsg: bytes_to_write > 0 (%d), do not send PONG\n", row->bytes_to_write);
            return NIEOPCODE;
        }
        NI_RC crc = NiICheck(row, 0, true);
        if (crc == NIETIMEOUT) {
            // The send buffer is full. A buffered handle keeps the pong in
            // its out-queue. On a plain one, a pong of which nothing went out
            // leaves nothing behind (the partner asks again); the rest of one
            // that went out in part is written before our next packet.
            if (row->hops == nullptr && row->hdr_to_write == 4) {
                row->hdr_to_write = 0;
                row->bytes_to_write = 0;
                NI_TRC(2, "NiProcMsg: NI_PONG not sent, send buffer full\n");
            } else if (row->hops == nullptr) {
                row->pong_rest = true;
                NI_TRC(2, "NiProcMsg: NI_PONG sent in part, rest %d\n", row->bytes_to_write);
            }
            return NIEOPCODE;
        }
        if (crc != 0) {
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiProcMsg: NiICheck (rc=%d)", crc);
            return NIEINTERN;
        }
        return NIEOPCODE;
    }
    if (opcode == NI_OPC_ERROR) {
        if (code == 0 || code == NIEPING || code == NIEOPCODE || code == NIETIMEOUT || code == NIETOO_SMALL) {
            // These codes tell a caller that a control packet was consumed,
            // that nothing came in time, or that the packet goes on; passed
            // on they would turn a partner's failure into a ping or a wait,
            // and a buffered handle would keep the report as the start of
            // its next packet.
            NiErr(MOD, __LINE__, NIEINTERN, "NiProcMsg: error report without error code",
                  "NiProcMsg: error report with code %d from partner", code);
            return NIEINTERN;
        }
        NiErrLine(MOD, __LINE__, "NiProcMsg: rc=%d (%s) from router", code, NiErrStr(code));
        return code;
    }
    NI_TRC(2, "NiProcMsg: processing opcode %d\n", opcode);
    if (version != 0) {
        if (row->version != 0 && row->version != version)
            NiErrLine(MOD, __LINE__, "NiProcMsg: version in nitab (%d) != send version (%d)", row->version, version);
        row->version = version;
    }
    switch (opcode) {
    case NI_OPC_REQUEST: {
        NI_RC src = NiSendMsg(row, 0, NI_OPC_ANSWER, nullptr, 0);
        if (src != 0) {
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiProcMsg: NiSendMsg (rc=%d)", src);
            return NIEINTERN;
        }
        return NIEOPCODE;
    }
    case NI_OPC_PASS_ASK:
        // A descriptor travels only over a local connection of a buffered
        // handle; over TCP the request is consumed and refused.
        if ((row->flags & NI_FL_LOCAL) == 0 || row->bufhdl == nullptr) {
            NiErrLine(MOD, __LINE__, "NiProcMsg: handle passing refused on hdl %d (no local buffered connection)",
                      NiHdl(row));
            return NIEOPCODE;
        }
        return NiBufPassAsk(row);
    case NI_OPC_PASS_PID: {
        if (row->bufhdl == nullptr || row->bufhdl->passing == nullptr || (row->flags & NI_FL_LOCAL) == 0) {
            NiErrLine(MOD, __LINE__, "NiProcMsg: opcode %d without a passing under way on hdl %d", opcode,
                      NiHdl(row));
            return NIEOPCODE;
        }
        int pid = 0;
        memcpy(&pid, opData, sizeof pid);
        return NiBufPassPid(row, pid);
    }
    case NI_OPC_PASS_DONE:
        if (row->bufhdl == nullptr || row->bufhdl->passing == nullptr) {
            NiErrLine(MOD, __LINE__, "NiProcMsg: opcode %d without a passing under way on hdl %d", opcode,
                      NiHdl(row));
            return NIEOPCODE;
        }
        return NiBufPassDone(row);
    default: {
        NiErrLine(MOD, __LINE__, "NiProcMsg: Unknown opcode %d received", opcode);
        NiRecord(MOD, __LINE__, NIEVERSION, "");
        ErrReplace(ERR_FLD_ERROR, "NiProcMsg: Unknown opcode %d received", (int)opcode);
        NI_RC src = NiSendErr(row, 0, NIEVERSION);
        if (src != 0) {
            NiErr(MOD, __LINE__, NIEINTERN, "", "NiProcMsg: NiSendErr (rc=%d)", src);
            return NIEINTERN;
        }
        return NIEOPCODE;
    }
    }
}
