// Runs one of the Python model scripts beside these tests and hands back its
// standard output, so the tests can compare against an independent model.
#pragma once

#include <string>
#include <vector>

#include "src/pyrun.h"

namespace pymodel {

// Output of "python3 tests/src/krn/runt/<script> <args>"; empty on failure.
inline std::string run(const std::string& script, const std::string& args = "")
{
    return pyrun::run("python3 " TARVEX_SOURCE_DIR "/tests/src/krn/runt/" + script + " " + args);
}

using pyrun::lines;
using pyrun::words;

inline std::vector<unsigned char> unhex(const std::string& h)
{
    std::vector<unsigned char> v;
    if (h == "-")
        return v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

} // namespace pymodel
