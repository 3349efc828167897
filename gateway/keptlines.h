// Kept lines: the log lines of what never reached SAP (a report not sent, a
// job end not reported), kept ready for an end without a shut-down, when a
// signal handler must write them and may allocate and format nothing.
#ifndef TARVEX_KEPTLINES_H
#define TARVEX_KEPTLINES_H

#include <stddef.h>

#include <string>
#include <vector>

// Lines kept at once: every report the queue may hold and every job record
// that may have a line of its own.
extern size_t const keptLinesMax;

// Keeps a copy of the line (cut to a bounded length); its slot, or -1 when
// none is free (the line is then only in the orderly end's log).
int keepLine(std::string const& line);
// Lets the line of a slot go; the slot is set to -1. A slot of -1 is left.
void dropLine(int& slot);
// Writes every kept line to fd, one a line. Safe in a signal handler.
void writeKeptLines(int fd);
// The lines kept now, in slot order (ordinary context).
std::vector<std::string> keptLines();

#endif
