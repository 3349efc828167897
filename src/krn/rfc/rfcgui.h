// SAPGUI start and the front-end pipe: the starter runs the front-end
// program with its standard output on a pipe and reads lines until one is a
// report ("RFC_OK", "RFC_OK.<hex>", "RFC_ERROR=<text>"); the reporting
// functions are the front end's side of that pipe. The public calls are
// declared in rfcapi.h; this header holds what the library and its tests
// see besides.
//
// The starter waits for nothing but its own front end. While it reads the
// pipe, the child-exit signal has its default disposition, so that an
// ignoring disposition cannot throw the front end's exit status away, and
// is blocked, so that no handler reaps the front end first; a handler gets
// the signals of other children that ended meanwhile once the starter
// returns. A front end that reports success is left running and remembered
// (by a process descriptor where the kernel has them, so that a process id
// reaped elsewhere and used again is never taken for it); the next start
// collects those that have ended. Every wait is bounded by the starter's
// time-out, after which the front end's process group is killed and the
// front end reaped.
#ifndef RFCGUI_H
#define RFCGUI_H

#include <cstddef>

#include "rfcapi.h"

enum {
    RFC_GUI_LINE_MAX = 254,        // characters of a line read at a time
    RFC_GUI_TIMEOUT_MS = 120000,   // default time-out of one start
    RFC_GUI_MAX_RUNNING = 64,      // front ends left running at most
    RFC_GUI_PPART_SIZE = 32,       // a moved "/P/" part with its terminator
};

// Classifies one line of a front end (trailing line feeds removed in
// place): 0 success (`message` emptied; after "RFC_OK." the rest goes to
// `result`, cut to its size), -1 a failure report (the rest after
// "RFC_ERROR=" goes to `message`, cut to its size), 1 not a report.
int scanGuiPipe(char message[RFC_GUI_MESSAGE_SIZE], char result[RFC_GUI_RESULT_SIZE], char *line);

// Sets the time-out of one start (report and every wait) in milliseconds;
// returns the one before. Values below 1 give the default.
int rfcgui_set_timeout(int milliseconds);

// Front ends left running that the next start has yet to collect.
int rfcgui_running(void);

// Moves the first "/P/" part of a SAPGUI connect string (from "/P/" up to
// the next '/') to the end of the route, just before the first blank after
// it, so that a password written for the first hop applies to the last one.
// 0 when moved or when there is nothing to move (no "/P/" part, or it is
// already the route's last); -1 when the part does not fit the 32-byte
// buffer it moves through, the string then unchanged. The buffer is wiped.
int rfcgui_move_ppart(char *connect_string);

#endif
