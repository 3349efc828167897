// Fuzz target: compression round trips, LZC and LZH at every packing level.
// The input is
//   [control] [repeat] [8 input piece sizes] [8 output piece sizes] [data...]
// control bit 0 picks LZH (else LZC), bit 1 which interface compresses whole
// and which in pieces (the plain calls or the handle calls), bit 2 varies
// the repeated copies, bits 4 to 7 the packing level (0 and 10 to 15 mean
// level 2). The data, repeated when the repeat byte asks for it, is
// compressed in one call and again in pieces split where the piece sizes
// say; each stream is decompressed in one call and in pieces, and every
// result must give back the data. LZC streams do not depend on the pieces;
// LZH streams are read by zlib too (16 KB window, one zero byte at the end).
// Every area handed to a call is a heap block of exactly its size, so a
// read or write one byte past it is caught.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cscompr.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A heap block of exactly n bytes (none for n = 0: any access is past it).
struct Exact {
    unsigned char *p;
    explicit Exact(size_t n) : p(static_cast<unsigned char *>(malloc(n))) {}
    Exact(const unsigned char *from, size_t n) : Exact(n)
    {
        if (n > 0)
            memcpy(p, from, n);
    }
    ~Exact() { free(p); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
};

struct Pieces {
    const uint8_t *in;   // 8 sizes each
    const uint8_t *out;
    size_t k = 0;
    // 1..32 bytes, or 64..8192 in steps of 64
    static int Size(uint8_t b) { return b < 128 ? 1 + b % 32 : 64 * (b - 127); }
    int NextIn() { return Size(in[k % 8]); }
    int NextOut() { return Size(out[k++ % 8]); }
};

// One interface of the library: the plain calls or a stream handle.
struct Api {
    bool handle;
    int h = -1;
    explicit Api(bool useHandle) : handle(useHandle)
    {
        if (handle && CsRGetHandle(&h) != 0)
            __builtin_trap();   // every earlier stream gave its handle back
    }
    ~Api()
    {
        if (handle)
            CsRCloseHandle(h);  // no-op once the stream ended
    }
    int Compress(int sumlen, const unsigned char *in, int inlen, unsigned char *out, int outlen, int option,
                 int *rd, int *wr)
    {
        return handle ? CsRCompress(h, sumlen, in, inlen, out, outlen, option, rd, wr)
                      : CsCompr(sumlen, in, inlen, out, outlen, option, rd, wr);
    }
    int Decompress(const unsigned char *in, int inlen, unsigned char *out, int outlen, int option, int *rd,
                   int *wr)
    {
        return handle ? CsRDecompress(h, in, inlen, out, outlen, option, rd, wr)
                      : CsDecompr(in, inlen, out, outlen, option, rd, wr);
    }
};

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// One call with all the data and room for any stream.
Bytes CompressWhole(bool handle, const Bytes &data, int option)
{
    Api api(handle);
    size_t cap = data.size() * 2 + 1024;
    Exact in(data.data(), data.size()), out(cap);
    int rd = -1, wr = -1;
    int rc = api.Compress(int(data.size()), in.p, int(data.size()), out.p, int(cap), option | CS_INIT_COMPRESS, &rd,
                          &wr);
    Check(rc == CS_END_OF_STREAM && rd == int(data.size()) && wr >= CS_HEAD_SIZE && size_t(wr) <= cap);
    return Bytes(out.p, out.p + wr);
}

Bytes CompressPieces(bool handle, const Bytes &data, int option, Pieces pc)
{
    Api api(handle);
    Bytes stream;
    size_t pos = 0;
    bool first = true;
    int idle = 0;
    for (long guard = 4 * long(data.size()) + 1000; guard > 0; guard--) {
        int inlen = pc.NextIn();
        if (size_t(inlen) > data.size() - pos)
            inlen = int(data.size() - pos);
        int outlen = pc.NextOut();
        if (first && outlen < CS_HEAD_SIZE)
            outlen = CS_HEAD_SIZE;
        Exact in{data.data() + pos, size_t(inlen)}, out{size_t(outlen)};
        int rd = -1, wr = -1;
        int rc = api.Compress(int(data.size()), in.p, inlen, out.p, outlen,
                              first ? option | CS_INIT_COMPRESS : option, &rd, &wr);
        first = false;
        Check(rc > 0 && rd >= 0 && rd <= inlen && wr >= 0 && wr <= outlen);
        stream.insert(stream.end(), out.p, out.p + wr);
        pos += size_t(rd);
        if (rc == CS_END_OF_STREAM) {
            Check(pos == data.size());
            return stream;
        }
        idle = rd == 0 && wr == 0 ? idle + 1 : 0;
        Check(idle < 3);     // a stream that moves nothing any more
    }
    __builtin_trap();
}

// Decompresses a whole stream into an area of exactly the header's length.
// An LZC stream may need one more call without input for its last group.
Bytes DecompressWhole(bool handle, const Bytes &stream, size_t total)
{
    Api api(handle);
    Exact in(stream.data(), stream.size()), out(total);
    size_t ip = 0, op = 0;
    for (int call = 0; call < 3; call++) {
        int rd = -1, wr = -1;
        int inlen = int(stream.size() - ip), outlen = int(total - op);
        int rc = api.Decompress(in.p + ip, inlen, out.p + op, outlen, call == 0 ? CS_INIT_DECOMPRESS : 0, &rd,
                                &wr);
        Check(rd >= 0 && rd <= inlen && wr >= 0 && wr <= outlen);
        ip += size_t(rd);
        op += size_t(wr);
        if (rc == CS_END_OF_STREAM) {
            Check(ip == stream.size());   // the end reports all input as read
            return Bytes(out.p, out.p + op);
        }
        Check(rc == CS_END_INBUFFER && ip == stream.size());
    }
    __builtin_trap();
}

Bytes DecompressPieces(bool handle, const Bytes &stream, Pieces pc)
{
    Api api(handle);
    Bytes data;
    size_t pos = 0;
    bool first = true;
    int idle = 0;
    for (long guard = 4 * long(stream.size()) + 8 * long(CsGetLen(stream.data())) + 1000; guard > 0; guard--) {
        // output pieces from the input table and the other way round
        int inlen = pc.NextOut();
        if (size_t(inlen) > stream.size() - pos)
            inlen = int(stream.size() - pos);   // 0 once all is passed: "no more data"
        if (first && inlen < CS_HEAD_SIZE)
            inlen = CS_HEAD_SIZE;
        int outlen = pc.NextIn();
        Exact in{stream.data() + pos, size_t(inlen)}, out{size_t(outlen)};
        int rd = -1, wr = -1;
        int rc = api.Decompress(in.p, inlen, out.p, outlen, first ? CS_INIT_DECOMPRESS : 0, &rd, &wr);
        first = false;
        Check(rc > 0 && rd >= 0 && rd <= inlen && wr >= 0 && wr <= outlen);
        data.insert(data.end(), out.p, out.p + wr);
        pos += size_t(rd);
        if (rc == CS_END_OF_STREAM)
            return data;
        idle = rd == 0 && wr == 0 ? idle + 1 : 0;
        Check(idle < 3);
    }
    __builtin_trap();
}

// zlib reads an LZH stream once its preamble (2 bits giving n, then n
// bits) is skipped; after the final block exactly one zero byte is left.
void ZlibReads(const Bytes &stream, const Bytes &data)
{
    Check(stream.size() > CS_HEAD_SIZE);
    const unsigned char *p = stream.data() + CS_HEAD_SIZE;
    size_t left = stream.size() - CS_HEAD_SIZE;
    int skip = 2 + (p[0] & 3);
    z_stream z{};
    Check(inflateInit2(&z, -14) == Z_OK);
    inflatePrime(&z, 8 - skip, p[0] >> skip);
    Bytes out(data.size() + 1);
    z.next_in = const_cast<Bytef *>(p + 1);
    z.avail_in = uInt(left - 1);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    bool ok = rc == Z_STREAM_END && out == data && z.avail_in == 1 && z.next_in[0] == 0;
    inflateEnd(&z);
    Check(ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 18)
        return 0;
    uint8_t ctl = input[0];
    bool lzh = ctl & 1;
    bool piecesByHandle = !(ctl & 2);
    int level = ctl >> 4;
    Pieces pc{input + 2, input + 10};
    Bytes data(input + 18, input + size);
    // Up to 17 copies (48 KB at most) reach the window slides and block
    // limits of long streams with short inputs; they are rare, as they cost.
    if (input[1] >= 240 && !data.empty()) {
        size_t copies = size_t(input[1] - 238), n = data.size();
        for (size_t c = 1; c < copies && data.size() + n <= (48u << 10); c++)
            for (size_t i = 0; i < n; i++)
                data.push_back((unsigned char)(data[i] + ((ctl & 4) ? c : 0)));
    }

    int option = lzh ? CS_LZH | level << CS_LEVEL_SHIFT : CS_LZC;
    if (!lzh && data.empty()) {
        // LZC cannot write a stream of total length 0
        unsigned char out[16];
        int rd, wr;
        Check(CsCompr(0, out, 0, out + 8, 8, option | CS_INIT_COMPRESS, &rd, &wr) == CS_E_INVALID_SUMLEN);
        return 0;
    }
    srand(ctl | unsigned(size) << 8);   // the LZH preamble comes from rand()
    Bytes whole = CompressWhole(!piecesByHandle, data, option);
    Bytes pieces = CompressPieces(piecesByHandle, data, option, pc);

    // the header: length, algorithm, magic and packing level
    int expectLevel = level >= 1 && level <= 9 ? level : 2;
    for (const Bytes *s : {&whole, &pieces}) {
        Check(CsGetLen(s->data()) == int(data.size()) && CsGetVersion(s->data()) == CS_VERSION);
        Check(CsGetAlgorithm(s->data()) == (lzh ? CS_ALGORITHM_LZH : CS_ALGORITHM_LZC));
        Check((*s)[7] == (lzh ? expectLevel : 0x8D));
    }
    if (!lzh)
        Check(whole == pieces);
    for (const Bytes *s : {&whole, &pieces}) {
        Check(DecompressWhole(!piecesByHandle, *s, data.size()) == data);
        Check(DecompressPieces(piecesByHandle, *s, pc) == data);
        if (lzh)
            ZlibReads(*s, data);
    }
    return 0;
}
