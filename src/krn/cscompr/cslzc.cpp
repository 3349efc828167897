// LZC: the adaptive LZW of the Unix compress program. From header byte 5 on
// a stream is a .Z file with 13-bit codes in block mode. Both directions are
// resumable at every byte of input and output.
#include <cstring>

#include "csstate.h"

namespace {

enum { PHASE_FIRST, PHASE_LOOP, PHASE_AFTER_CLEAR };

// ---- compressor ----

void Emit(CsLzcComp *s, const unsigned char *bytes, int n)
{
    s->bytes_out += n;
    if (s->npend == 0 && s->outlen - s->opos >= n) {
        memcpy(s->out + s->opos, bytes, size_t(n));
        s->opos += n;
        return;
    }
    for (int i = 0; i < n; i++) {
        if (s->npend == 0 && s->opos < s->outlen)
            s->out[s->opos++] = bytes[i];
        else if (s->npend < LZC_PENDING)
            s->pend[s->npend++] = bytes[i];
        else
            s->overflow = 1;     // cannot happen: one step pends at most 52 bytes
    }
}

// Empties the group buffer (a call to memset for its 20 bytes costs more
// than the code it follows).
inline void ClearGroup(CsLzcComp *s)
{
    static const unsigned char zero[sizeof(s->buf)] = {};
    memcpy(s->buf, zero, sizeof(s->buf));
}

// Writes one code, or with -1 the bytes of the last, partly filled group.
void PutCode(CsLzcComp *s, int code)
{
    if (code >= 0) {
        uint32_t v = uint32_t(code) << (s->offset & 7);
        unsigned char *bp = s->buf + (s->offset >> 3);
        bp[0] |= (unsigned char)v;
        bp[1] |= (unsigned char)(v >> 8);
        bp[2] |= (unsigned char)(v >> 16);
        s->offset += s->n_bits;
        if (s->offset == s->n_bits * 8) {
            Emit(s, s->buf, s->n_bits);
            s->offset = 0;
            ClearGroup(s);
        }
        // A width change writes the group in progress whole; the decoder
        // skips its unused bytes.
        if (s->free_ent > s->maxcode || s->clear_flg) {
            if (s->offset > 0) {
                Emit(s, s->buf, s->n_bits);
                ClearGroup(s);
            }
            s->offset = 0;
            if (s->clear_flg) {
                s->n_bits = LZC_INIT_BITS;
                s->maxcode = (1 << LZC_INIT_BITS) - 1;
                s->clear_flg = 0;
            } else {
                s->n_bits++;
                s->maxcode = s->n_bits == LZC_BITS ? s->maxmaxcode : (1 << s->n_bits) - 1;
            }
        }
    } else if (s->offset > 0) {
        Emit(s, s->buf, (s->offset + 7) / 8);
        s->offset = 0;
        ClearGroup(s);
    }
}

// PutCode for a code that neither completes its group nor changes the width,
// the common case, without a call.
inline void PutCodeFast(CsLzcComp *s, int code)
{
    int off = s->offset;
    if (off + s->n_bits < s->n_bits * 8 && s->free_ent <= s->maxcode && !s->clear_flg) {
        uint32_t v = uint32_t(code) << (off & 7);
        unsigned char *bp = s->buf + (off >> 3);
        bp[0] |= (unsigned char)v;
        bp[1] |= (unsigned char)(v >> 8);
        bp[2] |= (unsigned char)(v >> 16);
        s->offset = off + s->n_bits;
        return;
    }
    PutCode(s, code);
}

void ClearHash(CsLzcComp *s)
{
    memset(s->htab, 0xFF, sizeof(s->htab));
}

// Once the table is full: clear it when the ratio stopped improving.
void ClearBlock(CsLzcComp *s)
{
    int64_t rat;
    s->checkpoint = s->in_count + LZC_CHECK_GAP;
    if (s->in_count >= 0x800000) {
        rat = s->bytes_out >> 8;
        rat = rat == 0 ? 0x7FFFFFFF : s->in_count / rat;
    } else {
        rat = (s->in_count << 8) / s->bytes_out;
    }
    if (rat > s->ratio) {
        s->ratio = int32_t(rat);
    } else {
        s->ratio = 0;
        ClearHash(s);
        s->free_ent = LZC_FIRST;
        s->clear_flg = 1;
        PutCode(s, LZC_CLEAR);
    }
}

void InitComp(CsLzcComp *s, int sumlen)
{
    s->n_bits = LZC_INIT_BITS;
    s->maxcode = (1 << LZC_INIT_BITS) - 1;
    s->maxmaxcode = 1 << LZC_BITS;
    s->free_ent = LZC_FIRST;
    s->clear_flg = 0;
    s->ratio = 0;
    s->checkpoint = LZC_CHECK_GAP;
    ClearHash(s);
    s->ent = -1;
    memset(s->buf, 0, sizeof(s->buf));
    s->offset = 0;
    s->npend = s->pend_pos = 0;
    s->overflow = 0;
    s->bytes_out = CS_HEAD_SIZE;
    s->in_count = 0;
    s->sumlen = sumlen;
    s->done = 0;
}

// ---- decompressor ----

enum { GC_NEED = -1 };

// The decoder's running values, copied out of the state block for one call:
// the bytes it writes through unsigned char pointers could otherwise alias
// them, and every write would reload them.
struct DecRegs {
    int n_bits;
    int maxcode;
    int free_ent;
    int clear_flg;
    int sp;
    int oldcode;
    int finchar;
    int phase;
    int64_t remaining;
    int glen;
    int ghave;
    int goff;
    int skip;
};

DecRegs LoadRegs(const CsLzcDecomp *s)
{
    return {s->n_bits, s->maxcode, s->free_ent, s->clear_flg, s->sp, s->oldcode, s->finchar, s->phase,
            s->remaining, s->glen, s->ghave, s->goff, s->skip};
}

void StoreRegs(CsLzcDecomp *s, const DecRegs &r)
{
    s->n_bits = r.n_bits;
    s->maxcode = r.maxcode;
    s->free_ent = r.free_ent;
    s->clear_flg = r.clear_flg;
    s->sp = r.sp;
    s->oldcode = r.oldcode;
    s->finchar = r.finchar;
    s->phase = r.phase;
    s->remaining = r.remaining;
    s->glen = r.glen;
    s->ghave = r.ghave;
    s->goff = r.goff;
    s->skip = r.skip;
}

// Takes the next code from the current group, starting a new group when the
// old one is used up or the width changes. Codes whose bits are all present
// are decoded at once, so a short last group needs no extra call. A group
// that the input holds whole is copied at its start (`whole` says so for the
// rest of the call); its bytes still count as read only as its codes need
// them.
inline int GetCode(DecRegs &r, CsLzcDecomp *s, const unsigned char *in, int inlen, int *ip, bool &whole)
{
    if (r.skip == 0 && r.ghave <= r.glen &&
        (r.clear_flg || r.free_ent > r.maxcode || r.goff + r.n_bits > r.glen * 8)) {
        r.skip = r.glen - r.ghave;    // unused rest of the old group
        if (r.free_ent > r.maxcode) {
            r.n_bits++;
            if (r.n_bits >= s->maxbits) {
                r.n_bits = s->maxbits;
                r.maxcode = s->maxmaxcode;
            } else {
                r.maxcode = (1 << r.n_bits) - 1;
            }
        }
        if (r.clear_flg) {
            r.n_bits = LZC_INIT_BITS;
            r.maxcode = (1 << LZC_INIT_BITS) - 1;
            r.clear_flg = 0;
        }
        r.glen = r.n_bits;
        r.ghave = 0;
        r.goff = 0;
        memset(s->gbuf, 0, sizeof(s->gbuf));
        whole = false;
    }
    while (r.skip > 0) {
        if (*ip >= inlen)
            return GC_NEED;
        int n = inlen - *ip < r.skip ? inlen - *ip : r.skip;
        *ip += n;
        r.skip -= n;
    }
    int need = (r.goff + r.n_bits + 7) >> 3;    // bytes of the group this code ends in
    if (need > r.ghave) {
        if (whole) {
            *ip += need - r.ghave;
            r.ghave = need;
        } else if (r.ghave == 0 && inlen - *ip >= r.glen) {
            memcpy(s->gbuf, in + *ip, size_t(r.glen));
            whole = true;
            *ip += need;
            r.ghave = need;
        } else {
            while (r.ghave < need) {
                if (*ip >= inlen || r.ghave >= r.glen)
                    return GC_NEED;
                s->gbuf[r.ghave++] = in[(*ip)++];
            }
        }
    }
    const unsigned char *bp = s->gbuf + (r.goff >> 3);
    uint32_t v = bp[0] | uint32_t(bp[1]) << 8 | uint32_t(bp[2]) << 16;
    v >>= r.goff & 7;
    r.goff += r.n_bits;
    return int(v & ((1u << r.n_bits) - 1));
}

}  // namespace

int CsRComprLZC(CsLzcComp *s, int sumlen, const unsigned char *in, int inlen,
                unsigned char *out, int outlen, int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    if (inlen < 0)
        return CS_E_IN_BUFFER_LEN;
    if (outlen < 0)
        return CS_E_OUT_BUFFER_LEN;
    if ((in == nullptr && (inlen > 0 || (option & CS_INIT_COMPRESS))) ||
        (out == nullptr && (outlen > 0 || (option & CS_INIT_COMPRESS))))
        return CS_E_INVALID_ADDR;
    if (in != nullptr && (const void *)in == (const void *)out)
        return CS_E_IN_EQU_OUT;

    s->out = out;
    s->outlen = outlen;
    s->opos = 0;
    if (option & CS_INIT_COMPRESS) {
        if (sumlen < 1)
            return CS_E_INVALID_SUMLEN;
        if (outlen < CS_HEAD_SIZE)
            return CS_E_OUT_BUFFER_LEN;
        InitComp(s, sumlen);
        CsSetHead(out, sumlen, (CS_VERSION << 4) | CS_ALGORITHM_LZC, LZC_BLOCK_MODE | LZC_BITS);
        s->opos = CS_HEAD_SIZE;
        if (inlen == 0) {
            *bytes_written = s->opos;
            return CS_END_INBUFFER;
        }
    }

    // Bytes a full output area held back are delivered first; an area too
    // small for all of them takes what fits.
    while (s->pend_pos < s->npend && s->opos < s->outlen)
        s->out[s->opos++] = s->pend[s->pend_pos++];
    if (s->pend_pos < s->npend) {
        *bytes_written = s->opos;
        return CS_END_OUTBUFFER;
    }
    s->npend = s->pend_pos = 0;
    if (s->done) {
        *bytes_written = s->opos;
        return CS_END_OF_STREAM;
    }

    int64_t left = s->sumlen - s->in_count;
    int avail = inlen < left ? inlen : int(left);
    int ip = 0;
    if (s->ent < 0 && avail > 0) {
        s->ent = in[ip++];
        s->in_count++;
    }
    // The prefix code and the input count live in locals: the output bytes
    // written through unsigned char pointers could otherwise alias them.
    int32_t ent = s->ent;
    int32_t *const htab = s->htab;
    uint16_t *const codetab = s->codetab;
    const int64_t count0 = s->in_count - ip;
    // Only writing a code can leave bytes pending (none are at this point),
    // so the check that the output area is full follows the write.
    while (ip < avail) {
        int c = in[ip++];
        int32_t fcode = (int32_t(c) << LZC_BITS) + ent;
        // Slots are probed one after the other from a multiplicative hash;
        // an empty slot (-1) ends the search.
        unsigned i = (uint32_t(fcode) * 0x9E3779B1u) >> (32 - LZC_HBITS);
        int32_t k;
        while ((k = htab[i]) != fcode && k >= 0)
            i = (i + 1) & LZC_HMASK;
        if (k == fcode) {
            ent = codetab[i];
            continue;
        }
        s->in_count = count0 + ip;
        PutCodeFast(s, ent);
        ent = c;
        if (s->free_ent < s->maxmaxcode) {
            codetab[i] = uint16_t(s->free_ent++);
            htab[i] = fcode;
        } else if (s->in_count >= s->checkpoint) {
            ClearBlock(s);
        }
        if (s->npend != 0)
            break;
    }
    s->in_count = count0 + ip;
    s->ent = ent;
    if (s->in_count == s->sumlen) {
        PutCode(s, s->ent);
        PutCode(s, -1);
        s->done = 1;
    }
    *bytes_read = ip;
    *bytes_written = s->opos;
    if (s->overflow)
        return CS_E_FATAL;
    if (s->npend > 0)
        return CS_END_OUTBUFFER;
    return s->done ? CS_END_OF_STREAM : CS_END_INBUFFER;
}

int CsRDecomprLZC(CsLzcDecomp *s, const unsigned char *in, int inlen, unsigned char *out,
                  int outlen, int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    if (inlen < 0)
        return CS_E_IN_BUFFER_LEN;
    if (outlen < 0)
        return CS_E_OUT_BUFFER_LEN;
    if ((in == nullptr && (inlen > 0 || (option & CS_INIT_DECOMPRESS))) ||
        (out == nullptr && outlen > 0))
        return CS_E_INVALID_ADDR;
    if (in != nullptr && (const void *)in == (const void *)out)
        return CS_E_IN_EQU_OUT;

    int ip = 0;
    if (option & CS_INIT_DECOMPRESS) {
        if (inlen < CS_HEAD_SIZE)
            return CS_E_IN_BUFFER_LEN;
        int len = CsGetLen(in);
        if (len < 0)
            return CS_E_FILENOTCOMPRESSED;
        int maxbits = in[7] & 0x1F;
        // Widths below 9 would make the decoder's first width wrong and are
        // never written; above 14 the tables would not hold the codes.
        if (maxbits > LZC_MAX_READ_BITS || maxbits < LZC_INIT_BITS)
            return CS_E_MAXBITS_TOO_BIG_HDR;
        s->maxbits = maxbits;
        s->block_mode = in[7] & LZC_BLOCK_MODE;
        s->maxmaxcode = 1 << maxbits;
        s->n_bits = LZC_INIT_BITS;
        s->maxcode = (1 << LZC_INIT_BITS) - 1;
        for (int code = 0; code < 256; code++) {
            s->prefix[code] = 0;
            s->suffix[code] = (unsigned char)code;
            s->length[code] = 1;
        }
        s->free_ent = s->block_mode ? LZC_FIRST : 256;
        s->clear_flg = 0;
        s->sp = 0;
        s->oldcode = s->finchar = 0;
        s->phase = PHASE_FIRST;
        s->remaining = len;
        s->glen = s->ghave = s->goff = s->skip = 0;
        ip = CS_HEAD_SIZE;
        *bytes_read = ip;
        if (outlen == 0)
            return CS_END_OUTBUFFER;
        if (inlen == CS_HEAD_SIZE)
            return CS_END_INBUFFER;
    } else if (outlen == 0) {
        return CS_E_OUT_BUFFER_LEN;
    }

    int op = 0;
    bool progress = false;
    DecRegs r = LoadRegs(s);
    bool whole = false;         // the current group's bytes are all in gbuf
    uint16_t *const prefix = s->prefix;
    unsigned char *const suffix = s->suffix;
    unsigned char *const stack = s->stack;
    uint16_t *const length = s->length;
    const int maxmaxcode = s->maxmaxcode;
    // Writes the string of a code that fits the output area and the length
    // still to come straight there, from its end back (the stack below would
    // give the same bytes in the same order), and enters the next code.
    auto put = [&](int code, int slen) {
        int incode = code;
        unsigned char *p = out + op + slen;
        if (code == r.free_ent) {
            *--p = (unsigned char)r.finchar;
            code = r.oldcode;
        }
        while (code >= 256) {
            *--p = suffix[code];
            code = prefix[code];
        }
        r.finchar = suffix[code];
        *--p = (unsigned char)r.finchar;
        op += slen;
        r.remaining -= slen;
        if (r.free_ent < maxmaxcode) {
            prefix[r.free_ent] = uint16_t(r.oldcode);
            suffix[r.free_ent] = (unsigned char)r.finchar;
            length[r.free_ent] = uint16_t(length[r.oldcode] + 1);
            r.free_ent++;
        }
        r.oldcode = incode;
    };
    int result;
    for (;;) {
        // Emit the string on the stack, last pushed first.
        if (r.sp > 0 && r.remaining > 0) {
            int n = r.sp;
            if (n > r.remaining)
                n = int(r.remaining);
            if (n > outlen - op)
                n = outlen - op;
            const unsigned char *top = stack + r.sp;
            unsigned char *o = out + op;
            for (int i = 0; i < n; i++) o[i] = top[-1 - i];
            op += n;
            r.sp -= n;
            r.remaining -= n;
            if (r.sp > 0 && r.remaining > 0) {
                *bytes_read = ip;
                result = CS_END_OUTBUFFER;
                break;
            }
        }
        // The codes of a group held whole whose strings fit, in a loop of
        // their own. Everything else (a new group or width, a clear, a bad
        // code, a string that does not fit, the end) is left to the steps
        // below, which read the same code again.
        if (whole && r.sp == 0 && r.phase == PHASE_LOOP && r.skip == 0 && !r.clear_flg) {
            const unsigned char *g = s->gbuf;
            const int gbits = r.glen * 8;
            while (r.remaining > 0 && r.goff + r.n_bits <= gbits && r.free_ent <= r.maxcode) {
                const unsigned char *bp = g + (r.goff >> 3);
                uint32_t v = bp[0] | uint32_t(bp[1]) << 8 | uint32_t(bp[2]) << 16;
                int code = int((v >> (r.goff & 7)) & ((1u << r.n_bits) - 1));
                if (code > r.free_ent || (code == LZC_CLEAR && s->block_mode))
                    break;
                int slen = code == r.free_ent ? length[r.oldcode] + 1 : length[code];
                if (slen > outlen - op || slen > r.remaining)
                    break;
                int need = (r.goff + r.n_bits + 7) >> 3;
                if (need > r.ghave) {
                    ip += need - r.ghave;
                    r.ghave = need;
                }
                r.goff += r.n_bits;
                progress = true;
                put(code, slen);
            }
        }
        if (r.remaining == 0) {
            r.sp = 0;
            *bytes_read = inlen;
            result = CS_END_OF_STREAM;
            break;
        }
        int code = GetCode(r, s, in, inlen, &ip, whole);
        if (code == GC_NEED) {
            *bytes_read = ip;
            // A call that brings no input and moves nothing: the data ended
            // before the header's length.
            result = inlen == 0 && op == 0 && !progress ? CS_E_TRUNCATED : CS_END_INBUFFER;
            break;
        }
        progress = true;
        if (r.phase == PHASE_FIRST) {
            // No earlier string exists: only a plain byte can start.
            if (code >= 256) {
                result = CS_E_LZC_BAD_CODE;
                goto fail;
            }
            r.oldcode = r.finchar = code;
            stack[r.sp++] = (unsigned char)code;
            r.phase = PHASE_LOOP;
            continue;
        }
        if (r.phase == PHASE_LOOP && code == LZC_CLEAR && s->block_mode) {
            memset(prefix, 0, 256 * sizeof(prefix[0]));
            r.clear_flg = 1;
            r.free_ent = LZC_FIRST - 1;
            r.phase = PHASE_AFTER_CLEAR;
            continue;
        }
        if (code > r.free_ent || (r.phase == PHASE_AFTER_CLEAR && code >= 256)) {
            result = CS_E_LZC_BAD_CODE;
            goto fail;
        }
        r.phase = PHASE_LOOP;
        int incode = code;
        int sp = r.sp;
        int slen = code == r.free_ent ? length[r.oldcode] + 1 : length[code];
        if (sp == 0 && slen <= outlen - op && slen <= r.remaining) {
            put(code, slen);
            continue;
        }
        if (code == r.free_ent) {
            stack[sp++] = (unsigned char)r.finchar;
            code = r.oldcode;
        }
        while (code >= 256) {
            if (sp >= LZC_STACK - 1) {
                result = CS_E_STACK_OVERFLOW;
                goto fail;
            }
            stack[sp++] = suffix[code];
            code = prefix[code];
        }
        r.finchar = suffix[code];
        stack[sp++] = (unsigned char)r.finchar;
        r.sp = sp;
        if (r.free_ent < maxmaxcode) {
            prefix[r.free_ent] = uint16_t(r.oldcode);
            suffix[r.free_ent] = (unsigned char)r.finchar;
            length[r.free_ent] = uint16_t(length[r.oldcode] + 1);
            r.free_ent++;
        }
        r.oldcode = incode;
    }
    StoreRegs(s, r);
    *bytes_written = op;
    return result;
fail:
    // A bad code ends the stream; what this call wrote is not reported.
    StoreRegs(s, r);
    return result;
}
