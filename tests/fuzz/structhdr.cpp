// Fuzz target: the C header generator on dictionary rows as a partner may
// send them. The first byte is the length of the structure's name, the
// name follows (taken only where the generator's caller takes it), then
// 80-byte rows in the own byte order. Whatever the rows say, the header
// stays bounded, holds no control character but line ends and tabs, and
// reads as C in which every comment and string literal that is opened is
// closed, nothing closes one that was not opened, and nothing escapes or
// makes a trigraph inside one; no character literal is opened at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "itab.h"
#include "rfcapi.h"
#include "rfcstruct.h"

namespace {

void check(const char *text, size_t n)
{
    enum { CODE, COMMENT, LINE, STRING } state = CODE;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        unsigned char next = i + 1 < n ? (unsigned char)text[i + 1] : 0;
        if (!(c == '\n' || c == '\t' || (c >= ' ' && c < 0x7F)))
            abort();
        if (c == '?' && next == '?' && state != CODE)
            abort();
        switch (state) {
        case CODE:
            if (c == '*' && next == '/')
                abort();
            if (c == '\\' || c == '\'')
                abort();
            if (c == '/' && next == '/') {
                state = LINE;
                i++;
            } else if (c == '/' && next == '*') {
                state = COMMENT;
                i++;
            } else if (c == '"') {
                state = STRING;
            }
            break;
        case COMMENT:
            if (c == '*' && next == '/') {
                state = CODE;
                i++;
            }
            break;
        case LINE:
            if (c == '\n')
                state = CODE;
            break;
        case STRING:
            if (c == '\\' || c == '\n')
                abort();
            if (c == '"')
                state = CODE;
            break;
        }
    }
    if (state != CODE)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        setenv("RFC_TRACE_DIR", "/tmp", 1);
        RfcInit();
        ready = true;
    }
    if (size < 1)
        return 0;
    size_t namelen = data[0];
    if (size < 1 + namelen)
        return 0;
    std::string given((const char *)data + 1, namelen);
    char name[31];
    if (!rfcStructName(given.c_str(), name))
        return 0;
    const uint8_t *rows = data + 1 + namelen;
    size_t left = size - 1 - namelen;
    ItHandle t = ItCreate("Fields", sizeof(RFC_FIELDS_ROW), 0);
    if (t == nullptr)
        return 0;
    for (; left >= sizeof(RFC_FIELDS_ROW); left -= sizeof(RFC_FIELDS_ROW), rows += sizeof(RFC_FIELDS_ROW)) {
        void *line = ItAppLine(t);
        if (line == nullptr)
            break;
        memcpy(line, rows, sizeof(RFC_FIELDS_ROW));
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    if (f != nullptr) {
        // The refusals' lines on standard error are of no interest here.
        FILE *err = stderr, *null = fopen("/dev/null", "w");
        if (null != nullptr)
            stderr = null;
        rfcWriteStructureHeader(f, name, t);
        stderr = err;
        if (null != nullptr)
            fclose(null);
        fclose(f);
        // Filler lines are at most one per byte of a 64 KB structure, and
        // rows at most 1000.
        if (len > 4000000)
            abort();
        check(buf, len);
        free(buf);
    }
    ItDelete(t);
    return 0;
}
