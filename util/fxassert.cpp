// Process-ending error paths of the foundation classes.
#include "fxassert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Each function prints its message to standard error and never returns: the assertion path aborts,
// while the fatal path exits, so atexit handlers still run.
void _fxassert(char const* msg, char const* file, int line)
{
    fprintf(stderr, "Assertion failed \"%s\", file \"%s\" line %d.\n", msg, file, line);
    fflush(stderr);
    abort();
}

void fxFatal(char const* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
    exit(-1);
}
