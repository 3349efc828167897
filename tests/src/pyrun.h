// What the tests that check against a Python model or another outside
// program share: running a shell command with given bytes on its standard
// input, cutting its output into lines and words, and the hex form in which
// bytes travel to and from the scripts.
#ifndef TESTS_SRC_PYRUN_H
#define TESTS_SRC_PYRUN_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace pyrun {

// Lower-case hex, two digits a byte; empty for no bytes.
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

// The bytes of hex digits in either case (a trailing odd digit is dropped).
inline std::string unhex(const std::string &h)
{
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out(h.size() / 2, 0);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (char)(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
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

// Output of `command` run by the shell with `input` on its standard input
// (by way of a temporary file); empty when the command failed.
inline std::string run(const std::string &command, const std::string &input = "")
{
    char path[] = "/tmp/pyrunXXXXXX";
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
    std::string cmd = command + " < " + path;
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

} // namespace pyrun

#endif
