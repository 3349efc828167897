// Runs the Python item codec (rfcitems.py) and the partner-stream builder
// (rfcstreams.py) beside these tests: bytes go in as hex on standard input,
// the codec's lines come back. The codec was written from the item layout,
// not from the engine's reader, so it is the independent side of every
// byte comparison.
#ifndef TESTS_RFC_RFCPY_H
#define TESTS_RFC_RFCPY_H

#include <string>
#include <vector>

#include "src/pyrun.h"

namespace rfcpy {

using pyrun::hex;
using pyrun::lines;
using pyrun::unhex;
using pyrun::words;

// Output of "python3 tests/src/krn/rfc/<script> <args> < input"; empty when
// the script failed.
inline std::string run(const std::string &script, const std::string &args, const std::string &input = "")
{
    return pyrun::run("python3 " TARVEX_SOURCE_DIR "/tests/src/krn/rfc/" + script + " " + args, input);
}

// One item as the codec decoded it.
struct Item {
    unsigned id;
    unsigned length;
    bool longform;
    std::string data;
};

// The items of a stream, decoded by the codec; empty when it refused the
// stream (a bad trailer or a truncated item).
inline std::vector<Item> items(const std::string &bytes)
{
    std::vector<Item> v;
    for (const std::string &l : lines(run("rfcitems.py", "dump", hex(bytes)))) {
        std::vector<std::string> w = words(l);
        if (w.size() != 4)
            continue;
        v.push_back({(unsigned)std::stoul(w[0], nullptr, 16), (unsigned)std::stoul(w[1]), w[2] == "L",
                     w[3] == "-" ? std::string() : unhex(w[3])});
    }
    return v;
}

// The ids of the items, in order.
inline std::vector<unsigned> ids(const std::vector<Item> &v)
{
    std::vector<unsigned> out;
    for (const Item &i : v)
        out.push_back(i.id);
    return out;
}

} // namespace rfcpy

#endif
