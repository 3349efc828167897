// CPI-C trace set-up: chooses the developer-trace level and opens the trace
// file "CPICTRC<pid>" that becomes the developer-trace stream tf, and the
// calls with which a program reads or replaces those settings.
//
// The level comes from CPIC_TRACE, the argument vector of a started program,
// the side-information file or an explicit call; the first decision marks the
// trace as set up and later entry points leave it alone.
#ifndef CPICTRC_H
#define CPICTRC_H

#include <cstdio>

#include "sapthr.h"

#define CPIC_TRC_PATH_MAX 99

extern int init_trace;      // 1 while the trace has not been set up
extern int cpic_wait_time;  // seconds of CMSetTimeout; -1 until set, read by nothing
// Per-thread key of the EBCDIC logon record buffer (SAP_CMLOGON).
extern ThrKey cpic_logon_key;

void CpicTrcInit(unsigned char readEnv, unsigned char useGivenLevel, int level, unsigned char finish);
// Opens a trace file below CPIC_TRACE_DIR (or the working directory): created
// 0600, never through a symbolic link, only a regular file; a path that does
// not fit is refused. Standard error when the level is 0 or nothing opens.
FILE *CpicTrcOpen(const char *name);
int SAP_CMTRACE(int level, const char *name);
int SAP_CMGETTRACE(int *level);
int SAP_CMGETTRACEPTR(FILE **file);
int SAP_CMSETTRACEPTR(FILE *file, const char *name, int level);
FILE *CMSetCPICTrace(void);
int CMDontInitTrace(void);
int CMSetTimeout(int seconds);
void CpicTrcFree(void *buffer);
void CpicTrcProcExit(void);

#endif
