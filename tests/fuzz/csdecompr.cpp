// Fuzz target: CsDecompr for both algorithms. The input is
//   [control] [length low] [length high] [byte 7 of the header] [data...]
// control bit 0 picks LZC or LZH, bit 6 takes the whole input after the
// control byte as the stream (header included), the rest seeds the
// chunking. Each stream is decoded in one call and again in random pieces
// on a handle; both must end alike, and neither may produce more bytes than
// the header's total length, however the stream ends.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cscompr.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Outcome {
    int rc;
    Bytes out;
};

Outcome Run(const Bytes &stream, bool chunked, uint32_t seed)
{
    std::mt19937 rng(seed);
    Outcome r{0, {}};
    int handle = -1;
    if (chunked && CsRGetHandle(&handle) != 0)
        return r;
    size_t pos = 0;
    bool first = true;
    unsigned char dummy[1] = {0};
    Bytes buf(1 << 16);
    for (int guard = 0; guard < 200000; guard++) {
        int inlen = int(stream.size() - pos);
        int outlen = int(buf.size());
        if (chunked) {
            // an empty input only once all input is passed: that call
            // means "no more data"
            inlen = std::min<int>(inlen, 1 + int(rng() % 64));
            outlen = 1 + int(rng() % 300);
        }
        if (first && inlen < 8)
            inlen = std::min<int>(8, int(stream.size()));
        int rd = 0, wr = 0;
        const unsigned char *in = pos < stream.size() ? stream.data() + pos : dummy;
        int opt = first ? CS_INIT_DECOMPRESS : 0;
        r.rc = chunked ? CsRDecompress(handle, in, inlen, buf.data(), outlen, opt, &rd, &wr)
                       : CsDecompr(in, inlen, buf.data(), outlen, opt, &rd, &wr);
        first = false;
        if (rd < 0 || rd > inlen || wr < 0 || wr > outlen)
            __builtin_trap();
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + wr);
        pos += size_t(rd);
        if (r.rc != CS_END_INBUFFER && r.rc != CS_END_OUTBUFFER)
            break;
        if (r.out.size() > (64u << 20))
            break;
    }
    if (chunked)
        CsRCloseHandle(handle);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    Bytes stream;
    uint8_t ctl = data[0];
    if (ctl & 0x40) {
        stream.assign(data + 1, data + size);
    } else {
        int total = data[1] | data[2] << 8;
        stream.resize(8);
        CsSetHead(stream.data(), total, (ctl & 1) ? 0x12 : 0x11, data[3]);
        stream.insert(stream.end(), data + 4, data + size);
    }
    Outcome one = Run(stream, false, 0);
    Outcome pieces = Run(stream, true, ctl);
    // The header's length bounds the output: a decompressor that writes
    // past it overruns a caller who sized its buffer from the header.
    long total = stream.size() >= 8 ? CsGetLen(stream.data()) : -1;
    if (total >= 0 && (one.out.size() > size_t(total) || pieces.out.size() > size_t(total)))
        __builtin_trap();
    if (one.rc == CS_END_OF_STREAM || pieces.rc == CS_END_OF_STREAM) {
        if (one.rc != pieces.rc || one.out != pieces.out)
            __builtin_trap();
    }
    return 0;
}
