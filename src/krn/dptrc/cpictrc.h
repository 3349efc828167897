// CPI-C trace set-up: chooses the developer-trace level and opens the trace
// file "CPICTRC<pid>" that becomes the developer-trace stream tf.
#ifndef CPICTRC_H
#define CPICTRC_H

#include <cstdio>

#define CPIC_TRC_PATH_MAX 99

extern int init_trace;  // 1 while the trace has not been set up

void CpicTrcInit(unsigned char readEnv, unsigned char useGivenLevel, int level, unsigned char finish);
FILE *CpicTrcOpen(const char *name);
int SAP_CMTRACE(int level, const char *name);

#endif
