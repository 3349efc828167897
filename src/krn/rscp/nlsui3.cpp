// EBCDIC units of the one-byte build.
#include "nlsui3.h"

#include <cstring>

// Converts bytes between the native form and EBCDIC through two lookup tables, one for each
// direction. The single-unit converters do the table access and the choice of substitute, and the
// string, counted and in-place forms loop over them. The Vola forms take their output from
// rscpuc_next_buff, so a result lives only until its slot is reused and must be copied to be kept.
static const char nlsui3_what[] = "@(#) $Id: nlsui3.cpp 1 $";

const char *nlsui3_id(void) { return nlsui3_what; }

// Every native byte has an EBCDIC code in this build, so nothing is counted;
// the counter exists for the interface.
static unsigned long e8_errcnt;

SAP_UC E8ToUc(SAP_E8 e) { return (SAP_UC)rscpuc2_E2U[e]; }
SAP_U2 E8ToU2(SAP_E8 e) { return rscpuc2_E2U[e]; }
SAP_B8 E8ToB8(SAP_E8 e) { return rscpuc2_E2U[e]; }
// The cast keeps the index in 0..255. Where char is signed, byte 0xE4 would otherwise index the
// table at -28.
SAP_E8 UcToE8(SAP_UC c) { return rscpuc2_U2E[(unsigned char)c]; }
SAP_E8 B8ToE8(SAP_B8 c) { return rscpuc2_U2E[c]; }
// Units from 256 up lie beyond the table, so U+20AC gives E8_SUBST, while U+0041 is looked up.
SAP_E8 U2ToE8(SAP_U2 u) { return u < 256 ? rscpuc2_U2E[u] : E8_SUBST; }
SAP_E8 A7ToE8(SAP_A7 c) { return (unsigned char)c >= 0x80 ? E8_SUBST : rscpuc2_U2E[(unsigned char)c]; }

// Goes through the native byte first, because only there does a value below 0x80 mean ASCII; the
// EBCDIC value itself says nothing about that.
SAP_A7 E8ToA7(SAP_E8 e)
{
    unsigned char u = rscpuc2_E2U[e];
    return u < 0x80 ? (SAP_A7)u : '#';
}

unsigned long UcsToE8s_ErrCnt(void) { return e8_errcnt; }
void UcsToE8s_ErrReset(void) { e8_errcnt = 0; }

// Returns the address of the terminator written, not the start of out, so a caller can append
// there directly.
SAP_UC *E8sToUcs(SAP_UC *out, const SAP_E8 *in)
{
    for (; *in != 0; in++, out++)
        *out = E8ToUc(*in);
    *out = 0;
    return out;
}

void E8nToUcn(SAP_UC *out, const SAP_E8 *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = E8ToUc(in[i]);
}

// Every byte has a table entry, so the result is 0 for any input. The output needs room for
// strlen(in) + 1 bytes.
int UcsToE8sCheck(SAP_E8 *out, const SAP_UC *in)
{
    for (; *in != 0; in++, out++)
        *out = UcToE8(*in);
    *out = 0;
    return 0;
}

int UcnToE8nCheck(SAP_E8 *out, const SAP_UC *in, size_t n)
{
    UcnToE8n(out, in, n);
    return 0;
}

// The substitute is ignored, since no native byte lacks an EBCDIC code.
void UcsToE8sSubst(SAP_E8 *out, const SAP_UC *in, SAP_E8)
{
    UcsToE8sCheck(out, in);
}

void UcnToE8nSubst(SAP_E8 *out, const SAP_UC *in, size_t n, SAP_E8)
{
    UcnToE8n(out, in, n);
}

void UcnToE8n(SAP_E8 *out, const SAP_UC *in, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = UcToE8(in[i]);
}

void A7nToE8nInPlace(void *buffer, size_t n)
{
    unsigned char *b = (unsigned char *)buffer;
    for (size_t i = 0; i < n; i++)
        b[i] = A7ToE8((SAP_A7)b[i]);
}

// Returns the address just past the converted bytes, for n = 10 buffer + 10, and writes no
// terminator there.
void *E8nToA7nInPlace(void *buffer, size_t n)
{
    unsigned char *b = (unsigned char *)buffer;
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)E8ToA7(b[i]);
    return b + n;
}

static size_t e8len(const SAP_E8 *s) { return strlen((const char *)s); }

SAP_UC *E8sToUcsVola(const SAP_E8 *in)
{
    size_t n = e8len(in);
    SAP_UC *out = (SAP_UC *)rscpuc_next_buff(n + 1);
    E8nToUcn(out, in, n);
    out[n] = 0;
    return out;
}

// The buffer holds exactly n bytes without a terminator, so the caller has to carry the length
// along.
SAP_UC *E8nToUcnVola(const SAP_E8 *in, size_t n)
{
    SAP_UC *out = (SAP_UC *)rscpuc_next_buff(n);
    E8nToUcn(out, in, n);
    return out;
}

SAP_E8 *UcsToE8sVola(const SAP_UC *in)
{
    size_t n = strlen(in);
    SAP_E8 *out = (SAP_E8 *)rscpuc_next_buff(n + 1);
    UcnToE8n(out, in, n);
    out[n] = 0;
    return out;
}

SAP_E8 *UcnToE8nVola(const SAP_UC *in, size_t n)
{
    SAP_E8 *out = (SAP_E8 *)rscpuc_next_buff(n);
    UcnToE8n(out, in, n);
    return out;
}

// Needs no native copy in between: E8ToA7 does both steps for each byte, and the length stays the
// same.
SAP_A7 *E8sToA7sVola(const SAP_E8 *in)
{
    size_t n = e8len(in);
    SAP_A7 *out = (SAP_A7 *)rscpuc_next_buff(n + 1);
    for (size_t i = 0; i < n; i++)
        out[i] = E8ToA7(in[i]);
    out[n] = 0;
    return out;
}

SAP_A7 *E8nToA7nVola(const SAP_E8 *in, size_t n)
{
    SAP_A7 *out = (SAP_A7 *)rscpuc_next_buff(n);
    for (size_t i = 0; i < n; i++)
        out[i] = E8ToA7(in[i]);
    return out;
}

SAP_E8 *A7sToE8sVola(const SAP_A7 *in)
{
    size_t n = strlen(in);
    SAP_E8 *out = (SAP_E8 *)rscpuc_next_buff(n + 1);
    for (size_t i = 0; i < n; i++)
        out[i] = A7ToE8(in[i]);
    out[n] = 0;
    return out;
}

SAP_E8 *A7nToE8nVola(const SAP_A7 *in, size_t n)
{
    SAP_E8 *out = (SAP_E8 *)rscpuc_next_buff(n);
    for (size_t i = 0; i < n; i++)
        out[i] = A7ToE8(in[i]);
    return out;
}
