// Exit hook for death tests of runtime errors: prints the error name, the
// function and the first three variables as one line on standard error.
#pragma once

#include <cstdio>

#include "abrabax.h"

inline void rx_line_hook(const char* function, const char* name, int, const char*, const char* const* vars, int)
{
    fprintf(stderr, "RABAX %s %s [%s] [%s] [%s]\n", name, function, vars[0], vars[1], vars[2]);
}
