// Logon groups: the application-server list made from the message server's
// client list, the logon-group favourites read from its storage area with
// one administration block, the SNC-name look-ups, and the error record of
// the layer.
//
// Everything the message server answers is checked before it is used: the
// administration block by its reader, each favourite by its eye-catcher,
// name length, field lengths and version, and each SNC answer by its length.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adtl.h"
#include "errinfo.h"
#include "lg.h"
#include "mstrc.h"
#include "strf.h"

// Fetches application servers and logon-group favourites from the message server and looks up SNC
// names by server name, by address or by group. The fetching calls attach when a message-server
// host is given, run the internal step and detach again; with a null host they work on an
// attachment that already exists. Results live in static lists and one static name buffer, so
// pointers handed out last only until the next fetch, look-up or LgReset, and nothing here locks
// that state. LgGetGroup stands apart: it searches a block the caller already holds.
#define LG_MOD "lgxx.c"

// Milliseconds; the same value serves attach, MsClientList and MsReceive.
static int lg_timeout = 10000;
static unsigned char lg_mycharset = MS_ASCII_HOST;
// The message-server code behind the latest LGEMSLAYER. It has to be set before LGEMSLAYER is
// returned, because LgErrSet makes its record from it.
static int last_msrc = 0;
// The four lists belong to this layer: a fetch frees and replaces its list, and callers get
// pointers into it that they must not free.
static LG_ASENTRY *lg_aslist = nullptr;
static LG_ASENTRY_SNC *lg_aslist_snc = nullptr;
static LG_CLENTRY *lg_cllist = nullptr;
static LG_CLENTRY_SNC *lg_cllist_snc = nullptr;
// Overwritten by each SNC look-up, so a name that has to outlive the next one must be copied, as
// the two SNC list builders do.
static char lg_sncname[LG_SNC_LN];
// Detail text for the next record, filled where a problem is noted or a look-up request is built,
// and read when the record is written.
static char errtxt[256];

// ---- traces and records ----

#define LG_ERR(...) MsTrcErr(LG_MOD, __LINE__, __VA_ARGS__)

// The texts are format strings: LGETIMEOUT takes a number, LGEINVAL, LGENOSNC, LGENOGROUP and
// LGENOSERVER take a string, the others take nothing. A changed placeholder needs a matching
// change in the function that supplies the value.
const char *LgTxt(int code)
{
    switch (code) {
    case LGEINTERN: return "internal error";
    case LGENOMEM: return "out of memory";
    case LGEINVAL: return "internal error (this retcode should be handled by caller of LG-layer) , %s";
    case LGETIMEOUT: return "timeout (%d msecs) while waiting for info from message server";
    case LGENOSNC: return "SNC not active for server %s";
    case LGENOGROUP: return "Group %s not found";
    case LGENOSERVER: return "Server %s not found";
    case LGEMSLAYER: return "error in MS-layer";
    default: return "unknown error";
    }
}

// A record of the layer: the code's text takes the detail value, the
// function's name is the detail.
static void record_text(int line, int code, const char *function, const char *value)
{
    ErrSet(LG_COMPNAME, LG_COMPVERSION, LG_MOD, line, LgTxt(code), code, function, value != nullptr ? value : "");
}
// Separate from record_text because the timeout text holds a %d and needs the number itself, not a
// string.
static void record_timeout(int line, const char *function)
{
    ErrSet(LG_COMPNAME, LG_COMPVERSION, LG_MOD, line, LgTxt(LGETIMEOUT), LGETIMEOUT, function, lg_timeout);
}

int LgErrSet(int code)
{
    if (code == LGEMSLAYER)
        return MsErrSet(last_msrc);
    return MsIRecordCode(LG_COMPNAME, LG_COMPVERSION, LgTxt(code), code);
}

// The message server's answer, waited for lg_timeout: 0, LGETIMEOUT (with
// its record) or LGEMSLAYER.
static int receive(const char *who, void **data, unsigned *len)
{
    int rc = MsReceive(data, len, nullptr, nullptr, nullptr, lg_timeout);
    if (rc == 0)
        return 0;
    LG_ERR("%s: MsReceive (rc=%d)", who, rc);
    // Both codes count as no answer in time, and last_msrc keeps its old value; for other failures
    // the code is saved and LGEMSLAYER returned.
    if (rc == MSENOMSG || rc == MSEWAKEUP) {
        record_timeout(__LINE__, who);
        return LGETIMEOUT;
    }
    last_msrc = rc;
    return LGEMSLAYER;
}

// ---- parameters ----

static int unknown_param(int param)
{
    snprintf(errtxt, sizeof errtxt, "unknown param %d", param);
    record_text(__LINE__, LGEINVAL, "LgSetParam", errtxt);
    return LGEINVAL;
}

int LgSetParam(int param, int value)
{
    if (param != LGP_TIMEOUT)
        return unknown_param(param);
    // receive and MsClientList use the new value from their next call on; it is passed to
    // MsSetParam only in attach.
    lg_timeout = value;
    MsTrc(2, "set lg_timeout to %d\n", value);
    return 0;
}

int LgGetParam(int param, int *value)
{
    if (param != LGP_TIMEOUT)
        return unknown_param(param);
    if (value != nullptr)
        *value = lg_timeout;
    return 0;
}

// Pointers handed out from the lists are dead after this. The null assignments let a second
// LgReset, or the free in the next fetch, run without harm.
int LgReset(void)
{
    free(lg_aslist);
    lg_aslist = nullptr;
    free(lg_aslist_snc);
    lg_aslist_snc = nullptr;
    free(lg_cllist);
    lg_cllist = nullptr;
    free(lg_cllist_snc);
    lg_cllist_snc = nullptr;
    return 0;
}

// ---- attaching for one call ----

static int attach(const char *who, const char *host, const char *service)
{
    // Both timeouts are set before MsAttach, so that they are in place when it runs. Callers call
    // MsDetach only after a 0 from here.
    int rc = MsSetParam(MSP_TIMEOUT_SHORT, (unsigned)lg_timeout);
    if (rc != 0) {
        last_msrc = rc;
        LG_ERR("%s: MsSetParam TIME_S (rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    rc = MsSetParam(MSP_TIMEOUT_LONG, (unsigned)lg_timeout);
    if (rc != 0) {
        last_msrc = rc;
        LG_ERR("%s: MsSetParam TIME_L (rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    rc = MsAttach("-", "-", 0, host, service);
    if (rc != 0) {
        last_msrc = rc;
        LG_ERR("%s: MsAttach (rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    return 0;
}

// ---- application servers ----

void LgIFillAsList(LG_ASENTRY *t, const MSXXLIST *s)
{
    static const char *const types[] = {"DIA ", "VB ", "ENQ ", "BTC ", "SPO ", "VB2 "};
    // The strcat below needs types to start as an empty string.
    memset(t, 0, sizeof *t);
    strz2cpy(t->name, s->client, (int)sizeof s->client);
    strz2cpy(t->host, s->host, (int)sizeof s->host);
    NI_HOSTADR a;
    memcpy(a.addr, s->hostaddr, 4);
    snprintf(t->addr, sizeof t->addr, "%s", NiAdrToStr(&a));
    strz2cpy(t->serv, s->serv, (int)sizeof s->serv);
    unsigned short port;
    // The port bytes are in network order: 0x0E 0x10 becomes "3600".
    memcpy(&port, s->servno, 2);
    snprintf(t->port, sizeof t->port, "%u", (unsigned)ntohs(port));
    // Bit i selects types[i]: msgtypes 9 (bits 0 and 3) gives "DIA BTC " with the trailing blank.
    // All six names together make 23 characters, which fit the 41 bytes; higher bits are ignored.
    for (int i = 0; i < 6; i++)
        if (s->msgtypes & (1 << i))
            strcat(t->types, types[i]);
}

// The client list into *list (count entries of size bytes, each beginning
// with an LG_ASENTRY).
static int as_list(const char *who, void **list, size_t size, int *count)
{
    MSXXLIST *raw = nullptr;
    int n = 0;
    int rc = MsClientList(&raw, &n, lg_timeout, 1);
    if (rc == MSENOMSG || rc == MSEWAKEUP) {
        LG_ERR("%s: MsClientList (rc=%d)", who, rc);
        record_timeout(__LINE__, who);
        return LGETIMEOUT;
    }
    if (rc != 0) {
        last_msrc = rc;
        LG_ERR("%s: MsClientList (rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    // An empty list is a success that leaves *count and the cached list as they were, so the
    // caller must set *count to 0 beforehand, as appl_srv_info does.
    if (n <= 0) {
        MsTrc(2, "%s: no entries in applserv list\n", who);
        return 0;
    }
    // The old list is freed only once new data has arrived, so a failed request keeps it. If
    // calloc fails, the cache pointer becomes null rather than dangling. The zeroed memory also
    // gives SNC entries an empty name to start with.
    free(*list);
    *list = calloc((size_t)n, size);
    if (*list == nullptr) {
        LG_ERR("%s: mallocR %d", who, (int)(n * size));
        return LGENOMEM;
    }
    MsTrc(2, "%s: malloc %d bytes\n", who, (int)(n * size));
    // size is the stride: 148 bytes for plain entries and 404 for those with SNC names, so entry 2
    // of an SNC list starts at byte 808. The cast holds because LG_ASENTRY is the first member of
    // LG_ASENTRY_SNC.
    for (int i = 0; i < n; i++)
        LgIFillAsList((LG_ASENTRY *)((char *)*list + i * size), &raw[i]);
    *count = n;
    return 0;
}

int LgIAsList(LG_ASENTRY **entries, int *count)
{
    int rc = as_list("LgIAsList", (void **)&lg_aslist, sizeof(LG_ASENTRY), count);
    // Without servers the caller's pointer keeps its value, so the count has to be looked at
    // first.
    if (rc == 0 && *count > 0)
        *entries = lg_aslist;
    return rc;
}

// Fetches the whole server list first, then asks for each SNC name with a request of its own over
// the same attachment.
static int LgIAsListSnc(LG_ASENTRY_SNC **entries, int *count)
{
    const char *who = "LgIAsListSnc";
    int rc = as_list(who, (void **)&lg_aslist_snc, sizeof(LG_ASENTRY_SNC), count);
    if (rc != 0 || *count == 0)
        return rc;
    for (int i = 0; i < *count; i++) {
        char *snc = nullptr;
        // The null host keeps the look-up on the existing attachment. A failed look-up is only
        // traced: that entry's snc stays empty and the list is still returned with 0.
        int src = LgApplSrvSncname(nullptr, nullptr, nullptr, lg_aslist_snc[i].e.name, &snc);
        if (src != 0)
            LG_ERR("%s: LgApplSrvSncname (rc=%d)", who, src);
        else
            snprintf(lg_aslist_snc[i].snc, sizeof lg_aslist_snc[i].snc, "%s", snc);
    }
    *entries = lg_aslist_snc;
    return 0;
}

// ---- favourites ----

// One favourite into a group entry: 0, or -1 for a version this client
// cannot read.
static int LgIFillLgList(LG_CLENTRY *e, const char *name, int nameLength, const unsigned char *value)
{
    const char *who = "LgIFillLgList";
    // Byte 9 follows the 9-byte eye-catcher. The address is in bytes 10-13, the port in 18-19 and
    // the text from 20 on; versions up to LG_VERSION are all read with this layout.
    if (value[9] > LG_VERSION) {
        LG_ERR("%s: version > LG_VERSION (%d > %d)", who, value[9], LG_VERSION);
        return LGEINTERN;
    }
    memset(e, 0, sizeof *e);
    // Relies on the caller's check that nameLength is at most 20; the zeroed 21st byte then ends
    // the name.
    memcpy(e->name, name, (size_t)nameLength);
    NI_HOSTADR a;
    memcpy(a.addr, value + 10, 4);
    snprintf(e->addr, sizeof e->addr, "%s", NiAdrToStr(&a));
    // High byte first, whatever the host's byte order: 12 and 228 give 12 * 256 + 228 = 3300.
    snprintf(e->port, sizeof e->port, "%u", (unsigned)((value[18] << 8) | value[19]));
    // Takes at most 3 characters and stops early at a blank or zero, so "AB " becomes "AB".
    for (int i = 0; i < 3 && value[20 + i] != ' ' && value[20 + i] != 0; i++)
        e->text[i] = (char)value[20 + i];
    MsTrc(2, "[%s] [%s] [%s] [%s]\n", e->name, e->addr, e->port, e->text);
    return 0;
}

static void trace_record(int i, const AD_REC *r)
{
    if (ct_level < 2)
        return;
    // The lock spans both DpTrc calls, so that the two halves of one line stay together.
    DpLock();
    DpTrc(tf, "%2d %2d %2d %2d %2d", i, r->opcode, r->seq, r->executed, r->rc);
    if (r->opcode == AD_RZL_STRG)
        DpTrc(tf, "  |  %2d %2d %2d %2d\n", r->data[0], r->data[1], r->data[2], r->data[3]);
    else
        DpTrc(tf, "\n");
    DpUnlock();
}

// Reads the block twice: the first pass proves that its records can be read and counts the good
// ones, the second fills a list allocated for that count. *count stays 0 until the end, so an
// error return never reports entries, and *entries is set only when at least one was stored.
int LgIClListParse(const void *block, unsigned length, LG_CLENTRY **entries, int *count)
{
    const char *who = "LgIClList";
    if (count != nullptr)
        *count = 0;
    unsigned char mode = AD_FIRST;
    AD_REC *r = nullptr;
    int n = 0;
    do {
        int rc = AdReadRec(block, length, &mode, &r);
        if (rc != 0) {
            LG_ERR("%s: AdReadRec (rc=%d)", who, rc);
            return LGEINTERN;
        }
        // Counts records whatever their opcode, so n is an upper bound; records filtered out below
        // just leave unused slots at the end of the list.
        if (r != nullptr && r->rc == 0)
            n++;
    } while (mode == AD_MORE);
    // Returning before the free lets the list of an earlier fetch survive an empty answer.
    if (n == 0) {
        MsTrc(2, "%s: no entries in class list\n", who);
        return 0;
    }
    free(lg_cllist);
    lg_cllist = (LG_CLENTRY *)calloc((size_t)n, sizeof(LG_CLENTRY));
    if (lg_cllist == nullptr) {
        LG_ERR("%s: malloc %d", who, (int)(n * sizeof(LG_CLENTRY)));
        return LGENOMEM;
    }
    MsTrc(2, "R# Op S# Ex Er  |  Ty Nl Of Vl\n");
    MsTrc(2, "----------------+-------------\n");
    int got = 0, i = 0;
    mode = AD_FIRST;
    do {
        if (AdReadRec(block, length, &mode, &r) != 0 || r == nullptr)
            break;
        trace_record(i++, r);
        // In a do-while loop, continue jumps to the test of mode, so skipping the last record ends
        // the loop properly.
        if (r->opcode != AD_RZL_STRG || r->rc != 0)
            continue;
        const char *name = nullptr, *value = nullptr;
        int nfl = 0, nl = 0, vfl = 0, vl = 0;
        int rc = AdtlStrgRspGetText(r->data, &name, &nfl, &nl, &value, &vfl, &vl);
        if (rc != 0) {
            LG_ERR("%s: Adtl..GetText (rc=%d)", who, rc);
            return LGEINTERN;
        }
        // LgIClList asks for all text entries, so one without the eye-catcher is skipped rather
        // than treated as an error.
        if (memcmp(value, LG_EYECAT, LG_EYECAT_LN) != 0) {
            MsTrc(3, "%s: eyecatcher destroyed\n", who);
            continue;
        }
        // The name field of LG_CLENTRY has 21 bytes, one of them for the ending zero.
        if (nl > LG_ICNAME_LN) {
            MsTrc(2, "%s: nlen > LG_ICNAME_LN (%d > %d)\n", who, nl, LG_ICNAME_LN);
            continue;
        }
        // The two field lengths must add up to 60: a 20-byte name field needs a 40-byte value
        // field.
        if (nfl + vfl != LG_CLFAV_LN) {
            MsTrc(2, "%s: len != LG_CLFAV_LN (%d != %d)\n", who, nfl + vfl, LG_CLFAV_LN);
            continue;
        }
        if (got >= n)
            break;
        // A version that is too new ends the whole parse, unlike the mismatches above, which cost
        // only their own record.
        rc = LgIFillLgList(&lg_cllist[got], name, nl, (const unsigned char *)value);
        if (rc != 0)
            return rc;
        got++;
    } while (mode == AD_MORE);
    if (got > 0 && entries != nullptr)
        *entries = lg_cllist;
    if (count != nullptr)
        *count = got;
    return 0;
}

// Needs an attachment. It sends one administration block with a single read-all record, waits for
// one answer and leaves the choice of entries to LgIClListParse.
int LgIClList(LG_CLENTRY **entries, int *count)
{
    const char *who = "LgIClList";
    AD_REC rec;
    AdInitRec(&rec);
    rec.opcode = AD_RZL_STRG;
    int rc = AdtlStrgBldRqReadallText(rec.data);
    if (rc != 0) {
        LG_ERR("%s: AdtlStrgBldRqReadallText (rc=%d)", who, rc);
        return LGEINTERN;
    }
    void *blk = nullptr;
    unsigned blen = 0;
    rc = AdWriteRec(&rec, AD_FIRST, &blk, &blen);
    if (rc != 0) {
        LG_ERR("%s: AdWriteRec (rc=%d)", who, rc);
        return LGEINTERN;
    }
    rc = MsSndAdmin(blk, (int)blen, nullptr);
    if (rc != 0) {
        last_msrc = rc;
        LG_ERR("%s: MsSndAdmin (rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    void *data = nullptr;
    unsigned len = 0;
    rc = receive(who, &data, &len);
    if (rc != 0)
        return rc;
    return LgIClListParse(data, len, entries, count);
}

static int LgIClListSnc(LG_CLENTRY_SNC **entries, int *count)
{
    const char *who = "LgIClListSnc";
    LG_CLENTRY *plain = nullptr;
    int n = 0;
    int rc = LgIClList(&plain, &n);
    if (rc != 0 || n == 0)
        return rc;
    free(lg_cllist_snc);
    lg_cllist_snc = (LG_CLENTRY_SNC *)calloc((size_t)n, sizeof(LG_CLENTRY_SNC));
    if (lg_cllist_snc == nullptr) {
        LG_ERR("%s: malloc %d", who, (int)(n * sizeof(LG_CLENTRY_SNC)));
        return LGENOMEM;
    }
    for (int i = 0; i < n; i++) {
        lg_cllist_snc[i].e = plain[i];
        char *snc = nullptr;
        // Looked up by address and port, not by group name: a group look-up would call LgIClList
        // again and free the list that plain points into.
        int src = LgAdrToSncName(nullptr, nullptr, nullptr, plain[i].addr, plain[i].port, &snc);
        if (src != 0)
            LG_ERR("%s: LgAdrToSncName (rc=%d)", who, src);
        else
            snprintf(lg_cllist_snc[i].snc, sizeof lg_cllist_snc[i].snc, "%s", snc);
    }
    *entries = lg_cllist_snc;
    *count = n;
    return 0;
}

// ---- fetching the lists ----

static int appl_srv_info(const char *who, const char *host, const char *service, void **servers, int *serverCount,
                         void **groups, int *groupCount, bool snc)
{
    // The list functions leave a count alone when they find nothing, so the zero set here is what
    // the caller sees then.
    if (serverCount != nullptr)
        *serverCount = 0;
    if (groupCount != nullptr)
        *groupCount = 0;
    bool attached = false;
    // With a null host the caller's own attachment is used, and it is neither opened nor closed
    // here.
    if (host != nullptr) {
        int rc = attach(who, host, service);
        if (rc != 0)
            return rc;
        attached = true;
    }
    int rc = 0;
    if (servers != nullptr) {
        if (serverCount == nullptr) {
            snprintf(errtxt, sizeof errtxt, "&ascount = NULL");
            record_text(__LINE__, LGEINVAL, who, errtxt);
            rc = LGEINVAL;
        } else {
            rc = snc ? LgIAsListSnc((LG_ASENTRY_SNC **)servers, serverCount)
                     : LgIAsList((LG_ASENTRY **)servers, serverCount);
        }
    }
    // Favourites are fetched only if the servers were fetched without error or not asked for;
    // otherwise the first error is returned.
    if (rc == 0 && groups != nullptr) {
        if (groupCount == nullptr) {
            snprintf(errtxt, sizeof errtxt, "&clcount = NULL");
            record_text(__LINE__, LGEINVAL, who, errtxt);
            rc = LGEINVAL;
        } else {
            rc = snc ? LgIClListSnc((LG_CLENTRY_SNC **)groups, groupCount)
                     : LgIClList((LG_CLENTRY **)groups, groupCount);
        }
    }
    // Errors in the fetches come through here too, so an attachment made above is closed either
    // way.
    if (attached)
        MsDetach();
    return rc;
}

int LgApplSrvInfo(const char *msHost, const char *msService, LG_ASENTRY **servers, int *serverCount,
                  LG_CLENTRY **groups, int *groupCount)
{
    return appl_srv_info("LgApplSrvInfo", msHost, msService, (void **)servers, serverCount, (void **)groups,
                         groupCount, false);
}

int LgApplSrvInfoWithSnc(const char *msHost, const char *msService, LG_ASENTRY_SNC **servers, int *serverCount,
                         LG_CLENTRY_SNC **groups, int *groupCount)
{
    return appl_srv_info("LgApplSrvInfoWithSnc", msHost, msService, (void **)servers, serverCount, (void **)groups,
                         groupCount, true);
}

// ---- SNC names ----

static int LgISncAdr2(const char *group, const char *host, const char *service, const char *applServer,
                      char **hostOut, char **serviceOut, char **sncOut)
{
    const char *who = "LgISncAdr";
    // A failed look-up thus leaves an empty name, not the one found before.
    lg_sncname[0] = 0;
    // A group is turned into the address and port of its favourite and then goes through the
    // address look-up. applServer must be null for this, because it is tested first below.
    if (group != nullptr) {
        LG_CLENTRY *list = nullptr;
        int n = 0;
        int rc = LgIClList(&list, &n);
        if (rc != 0) {
            LG_ERR("%s: LgIClList", who);
            return rc;
        }
        LG_CLENTRY *found = nullptr;
        for (int i = 0; i < n && found == nullptr; i++)
            if (strcmp(list[i].name, group) == 0)
                found = &list[i];
        if (found == nullptr) {
            record_text(__LINE__, LGENOGROUP, who, group);
            LG_ERR("%s: group <%s> not found in favorite list", who, group);
            return LGENOGROUP;
        }
        // Both results point into lg_cllist and end with the next fetch of favourites or LgReset.
        // They are set even if the SNC look-up that follows fails.
        if (hostOut != nullptr)
            *hostOut = found->addr;
        if (serviceOut != nullptr)
            *serviceOut = found->port;
        host = found->addr;
        service = found->port;
        MsTrc(2, "group <%s> == <%s> <%s>\n", group, host, service);
    }
    unsigned char req[300];
    memset(req, 0, sizeof req);
    unsigned reqLen = 0;
    int opcode = 0;
    if (applServer != nullptr) {
        opcode = MS_GET_SECURITY_KEY;
        req[0] = (unsigned char)opcode;
        req[2] = (unsigned char)MsVersion();
        req[3] = 11;
        MsCpToNet(req + 4, MS_NAME_LN, nullptr, applServer, strnlen(applServer, MS_NAME_LN));
        // 300 is the largest name offset used for the answer below, 44, plus the 256 bytes of
        // LG_SNC_LN; the request by address has 10 + 256 = 266.
        reqLen = 300;
        // Kept for the records written if the answer reports no SNC name or an unknown server; the
        // address branch notes address and port instead.
        snprintf(errtxt, sizeof errtxt, "%s", applServer);
    } else if (host != nullptr && service != nullptr) {
        NI_HOSTADR addr;
        NI_RC nrc = NiHostToAddr(host, &addr);
        if (nrc != 0) {
            LG_ERR("%s: NiHostToAddr (rc=%d)", who, nrc);
            return LGEINVAL;
        }
        unsigned short port = 0;
        nrc = NiServToNo(service, &port);
        if (nrc != 0) {
            LG_ERR("%s: NiServToNo (rc=%d)", who, nrc);
            return LGEINVAL;
        }
        opcode = MS_GET_SECURITY_KEY2;
        req[0] = (unsigned char)opcode;
        req[2] = (unsigned char)MsVersion();
        req[3] = lg_mycharset;
        // The address bytes go out as NiHostToAddr gave them, the port high byte first: 3300
        // becomes 12 and 228.
        memcpy(req + 4, addr.addr, 4);
        req[8] = (unsigned char)(port >> 8);
        req[9] = (unsigned char)port;
        reqLen = 266;
        snprintf(errtxt, sizeof errtxt, "%s/%d", NiAdrToStr(&addr), port);
    } else {
        snprintf(errtxt, sizeof errtxt, "nothing to look up");
        record_text(__LINE__, LGEINVAL, who, errtxt);
        return LGEINVAL;
    }
    MsTrc(2, "send opcode %s to msgserver\n", MsOpcodeText(opcode));
    int rc = MsSndName(req, (int)reqLen, MS_SERVER_NAME, nullptr, MS_REQUEST);
    if (rc != 0) {
        last_msrc = rc;
        LG_ERR("%s: MsSndName (rc=%d)", who, rc);
        return LGEMSLAYER;
    }
    void *data = nullptr;
    unsigned len = 0;
    rc = receive(who, &data, &len);
    if (rc != 0)
        return rc;
    const unsigned char *a = (const unsigned char *)data;
    if (len < MS_OPHDR_LN) {
        LG_ERR("%s: answer of %u bytes", who, len);
        return LGEINTERN;
    }
    // The answer has to repeat the opcode of the request; any other message is an error, and there
    // is no second wait.
    if (a[0] != opcode) {
        LG_ERR("%s: msrep->opcode <%s>", who, MsOpcodeText(a[0]));
        return LGEINTERN;
    }
    switch (a[1]) {
    case MSOP_OK: {
        // Start of the SNC name. In an answer by address it follows 4 header bytes, 4 of address
        // and 2 of port. In an answer by name it is at 24 if byte 2 is not 1 and byte 3 is 11,
        // otherwise at 44.
        unsigned off = opcode == MS_GET_SECURITY_KEY2 ? 10 : (a[2] != 1 && a[3] == 11 ? 24 : 44);
        // Also keeps the unsigned len - off below from wrapping. An answer that ends exactly at
        // off passes and gives an empty name.
        if (len < off) {
            LG_ERR("%s: answer of %u bytes ends before the SNC name (%u)", who, len, off);
            return LGEINTERN;
        }
        // Leaves room for the ending zero: an answer of 266 bytes by address holds 256 name bytes,
        // of which 255 are taken, and the zero goes to index 255.
        size_t n = len - off < LG_SNC_LN - 1 ? len - off : LG_SNC_LN - 1;
        MsCpFromNet(lg_sncname, LG_SNC_LN, nullptr, a + off, n);
        lg_sncname[n] = 0;
        if (sncOut != nullptr)
            *sncOut = lg_sncname;
        MsTrc(2, "%s: sncname = <%s>\n", who, lg_sncname);
        return 0;
    }
    case MSOP_SECURITY_KEY_NOTSET:
        record_text(__LINE__, LGENOSNC, who, errtxt);
        return LGENOSNC;
    case MSOP_UNKNOWN_CLIENT:
        record_text(__LINE__, LGENOSERVER, who, errtxt);
        return LGENOSERVER;
    default:
        LG_ERR("%s: msrep->error <%s>", who, MsErrorText(a[1]));
        return LGEINTERN;
    }
}

// Puts an attachment around LgISncAdr2 when msHost is given and drops it whatever the result. The
// pointers returned refer to this layer's static data, so they outlive MsDetach.
static int LgISncAdr(const char *msHost, const char *msService, const char *group, const char *host,
                     const char *service, const char *applServer, char **hostOut, char **serviceOut, char **sncOut)
{
    if (msHost == nullptr)
        return LgISncAdr2(group, host, service, applServer, hostOut, serviceOut, sncOut);
    int rc = attach("LgISncAdr", msHost, msService);
    if (rc != 0)
        return rc;
    rc = LgISncAdr2(group, host, service, applServer, hostOut, serviceOut, sncOut);
    MsDetach();
    return rc;
}

static int arg_error(const char *who)
{
    record_text(__LINE__, LGEINVAL, who, errtxt);
    return LGEINVAL;
}

// Notes a missing argument in errtxt; the last one noted names the record.
static void missing(bool absent, const char *text, bool *bad)
{
    if (!absent)
        return;
    snprintf(errtxt, sizeof errtxt, "%s", text);
    *bad = true;
}

int LgGroupToAdrSnc(const char *msHost, const char *msService, const char *ignored, const char *group, char **host,
                    char **service, char **sncName)
{
    (void)ignored;
    bool bad = false;
    missing(host == nullptr, "&hostname = NULL", &bad);
    missing(service == nullptr, "&service = NULL", &bad);
    missing(sncName == nullptr, "&sncname = NULL", &bad);
    // All checks run, and this one comes last, so its text wins: with host and group both null the
    // record says "groupname = NULL".
    missing(group == nullptr, "groupname = NULL", &bad);
    if (bad)
        return arg_error("LgGroupToAdrSnc");
    return LgISncAdr(msHost, msService, group, nullptr, nullptr, nullptr, host, service, sncName);
}

int LgAdrToSncName(const char *msHost, const char *msService, const char *ignored, const char *host,
                   const char *service, char **sncName)
{
    (void)ignored;
    bool bad = false;
    // An empty host or service is refused like a null one, with the same text in the record.
    missing(host == nullptr || host[0] == 0, "hostname = NULL", &bad);
    missing(service == nullptr || service[0] == 0, "service = NULL", &bad);
    missing(sncName == nullptr, "&sncname = NULL", &bad);
    if (bad)
        return arg_error("LgAdrToSncName");
    return LgISncAdr(msHost, msService, nullptr, host, service, nullptr, nullptr, nullptr, sncName);
}

int LgApplSrvSncname(const char *msHost, const char *msService, const char *ignored, const char *applServer,
                     char **sncName)
{
    (void)ignored;
    bool bad = false;
    missing(applServer == nullptr, "applsrv = NULL", &bad);
    missing(sncName == nullptr, "&sncname = NULL", &bad);
    if (bad)
        return arg_error("LgApplSrvSncname");
    return LgISncAdr(msHost, msService, nullptr, nullptr, nullptr, applServer, nullptr, nullptr, sncName);
}

// ---- a favourite from a block the caller received ----

int LgGetGroup(const char *group, const void *block, unsigned length, unsigned *addr, unsigned short *port,
               char *text)
{
    const char *who = "LgGetGroup";
    if (group == nullptr)
        return LGEINTERN;
    unsigned char mode = AD_FIRST;
    AD_REC *r = nullptr;
    bool any = false;
    // Looks for one good record and stops there, since no list has to be sized. LGENOGROUP from
    // here means that the block holds no record with rc 0.
    do {
        if (AdReadRec(block, length, &mode, &r) != 0)
            return LGEINTERN;
        if (r != nullptr && r->rc == 0)
            any = true;
    } while (mode == AD_MORE && !any);
    if (!any) {
        MsTrc(2, "%s: no entries in class list\n", who);
        return LGENOGROUP;
    }
    // AD_FIRST starts the reading again at the first record.
    mode = AD_FIRST;
    do {
        if (AdReadRec(block, length, &mode, &r) != 0 || r == nullptr)
            return LGEINTERN;
        if (r->opcode != AD_RZL_STRG || r->rc != 0)
            continue;
        const char *name = nullptr, *value = nullptr;
        int nfl = 0, nl = 0, vfl = 0, vl = 0;
        if (AdtlStrgRspGetText(r->data, &name, &nfl, &nl, &value, &vfl, &vl) != 0)
            return LGEINTERN;
        if (memcmp(value, LG_EYECAT, LG_EYECAT_LN) != 0)
            continue;
        const unsigned char *v = (const unsigned char *)value;
        // Tested before the name, so a version that is too new ends the search even in another
        // group's entry.
        if (v[9] > LG_VERSION) {
            LG_ERR("%s: version > LG_VERSION (%d > %d)", who, v[9], LG_VERSION);
            return LGEINTERN;
        }
        // The port ends at byte 19, so the value field needs at least 20 bytes.
        if (vfl < 20) {
            LG_ERR("%s: ttotlen invalid (%d)", who, vfl);
            return LGEINTERN;
        }
        // Lengths are compared first, so a group "AB" does not match an entry "ABC" that merely
        // starts with it.
        if ((size_t)nl != strlen(group) || memcmp(name, group, (size_t)nl) != 0)
            continue;
        // The address keeps the byte order of the entry, while the port below becomes a number in
        // host order.
        if (addr != nullptr)
            memcpy(addr, v + 10, 4);
        if (port != nullptr)
            *port = (unsigned short)((v[18] << 8) | v[19]);
        if (text != nullptr)
            for (int i = 0; i < 4 && v[20 + i] != ' '; i++)
                text[i] = (char)v[20 + i];
        return 0;
    } while (mode == AD_MORE);
    return LGEINTERN;
}
