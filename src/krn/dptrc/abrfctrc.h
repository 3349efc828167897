// RFC trace writer: formatted texts to the RFC trace file "dev_rfc" (in
// RFC_TRACE_DIR when set), each second's first text preceded by a ">TS> "
// stamp, and copied to the developer trace as "RFC %s" above level 1.
//
// The file is made readable by its owner only and is never opened through a
// symbolic link or on anything but a regular file. Its size is held to
// RFC_MAX_TRACE bytes on every write, not only when it is opened: a text that
// would carry it past the limit starts the file anew.
#ifndef ABRFCTRC_H
#define ABRFCTRC_H

#include <cstddef>
#include <cstdio>

#include "dptrace.h"

#define RFC_TRACE_PATH_MAX 256
#define RFC_TRACE_MAX_DEFAULT 8388608L
#define RFC_TRACE_DEVCOPY 4096

int ab_rfctrc(const char *fmt, ...) DP_PRINTF(1, 2);
int ab_rfctrcB(const char *text);
// Writes n bytes as they are: no time stamp and no copy to the developer
// trace, with a time stamp first when `stamp` is non-zero. Hex dumps and
// error entries use it.
int ab_rfctrcN(const char *text, size_t n, int stamp);
// Closes the trace stream and takes the given one instead (none only closes).
int ab_RfcTraceFile(FILE *stream);

// Gathering: while at least one gather is open, texts are kept in the
// stream's buffer (one write for the lot, or one a full buffer) instead of
// being written one by one; closing the last gather writes them. An API call
// gathers its own lines, so a reader sees each call's lines once the call
// is done, and the calls before it whole. A pause writes what is gathered
// and stops gathering until the matching resume (the application's code
// runs meanwhile: its lines must not wait for the call that called it).
// The size limit is held as without gathering; a normal exit and every
// fork (the library flushes all streams first) write what is kept.
void ab_RfcTraceGatherBegin(void);
void ab_RfcTraceGatherEnd(void);
int ab_RfcTraceGatherPause(void);
void ab_RfcTraceGatherResume(int depth);

// The lines of one API call are gathered for as long as it lives.
class RfcTraceGather {
public:
    RfcTraceGather() { ab_RfcTraceGatherBegin(); }
    ~RfcTraceGather() { ab_RfcTraceGatherEnd(); }
    RfcTraceGather(const RfcTraceGather &) = delete;
    RfcTraceGather &operator=(const RfcTraceGather &) = delete;
};

// Nothing is gathered while the application's code runs.
class RfcTraceGatherPaused {
public:
    RfcTraceGatherPaused() : depth(ab_RfcTraceGatherPause()) {}
    ~RfcTraceGatherPaused() { ab_RfcTraceGatherResume(depth); }
    RfcTraceGatherPaused(const RfcTraceGatherPaused &) = delete;
    RfcTraceGatherPaused &operator=(const RfcTraceGatherPaused &) = delete;

private:
    int depth;
};

// The reader of RFC_TRACE_DIR and RFC_MAX_TRACE. The RFC layer installs its
// environment cache here so that a setting it holds is the one the trace
// uses; null restores getenv.
typedef const char *(*RFC_TRC_GETENV)(const char *name);
void ab_RfcTraceGetenv(RFC_TRC_GETENV fn);
// The end of a thread's trace state: the stream is closed and the maximum
// size is read again at the next open.
void ab_RfcTraceThreadExit(void);
// The trace path goes back to "dev_rfc", to be placed again from
// RFC_TRACE_DIR at the next open, and the written flag is cleared.
void ab_RfcTraceResetPath(void);
// 1 when the trace file has been written since the last path reset.
int ab_RfcTraceWritten(void);
// The path the trace is (or will be) written to.
const char *ab_RfcTracePath(void);

#endif
