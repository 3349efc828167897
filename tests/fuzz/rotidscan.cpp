// Fuzz target: the scanner of the object identifier's text form, fed with
// any bytes as a C string. It never reads past the terminator (ASan sees
// the exact copy); a text it takes is the printed form of what it read, up
// to the case of the hex digits, and reads back to the same 16 bytes; a text
// it refuses leaves the identifier untouched.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rfcrot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (text == nullptr)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;
    unsigned char id[16];
    memset(id, 0x5A, sizeof id);
    int rc = RotIdScan(text, id);
    if (rc == 0) {
        for (unsigned char b : id)
            if (b != 0x5A)
                abort();
    } else {
        if (rc != 1)
            abort();
        char printed[ROT_ID_TEXT];
        RotIdPrint(id, printed);
        if (strlen(text) < 38)
            abort();
        for (size_t i = 0; i < 38; i++)
            if (toupper((unsigned char)text[i]) != printed[i])
                abort();
        unsigned char back[16];
        if (RotIdScan(printed, back) != 1 || memcmp(back, id, 16) != 0)
            abort();
    }
    free(text);
    return 0;
}
