// Fuzz target: the dial-rules parser, then the rules applied to a number.
#include "dialrules.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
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
    // Each rule may multiply the number's length by its replacement's, so a
    // few rules are applied only from small files: the parser above sees
    // every input, the substitutions a bounded amount of work.
    size_t lines = 0;
    for (size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    if (lines <= 4 && size <= 256) {
        fxStr n = rules->canonicalNumber("+49 (89) 123-456");
        n = rules->dialString(n.length() < 64 ? n : fxStr("0"));
        (void) rules->displayNumber("0049 89 12345");
    }
    delete rules;
    return 0;
}
