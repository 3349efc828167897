// Runs the Python model of the logon cookie (ssomodel.py, beside these
// tests) and checks that its DES oracle, openssl with the legacy provider,
// is there.
#ifndef TESTS_SEC_SSOPY_H
#define TESTS_SEC_SSOPY_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pyrun.h"

namespace ssotest {

// Hex of the bytes, "-" for none (so that a field is never empty).
inline std::string hex(const std::string &bytes)
{
    return bytes.empty() ? "-" : pyrun::hex(bytes);
}

using pyrun::lines;
using pyrun::unhex;
using pyrun::words;

// Output of `command` run by the shell with `input` on standard input (its
// errors dropped); empty when it failed.
inline std::string run(const std::string &command, const std::string &input = "")
{
    return pyrun::run("(" + command + ") 2>/dev/null", input);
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
