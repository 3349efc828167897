// LZH decompressor: an inflater for the LZH stream format that stops at any
// bit when the input runs out and at any byte when the output area is full,
// and goes on exactly there on the next call. Output collects in a 16 KB
// window that is handed to the caller whenever it fills and at the end.
#include <cstring>

#include "csstate.h"

namespace {

enum {
    ST_PREAMBLE,
    ST_BLOCK,
    ST_COUNTS,
    ST_CLENS,
    ST_LENS,
    ST_SYMBOLS,
    ST_COPY,
    ST_DONE,
};

const uint16_t cplens[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t cplext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t cpdist[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                             1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
const uint8_t cpdext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum { SYM_NEED = -1, SYM_INVALID = -2 };

// Builds a decoding table from code lengths. Over-subscribed, incomplete
// (unless the alphabet has a single code) and empty codes are refused.
int BuildHufTree(CsHufTab *h, const unsigned char *lens, int n)
{
    memset(h->count, 0, sizeof(h->count));
    for (int i = 0; i < n; i++) h->count[lens[i]]++;
    if (h->count[0] == n)
        return CS_E_BAD_HUF_TREE;
    int left = 1;
    for (int len = 1; len <= LZH_MAX_BITS; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return CS_E_BAD_HUF_TREE;
    }
    if (left > 0 && n - h->count[0] != 1)
        return CS_E_BAD_HUF_TREE;
    uint16_t offs[LZH_MAX_BITS + 2];
    offs[1] = 0;
    for (int len = 1; len <= LZH_MAX_BITS; len++) offs[len + 1] = uint16_t(offs[len] + h->count[len]);
    for (int i = 0; i < n; i++)
        if (lens[i] != 0)
            h->symbol[offs[lens[i]]++] = uint16_t(i);
    h->count[0] = 0;
    memset(h->fast, 0, sizeof(h->fast));
    unsigned code = 0;
    int k = 0;
    for (int len = 1; len <= LZH_MAX_BITS; len++) {
        for (int i = 0; i < h->count[len]; i++, code++) {
            int sym = h->symbol[k++];
            if (len > LZH_FASTBITS)
                continue;
            unsigned rev = 0;
            for (int b = 0; b < len; b++) rev |= ((code >> b) & 1) << (len - 1 - b);
            for (unsigned j = rev; j < (1u << LZH_FASTBITS); j += 1u << len)
                h->fast[j] = uint32_t(sym) | uint32_t(len) << 16;
        }
        code <<= 1;
    }
    return 0;
}

// Decodes one symbol from the bits in hand without taking them: the symbol,
// SYM_NEED when more bits are needed, or SYM_INVALID.
inline int PeekSym(const CsHufTab *h, uint64_t bb, int bk, int *len)
{
    uint32_t e = h->fast[bb & ((1u << LZH_FASTBITS) - 1)];
    if (e != 0) {
        int l = int(e >> 16);
        if (l > bk)
            return SYM_NEED;
        *len = l;
        return int(e & 0xFFFF);
    }
    int code = 0, first = 0, index = 0;
    for (int l = 1; l <= LZH_MAX_BITS; l++) {
        if (l > bk)
            return SYM_NEED;
        code |= int((bb >> (l - 1)) & 1);
        int count = h->count[l];
        if (code < first + count) {
            *len = l;
            return h->symbol[index + code - first];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return SYM_INVALID;
}

struct FixedTabs {
    CsHufTab l;
    CsHufTab d;
};

const FixedTabs &Fixed()
{
    static const FixedTabs *f = [] {
        static FixedTabs t;
        unsigned char lens[288];
        int n = 0;
        while (n <= 143) lens[n++] = 8;
        while (n <= 255) lens[n++] = 9;
        while (n <= 279) lens[n++] = 7;
        while (n <= 287) lens[n++] = 8;
        BuildHufTree(&t.l, lens, 288);
        // 32 codes make the 5-bit code complete; 30 and 31 decode as invalid
        for (n = 0; n < 32; n++) lens[n] = 5;
        BuildHufTree(&t.d, lens, 32);
        return &t;
    }();
    return *f;
}

// Copies a match of n >= 3 bytes between two ranges of the window that do
// not overlap, in pieces of 16, 8 or 4 bytes (the last piece ending at the
// end, over bytes already copied) instead of a call: most matches are short.
inline void CopyApart(unsigned char *d, const unsigned char *s, size_t n)
{
    struct Piece {
        unsigned char b[16];
    };
    if (n >= 16) {
        Piece p;
        size_t i = 0;
        do {
            memcpy(&p, s + i, 16);
            memcpy(d + i, &p, 16);
            i += 16;
        } while (i + 16 <= n);
        if (i < n) {
            memcpy(&p, s + n - 16, 16);
            memcpy(d + n - 16, &p, 16);
        }
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + n - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + n - 4, &b, 4);
    } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
}

// Hands undelivered window bytes to the caller; true when none are left.
bool FlushOut(CsLzhDecomp *s, unsigned char *out, int outlen, int *op)
{
    int n = s->wp - s->dp;
    int room = outlen - *op;
    if (n > room)
        n = room;
    if (n > 0) {
        memcpy(out + *op, s->slide + s->dp, size_t(n));
        *op += n;
        s->dp += n;
    }
    return s->dp == s->wp;
}

// Bits taken from the caller's input area. Each step loads them into
// locals, works on those, and stores them back when it returns.
struct BitIn {
    const unsigned char *in;
    int inlen;
    int ip;
    uint64_t bb;
    int bk;
    bool progress;               // a bit was taken or a byte produced
};

// Step results besides the result codes: go on with the next step, or the
// input area ran out.
enum { STEP_ON = 0, STEP_NEED = 100 };

// With 8 bytes at hand they are loaded at once; bits beyond bk are
// then the input's own next bits, so loading them again changes nothing.
#define REFILL()                                              \
    do {                                                      \
    if (inlen - ip >= 8) {                                    \
        uint64_t w_;                                          \
        memcpy(&w_, in + ip, 8);                              \
        bb |= w_ << bk;                                       \
        ip += (63 - bk) >> 3;                                 \
        bk |= 56;                                             \
    } else {                                                  \
        while (bk <= 55 && ip < inlen) {                      \
            bb |= uint64_t(in[ip++]) << bk;                   \
            bk += 8;                                          \
        }                                                     \
    }                                                         \
    } while (0)
#define NEED(n)                                               \
    do {                                                      \
        if (bk < (n)) {                                       \
            REFILL();                                         \
            if (bk < (n))                                     \
                goto need_input;                              \
        }                                                     \
    } while (0)
#define DROP(n)                                               \
    do {                                                      \
        bb >>= (n);                                           \
        bk -= (n);                                            \
        progress = true;                                      \
    } while (0)
#define BITS(n) (unsigned(bb) & ((1u << (n)) - 1))
#define LOAD()                                                \
    const unsigned char *const in = b.in;                     \
    const int inlen = b.inlen;                                \
    int ip = b.ip;                                            \
    uint64_t bb = b.bb;                                       \
    int bk = b.bk;                                            \
    bool progress = b.progress
#define STORE()                                               \
    do {                                                      \
        b.ip = ip;                                            \
        b.bb = bb;                                            \
        b.bk = bk;                                            \
        b.progress = progress;                                \
    } while (0)

// Skips the preamble: 2 bits holding n, then n filler bits.
int NoBits(CsLzhDecomp *s, BitIn &b)
{
    LOAD();
    {
        NEED(2);
        int n = int(BITS(2));
        NEED(2 + n);
        DROP(2 + n);
        s->state = ST_BLOCK;
    }
    STORE();
    return STEP_ON;
need_input:
    STORE();
    return STEP_NEED;
}

// A fixed block decodes with the fixed code.
void DecompFixed(CsLzhDecomp *s)
{
    s->lcode = &Fixed().l;
    s->dcode = &Fixed().d;
    s->state = ST_SYMBOLS;
}

// Block header: BFINAL and the block type.
int DecompBlock(CsLzhDecomp *s, BitIn &b)
{
    LOAD();
    {
        NEED(3);
        s->last = int(BITS(1));
        int type = int((bb >> 1) & 3);
        if (type == 1)
            DecompFixed(s);
        else if (type == 2)
            s->state = ST_COUNTS;
        else {
            STORE();
            return CS_E_UNKNOWN_TYPE;
        }
        DROP(3);
    }
    STORE();
    return STEP_ON;
need_input:
    STORE();
    return STEP_NEED;
}

// Header of a dynamic block: the counts, the code-length code, then the
// literal/length and distance lengths as one run-length coded list.
int DecompDynamic(CsLzhDecomp *s, BitIn &b)
{
    LOAD();
    int result;
    if (s->state == ST_COUNTS) {
        NEED(14);
        s->nlen = int(BITS(5)) + 257;
        s->ndist = int((bb >> 5) & 31) + 1;
        s->ncode = int((bb >> 10) & 15) + 4;
        if (s->nlen > LZH_L_CODES || s->ndist > LZH_D_CODES) {
            result = CS_E_TOO_MANY_CODES;
            goto fail;
        }
        DROP(14);
        s->idx = 0;
        s->state = ST_CLENS;
    }
    if (s->state == ST_CLENS) {
        while (s->idx < s->ncode) {
            NEED(3);
            s->cllens[border[s->idx++]] = (unsigned char)BITS(3);
            DROP(3);
        }
        while (s->idx < LZH_BL_CODES) s->cllens[border[s->idx++]] = 0;
        if ((result = BuildHufTree(&s->cltab, s->cllens, LZH_BL_CODES)) < 0)
            goto fail;
        s->idx = 0;
        s->lastlen = 0;
        s->state = ST_LENS;
    }
    {
        int total = s->nlen + s->ndist;
        while (s->idx < total) {
            int l;
            REFILL();
            int sym = PeekSym(&s->cltab, bb, bk, &l);
            if (sym == SYM_NEED)
                goto need_input;
            if (sym == SYM_INVALID) {
                result = CS_E_BAD_CODE;
                goto fail;
            }
            if (sym < 16) {
                DROP(l);
                s->lens[s->idx++] = (unsigned char)sym;
                s->lastlen = sym;
                continue;
            }
            int xb = sym == 16 ? 2 : sym == 17 ? 3 : 7;
            if (bk < l + xb)
                goto need_input;
            int rep = int((bb >> l) & ((1u << xb) - 1)) + (sym == 18 ? 11 : 3);
            if (s->idx + rep > total) {
                result = CS_E_BAD_CODE;
                goto fail;
            }
            DROP(l + xb);
            int v = sym == 16 ? s->lastlen : 0;
            if (sym != 16)
                s->lastlen = 0;
            while (rep-- > 0) s->lens[s->idx++] = (unsigned char)v;
        }
        if ((result = BuildHufTree(&s->ltab, s->lens, s->nlen)) < 0 ||
            (result = BuildHufTree(&s->dtab, s->lens + s->nlen, s->ndist)) < 0)
            goto fail;
        s->lcode = &s->ltab;
        s->dcode = &s->dtab;
        s->state = ST_SYMBOLS;
    }
    STORE();
    return STEP_ON;
need_input:
    STORE();
    return STEP_NEED;
fail:
    STORE();
    return result;
}

// The symbols of a block up to its end code: literals into the window,
// copies out of it. A full window goes to the caller before decoding goes
// on; a caller's area that fills ends the call with result 2.
int DecompCodes(CsLzhDecomp *s, BitIn &b, unsigned char *out, int outlen, int &op)
{
    LOAD();
    int result;
    for (;;) {
        if (s->state == ST_COPY) {
            while (s->copy_len > 0) {
                if (s->wp == LZH_WSIZE) {
                    if (!FlushOut(s, out, outlen, &op)) {
                        result = CS_END_OUTBUFFER;
                        goto leave;
                    }
                    s->wp = s->dp = 0;
                }
                int n = LZH_WSIZE - s->wp;
                if (n > s->copy_len)
                    n = s->copy_len;
                int src = (s->wp - s->copy_dist) & LZH_WMASK;
                unsigned char *w = s->slide;
                if (s->copy_dist >= n && src + n <= LZH_WSIZE) {
                    memmove(w + s->wp, w + src, size_t(n));
                } else {
                    for (int i = 0; i < n; i++) {
                        w[s->wp + i] = w[src];
                        src = (src + 1) & LZH_WMASK;
                    }
                }
                s->wp += n;
                s->produced += n;
                s->copy_len -= n;
                progress = true;
            }
            s->state = ST_SYMBOLS;
        }

        const CsHufTab *lc = s->lcode;
        const CsHufTab *dc = s->dcode;
        // window position and count kept in locals: stores into the
        // window could otherwise alias them
        unsigned char *w = s->slide;
        int wp = s->wp;
        int64_t produced = s->produced;
        const int64_t sumlen = s->sumlen;
#define SYNC()                                                \
    do {                                                      \
        s->wp = wp;                                           \
        s->produced = produced;                               \
    } while (0)
        for (;;) {
            if (bk < 48)
                REFILL();
            // With 8 input bytes at hand (after the refill at least 48 bits,
            // more than a symbol with its length and distance takes from the
            // direct tables), room for the longest match before the window
            // end and before the announced length, a symbol found in the
            // direct tables needs none of the checks below. Anything else
            // (a longer code, the end of the block, a bad code or distance)
            // goes the general way from the same bits.
            if (inlen - ip >= 8 && wp <= LZH_WSIZE - LZH_MAX_MATCH && produced + LZH_MAX_MATCH <= sumlen) {
                uint32_t e = lc->fast[bb & ((1u << LZH_FASTBITS) - 1)];
                int fsym = int(e & 0xFFFF), fl = int(e >> 16);
                if (e != 0 && fsym < 256) {
                    DROP(fl);
                    w[wp++] = (unsigned char)fsym;
                    produced++;
                    continue;
                }
                if (e != 0 && fsym > 256 && fsym - 257 < 29) {
                    int code = fsym - 257;
                    int lx = cplext[code];
                    int len = cplens[code] + int((bb >> fl) & ((1u << lx) - 1));
                    int used = fl + lx;
                    uint32_t de = dc->fast[(bb >> used) & ((1u << LZH_FASTBITS) - 1)];
                    int dsym = int(de & 0xFFFF), dl = int(de >> 16);
                    if (de != 0 && dsym < 30) {
                        int dx = cpdext[dsym];
                        int dist = cpdist[dsym] + int((bb >> (used + dl)) & ((1u << dx) - 1));
                        if (dist <= produced && dist <= LZH_WSIZE) {
                            DROP(used + dl + dx);
                            int src = (wp - dist) & LZH_WMASK;
                            if (src + len <= LZH_WSIZE && (dist >= len || src >= wp + len)) {
                                CopyApart(w + wp, w + src, size_t(len));
                            } else if (src + len <= LZH_WSIZE && src > wp) {
                                memmove(w + wp, w + src, size_t(len));
                            } else {
                                for (int i = 0; i < len; i++) {
                                    w[wp + i] = w[src];
                                    src = (src + 1) & LZH_WMASK;
                                }
                            }
                            wp += len;
                            produced += len;
                            continue;
                        }
                    }
                }
            }
            int l;
            int sym = PeekSym(lc, bb, bk, &l);
            if (sym < 256) {
                if (sym == SYM_NEED) {
                    SYNC();
                    goto need_input;
                }
                if (sym == SYM_INVALID) {
                    SYNC();
                    result = CS_E_BAD_CODE;
                    goto leave;
                }
                if (wp == LZH_WSIZE) {
                    SYNC();
                    if (!FlushOut(s, out, outlen, &op)) {
                        result = CS_END_OUTBUFFER;
                        goto leave;
                    }
                    wp = s->wp = s->dp = 0;
                }
                if (produced >= sumlen) {
                    SYNC();
                    result = CS_E_TOO_LONG;
                    goto leave;
                }
                DROP(l);
                w[wp++] = (unsigned char)sym;
                produced++;
                continue;
            }
            if (sym == LZH_END_BLOCK) {
                DROP(l);
                SYNC();
                s->state = s->last ? ST_DONE : ST_BLOCK;
                STORE();
                return STEP_ON;
            }
            int code = sym - 257;
            if (code >= 29) {
                SYNC();
                result = CS_E_BAD_CODE;
                goto leave;
            }
            int lx = cplext[code];
            if (bk < l + lx) {
                SYNC();
                goto need_input;
            }
            int len = cplens[code] + int((bb >> l) & ((1u << lx) - 1));
            int used = l + lx;
            int dl;
            int dsym = PeekSym(dc, bb >> used, bk - used, &dl);
            if (dsym == SYM_NEED) {
                SYNC();
                goto need_input;
            }
            if (dsym == SYM_INVALID || dsym >= 30) {
                SYNC();
                result = CS_E_BAD_CODE;
                goto leave;
            }
            int dx = cpdext[dsym];
            if (bk < used + dl + dx) {
                SYNC();
                goto need_input;
            }
            int dist = cpdist[dsym] + int((bb >> (used + dl)) & ((1u << dx) - 1));
            // A copy may only reach back into bytes this stream produced
            // and still held by the window, and never past the length
            // the header announced.
            if (dist > produced || dist > LZH_WSIZE) {
                SYNC();
                result = CS_E_BAD_DISTANCE;
                goto leave;
            }
            if (produced + len > sumlen) {
                SYNC();
                result = CS_E_TOO_LONG;
                goto leave;
            }
            DROP(used + dl + dx);
            if (wp + len <= LZH_WSIZE) {
                // the whole copy fits before the window end
                int src = (wp - dist) & LZH_WMASK;
                if (src + len <= LZH_WSIZE && (dist >= len || src >= wp + len)) {
                    CopyApart(w + wp, w + src, size_t(len));
                } else if (src + len <= LZH_WSIZE && src > wp) {
                    memmove(w + wp, w + src, size_t(len));
                } else {
                    for (int i = 0; i < len; i++) {
                        w[wp + i] = w[src];
                        src = (src + 1) & LZH_WMASK;
                    }
                }
                wp += len;
                produced += len;
                continue;
            }
            SYNC();
            s->copy_len = len;
            s->copy_dist = dist;
            s->state = ST_COPY;
            break;
        }
#undef SYNC
    }
need_input:
    STORE();
    return STEP_NEED;
leave:
    STORE();
    return result;
}

#undef REFILL
#undef NEED
#undef DROP
#undef BITS
#undef LOAD
#undef STORE

}  // namespace

int CsRDecomprLZH(CsLzhDecomp *s, const unsigned char *in, int inlen, unsigned char *out,
                  int outlen, int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    if (inlen < 0)
        return CS_E_IN_BUFFER_LEN;
    if (outlen < 0)
        return CS_E_OUT_BUFFER_LEN;
    if (inlen == 0 && outlen == 0)
        return CS_E_BOTH_ZERO;
    if ((in == nullptr && inlen > 0) || (out == nullptr && outlen > 0))
        return CS_E_INVALID_ADDR;

    int ip = 0;
    if (option & CS_INIT_DECOMPRESS) {
        if (inlen < CS_HEAD_SIZE)
            return CS_E_IN_BUFFER_LEN;
        int len = CsGetLen(in);
        if (len < 0)
            return CS_E_FILENOTCOMPRESSED;
        s->bb = 0;
        s->bk = 0;
        // A fresh window: no byte of an earlier stream can be copied out.
        memset(s->slide, 0, sizeof(s->slide));
        s->wp = s->dp = 0;
        s->produced = 0;
        s->sumlen = len;
        s->state = ST_PREAMBLE;
        s->last = 0;
        s->copy_len = s->copy_dist = 0;
        s->lcode = s->dcode = nullptr;
        ip = CS_HEAD_SIZE;
        if (inlen == CS_HEAD_SIZE) {
            *bytes_read = ip;
            return CS_END_INBUFFER;
        }
    }

    int op = 0;
    BitIn b{in, inlen, ip, s->bb, s->bk, false};
    int result;

    // Bytes of an earlier call that did not fit go first.
    if (s->dp < s->wp && !FlushOut(s, out, outlen, &op)) {
        result = CS_END_OUTBUFFER;
    } else if (s->state == ST_DONE) {
        result = CS_END_OF_STREAM;
        b.ip = inlen;
    } else {
        for (;;) {
            int r;
            switch (s->state) {
            case ST_PREAMBLE: r = NoBits(s, b); break;
            case ST_BLOCK: r = DecompBlock(s, b); break;
            case ST_COUNTS:
            case ST_CLENS:
            case ST_LENS: r = DecompDynamic(s, b); break;
            case ST_SYMBOLS:
            case ST_COPY: r = DecompCodes(s, b, out, outlen, op); break;
            default:
                // final block decoded: the stream must have its full length
                if (s->produced != s->sumlen)
                    r = CS_E_TRUNCATED;
                else if (!FlushOut(s, out, outlen, &op))
                    r = CS_END_OUTBUFFER;
                else {
                    // Padding and the trailing zero byte are not looked at.
                    r = CS_END_OF_STREAM;
                    b.ip = inlen;
                }
                break;
            }
            if (r == STEP_ON)
                continue;
            if (r == STEP_NEED) {
                // All input is in the bit buffer. A call that brought none
                // and moved nothing means the data ended before the stream.
                r = inlen == 0 && op == 0 && !b.progress ? CS_E_TRUNCATED : CS_END_INBUFFER;
            }
            result = r;
            break;
        }
    }

    s->bb = b.bk > 0 ? b.bb & (~uint64_t(0) >> (64 - b.bk)) : 0;
    s->bk = b.bk;
    *bytes_read = b.ip;
    *bytes_written = op;
    return result;
}
