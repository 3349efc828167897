// RFC trace writer: formatted texts to the RFC trace file "dev_rfc" (in
// RFC_TRACE_DIR when set), each second's first text preceded by a ">TS> "
// stamp, and copied to the developer trace as "RFC %s" above level 1.
#ifndef ABRFCTRC_H
#define ABRFCTRC_H

#include <cstdio>

#include "dptrace.h"

#define RFC_TRACE_PATH_MAX 256
#define RFC_TRACE_MAX_DEFAULT 8388608L
#define RFC_TRACE_DEVCOPY 4096

int ab_rfctrc(const char *fmt, ...) DP_PRINTF(1, 2);
int ab_rfctrcB(const char *text);
// Closes the trace stream and takes the given one instead (none only closes).
int ab_RfcTraceFile(FILE *stream);

#endif
