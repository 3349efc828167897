// Fuzz target: SNC names in their printable form and as ACL keys, through
// the parsers and the conversions of the GSS-API layer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sncfakegss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sncfake::Start();
    SNC_HDL def = SncPAdapter(0)->default_hdl;
    const char *text = (const char *)data;
    size_t start = 0;
    SncPStripQuotesTrBlanks(text, size, &start);

    SNC_XP_NAME a = {}, b = {}, c = {};
    if (size > 0)
        SncPImportPrName(def, "fuzz", text, size, &a);
    SncPImportAclKey(&b, def, data, size);
    if (size > 0)
        SncPSetNewName(def, &c, data, size, (data[0] & 1) != 0);
    bool equal;
    if (b.exp != nullptr && c.exp != nullptr)
        SncPCompareXPName(&b, &c, &equal);
    SncPFreeXPName(&a);
    SncPFreeXPName(&b);
    SncPFreeXPName(&c);

    std::string s(text, size);
    void *key;
    unsigned len;
    if (SncNameToAclKey(s.c_str(), &key, &len) == 0) {
        char *back;
        SncAclKeyToName(key, len, &back);
    }
    char *name;
    SncAclKeyToName(data, (unsigned)size, &name);
    return 0;
}
