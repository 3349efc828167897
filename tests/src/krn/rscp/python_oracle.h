// Python 3 as an independent oracle: runs a short script with input lines and
// returns its output lines.
#ifndef TESTS_PYTHON_ORACLE_H
#define TESTS_PYTHON_ORACLE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Puts the script and its input into two temporary files, runs python3 on them through the shell
// and collects the printed lines without their newlines. PythonByteMap builds on this to turn one
// codec pair into a table of numbers, and ToHex writes bytes the way Python's hex() does, so that
// both sides compare as text. A failed set-up shows only as an empty result, so callers check the
// size before they index.
inline std::vector<std::string> RunPython(const std::string &script, const std::vector<std::string> &lines)
{
    // mkstemp writes the real name over the X characters, so this must be a writable array; the
    // command and the unlink calls use the changed name.
    char inName[] = "/tmp/tarvex_pyin_XXXXXX";
    int fd = mkstemp(inName);
    std::vector<std::string> out;
    if (fd < 0)
        return out;
    std::string all;
    for (const auto &l : lines)
        all += l + "\n";
    if (write(fd, all.data(), all.size()) != (ssize_t)all.size()) {
        close(fd);
        unlink(inName);
        return out;
    }
    close(fd);
    char scName[] = "/tmp/tarvex_pysc_XXXXXX";
    fd = mkstemp(scName);
    if (fd < 0 || write(fd, script.data(), script.size()) != (ssize_t)script.size()) {
        unlink(inName);
        return out;
    }
    close(fd);
    std::string cmd = std::string("python3 ") + scName + " < " + inName;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[65536];
        // An output line has to fit the buffer, because fgets hands over a longer one in pieces
        // and each piece would become an entry of its own.
        while (fgets(buf, sizeof buf, p) != nullptr) {
            std::string s = buf;
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            out.push_back(s);
        }
        pclose(p);
    }
    unlink(inName);
    unlink(scName);
    return out;
}

// Byte b of one Python codec through another: 256 values, -1 where the
// first does not define b or the second lacks the character.
inline std::vector<int> PythonByteMap(const std::string &from, const std::string &to)
{
    // The script splits its input at white space, so a codec name must not contain any. For
    // latin_1 to cp500, byte 0x41 prints 193, which is 0xC1.
    std::vector<std::string> out = RunPython(
        "import sys\n"
        "f, t = sys.stdin.read().split()\n"
        "for b in range(256):\n"
        "    try:\n"
        "        e = bytes([b]).decode(f).encode(t)\n"
        "        print(e[0] if len(e) == 1 else -1)\n"
        "    except UnicodeError:\n"
        "        print(-1)\n",
        {from + " " + to});
    std::vector<int> map;
    for (const std::string &l : out)
        map.push_back(std::stoi(l));
    return map;
}

inline std::string ToHex(const void *data, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) {
        s += hex[p[i] >> 4];
        s += hex[p[i] & 15];
    }
    return s;
}

#endif
