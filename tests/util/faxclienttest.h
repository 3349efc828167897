// Test helper: a FaxClient that records what it prints instead of writing
// to standard error and standard output, and answers password prompts.
#ifndef TARVEX_TESTS_FAXCLIENTTEST_H
#define TARVEX_TESTS_FAXCLIENTTEST_H

#include <stdarg.h>

#include <string>
#include <vector>

#include "faxclient.h"

// A FaxClient whose output and password hooks are overridden for inspection: str() formats each
// message, which is then appended to the errors, warnings or traces. Both constructors turn
// verbose on. Nothing here empties the vectors, so the queries see all messages since
// construction.
class RecordingClient : public FaxClient {
public:
    RecordingClient() { setVerbose(true); }
    explicit RecordingClient(std::string const& hostSpec) : FaxClient(hostSpec.c_str()) { setVerbose(true); }

    std::vector<std::string> errors, warnings, traces;
    std::string password = "pw";
    std::string account = "acct";

    void vprintError(char const* fmt, va_list ap) override { errors.push_back(str(fmt, ap)); }
    void vprintWarning(char const* fmt, va_list ap) override { warnings.push_back(str(fmt, ap)); }
    void vtraceServer(char const* fmt, va_list ap) override { traces.push_back(str(fmt, ap)); }
    char const* getPasswd(char const* prompt) override
    {
        // Only the exact prompt "Account:" gets the account. The pointer refers to the member
        // string, so it holds until that string is changed.
        return std::string(prompt) == "Account:" ? account.c_str() : password.c_str();
    }
    std::string last() const { return std::string(getLastResponse()); }
    // Everything this client printed, for secret checks.
    std::string everything() const
    {
        std::string all;
        // Grouped by kind, not in the order printed.
        for (auto const* v : { &errors, &warnings, &traces })
            for (auto const& s : *v)
                all += s + "\n";
        return all;
    }
    bool traced(std::string const& line) const
    {
        // Compares whole lines; a part of a line does not match.
        for (auto const& t : traces)
            if (t == line)
                return true;
        return false;
    }

    static std::string str(char const* fmt, va_list ap)
    {
        fxStr s = faxVFormat(fmt, ap);
        return std::string(s, s.length());
    }
};

#endif
