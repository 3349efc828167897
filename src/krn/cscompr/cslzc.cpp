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
    for (int i = 0; i < n; i++) {
        if (s->npend == 0 && s->opos < s->outlen)
            s->out[s->opos++] = bytes[i];
        else if (s->npend < LZC_PENDING)
            s->pend[s->npend++] = bytes[i];
        else
            s->overflow = 1;     // cannot happen: one step pends at most 52 bytes
    }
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
            memset(s->buf, 0, sizeof(s->buf));
        }
        // A width change writes the group in progress whole; the decoder
        // skips its unused bytes.
        if (s->free_ent > s->maxcode || s->clear_flg) {
            if (s->offset > 0) {
                Emit(s, s->buf, s->n_bits);
                memset(s->buf, 0, sizeof(s->buf));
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
        memset(s->buf, 0, sizeof(s->buf));
    }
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

// Takes the next code from the current group, starting a new group when the
// old one is used up or the width changes. Codes whose bits are all present
// are decoded at once, so a short last group needs no extra call.
int GetCode(CsLzcDecomp *s, const unsigned char *in, int inlen, int *ip)
{
    if (s->skip == 0 && s->ghave <= s->glen &&
        (s->clear_flg || s->free_ent > s->maxcode || s->goff + s->n_bits > s->glen * 8)) {
        s->skip = s->glen - s->ghave;    // unused rest of the old group
        if (s->free_ent > s->maxcode) {
            s->n_bits++;
            if (s->n_bits >= s->maxbits) {
                s->n_bits = s->maxbits;
                s->maxcode = s->maxmaxcode;
            } else {
                s->maxcode = (1 << s->n_bits) - 1;
            }
        }
        if (s->clear_flg) {
            s->n_bits = LZC_INIT_BITS;
            s->maxcode = (1 << LZC_INIT_BITS) - 1;
            s->clear_flg = 0;
        }
        s->glen = s->n_bits;
        s->ghave = 0;
        s->goff = 0;
        memset(s->gbuf, 0, sizeof(s->gbuf));
    }
    while (s->skip > 0) {
        if (*ip >= inlen)
            return GC_NEED;
        int n = inlen - *ip < s->skip ? inlen - *ip : s->skip;
        *ip += n;
        s->skip -= n;
    }
    while (s->goff + s->n_bits > s->ghave * 8) {
        if (*ip >= inlen || s->ghave >= s->glen)
            return GC_NEED;
        s->gbuf[s->ghave++] = in[(*ip)++];
    }
    const unsigned char *bp = s->gbuf + (s->goff >> 3);
    uint32_t v = bp[0] | uint32_t(bp[1]) << 8 | uint32_t(bp[2]) << 16;
    v >>= s->goff & 7;
    s->goff += s->n_bits;
    return int(v & ((1u << s->n_bits) - 1));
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
    while (ip < avail && s->npend == 0) {
        int c = in[ip++];
        s->in_count++;
        int32_t fcode = (int32_t(c) << LZC_BITS) + s->ent;
        int i = (c << LZC_HSHIFT) ^ s->ent;
        if (s->htab[i] == fcode) {
            s->ent = s->codetab[i];
            continue;
        }
        if (s->htab[i] >= 0) {
            // secondary probe; an empty slot (-1) ends the chain
            int disp = i == 0 ? 1 : LZC_HSIZE - i;
            bool found = false;
            do {
                if ((i -= disp) < 0)
                    i += LZC_HSIZE;
                if (s->htab[i] == fcode) {
                    found = true;
                    break;
                }
            } while (s->htab[i] >= 0);
            if (found) {
                s->ent = s->codetab[i];
                continue;
            }
        }
        PutCode(s, s->ent);
        s->ent = c;
        if (s->free_ent < s->maxmaxcode) {
            s->codetab[i] = uint16_t(s->free_ent++);
            s->htab[i] = fcode;
        } else if (s->in_count >= s->checkpoint) {
            ClearBlock(s);
        }
    }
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
    for (;;) {
        // Emit the string on the stack, last pushed first.
        if (s->sp > 0 && s->remaining > 0) {
            int n = s->sp;
            if (n > s->remaining)
                n = int(s->remaining);
            if (n > outlen - op)
                n = outlen - op;
            const unsigned char *top = s->stack + s->sp;
            for (int i = 0; i < n; i++) out[op + i] = top[-1 - i];
            op += n;
            s->sp -= n;
            s->remaining -= n;
            if (s->sp > 0 && s->remaining > 0) {
                *bytes_read = ip;
                *bytes_written = op;
                return CS_END_OUTBUFFER;
            }
        }
        if (s->remaining == 0) {
            s->sp = 0;
            *bytes_read = inlen;
            *bytes_written = op;
            return CS_END_OF_STREAM;
        }
        int code = GetCode(s, in, inlen, &ip);
        if (code == GC_NEED) {
            *bytes_read = ip;
            *bytes_written = op;
            // A call that brings no input and moves nothing: the data ended
            // before the header's length.
            if (inlen == 0 && op == 0 && !progress)
                return CS_E_TRUNCATED;
            return CS_END_INBUFFER;
        }
        progress = true;
        if (s->phase == PHASE_FIRST) {
            // No earlier string exists: only a plain byte can start.
            if (code >= 256)
                return CS_E_LZC_BAD_CODE;
            s->oldcode = s->finchar = code;
            s->stack[s->sp++] = (unsigned char)code;
            s->phase = PHASE_LOOP;
            continue;
        }
        if (s->phase == PHASE_LOOP && code == LZC_CLEAR && s->block_mode) {
            memset(s->prefix, 0, 256 * sizeof(s->prefix[0]));
            s->clear_flg = 1;
            s->free_ent = LZC_FIRST - 1;
            s->phase = PHASE_AFTER_CLEAR;
            continue;
        }
        if (code > s->free_ent || (s->phase == PHASE_AFTER_CLEAR && code >= 256))
            return CS_E_LZC_BAD_CODE;
        s->phase = PHASE_LOOP;
        int incode = code;
        unsigned char *stack = s->stack;
        int sp = s->sp;
        if (code == s->free_ent) {
            stack[sp++] = (unsigned char)s->finchar;
            code = s->oldcode;
        }
        while (code >= 256) {
            if (sp >= LZC_STACK - 1)
                return CS_E_STACK_OVERFLOW;
            stack[sp++] = s->suffix[code];
            code = s->prefix[code];
        }
        s->finchar = s->suffix[code];
        stack[sp++] = (unsigned char)s->finchar;
        s->sp = sp;
        if (s->free_ent < s->maxmaxcode) {
            s->prefix[s->free_ent] = uint16_t(s->oldcode);
            s->suffix[s->free_ent] = (unsigned char)s->finchar;
            s->free_ent++;
        }
        s->oldcode = incode;
    }
}
