// Unicode transformation formats: UTF-7 (RFC 2152) to and from 16/32-bit
// units, and UTF-8 (up to six bytes), UTF-16 and UCS-4 among each other.
//
// Every converter works on counted runs with in/out positions and leaves both
// after the last character converted, so that a caller can convert in pieces.
// Arithmetic on code values is unsigned 32-bit.
#ifndef RSCPU_H
#define RSCPU_H

#include "nlsui2.h"
#include "rscpe.h"

// Results: 0, RSCPETOOLONG (32) output full, RSCPEODATA (8192) input ends
// inside a sequence, RSCPEINVAL (16) invalid UTF-7 input.

int U2nToUtf7n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
               int optionalDirect, int verbose);
int U4nToUtf7n(const SAP_U4 **in, const SAP_U4 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd,
               int optionalDirect, int verbose);
int Utf7nToU2n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd);
int Utf7aToU4a(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U4 **out, const SAP_U4 *outEnd);

int U4nToUtf16n(const SAP_U4 **in, const SAP_U4 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd);
int Utf16nToU4n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_U4 **out, const SAP_U4 *outEnd);
int Utf16nToUtf8n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd);
int Utf8nToUtf16n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd);
int U4nToUtf8n(const SAP_U4 **in, const SAP_U4 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd);
int Utf8nToU4n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U4 **out, const SAP_U4 *outEnd);
int U2nToUtf8n(const SAP_U2 **in, const SAP_U2 *inEnd, SAP_UTF8 **out, const SAP_UTF8 *outEnd);
int Utf8nToU2n(const SAP_UTF8 **in, const SAP_UTF8 *inEnd, SAP_U2 **out, const SAP_U2 *outEnd);

#endif
