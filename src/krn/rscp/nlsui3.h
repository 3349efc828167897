// EBCDIC units of the one-byte build (IBM code page 500 against the native
// ISO 8859-1 form), plain and into rotating buffers.
#ifndef NLSUI3_H
#define NLSUI3_H

#include "nlsui2.h"
#include "rscptab.h"

// Declares the EBCDIC converters for single units, terminated strings, counted fields and rotating
// buffers. Forms with an s after the unit name stop at a zero byte and terminate their output,
// while forms with an n convert exactly n bytes, zeros included, and add no terminator.
#define E8_SUBST 0x7B  // the EBCDIC '#'

const char *nlsui3_id(void);

SAP_UC E8ToUc(SAP_E8 e);
SAP_U2 E8ToU2(SAP_E8 e);
SAP_B8 E8ToB8(SAP_E8 e);
SAP_E8 UcToE8(SAP_UC c);
SAP_E8 B8ToE8(SAP_B8 c);
SAP_E8 U2ToE8(SAP_U2 u);
SAP_E8 A7ToE8(SAP_A7 c);
SAP_A7 E8ToA7(SAP_E8 e);
unsigned long UcsToE8s_ErrCnt(void);
void UcsToE8s_ErrReset(void);

SAP_UC *E8sToUcs(SAP_UC *out, const SAP_E8 *in);
void E8nToUcn(SAP_UC *out, const SAP_E8 *in, size_t n);
int UcsToE8sCheck(SAP_E8 *out, const SAP_UC *in);
int UcnToE8nCheck(SAP_E8 *out, const SAP_UC *in, size_t n);
void UcsToE8sSubst(SAP_E8 *out, const SAP_UC *in, SAP_E8 subst);
void UcnToE8nSubst(SAP_E8 *out, const SAP_UC *in, size_t n, SAP_E8 subst);
void UcnToE8n(SAP_E8 *out, const SAP_UC *in, size_t n);
// The in-place forms work because one byte always becomes one byte, so no unread input is
// overwritten.
void A7nToE8nInPlace(void *buffer, size_t n);
void *E8nToA7nInPlace(void *buffer, size_t n);

SAP_UC *E8sToUcsVola(const SAP_E8 *in);
SAP_UC *E8nToUcnVola(const SAP_E8 *in, size_t n);
SAP_E8 *UcsToE8sVola(const SAP_UC *in);
SAP_E8 *UcnToE8nVola(const SAP_UC *in, size_t n);
SAP_A7 *E8sToA7sVola(const SAP_E8 *in);
SAP_A7 *E8nToA7nVola(const SAP_E8 *in, size_t n);
SAP_E8 *A7sToE8sVola(const SAP_A7 *in);
SAP_E8 *A7nToE8nVola(const SAP_A7 *in, size_t n);

#endif
