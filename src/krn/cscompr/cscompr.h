// Compressed streams: the 8-byte stream header, the LZC (adaptive LZW) and
// LZH (Deflate bit stream, 16 KB window) algorithms, and the resumable calls
// that let a caller with small fixed buffers feed input and drain output in
// pieces. The plain calls keep one stream per direction; the CsR* calls keep
// each stream in a block of its own behind a handle.
#pragma once

// Result codes shared by every compression call.
enum {
    CS_END_OF_STREAM = 1,        // all input consumed and all output delivered
    CS_END_OUTBUFFER = 2,        // output area full: call again with a new one
    CS_END_INBUFFER = 3,         // input exhausted: call again with more input

    CS_E_OUT_BUFFER_LEN = -10,   // output area too small or negative
    CS_E_IN_BUFFER_LEN = -11,    // header incomplete or negative input length
    CS_E_INVALID_SUMLEN = -13,   // total length not representable
    CS_E_IN_EQU_OUT = -14,       // input and output are the same area
    CS_E_INVALID_ADDR = -15,     // input or output area missing
    CS_E_FATAL = -19,            // internal consistency
    CS_E_BOTH_ZERO = -20,        // LZH: neither input nor output room
    CS_E_UNKNOWN_ALG = -21,      // algorithm not supported
    CS_E_UNKNOWN_TYPE = -22,     // LZH block type other than 1 or 2

    CS_E_FILENOTCOMPRESSED = -50, // magic missing or negative length
    CS_E_MAXBITS_TOO_BIG_HDR = -51, // LZC code width outside 9..14
    CS_E_BAD_HUF_TREE = -52,     // LZH code lengths unusable
    CS_E_NO_STACKMEM = -53,      // LZH decoding tables exceed their space
    CS_E_BAD_CODE = -54,         // LZH invalid code or repeat past the list
    CS_E_TOO_MANY_CODES = -55,   // LZH block announces too many codes
    CS_E_BAD_DISTANCE = -56,     // LZH distance beyond the bytes produced
    CS_E_TOO_LONG = -57,         // data go on past the header's length
    CS_E_TRUNCATED = -58,        // data end before the header's length
    CS_E_STACK_OVERFLOW = -60,   // LZC decoding stack exhausted
    CS_E_LZC_BAD_CODE = -61,     // LZC code above the next free code

    CS_E_NO_MORE_HANDLES = -80,  // all handles in use or no memory
    CS_E_INVALID_HANDLE = -81,
};

// Option word bits.
enum {
    CS_INIT_COMPRESS = 1,        // first call of a stream (both directions)
    CS_INIT_DECOMPRESS = 1,
    CS_LZC = 0,                  // option & 14 on a first compression call
    CS_LZH = 2,
    CS_ALGORITHM_MASK = 14,
    CS_LEVEL_SHIFT = 4,          // LZH packing level 1..9 in option >> 4
};

// Algorithm nibble of header byte 4.
enum { CS_ALGORITHM_LZC = 1, CS_ALGORITHM_LZH = 2, CS_VERSION = 1 };

// Layout of the 8-byte stream header (a file format: fixed bytes).
enum { CS_HEAD_SIZE = 8 };
inline constexpr unsigned char CsMagicHead[2] = {0x1F, 0x9D};   // header bytes 5 and 6
struct CsHeader {
    unsigned char sumlen[4];     // total uncompressed length, little-endian
    unsigned char algorithm;     // version << 4 | algorithm
    unsigned char magic[2];      // 0x1F 0x9D
    unsigned char special;       // LZC 0x8D; LZH packing level
};
static_assert(sizeof(CsHeader) == CS_HEAD_SIZE);

int CsCompr(int sumlen, const unsigned char *inbuf, int inlen, unsigned char *outbuf,
            int outlen, int option, int *bytes_read, int *bytes_written);
int CsDecompr(const unsigned char *inbuf, int inlen, unsigned char *outbuf, int outlen,
              int option, int *bytes_read, int *bytes_written);
int CsInitCompr(unsigned char *outbuf, int sumlen, int option);
int CsInitDecompr(const unsigned char *header);
int CsSetHead(unsigned char *outbuf, int sumlen, unsigned char algorithm, unsigned char special);
int CsGetLen(const unsigned char *header);
int CsGetAlgorithm(const unsigned char *header);
int CsGetVersion(const unsigned char *header);
int CsGetStorageSize();

// Streams behind handles (300..349); several may run side by side.
enum { CS_HANDLE_BASE = 300, CS_MAX_HANDLES = 50 };
int CsRGetHandle(int *handle);
void CsRCloseHandle(int handle);
void CsRCloseAllHandles();
int CsRCompress(int handle, int sumlen, const unsigned char *inbuf, int inlen,
                unsigned char *outbuf, int outlen, int option, int *bytes_read,
                int *bytes_written);
int CsRDecompress(int handle, const unsigned char *inbuf, int inlen, unsigned char *outbuf,
                  int outlen, int option, int *bytes_read, int *bytes_written);
int CsRInitCompress(int handle, unsigned char *outbuf, int sumlen, int option);
int CsRInitDecompress(int handle, const unsigned char *header);
int CsRSetHead(unsigned char *outbuf, int sumlen, unsigned char algorithm, unsigned char special);
int CsRGetLen(const unsigned char *header);
int CsRGetAlgorithm(const unsigned char *header);
int CsRGetVersion(const unsigned char *header);
int CsRGetStorageSize();
