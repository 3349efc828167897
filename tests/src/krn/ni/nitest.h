// Test helpers of the network interface: a fixture that starts and ends the
// NI with a private Unix-domain socket directory and a captured developer
// trace, raw loopback sockets for the partner's side, and the fake router
// (tests/peers/fakerouter.py) as a child process on 127.0.0.1.
#ifndef TARVEX_TESTS_NITEST_H
#define TARVEX_TESTS_NITEST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dptrace.h"
#include "errinfo.h"
#include "ni.h"
#include "niuxi.h"
#include "nixxi.h"

namespace nitest {

// Each byte gives two lowercase digits, high half first, so n bytes give 2n characters: 0x0a 0xff
// becomes "0aff".
inline std::string hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Read as unsigned, since a plain char may be signed and a byte of 0x80 or more would then
    // give a negative index into digits.
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string hex(const std::string &s) { return hex(s.data(), s.size()); }

// Puts a four-byte length, highest byte first, before the data. The length leaves out its own four
// bytes: "hi" becomes 00 00 00 02 68 69.
inline std::string framed(const std::string &data)
{
    unsigned char h[4];
    uint32_t n = (uint32_t)data.size();
    h[0] = (unsigned char)(n >> 24);
    h[1] = (unsigned char)(n >> 16);
    h[2] = (unsigned char)(n >> 8);
    h[3] = (unsigned char)n;
    return std::string((const char *)h, 4) + data;
}

// The partner's side: a plain socket on 127.0.0.1.
inline int rawConnect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    // Without this, TCP may hold back a small write until the one before it is acknowledged.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The port in the zeroed address is 0, so the system picks a free one. The caller gets its number
// in *port and has to close the returned socket.
inline int rawListen(int *port, int backlog = 8)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof a);
    listen(s, backlog);
    // Overwrites the address with the one really bound; the chosen port is known only from here.
    socklen_t len = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline void rawSend(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // A partner that has closed its end shows up as an error from send, and so as the
        // exception below, not as a SIGPIPE. One call may take only part of the bytes, hence the
        // loop.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("rawSend");
        off += (size_t)n;
    }
}

// Reads exactly n bytes, waiting at most 10 s in all.
inline std::string rawRecv(int fd, size_t n)
{
    std::string out;
    while (out.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            throw std::runtime_error("rawRecv: nothing within 10 s");
        char buf[65536];
        // Never asks for more than is still missing, so bytes of a following packet stay in the
        // socket. For n = 70000 the first read asks for 65536 bytes at most.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0)
            throw std::runtime_error("rawRecv: closed");
        out.append(buf, (size_t)r);
    }
    return out;
}

// The reverse of framed(): takes the header, then just as many bytes as it announces. A length of
// 0 returns an empty string without waiting.
inline std::string rawRecvPacket(int fd)
{
    std::string h = rawRecv(fd, 4);
    uint32_t n = ((uint32_t)(unsigned char)h[0] << 24) | ((uint32_t)(unsigned char)h[1] << 16) |
                 ((uint32_t)(unsigned char)h[2] << 8) | (unsigned char)h[3];
    return rawRecv(fd, n);
}

// Nothing more arrives within ms milliseconds.
inline bool rawQuiet(int fd, int ms)
{
    // The poll takes no bytes out of the socket. A partner that closes makes the socket readable
    // too, so that counts as not quiet.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// A developer-trace file for one test.
struct TraceFile {
    std::string path;
    FILE *f = nullptr;
    FILE *saved = nullptr;
    int savedLevel = 0;
    // Redirects the global trace stream and level for as long as the object lives. Nested objects
    // have to end in reverse order, or a stream that is already closed would be put back.
    explicit TraceFile(int level)
    {
        char name[] = "/tmp/ni_trc_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        f = fdopen(fd, "w+");
        saved = tf;
        savedLevel = ct_level;
        tf = f;
        ct_level = level;
    }
    ~TraceFile()
    {
        // The old stream goes back before the file is closed, so tf does not point to a closed
        // stream.
        tf = saved;
        ct_level = savedLevel;
        fclose(f);
        unlink(path.c_str());
    }
    std::string text()
    {
        // The file is read through a second stream, which would miss lines still held in the
        // buffer of f.
        fflush(f);
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
    int count(const std::string &s)
    {
        std::string t = text();
        int n = 0;
        // The search goes on one character after each match, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            n++;
        return n;
    }
};

// Every test starts the NI, with its local sockets in a private directory,
// and ends it; the system-call table and the parameters go back to their
// defaults.
class NiTest : public ::testing::Test {
protected:
    std::string udsDir;
    void SetUp() override
    {
        // A write to a connection the partner has closed then returns an error instead of ending
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        char d[] = "/tmp/ni_uds_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        udsDir = d;
        std::string pattern = udsDir + "/s%d";
        NI_PARAM_EX p;
        memset(&p, 0, sizeof p);
        p.id = NIP_UDS_PATH;
        p.type = NI_PT_TEXT;
        p.value.ptr = (void *)pattern.c_str();
        ASSERT_EQ(NiSetParamEx(&p), 0);
        ASSERT_EQ(NiInit(), 0);
        ErrClear();
    }
    void TearDown() override
    {
        // Tests swap in their own system calls, such as a writev that stops after ten bytes; the
        // real ones have to be back before NiExit runs.
        NiPSysDefaults();
        while (ni_is_initialised > 0)
            NiExit();
        NiSetParam(NIP_FRAGTEST, 0);
        NiSetParam(NIP_CONNLOCAL, 1);
        NiSetParam(NIP_PORTRANGE, 0);
        ErrClear();
        std::string rm = "rm -rf " + udsDir;
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", udsDir.c_str());
    }

    // A listener on 127.0.0.1 at a port the system picks.
    NI_HDL listenLocal(unsigned short *port)
    {
        NI_HDL h = NI_INVALID_HDL;
        NI_HOSTADR lo = {{127, 0, 0, 1}};
        *port = 0;
        // EXPECT and not ASSERT, because ASSERT leaves with a plain return, which a function with
        // a result does not allow.
        EXPECT_EQ(Ni3Listen(port, &lo, &h), 0);
        return h;
    }

    // An NI handle accepted from a plain partner socket; *partner gets the socket.
    NI_HDL acceptedFromRaw(int *partner)
    {
        // One thread is enough: the system completes the connect from the listener's backlog
        // before NiAccept is called. The caller owns both the handle and *partner.
        unsigned short port = 0;
        NI_HDL l = listenLocal(&port);
        *partner = rawConnect(port);
        EXPECT_GE(*partner, 0);
        NI_HDL h = NI_INVALID_HDL;
        EXPECT_EQ(NiAccept(l, 5000, &h, nullptr), 0);
        NiCloseHandle(l);
        return h;
    }
};

// A child process (the fake router) on 127.0.0.1 with its control channel.
class Peer {
public:
    // Starts the child with pipes as its standard input and output, then blocks until it has
    // written its port number as the first line. The port is therefore known once the constructor
    // returns.
    explicit Peer(std::vector<std::string> const &switches)
    {
        char tmpl[] = "/tmp/nipeerXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = tmpl;
        std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {python, "-I", "-S",
                                         std::string(TARVEX_SOURCE_DIR) + "/tests/peers/fakerouter.py", "--port",
                                         "0", "--transcript", dir + "/transcript"};
        args.insert(args.end(), switches.begin(), switches.end());
        int in[2], out[2];
        // The child keeps only the copies made as descriptors 0 and 1. If it also inherited the
        // write end of its own input, it would not see the end of file that the destructor relies
        // on.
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
        // While the parent held the child's output end open, readLine would not see the end of
        // file when the child ends.
        close(in[0]);
        close(out[1]);
        toPeer = fdopen(in[1], "w");
        fromPeer = fdopen(out[0], "r");
        port = std::stoi(readLine());
    }
    ~Peer()
    {
        // Closing the control pipe gives the child an end of file on its input. It then has 200
        // waits of 10 ms, about 2 s, to end by itself before it is killed.
        if (toPeer != nullptr)
            fclose(toPeer);
        int status;
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Marks the child as collected, so the kill below is skipped; its number may by
                // then belong to another process.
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
    Peer(Peer const &) = delete;
    Peer &operator=(Peer const &) = delete;

    // Does not wait for the acknowledgement, so a test can go on writing while the router works on
    // the command and fetch the result later with expect().
    void send(const std::string &cmd)
    {
        fprintf(toPeer, "%s\n", cmd.c_str());
        fflush(toPeer);
    }
    // The result of the next acknowledgement ("ok WORD RESULT"), or throws.
    std::string expect()
    {
        std::string line = readLine();
        if (line.rfind("ok ", 0) != 0)
            throw std::runtime_error("router peer: " + line);
        // The search starts behind "ok ", so the space it finds is the one after the command word:
        // "ok read data 4 6261636b" gives "data 4 6261636b", and "ok rest" gives an empty string.
        size_t sp = line.find(' ', 3);
        return sp == std::string::npos ? std::string() : line.substr(sp + 1);
    }
    std::string cmd(const std::string &c)
    {
        send(c);
        return expect();
    }
    // Reads the file anew on each call, so it shows what the child has written out up to that
    // moment.
    std::string transcript() const
    {
        std::ifstream f(dir + "/transcript", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool has(const std::string &s) const { return transcript().find(s) != std::string::npos; }

    int port = 0;
    std::string dir;

private:
    std::string readLine()
    {
        std::string s;
        int c;
        // c is an int so that EOF stays distinct from a byte 0xff. A last line without a newline
        // is still returned; only an end of file with nothing read throws.
        while ((c = fgetc(fromPeer)) != EOF && c != '\n')
            s += (char)c;
        if (c == EOF && s.empty())
            throw std::runtime_error("router peer ended");
        return s;
    }
    pid_t pid = -1;
    FILE *toPeer = nullptr;
    FILE *fromPeer = nullptr;
};

}  // namespace nitest

#endif
