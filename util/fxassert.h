// The foundation's two ways of ending the process: _fxassert for broken index
// and range invariants (abort, so a core shows where), fxFatal for errors the
// program cannot go on after (exit status 255).
#ifndef TARVEX_FXASSERT_H
#define TARVEX_FXASSERT_H

// Writes "Assertion failed "msg", file "file" line N." to standard error and
// aborts.
[[noreturn]] void _fxassert(char const* msg, char const* file, int line);

// Writes the formatted text and a newline to standard error and exits with
// status 255.
[[noreturn]] void fxFatal(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

// Checks an invariant; the message names the operation that was misused.
#define fxAssert(EX, MSG) \
    do { if (!(EX)) _fxassert(MSG, __FILE__, __LINE__); } while (0)

#endif
