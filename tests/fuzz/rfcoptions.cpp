// Fuzz target: keyword option texts read into an option list. Whatever the
// text, the list stays inside its record: pointers into its pool, a count
// within the pair table, names sorted and lower-cased after success, error
// texts terminated within their buffer. Puts, gets and prints on the list
// keep that, and a printed list reads back into the same pairs where the
// printed form can carry them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rfcvers.h"

static bool in_pool(const RFC_OPTION_LIST &l, const char *p)
{
    return p >= l.pool && p < l.pool + sizeof l.pool && memchr(p, 0, (size_t)(l.pool + sizeof l.pool - p)) != nullptr;
}

static void check(const RFC_OPTION_LIST &l, bool sorted)
{
    if (l.count > RFC_OPTION_PAIRS || l.used > RFC_OPTION_POOL)
        abort();
    for (unsigned i = 0; i < l.count; i++) {
        const RFC_OPTION_PAIR &p = l.pairs[i];
        if (!in_pool(l, p.name) || (p.value != nullptr && !in_pool(l, p.value)))
            abort();
        if (sorted) {
            for (const char *c = p.name; *c != 0; c++)
                if (*c >= 'A' && *c <= 'Z')
                    abort();
            if (i > 0 && strcmp(l.pairs[i - 1].name, p.name) > 0)
                abort();
        }
    }
}

typedef std::vector<std::pair<std::string, std::string>> Pairs;

static Pairs valued(const RFC_OPTION_LIST &l)
{
    Pairs v;
    for (unsigned i = 0; i < l.count; i++)
        if (l.pairs[i].value != nullptr)
            v.emplace_back(l.pairs[i].name, l.pairs[i].value);
    std::sort(v.begin(), v.end());
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);  // an inner NUL ends the text
    static RFC_OPTION_LIST list, again;
    char err[RFC_OPTION_ERRTEXT + 1];
    err[RFC_OPTION_ERRTEXT] = 'G';
    int rc = RfcParseOptions(&list, text.c_str(), err);
    if (err[RFC_OPTION_ERRTEXT] != 'G' || memchr(err, 0, RFC_OPTION_ERRTEXT) == nullptr)
        abort();
    if (rc != 0 && (rc != 1 || err[0] == 0))
        abort();
    check(list, rc == 0);
    if (rc != 0)
        return 0;

    // Round trip through the printed form, where it can carry the pairs:
    // names without separators, values without quotes and not empty.
    std::vector<char> out(RFC_OPTION_POOL + 4 * RFC_OPTION_PAIRS + 1);
    if (RfcPrintOptions(&list, out.data(), out.size()) != 0)
        abort();
    bool carried = true;
    for (unsigned i = 0; i < list.count; i++) {
        const RFC_OPTION_PAIR &p = list.pairs[i];
        if (strpbrk(p.name, " ,;") != nullptr || (p.value != nullptr && (p.value[0] == 0 || strchr(p.value, '"'))))
            carried = false;
    }
    if (carried && strlen(out.data()) < RFC_OPTION_POOL) {
        if (RfcParseOptions(&again, out.data(), err) != 0 || valued(again) != valued(list))
            abort();
    }
    // A print into a buffer too short for it is refused whole.
    size_t need = strlen(out.data()) + 1;
    if (need > 1) {
        std::vector<char> small(need - 1);
        if (RfcPrintOptions(&list, small.data(), small.size()) != 1 || small[0] != 0)
            abort();
    }

    // Puts named after the text's own bytes, then every pair is found.
    for (size_t i = 0; i + 1 < size && i < 64; i += 2) {
        std::string n(1, (char)('a' + data[i] % 26));
        n += (char)('0' + data[i + 1] % 10);
        std::string v((const char *)data, (size_t)(data[i + 1] % 40) < size ? data[i + 1] % 40 : size);
        v.erase(std::find(v.begin(), v.end(), '\0'), v.end());
        RfcPutOption(&list, n.c_str(), data[i] & 0x80 ? nullptr : v.c_str());
        check(list, true);
    }
    for (unsigned i = 0; i < list.count; i++) {
        const char *name, *value, *found;
        if (RfcEnumOption(&list, i, &name, &value) != 0 || RfcGetOption(&list, name, &found) != 0)
            abort();
    }
    return 0;
}
