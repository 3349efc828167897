// Administration storage area: a small store of named integer entries (ten
// 32-bit integers), text entries (40 characters) and long texts (200
// characters, moved in pieces of at most 76 bytes), served to administration
// clients through opcode 21 (AdXStrg as an opcode function of the executor).
//
// Long-text pieces are bounds-checked: a piece never reaches beyond the 200
// characters of its entry nor beyond the 76 bytes a record carries.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "ad.h"
#include "dptrace.h"
#include "mstrc.h"

#define LC_PIECE 70  // pieces of a long text read out: 70, 70, 60

// The only storage area, null until init_area has built it completely; after a failed build it
// stays null, so the next request tries again.
static AD_STRG *strg = nullptr;

// The request being answered; set by the first call for a request record.
static struct {
    int code;
    // Same as code for a single kind, but under AD_STRG_READALL read_all steps it from
    // AD_STRG_READALL_I up to AD_STRG_READALL_LC.
    int kind;
    // Slot where read_all resumes its search; it starts at the index given in request byte 2 and
    // must outlive the single call.
    int idx;
    // Offset of the next long-text piece: 0, 70 or 140, and back to 0 once an entry has been read
    // to its end.
    int lcOff;
    int lcLen;
    int recs;
    // Record limit from request byte 3, where 0 means no limit of the client's own; read_all
    // applies it to long texts only.
    int maxRecs;
} rq;

// Returns the live area, not a copy, or null as long as no request has built it.
AD_STRG *AdStrgArea(void) { return strg; }

// Also takes a partly built area: calloc left the missing array pointers null, and free ignores
// null.
static void free_area(AD_STRG *a)
{
    if (a == nullptr)
        return;
    free(a->ints);
    free(a->texts);
    free(a->ltexts);
    free(a);
}

// Builds the area on the first request. calloc zeroes the names, and a zero first byte is what
// marks a slot as free, so a new area is empty without further work.
static int init_area(void)
{
    MsTrc(2, "AdXStrg: Initialize storage area\n");
    AD_STRG *a = (AD_STRG *)calloc(1, sizeof(AD_STRG));
    if (a != nullptr) {
        a->ints = (AD_STRG_INT *)calloc(AD_STRG_SLOTS, sizeof(AD_STRG_INT));
        a->texts = (AD_STRG_TEXT *)calloc(AD_STRG_SLOTS, sizeof(AD_STRG_TEXT));
        a->ltexts = (AD_STRG_LTEXT *)calloc(AD_STRG_SLOTS, sizeof(AD_STRG_LTEXT));
    }
    if (a == nullptr || a->ints == nullptr || a->texts == nullptr || a->ltexts == nullptr) {
        MsTrcErr("adxx.c", __LINE__, "AdXStrg: malloc failed");
        free_area(a);
        return AD_STRG_NOMEM;
    }
    a->version = 1;
    a->size = (int)sizeof(AD_STRG);
    a->namelen = AD_STRG_NAME_LN;
    a->intCap = a->textCap = a->ltextCap = AD_STRG_SLOTS;
    a->textLen = AD_STRG_TEXT_LN;
    a->ltextLen = AD_STRG_LTEXT_LN;
    // Published last, so no caller ever finds an area with a missing array or unset capacities.
    strg = a;
    return 0;
}

// ---- slots of the three kinds ----

// The name of slot i of a kind (1 integers, 2 texts, 3 long texts).
static char *slot_name(AD_STRG *a, int kind, int i)
{
    switch (kind) {
    case 1: return a->ints[i].name;
    case 2: return a->texts[i].name;
    default: return a->ltexts[i].name;
    }
}

// Hands out the address of the counter, so that recount can store through it while the searches
// only read it.
static int *used_of(AD_STRG *a, int kind) { return kind == 1 ? &a->intUsed : kind == 2 ? &a->textUsed : &a->ltextUsed; }

// The used count is one past the last occupied slot, not the number of entries: with slots 0, 1
// and 3 taken it is 4, and deleting slot 3 brings it down to 2. It must be refreshed after each
// change of a name, because find and next_used look no further.
static void recount(AD_STRG *a, int kind)
{
    int n = AD_STRG_SLOTS;
    while (n > 0 && slot_name(a, kind, n - 1)[0] == 0)
        n--;
    *used_of(a, kind) = n;
}

static int find(AD_STRG *a, int kind, const char *key)
{
    int used = *used_of(a, kind);
    for (int i = 0; i < used; i++) {
        const char *n = slot_name(a, kind, i);
        // Deleted entries leave holes below the used count, hence the test for a free slot. Names
        // are compared over their full width, so the key must be padded with blanks in the same
        // way as the stored name.
        if (n[0] != 0 && memcmp(n, key, AD_STRG_NAME_LN) == 0)
            return i;
    }
    return -1;
}

// Searches the whole capacity rather than the used part, so holes are refilled first and the area
// grows only when there are none.
static int free_slot(AD_STRG *a, int kind)
{
    for (int i = 0; i < AD_STRG_SLOTS; i++)
        if (slot_name(a, kind, i)[0] == 0)
            return i;
    return -1;
}

// Finds the entry of a name or makes a new one: its slot, or a result code.
static int entry_for_write(AD_STRG *a, int kind, const char *key, int create, bool *isNew)
{
    *isNew = false;
    int i = find(a, kind, key);
    // Result codes come back negated because 0 is a valid slot; the callers negate them again.
    // With create set an existing name is refused, while a plain write reuses its slot, or makes
    // the entry if there is none.
    if (i >= 0)
        return create ? -AD_STRG_EXISTS : i;
    i = free_slot(a, kind);
    if (i < 0)
        return -AD_STRG_NOSPACE;
    // The name occupies the slot at once, but find does not reach a slot beyond the old used count
    // until the caller has run recount.
    memcpy(slot_name(a, kind, i), key, AD_STRG_NAME_LN);
    *isNew = true;
    return i;
}

// Values travel in network byte order, four bytes each, so value 3 lies at bytes 12 to 15. memcpy
// is used because the target need not be aligned for an integer.
static void put_ints(unsigned char *out, const int *values)
{
    for (int k = 0; k < AD_STRG_INTS; k++) {
        uint32_t v = htonl((uint32_t)values[k]);
        memcpy(out + 4 * k, &v, 4);
    }
}

static void get_ints(int *values, const unsigned char *in)
{
    for (int k = 0; k < AD_STRG_INTS; k++) {
        uint32_t v;
        memcpy(&v, in + 4 * k, 4);
        values[k] = (int)ntohl(v);
    }
}

// ---- entry operations ----

static int WriteI(AD_STRG *a, const char *key, const unsigned char *req, int create)
{
    bool isNew;
    int i = entry_for_write(a, 1, key, create, &isNew);
    if (i < 0)
        return -i;
    // All ten values are replaced, so nothing of an earlier entry in a reused slot survives.
    get_ints(a->ints[i].values, req + 24);
    recount(a, 1);
    return 0;
}

static int WriteC(AD_STRG *a, const char *key, const unsigned char *req, int create)
{
    bool isNew;
    int i = entry_for_write(a, 2, key, create, &isNew);
    if (i < 0)
        return -i;
    memcpy(a->texts[i].text, req + 24, AD_STRG_TEXT_LN);
    recount(a, 2);
    return 0;
}

// Writes one range of a long text, with the offset in request byte 2 and the length in byte 3. The
// rest of an existing entry is kept, so a client can build up the text with several requests.
static int WriteLC(AD_STRG *a, const char *key, const unsigned char *req, int create)
{
    int off = req[2], len = req[3];
    // Tested before entry_for_write, so a refused range does not leave an empty new entry behind.
    // Offset 150 with length 60 would end at 210 and is refused; 140 with 60 ends exactly at 200
    // and passes.
    if (off + len > AD_STRG_LTEXT_LN)
        return AD_STRG_NOSPACE;
    // The whole range is blanked; a record carries at most 76 bytes of it.
    int carried = len > AD_STRG_VALUE_LN ? AD_STRG_VALUE_LN : len;
    bool isNew;
    int i = entry_for_write(a, 3, key, create, &isNew);
    if (i < 0)
        return -i;
    // Deleting clears only the name, so a reused slot still holds the old text and has to be
    // blanked as a whole.
    if (isNew)
        memset(a->ltexts[i].text, ' ', AD_STRG_LTEXT_LN);
    // Blanking comes first, so that a range longer than the record can carry ends in blanks: for
    // length 100, 76 bytes are copied and the last 24 stay blank.
    memset(a->ltexts[i].text + off, ' ', (size_t)len);
    memcpy(a->ltexts[i].text + off, req + 24, (size_t)carried);
    recount(a, 3);
    return 0;
}

static void reply_int(unsigned char *reply, const AD_STRG_INT *e)
{
    memcpy(reply + 4, e->name, AD_STRG_NAME_LN);
    put_ints(reply + 24, e->values);
}

// Sends the name along, since a client reading by index does not know it. The 40 characters are
// followed by 36 blanks to fill the value field.
static void reply_text(unsigned char *reply, const AD_STRG_TEXT *e)
{
    memcpy(reply + 4, e->name, AD_STRG_NAME_LN);
    memset(reply + 24, ' ', AD_STRG_VALUE_LN);
    memcpy(reply + 24, e->text, AD_STRG_TEXT_LN);
}

// One piece of a long text: at most 76 bytes, never beyond the entry.
static void reply_piece(unsigned char *reply, const AD_STRG_LTEXT *e, int off, int len)
{
    if (off > AD_STRG_LTEXT_LN)
        off = AD_STRG_LTEXT_LN;
    // Works on the already limited offset, so the length cannot become negative: an offset of 200
    // leaves a length of 0.
    if (len > AD_STRG_LTEXT_LN - off)
        len = AD_STRG_LTEXT_LN - off;
    if (len > AD_STRG_VALUE_LN)
        len = AD_STRG_VALUE_LN;
    memcpy(reply + 4, e->name, AD_STRG_NAME_LN);
    // Tells the client where the piece belongs and how many of its bytes count; the remainder of
    // the value field is only blank padding.
    reply[2] = (unsigned char)off;
    reply[3] = (unsigned char)len;
    memset(reply + 24, ' ', AD_STRG_VALUE_LN);
    memcpy(reply + 24, e->text + off, (size_t)len);
}

// Offsets 0 and 70 give 70 characters, and offset 140 gives the remaining 60.
static int piece_len(int off) { return off == 2 * LC_PIECE ? AD_STRG_LTEXT_LN - 2 * LC_PIECE : LC_PIECE; }

static int ReadI(AD_STRG *a, const char *key, unsigned char *reply)
{
    int i = find(a, 1, key);
    if (i < 0)
        return AD_STRG_NOTFOUND;
    put_ints(reply + 24, a->ints[i].values);
    return 0;
}

static int ReadC(AD_STRG *a, const char *key, unsigned char *reply)
{
    int i = find(a, 2, key);
    if (i < 0)
        return AD_STRG_NOTFOUND;
    memset(reply + 24, ' ', AD_STRG_VALUE_LN);
    memcpy(reply + 24, a->texts[i].text, AD_STRG_TEXT_LN);
    return 0;
}

// Sends the piece at rq.lcOff but does not move the offset; AdXStrg does that after a successful
// read. The name is looked up again for each piece.
static int ReadLC(AD_STRG *a, const char *key, unsigned char *reply)
{
    int i = find(a, 3, key);
    if (i < 0)
        return AD_STRG_NOTFOUND;
    reply_piece(reply, &a->ltexts[i], rq.lcOff, piece_len(rq.lcOff));
    return 0;
}

// The next occupied slot from *idx of a kind: 0 with *idx at it, or 4.
static int next_used(AD_STRG *a, int kind, int *idx)
{
    int used = *used_of(a, kind);
    for (int i = *idx; i < used; i++)
        if (slot_name(a, kind, i)[0] != 0) {
            *idx = i;
            return 0;
        }
    return AD_STRG_NOTFOUND;
}

// Moves *idx on to the occupied slot it answered with, so the caller can continue after it; when
// nothing is left, neither *idx nor the reply changes.
static int ReadIdxI(AD_STRG *a, int *idx, unsigned char *reply)
{
    int rc = next_used(a, 1, idx);
    if (rc == 0)
        reply_int(reply, &a->ints[*idx]);
    return rc;
}

static int ReadIdxC(AD_STRG *a, int *idx, unsigned char *reply)
{
    int rc = next_used(a, 2, idx);
    if (rc == 0)
        reply_text(reply, &a->texts[*idx]);
    return rc;
}

static int ReadIdxLC(AD_STRG *a, int *idx, unsigned char *reply)
{
    int rc = next_used(a, 3, idx);
    if (rc == 0)
        reply_piece(reply, &a->ltexts[*idx], rq.lcOff, piece_len(rq.lcOff));
    return rc;
}

static int del(AD_STRG *a, int kind, const char *key)
{
    int i = find(a, kind, key);
    if (i < 0)
        return AD_STRG_NOTFOUND;
    // Only the name is cleared, which is enough to free the slot. The other entries keep their
    // slot numbers, so indexes held by clients stay valid.
    memset(slot_name(a, kind, i), 0, AD_STRG_NAME_LN);
    recount(a, kind);
    return 0;
}

static int DelI(AD_STRG *a, const char *key) { return del(a, 1, key); }
static int DelC(AD_STRG *a, const char *key) { return del(a, 2, key); }
static int DelLC(AD_STRG *a, const char *key) { return del(a, 3, key); }

// ---- the opcode function ----

static int read_all(unsigned char *reply, unsigned char *mode)
{
    for (;;) {
        int kind = rq.kind - 10;  // 1 integers, 2 texts, 3 long texts
        if (rq.idx < 0 || rq.idx >= AD_STRG_SLOTS)
            return AD_STRG_INDEX;
        reply[0] = (unsigned char)rq.kind;
        int idx = rq.idx;
        int rc = kind == 1 ? ReadIdxI(strg, &idx, reply) : kind == 2 ? ReadIdxC(strg, &idx, reply)
                                                                      : ReadIdxLC(strg, &idx, reply);
        if (rc == 0) {
            rq.recs++;
            // Integers and texts fit in one record. AD_MORE is set without looking ahead, so the
            // end shows only in a later record that carries a result code other than 0.
            if (kind != 3) {
                rq.idx = idx + 1;
                *mode = AD_MORE;
                return 0;
            }
            // The piece at offset 140 completes the entry, so reading goes on with the next slot;
            // otherwise the same slot is kept for its next piece.
            if (rq.lcOff == 2 * LC_PIECE) {
                rq.lcOff = 0;
                rq.idx = idx + 1;
            } else {
                rq.lcOff += LC_PIECE;
                rq.idx = idx;
            }
            // Stops at the client's limit or after 90 records, whichever comes first. rq.recs also
            // counts the integer and text records sent earlier in the same request.
            bool limit = (rq.maxRecs != 0 && rq.recs >= rq.maxRecs) || rq.recs >= 90;
            // Looks ahead only between entries, so the last long text ends with AD_LAST on its own
            // final piece; a successful look also moves rq.idx over any holes.
            bool done = rq.lcOff == 0 && next_used(strg, 3, &rq.idx) != 0;
            *mode = limit || done ? AD_LAST : AD_MORE;
            return 0;
        }
        // Only the request for all kinds moves on, and each kind starts again at slot 0, whatever
        // index the client gave for the first.
        if (rq.code == AD_STRG_READALL && rq.kind < AD_STRG_READALL_LC) {
            rq.kind++;
            rq.idx = 0;
            continue;
        }
        return rc;
    }
}

// Used for the trace only; null means that no name line is written.
static const char *code_name(int code)
{
    switch (code) {
    case AD_STRG_READALL_I: return "READALL_I";
    case AD_STRG_READALL_C: return "READALL_C";
    case AD_STRG_READALL_LC: return "READALL_LC";
    case AD_STRG_READ_I: return "READ_I";
    case AD_STRG_READ_C: return "READ_C";
    case AD_STRG_READ_LC: return "READ_LC";
    case AD_STRG_WRITE_I: return "WRITE_I";
    case AD_STRG_WRITE_C: return "WRITE_C";
    case AD_STRG_WRITE_LC: return "WRITE_LC";
    case AD_STRG_DEL_I: return "DEL_I";
    case AD_STRG_DEL_C: return "DEL_C";
    case AD_STRG_DEL_LC: return "DEL_LC";
    case AD_STRG_CREATE_I: return "CREATE_I";
    case AD_STRG_CREATE_C: return "CREATE_C";
    case AD_STRG_CREATE_LC: return "CREATE_LC";
    default: return nullptr;
    }
}

// Answers one record per call. The executor calls again with the same request as long as *mode
// comes back as AD_MORE, and the progress in between lives in rq, so two requests must not be
// interleaved.
int AdXStrg(const unsigned char *request, unsigned char *reply, unsigned char *mode)
{
    int result = AD_STRG_UNKNOWN;
    // Later calls for the same request skip this block; reading the request again would reset the
    // offset and index and send the first record over and over.
    if (*mode == AD_FIRST) {
        rq.code = request[0];
        rq.kind = rq.code == AD_STRG_READALL ? AD_STRG_READALL_I : rq.code;
        rq.idx = request[2];
        rq.lcOff = 0;
        rq.lcLen = 0;
        rq.recs = 0;
        rq.maxRecs = request[3];
    }
    MsTrc(2, "AdXStrg: Request");
    MsTrc(2, "  Type %d", rq.code);
    MsTrc(2, "  Idx %d", rq.idx);
    MsTrc(2, "  Offset %d", rq.lcOff);
    MsTrc(2, "  Len %d", rq.lcLen);
    MsTrc(2, "  RecNr %d\n", rq.recs);
    if (strg == nullptr && init_area() != 0) {
        *mode = AD_LAST;
        return AD_STRG_NOMEM;
    }
    *mode = AD_LAST;
    if (rq.code == AD_STRG_DUMP)
        return DumpStrg();
    // The reply starts as a copy of the request, so the code and name are already in place and the
    // direct reads need to fill in only the value.
    memcpy(reply, request, AD_DATA_LN);
    const char *name = code_name(rq.code);
    if (name != nullptr)
        MsTrc(2, "AdXStrg: %s\n", name);
    if (rq.code >= AD_STRG_READALL && rq.code <= AD_STRG_READALL_LC)
        return read_all(reply, mode);

    char key[AD_STRG_NAME_LN];
    memset(key, ' ', sizeof key);
    int nlen = request[1];
    // A length of 0 or one beyond the field means the whole name field; a shorter name keeps the
    // blanks set above as its padding.
    if (nlen == 0 || nlen > AD_STRG_NAME_LN)
        nlen = AD_STRG_NAME_LN;
    memcpy(key, request + 4, (size_t)nlen);
    switch (rq.code) {
    case AD_STRG_READ_I: result = ReadI(strg, key, reply); break;
    case AD_STRG_READ_C: result = ReadC(strg, key, reply); break;
    case AD_STRG_READ_LC:
        result = ReadLC(strg, key, reply);
        if (result == 0) {
            // Three calls read a long text: offsets 0 and 70 ask for another call, and the piece
            // at 140 leaves *mode at AD_LAST.
            if (rq.lcOff < 2 * LC_PIECE) {
                rq.lcOff += LC_PIECE;
                *mode = AD_MORE;
            } else {
                rq.lcOff = 0;
            }
        }
        break;
    case AD_STRG_WRITE_I: result = WriteI(strg, key, request, 0); break;
    case AD_STRG_WRITE_C: result = WriteC(strg, key, request, 0); break;
    case AD_STRG_WRITE_LC: result = WriteLC(strg, key, request, 0); break;
    case AD_STRG_CREATE_I: result = WriteI(strg, key, request, 1); break;
    case AD_STRG_CREATE_C: result = WriteC(strg, key, request, 1); break;
    case AD_STRG_CREATE_LC: result = WriteLC(strg, key, request, 1); break;
    case AD_STRG_DEL_I: result = DelI(strg, key); break;
    case AD_STRG_DEL_C: result = DelC(strg, key); break;
    case AD_STRG_DEL_LC: result = DelLC(strg, key); break;
    default: result = AD_STRG_UNKNOWN; break;
    }
    MsTrc(2, "AdXStrg: Name: %.*s\n", AD_STRG_NAME_LN, key);
    return result;
}

// Can also be called directly, before any request has built the area. Names and texts have no
// terminating zero, so they are printed with explicit widths.
int DumpStrg(void)
{
    int saved = ct_level;
    // Lifts a lower trace level to 2 for the dump and restores it at the end; a level of 3 or more
    // is left as it is.
    if (ct_level < 2)
        ct_level = 2;
    DpLock();
    if (strg == nullptr) {
        DpTrc(tf, "Adm Strg Area not initialized\n");
    } else {
        DpTrc(tf, "-----------  Adm Storage Area  -----------\n");
        DpTrc(tf, "------------------------------------------\n");
        for (int i = 0; i < strg->intUsed; i++)
            if (strg->ints[i].name[0] != 0)
                DpTrc(tf, "%4d %.*s %d\n", i, AD_STRG_NAME_LN, strg->ints[i].name, strg->ints[i].values[0]);
        for (int i = 0; i < strg->textUsed; i++)
            if (strg->texts[i].name[0] != 0)
                DpTrc(tf, "%4d %.*s %.*s\n", i, AD_STRG_NAME_LN, strg->texts[i].name, AD_STRG_TEXT_LN,
                      strg->texts[i].text);
        for (int i = 0; i < strg->ltextUsed; i++)
            if (strg->ltexts[i].name[0] != 0)
                DpTrc(tf, "%4d %.*s %.*s\n", i, AD_STRG_NAME_LN, strg->ltexts[i].name, AD_STRG_LTEXT_LN,
                      strg->ltexts[i].text);
    }
    DpUnlock();
    if (ct_level == 2)
        ct_level = saved;
    return 0;
}
