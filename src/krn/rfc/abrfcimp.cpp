// Value conversion on import.
#include "abrfcimp.h"

#include <cstdlib>
#include <cstring>

#include "abcnvchr.h"
#include "abcrc.h"
#include "abflconv.h"
#include "abrfctrc.h"
#include "abrfclog.h"
#include "abrfcput.h"
#include "rfctypes.h"

// Check numbers of the protocol violations found here.
enum {
    // The numbers run on from 2101 in list order, so CHK_FLOAT_LENG is 2102 and CHK_BLOB_NOMEM is
    // 2114. A new entry belongs at the end: put in the middle, it would renumber those after it in
    // the recorded errors.
    CHK_SCR_SHORT = 2101,
    CHK_FLOAT_LENG,
    CHK_FLOAT_FORMAT,
    CHK_INT_LENG,
    CHK_INT2_LENG,
    CHK_DATA_TYPE,
    CHK_WCHAR_SIZE,
    CHK_CONVERSION,
    CHK_VIEW_DRIVER,
    CHK_VIEW_TOO_MUCH,
    CHK_VIEW_HINT,
    CHK_BLOB_CLASS,
    CHK_BLOB_TYPE,
    CHK_BLOB_NOMEM,
};

// Structures are handled through these two pointers. With ab_f_convert null a structure stays as
// received; with ab_f_clear null a structure of another length than expected is refused by
// rfc_getdata.
int (*ab_f_convert)(RFC_CONN_HANDLE, RFC_VAL_INFO *, RFC_CONVERT_FN) = rfcext_convert;
int (*ab_f_clear)(RFC_VAL_INFO *) = rfcext_clear;

// ---- reading the bytes ----

int rfc_readData(RFC_READ_SRC *src, void *dest, uint32_t destlen, uint32_t length)
{
    // Takes `length` bytes from the source but stores no more than fit in `dest`. With destlen 10
    // and length 14, ten bytes are stored and four are read over, so the source ends up past the
    // whole value either way. A null `dest` stores nothing.
    uint32_t keep = length < destlen ? length : destlen;
    if (dest == nullptr)
        keep = 0;
    if (src->mem != nullptr) {
        // Checked before anything is copied, so a memory source that is too short keeps its
        // position.
        if (length > src->memleft)
            return RFCGET_SHORT;
        if (keep > 0)
            memcpy(dest, src->mem, keep);
        src->mem += length;
        src->memleft -= length;
        return 0;
    }
    if (keep > 0) {
        RFC_CNTL *c = ab_rfccntl(src->handle);
        // Straight from the buffer when the bytes are there and reading is on.
        if (c != nullptr && c->unread >= keep && (c->stflags & (RFC_ST_INPUT | RFC_ST_OUTPUT)) == RFC_ST_INPUT &&
            c->errstate == 0 && (c->ioflags & RFC_IO_CLOSED) == 0) {
            memcpy(dest, c->pos, keep);
            // This path goes round ab_rfcread, so position, unread count and the received-bytes
            // statistic have to move together here.
            c->pos += keep;
            c->unread -= keep;
            c->stat.rcv_cur += keep;
        } else if (ab_rfcread(src->handle, dest, keep) != 0) {
            return RFCGET_SHORT;
        }
    }
    // The part that did not fit is still taken from the connection; otherwise the next read would
    // start inside this value.
    if (length > keep && ab_rfcread(src->handle, nullptr, length - keep) != 0)
        return RFCGET_SHORT;
    return 0;
}

// ---- conversion ----

void swapShorts(unsigned char *bytes, uint32_t length)
{
    // Stopping at i + 1 < length leaves the last byte of an odd length where it is and keeps the
    // swap inside the buffer.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        unsigned char t = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = t;
    }
}

// Widens 2-byte units to 4-byte characters within the same buffer. `rcvlen` counts the bytes of
// the 2-byte form, `destlen` those of the whole field: 10 received bytes in a 40-byte field are 5
// units for 10 places, and units beyond the field's places are dropped. Units must already be in
// this machine's byte order.
int expandShortsToWChars(unsigned char *dest, uint32_t rcvlen, uint32_t destlen, unsigned type)
{
    if (destlen % 4 != 0)
        return rfcget_baddata(CHK_WCHAR_SIZE, "CALL_FUNCTION_WCHAR_SIZE", "wide-character field of %u bytes",
                              (unsigned)destlen);
    uint32_t cap = destlen / 4;
    uint32_t n = rcvlen / 2 < cap ? rcvlen / 2 : cap;
    // Runs from the last unit to the first because source and target overlap. Unit 1 is written to
    // bytes 4 to 7, where units 2 and 3 stood; going upwards would destroy them before they were
    // read.
    for (uint32_t i = n; i > 0; i--) {
        uint16_t u;
        memcpy(&u, dest + 2 * (i - 1), 2);
        uint32_t w = u;
        memcpy(dest + 4 * (i - 1), &w, 4);
    }
    // A wide string gets its terminator when a place is left over. A fixed wide field needs none,
    // since rfc_getdata has already filled it up with blanks.
    if (type == RFCTYPE_WSTRING && n < cap) {
        uint32_t z = 0;
        memcpy(dest + 4 * n, &z, 4);
    }
    return 0;
}

// Converts in place from the partner's code page to the own one and stops at the first piece the
// converter refuses; pieces before it stay converted.
static int convert_chars(RFC_CNTL *c, unsigned char *p, uint32_t n)
{
    // The converter takes 16-bit lengths; longer values go in pieces.
    while (n > 0) {
        // A value of 100000 bytes goes as 65520 and then 34480.
        unsigned short k = n > 0xFFF0 ? 0xFFF0 : (unsigned short)n;
        char from[5], to[5];
        // The code pages are copied as four characters and terminated here, so the fields of the
        // control block need no terminator of their own.
        memcpy(from, c->pcodepage, 4);
        memcpy(to, c->codepage, 4);
        from[4] = to[4] = 0;
        if (ab_rfccnvc(p, k, from, to) != AB_CNV_OK)
            return rfcget_baddata(CHK_CONVERSION, "CONVERSION_NOT_ONE_TO_ONE", "code page %.4s to %.4s",
                                  c->pcodepage, c->codepage);
        p += k;
        n -= k;
    }
    return 0;
}

// Brings the eight bytes into one order first, reversing them when header[1] is 1, and then lets
// header[2] choose between the IEEE and the IBM reader. The result replaces the received bytes as
// a native double.
static int convert_float(RFC_CNTL *c, unsigned char *p, uint32_t n)
{
    if (n != 8)
        return rfcget_baddata(CHK_FLOAT_LENG, "CALL_FUNCTION_ILL_FLOAT_LENG", "%u", (unsigned)n);
    unsigned char net[8];
    if (c->header[1] == 1) {
        for (int i = 0; i < 8; i++)
            net[i] = p[7 - i];
    } else {
        memcpy(net, p, 8);
    }
    // The converter pointers are set up on first use; calling through them before ab_iflconv has
    // run would be a call through null.
    if (ab_ieeetofl == nullptr || ab_ibmtofl == nullptr)
        ab_iflconv();
    double d;
    void *ok = c->header[2] == 1 ? ab_ieeetofl(&d, net) : ab_ibmtofl(&d, net);
    if (ok == nullptr)
        return rfcget_baddata(CHK_FLOAT_FORMAT, "CALL_FUNCTION_ILL_FLOAT_FORMAT",
                              "%02X%02X%02X%02X%02X%02X%02X%02X", net[0], net[1], net[2], net[3], net[4], net[5],
                              net[6], net[7]);
    memcpy(p, &d, 8);
    return 0;
}

// Converts the `rcvlen` bytes at `addr` in place, by type and by the connection's conversion
// flags. It returns 0 without touching the value when the flags are not valid yet or there is no
// address. For structures it passes itself to ab_f_convert, which calls it back for the fields.
int rfc_convert(RFC_CONN_HANDLE handle, RFC_VAL_INFO *v)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr || (c->convflags & RFC_CONV_VALID) == 0 || v->addr == nullptr)
        return 0;
    auto *p = (unsigned char *)v->addr;
    uint32_t n = v->rcvlen;
    switch (v->type) {
    case RFCTYPE_STRUCTURE:
        if (ab_f_convert != nullptr)
            return ab_f_convert(handle, v, rfc_convert);
        return 0;
    case RFCTYPE_CHAR:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE_1:
    case RFCTYPE_DATE_2:
        if ((c->convflags & RFC_CONV_CPDIFF) != 0)
            return convert_chars(c, p, n);
        return 0;
    case RFCTYPE_FLOAT:
        if ((c->convflags & RFC_CONV_FLOAT) != 0)
            return convert_float(c, p, n);
        return 0;
    case RFCTYPE_INT:
        if ((c->convflags & RFC_CONV_INT) != 0) {
            // The length is checked before the swap because the swap touches four bytes whatever
            // `rcvlen` says.
            if (n != 4)
                return rfcget_baddata(CHK_INT_LENG, "CALL_FUNCTION_ILLEGAL_INT_LEN", "%u", (unsigned)n);
            unsigned char t[4] = {p[3], p[2], p[1], p[0]};
            memcpy(p, t, 4);
        }
        return 0;
    case RFCTYPE_INT2:
        if ((c->convflags & RFC_CONV_INT) != 0) {
            if (n != 2)
                return rfcget_baddata(CHK_INT2_LENG, "CALL_FUNCTION_ILL_INT2_LENG", "%u", (unsigned)n);
            unsigned char t = p[0];
            p[0] = p[1];
            p[1] = t;
        }
        return 0;
    case RFCTYPE_WIDE_4:
    case RFCTYPE_WSTRING:
        if ((c->convflags & RFC_CONV_WIDE) != 0) {
            // The swap has to come before the expansion, which reads the units as native 16-bit
            // numbers.
            if ((c->convflags & RFC_CONV_INT) != 0)
                swapShorts(p, n);
            return expandShortsToWChars(p, n, v->length, v->type);
        }
        return 0;
    // These types stay as they were received. A type not named in this switch is bad data, so a
    // new type needs a case here even when it needs no conversion.
    case RFCTYPE_BCD:
    case RFCTYPE_BYTE:
    case RFCTYPE_INT1:
    case RFCTYPE_PADDING:
    case RFCTYPE_STRING:
    case RFCTYPE_XSTRING:
        return 0;
    default:
        return rfcget_baddata(CHK_DATA_TYPE, "CALL_FUNCTION_ILLEGAL_DATA_TYP", "%d", (int)v->type);
    }
}

// ---- one value ----

int rfc_getdata(RFC_READ_SRC *src, RFC_VAL_INFO *v, uint32_t length, int mode, uint32_t linelen)
{
    // Brings one value into its destination in a fixed order: settle the length, read, unscramble
    // or fill up, pad wide fields, convert. A scrambled item starts with its seed, so one shorter
    // than the seed cannot be split into seed and data.
    if (mode == RFC_GET_SCRAMBLED && length < RFC_SCRAMBLE_SEED)
        return rfcget_baddata(CHK_SCR_SHORT, "CALL_FUNCTION_READ_ERROR", "scrambled item of %u bytes",
                              (unsigned)length);
    uint32_t data = mode == RFC_GET_SCRAMBLED ? length - RFC_SCRAMBLE_SEED : length;
    uint32_t rcv = data;
    // A shortened line stands for `linelen` bytes, though fewer arrive. That full length is what
    // gets compared with the destination and converted later.
    if (mode == RFC_GET_SHORTENED && v->addr != nullptr)
        rcv = linelen;
    v->rcvlen = rcv;
    auto *dest = (unsigned char *)v->addr;
    bool widepad = false, mismatch = false;
    // Whether a differing length is acceptable depends on the type. Characters and bytes are
    // padded or cut, structures are first set to initial values so that fields which do not arrive
    // are defined, and types that reach the default, such as integers and dates, must match
    // exactly. Padding lies beyond `rcvlen`, so the code page conversion does not touch these
    // local blanks.
    if (dest != nullptr && v->length != rcv) {
        switch (v->type) {
        case RFCTYPE_CHAR:
            if (rcv < v->length)
                memset(dest + rcv, ' ', v->length - rcv);
            break;
        case RFCTYPE_BYTE:
        case RFCTYPE_PADDING:
            if (rcv < v->length)
                memset(dest + rcv, 0, v->length - rcv);
            break;
        case RFCTYPE_WIDE_4:
            widepad = true;
            break;
        case RFCTYPE_STRUCTURE:
            mismatch = ab_f_clear == nullptr || ab_f_clear(v) != 0;
            break;
        case RFCTYPE_WSTRING:
            // The terminator goes where the text will end after expansion: 10 received bytes are 5
            // units, so it is written at byte 20 and needs a field of at least 24. The sum is
            // 64-bit so that a large length cannot wrap.
            if ((uint64_t)(rcv / 2) * 4 + 4 <= v->length) {
                uint32_t z = 0;
                memcpy(dest + (rcv / 2) * 4, &z, 4);
            }
            break;
        default:
            mismatch = true;
            break;
        }
    }
    if (mismatch) {
        ab_rfctrc("\n>> ERROR: Import parameter length difference detected.\n"
                  "            Read length: %d. Expected length: %d. Type: %d.\n\n",
                  (int)rcv, (int)v->length, (int)v->type);
        // The item is read to its end before the error is returned, so the stream stands behind
        // its data and not in the middle of them.
        if (rfc_readData(src, nullptr, 0, length) != 0)
            return RFCGET_SHORT;
        return RFCGET_INVALID;
    }
    uint32_t keep = dest != nullptr ? (data < v->length ? data : v->length) : 0;
    if (mode == RFC_GET_SCRAMBLED) {
        uint32_t seed;
        RFC_VAL_INFO sv;
        RfcSetValInfoScalar(&sv, &seed, 4, RFCTYPE_INT);
        if (rfc_readData(src, &seed, 4, 4) != 0)
            return RFCGET_SHORT;
        // The seed is an integer in the sender's byte order and goes through rfc_convert like any
        // other. RfcSetValInfoScalar leaves `rcvlen` at 0, which would fail the length check
        // there.
        sv.rcvlen = 4;
        int rc = rfc_convert(src->handle, &sv);
        if (rc != 0)
            return rc;
        if (rfc_readData(src, dest, keep, data) != 0)
            return RFCGET_SHORT;
        // Unscrambling works on the bytes as the partner sent them, so it has to run before the
        // conversion below.
        if (keep > 0)
            ab_scramble(dest, (int32_t)keep, seed);
    } else {
        if (rfc_readData(src, dest, keep, data) != 0)
            return RFCGET_SHORT;
        // The sender left out the repeats of the last byte. For a line of 10 bytes that arrives as
        // 3, bytes 3 to 9 are filled with the byte at 2, but never beyond the destination.
        if (mode == RFC_GET_SHORTENED && dest != nullptr && keep > 0) {
            uint32_t upto = linelen < v->length ? linelen : v->length;
            if (upto > keep)
                memset(dest + keep, dest[keep - 1], upto - keep);
        }
    }
    if (dest == nullptr)
        return 0;
    // Without this cut, the conversion of a value longer than its field would run past the
    // destination.
    if (v->rcvlen > v->length)
        v->rcvlen = v->length;
    if (widepad) {
        // Blanks for the characters that did not arrive, as 2-byte units in
        // the partner's order, so that they expand like the received ones.
        RFC_CNTL *c = ab_rfccntl(src->handle);
        bool swap = c != nullptr && (c->convflags & RFC_CONV_INT) != 0;
        // With 6 bytes received for a 40-byte field, units 3 to 9 become blanks and `rcvlen`
        // becomes 20, which expands to exactly 40 bytes. When the partner's order differs, the
        // blank is stored swapped because rfc_convert swaps it back.
        uint16_t blank = swap ? 0x2000 : 0x0020;
        uint32_t units = v->length / 4;
        for (uint32_t i = v->rcvlen / 2; i < units; i++)
            memcpy(dest + 2 * i, &blank, 2);
        if (v->rcvlen / 2 < units)
            v->rcvlen = units * 2;
    }
    if (v->noconv)
        return 0;
    return rfc_convert(src->handle, v);
}

// The null memory pointer makes rfc_readData take the bytes from the connection; the next two
// functions do the same with another mode.
int ab_rfcvalue(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, uint32_t length)
{
    RFC_READ_SRC src = {handle, nullptr, 0};
    return rfc_getdata(&src, value, length, RFC_GET_PLAIN, 0);
}

int ab_rfcunscr(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, uint32_t length)
{
    RFC_READ_SRC src = {handle, nullptr, 0};
    return rfc_getdata(&src, value, length, RFC_GET_SCRAMBLED, 0);
}

int ab_rfcdecompr(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, uint32_t length, uint32_t linelen)
{
    RFC_READ_SRC src = {handle, nullptr, 0};
    return rfc_getdata(&src, value, length, RFC_GET_SHORTENED, linelen);
}

// Reads a value from memory, while `handle` still supplies the conversion rules. The caller's
// pointer and remaining count are moved past the value, also when it fails after the bytes were
// taken. `*memory` must not be null, because null selects the connection as the source.
int ab_RfcMemoryValue(RFC_CONN_HANDLE handle, const unsigned char **memory, uint32_t *left, RFC_VAL_INFO *value,
                      uint32_t length)
{
    RFC_READ_SRC src = {handle, *memory, *left};
    int rc = rfc_getdata(&src, value, length, RFC_GET_PLAIN, 0);
    *memory = src.mem;
    *left = src.memleft;
    return rc;
}

int rfcvalueSingleField(RFC_CONN_HANDLE handle, void *address, uint32_t size, unsigned rfctype, uint32_t length)
{
    RFC_VAL_INFO v;
    RfcSetValInfoScalar(&v, address, size, rfctype);
    return ab_rfcvalue(handle, &v, length);
}

int ab_RfcGetScalarValue(RFC_CONN_HANDLE handle, void *address, uint32_t size, unsigned rfctype, uint32_t length)
{
    return rfcvalueSingleField(handle, address, size, rfctype, length);
}

// ---- structures ----

static int RfcGetView_Rudi(RudiId rudi, uint32_t base, RFC_VIEW_ELEM *el, unsigned *count, unsigned max)
{
    RFC_RTYPE *t = rfc_rtype(rudi);
    if (t == nullptr)
        return rfcget_baddata(CHK_VIEW_DRIVER, "CALL_FUNCTION_VIEW_DRIVER", "%u", 6u);
    // A type with more elements than `el` can hold is refused, not cut, since a shortened view
    // would leave fields unconverted without notice.
    if (t->count > max)
        return rfcget_baddata(CHK_VIEW_TOO_MUCH, "CALL_FUNCTION_VIEW_TOO_MUCH", "%u %u", 6u, (unsigned)t->count);
    const RFC_RTYPE_ELEM *e = rtype_elems(t);
    for (unsigned i = 0; i < t->count; i++) {
        unsigned abap = rtype_abap(e[i]);
        el[i].offset = base + e[i].offset;
        el[i].length = e[i].length;
        el[i].decimals = (int)rtype_decs(e[i]);
        // A nested structure stays one element that carries its own type id. It is not opened
        // here; converting or clearing it later asks for a view of its own.
        if (abap == ABAP_TYPE_STRUCT || abap == ABAP_TYPE_STRUCT2) {
            el[i].rfctype = RFCTYPE_STRUCTURE;
            el[i].rudi = e[i].id;
        } else {
            el[i].rfctype = AbapToRfcType(abap);
            el[i].rudi = {0, 0};
        }
    }
    *count = t->count;
    return 0;
}

// The description is a count followed by a type and a length for each element, all as
// variable-length numbers. Offsets are not sent but worked out from the alignment of each type:
// after a 3-byte element, one aligned to 4 starts at 4. getVarintFromBuffer is given the bytes
// left in `n` and puts the bytes used there, so `n` is set anew before each call.
static int RfcGetView_StructureHint(const unsigned char *hint, uint32_t hintlen, RFC_VIEW_ELEM *el, unsigned *count, unsigned max)
{
    unsigned n = hintlen, elements;
    if (hint == nullptr || getVarintFromBuffer(hint, &n, &elements) != 0)
        return rfcget_baddata(CHK_VIEW_HINT, "CALL_FUNCTION_VIEW_DRIVER", "structure description of %u bytes",
                              (unsigned)hintlen);
    if (elements > max)
        return rfcget_baddata(CHK_VIEW_TOO_MUCH, "CALL_FUNCTION_VIEW_TOO_MUCH", "%u %u", 5u, elements);
    uint32_t pos = n;
    uint64_t running = 0;
    for (unsigned i = 0; i < elements; i++) {
        unsigned type, length;
        n = hintlen - pos;
        if (getVarintFromBuffer(hint + pos, &n, &type) != 0)
            return rfcget_baddata(CHK_VIEW_HINT, "CALL_FUNCTION_VIEW_DRIVER", "element %u without type", i);
        pos += n;
        n = hintlen - pos;
        if (getVarintFromBuffer(hint + pos, &n, &length) != 0)
            return rfcget_baddata(CHK_VIEW_HINT, "CALL_FUNCTION_VIEW_DRIVER", "element %u without length", i);
        pos += n;
        uint64_t off = allignOffset((unsigned)(running > 0xFFFFFFF0u ? 0xFFFFFFF0u : running), rfcTypeAlign(type));
        // A description that goes past 4 GB describes nothing real.
        if (off + length > 0xFFFFFFFFull)
            return rfcget_baddata(CHK_VIEW_HINT, "CALL_FUNCTION_VIEW_DRIVER", "element %u beyond 4 GB", i);
        el[i].offset = (uint32_t)off;
        el[i].length = length;
        el[i].rfctype = type;
        el[i].decimals = 0;
        el[i].rudi = {0, 0};
        running = off + length;
    }
    *count = elements;
    return 0;
}

// Lists the fields of a value, from whichever type information it carries. `*count` holds the room
// in `el` on entry, at least 1, and the number of fields on return. Without structure information
// the view is one element that covers the whole value.
int RfcGetView(const RFC_VAL_INFO *v, RFC_VIEW_ELEM *el, unsigned *count, int userecv)
{
    unsigned max = *count;
    *count = 0;
    int rc = 0;
    switch (v->tinfo.kind) {
    case RFC_TI_NONE:
    case RFC_TI_ELEM:
    case RFC_TI_PACKED:
    case RFC_TI_TYPEID:
        el[0] = {0, v->length, 0, v->type, v->tinfo.decimals, {0, 0}};
        *count = 1;
        break;
    case RFC_TI_HANDLE:
        if (TypeHandleIsRudi(v->tinfo.handle)) {
            rc = RfcGetView_Rudi(TypeHandleToRudi(v->tinfo.handle), 0, el, count, max);
        } else {
            // A handle that is no runtime type id is used directly as the type number of a single
            // element.
            el[0] = {0, v->length, 0, v->tinfo.handle, v->tinfo.decimals, {0, 0}};
            *count = 1;
        }
        break;
    case RFC_TI_HINT:
        rc = RfcGetView_StructureHint(v->tinfo.hint, v->tinfo.hintlen, el, count, max);
        break;
    case RFC_TI_RUDI:
        rc = RfcGetView_Rudi(v->tinfo.rudi, 0, el, count, max);
        break;
    default:
        return rfcget_baddata(CHK_VIEW_DRIVER, "CALL_FUNCTION_VIEW_DRIVER", "%u", (unsigned)v->tinfo.kind);
    }
    if (rc != 0)
        return rc;
    // Elements end at the destination, and at the received bytes when asked.
    uint32_t end = v->length;
    if (userecv && v->rcvlen < end)
        end = v->rcvlen;
    unsigned k = 0;
    for (unsigned i = 0; i < *count; i++) {
        // With an end of 20, a field at offset 16 of 8 bytes is cut to 4 and one at offset 20 is
        // dropped. Kept fields move up within the array, which works because k never passes i. An
        // integer cut this way fails the length check in rfc_convert when it needs swapping.
        if (el[i].offset >= end)
            continue;
        RFC_VIEW_ELEM e = el[i];
        if (e.length > end - e.offset)
            e.length = end - e.offset;
        e.rcvlen = e.length;
        el[k++] = e;
    }
    *count = k;
    return 0;
}

// Converts a structure field by field through `convert`, stopping at the first error. The view
// ends at the received bytes, because the fields behind them hold local initial values from
// rfc_getdata that must not be converted.
int rfcext_convert(RFC_CONN_HANDLE handle, RFC_VAL_INFO *v, RFC_CONVERT_FN convert)
{
    RFC_VIEW_ELEM *el = (RFC_VIEW_ELEM *)malloc(sizeof(RFC_VIEW_ELEM) * RFC_VIEW_MAX);
    if (el == nullptr)
        return RFCGET_NOGLOB;
    unsigned n = RFC_VIEW_MAX;
    int rc = RfcGetView(v, el, &n, 1);
    for (unsigned i = 0; rc == 0 && i < n; i++) {
        RFC_VAL_INFO e;
        memset(&e, 0, sizeof e);
        e.addr = (unsigned char *)v->addr + el[i].offset;
        e.length = el[i].length;
        e.rcvlen = el[i].rcvlen;
        e.type = el[i].rfctype;
        if (e.type == RFCTYPE_STRUCTURE) {
            // A nested structure converts through its own runtime type; one
            // without any (the value itself) has nothing to convert.
            if (el[i].rudi.kind_index == 0)
                continue;
            // With this type information rfc_convert comes back to this function for the inner
            // structure, one level deeper and with a view of its own.
            e.tinfo.kind = RFC_TI_RUDI;
            e.tinfo.rudi = el[i].rudi;
        } else if (e.type == RFCTYPE_WIDE_4 || e.type == RFCTYPE_WSTRING) {
            // A structure travels as its bytes: a wide field in it holds the
            // sender's own characters, in the field's length on both sides,
            // so there is nothing to expand.
            continue;
        }
        rc = convert(handle, &e);
    }
    free(el);
    return rc;
}

// Sets one field to its initial value and returns 0, or 1 for a type that has none here, such as
// strings. The caller treats 1 as a failure of the whole clear.
static int clear_elem(unsigned char *p, uint32_t n, unsigned type, RudiId rudi)
{
    switch (type) {
    case RFCTYPE_CHAR:
        memset(p, ' ', n);
        return 0;
    case RFCTYPE_DATE:
    case RFCTYPE_TIME:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE_1:
    case RFCTYPE_DATE_2:
        memset(p, '0', n);
        return 0;
    // Packed zero is zero digits with the plus sign in the last half byte: a 3-byte field becomes
    // 00 00 0C.
    case RFCTYPE_BCD:
        memset(p, 0, n);
        if (n > 0)
            p[n - 1] = 0x0C;
        return 0;
    case RFCTYPE_BYTE:
    case RFCTYPE_PADDING:
    case RFCTYPE_FLOAT:
    case RFCTYPE_INT:
    case RFCTYPE_INT2:
    case RFCTYPE_INT1:
        memset(p, 0, n);
        return 0;
    case RFCTYPE_WIDE_2:
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            uint16_t b = ' ';
            memcpy(p + i, &b, 2);
        }
        return 0;
    case RFCTYPE_WIDE_4:
        for (uint32_t i = 0; i + 3 < n; i += 4) {
            uint32_t b = ' ';
            memcpy(p + i, &b, 4);
        }
        return 0;
    case RFCTYPE_STRUCTURE: {
        if (rudi.kind_index == 0)
            return 1;
        RFC_VAL_INFO s;
        memset(&s, 0, sizeof s);
        s.addr = p;
        s.length = n;
        s.type = RFCTYPE_STRUCTURE;
        s.tinfo.kind = RFC_TI_RUDI;
        s.tinfo.rudi = rudi;
        return rfcext_clear_structure(&s);
    }
    default:
        return 1;
    }
}

// Returns 0 when the fields were cleared and 1 when that was not possible, which rfc_getdata
// reports as a length difference. Fields cleared before a failure stay cleared, and gaps between
// fields are not written.
int rfcext_clear_structure(RFC_VAL_INFO *v)
{
    RFC_VIEW_ELEM *el = (RFC_VIEW_ELEM *)malloc(sizeof(RFC_VIEW_ELEM) * RFC_VIEW_MAX);
    if (el == nullptr)
        return 1;
    unsigned n = RFC_VIEW_MAX;
    // The view covers the whole destination here, not just `rcvlen`, since the fields that will
    // not arrive are the ones that need an initial value.
    int rc = RfcGetView(v, el, &n, 0) != 0 ? 1 : 0;
    // A view of the value itself as a structure has no fields to clear.
    if (rc == 0 && n == 1 && el[0].rfctype == RFCTYPE_STRUCTURE && el[0].rudi.kind_index == 0)
        rc = 1;
    for (unsigned i = 0; rc == 0 && i < n; i++)
        rc = clear_elem((unsigned char *)v->addr + el[i].offset, el[i].length, el[i].rfctype, el[i].rudi);
    free(el);
    return rc;
}

int rfcext_clear(RFC_VAL_INFO *v)
{
    if (v->type == RFCTYPE_STRUCTURE)
        return rfcext_clear_structure(v);
    return clear_elem((unsigned char *)v->addr, v->length, v->type, {0, 0});
}

// ---- descriptors ----

void RfcSetValInfoScalar(RFC_VAL_INFO *v, void *address, uint32_t length, unsigned rfctype)
{
    // The memset also leaves `rcvlen` at 0 and conversion switched on. rfc_getdata fills in
    // `rcvlen`; a caller that goes straight to rfc_convert has to set it.
    memset(v, 0, sizeof *v);
    v->addr = address;
    v->length = length;
    v->type = rfctype;
    v->tinfo.kind = RFC_TI_ELEM;
    v->tinfo.rfctype = rfctype;
    v->tinfo.length = length;
}

// `ti` must not point into `*v`, because the descriptor is cleared before the type information is
// copied.
void RfcSetValInfoFromTypeInfo(RFC_VAL_INFO *v, void *address, const RFC_TYPE_INFO *ti)
{
    memset(v, 0, sizeof *v);
    v->addr = address;
    v->tinfo = *ti;
    v->length = ti->length;
    v->type = ti->rfctype;
    // For an internal table the value described is one line: a structure, unless the handle names
    // the line's type itself.
    if (ti->rfctype == RFCTYPE_ITAB) {
        v->type = RFCTYPE_STRUCTURE;
        if (ti->kind == RFC_TI_HANDLE) {
            unsigned t;
            RudiId r;
            ab_TypeHandleScan(ti->handle, &t, &r);
            v->type = t;
        }
        v->tinfo.decimals = -1;
    }
}

void RfcSetTypeInfoFromXTyp(RFC_TYPE_INFO *ti, uint32_t length, unsigned rfctype, RudiId rudi, int decimals)
{
    memset(ti, 0, sizeof *ti);
    ti->kind = RFC_TI_RUDI;
    ti->length = length;
    ti->rfctype = rfctype;
    ti->rudi = rudi;
    ti->decimals = decimals;
}

void RfcSetValInfoFromXTyp(RFC_VAL_INFO *v, void *address, uint32_t length, unsigned rfctype, RudiId rudi)
{
    RFC_TYPE_INFO ti;
    RfcSetTypeInfoFromXTyp(&ti, length, rfctype, rudi, 0);
    RfcSetValInfoFromTypeInfo(v, address, &ti);
}

// Differs from RfcSetValInfoFromXTyp in the decimals alone: -1 is also what
// RfcSetValInfoFromTypeInfo puts there for internal tables.
void RfcSetValInfoFromXTypTable(RFC_VAL_INFO *v, void *address, uint32_t length, unsigned rfctype, RudiId rudi)
{
    RFC_TYPE_INFO ti;
    RfcSetTypeInfoFromXTyp(&ti, length, rfctype, rudi, -1);
    RfcSetValInfoFromTypeInfo(v, address, &ti);
}

// Makes the type information agree with the actual line, whose type and length replace those in
// `ti`. The packed kind survives for packed lines alone; handle, hint and runtime type kinds are
// kept.
void RfcCheckTypeInfo(RFC_TYPE_INFO *ti, uint32_t linelen, unsigned linetype)
{
    if (ti->kind == RFC_TI_NONE)
        ti->kind = RFC_TI_ELEM;
    if (ti->kind == RFC_TI_PACKED && linetype != RFCTYPE_BCD)
        ti->kind = RFC_TI_ELEM;
    ti->rfctype = linetype;
    ti->length = linelen;
}

// Returns 0 and both lengths for a segment type that has a table and at least two elements; any
// other result leaves the outputs as they were. `used` ends with the last element and `full`
// includes what follows it: a last element at 100 of 10 bytes in a type of 112 gives 110 and 112.
int ab_rfcGetRealLength(RudiId rudi, uint32_t *full, uint32_t *used)
{
    if (full == nullptr || used == nullptr)
        return -1;
    if (rudi.kind_index == 0)
        return 1;
    if (RudiKind(rudi.kind_index) != RUDI_KIND_SEGMENT)
        return RudiKind(rudi.kind_index) == RUDI_KIND_ELEMENT ? 3 : 2;
    RFC_RTYPE *t = rfc_rtype(rudi);
    if (t == nullptr)
        return 3;
    if (t->table.kind_index == 0)
        return 4;
    if (t->count == 0)
        return 6;
    if (t->count == 1)
        return 5;
    const RFC_RTYPE_ELEM *e = rtype_elems(t);
    *used = e[t->count - 1].offset + e[t->count - 1].length;
    *full = t->length;
    return 0;
}

// Finds the runtime type for a value, from its type information when that names one and otherwise
// from the scalar type. `*used` stays 0 when no separate used length is known, so callers must not
// take 0 for a real length.
void rfcimp_xtyp(RudiId *out, unsigned rfctype, const RFC_TYPE_INFO *ti, uint32_t *used)
{
    uint32_t full;
    *used = 0;
    if (ti != nullptr && ti->kind == RFC_TI_RUDI) {
        *out = ti->rudi;
        if (ab_rfcGetRealLength(*out, &full, used) != 0)
            *used = 0;
        return;
    }
    if (ti != nullptr && ti->kind == RFC_TI_HANDLE) {
        unsigned t;
        if (ab_TypeHandleScan(ti->handle, &t, out) == 1) {
            if (ab_rfcGetRealLength(*out, &full, used) != 0)
                *used = 0;
        }
        return;
    }
    *out = RfcToXtypScalar(rfctype, ti != nullptr ? ti->length : 0, 0);
}

// ---- blobs ----

int RfcResizeBlob(RFC_BLOB *blob, uint32_t size)
{
    // Size 0 is handled apart because realloc with 0 does not behave the same everywhere. Freeing
    // here leaves a null pointer and size 0, a state from which the blob can grow again.
    if (size == 0) {
        free(blob->data);
        blob->data = nullptr;
        blob->size = 0;
        return 0;
    }
    void *p = realloc(blob->data, size);
    // When realloc fails the old block is still valid, so pointer and size stay unchanged and the
    // blob keeps owning it.
    if (p == nullptr)
        return 1;
    blob->data = p;
    blob->size = size;
    return 0;
}

// Class and type are checked first because the resize hands the data pointer to free or realloc,
// which a descriptor that is not a blob must not reach. Types 0 and 4 are accepted, and failures,
// lack of memory included, are reported as bad data.
int resizeBlob(RFC_BLOB *blob, uint32_t size)
{
    if (blob->cls != RFC_BLOB_CLASS)
        return rfcget_baddata(CHK_BLOB_CLASS, "CALL_FUNCTION_BLOB_CLASS", "%u", (unsigned)blob->cls);
    if (blob->type != 0 && blob->type != 4)
        return rfcget_baddata(CHK_BLOB_TYPE, "CALL_FUNCTION_BLOB_TYPE", "%u", (unsigned)blob->type);
    if (RfcResizeBlob(blob, size) != 0)
        return rfcget_baddata(CHK_BLOB_NOMEM, "CALL_FUNCTION_BLOB_NO_MEMORY", "%u", (unsigned)size);
    return 0;
}
