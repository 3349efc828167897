// Runs one of the Python model scripts beside these tests and hands back its
// standard output, so the tests can compare against an independent model.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace pymodel {

// Output of "python3 tests/src/krn/runt/<script> <args>"; empty on failure.
inline std::string run(const std::string& script, const std::string& args = "")
{
    std::string cmd = "python3 " TARVEX_SOURCE_DIR "/tests/src/krn/runt/" + script + " " + args;
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    if (pclose(f) != 0)
        out.clear();
    return out;
}

inline std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

inline std::vector<std::string> words(const std::string& l)
{
    std::vector<std::string> v;
    std::istringstream in(l);
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
}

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
