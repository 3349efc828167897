// SNC frames: the 24-byte "SNCFRAME" header with its optional extension, the
// writer and the reader with their validity rules, the error frame, the
// session's output buffer and the ASCII conversion of texts carried in frames.
// Part of the sncxxall unit (its trace lines and error records name it).
#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "sncxxint.h"

// Builds and parses the frames that two session peers exchange and turns names and texts into
// printable ASCII on the way. SncPMakeFrame gets room from SncPAllocBuffer and writes header,
// extension, token and data in that order; SncPUnFrame takes received bytes apart again and
// returns pointers into them instead of copies. Both apply the presence table through
// SncPCheckFrame, so writer and reader agree on what a known frame type may carry. The error-frame
// pair passes a result code and names in the extension fields. An SNC_BUFFER keeps its block from
// one frame to the next until SncPFreeBuffer releases it.
static const unsigned char snc_eyecatcher[8] = {'S', 'N', 'C', 'F', 'R', 'A', 'M', 'E'};

// Presence of token and data per frame type: 0 absent, 1 present, 2 either.
static const unsigned char snc_frame_rules[14][2] = {
    {0, 1},  // REVERSE_REQ
    {0, 0},  // INIT_REQ
    {1, 2},  // INIT
    {0, 0},  // INIT_ACK
    {1, 2},  // ACCEPT
    {0, 0},  // ACCEPT_ACK
    {0, 2},  // ACCEPT_FAILED
    {0, 1},  // DATA_OPEN
    {1, 1},  // DATA_MIC
    {1, 0},  // DATA_WRAP
    {0, 0},  // SHUTDOWN
    {0, 1},  // SHUTDOWN_MSG
    {0, 0},  // REJECTED
    {0, 2},  // ERROR
};

// Rules 0 and 1 compare two truth values: rule 1 with length 0 gives true == false and fails, rule
// 0 with length 0 gives false == false and passes.
static bool snc_rule_ok(unsigned rule, size_t len) { return rule == 2 || (rule == 1) == (len != 0); }

bool SncPCheckFrame(unsigned type, size_t token_len, size_t data_len)
{
    // Bounds the row index of the table. SncPUnFrame tests the type before it calls, so an unknown
    // type is not an invalid frame there; SncPMakeFrame relies on this test to refuse one.
    if (type > FR_ERROR)
        return false;
    return snc_rule_ok(snc_frame_rules[type][0], token_len) && snc_rule_ok(snc_frame_rules[type][1], data_len);
}

// The high byte goes first, whatever the byte order of the host. Bits above the lower 16 are
// dropped silently, so SncPMakeFrame checks or masks its values beforehand.
static void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
static void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
static unsigned get16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
static uint32_t get32(const unsigned char *p)
{
    // The casts come before the shifts: a byte of 0x80 or more, promoted to a signed int, would
    // not fit after a shift by 24.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// ---- output buffer ----

static size_t snc_reserve(void) { return (size_t)snc_max_wrap_overhead + SNC_FRAME_RESERVE_BASE; }

// Makes room for n bytes plus the reserve. A block that is large enough stays as it is, including
// its used count, even when keep is false; the caller sets used itself.
int SncPAllocBuffer(SNC_BUFFER *buf, size_t n, bool keep)
{
    size_t r = snc_reserve();
    // Keeps the sums below from wrapping around.
    if (n > ((size_t)1 << 40))
        return SNCERR_NO_RESOURCE;
    if (buf->data != nullptr && n + r <= buf->alloc)
        return 0;
    // Sizes are 2048 * k - 40 so that a block with the allocator's own
    // bookkeeping fills whole 2 KB pages.
    size_t k = (n + r + 40 + 2047) / 2048;
    // With n + r = 2008 k is 1 and the block has exactly 2008 bytes; with 2009 k becomes 2 and the
    // block has 4056. The size is therefore at least n + r, and usable at least n.
    size_t size = 2048 * k - 40;
    unsigned char *p = (unsigned char *)SncPXAlloc(size, false);
    // The old block is still untouched here, so a failed allocation leaves the buffer and its
    // content valid.
    if (p == nullptr)
        return SNCERR_NO_RESOURCE;
    size_t used = 0;
    if (keep && buf->data != nullptr && buf->used > 0) {
        used = buf->used < size ? buf->used : size;
        memcpy(p, buf->data, used);
    }
    free(buf->data);
    buf->data = p;
    buf->alloc = size;
    buf->usable = size - r;
    buf->used = used;
    return 0;
}

void SncPFreeBuffer(SNC_BUFFER *buf)
{
    if (buf == nullptr)
        return;
    // Pointer and counts are cleared along with the block, so a second call does no harm and
    // SncPAllocBuffer can fill the same structure again.
    free(buf->data);
    buf->data = nullptr;
    buf->alloc = buf->usable = buf->used = 0;
}

// ---- texts in frames ----

static unsigned char snc_net_to_local[256];
// Zero marks a code without a counterpart. The entry for 'A' is nonzero once the tables are
// filled, and the converters use it to see whether SncPInitCharTable has run.
static unsigned char snc_local_to_net[256];

void SncPInitCharTable(void)
{
    // Both sides are ASCII; only the printable characters pass unchanged.
    for (unsigned c = 0; c < 256; c++) {
        snc_local_to_net[c] = c >= 0x20 && c <= 0x7e ? (unsigned char)c : 0;
        snc_net_to_local[c] = c >= 0x20 && c <= 0x7e ? (unsigned char)c : 0;
    }
}

// Returns the number of characters written without the closing NUL; longer text is cut. With size
// 4, "abcdef" becomes "abc" and the result is 3.
size_t SncPStringToNet(const char *local, size_t local_len, char *net, size_t size)
{
    if (net == nullptr || size == 0)
        return 0;
    if (snc_local_to_net[(unsigned char)'A'] == 0)
        SncPInitCharTable();
    // A length of 0 means that the text is NUL-terminated. Any other length is an upper bound,
    // which suits fixed-size fields that may be filled to the last byte.
    size_t len = local == nullptr ? 0 : local_len != 0 ? strnlen(local, local_len) : strlen(local);
    size_t n = 0;
    unsigned bad = 0;
    for (; n < len && n + 1 < size; n++) {
        unsigned char c = (unsigned char)local[n];
        unsigned char t = snc_local_to_net[c];
        if (t == 0) {
            bad = c;
            t = '?';
        }
        net[n] = (char)t;
    }
    // Terminates the text and clears the rest of the target, so no stale bytes remain; the trace
    // below also needs the NUL.
    memset(net + n, 0, size - n);
    if (bad != 0)
        SncPDevTrace(2, "%s(): unrecognized char code %u in \"local\" string:\n    \"%.300s\"\n", "SncPStringToNet",
                     bad, net);
    return n;
}

// The input needs no NUL; net_len bounds it and a NUL ends it early. The bytes 41 C4 42 0A 43 give
// "A?B" and 3: C4 is replaced, 0A ends the text.
size_t SncPNetToString(const unsigned char *net, size_t net_len, char *local, size_t size)
{
    if (local == nullptr || size == 0)
        return 0;
    if (snc_net_to_local[(unsigned char)'A'] == 0)
        SncPInitCharTable();
    size_t n = 0;
    unsigned bad = 0;
    for (size_t i = 0; net != nullptr && i < net_len && n + 1 < size; i++) {
        unsigned char c = net[i];
        if (c == 0)
            break;
        unsigned char t = snc_net_to_local[c];
        if (t == 0) {
            bad = c;
            if (c < 0x80)
                break;  // a control character ends the text
            t = '?';
        }
        local[n++] = (char)t;
    }
    memset(local + n, 0, size - n);
    if (bad != 0)
        SncPDevTrace(2, "%s(): unrecognized char code %u in \"network\" string:\n    \"%.300s\"\n",
                     "SncPNetToString", bad, local);
    return n;
}

// Allocating forms: at most SNC_STRING_MAX characters, NUL-terminated; null
// without memory. The caller frees the result.
char *SncPExternalizeString(const char *local)
{
    char *net = (char *)SncPXAlloc(SNC_STRING_MAX + 1, false);
    if (net != nullptr)
        SncPStringToNet(local, 0, net, SNC_STRING_MAX + 1);
    return net;
}

char *SncPLocalizeString(const unsigned char *net, size_t net_len)
{
    // Null or empty input still yields an allocated empty string, so a null result means lack of
    // memory and nothing else.
    char *local = (char *)SncPXAlloc(SNC_STRING_MAX + 1, false);
    if (local != nullptr)
        SncPNetToString(net, net_len, local, SNC_STRING_MAX + 1);
    return local;
}

// ---- writer ----

int SncPMakeFrame(SNC_HDL s, const void *token, size_t token_len, const void *data, size_t data_len,
                  unsigned type, unsigned flags, const SNC_EXT_FIELD *ext, SNC_BUFFER *out)
{
    // Token, data and extension fields must not lie in out: its block may be replaced, and the
    // header is written over its start before they are copied.
    uint32_t mask = 0;
    size_t e = 0;
    if (ext != nullptr) {
        for (unsigned i = 0; i < SNC_FRAME_EXT_FIELDS; i++) {
            // The pointer decides whether a field is present. One with a pointer and length 0 is
            // sent as an empty field.
            if (ext[i].ptr == nullptr)
                continue;
            if (ext[i].len > 0xffff)
                return SNCERR_INTERNAL;
            // Bit i announces field i, which costs two length bytes plus its content; the mask
            // itself adds four. Fields 0 with 20 bytes and 3 with 2 bytes give mask 9, e = 22 + 4
            // + 4 = 30 and a header length of 54.
            mask |= 1u << i;
            e += 2 + ext[i].len;
        }
        if (mask != 0)
            e += 4;
    }
    // A length without a pointer counts as absent, so the presence check and the copies below
    // agree.
    if (token == nullptr)
        token_len = 0;
    if (data == nullptr)
        data_len = 0;
    if (!SncPCheckFrame(type, token_len, data_len) || SNC_FRAME_HDR_LEN + e > 0xffff || token_len > 0xffffffffu ||
        data_len > 0xffffffffu)
        return SNCERR_INTERNAL;
    // Session flags travel with each frame. That is how a refresh mark set in the session reaches
    // frames whose caller passes flags 0.
    flags |= s->flags;
    // Minimum, maximum and use take two bits each from bit 1 upwards: 1, 3 and 3 give 2 + 24 + 96
    // = 0x7a.
    if (type == FR_INIT_REQ || type == FR_INIT || type == FR_ACCEPT)
        flags |= (s->qop_min & 3u) << 1 | (s->qop_max & 3u) << 3 | (s->qop_use & 3u) << 5;
    flags &= 0xffffu;
    // The fixed header is not part of the requested size; it has to fit into the reserve that
    // SncPAllocBuffer adds.
    int rc = SncPAllocBuffer(out, e + token_len + data_len, false);
    if (rc != 0)
        return rc;
    unsigned char *p = out->data;
    size_t h = SNC_FRAME_HDR_LEN + e;
    memcpy(p, snc_eyecatcher, sizeof snc_eyecatcher);
    p[8] = (unsigned char)type;
    p[9] = SNC_FRAME_VERSION;
    put16(p + 10, (unsigned)h);
    put32(p + 12, (uint32_t)token_len);
    put32(p + 16, (uint32_t)data_len);
    put16(p + 20, s->mech & 0xffffu);
    put16(p + 22, flags);
    size_t pos = SNC_FRAME_HDR_LEN;
    if (mask != 0) {
        put32(p + pos, mask);
        pos += 4;
        // Fields follow in ascending order without an index of their own; the reader assigns them
        // by walking the mask bits in the same order.
        for (unsigned i = 0; i < SNC_FRAME_EXT_FIELDS; i++) {
            if (ext[i].ptr == nullptr)
                continue;
            put16(p + pos, ext[i].len);
            pos += 2;
            if (ext[i].len > 0)
                memcpy(p + pos, ext[i].ptr, ext[i].len);
            pos += ext[i].len;
        }
        SncPDevTrace(3, "      MakeFrame: (ext_flags = 0x%08lx, ext_len = %u)\n", (unsigned long)mask, (unsigned)e);
    }
    if (token_len > 0)
        memcpy(p + pos, token, token_len);
    pos += token_len;
    if (data_len > 0)
        memcpy(p + pos, data, data_len);
    pos += data_len;
    out->used = pos;
    s->frames_out++;
    SncPDevTrace(3, "      MakeFrame: (len=%d, token=%d, data=%d, flags=0x%04x) FR_%s >>\n", (int)pos, (int)token_len,
                 (int)data_len, flags, SncIFrameName(type));
    return 0;
}

// ---- reader ----

int SncPUnFrame(SNC_HDL s, const void *input, size_t length, SNC_FRAME *f)
{
    // Whatever the frame does not carry stays null or zero. The pointers set later refer to the
    // input, which must outlive the use of f.
    memset(f, 0, sizeof *f);
    const unsigned char *p = (const unsigned char *)input;
    if (p == nullptr || length < SNC_FRAME_HDR_LEN || memcmp(p, snc_eyecatcher, sizeof snc_eyecatcher) != 0)
        return SNCERR_INVALID_FRAME;
    f->type = p[8];
    f->version = p[9];
    f->hdr_len = get16(p + 10);
    f->token_len = get32(p + 12);
    f->data_len = get32(p + 16);
    f->mech = get16(p + 20);
    f->flags = get16(p + 22);
    // Added in 64 bits because the lengths come from the peer: 24 + 0xffffffff + 1 would wrap to
    // 24 in 32 bits and pass the comparison.
    uint64_t total = (uint64_t)f->hdr_len + f->token_len + f->data_len;
    if (total > length)
        return SNCERR_INVALID_FRAME;
    f->frame_len = (size_t)total;
    // Unknown types skip the presence rules and are returned as valid, so that SncPFrameIn can
    // step over them.
    if (f->type <= FR_ERROR && !SncPCheckFrame(f->type, f->token_len, f->data_len))
        return SNCERR_INVALID_FRAME;
    if (f->token_len > 0)
        f->token = p + f->hdr_len;
    if (f->data_len > 0)
        f->data = p + f->hdr_len + f->token_len;
    SncPDevTrace(3, "      UnFrame: (len=%d, token=%d, data=%d, flags=0x%04x) FR_%s <<\n", (int)f->frame_len,
                 (int)f->token_len, (int)f->data_len, f->flags, SncIFrameName(f->type));
    // The three values are taken together or not at all. If one is zero or use lies outside the
    // range, the fields stay 0, which the handshake code reads as nothing announced.
    unsigned qmin = (f->flags >> 1) & 3u, qmax = (f->flags >> 3) & 3u, quse = (f->flags >> 5) & 3u;
    if (qmin != 0 && qmax != 0 && quse != 0 && qmin <= quse && quse <= qmax) {
        f->qop_min = qmin;
        f->qop_max = qmax;
        f->qop_use = quse;
    }
    if (f->hdr_len > SNC_FRAME_HDR_LEN) {
        size_t e = f->hdr_len - SNC_FRAME_HDR_LEN;
        const unsigned char *x = p + SNC_FRAME_HDR_LEN;
        if (e < 4) {
            SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "  UnFrame: short header extension length\n");
            return SNCERR_INVALID_FRAME;
        }
        if (f->version <= 2) {
            SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "  UnFrame: ignoring header extensionsin Protocol V%u !\n",
                            f->version);
        } else {
            uint32_t mask = get32(x);
            size_t used = 4;
            for (unsigned i = 0; i < SNC_FRAME_EXT_FIELDS; i++) {
                if (!(mask & (1u << i)))
                    continue;
                // The two length bytes must lie inside the extension before they are read, and the
                // content is checked separately after that. With e = 30 and mask 9, used goes from
                // 4 to 26 and then to 30, which just fits.
                if (used + 2 > e) {
                    SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "  UnFrame: ext_header field too large (%u)\n",
                                    (unsigned)(used + 2));
                    return SNCERR_INVALID_FRAME;
                }
                unsigned len = get16(x + used);
                if (used + 2 + len > e) {
                    SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "  UnFrame: ext_header field too large (%u)\n", len);
                    return SNCERR_INVALID_FRAME;
                }
                f->ext[i].len = len;
                f->ext[i].ptr = x + used + 2;
                used += 2 + len;
            }
            f->ext_mask = mask & 0xffu;
            SncPDevTrace(3, "      UnFrame: (ext_flags= 0x%08lx, ext_len= %u)\n", (unsigned long)mask, (unsigned)e);
            // Bytes behind the known fields are tolerated, so a peer may append fields that this
            // reader does not know.
            if (used < e)
                SncPDevTrace(3, "UnFrame(): unparsed header ext. left (len=%u)--ignored.\n", (unsigned)(e - used));
        }
    }
    if (s != nullptr)
        s->frames_in++;
    return 0;
}

// ---- error frame ----

int SncPMakeErrorFrame(SNC_HDL s, int code, unsigned flags, SNC_BUFFER *out)
{
    // Other codes have no frame form here. The session state is left alone; the caller decides how
    // the session goes on.
    if (code != SNCERR_WRONG_TARGET)
        return SNCERR_INTERNAL;
    SNC_EXT_FIELD ext[SNC_FRAME_EXT_FIELDS] = {};
    if (s->myname.exp != nullptr) {
        ext[0].ptr = s->myname.exp;
        ext[0].len = s->myname.exp_len;
    }
    char name[SNC_STRING_MAX + 1];
    size_t n = SncPStringToNet(s->myname.pr_name, sizeof s->myname.pr_name, name, sizeof name);
    if (n > 0) {
        ext[2].ptr = name;
        ext[2].len = (unsigned)n;
    }
    // The code travels as a positive 16-bit number and SncPReceiveErrorFrame negates it again.
    // Local arrays may serve as fields because SncPMakeFrame copies them before it returns.
    unsigned char rc[2];
    put16(rc, (unsigned)-code);
    ext[3].ptr = rc;
    ext[3].len = 2;
    static const unsigned char zero = 0;
    return SncPMakeFrame(s, nullptr, 0, &zero, 1, FR_ERROR, flags, ext, out);
}

int SncPReceiveErrorFrame(SNC_HDL s, const SNC_FRAME *f)
{
    // The session ends before the content is looked at, so a malformed ERROR frame ends it too.
    // The result is negative in either case.
    s->state = SNC_STATE_ERROR;
    if (f->ext[3].ptr == nullptr || f->ext[3].len != 2) {
        SncPDevTraceErr(SNC_MOD_ALL, __LINE__, "%s(): Error code missing in ERROR-Frame!\n", "SncPReceiveErrorFrame");
        return -10;
    }
    int code = -(int)get16((const unsigned char *)f->ext[3].ptr);
    // A zero code would report the peer's failure as success.
    if (code == 0)
        code = -10;
    // Absent fields become empty strings; the null checks further down are for lack of memory.
    char *text = SncPLocalizeString((const unsigned char *)f->ext[4].ptr, f->ext[4].ptr != nullptr ? f->ext[4].len : 0);
    char *peer = SncPLocalizeString((const unsigned char *)f->ext[2].ptr, f->ext[2].ptr != nullptr ? f->ext[2].len : 0);
    if (code == SNCERR_WRONG_TARGET) {
        // The name the acceptor reports stays in the error record: an ERROR
        // frame is not authenticated and never becomes the peer name.
        SncPErrFunc(s, nullptr, code, "SncPReceiveErrorFrame", "", 0, 0, text != nullptr ? text : "", "answer from",
                    peer != nullptr ? peer : "", 0, SNC_MOD_ALL, __LINE__,
                    SNC_EO_TRACE | SNC_EO_TEXT | SNC_EO_ERRINFO);
    } else {
        SncPDevTrace(3, "%s(): Unexpected Error %d from remote\n", "SncPReceiveErrorFrame", code);
    }
    free(text);
    free(peer);
    return code;
}
