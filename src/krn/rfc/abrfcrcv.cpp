// Receiving calls and answers into parameter arrays.
#include "abrfcrcv.h"

#include <cstdio>
#include <cstring>

#include "abdelta.h"
#include "abrabax.h"
#include "abrfccon.h"
#include "abrfctrc.h"
#include "rfc0.h"
#include "rfcobj.h"
#include "rfcreg.h"
#include "rfctypes.h"

static const char MODULE[] = "abrfcrcv";

// The key handed to the caller of a receive when the thread has no globals.
static char rfc_exception_fallback[33];

// ---- descriptors and search ----

void rfcSetValInfo(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *v, void *address, uint32_t length, unsigned type,
                   int decimals)
{
    unsigned rfctype;
    RudiId rudi;
    if (type == RFCTYPE_STRUCTURE && ctx->rcvdesc.kind != RFC_TI_NONE) {
        RFC_TYPE_INFO ti = ctx->rcvdesc;
        memset(&ctx->rcvdesc, 0, sizeof ctx->rcvdesc);
        RfcSetValInfoFromTypeInfo(v, address, &ti);
        v->type = RFCTYPE_STRUCTURE;
        v->length = length;
        return;
    }
    if (ab_TypeHandleScan(type, &rfctype, &rudi) == 1) {
        RFC_TYPE_INFO ti;
        RfcSetTypeInfoFromXTyp(&ti, length, rfctype, rudi, decimals);
        RfcSetValInfoFromTypeInfo(v, address, &ti);
        return;
    }
    RfcSetValInfoScalar(v, address, length, type);
    v->tinfo.decimals = decimals;
}

static bool same_name(const RFC_READ_CONTEXT *ctx, const char *name, unsigned nlen)
{
    return ctx->namekind == RFC_NAME_TEXT && name != nullptr && nlen == ctx->namelen &&
           memcmp(name, ctx->name, nlen) == 0;
}

static int found_param(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *v, RFC_PARAMETER *p)
{
    rfcSetValInfo(ctx, v, p->addr, p->leng, p->type, 0);
    v->entry = p;
    return 0;
}

// Whether the entry took a table earlier in this receive (the reader
// refuses a second one for it).
static bool taken_before(const RFC_READ_CONTEXT *ctx, const RFC_TABLE *t)
{
    for (uint32_t i = 0; i < ctx->nfilled; i++)
        if (ctx->filled[i] == t)
            return true;
    return false;
}

static int found_table(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *v, RFC_TABLE *t, int create)
{
    // The table that arrived first stays marked as the library's, so that
    // whoever frees the library's tables after the refusal frees it too.
    if (!create || !taken_before(ctx, t))
        t->newitab = RFC_NEWITAB_NONE;
    rfcSetValInfo(ctx, v, create ? nullptr : t->ithandle, t->leng, t->type, -1);
    if (create)
        ctx->tabentry = t;
    v->entry = t;
    return 0;
}

int rfc_xsearch(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *v)
{
    auto *s = (RFC_SEARCH_CTX *)ctx->searchctx;
    if (s == nullptr)
        return 1;
    // A name is looked up among the entries of its own kind: a table taken
    // for a parameter (or a value for a table) would have its lines or its
    // value written over the other's memory.
    bool table = ctx->parkind == RFC_PARKIND_TABLE;
    if (s->dynamic) {
        if (ctx->parkind == RFC_PARKIND_EXPORT)
            return 0;
        RFC_PARAMETER *p = nullptr;
        RFC_TABLE *t = nullptr;
        const char *name = ctx->namekind == RFC_NAME_TEXT ? ctx->name : "";
        unsigned nlen = ctx->namekind == RFC_NAME_TEXT ? ctx->namelen : 0;
        switch (s->lookup != nullptr ? s->lookup(s->lookupctx, name, nlen, &p, &t) : 0) {
        case 1:
            return p != nullptr && !table ? found_param(ctx, v, p) : 1;
        case 2:
            return t != nullptr && table ? found_table(ctx, v, t, s->create) : 1;
        case 3:
            s->params = p;
            s->tables = t;
            s->dynamic = 0;
            break;
        default:
            return 1;
        }
    }
    if (!table) {
        for (RFC_PARAMETER *p = s->params; p != nullptr && p->name != nullptr && p->addr != nullptr; p++)
            if (same_name(ctx, p->name, p->nlen))
                return found_param(ctx, v, p);
        return 1;
    }
    for (RFC_TABLE *t = s->tables; t != nullptr && t->name != nullptr; t++)
        if (same_name(ctx, t->name, t->nlen))
            return found_table(ctx, v, t, s->create);
    return 1;
}

// ---- exceptions and the last-error store ----

static void store_texts(const RFC_READ_CONTEXT *ctx)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return;
    RFC_RCV_ERROR &r = g->rcv;
    r.msglen = ctx->msglen < sizeof r.message ? ctx->msglen : (uint32_t)sizeof r.message;
    memcpy(r.message, ctx->message, r.msglen);
    r.faillen = ctx->faillen < sizeof r.failtext ? ctx->faillen : (uint32_t)sizeof r.failtext;
    memcpy(r.failtext, ctx->failtext, r.faillen);
    r.keylen = ctx->exclen < sizeof r.key ? ctx->exclen : (uint32_t)sizeof r.key;
    memcpy(r.key, ctx->exception, r.keylen);
}

int rfc_xexcept(RFC_READ_CONTEXT *ctx)
{
    auto *key = (char *)ctx->excctx;
    if (key != nullptr) {
        uint32_t n = ctx->exclen < 32 ? ctx->exclen : 32;
        memcpy(key, ctx->exception, n);
        key[n] = 0;
    }
    if (ab_rfcthrglob() == nullptr)
        return RFCGET_NOGLOB;
    store_texts(ctx);
    return 0;
}

// The accepting callback of the data receives: the texts go to the store.
static int store_except(RFC_READ_CONTEXT *ctx)
{
    store_texts(ctx);
    return 0;
}

static void set_key(RFC_READ_CONTEXT *ctx, const char *key)
{
    size_t n = strlen(key);
    if (n > sizeof ctx->exception)
        n = sizeof ctx->exception;
    memcpy(ctx->exception, key, n);
    ctx->exclen = (uint32_t)n;
}

static bool offer(RFC_READ_CONTEXT *ctx, RFC_EXCEPTION_FN exccb)
{
    return exccb != nullptr && exccb(ctx) == 0;
}

int RfcExtendedReceive(RFC_CONN_HANDLE handle, RFC_NAME_FN namecb, RFC_SEARCH_FN search, void *searchctx,
                       RFC_EXCEPTION_FN exccb, void *excctx, uint32_t *ext)
{
    RFC_READ_CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.namecb = namecb;
    ctx.search = search;
    ctx.searchctx = searchctx;
    ctx.excctx = excctx;
    ab_logging(handle, 1);
    ab_rfcstartread(handle);
    int start = ext != nullptr ? (int)ext[1] : RFCGET_ST_BODY;
    int r = ab_rfcget(handle, start, &ctx);
    rfcget_release(&ctx);
    ab_deltaend(handle);
    ab_logging(handle, 0);
    if (ext != nullptr) {
        ext[0] = ctx.async ? 1 : 0;
        ext[1] = 0;
        ext[2] = ctx.mark512 ? 1 : 0;
    }
    switch (r) {
    case RFCGET_OK:
        ab_rfcendread(handle);
        return RFC_RCV_OK;
    case RFCGET_SYSFAIL:
        set_key(&ctx, "SYSTEM_FAILURE");
        if (!offer(&ctx, exccb)) {
            set_key(&ctx, "COMMUNICATION_FAILURE");
            if (!offer(&ctx, exccb)) {
                ab_rx_var_fmt(1, "%.*s", (int)ctx.msglen, ctx.message);
                ab_rx_var_fmt(2, "%.*s", (int)ctx.faillen, ctx.failtext);
                ab_rabax("RfcExtendedReceive", "CALL_FUNCTION_REMOTE_ERROR", __LINE__, MODULE);
            }
        }
        ab_rfcclose(handle);
        return RFC_RCV_SYSFAIL;
    case RFCGET_EXCEPTION:
        if (!offer(&ctx, exccb)) {
            ab_rx_var_fmt(1, "%.*s", (int)ctx.exclen, ctx.exception);
            ab_rabax("RfcExtendedReceive", "RAISE_EXCEPTION", __LINE__, MODULE);
        }
        ab_rfcflush(handle);
        ab_rfcendread(handle);
        return RFC_RCV_EXCEPTION;
    case RFCGET_CALL:
        return RFC_RCV_CALL;
    case RFCGET_R9:
        return RFC_RCV_R9;
    case RFCGET_INVALID:
        set_key(&ctx, "INVALID_PARAMETER");
        offer(&ctx, exccb);
        ab_rfcclose(handle);
        return RFC_RCV_INVALID;
    default: {
        // The texts of ab_rfcmessage when nothing was said count as none.
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        const char *text = ab_rfcmessage();
        bool empty = g == nullptr || g->msg[0] == 0;
        bool closed = r == RFCGET_CLOSED || (g != nullptr && g->err.code == RFCIO_ERROR_DEALLOCATED);
        // A partner that ended the conversation without a word: the
        // driver's text says only that, and the partner closed the
        // connection as much as one that left no text at all. The text
        // stays in the error record.
        bool said = !empty && !(closed && strcmp(g->msg, RFC_MSG_NO_MESSAGE) == 0);
        if (!said)
            set_key(&ctx, closed ? "COMMUNICATION_FAILURE" : "SYSTEM_FAILURE");
        else
            set_key(&ctx, strstr(text, "/ CPI-C ") != nullptr ? "COMMUNICATION_FAILURE" : "SYSTEM_FAILURE");
        if (!empty) {
            size_t n = strnlen(text, 127);
            memcpy(ctx.message, text, n);
            ctx.msglen = (uint32_t)n;
        }
        if (!offer(&ctx, exccb))
            ab_rabax("RfcExtendedReceive", "CALL_FUNCTION_RECEIVE_ERROR", __LINE__, MODULE);
        ab_rfcclose(handle);
        return !said && closed ? RFC_RCV_COMMFAIL : RFC_RCV_SYSFAIL;
    }
    }
}

int ab_rfcreceive(RFC_CONN_HANDLE handle, RFC_SEARCH_FN search, void *searchctx, RFC_EXCEPTION_FN exccb,
                  void *excctx, uint32_t *ext)
{
    if (ext != nullptr)
        ext[1] = RFCGET_ST_BODY;
    return RfcExtendedReceive(handle, nullptr, search, searchctx, exccb, excctx, ext);
}

// ---- entries ----

int ab_rfcxfname(RFC_CONN_HANDLE handle, char *name, unsigned size)
{
    RFC_READ_CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    // A request of a new caller: nothing of the last one's logon stays, nor
    // the object context of the last request (each request brings its own).
    ab_rfcssoreset(handle);
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr && c->objctx != nullptr)
        RemObjCTXReset(c->objctx, REMOBJ_ALLOC_RSTG);
    // Nothing of a request in the buffer: the read is the wait for the
    // next call (a registered server's partner may hang up instead).
    bool wait = c != nullptr && c->unread == 0;
    if (wait)
        ab_cosnextcall(handle, 1);
    ab_rfcstartread(handle);
    int r = ab_rfcget(handle, RFCGET_ST_START, &ctx);
    rfcget_release(&ctx);
    ab_rfcendread(handle);
    if (wait)
        ab_cosnextcall(handle, 0);
    if (name != nullptr && size > 0) {
        memset(name, ' ', size);
        uint32_t n = ctx.namekind == RFC_NAME_TEXT ? ctx.namelen : 0;
        memcpy(name, ctx.name, n < size ? n : size);
    }
    return r == RFCGET_OK ? 0 : 1;
}

void copy_tab(RFC_TABLE *entry)
{
    ItHandle src = entry->ithandle;
    ItHandle t = ItCreate("", (uint16_t)ItLeng(src), 0);
    if (t == nullptr)
        ab_rabax("copy_tab", "CALL_FUNCTION_CREATE_TABLE", __LINE__, MODULE);
    uint32_t n = ItFill(src), len = ItLeng(src);
    for (uint32_t i = 1; i <= n; i++) {
        void *d = ItAppLine(t);
        if (d == nullptr)
            ab_rabax("copy_tab", "CALL_FUNCTION_CREATE_TABLE", __LINE__, MODULE);
        memcpy(d, ItGetLine(src, i), len);
    }
    entry->ithandle = t;
    // The copy is the library's table of a by-value parameter: it goes
    // when the answer has been sent.
    entry->newitab = RFC_NEWITAB_BYVALUE;
}

static int receive_body(RFC_CONN_HANDLE handle, RFC_SEARCH_CTX *s, RFC_TABLE *tables)
{
    for (RFC_TABLE *t = tables; t != nullptr && t->name != nullptr; t++) {
        t->ithandle = nullptr;
        t->newitab = RFC_NEWITAB_NONE;
    }
    int r = RfcExtendedReceive(handle, nullptr, rfc_xsearch, s, store_except, nullptr, nullptr);
    for (RFC_TABLE *t = s->tables; t != nullptr && t->name != nullptr; t++) {
        if (t->ithandle == nullptr)
            continue;
        if (t->newitab == RFC_NEWITAB_DELTA)
            copy_tab(t);
        else if (ItFill(t->ithandle) == 0)
            ItFree(t->ithandle);
    }
    return r;
}

int ab_rfcxgdata(RFC_CONN_HANDLE handle, RFC_PARAMETER *params, RFC_TABLE *tables)
{
    RFC_SEARCH_CTX s = {params, tables, 1, 0, nullptr, nullptr};
    return receive_body(handle, &s, tables);
}

int ab_rfcxdgdata(RFC_CONN_HANDLE handle, RFC_LOOKUP_FN lookup, void *lookupctx)
{
    RFC_SEARCH_CTX s = {nullptr, nullptr, 1, 1, lookup, lookupctx};
    return receive_body(handle, &s, nullptr);
}

int ab_rfcxrcv(RFC_CONN_HANDLE handle, RFC_PARAMETER *params, RFC_TABLE *tables, char **exception)
{
    RFC_SEARCH_CTX s = {params, tables, 0, 0, nullptr, nullptr};
    char key[33] = {};
    int r = RfcExtendedReceive(handle, nullptr, rfc_xsearch, &s, rfc_xexcept, key, nullptr);
    if (r == RFC_RCV_EXCEPTION || r == RFC_RCV_SYSFAIL || r == RFC_RCV_COMMFAIL) {
        RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
        char *buf = g != nullptr ? g->rcv.exception : rfc_exception_fallback;
        memcpy(buf, key, sizeof key);
        if (exception != nullptr)
            *exception = buf;
    }
    return r;
}

int ab_rfcxmess(RFC_LAST_ERROR *rec)
{
    memset(rec, 0, sizeof *rec);
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFCGET_NOGLOB;
    const RFC_RCV_ERROR &r = g->rcv;
    int found = 0;
    if (r.msglen != 0 && r.message[0] != 0) {
        size_t n = r.msglen < sizeof rec->message - 1 ? r.msglen : sizeof rec->message - 1;
        memcpy(rec->message, r.message, n);
        found = 1;
    }
    if (r.faillen != 0) {
        size_t n = r.faillen < 32 ? r.faillen : 32;
        memcpy(rec->key, r.failtext, n);
        found = 1;
    }
    if (r.keylen != 0) {
        snprintf(rec->status, sizeof rec->status, "EXCEPTION %.*s RAISED", (int)(r.keylen < 108 ? r.keylen : 108),
                 r.key);
        found = 1;
    }
    return found ? 0 : 1;
}

int rfc_aterror(void)
{
    return RFCGET_NOGLOB;
}
