// Type handles, runtime types of installed structures and varints.
#include "rfctypes.h"

#include <cstdio>
#include <cstring>

#include "abcrc.h"
#include "abrabax.h"
#include "abrfclog.h"
#include "abrfctrc.h"
#include "abxtyp.h"
#include "fastidx.h"
#include "rstg.h"

// Builds runtime records for structures and hands out numeric handles for them, so that equal
// layouts share one handle. A structure description first becomes a record with its element table
// and tab-separated names; RudiToTypeHandle then looks that record up by content and either frees
// it as a duplicate or appends its id to the handle table. Nested structures are named by handle,
// so the inner one must have its handle before the outer one is built. The handle table and the
// index share one static state, which is used here without a lock. The type code tables feed the
// records, while the varint and ticket routines at the end use none of that state.
static const char MODULE[] = "rfctypes";

// The handle table and the content index describe the same records: ids[h - RFC_TYPE_HANDLE_FIRST]
// belongs to handle h, and the index holds pointers to those records. Both must be filled and
// emptied together.
static struct {
    RudiId *ids;
    uint32_t capacity;
    uint32_t used;
    uint64_t total;     // bytes of all installed runtime types
    FastIndex *index;
} types;

// ---- type codes ----

unsigned RfcToAbapType(unsigned code)
{
    if (code <= 13)
        return code;
    switch (code) {
    case RFCTYPE_WIDE_4: return 11;
    case RFCTYPE_STRUCTURE: return ABAP_TYPE_STRUCT;
    case RFCTYPE_PADDING: return 4;
    case RFCTYPE_STRING: return 19;
    case RFCTYPE_XSTRING: return 20;
    default: return 23;
    }
}

unsigned AbapToRfcType(unsigned code)
{
    // Not a full inverse of RfcToAbapType: code 11 maps to itself there but comes back from here
    // as RFCTYPE_WIDE_4.
    if (code <= 13 && code != 11)
        return code;
    switch (code) {
    case 11: return RFCTYPE_WIDE_4;
    case ABAP_TYPE_STRUCT: return RFCTYPE_STRUCTURE;
    case ABAP_TYPE_STRUCT2: return RFCTYPE_XMLDATA;
    case 19: return RFCTYPE_STRING;
    case 20: return RFCTYPE_XSTRING;
    default: return ABAP_TYPE_STRUCT;
    }
}

// The name points to static text and must not be freed. Codes 11 and 27 give an empty name, codes
// from 29 on give "*****", and the result is 0 in every case.
int rfcType2Str(unsigned code, const char **name)
{
    static const char *const names[29] = {
        "RFCTYPE_CHAR",      "RFCTYPE_DATE",       "RFCTYPE_BCD",        "RFCTYPE_TIME",
        "RFCTYPE_BYTE",      "RFCTYPE_ITAB",       "RFCTYPE_NUM",        "RFCTYPE_FLOAT",
        "RFCTYPE_INT",       "RFCTYPE_INT2",       "RFCTYPE_INT1",       "",
        "RFCTYPE_DATE_1",    "RFCTYPE_DATE_2",     "RFCTYPE_NULL",       "RFCTYPE_WIDE_2",
        "RFCTYPE_WIDE_4",    "RFCTYPE_STRUCTURE",  "RFCTYPE_ABAP4OBJECT", "RFCTYPE_IUNKNOWN",
        "RFCTYPE_WSTRING",   "RFCTYPE_SAPAUTOMATION", "RFCTYPE_STUB",    "RFCTYPE_WIRE_OBJECT",
        "RFCTYPE_BLOB",      "RFCTYPE_CORBA_OBJECT", "RFCTYPE_PADDING",  "",
        "RFCTYPE_STRING",
    };
    *name = code < 29 ? names[code] : "*****";
    return 0;
}

// The mask works only for powers of two. Offset 13 with alignment 8 gives (13 + 7) & ~7 = 16;
// alignments 0 and 1 leave the offset alone.
unsigned allignOffset(unsigned offset, unsigned alignment)
{
    if (alignment <= 1)
        return offset;
    return (offset + alignment - 1) & ~(alignment - 1);
}

unsigned rfcTypeAlign(unsigned rfctype)
{
    switch (rfctype) {
    case RFCTYPE_FLOAT: return 8;
    case RFCTYPE_INT: return 4;
    case RFCTYPE_INT2: return 2;
    case RFCTYPE_WIDE_4:
    case 11:
    case RFCTYPE_STRING:
    case RFCTYPE_XSTRING: return 4;
    default: return 1;
    }
}

// 0 means that the type alone does not fix the length.
unsigned rfcTypeFixedLength(unsigned rfctype)
{
    switch (rfctype) {
    case RFCTYPE_DATE:
    case RFCTYPE_FLOAT: return 8;
    case RFCTYPE_TIME: return 6;
    case RFCTYPE_INT: return 4;
    case RFCTYPE_INT2: return 2;
    case RFCTYPE_INT1: return 1;
    default: return 0;
    }
}

// Output length in characters. A BCD field of 5 bytes with 2 decimals needs 2 * 5 + 1 = 11, the
// extra one for the decimal point.
unsigned rfcTypeOutLen(unsigned rfctype, unsigned length, unsigned decimals)
{
    unsigned n;
    switch (rfctype) {
    case RFCTYPE_CHAR:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE_1:
    case RFCTYPE_DATE_2: n = length; break;
    case RFCTYPE_BCD: n = 2 * length + (decimals > 0 ? 1 : 0); break;
    case RFCTYPE_BYTE:
    case RFCTYPE_PADDING: n = 2 * length; break;
    case RFCTYPE_FLOAT: n = 24; break;
    case RFCTYPE_INT: n = 11; break;
    case RFCTYPE_INT2: n = 6; break;
    case RFCTYPE_INT1: n = 4; break;
    case RFCTYPE_WIDE_4:
    case 11: n = length / 2; break;
    default: n = 0; break;
    }
    // The cap keeps the value within eight bits for the element word, where it is stored from bit
    // 9 up.
    return n > 255 ? 255 : n;
}

// The row ab_XtypElementIndex would give, without its runtime error for a
// combination that has none.
static bool element_row_exists(int type, int leng, int decs)
{
    if (type < 0 || type >= abap_tentr)
        return false;
    if (leng >= 1 && leng <= 100) {
        switch (type) {
        case 0: case 6: case 4: return true;
        case 2: return leng <= 16 && decs >= 0 && decs <= 14;
        case 1: case 7: return leng == 8;
        case 3: return leng == 6;
        case 8: return leng == 4;
        case 9: return leng == 2;
        case 10: return leng == 1;
        case 5: case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
            return true;
        default: return false;
        }
    }
    // Length 0 stands for the generic row of a type, and lengths above 100 are treated the same
    // way. Only type 2 with decimals is still checked for its limit of 14.
    if (leng == 0 || leng > 100) {
        if (type == 2 && decs > 0)
            return decs <= 14;
        return type != 5 && type != 14 && type != 15 && type != 16 && type != 21;
    }
    return false;
}

// Tries the exact length and decimals first, then the generic row of the type. ABAP type 1 with
// length 5 has no row of its own and gets the one for length 0. If neither exists, as for type 5
// with length 0, the id stays {0, 0}.
RudiId RfcToXtypScalar(unsigned rfctype, unsigned length, unsigned decimals)
{
    RudiId id = {0, 0};
    int abap = (int)RfcToAbapType(rfctype);
    int leng = length > 0xFFFF ? 0 : (int)length;
    int decs = decimals > 14 ? 0 : (int)decimals;
    if (element_row_exists(abap, leng, decs))
        ab_RudiSetElement(&id, abap, leng, decs);
    else if (element_row_exists(abap, 0, 0))
        ab_RudiSetElement(&id, abap, 0, 0);
    return id;
}

// Gives null unless the id is of segment kind and the record carries the marker and code written
// at installation, so scalar ids are turned away before anything is read as a structure.
RFC_RTYPE *rfc_rtype(RudiId id)
{
    if (RudiKind(id.kind_index) != RUDI_KIND_SEGMENT)
        return nullptr;
    auto *t = (RFC_RTYPE *)ab_Rudi(id.kind_index, id.offset);
    if (t == nullptr || t->marker != -1 || t->code != ABAP_TYPE_STRUCT)
        return nullptr;
    return t;
}

// ---- installing a structure ----

int ab_TypeInstallStructureForRFC(const RFC_TYPE_ELEMENT *elements, unsigned count, RudiId *rudi, int given_offsets)
{
    // Cleared first and set only at the very end, so the caller sees a null id on each failure: -1
    // for no memory, 1 for a layout that is refused.
    rudi->kind_index = rudi->offset = 0;
    size_t names = 0;
    for (unsigned i = 0; i < count; i++)
        names += elements[i].name != nullptr ? strlen(elements[i].name) : 0;
    // Room for header, elements, names, one tab per name and one more byte, which the terminator
    // needs when count is 0. For "A" and "BC" that reserves 6 name bytes, of which "A\tBC" and its
    // zero use 5.
    size_t size = sizeof(RFC_RTYPE) + (size_t)count * sizeof(RFC_RTYPE_ELEM) + names + count + 1;
    RudiId id;
    ab_RudiAlloc(&id, size);
    if (id.kind_index == 0)
        return -1;
    auto *t = (RFC_RTYPE *)ab_Rudi(id.kind_index, id.offset);
    memset(t, 0, size);
    t->size = (uint32_t)size;
    t->marker = -1;
    t->code = ABAP_TYPE_STRUCT;
    t->count = count;
    RFC_RTYPE_ELEM *el = rtype_elems(t);
    char *nl = (char *)(el + count);
    unsigned align = 1, elementary = 0, nested = 0;
    uint64_t running = 0;
    for (unsigned i = 0; i < count; i++) {
        const RFC_TYPE_ELEMENT &e = elements[i];
        unsigned rfct;
        RudiId eid;
        unsigned length = e.length, ealign, word;
        // A structure handle must already be issued; an unknown one ends in the runtime error of
        // TypeHandleToRudi.
        if (ab_TypeHandleScan(e.type, &rfct, &eid) == 1) {
            RFC_RTYPE *sub = rfc_rtype(eid);
            ealign = sub != nullptr ? sub->align : 1;
            // The installed length of the nested structure replaces the one the caller gave.
            length = sub != nullptr ? sub->length : length;
            elementary += sub != nullptr ? sub->elementary : 0;
            nested = 1;
            word = ABAP_TYPE_STRUCT;
        } else {
            unsigned abap = RfcToAbapType(rfct);
            ealign = rfcTypeAlign(rfct);
            eid = RfcToXtypScalar(rfct, length, e.decimals);
            // Packs type (bits 0-4), decimals (bits 5-8) and output length (from bit 9). Type 2
            // with 2 decimals and output length 11 gives 2 + 64 + 5632 = 5698.
            word = (abap & 0x1F) | (e.decimals & 0x0F) << 5 | rfcTypeOutLen(rfct, length, e.decimals) << 9;
            elementary++;
        }
        if (ealign > align)
            align = ealign;
        unsigned need = allignOffset((unsigned)running, ealign);
        unsigned offset = need;
        if (given_offsets) {
            // A given offset may leave a gap, but it may not reach back into the previous field or
            // the padding after it.
            if (e.offset < need) {
                ab_rfctrc("*>RfcInstallStrucure2: field %d (%.40s, t:%d, l:%d) offset %d too small\n"
                          "(at least %d expected)\n",
                          (int)i, e.name != nullptr ? e.name : "<anonymous>", (int)e.type, (int)e.length,
                          (int)e.offset, (int)need);
                ab_RudiFree(id.kind_index, 0);
                return 1;
            }
            offset = e.offset;
        }
        // Lengths and offsets are 16-bit fields of the record.
        if (length > 0xFFFF || (uint64_t)offset + length > 0xFFFF) {
            ab_rfctrc("*>RfcInstallStructure: field %d (%.40s) length %u at offset %u beyond 65535\n", (int)i,
                      e.name != nullptr ? e.name : "<anonymous>", length, offset);
            ab_RudiFree(id.kind_index, 0);
            return 1;
        }
        el[i].offset = offset;
        el[i].length = (uint16_t)length;
        el[i].id = eid;
        el[i].word = word;
        running = (uint64_t)offset + length;
        size_t n = e.name != nullptr ? strlen(e.name) : 0;
        memcpy(nl, e.name != nullptr ? e.name : "", n);
        nl += n;
        *nl++ = '\t';
    }
    // Steps back onto the last tab so that the terminator replaces it; with no elements there is
    // no tab to replace.
    if (count > 0)
        nl--;
    *nl = 0;
    // Pads the end to the strictest element alignment, so that rows laid end to end stay aligned:
    // 5 bytes with alignment 4 become 8.
    unsigned total = allignOffset((unsigned)running, align);
    // Needed although each field was checked, because the padding can cross the limit: 65535 with
    // alignment 2 becomes 65536.
    if (total > 0xFFFF) {
        ab_RudiFree(id.kind_index, 0);
        return 1;
    }
    // The element table starts right behind the header, hence the distance of sizeof(RFC_RTYPE).
    ab_RudiAdd(&t->table, id.kind_index, id.offset, (int32_t)sizeof(RFC_RTYPE));
    t->nested = nested;
    t->align = align;
    t->elementary = elementary;
    t->length = total;
    // Counts the terminating zero as well.
    t->namelen = (uint32_t)(nl - (char *)(el + count)) + 1;
    *rudi = id;
    return 0;
}

// ---- the type index ----

uint32_t hash_fast_w(const char *text)
{
    uint32_t h = 0;
    // Reading the bytes as unsigned gives the same hash whether or not char is signed. "A" hashes
    // to 65 * 15 = 975, an empty text to 0.
    for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++) {
        h = ((h << 5) ^ (h >> 1)) ^ (uint32_t)(*p * 15u);
        // Folds the top seven bits into the low ones, so that early characters still count after
        // further shifts push them out.
        if ((h & 0xFE000000u) != 0)
            h ^= h >> 25;
    }
    return h;
}

// The index entry is the record pointer itself, and the whole record serves as the key.
static const void *RfcTIndexItemKey(uintptr_t, uintptr_t entry)
{
    return (const void *)entry;
}

// Hashes the names only. Layouts with equal names but other types or lengths share a hash value
// and are told apart by RfcTIndexKeyIsEqual, so records that compare equal also hash equal.
static uint32_t RfcTIndexKeyHash(const void *key)
{
    auto *t = (RFC_RTYPE *)key;
    return hash_fast_w(rtype_names(t));
}

// Compares everything that makes up the layout. The handle is left out, since a newly built record
// has none yet when it is looked up.
static int RfcTIndexKeyIsEqual(const void *k1, const void *k2)
{
    auto *a = (RFC_RTYPE *)k1;
    auto *b = (RFC_RTYPE *)k2;
    if (a->count != b->count || a->nested != b->nested || a->align != b->align || a->elementary != b->elementary ||
        a->length != b->length || strcmp(rtype_names(a), rtype_names(b)) != 0)
        return 0;
    const RFC_RTYPE_ELEM *ea = rtype_elems(a), *eb = rtype_elems(b);
    for (unsigned i = 0; i < a->count; i++) {
        if (rtype_abap(ea[i]) != rtype_abap(eb[i]) || ea[i].length != eb[i].length || ea[i].offset != eb[i].offset)
            return 0;
        if (rtype_abap(ea[i]) != ABAP_TYPE_STRUCT &&
            (rtype_decs(ea[i]) != rtype_decs(eb[i]) || rtype_olen(ea[i]) != rtype_olen(eb[i])))
            return 0;
        // Nested structures are equal only when they are the same installed one.
        if (rtype_abap(ea[i]) == ABAP_TYPE_STRUCT &&
            (ea[i].id.kind_index != eb[i].id.kind_index || ea[i].id.offset != eb[i].id.offset))
            return 0;
    }
    return 1;
}

// Relies on ab_rabax not returning; callers go on as if the allocation had succeeded.
[[noreturn]] static void no_memory(int line)
{
    ab_rx_var_fmt(1, "%p", (void *)types.ids);
    ab_rx_var_fmt(2, "%ld", (long)types.used);
    ab_rabax("RudiToTypeHandle", "RFCTYPE_NO_MEMORY", line, MODULE);
}

// Created on first use, and again on the first use after DeleteTypeIndex. Null means that it could
// not be created.
FastIndex *GetTypeIndex(void)
{
    if (types.index == nullptr &&
        FastIndexNew(0, RfcTIndexKeyIsEqual, RfcTIndexKeyHash, RfcTIndexItemKey, &types.index) != FI_OK)
        return nullptr;
    return types.index;
}

void DeleteTypeIndex(void)
{
    FastIndexDelete(types.index);
    types.index = nullptr;
}

int InsertInTypeIndex(FastIndex *index, RFC_RTYPE *record)
{
    switch (FastIndexInsert(index, (uintptr_t)record)) {
    case FI_OK: return 0;
    case FI_DUPLICATE: return 1;
    default: return -1;
    }
}

// Returns 1 with the record already known, or 0 after entering the new one. The id must name an
// installed structure, because hashing reads the record without a null check.
int GetTypeInTypeIndex(RudiId rudi, RFC_RTYPE **record)
{
    FastIndex *index = GetTypeIndex();
    if (index == nullptr)
        no_memory(__LINE__);
    RFC_RTYPE *t = rfc_rtype(rudi);
    uintptr_t found;
    if (FastIndexGet(index, t, &found) == FI_OK) {
        *record = (RFC_RTYPE *)found;
        return 1;
    }
    if (InsertInTypeIndex(index, t) < 0)
        no_memory(__LINE__);
    *record = t;
    return 0;
}

// Takes over the record behind the id, which must be newly installed and not yet registered. If an
// equal layout is known, the new record is freed and the id is dead for the caller, who goes on
// with the returned handle.
RFC_TYPE_HANDLE RudiToTypeHandle(RudiId rudi, int *isnew)
{
    RFC_RTYPE *found;
    if (GetTypeInTypeIndex(rudi, &found) == 1) {
        ab_RudiFree(rudi.kind_index, 0);
        if (isnew != nullptr)
            *isnew = 0;
        return found->handle;
    }
    if (types.used == types.capacity) {
        // The table grows 32, 64, 128 and so on. Handles are positions rather than addresses, so
        // they survive the move.
        uint32_t cap = types.capacity == 0 ? 32 : types.capacity * 2;
        auto *ids = (RudiId *)ab_resize(types.ids, 0, 0, MODULE, (size_t)cap * sizeof(RudiId), 0);
        if (ids == nullptr)
            no_memory(__LINE__);
        types.ids = ids;
        types.capacity = cap;
    }
    types.ids[types.used] = rudi;
    RFC_TYPE_HANDLE h = types.used + RFC_TYPE_HANDLE_FIRST;
    types.used++;
    // On this path found is the record just entered in the index. Storing the handle in it lets a
    // later duplicate get the same one.
    found->handle = h;
    types.total += found->size;
    if (isnew != nullptr)
        *isnew = 1;
    return h;
}

RudiId TypeHandleToRudi(RFC_TYPE_HANDLE handle)
{
    // The lower bound must be tested before the subtraction, which is unsigned and would wrap for
    // smaller handles.
    if (types.ids == nullptr || handle < RFC_TYPE_HANDLE_FIRST || handle - RFC_TYPE_HANDLE_FIRST >= types.used) {
        ab_rx_var_fmt(1, "%ld", (long)handle);
        ab_rx_var_fmt(2, "%ld", (long)RFC_TYPE_HANDLE_FIRST);
        ab_rx_var_fmt(3, "%ld", (long)types.used + RFC_TYPE_HANDLE_FIRST);
        ab_rabax("TypeHandleToRudi", "RFCTYPE_UNKNOWN_HANDLE", __LINE__, MODULE);
    }
    return types.ids[handle - RFC_TYPE_HANDLE_FIRST];
}

// Values up to 30 are plain type codes. Whether a higher one was really issued is checked only in
// TypeHandleToRudi.
int TypeHandleIsRudi(RFC_TYPE_HANDLE handle)
{
    return handle > 30 ? 1 : 0;
}

// Returns 1 for a structure and 0 for a scalar. A scalar gets the id for length 0, which is why
// the installer works out its own id from the real length.
int ab_TypeHandleScan(RFC_TYPE_HANDLE handle, unsigned *rfctype, RudiId *rudi)
{
    if (TypeHandleIsRudi(handle)) {
        *rfctype = RFCTYPE_STRUCTURE;
        *rudi = TypeHandleToRudi(handle);
        return 1;
    }
    *rfctype = handle;
    *rudi = RfcToXtypScalar(handle, 0, 0);
    return 0;
}

void RfcTypesIndexStatistics(unsigned *count, unsigned *zero, double stats[6])
{
    *count = types.used;
    *zero = 0;
    for (int i = 0; i < 6; i++)
        stats[i] = 0;
    // Reads the index directly instead of through GetTypeIndex, so asking for statistics does not
    // create one; the figures then stay 0.
    if (types.index != nullptr)
        FastIndexStatistics(types.index, &stats[0], &stats[1], &stats[2], &stats[3], &stats[4], &stats[5]);
}

// Nothing to prepare: the static state starts as zeros, and the table and index are created on
// first use.
void rfctypesInit(void)
{
}

void rfctypesTerminate(void)
{
    if (ab_RfcIsTrace(0)) {
        ab_rfctrc("Number of known structure: %d\n", (int)types.used);
        ab_rfctrc("Total size needed by the structure directory: %d\n", (int)types.total);
    }
    // Goes backwards because a nested structure is registered before the one that contains it, so
    // the outer record is freed first.
    for (uint32_t i = types.used; i > 0; i--)
        ab_RudiFree(types.ids[i - 1].kind_index, 0);
    if (types.ids != nullptr)
        ab_storfree(types.ids, RSTG_FREE_ONE);
    types.ids = nullptr;
    // Numbering starts again from RFC_TYPE_HANDLE_FIRST, so handles kept from before must not be
    // used any more.
    types.capacity = types.used = 0;
    types.total = 0;
    DeleteTypeIndex();
}

// ---- varints ----

unsigned char *RfcPutVarint(unsigned char *buffer, unsigned value)
{
    // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC
    // 02. The buffer needs room for up to 5 bytes.
    while (value >= 0x80) {
        *buffer++ = (unsigned char)(value | 0x80);
        value >>= 7;
    }
    *buffer++ = (unsigned char)value;
    return buffer;
}

void putVarintToBuffer(unsigned value, unsigned char *buffer, unsigned *count)
{
    *count = (unsigned)(RfcPutVarint(buffer, value) - buffer);
}

// Takes no buffer length, so the caller must make sure that the varint ends within the buffer or
// that 5 bytes can be read. The result code is dropped.
const unsigned char *RfcGetVarint(const unsigned char *buffer, unsigned *value)
{
    unsigned n = 5;
    getVarintFromBuffer(buffer, &n, value);
    return buffer + n;
}

// On entry count holds the bytes available, on return the bytes used. If the input ends early the
// result is 1, with value 0 and count equal to what was there.
int getVarintFromBuffer(const unsigned char *buffer, unsigned *count, unsigned *value)
{
    unsigned avail = *count, v = 0;
    *value = 0;
    for (unsigned i = 0; i < 5; i++) {
        if (i >= avail) {
            *count = i;
            return 1;
        }
        unsigned char b = buffer[i];
        // The fifth byte is shifted by 28, so only its low four bits fit into the value.
        v |= (unsigned)(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            *value = v;
            *count = i + 1;
            return 0;
        }
    }
    *count = 5;
    *value = v;
    // Five bytes that all ask for another one count as an error, though value and count are filled
    // in.
    return 1;
}

// ---- ticket digest ----

int ab_MakeTicket(const RFC_TICKET_FIELD fields[8], const void *fingerprint, unsigned fplen, unsigned char *ticket)
{
    // The 4 is for the zero bytes that close the hashed input. They also keep the buffer from
    // being empty when no field has data.
    size_t total = 4 + (fingerprint != nullptr ? fplen : 0);
    for (int i = 0; i < 8; i++)
        total += fields[i].data != nullptr ? fields[i].length : 0;
    auto *buf = (unsigned char *)ab_resize(nullptr, 0, 0, MODULE, total, 0);
    if (buf == nullptr)
        return 1;
    size_t n = 0;
    // Order matters: the fields go in by index, then the fingerprint, then the zeros, and any
    // other order gives another digest.
    for (int i = 0; i < 8; i++)
        if (fields[i].data != nullptr && fields[i].length > 0) {
            memcpy(buf + n, fields[i].data, fields[i].length);
            n += fields[i].length;
        }
    if (fingerprint != nullptr && fplen > 0) {
        memcpy(buf + n, fingerprint, fplen);
        n += fplen;
    }
    memset(buf + n, 0, 4);
    n += 4;
    uint32_t d[5];
    int rc = ab_sha(buf, (uint32_t)n, d, 0);
    // Freed before the result is looked at, so that the error path releases the buffer too.
    ab_storfree(buf, RSTG_FREE_ONE);
    if (rc != 0)
        return 1;
    // Writes the five words high byte first, whatever the byte order of the machine: 0x01020304
    // becomes 01 02 03 04. The ticket buffer must hold 20 bytes.
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++)
            ticket[4 * i + k] = (unsigned char)(d[i] >> (24 - 8 * k));
    return 0;
}
