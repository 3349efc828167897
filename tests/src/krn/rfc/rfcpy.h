// Runs the Python item codec (rfcitems.py) and the partner-stream builder
// (rfcstreams.py) beside these tests: bytes go in as hex on standard input,
// the codec's lines come back. The codec was written from the item layout,
// not from the engine's reader, so it is the independent side of every
// byte comparison.
#ifndef TESTS_RFC_RFCPY_H
#define TESTS_RFC_RFCPY_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace rfcpy {

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

inline std::string unhex(const std::string &h)
{
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out(h.size() / 2, 0);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (char)(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
    return out;
}

// Output of "python3 tests/src/krn/rfc/<script> <args> < input"; empty when
// the script failed.
inline std::string run(const std::string &script, const std::string &args, const std::string &input = "")
{
    char path[] = "/tmp/rfcpyXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(fd, input.data() + off, input.size() - off);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    close(fd);
    std::string cmd = "python3 " TARVEX_SOURCE_DIR "/tests/src/krn/rfc/" + script + " " + args + " < " + path;
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f != nullptr) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        if (pclose(f) != 0)
            out.clear();
    }
    unlink(path);
    return out;
}

inline std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

inline std::vector<std::string> words(const std::string &l)
{
    std::vector<std::string> v;
    std::istringstream in(l);
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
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
