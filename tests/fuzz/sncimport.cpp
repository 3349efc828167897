// Fuzz target: an exported SNC context as SncImportContext takes it, either
// the bytes as they come or a real exported image changed by them; an
// imported session is then used and exported again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sncfakegss.h"

static std::string Exported()
{
    SNC_HDL ini, acc;
    std::string image;
    if (sncfake::Pair(&ini, &acc, 3)) {
        void *ctx;
        unsigned len;
        unsigned char fix;
        if (SncExportContext(&acc, &ctx, &len, &fix) == 0)
            image.assign((const char *)ctx, len);
    }
    sncfake::Done(&ini);
    sncfake::Done(&acc);
    return image;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sncfake::Start();
    static const std::string good = Exported();
    if (size < 1)
        return 0;
    std::string image;
    if (data[0] & 1) {
        // A real image with the input laid over it byte by byte.
        image = good;
        for (size_t i = 1; i < size && i - 1 < image.size(); i++)
            image[i - 1] ^= (char)data[i];
        if (data[0] & 2)
            image.resize(image.size() - (data[0] >> 2) % 8);
    } else {
        image.assign((const char *)data + 1, size - 1);
    }
    SNC_HDL h = nullptr;
    if (image.empty() || SncImportContext(image.data(), (unsigned)image.size(), &h) != 0)
        return 0;
    unsigned char done, fix;
    void *o, *b;
    unsigned ol, bl;
    SncProcessOutput(h, "data", 4, &done, &o, &ol);
    SncProcessInput(h, image.data(), (unsigned)image.size(), &o, &ol, &b, &bl);
    char *name;
    SncGetPeerName(h, &name);
    SncQueryFixProcess(h, &fix);
    void *ctx;
    unsigned len;
    if (SncExportContext(&h, &ctx, &len, &fix) == 0) {
        std::string again((const char *)ctx, len);
        if (SncImportContext(again.data(), len, &h) != 0)
            abort();  // what was exported must import
    }
    sncfake::Done(&h);
    return 0;
}
