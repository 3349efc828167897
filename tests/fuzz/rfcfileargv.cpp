// Fuzz target: argument files of RfcFileArgv. The input is the file that
// "-i" names; the arguments are then written back with "-o". The vector
// that comes back holds the program name, the file's words (none empty,
// none with a blank or a line end) and the words given after the options,
// and the count says so; the written file holds every word after the
// program name but the password option and its value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rfcapi.h"
#include "rfcopen.h"

static std::string dir;

static std::string slurp(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty()) {
        char d[] = "/tmp/fuzz_rfcfileargvXXXXXX";
        if (mkdtemp(d) == nullptr)
            abort();
        dir = d;
    }
    std::string in = dir + "/args", out = dir + "/out";
    FILE *f = fopen(in.c_str(), "w");
    if (f == nullptr)
        abort();
    if (size > 0)
        fwrite(data, 1, size, f);
    fclose(f);
    unlink(out.c_str());

    char a0[] = "prog", a1[] = "-i", a3[] = "-o", a5[] = "-p", a6[] = "FUZZSECRET", a7[] = "tail";
    std::string inw = in, outw = out;
    char *argv[] = {a0, a1, inw.data(), a3, outw.data(), a5, a6, a7, nullptr};
    int argc = 8;
    char **v = argv;
    int rc = RfcFileArgv(&argc, &v);
    if (argc < 1 || v[argc] != nullptr || strcmp(v[0], "prog") != 0)
        abort();
    if (rc == 0) {
        if (argc < 4 || strcmp(v[argc - 1], "tail") != 0 || strcmp(v[argc - 2], "FUZZSECRET") != 0 ||
            strcmp(v[argc - 3], "-p") != 0)
            abort();
        for (int i = 1; i < argc - 3; i++) {
            if (v[i][0] == 0 || strchr(v[i], ' ') != nullptr || strchr(v[i], '\n') != nullptr)
                abort();
        }
        // What -o writes: every word after the program name but the
        // password option and its value.
        std::string want;
        for (int i = 1; i < argc; i++) {
            if (v[i][0] == '-' && v[i][1] == 'p') {
                if (v[i][2] == 0)
                    i++;
                continue;
            }
            want += std::string(v[i]) + " ";
        }
        if (slurp(out) != want)
            abort();
    }
    rfcFileArgvFree();
    return 0;
}
