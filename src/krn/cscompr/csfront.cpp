// Front end of the compression library: the stream header and the plain
// calls, which keep one stream per direction. A compression and a
// decompression may run interleaved; each direction has its own state.
#include "csstate.h"

namespace {

// State of the current stream of each direction; the algorithm of the
// stream in progress picks which block is live.
int compr_alg;                   // 0 none, else CS_ALGORITHM_LZC / _LZH
// Set from the header's algorithm nibble on the first decompression call and put back to 0 by an
// error. While it is 0, calls without the init bit are refused with CS_E_UNKNOWN_ALG.
int decompr_alg;
CsLzcComp lzc_comp;
CsLzhComp lzh_comp;
CsLzcDecomp lzc_decomp;
CsLzhDecomp lzh_decomp;

}  // namespace

// The algorithms of the plain calls, on the one state block per direction.
int CsComprLZC(int sumlen, const unsigned char *inbuf, int inlen, unsigned char *outbuf,
               int outlen, int option, int *bytes_read, int *bytes_written)
{
    return CsRComprLZC(&lzc_comp, sumlen, inbuf, inlen, outbuf, outlen, option, bytes_read,
                       bytes_written);
}

int CsDecomprLZC(const unsigned char *inbuf, int inlen, unsigned char *outbuf, int outlen,
                 int option, int *bytes_read, int *bytes_written)
{
    return CsRDecomprLZC(&lzc_decomp, inbuf, inlen, outbuf, outlen, option, bytes_read,
                         bytes_written);
}

int CsComprLZH(int sumlen, const unsigned char *inbuf, int inlen, unsigned char *outbuf,
               int outlen, int option, int *bytes_read, int *bytes_written)
{
    return CsRComprLZH(&lzh_comp, sumlen, inbuf, inlen, outbuf, outlen, option, bytes_read,
                       bytes_written);
}

int CsDecomprLZH(const unsigned char *inbuf, int inlen, unsigned char *outbuf, int outlen,
                 int option, int *bytes_read, int *bytes_written)
{
    return CsRDecomprLZH(&lzh_decomp, inbuf, inlen, outbuf, outlen, option, bytes_read,
                         bytes_written);
}

int CsSetHead(unsigned char *outbuf, int sumlen, unsigned char algorithm, unsigned char special)
{
    // The check comes before the first write, so a refused length leaves outbuf untouched.
    // Otherwise the caller must provide room for all 8 header bytes.
    if (sumlen < 0)
        return CS_E_INVALID_SUMLEN;
    // The length is stored byte by byte, so the result does not depend on the machine's byte
    // order: 70000 is 0x00011170 and gives 70 11 01 00.
    uint32_t len = uint32_t(sumlen);
    outbuf[0] = (unsigned char)len;
    outbuf[1] = (unsigned char)(len >> 8);
    outbuf[2] = (unsigned char)(len >> 16);
    outbuf[3] = (unsigned char)(len >> 24);
    outbuf[4] = algorithm;
    outbuf[5] = CsMagicHead[0];
    outbuf[6] = CsMagicHead[1];
    outbuf[7] = special;
    return 0;
}

int CsGetLen(const unsigned char *header)
{
    if (header[5] != CsMagicHead[0] || header[6] != CsMagicHead[1])
        return CS_E_FILENOTCOMPRESSED;
    // The casts keep the shifts unsigned; a header[3] of 0x80 or more, shifted by 24 as a plain
    // int, would reach the sign bit.
    uint32_t len = header[0] | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                   uint32_t(header[3]) << 24;
    // Lengths of 2^31 and more are never written; they read as negative.
    if (len > 0x7FFFFFFFu)
        return CS_E_FILENOTCOMPRESSED;
    return int(len);
}

// Byte 4 holds two nibbles: 0x12 is version 1 with algorithm 2 (LZH). Neither this nor
// CsGetVersion looks at the magic bytes; CsGetLen does.
int CsGetAlgorithm(const unsigned char *header) { return header[4] & 0x0F; }
int CsGetVersion(const unsigned char *header) { return header[4] >> 4; }
int CsGetStorageSize() { return CS_HEAD_SIZE; }

int CsCompr(int sumlen, const unsigned char *inbuf, int inlen, unsigned char *outbuf,
            int outlen, int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    // A negative length counts as no input here. CsDecompr passes it on instead, and CsRDecomprLZC
    // rejects it.
    if (inlen < 0)
        inlen = 0;
    // Only a first call chooses the algorithm; later calls go on with the one remembered in
    // compr_alg, whatever their algorithm bits say. Option 147 (1 + 2 + 9 << 4) starts a stream,
    // and 147 & 14 = 2 selects LZH.
    if (option & CS_INIT_COMPRESS) {
        switch (option & CS_ALGORITHM_MASK) {
        case CS_LZC: compr_alg = CS_ALGORITHM_LZC; break;
        case CS_LZH: compr_alg = CS_ALGORITHM_LZH; break;
        default: compr_alg = 0; return CS_E_UNKNOWN_ALG;
        }
    }
    int rc;
    if (compr_alg == CS_ALGORITHM_LZC)
        rc = CsComprLZC(sumlen, inbuf, inlen, outbuf, outlen, option, bytes_read, bytes_written);
    else if (compr_alg == CS_ALGORITHM_LZH)
        rc = CsComprLZH(sumlen, inbuf, inlen, outbuf, outlen, option, bytes_read, bytes_written);
    else
        return CS_E_UNKNOWN_ALG;
    if (rc < 0)
        compr_alg = 0;           // a failed stream cannot be continued
    return rc;
}

int CsDecompr(const unsigned char *inbuf, int inlen, unsigned char *outbuf, int outlen,
              int option, int *bytes_read, int *bytes_written)
{
    *bytes_read = *bytes_written = 0;
    if (option & CS_INIT_DECOMPRESS) {
        // The old stream is dropped before the header is examined, so a refused header cannot
        // leave it open to be continued by the next call.
        decompr_alg = 0;
        if (inlen < CS_HEAD_SIZE || inbuf == nullptr)
            return inbuf == nullptr ? CS_E_INVALID_ADDR : CS_E_IN_BUFFER_LEN;
        int alg = CsGetAlgorithm(inbuf);
        if (alg != CS_ALGORITHM_LZC && alg != CS_ALGORITHM_LZH)
            return CS_E_UNKNOWN_ALG;
        decompr_alg = alg;
    }
    int rc;
    if (decompr_alg == CS_ALGORITHM_LZC)
        rc = CsDecomprLZC(inbuf, inlen, outbuf, outlen, option, bytes_read, bytes_written);
    else if (decompr_alg == CS_ALGORITHM_LZH)
        rc = CsDecomprLZH(inbuf, inlen, outbuf, outlen, option, bytes_read, bytes_written);
    else
        return CS_E_UNKNOWN_ALG;
    // The positive codes leave the algorithm set, so the caller continues with the init bit off.
    if (rc < 0)
        decompr_alg = 0;
    return rc;
}

int CsInitCompr(unsigned char *outbuf, int sumlen, int option)
{
    // The input pointer must not be null even for zero bytes, because CsRComprLZC refuses a null
    // input on a first call.
    static const unsigned char no_input[1] = {0};
    int rd, wr;
    // An output area of exactly the header's size lets the call write the header and nothing more.
    // For LZC it ends with CS_END_INBUFFER (3), which is reported as 0. The data calls that follow
    // must omit the init bit, or the stream would start over.
    int rc = CsCompr(sumlen, no_input, 0, outbuf, CS_HEAD_SIZE, option | CS_INIT_COMPRESS, &rd, &wr);
    return rc < 0 ? rc : 0;
}

int CsInitDecompr(const unsigned char *header)
{
    static unsigned char no_output[1];
    int rd, wr;
    // With no output room the LZC decoder reads the header, sets up its state and stops with
    // CS_END_OUTBUFFER, which becomes 0 here. The next CsDecompr call must pass the data behind
    // the 8 header bytes and leave the init bit off.
    int rc = CsDecompr(header, CS_HEAD_SIZE, no_output, 0, CS_INIT_DECOMPRESS, &rd, &wr);
    return rc < 0 ? rc : 0;
}
