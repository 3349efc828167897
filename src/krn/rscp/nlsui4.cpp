// UTF-8 bridge of the one-byte build.
#include "nlsui4.h"

#include <cstring>

// Copies text between native bytes and UTF-8 bytes one for one, so lengths never change and only
// the room in the output can stop a conversion. There are three styles: moving pointers,
// terminated strings (conv_s) and counted fields (conv_n). Each reports NLSUI_TOOLONG when input
// is left over, after converting what fitted. The functions without Fast in their names simply
// forward to the ones with it.
static const char nlsui4_what[] = "@(#) $Id: nlsui4.cpp 1 $";

const char *nlsui4_id(void) { return nlsui4_what; }

static inline SAP_UC utf8_to_uc(SAP_UTF8 b) { return b < 0x80 ? (SAP_UC)b : '#'; }

// The code page is ignored. Both pointers are moved past what was converted, so after
// NLSUI_TOOLONG the caller can go on with a new output buffer. With 5 bytes of input and room for
// 3, both advance by 3 and the result is 32.
int Utf8nToUcnCPFast(const char *, SAP_UC **out, const SAP_UC *outEnd,
                     const SAP_UTF8 **in, const SAP_UTF8 *inEnd)
{
    SAP_UC *o = *out;
    const SAP_UTF8 *i = *in;
    while (i < inEnd && o < outEnd)
        *o++ = utf8_to_uc(*i++);
    *out = o;
    *in = i;
    return i == inEnd ? NLSUI_OK : NLSUI_TOOLONG;
}

// Native bytes of 0x80 and above are replaced by UcToA7, so the output is pure ASCII and never
// holds a multi-byte sequence.
int UcnToUtf8nCPFast(const char *, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
                     const SAP_UC **in, const SAP_UC *inEnd)
{
    SAP_UTF8 *o = *out;
    const SAP_UC *i = *in;
    while (i < inEnd && o < outEnd)
        *o++ = (SAP_UTF8)UcToA7(*i++);
    *out = o;
    *in = i;
    return i == inEnd ? NLSUI_OK : NLSUI_TOOLONG;
}

// Terminated forms: at most outSize - 1 bytes and the terminator.
template <typename O, typename I, typename F>
static int conv_s(O *out, size_t outSize, size_t *outLength, const I *in, F f)
{
    // Set early so that the return for a zero outSize also leaves a defined length.
    if (outLength != nullptr)
        *outLength = 0;
    // Without room for a terminator nothing is written, and only an empty input counts as
    // converted. This return also keeps outSize - 1 below from wrapping around.
    if (outSize == 0)
        return in[0] == 0 ? NLSUI_OK : NLSUI_TOOLONG;
    size_t n = 0;
    while (in[n] != 0 && n < outSize - 1) {
        out[n] = f(in[n]);
        n++;
    }
    out[n] = 0;
    if (outLength != nullptr)
        *outLength = n;
    // The text was cut if the loop stopped before the input's terminator. For "abc", outSize 3
    // yields "ab", length 2 and NLSUI_TOOLONG, while outSize 4 takes the whole text.
    return in[n] == 0 ? NLSUI_OK : NLSUI_TOOLONG;
}

static SAP_UC f_u8(SAP_UTF8 b) { return utf8_to_uc(b); }
static SAP_UTF8 f_uc(SAP_UC c) { return (SAP_UTF8)UcToA7(c); }

int Utf8sToUcsFast(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in)
{
    return conv_s(out, outSize, outLength, in, f_u8);
}

int UcsToUtf8sFast(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in)
{
    return conv_s(out, outSize, outLength, in, f_uc);
}

// Converts into a rotating buffer first, because conv_s walks forward and would overwrite unread
// input when out lies a little behind the start of in. Each call uses up one slot of the rotation.
int UcsToUtf8sFastOverlap(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in)
{
    size_t n = 0;
    SAP_UTF8 *tmp = (SAP_UTF8 *)rscpuc_next_buff(outSize);
    int rc = UcsToUtf8sFast(tmp, outSize, &n, in);
    // The n + 1 bytes include the terminator. With outSize 0 there is none in tmp, and even one
    // byte would be too many for out.
    if (outSize > 0)
        memmove(out, tmp, n + 1);
    if (outLength != nullptr)
        *outLength = n;
    return rc;
}

int Utf8sToUcsFastOverlap(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in)
{
    size_t n = 0;
    SAP_UC *tmp = (SAP_UC *)rscpuc_next_buff(outSize);
    int rc = Utf8sToUcsFast(tmp, outSize, &n, in);
    memmove(out, tmp, n);  // the terminator is not copied
    if (outLength != nullptr)
        *outLength = n;
    return rc;
}

// Counted forms, one byte for one byte: safe for any overlap by walking from
// the end when the output lies behind the input.
template <typename O, typename I, typename F>
static int conv_n(O *out, size_t outSize, size_t *outLength, const I *in, size_t inLength, F f)
{
    // Zero bytes count as ordinary data here, and no terminator is written.
    size_t n = inLength < outSize ? inLength : outSize;
    // With out = in + 1 and input "abc", a forward walk would store 'a' over the 'b' not yet read.
    // Starting at the end moves 'c' first, then 'b', then 'a'.
    if ((const void *)out > (const void *)in) {
        for (size_t k = n; k > 0; k--)
            out[k - 1] = f(in[k - 1]);
    } else {
        for (size_t k = 0; k < n; k++)
            out[k] = f(in[k]);
    }
    if (outLength != nullptr)
        *outLength = n;
    return n == inLength ? NLSUI_OK : NLSUI_TOOLONG;
}

int UcnToUtf8nFastOverlap_2(SAP_UTF8 *out, size_t outSize, size_t *outLength,
                            const SAP_UC *in, size_t inLength)
{
    return conv_n(out, outSize, outLength, in, inLength, f_uc);
}

int Utf8nToUcnFastOverlap_2(SAP_UC *out, size_t outSize, size_t *outLength,
                            const SAP_UTF8 *in, size_t inLength)
{
    return conv_n(out, outSize, outLength, in, inLength, f_u8);
}

int Utf8nToUcnCP(const char *cp, SAP_UC **out, const SAP_UC *outEnd,
                 const SAP_UTF8 **in, const SAP_UTF8 *inEnd)
{
    return Utf8nToUcnCPFast(cp, out, outEnd, in, inEnd);
}

int UcnToUtf8nCP(const char *cp, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
                 const SAP_UC **in, const SAP_UC *inEnd)
{
    return UcnToUtf8nCPFast(cp, out, outEnd, in, inEnd);
}

int UcsToUtf8s(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in)
{
    return UcsToUtf8sFast(out, outSize, outLength, in);
}

int UcsToUtf8sOverlap(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in)
{
    return UcsToUtf8sFastOverlap(out, outSize, outLength, in);
}

int UcnToUtf8nOverlap_2(SAP_UTF8 *out, size_t outSize, size_t *outLength,
                        const SAP_UC *in, size_t inLength)
{
    return UcnToUtf8nFastOverlap_2(out, outSize, outLength, in, inLength);
}

int Utf8sToUcs(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in)
{
    return Utf8sToUcsFast(out, outSize, outLength, in);
}

int Utf8sToUcsOverlap(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in)
{
    return Utf8sToUcsFastOverlap(out, outSize, outLength, in);
}

int Utf8nToUcnOverlap_2(SAP_UC *out, size_t outSize, size_t *outLength,
                        const SAP_UTF8 *in, size_t inLength)
{
    return Utf8nToUcnFastOverlap_2(out, outSize, outLength, in, inLength);
}
