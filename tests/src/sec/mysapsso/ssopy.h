// Runs the Python model of the logon cookie (ssomodel.py, beside these
// tests) and checks that its DES oracle, openssl with the legacy provider,
// is there.
#ifndef TESTS_SEC_SSOPY_H
#define TESTS_SEC_SSOPY_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace ssotest {

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out.empty() ? "-" : out;
}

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

inline std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
}

// Output of `command` run by the shell with `input` on standard input;
// empty when it failed.
inline std::string run(const std::string &command, const std::string &input = "")
{
    char path[] = "/tmp/ssotestXXXXXX";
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
    std::string out;
    FILE *f = popen(("(" + command + ") < " + path + " 2>/dev/null").c_str(), "r");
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

// The model's answers, one line for each line of `commands`.
inline std::vector<std::string> model(const std::string &commands)
{
    return lines(run("python3 " TARVEX_SOURCE_DIR "/tests/src/sec/mysapsso/ssomodel.py", commands));
}

// Empty when openssl with the legacy provider can run DES; else why not.
inline std::string opensslMissing()
{
    static std::string why = [] {
        std::string out = run("openssl enc -des-ede-cbc -nopad -K 00112233445566778899aabbccddeeff "
                              "-iv 0000000000000000 -provider legacy -provider default | od -An -tx1",
                              "0123456789abcdef");
        std::string flat;
        for (char c : out)
            if (c != ' ' && c != '\n')
                flat += c;
        if (flat == "b4c9f01a3f7ebdaff0115798a56aa811")
            return std::string();
        return std::string("openssl with the legacy provider (DES) is not available: the DES oracle cannot run");
    }();
    return why;
}

#define SSO_NEED_OPENSSL()                                   \
    do {                                                     \
        if (!ssotest::opensslMissing().empty())              \
            GTEST_SKIP() << ssotest::opensslMissing();       \
    } while (0)

} // namespace ssotest

#endif
