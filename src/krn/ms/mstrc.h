// Trace lines of the message-server client, the administration blocks and
// the logon groups: a plain line written when the developer trace is at a
// level, and an error line that carries its module and source line.
#ifndef MSTRC_H
#define MSTRC_H

#include "dptrace.h"

void MsTrc(int level, const char *fmt, ...) DP_PRINTF(2, 3);
void MsTrcErr(const char *module, int line, const char *fmt, ...) DP_PRINTF(3, 4);

#endif
