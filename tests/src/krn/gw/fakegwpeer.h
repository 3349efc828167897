// Test helper: runs the fake gateway (tests/peers/fakegw.py), or another
// peer of tests/peers that prints its port first and ends with its standard
// input, as a child process on 127.0.0.1; reads its port and its transcript,
// and stops it by closing its standard input. See the peer's header comment
// for its switches.
#ifndef TARVEX_TESTS_FAKEGWPEER_H
#define TARVEX_TESTS_FAKEGWPEER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class FakeGateway {
public:
    explicit FakeGateway(const std::vector<std::string> &switches = {}, const std::string &peer = "fakegw.py")
    {
        char tmpl[] = "/tmp/fakegwXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = tmpl;
        std::vector<std::string> args = {Python(), "-I", "-S", std::string(TARVEX_SOURCE_DIR) + "/tests/peers/" + peer,
                                         "--port", "0", "--transcript", dir + "/transcript"};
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
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0)
            throw std::runtime_error("posix_spawn python3");
        toPeer = in[1];
        FILE *from = fdopen(out[0], "r");
        char line[64] = "";
        if (from == nullptr || fgets(line, sizeof line, from) == nullptr)
            throw std::runtime_error("the fake gateway gave no port");
        fclose(from);
        port = std::atoi(line);
    }
    ~FakeGateway()
    {
        close(toPeer);  // end of its standard input ends the peer
        int status;
        for (int i = 0; i < 300 && pid > 0; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                pid = -1;
            else
                usleep(10000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    FakeGateway(const FakeGateway &) = delete;
    FakeGateway &operator=(const FakeGateway &) = delete;

    std::string service() const { return std::to_string(port); }
    // A control line for the peer (see its header: call, canctp, niping, go).
    void command(const std::string &line) const
    {
        std::string l = line + "\n";
        void (*old)(int) = signal(SIGPIPE, SIG_IGN);  // a peer that died is a failed write, not a signal
        ssize_t n = write(toPeer, l.data(), l.size());
        signal(SIGPIPE, old);
        if (n != (ssize_t)l.size())
            throw std::runtime_error("control line not written");
    }
    // The transcript lines that start with prefix, in order.
    std::vector<std::string> linesWith(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (auto &l : lines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    // Waits (bounded) until at least n lines start with prefix.
    bool waitCount(const std::string &prefix, size_t n, int tenthsOfSeconds = 50) const
    {
        for (int i = 0; i < tenthsOfSeconds * 10; i++) {
            if (linesWith(prefix).size() >= n)
                return true;
            usleep(10000);
        }
        return false;
    }
    // The first line with a bad field, or "".
    std::string firstBad() const
    {
        for (auto &l : lines())
            if (l.find(" bad ") != std::string::npos)
                return l;
        return "";
    }
    std::vector<std::string> lines() const
    {
        std::ifstream f(dir + "/transcript");
        std::vector<std::string> out;
        std::string l;
        while (std::getline(f, l))
            out.push_back(l);
        return out;
    }
    // Waits (bounded, event by event) until a transcript line starts with prefix.
    std::string waitFor(const std::string &prefix, int tenthsOfSeconds = 50) const
    {
        for (int i = 0; i < tenthsOfSeconds * 10; i++) {
            for (auto &l : lines())
                if (l.rfind(prefix, 0) == 0)
                    return l;
            usleep(10000);
        }
        return "";
    }
    bool anyBad() const
    {
        for (auto &l : lines())
            if (l.find(" bad ") != std::string::npos)
                return true;
        return false;
    }

    // A block from the peer's golden builders, as hex.
    static std::string Golden(const std::vector<std::string> &what)
    {
        std::string cmd = Python() + " -I -S " + Script() + " --golden";
        for (auto &w : what)
            cmd += " '" + w + "'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        int c;
        while (p != nullptr && (c = fgetc(p)) != EOF && c != '\n')
            out += (char)c;
        if (p != nullptr)
            pclose(p);
        return out;
    }
    static std::string Hex(const void *data, size_t n)
    {
        static const char d[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++) {
            unsigned char b = ((const unsigned char *)data)[i];
            s += d[b >> 4];
            s += d[b & 15];
        }
        return s;
    }

    int port = 0;

private:
    static std::string Python()
    {
        return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    }
    static std::string Script() { return std::string(TARVEX_SOURCE_DIR) + "/tests/peers/fakegw.py"; }
    pid_t pid = -1;
    int toPeer = -1;
    std::string dir;
};

#endif
