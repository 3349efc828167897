// Fuzz target: the type-rules parser and matcher. The input is split at the
// first NUL byte: rules text before it, document bytes after it.
#include "typerules.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = (const uint8_t*) memchr(data, 0, size);
    size_t rlen = nul ? (size_t) (nul - data) : size;
    const uint8_t* doc = nul ? nul + 1 : data;
    size_t dlen = nul ? size - rlen - 1 : size;
    if (rlen == 0)
        return 0;
    FILE* fp = fmemopen((void*) data, rlen, "r");
    if (!fp)
        return 0;
    FILE* saved = stderr;
    stderr = fopen("/dev/null", "w");
    TypeRules* tr = TypeRules::read(fp, "fuzz");
    fclose(stderr);
    stderr = saved;
    fclose(fp);
    const TypeRule* r = tr->match(doc, (u_int) dlen);
    if (r) {
        fxStr cmd = r->getFmtdCmd("in'put", "out", 204, 98, "1", "default");
        (void) cmd;
    }
    delete tr;
    return 0;
}
