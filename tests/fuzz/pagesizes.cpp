// Fuzz target: the page-size file and the lookups over what it yields.
#include "pagesize.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // mkstemp replaces the X's in place, so this must be a writable array.
    char path[] = "/tmp/fuzz-pagesizes-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    // A short write counts as failure too, so the reader never gets a truncated input.
    if (write(fd, data, size) != (ssize_t) size) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    FILE* saved = stderr;
    // Silences stderr only while the file is read.
    stderr = fopen("/dev/null", "w");
    PageInfoArray* db = PageSizeInfo::readPageInfoFile(path);
    fclose(stderr);
    stderr = saved;
    unlink(path);
    (void) PageSizeInfo::findByName(*db, "a4");
    (void) PageSizeInfo::findByName(*db, "");
    float w = 0, h = 0;
    // The input's last eight bytes, also part of the file, become the size looked up, so NaN,
    // infinities and negatives occur; shorter inputs look up 0 by 0.
    if (size >= 2 * sizeof(float)) {
        memcpy(&w, data + size - 2 * sizeof(float), sizeof(float));
        memcpy(&h, data + size - sizeof(float), sizeof(float));
    }
    (void) PageSizeInfo::findBySize(*db, w, h);
    (void) PageSizeInfo::findBySize(*db, 210.f, 297.f);
    PageSizeInfo::freePageInfo(db);
    return 0;
}
