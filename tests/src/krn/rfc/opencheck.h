// Checks of the end-to-end open tests: whether a secret shows in a text
// (a trace, a dump, captured output), and how many connection handles are
// still in use.
#ifndef TESTS_RFC_OPENCHECK_H
#define TESTS_RFC_OPENCHECK_H

#include <string>
#include <vector>

#include "abrfcio.h"

// Every form in which a secret could stand in a trace or a dump line: each
// four characters of it as text, and as hex digits, packed, spaced or split
// by a group's blank, in either case.
inline std::vector<std::string> SecretShapes(const std::string &secret)
{
    std::vector<std::string> out;
    for (size_t i = 0; i + 4 <= secret.size(); i++) {
        std::string w = secret.substr(i, 4);
        out.push_back(w);
        for (const char *digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
            std::string packed, spaced;
            for (unsigned char ch : w) {
                packed += digits[ch >> 4];
                packed += digits[ch & 15];
                spaced += std::string(spaced.empty() ? "" : " ") + digits[ch >> 4] + digits[ch & 15];
            }
            out.push_back(packed);
            out.push_back(spaced);
            // hex dumps group their bytes: a window may straddle a group
            for (size_t cut = 2; cut < packed.size(); cut += 2)
                out.push_back(packed.substr(0, cut) + " " + packed.substr(cut));
        }
    }
    return out;
}

// Empty when no form of the secret shows in `text`; else where, which form
// and the text around it.
inline std::string Leak(const std::string &where, const std::string &text, const std::string &secret)
{
    for (const std::string &s : SecretShapes(secret)) {
        size_t at = text.find(s);
        if (at != std::string::npos)
            return where + " shows \"" + s + "\": ..." + text.substr(at < 80 ? 0 : at - 80, 200);
    }
    return "";
}

// The connection handles in use.
inline int InUse()
{
    int n = 0;
    ab_rfcEnumHandles(nullptr, RFC_ST_INUSE, 0, [](RFC_CONN_HANDLE, RFC_CNTL *, void *a, void *) {
        ++*(int *)a;
        return 0;
    }, &n, nullptr);
    return n;
}

#endif
