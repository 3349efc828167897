// The item reader: primitives and the reader loop.
#include "abrfcget.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abcrc.h"
#include "abdelta.h"
#include "abrabax.h"
#include "abrfccon.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "abrfclog.h"
#include "abtsv.h"
#include "cscompr.h"
#include "itstream.h"
#include "rfcobj.h"
#include "rfcrot.h"
#include "abrfcerr.h"
#include "rfctypes.h"

// Reads a conversation as a run of items, each an id, a length, data and the id again as trailer.
// rfcget_run reads a header, dispatch checks that the item may come in the present state and calls
// its handler, and the loop then checks the trailer and whether the handler asked to stop. The
// read context carries what one item leaves for the next: a name or table description is kept
// there until the value or the lines arrive, and the search callback turns it into a destination.
// Handlers must take exactly the announced bytes, or decline before taking any, because nothing
// else keeps the input in step. Failures go into the thread's error block together with a check
// number and the id of the last header read.
static const char MODULE[] = "abrfcget";

// Hook for XML items. While it is null, an XML parameter is skipped like an unknown item, but an
// XML call is refused as not being RFC, since its content could not be read.
RFC_XMLCONVERT_FN ab_f_xmlconvert;

// Check numbers: those of the read errors of the item format and the
// reader's states, then this reader's own for bad data.
enum {
    CHK_NOT_RFC = 191,
    CHK_UP_NODE = 215,
    CHK_FUNCTION_STATE = 237,
    CHK_NAME_STATE = 296,
    CHK_XMLCALL_STATE = 327,
    CHK_XMLCALL_REFUSED = 341,
    CHK_VALUE_STATE = 364,
    CHK_KIND_STATE = 385,
    CHK_TYPE_STATE = 394,
    CHK_TABREF_STATE = 399,
    CHK_TABNAME_STATE = 408,
    CHK_TABINFO_STATE = 414,
    CHK_TABUSED_STATE = 421,
    CHK_TABLINE_STATE = 429,
    CHK_TABSHORT_STATE = 436,
    CHK_TABLZ_STATE = 443,
    CHK_TABLZEND_STATE = 449,
    CHK_DELTAOBJ_STATE = 455,
    CHK_DELTAENTRY_STATE = 466,
    CHK_DELTAWITHDRAW_STATE = 472,
    CHK_DELTAREBUILD_STATE = 478,
    CHK_DELTAGROUP_STATE = 485,
    CHK_DELTADATA_STATE = 492,
    CHK_EXCEPTION_STATE = 504,
    CHK_MESSAGE_STATE = 519,
    CHK_SYSFAIL_STATE = 527,
    CHK_FAILTEXT_STATE = 538,
    CHK_LOGON_STATE = 588,
    CHK_CMODE_STATE = 635,
    CHK_MARK_STATE = 643,
    CHK_HEAD = 728,
    CHK_LONGHEAD = 738,
    CHK_TRAILER_READ = 763,
    CHK_TRAILER = 767,
    CHK_SKIP_READ = 792,
    CHK_SKIP_ZERO = 825,
    // From here the numbers count up by themselves, so CHK_TABINFO is 2502 and CHK_VALUE_XML 2519.
    // A new entry belongs at the end: one put in between would shift the place numbers recorded
    // for all that follow it.
    CHK_HANDLER_SHORT = 2501,
    CHK_TABINFO,
    CHK_TABLE_LINELEN,
    CHK_TABLE_LINES,
    CHK_TABLE_NOTARGET,
    CHK_OBJECT_ID,
    CHK_LZ_LENGTH,
    CHK_LZ_TOO_MUCH,
    CHK_LZ_EXPAND,
    CHK_FIXED,
    CHK_OBJECT_SIZE,
    CHK_STRING_NOMEM,
    CHK_TYPEDESC,
    CHK_TABLE_BOUND,
    CHK_TABLE_TWICE,
    CHK_CALL_BOUND,
    CHK_TABLE_CUT,
    CHK_VALUE_TWICE,
    CHK_VALUE_XML,
};

// ---- recording ----

int rfcget_error(int code, int check)
{
    // Without per-thread state nothing can be recorded, but the code still comes back, so callers
    // can write "return rfcget_error(...)" and lose no failure.
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return code;
    g->err.getcode = (uint32_t)code;
    g->err.getplace = (uint32_t)check;
    // The item is named by the last header read. A reader that makes up an item without a header,
    // as rfcget_run does for the end of an XML document, has to set curid itself.
    g->err.getid = g->curid;
    ab_rfcerr_mark(g);
    return code;
}

// Reports well-framed input with unacceptable content: the message store gets "errorid: detail"
// and the error block RFCGET_BADDATA with the check number. It reads nothing from the connection,
// so a caller that wants the item's bytes gone must skip them first.
int rfcget_baddata(int check, const char *errorid, const char *fmt, ...)
{
    // Longer details are cut to 255 characters. The finished text goes into the message store
    // through "%s", so a percent sign in a parameter name is not read as a format.
    char detail[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    ab_rfcmsgset("%s: %s", errorid, detail);
    return rfcget_error(RFCGET_BADDATA, check);
}

// ---- primitives ----

// Bytes straight from the input buffer when reading is on and they are
// there; else through ab_rfcread. 0 or the I/O code.
static int take(RFC_CONN_HANDLE handle, void *dest, uint32_t n)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    // The short path needs the whole request in the buffer and a connection that is purely
    // reading, without error state and not closed. With 3 bytes unread and 4 wanted nothing is
    // taken here; ab_rfcread gets the full request, and the special states are its to answer.
    if (c != nullptr && c->unread >= n && (c->stflags & (RFC_ST_INPUT | RFC_ST_OUTPUT)) == RFC_ST_INPUT &&
        c->errstate == 0 && (c->ioflags & RFC_IO_CLOSED) == 0) {
        if (dest != nullptr)
            memcpy(dest, c->pos, n);
        // Position, unread count and receive statistics move by the same amount. more_lines takes
        // bytes from the buffer directly and has to keep the same three in step.
        c->pos += n;
        c->unread -= n;
        c->stat.rcv_cur += n;
        return 0;
    }
    return ab_rfcread(handle, dest, n);
}

// Reads the 4-byte header and, when the length field is 0xFFFF, the 4-byte length behind it. For a
// short header head[4] to head[7] are not written.
int rfcget_gethead(RFC_CONN_HANDLE handle, unsigned char head[8])
{
    if (take(handle, head, 4) != 0)
        return rfcget_error(RFCGET_SHORT, CHK_HEAD);
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    // Noted before the long length is read, so that a connection ending there is reported for this
    // item. If the first 4 bytes already fail, the error still carries the id of the item before.
    if (g != nullptr)
        g->curid = rfc_get16(head);
    if (head[2] == 0xFF && head[3] == 0xFF) {
        if (take(handle, head + 4, 4) != 0)
            return rfcget_error(RFCGET_SHORT, CHK_LONGHEAD);
    }
    return 0;
}

// 0xFFFF marks the long form and is never itself a length: an item of 65534 bytes fits the short
// header, one of 65535 bytes needs the long one.
uint32_t rfcget_headlen(const unsigned char head[8])
{
    if (head[2] == 0xFF && head[3] == 0xFF)
        return rfc_get32(head + 4);
    return rfc_get16(head + 2);
}

int rfcget_endcheck(RFC_CONN_HANDLE handle, unsigned id)
{
    unsigned char t[2];
    if (take(handle, t, 2) != 0)
        return rfcget_error(RFCGET_SHORT, CHK_TRAILER_READ);
    // A trailer that differs from the id means that a handler took more or fewer bytes than
    // announced, or that the length was wrong. What follows could not be split into items any
    // more. The id is cut to the 16 bits that travel.
    if (rfc_get16(t) != (id & 0xFFFF))
        return rfcget_error(RFCGET_TRAILER, CHK_TRAILER);
    return 0;
}

// Unlike rfcget_over and rfcget_endcheck, this records no error on a short read. The caller does
// so with its own check number, or rfcget_run does it when the code reaches the loop unrecorded.
int rfcget_data(RFC_CONN_HANDLE handle, void *buffer, uint32_t length)
{
    if (length == 0)
        return 0;
    return take(handle, buffer, length) != 0 ? RFCGET_SHORT : 0;
}

int rfcget_over(RFC_CONN_HANDLE handle, uint32_t length)
{
    if (length == 0)
        return 0;
    // A null destination makes the read discard its bytes, so an item of any size is passed over
    // without a buffer.
    if (take(handle, nullptr, length) != 0)
        return rfcget_error(RFCGET_SHORT, CHK_SKIP_READ);
    return 0;
}

// Passes over the rest of an item whose header has been read, data and trailer. rfcget_run uses it
// for declined items, which is why a handler that declines must not have read anything.
int rfcget_skip(RFC_CONN_HANDLE handle, const unsigned char head[8])
{
    unsigned id = rfc_get16(head);
    // An input of zeros would otherwise read as endless empty items: id 0, length 0 and a trailer
    // of 0 that matches.
    if (id == 0)
        return rfcget_error(RFCGET_NOT_RFC, CHK_SKIP_ZERO);
    int rc = rfcget_over(handle, rfcget_headlen(head));
    if (rc != 0)
        return rc;
    return rfcget_endcheck(handle, id);
}

int rfcget_fixed(RFC_CONN_HANDLE handle, uint32_t length, void *buffer, uint32_t size, int check,
                 const char *errorid)
{
    if (length != size) {
        // The item is read past before it is refused, and the caller's buffer stays untouched. If
        // the connection ends during that, the short read is reported instead of the wrong size.
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(check, errorid, "item of %u bytes (%u expected)", (unsigned)length, (unsigned)size);
    }
    return rfcget_data(handle, buffer, size) != 0 ? rfcget_error(RFCGET_SHORT, CHK_HANDLER_SHORT) : 0;
}

int rfcget_int(RFC_CONN_HANDLE handle, uint32_t length, int32_t *value, int check)
{
    int32_t v;
    int rc = rfcget_fixed(handle, length, &v, 4, check, "CALL_FUNCTION_READ_ERROR");
    if (rc != 0)
        return rc;
    // The four bytes arrive in the partner's representation and rfc_convert turns them into the
    // host's, which needs the received length set. The caller's variable is written after that
    // succeeded, so a failure leaves its old value.
    RFC_VAL_INFO vi;
    RfcSetValInfoScalar(&vi, &v, 4, RFCTYPE_INT);
    vi.rcvlen = 4;
    if ((rc = rfc_convert(handle, &vi)) != 0)
        return rc;
    *value = v;
    return 0;
}

// ---- what a receive holds ----

static uint64_t rfc_call_bound = RFC_CALL_MAX_BYTES;

uint64_t rfcget_SetCallBound(uint64_t bytes)
{
    // Returns the bound that was in force so that a caller can put it back; 0 restores the
    // default. The variable is one for the whole process, not one a thread, so a change reaches
    // the receives of other threads too.
    uint64_t before = rfc_call_bound;
    rfc_call_bound = bytes == 0 ? RFC_CALL_MAX_BYTES : bytes;
    return before;
}

int rfcget_charge(RFC_READ_CONTEXT *ctx, uint64_t bytes)
{
    // Compared by subtraction so that no sum can overflow. With a bound of 100 and 60 held, 50
    // more are refused because 60 is above 100 - 50, while 40 more are taken and bring the count
    // to exactly 100. A refused amount is not added.
    if (bytes > rfc_call_bound || ctx->held > rfc_call_bound - bytes)
        return rfcget_baddata(CHK_CALL_BOUND, "CALL_FUNCTION_TOO_LARGE",
                              "%llu bytes more for a call that holds %llu (at most %llu)", (unsigned long long)bytes,
                              (unsigned long long)ctx->held, (unsigned long long)rfc_call_bound);
    ctx->held += bytes;
    return 0;
}

static bool filled_before(const RFC_READ_CONTEXT *ctx, const void *key)
{
    // The keys are addresses, of string destinations and of table entries, and are compared as
    // such. The search is linear over what this context has noted so far.
    for (uint32_t i = 0; i < ctx->nfilled; i++)
        if (ctx->filled[i] == key)
            return true;
    return false;
}

// 0, or RFCGET_NOGLOB without memory.
static int remember_filled(RFC_READ_CONTEXT *ctx, const void *key)
{
    if (ctx->nfilled == ctx->capfilled) {
        // Grows from 16 to 32, 64 and so on. When realloc fails the old list is still in the
        // context with its old size, so it stays usable and rfcget_release frees it.
        uint32_t cap = ctx->capfilled == 0 ? 16 : ctx->capfilled * 2;
        auto *p = (const void **)realloc(ctx->filled, (size_t)cap * sizeof *ctx->filled);
        if (p == nullptr)
            return RFCGET_NOGLOB;
        ctx->filled = p;
        ctx->capfilled = cap;
    }
    ctx->filled[ctx->nfilled++] = key;
    return 0;
}

void rfcget_release(RFC_READ_CONTEXT *ctx)
{
    // Frees the list of keys, not what the keys point to: received strings and tables are the
    // application's. The fields are reset, so a second call does nothing. A chunk table is still
    // here when a compressed table broke off before its end item.
    free(ctx->filled);
    ctx->filled = nullptr;
    ctx->nfilled = ctx->capfilled = 0;
    if (ctx->lz != nullptr) {
        ItDelete(ctx->lz);
        ctx->lz = nullptr;
    }
}

int ab_rfcget(RFC_CONN_HANDLE handle, int start, RFC_READ_CONTEXT *ctx)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFCGET_NOGLOB;
    // Notes the connection the reader works on, then runs the loop with stop id 0, so an RFCID_UP
    // item whose length field is 0 ends this run.
    g->readhandle = handle;
    return rfcget_run(handle, start, 0, ctx);
}

// ---- names, types, values ----

static void reset_tinfo(RFC_TYPE_INFO *t)
{
    memset(t, 0, sizeof *t);
}

int ab_rfcname(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id)
{
    // A new name starts a new parameter or table, so what a table before it left (used length,
    // mode, entry, object number) must not reach it. The type information stays, because type
    // items come before the name they describe.
    ctx->tabused = 0;
    ctx->tabmode = RFC_TABMODE_PLAIN;
    ctx->tabentry = nullptr;
    ctx->deltaobj = 0;
    int rc;
    switch (id) {
    case RFCID_FUNCTION:
    case RFCID_PARNAME:
    case RFCID_PARANNOUNCE:
    case RFCID_TABNAME:
        ctx->namekind = RFC_NAME_TEXT;
        rc = rfcvalueSingleField(handle, ctx->name, RFC_NAME_MAX, RFCTYPE_CHAR, length);
        // The length is cut to what the name field can hold. Messages and create_table go by this
        // length, and create_table's buffer of RFC_NAME_MAX + 1 bytes relies on the limit.
        ctx->namelen = length < (uint32_t)RFC_NAME_MAX ? length : (uint32_t)RFC_NAME_MAX;
        return rc;
    case RFCID_PARNUMBER:
    case RFCID_TABNUMBER:
        ctx->namekind = RFC_NAME_NUMBER;
        // A numbered parameter has no text; length 0 makes messages that print the name with
        // "%.*s" show nothing instead of the previous name.
        ctx->namelen = 0;
        return rfcget_int(handle, length, &ctx->number, CHK_FIXED);
    case RFCID_INVDATA:
        return rfcget_int(handle, length, &ctx->invdata, CHK_FIXED);
    case RFCID_INVFLAGS:
        return rfcget_int(handle, length, &ctx->flagword, CHK_FIXED);
    default: {
        // Wide names and method names, 2-byte units widened to the host's.
        ctx->namekind = id == RFCID_METHOD1   ? RFC_NAME_METHOD1
                        : id == RFCID_METHOD2 ? RFC_NAME_METHOD2
                        : id == RFCID_METHOD4 ? RFC_NAME_METHOD4
                                              : RFC_NAME_WIDE;
        ctx->namelen = 0;
        // Cleared first, so that a shorter name keeps no characters of a longer one before it.
        memset(ctx->wname, 0, sizeof ctx->wname);
        RFC_VAL_INFO v;
        RfcSetValInfoScalar(&v, ctx->wname, sizeof ctx->wname, RFCTYPE_WSTRING);
        rc = ab_rfcvalue(handle, &v, length);
        // The wire carries two bytes a character, so an item of 20 bytes counts as 10 characters;
        // the limit is the number of four-byte characters that fit the field.
        ctx->wnamelen = length / 2 < RFC_WNAME_MAX / 4 ? length / 2 : RFC_WNAME_MAX / 4;
        return rc;
    }
    }
}

int ab_rfcftype(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id)
{
    unsigned char b[22];
    int rc;
    switch (id) {
    // The kind is kept until a type description, a value or the end of a table clears it. Those
    // description items replace rcvdesc as a whole, so no field of an earlier description survives
    // in it.
    case RFCID_PARKIND: {
        int32_t k;
        if ((rc = rfcget_int(handle, length, &k, CHK_FIXED)) != 0)
            return rc;
        ctx->parkind = (uint32_t)k;
        return 0;
    }
    case RFCID_PARTYPE:
        // Six bytes: the type in the second, the length in the last four. The two longer forms
        // below begin with the same six and append their own fields, which is why the offsets
        // repeat.
        if ((rc = rfcget_fixed(handle, length, b, 6, CHK_TYPEDESC, "CALL_FUNCTION_READ_ERROR")) != 0)
            return rc;
        reset_tinfo(&ctx->rcvdesc);
        ctx->rcvdesc.kind = RFC_TI_ELEM;
        ctx->rcvdesc.rfctype = b[1];
        ctx->rcvdesc.length = rfc_get32(b + 2);
        ctx->parkind = 0;
        return 0;
    case RFCID_PARBCD:
        // Ten bytes: the common six, then four with the number of decimals.
        if ((rc = rfcget_fixed(handle, length, b, 10, CHK_TYPEDESC, "CALL_FUNCTION_READ_ERROR")) != 0)
            return rc;
        reset_tinfo(&ctx->rcvdesc);
        ctx->rcvdesc.kind = RFC_TI_PACKED;
        ctx->rcvdesc.rfctype = b[1];
        ctx->rcvdesc.length = rfc_get32(b + 2);
        ctx->rcvdesc.decimals = (int32_t)rfc_get32(b + 6);
        ctx->parkind = 0;
        return 0;
    case RFCID_PARTYPEID:
        if ((rc = rfcget_fixed(handle, length, b, 22, CHK_TYPEDESC, "CALL_FUNCTION_READ_ERROR")) != 0)
            return rc;
        reset_tinfo(&ctx->rcvdesc);
        ctx->rcvdesc.kind = RFC_TI_TYPEID;
        ctx->rcvdesc.rfctype = b[1];
        ctx->rcvdesc.length = rfc_get32(b + 2);
        // Four words behind the common six bytes make up the 22: the first stands at offset 6, the
        // last at 18 to 21.
        for (int i = 0; i < 4; i++)
            ctx->rcvdesc.typeident[i] = rfc_get32(b + 6 + 4 * i);
        ctx->parkind = 0;
        return 0;
    case RFCID_PARSTRUCT: {
        // A structure description: at most 1024 elements of three 5-byte
        // varints each, behind a count.
        const uint32_t maxlen = 5 + RFC_VIEW_MAX * 10;
        // An oversized description is read past and refused before a buffer of its length is asked
        // for.
        if (length > maxlen) {
            if (rfcget_over(handle, length) != 0)
                return RFCGET_SHORT;
            return rfcget_baddata(CHK_TYPEDESC, "CALL_FUNCTION_VIEW_TOO_MUCH", "structure description of %u bytes",
                                  (unsigned)length);
        }
        // An empty description still asks for one byte, so that a null result means there was no
        // buffer and not that there was no data. Without a buffer the description is dropped and
        // the receive goes on without it.
        auto *buf = (unsigned char *)ab_RfcGetDataBuffer(handle, length > 0 ? length : 1);
        if (buf == nullptr)
            return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
        if (rfcget_data(handle, buf, length) != 0)
            return rfcget_error(RFCGET_SHORT, CHK_HANDLER_SHORT);
        reset_tinfo(&ctx->rcvdesc);
        ctx->rcvdesc.kind = RFC_TI_HINT;
        ctx->rcvdesc.rfctype = RFCTYPE_STRUCTURE;
        // The hint points into the connection's data buffer and not at a copy, so it has to be
        // used before that buffer is filled again.
        ctx->rcvdesc.hint = buf;
        ctx->rcvdesc.hintlen = length;
        ctx->parkind = 0;
        return 0;
    }
    default:
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    }
}

static int call_move(RFC_VAL_INFO *v, const char *text)
{
    if (v->move == nullptr)
        return 0;
    // A move that fails is reported through rfc_cb_error; the caller gets 0 either way, so the
    // receive does not end with an error code because of it.
    if (v->move(v->movearg, v) != 0)
        rfc_cb_error("RFC_MOVE_ERROR", MODULE, __LINE__, text);
    return 0;
}

static bool is_object_type(unsigned t)
{
    // Values of these types travel as a 16-byte object identifier and go through importObject
    // instead of the ordinary value reader.
    return t == RFCTYPE_ABAP4OBJECT || t == RFCTYPE_IUNKNOWN || t == RFCTYPE_STUB || t == RFCTYPE_CORBA_OBJECT;
}

// Reads `length` bytes into a buffer of the C library's allocator that
// grows with the bytes that really arrive, so that a length announced by
// the partner sizes nothing by itself. `extra` bytes of zero follow.
static int read_grown(RFC_CONN_HANDLE handle, uint32_t length, uint32_t extra, unsigned char **out)
{
    const uint32_t step = 1u << 20;
    unsigned char *buf = nullptr;
    uint32_t have = 0;
    // The second condition makes the loop run once even for length 0, so success always delivers a
    // buffer, which the caller then owns and gives back with free.
    while (have < length || buf == nullptr) {
        // At most 1 MiB a round: for 2.5 MiB the buffer grows to 1, 2 and then 2.5 MiB, each time
        // after the bytes before have arrived.
        uint32_t n = length - have < step ? length - have : step;
        auto *nb = (unsigned char *)realloc(buf, (size_t)have + n + extra + 1);
        if (nb == nullptr) {
            free(buf);
            // The rest of the item is read past so that the input stands at the trailer. The
            // failure is not recorded here; the string branch of ab_rfcfvalue records it with its
            // own number.
            rfcget_over(handle, length - have);
            return RFCGET_NOGLOB;
        }
        buf = nb;
        if (n > 0 && rfcget_data(handle, buf + have, n) != 0) {
            free(buf);
            return rfcget_error(RFCGET_SHORT, CHK_HANDLER_SHORT);
        }
        have += n;
    }
    // One zero more than asked for, so the result can be used as a C string even if the partner
    // sent no terminator.
    memset(buf + length, 0, extra + 1);
    *out = buf;
    return 0;
}

int importObject(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *v, uint32_t length)
{
    unsigned char oid[16];
    int rc = rfcget_fixed(handle, length, oid, 16, CHK_OBJECT_ID, "CALL_FUNCTION_ILLEGAL_OBJECT_SIZE");
    if (rc != 0)
        return rc;
    void *object = nullptr;
    unsigned otype = 0;
    // Without a destination the identifier names the object an invocation
    // is for ('this'): its stub, never a new proxy.
    if (v == nullptr) {
        // Cleared first: an identifier that names no object leaves the context without one instead
        // of with that of an earlier call, and still counts as success.
        ctx->object = nullptr;
        if (RemObjGetAnyObjectFromId(handle, oid, RFCTYPE_STUB, &object, &otype) == 0)
            ctx->object = object;
        return 0;
    }
    unsigned want = v->type;
    rc = RemObjGetAnyObjectFromId(handle, oid, want, &object, &otype);
    // An identifier nobody knows is not an error; the destination keeps what it held.
    if (rc == ROT_NOT_FOUND)
        return 0;
    if (rc != 0) {
        char text[ROT_ID_TEXT];
        return rfcget_baddata(CHK_OBJECT_ID, "CALL_FUNCTION_ROT_REGISTER", "object %s of the partner not registered (%d)",
                              RotIdPrint(oid, text), rc);
    }
    // The pointer is stored when the object found has the wanted type. With another type the
    // destination stays as it was and the call still succeeds.
    if (v->addr != nullptr && otype == want) {
        // The destination receives a pointer, so a parameter declared with another length is
        // refused before anything is written to it.
        if (v->length != sizeof(void *)) {
            ab_rfctrc("\n>> ERROR: object parameter of %u bytes\n\n", (unsigned)v->length);
            return RFCGET_INVALID;
        }
        RemObjDrv_CopyPointer(otype, v->addr, v->length, object);
    }
    return 0;
}

int rfcget_RIP(RFC_CONN_HANDLE handle, uint32_t length)
{
    // A release item of another size is passed over without an error, unlike the fixed-size items
    // that go through rfcget_fixed.
    if (length != 16)
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    unsigned char oid[16];
    if (rfcget_data(handle, oid, 16) != 0)
        return rfcget_error(RFCGET_SHORT, CHK_HANDLER_SHORT);
    RotRelease(ab_rfcrot(handle), oid);
    return 0;
}

int ab_rfcfvalue(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id)
{
    RFC_VAL_INFO v;
    memset(&v, 0, sizeof v);
    // Without type information the search gets the announced length and RFCTYPE_NULL. Otherwise
    // the type in tinfo describes the value, and the search may replace both and supply the
    // address.
    if (ctx->tinfo.kind == RFC_TI_NONE) {
        v.length = length;
        v.type = RFCTYPE_NULL;
    } else {
        RfcSetValInfoFromTypeInfo(&v, nullptr, &ctx->tinfo);
    }
    bool found = ctx->search != nullptr && ctx->search(ctx, &v) == 0;
    // Both descriptions hold for one parameter. They are cleared after the search, which can see
    // them through the context, and before any return, so that even a skipped value does not pass
    // its type on to the next one.
    reset_tinfo(&ctx->tinfo);
    reset_tinfo(&ctx->rcvdesc);
    // A parameter that nobody asked for, or that has no destination, is read past and is no error.
    if (!found || v.addr == nullptr)
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    RFC_CNTL *c = ab_rfccntl(handle);
    bool scrambled = id == RFCID_PARSCRVALUE;
    int rc;
    if (is_object_type(v.type)) {
        rc = importObject(handle, ctx, &v, length);
    } else if (v.type == RFCTYPE_XMLDATA) {
        // An XML parameter holds the address of a text pointer, filled only
        // from a document (0x3C02): a plain value would land on the pointer.
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_VALUE_XML, "CALL_FUNCTION_ILLEGAL_DATA_TYP",
                              "a plain value for the XML parameter %.*s",
                              (int)(ctx->namekind == RFC_NAME_TEXT ? ctx->namelen : 0), ctx->name);
    } else if (v.type == RFCTYPE_BLOB) {
        auto *blob = (RFC_BLOB *)v.addr;
        unsigned char *data = nullptr;
        // Charged before the first byte is read, so a value too large for the call is refused on
        // its announced length.
        if ((rc = rfcget_charge(ctx, length)) != 0 || (rc = read_grown(handle, length, 0, &data)) != 0)
            return rc;
        // The old content is given up after the new bytes have arrived, so a broken connection
        // leaves the previous value in place.
        if ((rc = resizeBlob(blob, 0)) == 0) {
            blob->data = data;
            blob->size = length;
            data = nullptr;
        }
        // Frees the new bytes if the old content could not be released. On success data was set to
        // null when the blob took the buffer, and freeing null does nothing.
        free(data);
    } else if (v.type == RFCTYPE_STRING) {
        // A string this receive allocated belongs to the application only
        // once the receive is over: a second value for the same parameter
        // would leave the first to nobody.
        if (filled_before(ctx, v.addr))
            return rfcget_baddata(CHK_VALUE_TWICE, "CALL_FUNCTION_READ_ERROR", "string parameter %.*s twice",
                                  (int)(ctx->namekind == RFC_NAME_TEXT ? ctx->namelen : 0), ctx->name);
        if ((rc = rfcget_charge(ctx, length)) != 0)
            return rc;
        // Noted before the bytes are read: if the list cannot grow, no string has been stored yet
        // that a second value could overwrite unnoticed.
        if (remember_filled(ctx, v.addr) != 0)
            return rfcget_error(RFCGET_NOGLOB, CHK_STRING_NOMEM);
        // The value carries its terminating zero; one without any is taken
        // as it is and terminated here.
        unsigned char *data = nullptr;
        if ((rc = read_grown(handle, length, 0, &data)) != 0)
            return rc == RFCGET_NOGLOB ? rfcget_error(RFCGET_NOGLOB, CHK_STRING_NOMEM) : rc;
        // The first four bytes are the seed in the partner's representation, the rest is the
        // scrambled text. An item of 12 bytes gives a text of 8, moved to the front of the buffer
        // and terminated at index 8. A value shorter than a seed is taken as it stands.
        if (scrambled && length >= RFC_SCRAMBLE_SEED) {
            uint32_t seed;
            memcpy(&seed, data, 4);
            RFC_VAL_INFO sv;
            RfcSetValInfoScalar(&sv, &seed, 4, RFCTYPE_INT);
            sv.rcvlen = 4;
            rfc_convert(handle, &sv);
            // Source and target overlap, which memmove allows and memcpy does not. The seed was
            // copied out before, since this overwrites it.
            memmove(data, data + 4, length - 4);
            data[length - 4] = 0;
            ab_scramble(data, (int32_t)(length - 4), seed);
        }
        // A string the parameter held before the receive stays the caller's.
        char *s = (char *)data;
        // Copied byte by byte, so the destination need not be aligned for a pointer.
        memcpy(v.addr, &s, sizeof s);
    } else if (v.type == RFCTYPE_XSTRING) {
        auto *x = (RFC_XSTRING *)v.addr;
        unsigned char *data = nullptr;
        if ((rc = rfcget_charge(ctx, length)) != 0 || (rc = read_grown(handle, length, 0, &data)) != 0)
            return rc;
        // As for a blob, the old content goes once the new is complete; if that fails the new
        // buffer is freed here, because nobody else knows it yet.
        if (RfcResizeXString(x, 0) != 0) {
            free(data);
            return RFCGET_NOGLOB;
        }
        x->content = data;
        x->length = length;
    } else {
        // The connection can ask for character data as sent. This covers the four character-like
        // types; numbers and structures are still converted.
        if (c != nullptr && (c->convflags & RFC_CONV_NOCONV) != 0 &&
            (v.type == RFCTYPE_CHAR || v.type == RFCTYPE_DATE || v.type == RFCTYPE_TIME || v.type == RFCTYPE_NUM))
            v.noconv = 1;
        rc = scrambled ? ab_rfcunscr(handle, &v, length) : ab_rfcvalue(handle, &v, length);
    }
    // The move callback sees the value after it has been read and converted, and not at all after
    // a failure.
    if (rc == 0)
        call_move(&v, "cannot move parameter");
    return rc;
}

int ab_rfcerror(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id)
{
    int rc;
    switch (id) {
    case RFCID_EXCEPTION:
        rc = rfcvalueSingleField(handle, ctx->exception, sizeof ctx->exception, RFCTYPE_CHAR, length);
        // Texts longer than their field are cut, and the stored length is cut with them, so later
        // users can rely on it staying inside the field.
        ctx->exclen = length < sizeof ctx->exception ? length : sizeof ctx->exception;
        return rc;
    case RFCID_SYSFAILURE: {
        rc = rfcvalueSingleField(handle, ctx->message, sizeof ctx->message, RFCTYPE_CHAR, length);
        ctx->msglen = length < sizeof ctx->message ? length : sizeof ctx->message;
        // Printed with its length, so it needs no terminator. The text also goes into the message
        // store, where the error functions find it for the application.
        if (rc == 0)
            ab_rfcmsgset("%.*s", (int)ctx->msglen, ctx->message);
        return rc;
    }
    case RFCID_FAILTEXT3:
    case RFCID_FAILTEXT4:
        rc = rfcvalueSingleField(handle, ctx->failtext, sizeof ctx->failtext, RFCTYPE_CHAR, length);
        ctx->faillen = length < sizeof ctx->failtext ? length : sizeof ctx->failtext;
        return rc;
    default: {
        // Other texts are read into a scratch field and dropped, which still consumes the item.
        char drop[64];
        return rfcvalueSingleField(handle, drop, sizeof drop, RFCTYPE_CHAR, length);
    }
    }
}

int ab_rfccmode(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id)
{
    // The arrival of the item is the information; its data is read past. The other id that
    // dispatch sends here is consumed without effect.
    if (id == RFCID_ASYNC)
        ctx->async = 1;
    return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
}

// ---- tables ----

// The type a table's line is read as.
static unsigned line_type(const RFC_READ_CONTEXT *ctx)
{
    return ctx->tabtype == RFCTYPE_ITAB ? (unsigned)RFCTYPE_STRUCTURE : ctx->tabtype;
}

static bool conversion_pending(RFC_CNTL *c, unsigned linetype)
{
    // Until the partner's representation is known, lines count as needing no conversion. After
    // that wide characters always do, and other types do when integers, floats or the code page
    // differ. The fast paths for table lines copy raw bytes on the strength of this answer.
    if (c == nullptr || (c->convflags & RFC_CONV_VALID) == 0)
        return false;
    if (linetype == RFCTYPE_WIDE_4 || linetype == RFCTYPE_WSTRING)
        return true;
    return (c->convflags & (RFC_CONV_INT | RFC_CONV_FLOAT | RFC_CONV_CPDIFF)) != 0;
}

// Closes a table, whether its last line arrived, it was announced empty, or it was taken by
// reference. The move callback gets the table handle in addr and the application's entry, if there
// is one. The type information is dropped here and not earlier, since it holds for the whole
// table.
int LastLine(RFC_READ_CONTEXT *ctx)
{
    ctx->parkind = 0;
    if (ctx->tabmove != nullptr) {
        RFC_VAL_INFO v;
        memset(&v, 0, sizeof v);
        v.addr = ctx->tabtarget;
        v.type = RFCTYPE_ITAB;
        v.entry = ctx->tabentry;
        if (ctx->tabmove(ctx->tabmovearg, &v) != 0)
            rfc_cb_error("RFC_MOVE_ERROR", MODULE, __LINE__, "cannot move table");
    }
    reset_tinfo(&ctx->tinfo);
    return 0;
}

static ItHandle create_table(RFC_READ_CONTEXT *ctx, uint32_t linelen)
{
    char name[RFC_NAME_MAX + 1];
    // A table known by number or by a wide name is created with an empty name. The text length is
    // at most RFC_NAME_MAX, which leaves room for the terminator.
    uint32_t n = ctx->namekind == RFC_NAME_TEXT ? ctx->namelen : 0;
    memcpy(name, ctx->name, n);
    name[n] = 0;
    ItHandle t = ItCreate(name, (uint16_t)linelen, 0);
    if (t == nullptr) {
        ab_rx_var_fmt(1, "%s", name);
        ab_rabax("tab_search_init", "CALL_FUNCTION_CREATE_TABLE", __LINE__, MODULE);
    }
    return t;
}

// Finds or creates the table that takes the lines. Returns 1 when no lines follow (taken by
// reference, or announced with none), 0 when they do, otherwise an error. dispatch relies on the 1
// to close the table at once instead of waiting for lines.
int tab_search_init(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx)
{
    ctx->tabtarget = nullptr;
    ctx->tabgot = 0;
    ctx->tabmove = nullptr;
    ctx->tabmovearg = nullptr;
    ctx->parkind = RFC_PARKIND_TABLE;
    // In this mode the target is the table held under the object number; the search is not asked,
    // and type and line length come from that table.
    if (ctx->tabmode == RFC_TABMODE_PLAYBACK) {
        ItHandle t = ab_deltahead(handle, ctx->deltaobj);
        if (t == nullptr)
            return rfcget_baddata(CHK_TABLE_NOTARGET, "DELTA_NO_OBJECT", "%u", (unsigned)ctx->deltaobj);
        RFC_VAL_INFO v;
        ab_deltaline(t, nullptr, &v);
        ctx->tabtype = v.type;
        ctx->tabtinfo = v.tinfo;
        ctx->tabtarget = t;
        if (ctx->tablinelen == 0)
            ctx->tablinelen = ItLeng(t);
        ab_trefr(t);
        return ctx->tabcount == 0 ? 1 : 0;
    }
    // Without a description a line counts as one structure of the announced length, so the search
    // has something to compare.
    if (ctx->tinfo.kind == RFC_TI_NONE) {
        ctx->tinfo.kind = RFC_TI_ELEM;
        ctx->tinfo.length = ctx->tablinelen;
        ctx->tinfo.rfctype = RFCTYPE_STRUCTURE;
    }
    RFC_VAL_INFO v;
    RfcSetValInfoFromTypeInfo(&v, nullptr, &ctx->tinfo);
    // Cleared so that afterwards a set entry comes from this very search. The search can name a
    // destination in two ways: v.addr for a table that exists, tabentry for an application entry
    // whose table is still to be made.
    ctx->tabentry = nullptr;
    bool found = ctx->search != nullptr && ctx->search(ctx, &v) == 0;
    // An entry takes one table a receive: a second would drop the first
    // (and every table before it) where nobody can free it.
    if (found && ctx->tabentry != nullptr) {
        if (filled_before(ctx, ctx->tabentry))
            return rfcget_baddata(CHK_TABLE_TWICE, "CALL_FUNCTION_TABINFO", "table %.*s twice",
                                  (int)(ctx->namekind == RFC_NAME_TEXT ? ctx->namelen : 0), ctx->name);
        if (remember_filled(ctx, ctx->tabentry) != 0)
            return rfcget_error(RFCGET_NOGLOB, CHK_TABLE_TWICE);
    }
    // The table is one both sides already hold, so no lines come. An application entry gets the
    // handle itself, while a table of the caller gets copies of the lines.
    if (ctx->tabmode == RFC_TABMODE_REF) {
        ItHandle ot = ab_deltahead(handle, ctx->deltaobj);
        if (ot == nullptr)
            return rfcget_baddata(CHK_TABLE_NOTARGET, "DELTA_NO_OBJECT", "%u", (unsigned)ctx->deltaobj);
        if (found && ctx->tabentry != nullptr) {
            ctx->tabentry->ithandle = ot;
            ctx->tabentry->newitab = ctx->tabentry->itmode == RFC_ITMODE_BYVALUE ? RFC_NEWITAB_DELTA : 0;
        } else if (found && v.addr != nullptr && (ItHandle)v.addr != ot) {
            // The caller's own table takes the object's lines.
            auto *t = (ItHandle)v.addr;
            // Emptied before the copy, which is why the case where both handles are the same table
            // is excluded above: it would empty its own source. With line lengths of 100 and 80,
            // 80 bytes of each line are copied.
            ItFree(t);
            uint32_t n = ItFill(ot), len = ItLeng(t) < ItLeng(ot) ? ItLeng(t) : ItLeng(ot);
            for (uint32_t i = 1; i <= n; i++) {
                void *d = ItAppLine(t);
                if (d == nullptr)
                    ab_rabax("tab_search_init", "CALL_FUNCTION_TABLE_NO_MEMORY", __LINE__, MODULE);
                memcpy(d, ItGetLine(ot, i), len);
            }
        }
        ctx->deltaobj = 0;
        return 1;
    }
    if (!found) {
        // An object that no destination takes is answered with code 4, where a registered one gets
        // 3. The number is then forgotten, so the registration further down is passed over.
        if (ctx->deltaobj != 0) {
            int rc = ab_confirm(handle, ctx->deltaobj, 4);
            ctx->deltaobj = 0;
            if (rc != 0)
                return rc;
        }
    } else if (v.addr != nullptr) {
        ctx->tabtarget = (ItHandle)v.addr;
        // An announced length of 0 means the length of the table that takes the lines; later
        // calculations need a real one.
        if (ctx->tablinelen == 0)
            ctx->tablinelen = ItLeng(ctx->tabtarget);
    } else if (ctx->tabentry != nullptr) {
        RFC_TABLE *e = ctx->tabentry;
        // The table has the lines the application declared, which it reads
        // `leng` bytes at a time; the partner's lines are padded or cut to
        // them as for the application's own tables.
        uint32_t len = e->leng != 0 ? e->leng : ctx->tablinelen;
        // Line lengths are 16-bit fields, the partner's as the table's.
        if (len == 0 || len > 0xFFFF || ctx->tablinelen > 0xFFFF)
            return rfcget_baddata(CHK_TABLE_LINELEN, "CALL_FUNCTION_TABINFO", "line length %u",
                                  (unsigned)(ctx->tablinelen > 0xFFFF ? ctx->tablinelen : len));
        if (ctx->tablinelen == 0)
            ctx->tablinelen = len;
        // The table gets the application's line length, while tablinelen stays the partner's. With
        // 80 declared and 100 announced, lines arrive as 100 bytes and are stored as 80.
        ctx->tabtarget = create_table(ctx, len);
        e->ithandle = ctx->tabtarget;
        // Records in the entry how the table came to be. A table by value is not kept as a shared
        // object, so its object number is answered and dropped before the registration below.
        switch (e->itmode) {
        case RFC_ITMODE_BYVALUE:
            e->newitab = RFC_NEWITAB_BYVALUE;
            if (ctx->deltaobj != 0) {
                int rc = ab_confirm(handle, ctx->deltaobj, 4);
                ctx->deltaobj = 0;
                if (rc != 0)
                    return rc;
            }
            break;
        case RFC_ITMODE_KEEPALIVE: e->newitab = RFC_NEWITAB_KEEPALIVE; break;
        default: e->newitab = RFC_NEWITAB_BYREF; break;
        }
    }
    // Kept in the context because the lines come in later items, when v no longer exists.
    ctx->tabtype = v.type;
    ctx->tabtinfo = v.tinfo;
    ctx->tabmove = v.move;
    ctx->tabmovearg = v.movearg;
    // Still set here if the table is to be shared with the partner. Both sides must use the same
    // number: another one from ab_regtable is an error, while 0 means not registered, and the
    // lines are then received as for an ordinary table.
    if (ctx->deltaobj != 0 && ctx->tabtarget != nullptr) {
        int send;
        uint32_t objno = ab_regtable(ctx->tabtarget, handle, nullptr, &send, ctx->deltaobj);
        if (objno != 0 && objno != ctx->deltaobj)
            return rfcget_baddata(CHK_OBJECT_ID, "CALL_FUNCTION_OBJECT_ID", "%u %u", (unsigned)ctx->deltaobj,
                                  (unsigned)objno);
        if (objno != 0) {
            // The line type is noted with the object before the confirmation goes out, so the
            // partner is not told of an object that still lacks its type.
            RudiId rudi;
            uint32_t used;
            rfcimp_xtyp(&rudi, ctx->tabtype, &ctx->tabtinfo, &used);
            ab_deltasettype(ctx->tabtarget, rudi, used, line_type(ctx));
            ab_confirm(handle, objno, 3);
            if (ctx->tabentry != nullptr && ctx->tabentry->newitab == RFC_NEWITAB_BYREF)
                ab_deltabyref(handle, objno);
        }
    }
    if (ctx->tabtarget != nullptr)
        ab_trefr(ctx->tabtarget);
    return ctx->tabcount == 0 ? 1 : 0;
}

int ab_rfctinfo(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length)
{
    unsigned char b[8];
    int rc = rfcget_fixed(handle, length, b, 8, CHK_TABINFO, "CALL_FUNCTION_TABINFO");
    if (rc != 0)
        return rc;
    ctx->tablinelen = rfc_get32(b);
    ctx->tabcount = rfc_get32(b + 4);
    ctx->tabused = 0;
    // A compressed table left behind by an earlier, broken-off receive would otherwise mix its
    // chunks with those of this table.
    if (ctx->lz != nullptr) {
        ItDelete(ctx->lz);
        ctx->lz = nullptr;
    }
    rc = tab_search_init(handle, ctx);
    // For an empty table the type information ends here, whatever the search returned; otherwise
    // it is needed until LastLine.
    if (ctx->tabcount == 0)
        reset_tinfo(&ctx->tinfo);
    // Lines follow: no more of them than the bound allows, in the lengths
    // announced and in those of the table that takes them.
    if (rc == 0) {
        // The larger of the two line lengths counts, since lines may grow when they are stored.
        // The product is formed in 64 bits: 70000 lines of 65535 bytes are over 4.5 billion and
        // would wrap in 32.
        uint64_t len = ctx->tablinelen;
        if (ctx->tabtarget != nullptr && ItLeng(ctx->tabtarget) > len)
            len = ItLeng(ctx->tabtarget);
        if ((uint64_t)ctx->tabcount * len > RFC_TABLE_MAX_BYTES)
            return rfcget_baddata(CHK_TABLE_BOUND, "CALL_FUNCTION_TABINFO", "%u lines of %u bytes",
                                  (unsigned)ctx->tabcount, (unsigned)len);
        // What the table will hold counts towards the call's bound.
        if (ctx->tabtarget != nullptr)
            rc = rfcget_charge(ctx, (uint64_t)ctx->tabcount * ItLeng(ctx->tabtarget));
    }
    return rc;
}

// Whether the loop checks the trailer of the item just handled.
enum { ACT_CHECK = 0, ACT_NOTRAILER = 1 };

// While received lines are appended to a table whose changes nobody logs,
// its change hook is off, so that appending takes the table's short path.
struct QuietAppend {
    ItHandle t;
    bool was;
    // The hook goes off when the table has one and ab_deltaquiet agrees for this connection. The
    // object remembers whether it changed anything, so a table without a hook does not get one at
    // the end.
    QuietAppend(ItHandle table, RFC_CONN_HANDLE handle) : t(table), was(false)
    {
        if (t != nullptr && (t->flags & TSV_F_DELTA) != 0 && ab_deltaquiet(t, handle)) {
            was = true;
            t->flags &= (uint8_t)~TSV_F_DELTA;
        }
    }
    // As a destructor this also covers the early returns after a failed line; a flag left off
    // would stop the logging of later changes.
    ~QuietAppend()
    {
        if (was)
            t->flags |= TSV_F_DELTA;
    }
};

// A line's share of a line item: whole lines of the line length, the last
// one (or a single shorter one, cut to the used length) with what is left.
static int take_lines(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, int mode)
{
    // With a line length of 100, an item of 250 bytes holds three lines of 100, 100 and 50, and
    // one of 80 bytes a single short line. A shortened item is always one line.
    uint32_t ll = ctx->tablinelen;
    // Counted in 64 bits: an item of almost 4 GB must not wrap to no line at
    // all, which would leave its bytes to be read as further items.
    uint64_t lines = mode == RFC_GET_SHORTENED || ll == 0 || length <= ll ? 1 : ((uint64_t)length + ll - 1) / ll;
    // Refused before its bytes are read: the receive ends here, and an item
    // that claims gigabytes need not be waited for.
    if ((uint64_t)ctx->tabgot + lines > ctx->tabcount)
        return rfcget_baddata(CHK_TABLE_LINES, "CALL_FUNCTION_TABINFO", "more than %u lines announced",
                              (unsigned)ctx->tabcount);
    ItHandle t = ctx->tabtarget;
    if (t == nullptr) {
        // Lines of an unwanted table are counted although their bytes are dropped, because
        // dispatch recognises the end of the table by this count.
        ctx->tabgot += (uint32_t)lines;
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    }
    RfcCheckTypeInfo(&ctx->tabtinfo, ItLeng(t), ctx->tabtype);
    RFC_CNTL *c = ab_rfccntl(handle);
    // The raw copy is allowed for plain lines that need no conversion. Shortened lines have to be
    // expanded, even between equal machines.
    bool plain = mode == RFC_GET_PLAIN && !conversion_pending(c, ctx->tabtype);
    QuietAppend quiet(t, handle);
    uint32_t left = length;
    for (uint64_t i = 0; i < lines; i++) {
        uint32_t n = mode == RFC_GET_SHORTENED || lines == 1 ? left : (left < ll ? left : ll);
        auto *line = (char *)ItAppLine(t);
        if (line == nullptr) {
            ab_rx_var_fmt(1, "%.*s", (int)ctx->namelen, ctx->name);
            ab_rabax("ab_rfctcontent", "CALL_FUNCTION_TABLE_NO_MEMORY", __LINE__, MODULE);
        }
        ctx->tabgot++;
        int rc;
        // The straight copy also needs the piece to fill the line exactly. A shorter or longer one
        // goes the long way, where its length is fitted to the table's.
        if (plain && n == ItLeng(t)) {
            // A whole line that needs no conversion goes straight in.
            rc = rfcget_data(handle, line, n) != 0 ? rfcget_error(RFCGET_SHORT, CHK_HANDLER_SHORT) : 0;
        } else {
            RFC_VAL_INFO v;
            RfcSetValInfoFromTypeInfo(&v, line, &ctx->tabtinfo);
            v.type = line_type(ctx);
            // The destination is as long as the table's line, not the partner's; the length of the
            // received piece is passed separately.
            v.length = ItLeng(t);
            rc = mode == RFC_GET_SHORTENED ? ab_rfcdecompr(handle, &v, n, ctx->tablinelen)
                                           : ab_rfcvalue(handle, &v, n);
        }
        if (rc != 0)
            return rc;
        left -= n;
    }
    return 0;
}

int ab_rfctcontent(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length)
{
    return take_lines(handle, ctx, length, RFC_GET_PLAIN);
}

// Whole line items of the table's line length that follow in the input
// buffer, taken in one run when they need no conversion: the trailer of the
// current item first, then each further item checked and copied straight
// into a new line. Anything else is left to the loop.
static void more_lines(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, int *action)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    ItHandle t = ctx->tabtarget;
    // All conditions for a raw copy must hold, and the trailer of the current item must already be
    // buffered and correct. If one fails nothing is consumed, and the loop checks the trailer and
    // reads the next item as usual.
    if (c == nullptr || t == nullptr || ctx->tabgot >= ctx->tabcount || ctx->tablinelen != ItLeng(t) ||
        conversion_pending(c, ctx->tabtype) || (c->stflags & (RFC_ST_INPUT | RFC_ST_OUTPUT)) != RFC_ST_INPUT ||
        c->errstate != 0 || (c->ioflags & RFC_IO_CLOSED) != 0 || c->unread < 2 ||
        rfc_get16(c->pos) != RFCID_TABLINE)
        return;
    // The trailer of the item just handled is taken here, so the loop is told not to read it
    // again. This holds even if no further line can be taken below.
    c->pos += 2;
    c->unread -= 2;
    c->stat.rcv_cur += 2;
    *action = ACT_NOTRAILER;
    uint32_t len = ctx->tablinelen;
    // Lines of this length have the long header, and the run below understands the 4-byte form
    // alone.
    if (len >= RFC_ITEM_SHORTMAX)
        return;
    QuietAppend quiet(t, handle);
    // An item is its line plus 6 bytes, 4 of header and 2 of trailer: 106 for a line of 100. The
    // count is checked first, so lines beyond the announced number are left to the loop, which
    // refuses them.
    while (ctx->tabgot < ctx->tabcount && c->unread >= len + 6) {
        const unsigned char *p = c->pos;
        // Id, length and trailer are compared before anything is consumed. An item that differs
        // stays complete in the buffer for the loop.
        if (rfc_get16(p) != RFCID_TABLINE || rfc_get16(p + 2) != len || rfc_get16(p + 4 + len) != RFCID_TABLINE)
            break;
        auto *line = (char *)ItAppLine(t);
        if (line == nullptr) {
            ab_rx_var_fmt(1, "%.*s", (int)ctx->namelen, ctx->name);
            ab_rabax("ab_rfctcontent", "CALL_FUNCTION_TABLE_NO_MEMORY", __LINE__, MODULE);
        }
        memcpy(line, p + 4, len);
        c->pos += len + 6;
        c->unread -= len + 6;
        c->stat.rcv_cur += len + 6;
        // Counted as in take_lines; dispatch looks at the count after this run and closes the
        // table if it is full.
        ctx->tabgot++;
    }
}

int ab_rfctcompr(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length)
{
    return take_lines(handle, ctx, length, RFC_GET_SHORTENED);
}

int ab_rfctusedlen(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length)
{
    unsigned char b[4];
    int rc = rfcget_fixed(handle, length, b, 4, CHK_TABINFO, "CALL_FUNCTION_TABINFO");
    if (rc != 0)
        return rc;
    // The part of each line that carries data, used when a compressed table is converted line by
    // line. ab_rfctinfo sets it to 0, meaning the whole line, so this item must come after the
    // table's description.
    ctx->tabused = rfc_get32(b);
    return 0;
}

// Bytes of the compressed stream besides the table's own: the stream and
// compression headers.
static const uint32_t RFC_LZ_HEADERS = (uint32_t)ITS_HEAD_SIZE + (uint32_t)CS_HEAD_SIZE;

// Collects the chunks of a compressed table as lines of a helper table; nothing is expanded before
// the end item. The first chunk fixes the length that the others must have.
int ab_rfctcontLZ(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length)
{
    if (ctx->tabtarget == nullptr)
        return rfcget_over(handle, length) != 0 ? RFCGET_SHORT : 0;
    if (ctx->lz == nullptr) {
        // The chunk length becomes the line length of the helper table, a 16-bit field, so 1 to
        // 65535 is accepted.
        if (length == 0 || length > 0xFFFF) {
            if (rfcget_over(handle, length) != 0)
                return RFCGET_SHORT;
            return rfcget_baddata(CHK_LZ_LENGTH, "CALL_FUNCTION_LZ_WRONG_LENGTH", "%u", (unsigned)length);
        }
        ctx->lz = ItCreate("*LZ*", (uint16_t)length, 0);
        ctx->lzchunk = length;
        if (ctx->lz == nullptr)
            ab_rabax("ab_rfctcontLZ", "SYSTEM_NO_ROLL", __LINE__, MODULE);
    }
    // The stream is read back across the lines of the helper table, so a chunk of another length
    // would leave a gap or not fit.
    if (length != ctx->lzchunk) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_LZ_LENGTH, "CALL_FUNCTION_LZ_WRONG_LENGTH", "%u %u", (unsigned)length,
                              (unsigned)ctx->lzchunk);
    }
    // The compressed form is never longer than the table it stands for.
    uint64_t size = (uint64_t)ctx->tabcount * ctx->tablinelen;
    // Counts this chunk in before it is stored. One chunk of slack is allowed besides the headers,
    // because the last is as long as the others even if the data ends inside it. For 4000 bytes in
    // chunks of 1000 a fifth chunk passes, and a sixth is refused as long as the headers are below
    // 1000 bytes.
    if (((uint64_t)ItFill(ctx->lz) + 1) * length > size + RFC_LZ_HEADERS + length) {
        if (rfcget_over(handle, length) != 0)
            return RFCGET_SHORT;
        return rfcget_baddata(CHK_LZ_TOO_MUCH, "CALL_FUNCTION_LZ_WRONG_LENGTH",
                              "%u chunks of %u bytes for %u lines of %u bytes", (unsigned)ItFill(ctx->lz) + 1,
                              (unsigned)length, (unsigned)ctx->tabcount, (unsigned)ctx->tablinelen);
    }
    void *p = ItAppLine(ctx->lz);
    if (p == nullptr)
        ab_rabax("ab_rfctcontLZ", "SYSTEM_NO_ROLL", __LINE__, MODULE);
    return rfcget_data(handle, p, length) != 0 ? rfcget_error(RFCGET_SHORT, CHK_HANDLER_SHORT) : 0;
}

// The first bytes of the chunk table, across its lines.
static void lz_peek(ItHandle lz, unsigned char *out, uint32_t n)
{
    // Chunks may be shorter than the headers: with chunks of 10 bytes, 16 wanted bytes come as 10
    // from the first line and 6 from the second.
    uint32_t len = ItLeng(lz), got = 0;
    for (uint32_t i = 1; got < n && i <= ItFill(lz); i++) {
        uint32_t k = n - got < len ? n - got : len;
        memcpy(out + got, ItGetLine(lz, i), k);
        got += k;
    }
    // Missing bytes become zero, so the header checks look at defined values and not at what was
    // on the stack.
    if (got < n)
        memset(out + got, 0, n - got);
}

static int lz_error(RFC_READ_CONTEXT *ctx, int code)
{
    // Negative codes from this reader tell the cases apart: -1 no chunks for a table that has
    // data, -2 headers that do not fit the announced table, -3 a wrong number of lines after
    // expanding. Other codes come from ItDecompress.
    return rfcget_baddata(CHK_LZ_EXPAND, "CALL_FUNCTION_LZ_EXPAND_ERROR", "%d %u %u", code,
                          (unsigned)(ctx->lz != nullptr ? ItFill(ctx->lz) : 0), (unsigned)ctx->lzchunk);
}

int rfc_LZDecompressTable(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx)
{
    ItHandle t = ctx->tabtarget;
    ItHandle lz = ctx->lz;
    // The chunk table is taken out of the context and deleted on the way out, so rfcget_release
    // cannot delete it a second time.
    ctx->lz = nullptr;
    if (t == nullptr) {
        ItDelete(lz);
        return 0;
    }
    uint64_t size = (uint64_t)ctx->tabcount * ctx->tablinelen;
    int rc = 0;
    if (lz == nullptr) {
        // An end item without any chunk is valid for a table of no bytes and for nothing else.
        if (size != 0)
            rc = lz_error(ctx, -1);
    } else {
        // The headers must announce exactly the table's bytes before anything
        // is expanded: a partner cannot make the table larger than it said.
        unsigned char h[RFC_LZ_HEADERS];
        lz_peek(lz, h, sizeof h);
        uint64_t avail = (uint64_t)ItFill(lz) * ItLeng(lz);
        uint32_t sumlen = rfc_get32(h + 4);
        // The total length in the header must cover at least the header and at most the collected
        // bytes, the method must be known, and the table must respect the same bounds as an
        // uncompressed one.
        bool ok = h[0] == ITS_MAGIC0 && h[3] == ITS_MAGIC3 && sumlen >= ITS_HEAD_SIZE && sumlen <= avail &&
                  h[1] <= ITS_MAX_METHOD && size <= RFC_TABLE_MAX_BYTES && ctx->tablinelen > 0 && ctx->tablinelen <= 0xFFFF;
        // For stored data the length follows from the total less the header. Otherwise the
        // compression header states the expanded length, and the total must be large enough to
        // contain that header.
        if (ok && h[1] == ITS_STORED)
            ok = sumlen - ITS_HEAD_SIZE == size;
        else if (ok)
            ok = (uint64_t)CsGetLen(h + ITS_HEAD_SIZE) == size && sumlen >= RFC_LZ_HEADERS;
        if (!ok) {
            rc = lz_error(ctx, -2);
        } else {
            RFC_CNTL *c = ab_rfccntl(handle);
            // Expanding straight into the target needs equal line lengths, no conversion, and
            // lines used to their full length. Otherwise the lines are expanded in the partner's
            // layout first and then converted one at a time.
            bool straight = !conversion_pending(c, ctx->tabtype) && ctx->tablinelen == ItLeng(t) &&
                            (ctx->tabused == 0 || ctx->tabused >= ctx->tablinelen);
            if (straight) {
                ItsLock();
                int r = ItDecompress(t, lz);
                // Unlocked before the result is looked at, so no error path leaves with the lock
                // held.
                ItsUnlock();
                if (r != 0 || ItFill(t) != ctx->tabcount)
                    rc = lz_error(ctx, r != 0 ? r : -3);
            } else {
                ItHandle ori = ItCreate("*LZ-ORI*", (uint16_t)ctx->tablinelen, 0);
                if (ori == nullptr)
                    ab_rabax("rfc_LZDecompressTable", "SYSTEM_NO_ROLL", __LINE__, MODULE);
                ItsLock();
                int r = ItDecompress(ori, lz);
                ItsUnlock();
                if (r != 0 || ItFill(ori) != ctx->tabcount) {
                    rc = lz_error(ctx, r != 0 ? r : -3);
                } else {
                    // The target is emptied after the expansion proved complete, so damaged data
                    // does not cost it its lines.
                    ItFree(t);
                    RfcCheckTypeInfo(&ctx->tabtinfo, ItLeng(t), ctx->tabtype);
                    // Of a line of 200 bytes with 120 used, 120 are taken as received data; the
                    // source line itself is still 200 long, which is what left says below.
                    uint32_t rcv = ctx->tabused != 0 && ctx->tabused < ctx->tablinelen ? ctx->tabused : ctx->tablinelen;
                    for (uint32_t i = 1; rc == 0 && i <= ctx->tabcount; i++) {
                        char *line = ab_tnew(t, nullptr);
                        if (line == nullptr) {
                            ab_rx_var_fmt(1, "%.*s", (int)ctx->namelen, ctx->name);
                            ab_rabax("rfc_LZDecompressTable", "CALL_FUNCTION_TABLE_NO_MEMORY", __LINE__, MODULE);
                        }
                        RFC_VAL_INFO v;
                        RfcSetValInfoFromTypeInfo(&v, line, &ctx->tabtinfo);
                        v.type = line_type(ctx);
                        v.length = ItLeng(t);
                        const unsigned char *mem = (const unsigned char *)ItGetLine(ori, i);
                        uint32_t left = ctx->tablinelen;
                        rc = ab_RfcMemoryValue(handle, &mem, &left, &v, rcv);
                    }
                }
                ItDelete(ori);
            }
        }
    }
    ItDelete(lz);
    // A table that failed is not closed, so the move callback never gets one that is half filled.
    if (rc == 0)
        LastLine(ctx);
    return rc;
}

// ---- the loop ----


static bool state_ok(RFC_READ_CONTEXT *ctx, int state, int check, int *rc)
{
    // The states enforce the order of the items. On a mismatch *rc gets the recorded error for the
    // caller to return; on a match it is left alone.
    if (ctx->state == state)
        return true;
    *rc = rfcget_error(RFCGET_STATE, check);
    return false;
}

static bool is_ident(unsigned id)
{
    // Details about the partner, accepted in any state and handed to ab_rfcstart. dispatch asks
    // this before is_logon, so an id that fits both is treated as one of these.
    switch (id) {
    case RFCID_STAT_0002:
    case RFCID_DEST:
    case RFCID_IPADDR:
    case RFCID_HOST:
    case RFCID_ALTUSER:
    case RFCID_ALTCLIENT:
    case RFCID_TYPE:
    case RFCID_RELEASE:
    case RFCID_KERNREL:
    case RFCID_RECCP:
    case RFCID_ENQKEY:
    case RFCID_PWSTATE:
    case RFCID_CLIENTID:
    case RFCID_DELTA_OFF:
    case RFCID_OBJCTX:
    case RFCID_EXETIME:
    case RFCID_EXETIMEF:
    case RFCID_XMLFLAG:
        return true;
    default:
        return false;
    }
}

static bool is_logon(unsigned id)
{
    // Logon data, accepted at the start of a conversation alone: once a call has begun, such an
    // item ends the receive with a state error.
    return id == RFCID_SYSID || id == RFCID_SENDER20 || id == RFCID_ALTCLIENT2 || id == RFCID_CLEAR123 ||
           (id >= RFCID_USER && id <= 0x0119) || (id >= RFCID_LOGON120 && id <= RFCID_SENDER64) || id == RFCID_TICKET;
}

// Handles one item whose header has been read; *action tells whether the
// loop checks the trailer. Returns 0, RFCGET_DECLINE, or a result that ends
// the loop (with ctx->stop for the normal ends).
static int dispatch(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id, uint32_t length, uint32_t field,
                    unsigned stopid, int *action)
{
    int rc = 0;
    *action = ACT_CHECK;
    // Each case either consumes exactly length bytes and leaves the trailer to the loop, consumes
    // the trailer as well and says so in *action, or declines with nothing read. A new case must
    // keep to one of these.
    switch (id) {
    // With these ids the data is not an item stream. They are refused before their length field is
    // used, as it would mean nothing.
    case 0x0000:
    case 0x2020:
    case 0x4040:
    case 0xC6D9:
        return rfcget_error(RFCGET_NOT_RFC, CHK_NOT_RFC);
    case RFCID_UP:
        // Here the length field is a number to compare with the caller's stop id, not a length.
        // The item has no data and no trailer, so neither may be read.
        if (field == stopid) {
            ctx->stop = 1;
            *action = ACT_NOTRAILER;
            return 0;
        }
        return rfcget_error(RFCGET_NODE, CHK_UP_NODE);
    case RFCID_HEADER:
        return ab_rfchead(handle, length);
    case RFCID_FUNCTION:
        if (!state_ok(ctx, RFCGET_ST_START, CHK_FUNCTION_STATE, &rc))
            return rc;
        if ((rc = ab_rfcname(handle, ctx, length, id)) != 0)
            return rc;
        ab_rfcxfuncname(handle, ctx->name, ctx->namelen, "(extern)", 8);
        // The run ends once the function name is known, so the caller can choose the parameters
        // before it reads on. The loop still checks the trailer before it looks at stop.
        ctx->stop = 1;
        ctx->result = 0;
        return 0;
    case RFCID_PROTOCOL:
        return rfcget_protocol(handle, length);
    case RFCID_INFO104:
    case RFCID_INFO105:
    case RFCID_INFO127:
    case RFCID_INFO508:
        return RFCGET_DECLINE;
    case RFCID_METHOD1:
    case RFCID_METHOD2:
    case RFCID_METHOD4:
        if ((rc = ab_rfcname(handle, ctx, length, id)) != 0)
            return rc;
        if (ctx->namecb != nullptr)
            ctx->namecb(ctx);
        // A method name ends the run when the caller started it to wait for one; inside other
        // receives the callback is told and reading goes on.
        if (ctx->state == RFCGET_ST_METHOD)
            ctx->stop = 1;
        return 0;
    case RFCID_INVDATA:
    case RFCID_INVFLAGS:
        return ab_rfcname(handle, ctx, length, id);
    case RFCID_PARKIND:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_KIND_STATE, &rc))
            return rc;
        return ab_rfcftype(handle, ctx, length, id);
    case RFCID_PARNAME:
    case RFCID_PARNUMBER:
    case RFCID_PARWNAME:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_NAME_STATE, &rc))
            return rc;
        if ((rc = ab_rfcname(handle, ctx, length, id)) != 0)
            return rc;
        // After a name a value must follow. Type descriptions are accepted in the body state, so
        // they have to come before the name.
        ctx->state = RFCGET_ST_VALUE;
        return 0;
    case RFCID_PARVALUE:
    case RFCID_PARSCRVALUE:
        if (!state_ok(ctx, RFCGET_ST_VALUE, CHK_VALUE_STATE, &rc))
            return rc;
        rc = ab_rfcfvalue(handle, ctx, length, id);
        // Cleared before the result is looked at, so that the kind of a failed value is not left
        // in the context.
        ctx->parkind = 0;
        if (rc != 0)
            return rc;
        ctx->state = RFCGET_ST_BODY;
        return 0;
    // Names a parameter without sending a value. The search is called as for an export and its
    // answer is not used; the kind set by earlier items is put back afterwards, and the state does
    // not change.
    case RFCID_PARANNOUNCE: {
        if ((rc = ab_rfcname(handle, ctx, length, id)) != 0)
            return rc;
        uint32_t kind = ctx->parkind;
        ctx->parkind = RFC_PARKIND_EXPORT;
        RFC_VAL_INFO v;
        memset(&v, 0, sizeof v);
        if (ctx->search != nullptr)
            ctx->search(ctx, &v);
        ctx->parkind = kind;
        return 0;
    }
    case RFCID_PARTYPE:
    case RFCID_PARBCD:
    case RFCID_PARTYPEID:
    case RFCID_PARSTRUCT:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_TYPE_STATE, &rc))
            return rc;
        return ab_rfcftype(handle, ctx, length, id);
    case RFCID_TABREF:
        if (!state_ok(ctx, RFCGET_ST_TABLE, CHK_TABREF_STATE, &rc))
            return rc;
        // 1: taken by reference, no lines follow.
        if ((rc = ab_rfcdelta(handle, ctx, id, length)) != 0 && rc != 1)
            return rc;
        ctx->parkind = 0;
        ctx->state = RFCGET_ST_BODY;
        return 0;
    case RFCID_TABNAME:
    case RFCID_TABNUMBER:
    case RFCID_TABWNAME:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_TABNAME_STATE, &rc))
            return rc;
        if ((rc = ab_rfcname(handle, ctx, length, id)) != 0)
            return rc;
        ctx->parkind = RFC_PARKIND_TABLE;
        // Now the table's description, a reference to a known table or an object number may
        // follow, but no lines yet.
        ctx->state = RFCGET_ST_TABLE;
        return 0;
    case RFCID_TABINFO:
        if (!state_ok(ctx, RFCGET_ST_TABLE, CHK_TABINFO_STATE, &rc))
            return rc;
        rc = ab_rfctinfo(handle, ctx, length);
        // No lines will come, so the table is closed here; a line item for it would then fail the
        // state check.
        if (rc == 1) {
            LastLine(ctx);
            ctx->state = RFCGET_ST_BODY;
            return 0;
        }
        if (rc != 0)
            return rc;
        ctx->state = RFCGET_ST_LINES;
        return 0;
    case RFCID_TABLINE:
    case RFCID_TABSHORT:
        if (!state_ok(ctx, RFCGET_ST_LINES, id == RFCID_TABLINE ? CHK_TABLINE_STATE : CHK_TABSHORT_STATE, &rc))
            return rc;
        rc = id == RFCID_TABLINE ? ab_rfctcontent(handle, ctx, length) : ab_rfctcompr(handle, ctx, length);
        if (rc != 0)
            return rc;
        // Tried after each plain line item. It may add many lines to the count, so the test for
        // the last line has to come after it.
        if (id == RFCID_TABLINE)
            more_lines(handle, ctx, action);
        if (ctx->tabgot >= ctx->tabcount) {
            LastLine(ctx);
            ctx->state = RFCGET_ST_BODY;
        }
        return 0;
    case RFCID_TABLZ:
        // Chunks do not count as lines, so the state stays until the end item, which expands them
        // and closes the table.
        if (!state_ok(ctx, RFCGET_ST_LINES, CHK_TABLZ_STATE, &rc))
            return rc;
        return ab_rfctcontLZ(handle, ctx, length);
    case RFCID_TABLZEND:
        if (!state_ok(ctx, RFCGET_ST_LINES, CHK_TABLZEND_STATE, &rc))
            return rc;
        if ((rc = rfcget_over(handle, length)) != 0)
            return rc;
        if ((rc = rfc_LZDecompressTable(handle, ctx)) != 0)
            return rc;
        ctx->parkind = 0;
        ctx->state = RFCGET_ST_BODY;
        return 0;
    case RFCID_TABUSED:
        if (!state_ok(ctx, RFCGET_ST_LINES, CHK_TABUSED_STATE, &rc))
            return rc;
        return ab_rfctusedlen(handle, ctx, length);
    case RFCID_DELTA_OBJ:
        // The state stays, because the object number precedes the table's description, and
        // tab_search_init uses it when that arrives.
        if (!state_ok(ctx, RFCGET_ST_TABLE, CHK_DELTAOBJ_STATE, &rc))
            return rc;
        return ab_rfcdelta(handle, ctx, id, length);
    case RFCID_DELTA_CONFIRM:
        return ab_rfcdelta(handle, ctx, id, length);
    case RFCID_DELTA_ENTRY:
    case RFCID_DELTA_WITHDRAW:
        if (!state_ok(ctx, RFCGET_ST_BODY, id == RFCID_DELTA_ENTRY ? CHK_DELTAENTRY_STATE : CHK_DELTAWITHDRAW_STATE,
                      &rc))
            return rc;
        return ab_rfcdelta(handle, ctx, id, length);
    case RFCID_DELTA_ENTRYDATA:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_DELTAGROUP_STATE, &rc))
            return rc;
        if ((rc = ab_rfcdelta(handle, ctx, id, length)) != 0)
            return rc;
        // The entry and its data are two items. The state between them admits the data item, so
        // the pair cannot be torn apart by another parameter.
        ctx->state = RFCGET_ST_DELTA;
        return 0;
    case RFCID_DELTA_DATA:
        if (!state_ok(ctx, RFCGET_ST_DELTA, CHK_DELTADATA_STATE, &rc))
            return rc;
        if ((rc = ab_rfcdelta(handle, ctx, id, length)) != 0)
            return rc;
        ctx->state = RFCGET_ST_BODY;
        return 0;
    case RFCID_DELTA_REBUILD:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_DELTAREBUILD_STATE, &rc))
            return rc;
        if ((rc = ab_rfcdelta(handle, ctx, id, length)) != 0)
            return rc;
        // A table description follows, as after a table name.
        ctx->state = RFCGET_ST_TABLE;
        return 0;
    case RFCID_OBJRELEASE:
        return rfcget_RIP(handle, length);
    case RFCID_OBJID:
        ctx->namekind = RFC_NAME_OBJECT;
        if ((rc = importObject(handle, ctx, nullptr, length)) != 0)
            return rc;
        if (ctx->namecb != nullptr)
            ctx->namecb(ctx);
        return 0;
    case RFCID_EXCEPTION:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_EXCEPTION_STATE, &rc))
            return rc;
        if ((rc = ab_rfcerror(handle, ctx, length, id)) != 0)
            return rc;
        // The exception ends the run with its own result, after the trailer has been checked. Its
        // key is in the context by then.
        ctx->stop = 1;
        ctx->result = RFCGET_EXCEPTION;
        return 0;
    case RFCID_SYSFAILURE:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_SYSFAIL_STATE, &rc))
            return rc;
        if ((rc = ab_rfcerror(handle, ctx, length, id)) != 0)
            return rc;
        ctx->stop = 1;
        ctx->result = RFCGET_SYSFAIL;
        return 0;
    case RFCID_FAILTEXT3:
    case RFCID_FAILTEXT4:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_FAILTEXT_STATE, &rc))
            return rc;
        // These texts do not end the run, so they must come before the item that does if the same
        // run is to deliver them.
        return ab_rfcerror(handle, ctx, length, id);
    case RFCID_ANSWER:
        if (ctx->state == RFCGET_ST_EXCEPTION) {
            // Stopping and declining go together: the loop first skips the item with its trailer,
            // then sees stop and returns the result. In other states the item is merely skipped.
            ctx->stop = 1;
            ctx->result = 0;
        }
        return RFCGET_DECLINE;
    case RFCID_SESSION:
        return ab_rfcsession(handle, length);
    case RFCID_CALL:
        if (ctx->state == RFCGET_ST_BODY || ctx->state == RFCGET_ST_EXCEPTION) {
            // A call arriving while an answer is being read ends the run with a result of its own,
            // so the caller can serve it and then read on.
            ctx->stop = 1;
            ctx->result = RFCGET_CALL;
        }
        return RFCGET_DECLINE;
    case RFCID_STOP:
        return RFCGET_DECLINE;
    case RFCID_LOGONONLY:
    case RFCID_LOGONMARK:
        if (!state_ok(ctx, RFCGET_ST_START, CHK_MARK_STATE, &rc))
            return rc;
        if (id == RFCID_LOGONONLY)
            ctx->logononly = 1;
        return RFCGET_DECLINE;
    case RFCID_ASYNC:
    case RFCID_OBJCALL:
        if (!state_ok(ctx, RFCGET_ST_BODY, CHK_CMODE_STATE, &rc))
            return rc;
        return ab_rfccmode(handle, ctx, length, id);
    case RFCID_RESULT9:
        ctx->stop = 1;
        ctx->result = RFCGET_R9;
        return RFCGET_DECLINE;
    case RFCID_CONVFLAG:
        return ab_rfcsetconvflag(handle, length);
    case RFCID_MARK512:
        ctx->mark512 = 1;
        return RFCGET_DECLINE;
    case RFCID_TICKETREQ:
        return rfcget_Sso2(handle, length);
    case RFCID_XMLPARAM:
        // Set before the converter runs, whatever the state was: the document stands for the
        // value, so a name waiting for one is satisfied.
        ctx->state = RFCGET_ST_BODY;
        if (ab_f_xmlconvert == nullptr)
            return RFCGET_DECLINE;
        if (ab_f_xmlconvert(0, handle, ctx, id, length) != 0)
            return RFCGET_INVALID;
        return 0;
    case RFCID_XMLCALL:
        if (!state_ok(ctx, RFCGET_ST_START, CHK_XMLCALL_STATE, &rc))
            return rc;
        if (ab_f_xmlconvert == nullptr || ab_f_xmlconvert(0, handle, ctx, id, length) != 0)
            return rfcget_error(RFCGET_NOT_RFC, CHK_XMLCALL_REFUSED);
        // The document is read after this run has ended, so neither data nor trailer is consumed
        // here. While xmlstream is set the loop checks no trailers; the one of this item is
        // checked when the end of the document comes.
        ctx->xmlstream = 1;
        ctx->stop = 1;
        ctx->result = 0;
        *action = ACT_NOTRAILER;
        return 0;
    case RFCID_XMLEND:
        if (ab_f_xmlconvert != nullptr)
            ab_f_xmlconvert(0, handle, ctx, id, length);
        // Cleared first, so that the loop checks the trailer again, for this very item. The length
        // is 0 when rfcget_run made the item up, and then nothing is read.
        ctx->xmlstream = 0;
        ctx->state = RFCGET_ST_BODY;
        return rfcget_over(handle, length);
    case RFCID_CLOSE:
        // The connection is closed at once, so not even the trailer may be read afterwards.
        ab_rfcclose(handle);
        ctx->stop = 1;
        ctx->result = RFCGET_CLOSED;
        *action = ACT_NOTRAILER;
        return 0;
    case RFCID_CONFIRM:
        // Data and trailer are taken before the confirmation goes out, so that it is given for an
        // item that arrived complete and the input is at an item boundary.
        if ((rc = rfcget_over(handle, length)) != 0 || (rc = rfcget_endcheck(handle, id)) != 0)
            return rc;
        *action = ACT_NOTRAILER;
        if ((rc = ab_RfcConfirm(handle)) != 0)
            return rc;
        return 0;
    case RFCID_END:
        // A message that ends inside a table's lines lost some of them, or
        // all of a compressed table: never a complete receive.
        if (ctx->state == RFCGET_ST_LINES) {
            int n = (int)(ctx->namekind == RFC_NAME_TEXT ? ctx->namelen : 0);
            // A helper table in the context means that chunks arrived; then the line count would
            // say nothing, and the message names the lacking end item instead.
            if (ctx->lz != nullptr)
                return rfcget_baddata(CHK_TABLE_CUT, "CALL_FUNCTION_TABINFO",
                                      "compressed table %.*s ended without its end item", n, ctx->name);
            return rfcget_baddata(CHK_TABLE_CUT, "CALL_FUNCTION_TABINFO", "table %.*s ended after %u of %u lines", n,
                                  ctx->name, (unsigned)ctx->tabgot, (unsigned)ctx->tabcount);
        }
        ctx->stop = 1;
        return RFCGET_DECLINE;
    default:
        if (is_ident(id))
            return ab_rfcstart(handle, ctx, id, length, RFC_START_IDENT);
        if (is_logon(id)) {
            if (!state_ok(ctx, RFCGET_ST_START, CHK_LOGON_STATE, &rc))
                return rc;
            return ab_rfcstart(handle, ctx, id, length, RFC_START_LOGON);
        }
        // Unknown items are skipped by their length, so a partner that sends additional ones does
        // not break the receive.
        return RFCGET_DECLINE;
    }
}

int rfcget_run(RFC_CONN_HANDLE handle, int start, unsigned stopid, RFC_READ_CONTEXT *ctx)
{
    RFC_THREAD_GLOBALS *g = ab_rfcthrglob();
    if (g == nullptr)
        return RFCGET_NOGLOB;
    // These three fields start anew with each run. Names, type information and the bytes held
    // stay, so a call read in several runs shares one context and one bound.
    ctx->state = start;
    ctx->stop = 0;
    ctx->result = 0;
    for (;;) {
        unsigned char head[8] = {};
        unsigned id;
        uint32_t length, field;
        RFC_CNTL *c = ab_rfccntl(handle);
        // The end of an XML document has no header of its own; a flag on the connection announces
        // it. The loop turns it into an item of length 0 and clears the flag, so that it is
        // handled once.
        bool xmlend = c != nullptr && (c->hdrflags & RFC_HDR_XMLEND) != 0;
        if (xmlend) {
            c->hdrflags &= (uint8_t)~RFC_HDR_XMLEND;
            id = RFCID_XMLEND;
            length = field = 0;
            // rfcget_gethead did not run, so an error would otherwise name the item before.
            g->curid = id;
        } else {
            int rc = rfcget_gethead(handle, head);
            if (rc != 0)
                return rc;
            id = rfc_get16(head);
            length = rfcget_headlen(head);
            // The raw field is kept beside the length for RFCID_UP, which uses it as a number.
            field = rfc_get16(head + 2);
        }
        // Noted before the handler runs, so that afterwards the loop can tell whether a failure
        // has been recorded and does not replace a precise record with a general one.
        uint32_t seq = g->err.seq;
        int action;
        int rc = dispatch(handle, ctx, id, length, field, stopid, &action);
        if (rc == RFCGET_DECLINE) {
            if (xmlend)
                rc = rfcget_endcheck(handle, RFCID_XMLCALL);
            else
                rc = rfcget_skip(handle, head);
            if (rc != 0)
                return rc;
        } else if (rc != 0) {
            // A handler that failed without recording why still leaves the
            // item and the cause for the error functions.
            if (g->err.seq == seq && ((rc >= RFCGET_NOT_RFC && rc <= RFCGET_STATE) || rc == RFCGET_BADDATA))
                rfcget_error(rc, CHK_HANDLER_SHORT);
            return rc;
        } else if (action == ACT_CHECK && !ctx->xmlstream) {
            // The trailer that follows a document belongs to the XML call item that began it, so
            // it is compared with that id and not with that of the made-up item.
            rc = xmlend ? rfcget_endcheck(handle, RFCID_XMLCALL) : rfcget_endcheck(handle, id);
            if (rc != 0)
                return rc;
        }
        // Looked at after skipping and the trailer check, so in the normal ends that leave a
        // trailer the next run begins at an item header.
        if (ctx->stop)
            return ctx->result;
    }
}
