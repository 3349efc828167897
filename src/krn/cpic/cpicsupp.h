// CPI-C support services: the ASCII/EBCDIC code tables for partners that
// speak EBCDIC (built in, loaded from a CONVERT file or patched), the
// single-byte conversions, the kept argument vector of a program that the
// gateway started and the search in it, the program name from a path, the
// EBCDIC logon record, version and release, and process and thread attach
// and detach.
//
// CONVERT file: text lines of at most 100 characters; in each line
// everything from the first "*", the first blank or the newline on is
// dropped; the rest of all lines joined must be exactly 1024 hexadecimal
// digits, the first 256 values replacing ascii_to_ebcdic and the next 256
// ebcdic_to_ascii.
#ifndef CPICSUPP_H
#define CPICSUPP_H

#include "cpicerr.h"

// The two code tables, one after the other: positions 0-255 of the pair are
// ascii_to_ebcdic (ISO 8859-1 to IBM 273), 256-511 ebcdic_to_ascii.
#define CPIC_CONV_TAB_LN 512
#define CPIC_CONV_LINE_MAX 100
unsigned char *CpicConvTabs(void);
extern int cpic_load_convtab;  // 1 until a load was tried or a table was loaded or patched
extern char cpic_rep_char;     // replacement character (SAP_CMREPCHAR_UC); read by nothing

int SAP_CMLOADCONVTAB(const char *fileName, CM_RETURN_CODE *rc);
int SAP_CMMODCONVTAB(unsigned char direction, int index, const char *hex, CM_RETURN_CODE *rc);
int TranslConvTab(int start, int count, const char *digits, const char *fileName, CM_RETURN_CODE *rc);
int STCNVO(unsigned char *buffer, int length, CM_RETURN_CODE *rc);
int STCNVI(unsigned char *buffer, int length, CM_RETURN_CODE *rc);
unsigned char ToEbcdic(unsigned char c);
unsigned char ToASCII(unsigned char c);
unsigned char Echo(unsigned char c);
int SAP_CMCNVO_UC(const char *src, int length, unsigned char *dest, int *converted, CM_RETURN_CODE *rc);
int SAP_CMCNVI_UC(const unsigned char *src, int length, char *dest, int *converted, CM_RETURN_CODE *rc);
int SAP_CMREPCHAR_UC(char c, CM_RETURN_CODE *rc);

// Argument vector (entry 0 the program path, ending with a null entry).
int SAP_CMACCP(char **argv);
void CpicGetTraceLevel(void);
// The text after prefix of the first entry from 1 on that starts with it;
// else, for position 1 or more, the whole entry at that position if there is
// one; else null.
const char *StSearchPar(const char *prefix, int position);
// The program name from entry 0: the last path component, ended (in place)
// at its first "." or ";". Null without an entry 0.
char *CMGetDest(char **argv);
void StrCopy(char *dest, const char *src, unsigned short limit);

// Text copies with the network form, as the gateway's, except that
// StCpyUcToNet never blank-fills; StConvNetToUc has its own ring.
int StCpyUcToNet(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank);
int StCpyNetToUc(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank);
const char *StConvNetToUc(const char *src, int length, int terminate, int stopAtBlank);

// The 75-byte EBCDIC logon record, in the given buffer (at least 75 bytes)
// or in the calling thread's own; null on failure (error 450, *rc 20).
#define CPIC_LOGON_LN 75
unsigned char *SAP_CMLOGON(unsigned char *buffer, int *length, const char *text1, const char *text2, char char1,
                           const char *text3, const char *text4, const char *text5, char char2, const char *text6,
                           const char *text7, CM_RETURN_CODE *rc);

int SAP_CMGETVERSION(void);
int SAP_CMGETRELEASE(char *buffer, int size);
int SAP_CMINIT(void);

// Attach and detach, called by the RFC layer's start and its process and
// thread hooks: 1 on success.
int SAP_CPIC_PROCESS_ATTACH(char **argv);
int SAP_CPIC_THREAD_ATTACH(void);
int SAP_CPIC_THREAD_DETACH(void);
int SAP_CPIC_PROCESS_DETACH(void);

#endif
