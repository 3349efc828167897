// Test helpers of the message-server, administration-block and logon-group
// tests: the fake message server (tests/peers/fakemsg.py) as a child process
// on 127.0.0.1, its encoder mode as the oracle of the wire layouts, and a
// fixture that starts the network interface and leaves the process-global
// message-server state as it found it.
#ifndef TARVEX_TESTS_MSTEST_H
#define TARVEX_TESTS_MSTEST_H

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ms.h"
#include "msxxi.h"
#include "src/krn/ni/nitest.h"

namespace mstest {

using nitest::hex;

inline std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)std::stoul(h.substr(i, 2), nullptr, 16);
    return out;
}

inline std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string fakemsg() { return std::string(TARVEX_SOURCE_DIR) + "/tests/peers/fakemsg.py"; }

// The encoder mode of the fake: one line of hex per command, in order.
inline std::vector<std::string> build(const std::vector<std::string> &commands)
{
    char inName[] = "/tmp/ms_build_XXXXXX";
    int fd = mkstemp(inName);
    std::string all;
    for (const auto &c : commands)
        all += c + "\n";
    if (fd < 0 || write(fd, all.data(), all.size()) != (ssize_t)all.size())
        throw std::runtime_error("build input");
    close(fd);
    std::string cmd = python() + " -I -S " + fakemsg() + " --build < " + inName;
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char line[1 << 17];
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string s = line;
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            out.push_back(s);
        }
        pclose(p);
    }
    unlink(inName);
    if (out.size() != commands.size())
        throw std::runtime_error("build: " + std::to_string(out.size()) + " lines for " +
                                 std::to_string(commands.size()) + " commands");
    for (const auto &l : out)
        if (l.rfind("error", 0) == 0)
            throw std::runtime_error("build: " + l);
    return out;
}

inline std::string build1(const std::string &command) { return unhex(build({command})[0]); }

// A text in IBM code page 500 as Python's codec writes it, as hex.
inline std::string cp500(const std::string &text)
{
    std::string cmd = python() + " -I -S -c 'import sys; print(sys.argv[1].encode(\"cp500\").hex())' '" + text + "'";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char line[4096];
        if (fgets(line, sizeof line, p) != nullptr)
            out = line;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The fake message server as a child process.
class FakeMsg {
public:
    explicit FakeMsg(const std::vector<std::string> &switches = {})
    {
        char tmpl[] = "/tmp/mspeerXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = tmpl;
        std::vector<std::string> args = {python(), "-I", "-S", fakemsg(), "--port", "0", "--transcript",
                                         dir + "/transcript"};
        args.insert(args.end(), switches.begin(), switches.end());
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe");
        fflush(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            throw std::runtime_error("posix_spawnp python3");
        close(in[0]);
        close(out[1]);
        toPeer = fdopen(in[1], "w");
        fromPeer = fdopen(out[0], "r");
        port = std::stoi(readLine());
        service = std::to_string(port);
    }
    ~FakeMsg()
    {
        if (toPeer != nullptr)
            fclose(toPeer);
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (fromPeer != nullptr)
            fclose(fromPeer);
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    FakeMsg(FakeMsg const &) = delete;
    FakeMsg &operator=(FakeMsg const &) = delete;

    // A command on stdin; its acknowledgement's rest, or throws.
    std::string cmd(const std::string &c)
    {
        fprintf(toPeer, "%s\n", c.c_str());
        fflush(toPeer);
        std::string line = readLine();
        if (line.rfind("ok ", 0) != 0)
            throw std::runtime_error("fakemsg: " + line);
        size_t sp = line.find(' ', 3);
        return sp == std::string::npos ? std::string() : line.substr(sp + 1);
    }
    std::string transcript() const
    {
        std::ifstream f(dir + "/transcript", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool has(const std::string &s) const { return transcript().find(s) != std::string::npos; }
    int count(const std::string &s) const
    {
        std::string t = transcript();
        int n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            n++;
        return n;
    }
    // The server writes its transcript from its own threads: wait (at most
    // 5 s) until s is there, times times.
    bool waitFor(const std::string &s, int times = 1) const
    {
        for (int i = 0; i < 500; i++) {
            if (count(s) >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int port = 0;
    std::string service;
    std::string dir;

private:
    // One line from the fake, read byte by byte so that nothing is buffered
    // behind it; at most 10 s.
    std::string readLine()
    {
        std::string s;
        int fd = fileno(fromPeer);
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                throw std::runtime_error("fakemsg: no answer within 10 s");
            char c;
            ssize_t n = read(fd, &c, 1);
            if (n <= 0) {
                if (s.empty())
                    throw std::runtime_error("fakemsg ended");
                return s;
            }
            if (c == '\n')
                return s;
            s += c;
        }
    }
    pid_t pid = -1;
    FILE *toPeer = nullptr;
    FILE *fromPeer = nullptr;
};

// Every test starts the network interface and ends with the message-server
// connection closed and its parameters and the character conversion back at
// their defaults.
class MsTest : public nitest::NiTest {
protected:
    void SetUp() override
    {
        nitest::NiTest::SetUp();
        reset();
    }
    void TearDown() override
    {
        reset();
        nitest::NiTest::TearDown();
    }
    static void reset()
    {
        MsFreeResource();
        MsSetParam(MSP_TIMEOUT_SHORT, 3000);
        MsSetParam(MSP_TIMEOUT_LONG, 5000);
        MsSetParam(MSP_TIMEOUT_RETRY, 0);
        msBufForeignCodePage = 0;
        ErrClear();
    }
    // Attaches as a client of the fake.
    int attach(FakeMsg &fake, const char *name = "client1", unsigned char types = MS_DIA)
    {
        return MsAttach(name, "-", types, "127.0.0.1", fake.service.c_str());
    }
};

}  // namespace mstest

#endif
