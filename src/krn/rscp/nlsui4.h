// UTF-8 bridge of the one-byte build: bytes below 0x80 pass, every other byte
// becomes '#' (a UTF-8 byte of 0x80 or above has no native equivalent here).
#ifndef NLSUI4_H
#define NLSUI4_H

#include "nlsui2.h"

// Declares conversions between native text and UTF-8 in which each input byte yields one output
// byte. All sizes and lengths are therefore plain byte counts, the same on both sides. The
// converters return NLSUI_OK or, when the output was too small for the whole input, NLSUI_TOOLONG
// with the part that fitted already stored.
const char *nlsui4_id(void);

// out and in are updated to the first unused positions; the end pointers are exclusive.
int Utf8nToUcnCPFast(const char *codePage, SAP_UC **out, const SAP_UC *outEnd,
                     const SAP_UTF8 **in, const SAP_UTF8 *inEnd);
int UcnToUtf8nCPFast(const char *codePage, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
                     const SAP_UC **in, const SAP_UC *inEnd);
// outSize includes the terminator, so at most outSize - 1 characters are stored. outLength may be
// null and otherwise receives the count without the terminator.
int Utf8sToUcsFast(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in);
int UcsToUtf8sFast(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in);
int UcsToUtf8sFastOverlap(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in);
int Utf8sToUcsFastOverlap(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in);
// Input and output may overlap in either direction. The length comes from inLength alone, and the
// output gets no terminator.
int UcnToUtf8nFastOverlap_2(SAP_UTF8 *out, size_t outSize, size_t *outLength,
                            const SAP_UC *in, size_t inLength);
int Utf8nToUcnFastOverlap_2(SAP_UC *out, size_t outSize, size_t *outLength,
                            const SAP_UTF8 *in, size_t inLength);

int Utf8nToUcnCP(const char *codePage, SAP_UC **out, const SAP_UC *outEnd,
                 const SAP_UTF8 **in, const SAP_UTF8 *inEnd);
int UcnToUtf8nCP(const char *codePage, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
                 const SAP_UC **in, const SAP_UC *inEnd);
int UcsToUtf8s(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in);
int UcsToUtf8sOverlap(SAP_UTF8 *out, size_t outSize, size_t *outLength, const SAP_UC *in);
int UcnToUtf8nOverlap_2(SAP_UTF8 *out, size_t outSize, size_t *outLength,
                        const SAP_UC *in, size_t inLength);
int Utf8sToUcs(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in);
int Utf8sToUcsOverlap(SAP_UC *out, size_t outSize, size_t *outLength, const SAP_UTF8 *in);
int Utf8nToUcnOverlap_2(SAP_UC *out, size_t outSize, size_t *outLength,
                        const SAP_UTF8 *in, size_t inLength);

#endif
