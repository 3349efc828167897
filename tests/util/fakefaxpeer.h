// Test helper: runs the fake fax server (tests/peers/fakefax.py) as a child
// process on 127.0.0.1, reads its port, drives its stdin control channel and
// reads its transcript and stored uploads. See the peer's header comment for
// its switches and formats.
#ifndef TARVEX_TESTS_FAKEFAXPEER_H
#define TARVEX_TESTS_FAKEFAXPEER_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Constructing one starts a python3 child with two pipes as its stdin and stdout and a new
// temporary directory for its files; the first line it prints is its port. control() writes a
// command and blocks for one reply, reading through the same readLine() as the constructor, so
// replies have to be consumed in step with commands. The transcript and upload readers skip the
// pipes and read the directory's files afresh at each call. The destructor ends and reaps the
// child before it removes that directory.
class FakeFaxPeer {
public:
    explicit FakeFaxPeer(std::vector<std::string> const& switches = {})
    {
        // mkdtemp() overwrites the six X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/fakefaxXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = tmpl;
        std::vector<std::string> args = { "python3", std::string(TARVEX_SOURCE_DIR) + "/tests/peers/fakefax.py",
            "--port", "0", "--transcript", dir + "/transcript", "--data-dir", dir };
        args.insert(args.end(), switches.begin(), switches.end());
        int in[2], out[2];
        if (pipe(in) < 0 || pipe(out) < 0)
            throw std::runtime_error("pipe");
        // Empties the output buffers first, so the child does not inherit a copy of pending text.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            // If the child kept this write end open, closing toPeer in the parent would never give
            // it EOF.
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only if execvp() fails; the parent's readLine() then meets end of file and
            // throws.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, the read end reports EOF once the child is gone.
        close(out[1]);
        toPeer = fdopen(in[1], "w");
        fromPeer = fdopen(out[0], "r");
        port = std::stoi(readLine());
    }
    ~FakeFaxPeer()
    {
        if (toPeer != nullptr)
            fclose(toPeer);     // EOF on its stdin ends the peer
        int status;
        // Polls 200 times, 10 ms apart, so the child has about 2 seconds to leave by itself before
        // SIGKILL. Setting pid to -1 marks it as reaped and skips the kill.
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(10000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (fromPeer != nullptr)
            fclose(fromPeer);
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    // A copy would close the same streams and reap the same child a second time.
    FakeFaxPeer(FakeFaxPeer const&) = delete;
    FakeFaxPeer& operator=(FakeFaxPeer const&) = delete;

    // One stdin command ("write ...", "end", "say ...", "close", "streams N"),
    // returning once the peer has carried it out.
    void control(std::string const& cmd)
    {
        fprintf(toPeer, "%s\n", cmd.c_str());
        fflush(toPeer);
        std::string ack = readLine();
        // rfind() from position 0 is a prefix test; the blank after "ok" is part of it.
        if (ack.rfind("ok ", 0) != 0)
            throw std::runtime_error("fake fax server did not acknowledge: " + ack);
    }
    std::string transcript() const
    {
        std::ifstream f(dir + "/transcript", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Transcript lines of one connection (1 = the first), prefix removed.
    std::vector<std::string> lines(int conn = 1) const
    {
        std::vector<std::string> out;
        std::istringstream in(transcript());
        std::string line;
        // The blank keeps connection 1 from also matching lines of connection 12.
        std::string prefix = std::to_string(conn) + " ";
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
    bool has(std::string const& line, int conn = 1) const
    {
        for (auto const& l : lines(conn))
            if (l == line)
                return true;
        return false;
    }
    std::string lastCommand(int conn = 1) const
    {
        auto l = lines(conn);
        return l.empty() ? std::string() : l.back();
    }
    // Bytes of an upload as the server stored them (after inflating).
    std::string stored(std::string const& name) const
    {
        // Uploads lie flat in the directory: "a/b" is looked up as "a_b".
        std::string flat = name;
        for (char& c : flat)
            if (c == '/')
                c = '_';
        std::ifstream f(dir + "/" + flat, std::ios::binary);
        // Tells an absent upload from an empty one, which gives "".
        if (!f)
            return "<missing>";
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string hostSpec() const { return "127.0.0.1:" + std::to_string(port); }

    int port = 0;
    std::string dir;

private:
    std::string readLine()
    {
        char buf[512];
        if (fgets(buf, sizeof(buf), fromPeer) == nullptr)
            throw std::runtime_error("fake fax server ended");
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    pid_t pid = -1;
    FILE* toPeer = nullptr;
    FILE* fromPeer = nullptr;
};

#endif
