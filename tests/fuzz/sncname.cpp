// Fuzz target: SNC names in their printable form and as ACL keys, through
// the parsers and the conversions of the GSS-API layer. A name that gives a
// key gives it again through the printable name the key gives, and that
// name again: the key is the canonical form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sncfakegss.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// The results point into records of the SNC layer that the next call of the
// same kind reuses: they are copied at once.
bool KeyOf(const std::string &name, std::string *key)
{
    void *k = nullptr;
    unsigned len = 0;
    if (SncNameToAclKey(name.c_str(), &k, &len) != 0)
        return false;
    key->assign((const char *)k, len);
    return true;
}

bool NameOf(const void *key, size_t length, std::string *name)
{
    char *n = nullptr;
    if (SncAclKeyToName(key, (unsigned)length, &n) != 0)
        return false;
    name->assign(n);
    return true;
}

void Stable(const std::string &name)
{
    std::string key, back, key2, back2;
    if (!KeyOf(name, &key))
        return;
    Check(NameOf(key.data(), key.size(), &back));
    Check(KeyOf(back, &key2) && key2 == key);
    Check(NameOf(key2.data(), key2.size(), &back2) && back2 == back);
}

}  // namespace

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

    Stable(std::string(text, size));
    std::string name;
    if (NameOf(data, size, &name))  // the input itself: a byte read past it is caught
        Stable(name);
    return 0;
}
