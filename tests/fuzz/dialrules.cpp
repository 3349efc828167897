// Fuzz target: the dial-rules parser, then the rules applied to a number.
#include "dialrules.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Rules that double a number per rule grow it exponentially; short
    // inputs keep each run quick.
    if (size > 512)
        return 0;
    char path[] = "/tmp/fuzz-dialrules-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t) size) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    FILE* saved = stderr;
    stderr = fopen("/dev/null", "w");
    DialStringRules* rules = new DialStringRules(path);
    rules->parse(true);
    fclose(stderr);
    stderr = saved;
    unlink(path);
    fxStr n = rules->canonicalNumber("+49 (89) 123-456");
    if (n.length() < 100000)
        n = rules->dialString(n);
    (void) rules->displayNumber("0049 89 12345");
    delete rules;
    return 0;
}
