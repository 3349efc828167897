// One RFC trace directory for the whole test process: the RFC trace path is
// settled at its first open, so every test that writes it uses this one.
#ifndef TESTS_RFCTRCDIR_H
#define TESTS_RFCTRCDIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Removes a directory tree made by a test (at process exit).
inline void RemoveTreeAtExit(const std::string &dir)
{
    static std::string dirs[4];
    static int n = 0;
    if (n < 4)
        dirs[n++] = dir;
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit([] {
            for (int i = 0; i < n; i++)
                nftw(
                    dirs[i].c_str(),
                    [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
                    FTW_DEPTH | FTW_PHYS);
        });
    }
}

inline const std::string &RfcTraceDir()
{
    static std::string dir = [] {
        std::string d = "/tmp/tarvex_rfctrc_" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        setenv("RFC_TRACE_DIR", d.c_str(), 1);
        setenv("RFC_MAX_TRACE", "100000", 1);
        RemoveTreeAtExit(d);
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
