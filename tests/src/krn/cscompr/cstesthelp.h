// Drivers and oracles shared by the compression tests: run a whole stream
// through the resumable calls with a chosen chunking, run outside programs
// (gzip, compress) as filters, and build test data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "cscompr.h"

namespace cstest {

using Bytes = std::vector<unsigned char>;

// Chunk sizes for input and output: 0 = everything at once, -1 = random
// (1..max_random), n = n bytes per call.
struct Chunking {
    int in;
    int out;
    const char *name;
};

class Chunker {
public:
    Chunker(int mode, uint32_t seed, int max_random = 700) : mode_(mode), rng_(seed), max_(max_random) {}
    int next(int all)
    {
        if (mode_ == 0)
            return all;
        if (mode_ > 0)
            return mode_ < all ? mode_ : all;
        int n = std::uniform_int_distribution<int>(1, max_)(rng_);
        return n < all ? n : all;
    }

private:
    int mode_;
    std::mt19937 rng_;
    int max_;
};

using ComprFn = std::function<int(int sumlen, const unsigned char *, int, unsigned char *, int, int,
                                  int *, int *)>;
using DecomprFn =
    std::function<int(const unsigned char *, int, unsigned char *, int, int, int *, int *)>;

inline ComprFn PlainCompr() { return CsCompr; }
inline DecomprFn PlainDecompr() { return CsDecompr; }

// Compresses data into a whole stream; rc gets the last result.
inline Bytes CompressWith(const ComprFn &fn, const Bytes &data, int option, Chunking ch, int *rc,
                          uint32_t seed = 1)
{
    static const unsigned char dummy[1] = {0};
    Chunker cin(ch.in, seed), cout(ch.out, seed + 7);
    Bytes out;
    size_t pos = 0;
    bool first = true;
    long guard = 4 * long(data.size()) + 100000;
    *rc = 0;
    while (guard-- > 0) {
        int inlen = cin.next(int(data.size() - pos));
        int outlen = ch.out == 0 ? int(data.size() * 2 + 1024) : cout.next(1 << 20);
        if (first && outlen < CS_HEAD_SIZE)
            outlen = CS_HEAD_SIZE;
        Bytes buf(size_t(outlen) + 1);
        int rd = 0, wr = 0;
        const unsigned char *in = pos < data.size() ? data.data() + pos : dummy;
        *rc = fn(int(data.size()), in, inlen, buf.data(), outlen,
                 first ? option | CS_INIT_COMPRESS : option & ~CS_INIT_COMPRESS, &rd, &wr);
        first = false;
        if (*rc < 0)
            return out;
        pos += size_t(rd);
        out.insert(out.end(), buf.begin(), buf.begin() + wr);
        if (*rc == CS_END_OF_STREAM)
            return out;
    }
    *rc = -9999;
    return out;
}

inline Bytes Compress(const Bytes &data, int option, Chunking ch, int *rc, uint32_t seed = 1)
{
    return CompressWith(PlainCompr(), data, option, ch, rc, seed);
}

// Decompresses a whole stream the way the contract asks: the unconsumed
// rest is passed again, and an empty input follows result 3 once all input
// is passed. rc gets the last result.
inline Bytes DecompressWith(const DecomprFn &fn, const Bytes &stream, Chunking ch, int *rc,
                            uint32_t seed = 3, long expect = -1)
{
    Chunker cin(ch.in, seed), cout(ch.out, seed + 11);
    Bytes out;
    size_t pos = 0;
    bool first = true;
    long guard = 4 * long(stream.size()) + 4 * (expect < 0 ? 1 << 22 : expect) + 100000;
    unsigned char dummy[1] = {0};
    *rc = 0;
    while (guard-- > 0) {
        int inlen = cin.next(int(stream.size() - pos));
        if (first && inlen < CS_HEAD_SIZE)
            inlen = stream.size() < size_t(CS_HEAD_SIZE) ? int(stream.size()) : CS_HEAD_SIZE;
        int outlen = ch.out == 0 ? (1 << 22) : cout.next(1 << 20);
        Bytes buf(size_t(outlen) + 1);
        int rd = 0, wr = 0;
        const unsigned char *in = pos < stream.size() ? stream.data() + pos : dummy;
        *rc = fn(in, inlen, buf.data(), outlen, first ? CS_INIT_DECOMPRESS : 0, &rd, &wr);
        first = false;
        if (*rc < 0)
            return out;
        pos += size_t(rd);
        out.insert(out.end(), buf.begin(), buf.begin() + wr);
        if (*rc == CS_END_OF_STREAM)
            return out;
    }
    *rc = -9999;
    return out;
}

inline Bytes Decompress(const Bytes &stream, Chunking ch, int *rc, uint32_t seed = 3)
{
    return DecompressWith(PlainDecompr(), stream, ch, rc, seed);
}

// Runs a shell command with data on standard input; returns its output.
inline Bytes RunFilter(const std::string &cmd, const Bytes &input, int *status)
{
    char inpath[] = "/tmp/cstestinXXXXXX";
    int fd = mkstemp(inpath);
    if (fd < 0) {
        *status = -1;
        return {};
    }
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(fd, input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    std::string full = cmd + " < " + inpath;
    FILE *p = popen(full.c_str(), "r");
    Bytes out;
    if (p != nullptr) {
        unsigned char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
        *status = pclose(p);
    } else {
        *status = -1;
    }
    unlink(inpath);
    return out;
}

// Text-like data: words from a small vocabulary with numbers mixed in.
inline Bytes TextData(size_t n, uint32_t seed)
{
    static const char *words[] = {"fax",     "server",  "table",  "line",   "stream", "header",
                                  "receiver", "document", "status", "job",    "page",   "the",
                                  "of",      "and",     "SAP",    "gateway", "call",   "result"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        std::string w = words[rng() % (sizeof words / sizeof *words)];
        if (rng() % 7 == 0)
            w += std::to_string(rng() % 100000);
        w += rng() % 11 == 0 ? "\n" : " ";
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

inline Bytes RandomData(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out) b = (unsigned char)rng();
    return out;
}

// Mixed data: text runs, random runs and long repeats, so that literals,
// short and long matches and both block kinds all occur.
inline Bytes MixedData(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        switch (rng() % 4) {
        case 0: {
            Bytes t = TextData(200 + rng() % 3000, rng());
            out.insert(out.end(), t.begin(), t.end());
            break;
        }
        case 1: {
            Bytes r = RandomData(50 + rng() % 1500, rng());
            out.insert(out.end(), r.begin(), r.end());
            break;
        }
        case 2:
            out.insert(out.end(), 10 + rng() % 600, (unsigned char)rng());
            break;
        default:
            if (out.size() > 100) {
                size_t from = rng() % out.size();
                size_t len = 3 + rng() % 400;
                for (size_t i = 0; i < len; i++) out.push_back(out[from + i]);
            }
        }
    }
    out.resize(n);
    return out;
}

inline Bytes Payload(const Bytes &stream, size_t from)
{
    return Bytes(stream.begin() + long(from < stream.size() ? from : stream.size()), stream.end());
}

inline Bytes Header(int len, unsigned char alg, unsigned char special)
{
    Bytes h(CS_HEAD_SIZE);
    CsSetHead(h.data(), len, alg, special);
    return h;
}

}  // namespace cstest
