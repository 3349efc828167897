// One RFC trace directory for the whole test process: the RFC trace path is
// settled at its first open, so every test that writes it uses this one.
#ifndef TESTS_RFCTRCDIR_H
#define TESTS_RFCTRCDIR_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline const std::string &RfcTraceDir()
{
    static std::string dir = [] {
        std::string d = "/tmp/tarvex_rfctrc_" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        setenv("RFC_TRACE_DIR", d.c_str(), 1);
        setenv("RFC_MAX_TRACE", "100000", 1);
        return d;
    }();
    return dir;
}

inline std::string ReadFile(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

#endif
