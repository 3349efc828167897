// Writing calls, answers and exceptions.
#include "rfccall.h"

#include <cstdlib>
#include <cstring>

#include "abdelta.h"
#include "abrabax.h"
#include "abrfccon.h"
#include "abrfcget.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "abrfclog.h"
#include "absysinfo.h"
#include "itstream.h"
#include "rfcobj.h"
#include "abrfcerr.h"
#include "rfctypes.h"
#include "rstg.h"
#include "xmlrfc.h"

// Writes outgoing messages as a sequence of numbered items on a connection. RfcCallNew or
// RfcBackNew clears and fills an RFC_CALL_CONTEXT and writes the opening items, rfc_extdata walks
// the parameter and table lists, and RfcCallEnd or RfcBackEnd adds the delta log and the closing
// items, so they must run in that order. A parameter goes out as an optional type description, its
// name, then its value. RfcExportTable decides between a table's content and a reference to a
// delta object, and rfctable picks the encoding of the lines. Writer failures come back as nonzero
// codes, while unusable arguments end in ab_rabax.
static const char MODULE[] = "rfccall";

// Error number given to rfcput_error by both put_wchar and rfc_wideline, so a scalar and a table
// line report an unsendable character alike.
enum {
    CHK_WCHAR_RANGE = 2401,
};

// Serves as header and trailer hook for callers with nothing to add. It has to return 0, because
// RfcCallNew and RfcCallEnd take a nonzero hook result as failure.
static int sendNothing(RFC_CALL_CONTEXT *)
{
    return 0;
}

const RFC_CALL_CALLBACKS external_call_context_callbacks = {sendNothing, sendNothing};

// Reports the name, type and address of a value that cannot be sent, then aborts. Callers depend
// on it not returning: in RfcExportScalarField the refused types would otherwise fall through into
// the default case and be written as raw bytes.
[[noreturn]] static void parameter_type(const char *name, unsigned namelen, unsigned type, const void *addr,
                                        unsigned length)
{
    ab_rx_var_fmt(1, "%.*s", (int)namelen, name != nullptr ? name : "");
    ab_rx_var_fmt(2, "%ld", (long)type);
    ab_rx_var_fmt(3, "%p + %u", addr, length);
    ab_rabax("RfcExportScalarField", "CALL_FUNCTION_PARAMETER_TYPE", __LINE__, MODULE);
}

// ---- wide characters ----

static void copy_wchar_wire(unsigned char *out, const wchar_t *text, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        // Keeps just the low 16 bits, so 0x1F600 would turn into 0xF600; put_wchar must have
        // checked the range before this runs. The memcpy lets the output start at any alignment.
        uint16_t u = (uint16_t)(uint32_t)text[i];
        memcpy(out + 2 * i, &u, 2);
    }
}

int put_wchar(RFC_CONN_HANDLE handle, unsigned id, const wchar_t *text, unsigned count, int scrambled)
{
    // A character that 2 bytes cannot hold would arrive as another one.
    for (unsigned i = 0; i < count; i++)
        if ((uint32_t)text[i] > 0xFFFF) {
            // The check covers the whole text before anything is written, so a refused text leaves
            // no partial item behind.
            rfcput_error(id, CHK_WCHAR_RANGE);
            ab_rfcmsgset("wide character U+%X outside the 2-byte range refused", (unsigned)(uint32_t)text[i]);
            return 2;
        }
    // Texts of up to 1024 characters (2048 bytes) are converted on the stack; longer ones use a
    // heap buffer, which is freed below whether or not the write succeeded.
    unsigned char local[2048];
    unsigned char *buf = local;
    size_t bytes = (size_t)count * 2;
    if (bytes > sizeof local) {
        buf = (unsigned char *)ab_resize(nullptr, 0, 0, MODULE, bytes, 0);
        if (buf == nullptr)
            ab_rabax("put_wchar", "RFC_MARSHAL_NO_MEMORY", __LINE__, MODULE);
    }
    copy_wchar_wire(buf, text, count);
    // Parameter values ask for ab_RfcPutExt through `scrambled`; names pass 0 and take the plain
    // writer.
    int rc = scrambled ? ab_RfcPutExt(handle, id, buf, (unsigned)bytes) : ab_rfcput(handle, id, buf, (unsigned)bytes);
    if (buf != local)
        ab_storfree(buf, RSTG_FREE_ONE);
    return rc;
}

// Converts and checks in a single pass, so on a return of 2 the start of `out` has already been
// overwritten. Callers must drop the line then, as wide_copy and rfctable_wide do.
int rfc_wideline(unsigned char *out, const void *line, uint32_t chars)
{
    for (uint32_t i = 0; i < chars; i++) {
        uint32_t ch;
        memcpy(&ch, (const char *)line + 4 * (size_t)i, 4);
        if (ch > 0xFFFF) {
            rfcput_error(RFCID_TABLINE, CHK_WCHAR_RANGE);
            ab_rfcmsgset("wide character U+%X outside the 2-byte range refused", (unsigned)ch);
            return 2;
        }
        uint16_t u = (uint16_t)ch;
        memcpy(out + 2 * (size_t)i, &u, 2);
    }
    return 0;
}

// Counts up to the terminator or `max`, whichever comes first, so a fixed-width field filled to
// its end needs no terminator. With `max` 0 the text is not read at all.
static unsigned wcs_count(const wchar_t *text, unsigned max)
{
    unsigned n = 0;
    while (n < max && text[n] != 0)
        n++;
    return n;
}

// ---- objects ----

static int put_object(RFC_CONN_HANDLE handle, unsigned id, unsigned type, const void *value, unsigned length,
                      const char *name, unsigned namelen)
{
    // An object travels as 16 bytes. A wire identifier shorter than that keeps zeros at its end,
    // and a longer one is cut.
    unsigned char oid[16] = {};
    if (type == RFCTYPE_WIRE_OBJECT) {
        memcpy(oid, value, length < 16 ? length : 16);
    } else if (type == RFCTYPE_ABAP4OBJECT || type == RFCTYPE_IUNKNOWN || type == RFCTYPE_CORBA_OBJECT) {
        // `value` is the address of a pointer variable, not of the object, so its length must be
        // that of a pointer before the memcpy below may read it.
        if (length != sizeof(void *)) {
            ab_rx_var_fmt(1, "%ld", (long)length);
            ab_rx_var_fmt(2, "%.*s", (int)namelen, name != nullptr ? name : "");
            ab_rabax("put_object", "CALL_FUNCTION_OBJECT_SIZE", __LINE__, MODULE);
        }
        void *object;
        memcpy(&object, value, sizeof object);
        if (RemObjGetIdFromAnyObject(handle, object, type, 1, oid) != 0)
            ab_rabax("put_object", "CALL_FUNCTION_ROT_REGISTER", __LINE__, MODULE);
    } else {
        parameter_type(name, namelen, type, value, length);
    }
    return ab_rfcput(handle, id, oid, sizeof oid);
}

// ---- names and descriptions ----

static int put_name(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen, int invdata,
                    int parnum, bool table)
{
    RFC_CONN_HANDLE h = ctx->handle;
    // A parameter number other than -1 takes precedence over both names. Next comes the wide name,
    // preceded by its `invdata` item, and last the byte name. rfc_extdata passes -1 and a null
    // wide name, so its entries travel under their byte names.
    if (parnum != -1) {
        int32_t n = parnum;
        return ab_rfcput(h, table ? RFCID_TABNUMBER : RFCID_PARNUMBER, &n, 4);
    }
    if (wname != nullptr) {
        int32_t inv = invdata;
        int rc = ab_rfcput(h, RFCID_INVDATA, &inv, 4);
        if (rc != 0)
            return rc;
        // The wide name ends at its terminator or after 0x7FFF characters; `namelen` applies to
        // the byte name alone.
        return put_wchar(h, table ? RFCID_TABWNAME : RFCID_PARWNAME, wname, wcs_count(wname, 0x7FFF), 0);
    }
    return ab_rfcput(h, table ? RFCID_TABNAME : RFCID_PARNAME, name, namelen);
}

static int put_type(RFC_CALL_CONTEXT *ctx, unsigned type, unsigned length, unsigned decimals, int parkind)
{
    RFC_CONN_HANDLE h = ctx->handle;
    // Layout shared by the descriptions: byte 0 stays zero, byte 1 is the type, bytes 2 to 5 the
    // length. A packed number adds its decimals in bytes 6 to 9 and sends 10 bytes. Tables and
    // structures send all 22, the last 16 still zero.
    unsigned char b[22] = {};
    int rc;
    if (type == RFCTYPE_BCD) {
        b[1] = RFCTYPE_BCD;
        rfc_be32(b + 2, length);
        rfc_be32(b + 6, decimals);
        rc = ab_rfcput(h, RFCID_PARBCD, b, 10);
    } else if (type == RFCTYPE_ITAB || type == RFCTYPE_STRUCTURE) {
        b[1] = (unsigned char)type;
        rfc_be32(b + 2, length);
        rc = ab_rfcput(h, RFCID_PARTYPEID, b, 22);
    } else {
        // The host's pointer size means nothing to the partner, so the description gives the
        // 16-byte identifier that put_object sends as the value.
        if (type == RFCTYPE_ABAP4OBJECT || type == RFCTYPE_IUNKNOWN) {
            type = RFCTYPE_WIRE_OBJECT;
            length = 16;
        }
        b[1] = (unsigned char)type;
        rfc_be32(b + 2, length);
        rc = ab_rfcput(h, RFCID_PARTYPE, b, 6);
    }
    if (rc != 0)
        return rc;
    int32_t k = parkind;
    return ab_rfcput(h, RFCID_PARKIND, &k, 4);
}

// ---- scalar parameters ----

int RfcExportScalarField(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen,
                         int invdata, int parnum, int parkind, unsigned type, void *value, unsigned length,
                         unsigned decimals, const RudiId *rudi)
{
    RFC_CONN_HANDLE h = ctx->handle;
    int colinfo = 0;
    RfcIsColumnInfoOn(h, &colinfo);
    // A queued answer writes nothing and still reports success, matching the early returns in
    // RfcBackNew and RfcBackEnd.
    if (ctx->kind == RFC_CTX_ANSWER && ctx->mode == RFC_MODE_QUEUED)
        return 0;
    int rc;
    // The description has to precede the name, and it is written only for contexts opened with
    // RFC_DESC_TYPED.
    if (ctx->descflag == RFC_DESC_TYPED && (rc = put_type(ctx, type, length, decimals, parkind)) != 0)
        return rc;
    if ((rc = put_name(ctx, name, wname, namelen, invdata, parnum, false)) != 0)
        return rc;
    switch (type) {
    case RFCTYPE_CHAR:
        return ab_RfcPutExt(h, RFCID_PARVALUE, value, length);
    // A fixed-width field is sent without its padding: a field of four characters holding "AB" and
    // two blanks goes out as two characters, and a field of blanks alone as an empty value.
    case RFCTYPE_WIDE_4: {
        auto *w = (const wchar_t *)value;
        unsigned n = wcs_count(w, length / sizeof(wchar_t));
        while (n > 0 && w[n - 1] == L' ')
            n--;
        return put_wchar(h, RFCID_PARVALUE, w, n, 1);
    }
    // Trailing blanks belong to a string's value, so unlike the fixed-width case they are kept.
    case RFCTYPE_WSTRING: {
        auto *w = (const wchar_t *)value;
        return put_wchar(h, RFCID_PARVALUE, w, wcs_count(w, length / sizeof(wchar_t)), 1);
    }
    case RFCTYPE_ABAP4OBJECT:
    case RFCTYPE_IUNKNOWN:
    case RFCTYPE_CORBA_OBJECT:
        return put_object(h, RFCID_PARVALUE, type, value, length, name, namelen);
    // `cls` and `type` may each be zero or hold the expected value; anything else aborts. A null
    // data pointer is sent as length 0, whatever `size` says.
    case RFCTYPE_BLOB: {
        auto *b = (const RFC_BLOB *)value;
        if ((b->cls != 0 && b->cls != RFC_BLOB_CLASS) || (b->type != 0 && b->type != 4))
            parameter_type(name, namelen, type, value, length);
        return ab_rfcput(h, RFCID_PARVALUE, b->data, b->data != nullptr ? b->size : 0);
    }
    // `value` is the address of the character pointer. The terminator is part of the item, so
    // "abc" takes 4 bytes, and a null pointer goes out as an empty string of 1 byte.
    case RFCTYPE_STRING: {
        const char *s = *(const char *const *)value;
        if (s == nullptr)
            s = "";
        return ab_RfcPutExt(h, RFCID_PARVALUE, s, (unsigned)strlen(s) + 1);
    }
    case RFCTYPE_XSTRING: {
        auto *x = (const RFC_XSTRING *)value;
        return ab_rfcput(h, RFCID_PARVALUE, x->content, x->content != nullptr ? x->length : 0);
    }
    case RFCTYPE_NULL:
    case RFCTYPE_WIDE_2:
        parameter_type(name, namelen, type, value, length);
    default: {
        unsigned n = length;
        uint32_t full, used;
        // Sends only the used part of a structure, and only if the caller passed its full length.
        // With a full length of 100 and 60 used, a length of 100 sends 60 bytes, while a length of
        // 80 does not match and sends all 80. Active column info also keeps the full length.
        if (!colinfo && rudi != nullptr && rfc_rtype(*rudi) != nullptr && ab_rfcGetRealLength(*rudi, &full, &used) == 0 &&
            used != 0 && used < length && length == full)
            n = used;
        return ab_rfcput(h, RFCID_PARVALUE, value, n);
    }
    }
}

// ---- tables ----

static int send_table(RFC_CNTL *c, ItHandle t, uint32_t len)
{
    // Lines are numbered from 1. `len` may be less than the table's line length, in which case the
    // rest of each line is left out; rfctable uses this when it knows the used length.
    uint32_t n = ItFill(t);
    for (uint32_t i = 1; i <= n; i++) {
        const void *line = ItGetLine(t, i);
        if (line == nullptr) {
            ab_rx_var_fmt(1, "%lu", (unsigned long)i);
            ab_rabax("rfctable", "TABLE_LINE_NOT_EXISTING", __LINE__, MODULE);
        }
        int rc = rfcput_fast(c, RFCID_TABLINE, line, len);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// One line shortened: up to the last byte that differs from the line's
// last byte, and one byte of that run.
static int put_short(RFC_CNTL *c, const unsigned char *line, uint32_t len)
{
    // The receiver can refill the line by repeating its last byte up to the length sent in
    // RFCID_TABINFO. "AB" followed by six blanks stops at j = 2 and sends 3 bytes, "ABC" sends all
    // 3, and a line of blanks alone sends 1. An empty line sends 0 bytes.
    uint32_t k = len;
    if (len > 0) {
        unsigned char last = line[len - 1];
        uint32_t j = len - 1;
        while (j > 0 && line[j - 1] == last)
            j--;
        k = j + 1;
    }
    return rfcput_fast(c, RFCID_TABSHORT, line, k);
}

static int send_table_space(RFC_CNTL *c, ItHandle t)
{
    uint32_t n = ItFill(t), len = ItLeng(t);
    for (uint32_t i = 1; i <= n; i++) {
        auto *line = (const unsigned char *)ItGetLine(t, i);
        if (line == nullptr) {
            ab_rx_var_fmt(1, "%lu", (unsigned long)i);
            ab_rabax("rfctable", "TABLE_LINE_NOT_EXISTING", __LINE__, MODULE);
        }
        int rc = put_short(c, line, len);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// 1 when the table went compressed, 0 when it must go another way.
static int send_table_lz(RFC_CONN_HANDLE h, ItHandle t, uint32_t used)
{
    // Multiplied in 64 bits so that a big table cannot wrap round to a small size and slip past
    // the limits below.
    uint64_t size = (uint64_t)ItLeng(t) * ItFill(t);
    if (size < RFC_LZ_MIN || size > 0x7FFFFFFFu)
        return 0;
    ItHandle lz = ItCreate("*LZ*", RFC_LZ_CHUNK, 0);
    if (lz == nullptr)
        return 0;
    ItsLock();
    int rc = ItCompress(lz, t);
    ItsUnlock();
    // Compression must save at least something: a table of 10000 bytes that needs 40 chunks of 250
    // has gained nothing and is refused. No item has been written up to here, so the caller can
    // still send plain lines after a 0.
    if (rc != 0 || (uint64_t)ItFill(lz) * RFC_LZ_CHUNK >= size) {
        ItDelete(lz);
        return 0;
    }
    // The table is compressed with its full lines, so the used length travels as an item of its
    // own, and only when it is smaller than the line.
    if (used != 0 && used < ItLeng(t))
        ab_rfcput32(h, RFCID_TABUSED, used);
    uint32_t n = ItFill(lz);
    for (uint32_t i = 1; i <= n; i++)
        ab_rfcput(h, RFCID_TABLZ, ItGetLine(lz, i), RFC_LZ_CHUNK);
    ab_rfcput(h, RFCID_TABLZEND, nullptr, 0);
    ItDelete(lz);
    return 1;
}

// A table of wide characters: its lines as they travel, in a table of its
// own (null when there was no memory for it; *rc says why it failed).
static ItHandle wide_copy(ItHandle t, int *rc)
{
    // A host character takes 4 bytes here, and each becomes 2 bytes in the copy.
    uint32_t chars = ItLeng(t) / 4, n = ItFill(t);
    *rc = 0;
    ItHandle w = ItCreate("*WIDE*", (uint16_t)(2 * chars), n);
    if (w == nullptr)
        return nullptr;
    for (uint32_t i = 1; i <= n; i++) {
        const void *line = ItGetLine(t, i);
        if (line == nullptr) {
            ab_rx_var_fmt(1, "%lu", (unsigned long)i);
            ab_rabax("rfctable", "TABLE_LINE_NOT_EXISTING", __LINE__, MODULE);
        }
        auto *out = (unsigned char *)ItAppLine(w);
        // The two failures differ. If no line can be appended, `*rc` stays 0 and rfctable_wide
        // goes on to convert line by line; an unsendable character sets `*rc` and ends the export.
        if (out == nullptr || (*rc = rfc_wideline(out, line, chars)) != 0) {
            ItDelete(w);
            return nullptr;
        }
    }
    return w;
}

// Lines of wide characters travel as 2-byte units, as scalars do: the
// partner's reader widens them again, whatever its own characters are.
static int rfctable_wide(RFC_CONN_HANDLE handle, RFC_CNTL *c, ItHandle t)
{
    // RFCID_TABINFO must give the length that travels, not the one in memory: a line of 40 bytes
    // holds 10 characters and is announced as 20 bytes.
    uint32_t chars = ItLeng(t) / 4, len = 2 * chars, n = ItFill(t);
    unsigned char info[8];
    rfc_be32(info, len);
    rfc_be32(info + 4, n);
    int rc = ab_rfcput(handle, RFCID_TABINFO, info, sizeof info);
    if (rc != 0)
        return rc;
    // The size is tested here on the travelling length, before the copy is made, so small tables
    // are not converted just for send_table_lz to turn them down.
    if ((c->pflags & 0x0002) != 0 && (uint64_t)len * n >= RFC_LZ_MIN && len > 0) {
        ItHandle w = wide_copy(t, &rc);
        if (rc != 0)
            return rc;
        if (w != nullptr) {
            // The copy's lines already have their travelling length, hence no used length is
            // passed.
            int sent = send_table_lz(handle, w, 0);
            ItDelete(w);
            if (sent)
                return 0;
        }
    }
    // The extra byte keeps the request above zero when the lines are empty.
    auto *buf = (unsigned char *)ab_GetBuffer((size_t)len + 1);
    if (buf == nullptr)
        ab_rabax("rfctable", "RFC_MARSHAL_NO_MEMORY", __LINE__, MODULE);
    for (uint32_t i = 1; rc == 0 && i <= n; i++) {
        const void *line = ItGetLine(t, i);
        if (line == nullptr) {
            // ab_rabax does not return, so the buffer has to be released before it.
            ab_FreeBuffer(buf);
            ab_rx_var_fmt(1, "%lu", (unsigned long)i);
            ab_rabax("rfctable", "TABLE_LINE_NOT_EXISTING", __LINE__, MODULE);
        }
        // Leaves the loop rather than the function, so that the buffer is freed below.
        if ((rc = rfc_wideline(buf, line, chars)) != 0)
            break;
        rc = (c->pflags & 0x0001) != 0 ? put_short(c, buf, len) : rfcput_fast(c, RFCID_TABLINE, buf, len);
    }
    ab_FreeBuffer(buf);
    return rc;
}

int rfctable(RFC_CONN_HANDLE handle, ItHandle t, uint32_t used, unsigned linetype)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return RFCIO_ERROR_NOHANDLE;
    // Wide lines are handled before RFCID_TABINFO is written, since their announced length is a
    // different one. `used` plays no part for them.
    if (linetype == RFCTYPE_WIDE_4)
        return rfctable_wide(handle, c, t);
    unsigned char info[8];
    rfc_be32(info, ItLeng(t));
    rfc_be32(info + 4, ItFill(t));
    int rc = ab_rfcput(handle, RFCID_TABINFO, info, sizeof info);
    if (rc != 0)
        return rc;
    // The encodings are tried in a fixed order: compression if bit 0x0002 allows it and it pays
    // off, then lines cut to the used length, then shortened lines if bit 0x0001 is set, and
    // otherwise full lines. A table with a used length is therefore never shortened as well.
    if ((c->pflags & 0x0002) != 0 && send_table_lz(handle, t, used))
        return 0;
    if (used != 0 && used != ItLeng(t))
        return send_table(c, t, used);
    if ((c->pflags & 0x0001) != 0)
        return send_table_space(c, t);
    return send_table(c, t, ItLeng(t));
}

int ab_rfctable(RFC_CONN_HANDLE handle, ItHandle table, uint32_t used, unsigned linetype)
{
    return rfctable(handle, table, used, linetype);
}

int RfcExportTable(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen, int invdata,
                   int parnum, int parkind, const RFC_TYPE_INFO *tinfo, ItHandle table, void *slot)
{
    RFC_CONN_HANDLE h = ctx->handle;
    if (ctx->kind == RFC_CTX_ANSWER && ctx->mode == RFC_MODE_QUEUED)
        return 0;
    // In a plain function call, parameters of kind RFC_PARKIND_EXPORT are skipped without an
    // error. RFC_FLAG_NOKIND is masked out first, as in RfcCallNew, so a flag word of 8 still
    // counts as a plain call, while 1, 2, 4 or 16 does not.
    if (ctx->kind == RFC_CTX_CALL && (ctx->flagword & ~(unsigned)RFC_FLAG_NOKIND) == 0 &&
        parkind == RFC_PARKIND_EXPORT)
        return 0;
    int colinfo = 0;
    int rc = RfcIsColumnInfoOn(h, &colinfo);
    if (rc > 0)
        return rc;
    RudiId rudi = {0, 0};
    unsigned linetype = tinfo != nullptr ? tinfo->rfctype : (unsigned)RFCTYPE_CHAR;
    uint32_t used = 0;
    // `used` stays 0, meaning whole lines, unless the row type is known, column info is off and
    // the type's full length exceeds its used length. A handle that cannot be resolved leaves a
    // zero `rudi`.
    if (tinfo != nullptr && (tinfo->kind == RFC_TI_RUDI || tinfo->kind == RFC_TI_HANDLE)) {
        unsigned t;
        if (tinfo->kind == RFC_TI_RUDI)
            rudi = tinfo->rudi;
        else if (ab_TypeHandleScan(tinfo->handle, &t, &rudi) == 0)
            rudi = {0, 0};
        uint32_t full, u;
        if (!colinfo && rfc_rtype(rudi) != nullptr && ab_rfcGetRealLength(rudi, &full, &u) == 0 && full > u)
            used = u;
    }
    // These kinds are written by content and return here, without being registered as delta
    // objects.
    if (parkind >= 1 && parkind <= 4) {
        if (ctx->descflag == RFC_DESC_TYPED && (rc = put_type(ctx, RFCTYPE_ITAB, 0, 0, parkind)) != 0)
            return rc;
        if ((rc = put_name(ctx, name, wname, namelen, invdata, parnum, true)) != 0)
            return rc;
        return rfctable(h, table, used, linetype);
    }
    // ab_regtable answers two questions: its result is the object number, with 0 for no object,
    // and `send` says whether the content has to travel.
    int send = 1;
    uint32_t objno = ab_regtable(table, h, slot, &send, 0);
    if (objno != 0)
        ab_deltasettype(table, rudi, used, linetype);
    if (send) {
        if ((rc = put_name(ctx, name, wname, namelen, invdata, parnum, true)) != 0)
            return rc;
        if (objno != 0) {
            // The object number stands between name and content, and the object is confirmed only
            // once that number has been written.
            if ((rc = ab_rfcobj(h, RFCID_DELTA_OBJ, objno)) != 0)
                return rc;
            ab_confirm(h, objno, 0);
        }
        return rfctable(h, table, used, linetype);
    }
    // Without content, a call still names the table and refers to the partner's object by number.
    // An answer writes nothing for it, not even the name.
    if (ctx->kind == RFC_CTX_CALL) {
        if ((rc = put_name(ctx, name, wname, namelen, invdata, parnum, true)) != 0)
            return rc;
        return ab_rfcobj(h, RFCID_TABREF, objno);
    }
    return 0;
}

int RfcExportField(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen, int invdata,
                   int parnum, int parkind, const RFC_TYPE_INFO *tinfo, void *value)
{
    // For a table, `value` is the table handle itself rather than the address of one.
    if (tinfo->rfctype == RFCTYPE_ITAB)
        return RfcExportTable(ctx, name, wname, namelen, invdata, parnum, parkind, tinfo, (ItHandle)value, nullptr);
    if (ctx->kind == RFC_CTX_ANSWER && ctx->mode == RFC_MODE_QUEUED)
        return 0;
    if (ctx->kind == RFC_CTX_CALL && (ctx->flagword & ~(unsigned)RFC_FLAG_NOKIND) == 0 &&
        parkind == RFC_PARKIND_EXPORT)
        return 0;
    const RudiId *rudi = tinfo->kind == RFC_TI_RUDI ? &tinfo->rudi : nullptr;
    // Declared outside the block below because `rudi` may point to it until RfcExportScalarField
    // returns.
    RudiId hr;
    if (tinfo->kind == RFC_TI_HANDLE) {
        unsigned t;
        if (ab_TypeHandleScan(tinfo->handle, &t, &hr) == 1)
            rudi = &hr;
    }
    return RfcExportScalarField(ctx, name, wname, namelen, invdata, parnum, parkind, tinfo->rfctype, value,
                                tinfo->length, (unsigned)tinfo->decimals, rudi);
}

int rfc_extdata(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *parameters, RFC_TABLE *tables)
{
    // Kinds are seen from the called function: a call carries what it imports, an answer what it
    // exports.
    int parkind = ctx->kind == RFC_CTX_CALL ? RFC_PARKIND_IMPORT : RFC_PARKIND_EXPORT;
    // The list has no count. It ends at the first entry with a null name or a null address, so an
    // entry without an address also hides those after it.
    for (RFC_PARAMETER *p = parameters; p != nullptr && p->name != nullptr && p->addr != nullptr; p++) {
        unsigned type;
        RudiId rudi;
        int structure = ab_TypeHandleScan(p->type, &type, &rudi);
        int rc;
        if (type == RFCTYPE_XMLDATA)
            rc = sendXMLParameterDoc(ctx, p);
        else
            rc = RfcExportScalarField(ctx, p->name, nullptr, p->nlen, -1, -1, parkind, type, p->addr, p->leng,
                                      65535, structure ? &rudi : nullptr);
        if (rc != 0)
            return rc;
    }
    // Ends in the same way, at a null name or a null table handle.
    for (RFC_TABLE *t = tables; t != nullptr && t->name != nullptr && t->ithandle != nullptr; t++) {
        unsigned type;
        RFC_TYPE_INFO ti;
        memset(&ti, 0, sizeof ti);
        RudiId rudi;
        // A result of 1 means the handle stands for a structured type. Any other type is described
        // by hand as an elementary line of `leng` bytes.
        if (ab_TypeHandleScan(t->type, &type, &rudi) == 1) {
            RfcSetTypeInfoFromXTyp(&ti, t->leng, type, rudi, -1);
        } else {
            ti.kind = RFC_TI_ELEM;
            ti.rfctype = type;
            ti.length = t->leng;
        }
        int rc = RfcExportTable(ctx, t->name, nullptr, t->nlen, -1, -1, RFC_PARKIND_TABLE, &ti, t->ithandle,
                                nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- calls ----

int ab_rfcxfunction(RFC_CONN_HANDLE handle, const char *function, unsigned namelen)
{
    return ab_rfcput(handle, RFCID_FUNCTION, function, namelen);
}

int RfcCallNew(RFC_CALL_CONTEXT *ctx, const RFC_CALL_CALLBACKS *callbacks, RFC_CONN_HANDLE handle, int mode,
               unsigned descflag, unsigned flagword, const char *function, unsigned namelen, const wchar_t *method,
               unsigned methodlen, int invdata, unsigned objtype, void *object, unsigned objlen)
{
    memset(ctx, 0, sizeof *ctx);
    // The value is kept in the context and sent by RfcCallEnd at the end of the message.
    ctx->start = ab_rfcstartwrite(handle, "Call");
    ctx->kind = RFC_CTX_CALL;
    ctx->callbacks = callbacks;
    ctx->handle = handle;
    ctx->mode = mode;
    ctx->flagword = flagword;
    ctx->descflag = descflag;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return 1;
    // The invocation kinds exclude one another and XML: after masking, only 0, 1, 2, 4 and 16 are
    // accepted, so 3 or 17 is refused before any item of the call is written.
    unsigned invkind = flagword & ~(unsigned)RFC_FLAG_NOKIND;
    unsigned methodid = 0;
    switch (invkind) {
    case 0:
    case RFC_FLAG_XML: break;
    case 1: methodid = RFCID_METHOD1; break;
    case 2: methodid = RFCID_METHOD2; break;
    case 4: methodid = RFCID_METHOD4; break;
    default: return 1;
    }
    // A method call travels as a call of this one function; object, flags and method name follow
    // further down. 13 is the length of the name without its terminator.
    if (methodid != 0) {
        function = "SYSTEM_INVOKE";
        namelen = 13;
    }
    ab_rfcqueue(handle, mode == RFC_MODE_QUEUED ? 1 : 0);
    ab_rfcxfuncname(handle, function, namelen, "(extern)", 8);
    if (ab_rfcput(handle, RFCID_CALL, nullptr, 0) != 0)
        return 1;
    if (mode == RFC_MODE_QUEUED && ab_rfcput(handle, RFCID_QUEUED, nullptr, 0) != 0)
        return 1;
    // An XML call sends its flag byte in place of the release and the function name. The bit set
    // here is read again below, where it switches the delta objects off.
    if ((flagword & RFC_FLAG_XML) != 0) {
        c->xmlflags |= 1;
        if (ab_rfcput(handle, RFCID_XMLFLAG, &c->xmlflags, 1) != 0)
            return 1;
    } else {
        if (ab_sysinfo.release != nullptr &&
            ab_rfcput(handle, RFCID_RELTEXT, ab_sysinfo.release, (unsigned)strlen(ab_sysinfo.release)) != 0)
            return 1;
        if (ab_rfcxfunction(handle, function, namelen) != 0)
            return 1;
    }
    if (c->channel == RFC_CHANNEL_ASY || mode == RFC_MODE_ASYNC || (c->xmlflags & 1) != 0) {
        if (ab_rfcput(handle, RFCID_DELTA_OFF, nullptr, 0) != 0)
            return 1;
        // The partner keeps no objects from now on, so neither does this side.
        ab_deltaclose(handle);
        ab_deltaoff(handle);
    }
    if (c->channel == RFC_CHANNEL_ASY && mode != RFC_MODE_ASYNC && ab_rfcput(handle, RFCID_OBJCALL, nullptr, 0) != 0)
        return 1;
    if (mode == RFC_MODE_ASYNC && ab_rfcput(handle, RFCID_ASYNC, nullptr, 0) != 0)
        return 1;
    if (ab_rfcurgent(handle) != 0)
        return 1;
    // The hook runs after the start items and before the object items, so whatever it writes lands
    // between them.
    if (callbacks != nullptr && callbacks->header != nullptr && callbacks->header(ctx) != 0)
        return 1;
    if (methodid != 0) {
        // put_object copies the pointer out of the memory it is given, hence the address of
        // `object`. For the pointer types `objlen` must be the size of a pointer, or put_object
        // aborts.
        put_object(handle, RFCID_OBJID, objtype, &object, objlen, function, namelen);
        int32_t inv = invdata, fw = (int32_t)flagword;
        ab_rfcput(handle, RFCID_INVDATA, &inv, 4);
        ab_rfcput(handle, RFCID_INVFLAGS, &fw, 4);
        if (method != nullptr)
            put_wchar(handle, methodid, method, wcs_count(method, methodlen), 0);
    }
    return 0;
}

int RfcCallEnd(RFC_CALL_CONTEXT *ctx)
{
    RFC_CONN_HANDLE h = ctx->handle;
    // The delta log has to be written before the end item, and after the tables whose export may
    // have registered objects.
    if (ab_rfcplog(h) != 0)
        return 1;
    if (ctx->start != 0 && ab_rfcput(h, RFCID_EXETIMEF, &ctx->start, sizeof ctx->start) != 0)
        return 1;
    if (ctx->callbacks != nullptr && ctx->callbacks->trailer != nullptr && ctx->callbacks->trailer(ctx) != 0)
        return 1;
    // A queued call is closed by an item of its own; ab_rfcend is left to the other modes.
    int rc = ctx->mode == RFC_MODE_QUEUED ? ab_rfcput(h, RFCID_QEND, nullptr, 0) : ab_rfcend(h);
    if (rc != 0)
        return 1;
    ab_rfcendwrite(h);
    return 0;
}

int ab_rfccxt2(RFC_CONN_HANDLE handle, const char *function, unsigned namelen, RFC_PARAMETER *importing,
               RFC_TABLE *tables, int mode)
{
    RFC_CALL_CONTEXT ctx;
    if (RfcCallNew(&ctx, &external_call_context_callbacks, handle, mode, RFC_DESC_PLAIN, 0, function, namelen,
                   nullptr, 0, 0, 0, nullptr, 0) != 0)
        return 1;
    if (rfc_extdata(&ctx, importing, tables) != 0)
        return 1;
    return RfcCallEnd(&ctx);
}

int ab_rfccxt(RFC_CONN_HANDLE handle, const char *function, unsigned namelen, RFC_PARAMETER *importing,
              RFC_TABLE *tables)
{
    return ab_rfccxt2(handle, function, namelen, importing, tables, RFC_MODE_SYNC);
}

int ab_xmlcall(RFC_CONN_HANDLE handle, const char *xml)
{
    RFC_CALL_CONTEXT ctx;
    static const char name[] = "XML FUNCTION";
    if (RfcCallNew(&ctx, &external_call_context_callbacks, handle, RFC_MODE_SYNC, RFC_DESC_PLAIN, RFC_FLAG_XML,
                   name, sizeof name - 1, nullptr, 0, 0, 0, nullptr, 0) != 0)
        return 1;
    // The same item is written before and after the document and so brackets it.
    if (ab_rfcput(handle, RFCID_XMLCALL, nullptr, 0) != 0)
        return 1;
    const char *text = xml != nullptr ? xml : "";
    // The parameter's address is that of the `text` pointer, not of the characters, so `text` must
    // outlive the call below. A null `xml` is sent as an empty document.
    RFC_PARAMETER doc = {"", 0, RFCTYPE_XMLDATA, (unsigned)strlen(text), &text};
    sendXMLParameterDoc(&ctx, &doc);
    if (ab_rfcput(handle, RFCID_XMLCALL, nullptr, 0) != 0)
        return 1;
    return RfcCallEnd(&ctx);
}

// ---- answers ----

int RfcBackNew(RFC_CALL_CONTEXT *ctx, const RFC_CALL_CALLBACKS *callbacks, RFC_CONN_HANDLE handle, int mode,
               unsigned descflag)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->kind = RFC_CTX_ANSWER;
    ctx->callbacks = callbacks;
    ctx->handle = handle;
    ctx->mode = mode;
    ctx->descflag = descflag;
    // Nothing is written in this mode and `start` stays 0, but the context is already filled,
    // because the export functions read its kind and mode to skip their own output.
    if (mode == RFC_MODE_QUEUED)
        return 0;
    ctx->start = ab_rfcstartwrite(handle, "Back");
    ab_rfcqueue(handle, 0);
    ab_rfcput(handle, RFCID_ANSWER, nullptr, 0);
    if (ab_rfcurgent(handle) != 0)
        return 1;
    if (callbacks != nullptr && callbacks->header != nullptr)
        return callbacks->header(ctx);
    return 0;
}

int RfcBackEnd(RFC_CALL_CONTEXT *ctx)
{
    if (ctx->mode == RFC_MODE_QUEUED)
        return 0;
    RFC_CONN_HANDLE h = ctx->handle;
    RFC_CNTL *c = ab_rfccntl(h);
    if (c == nullptr)
        return 1;
    if (ab_rfcplog(h) != 0)
        return 1;
    if (ctx->start != 0 && ab_rfcput(h, RFCID_EXETIMEF, &ctx->start, sizeof ctx->start) != 0)
        return 1;
    // Zero means there is nothing to tell the partner, so the item is left out.
    if (c->pwstate != 0) {
        int32_t s = c->pwstate;
        if (ab_rfcput(h, RFCID_PWSTATE, &s, 4) != 0)
            return 1;
    }
    // The ticket is sent at most once. Pointer and flag are cleared before `rc` is looked at, so
    // even a failed write leaves nothing for the next answer to repeat. The trace shows its
    // length, not its text.
    if ((c->hdrflags & RFC_HDR_TICKETREQ) != 0 && c->sso2 != nullptr && c->sso2[0] != 0) {
        unsigned n = (unsigned)strlen(c->sso2);
        if ((c->optflags & RFC_OPT_TRACE) != 0)
            ab_rfctrc("Transport SSO2 (len: %d)\n", (int)n);
        int rc = ab_rfcput(h, RFCID_TICKETREQ, c->sso2, n);
        ab_rfcresize(c->sso2, 0);
        c->sso2 = nullptr;
        c->hdrflags &= (uint8_t)~RFC_HDR_TICKETREQ;
        if (rc != 0)
            return 1;
    }
    if (ctx->callbacks != nullptr && ctx->callbacks->trailer != nullptr) {
        int rc = ctx->callbacks->trailer(ctx);
        if (rc != 0)
            return rc;
    }
    if (ab_rfcend(h) != 0)
        return 1;
    ab_rfcendwrite(h);
    return 0;
}

// Must run before RfcBackEnd, which writes the delta log, and before rfc_extdeltable, since it
// reads the table headers that the latter deletes.
void rfc_extpoptable(RFC_CONN_HANDLE handle, RFC_TABLE *tables)
{
    (void)handle;
    for (RFC_TABLE *t = tables; t != nullptr && t->name != nullptr && t->ithandle != nullptr; t++) {
        ItHandle it = t->ithandle;
        // Tables the library deletes after the answer leave the partner in
        // this answer: by reference, and by value too (sent back, such a
        // table became a new object that would otherwise outlive its table).
        bool deleted = t->newitab == RFC_NEWITAB_BYREF || t->newitab == RFC_NEWITAB_BYVALUE;
        // Only a table that is in the delta handling, tied to a connection and registered as
        // sender gets an entry. The entry goes to the connection stored in the table, not to
        // `handle`.
        if (deleted && (it->flags & TSV_F_DELTA) != 0 && it->dmHandle != 0 &&
            it->reserved[3] == RFC_DREG_SENDER)
            ab_logentry((RFC_CONN_HANDLE)it->dmHandle, it->dmObject, RFC_DOP_POP, 0, 0);
    }
}

void rfc_extdeltable(RFC_CONN_HANDLE handle, RFC_TABLE *tables)
{
    (void)handle;
    for (RFC_TABLE *t = tables; t != nullptr && t->name != nullptr && t->ithandle != nullptr; t++) {
        if (t->newitab == RFC_NEWITAB_BYREF || t->newitab == RFC_NEWITAB_BYVALUE) {
            ItDelete(t->ithandle);
            // Keeps the caller's list from pointing at a deleted table. As a null handle ends
            // every walk over such a list, this must be the last pass over it.
            t->ithandle = nullptr;
        }
    }
}

int ab_rfcbxt(RFC_CONN_HANDLE handle, RFC_PARAMETER *exporting, RFC_TABLE *tables)
{
    RFC_CALL_CONTEXT ctx;
    int rc = RfcBackNew(&ctx, &external_call_context_callbacks, handle, RFC_MODE_SYNC, RFC_DESC_PLAIN);
    if (rc == 0)
        rc = rfc_extdata(&ctx, exporting, tables);
    // Runs even if the export failed, as does the deletion at the end, so the tables are released
    // on both paths. The removals must be logged before RfcBackEnd writes the log.
    rfc_extpoptable(handle, tables);
    ab_deltapopbyref(handle);
    if (rc == 0)
        rc = RfcBackEnd(&ctx);
    rfc_extdeltable(handle, tables);
    return rc == 0 ? 0 : 1;
}

int ab_rfcXraise(RFC_CONN_HANDLE handle, const char *exception, RFC_TABLE *tables)
{
    ab_rfcqueue(handle, 0);
    if (ab_rfcput(handle, RFCID_ANSWER, nullptr, 0) != 0)
        return 1;
    if (tables != nullptr)
        rfc_extpoptable(handle, tables);
    // The same order as in ab_rfcbxt: first log the removals, then write the log, and delete the
    // tables last. No parameter or table content is sent with an exception.
    ab_deltapopbyref(handle);
    int rc = ab_rfcplog(handle);
    // Each step is taken only if the one before it succeeded, but control still reaches the
    // deletion below. A null exception name goes out as an empty item.
    if (rc == 0)
        rc = ab_rfcput(handle, RFCID_EXCEPTION, exception, exception != nullptr ? (unsigned)strlen(exception) : 0);
    if (rc == 0)
        rc = ab_rfcend(handle);
    if (tables != nullptr)
        rfc_extdeltable(handle, tables);
    return rc == 0 ? 0 : 1;
}

int ab_rfcraise(RFC_CONN_HANDLE handle, const char *exception)
{
    return ab_rfcXraise(handle, exception, nullptr);
}
