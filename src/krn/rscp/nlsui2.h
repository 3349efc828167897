// Character units of the one-byte build: native characters, 7-bit ASCII and
// plain bytes, 16/32-bit unit strings, fixed fields and rotating result buffers.
//
// The native character is one byte here. Conversions to 7-bit ASCII keep bytes
// below 0x80 and substitute '#' for every other byte.
#ifndef NLSUI2_H
#define NLSUI2_H

#include <cstddef>
#include <cstdint>

typedef char SAP_UC;           // native character (one byte in this build)
typedef char SAP_A7;           // 7-bit ASCII
typedef unsigned char SAP_B8;  // plain byte
typedef unsigned char SAP_E8;  // EBCDIC byte
typedef unsigned char SAP_UTF8;
typedef uint16_t SAP_U2;
typedef uint32_t SAP_U4;

// Results of the counted converters.
#define NLSUI_OK 0
#define NLSUI_TOOLONG 32

const char *nlsui2_id(void);

// Memory wrappers (sizes in bytes).
void *mallocU(size_t n);
void *reallocU(void *p, size_t n);
void *callocU(size_t n, size_t size);
int memcmpU(const void *a, const void *b, size_t n);
void *memcpyU(void *d, const void *s, size_t n);
void *memmoveU(void *d, const void *s, size_t n);
void *memchrU(const void *s, int c, size_t n);
void *memsetU(void *s, int c, size_t n);

// Fixed blank-padded fields (no terminator).
void rscpuc_strfcpy(SAP_UC *field, const SAP_UC *text, int n);
void rscpuc_strffcpy(SAP_UC *field, int n, const SAP_UC *text, int length);

// Lengths and unit copies.
size_t UcsLen(const SAP_UC *s);
size_t U4sLen(const SAP_U4 *s);
size_t Utf16sLen(const SAP_U2 *s);
SAP_U2 *U2sCpy(SAP_U2 *out, const SAP_U2 *in);
SAP_U4 *U4sCpy(SAP_U4 *out, const SAP_U4 *in);
SAP_U2 *UcsToU2s(SAP_U2 *out, const SAP_UC *in);
void UcnToU2n(SAP_U2 *out, const SAP_UC *in, size_t n);

// Rotating result buffers: a result stays valid for RSCPUC_VOLA_SLOTS further results.
#define RSCPUC_VOLA_SLOTS 40
void *rscpuc_next_buff(size_t size);

// 7-bit ASCII and plain bytes.
SAP_A7 UcToA7(SAP_UC c);
SAP_A7 B8ToA7(SAP_B8 c);
SAP_A7 U2ToA7(SAP_U2 u);
SAP_A7 Utf8ToA7(SAP_UTF8 b);
unsigned long UcsToA7s_ErrCnt(void);
void UcsToA7s_ErrReset(void);
SAP_UC *A7sToUcs(SAP_UC *out, const SAP_A7 *in);
void A7nToUcn(SAP_UC *out, const SAP_A7 *in, size_t n);
int UcsToA7sCheck(SAP_A7 *out, const SAP_UC *in);
int UcnToA7nCheck(SAP_A7 *out, const SAP_UC *in, size_t n);
void UcsToA7sSubst(SAP_A7 *out, const SAP_UC *in, SAP_UC subst);
void UcnToA7nSubst(SAP_A7 *out, const SAP_UC *in, size_t n, SAP_UC subst);
void UcnToA7n(SAP_A7 *out, const SAP_UC *in, size_t n);
void UcnToB7n(char *out, const SAP_UC *in, size_t n);
char *UcsToB7s(char *out, const SAP_UC *in);
SAP_UC *A7sToUcsVola(const SAP_A7 *in);
SAP_UC *A7nToUcnVola(const SAP_A7 *in, size_t n);
char *UcsToB7sVola(const SAP_UC *in);
SAP_A7 *UcsToA7sVola(const SAP_UC *in);
SAP_A7 *UcnToA7nVola(const SAP_UC *in, size_t n);

#endif
