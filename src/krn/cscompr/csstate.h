// State of one compression or decompression stream for each algorithm, and
// the algorithm steps that work on it. The plain calls keep one block per
// direction; every handle keeps its own, so one implementation serves both.
#pragma once

#include <cstdint>

#include "cscompr.h"

// ---- LZC (adaptive LZW, 13-bit codes written, up to 14 bits read) ----
enum {
    LZC_INIT_BITS = 9,
    LZC_BITS = 13,               // widest code this side writes
    LZC_MAX_READ_BITS = 14,      // widest code accepted from a partner
    // Hash table of the compressor: a power of two, at most half full once
    // all 8192 codes exist, so that a probe rarely goes past its first slot.
    // Which slot holds a string never shows in the output.
    LZC_HBITS = 14,
    LZC_HSIZE = 1 << LZC_HBITS,
    LZC_HMASK = LZC_HSIZE - 1,
    LZC_CLEAR = 256,
    LZC_FIRST = 257,
    LZC_CHECK_GAP = 4096,
    LZC_STACK = 45055,
    LZC_BLOCK_MODE = 0x80,
    LZC_MAX_GROUP = 16,          // a code group holds n_bits <= 14 bytes
    LZC_PENDING = 96,            // bytes of at most four groups per step
};

struct CsLzcComp {
    int n_bits;
    int maxcode;
    int maxmaxcode;
    int free_ent;
    int clear_flg;
    int32_t ratio;
    int64_t checkpoint;
    int32_t htab[LZC_HSIZE];
    uint16_t codetab[LZC_HSIZE];
    int32_t ent;                 // prefix code, -1 before the first byte
    unsigned char buf[LZC_MAX_GROUP + 4];
    int offset;                  // bits placed in buf
    unsigned char pend[LZC_PENDING];
    int npend;
    int pend_pos;
    int overflow;
    int64_t bytes_out;           // header included
    int64_t in_count;
    int64_t sumlen;
    int done;                    // last code and flush written
    // output area of the running call
    unsigned char *out;
    int outlen;
    int opos;
};

struct CsLzcDecomp {
    int n_bits;
    int maxbits;
    int maxcode;
    int maxmaxcode;
    int block_mode;
    int free_ent;
    int clear_flg;
    uint16_t prefix[1 << LZC_MAX_READ_BITS];
    unsigned char suffix[1 << LZC_MAX_READ_BITS];
    uint16_t length[1 << LZC_MAX_READ_BITS];   // bytes of each code's string
    unsigned char stack[LZC_STACK];
    int sp;                      // bytes on the stack not yet emitted
    int oldcode;
    int finchar;
    int phase;                   // see cslzc.cpp
    int64_t remaining;
    unsigned char gbuf[LZC_MAX_GROUP + 4];
    int glen;                    // size of the current group in bytes
    int ghave;                   // bytes of it taken from the input
    int goff;                    // bit position of the next code
    int skip;                    // filler bytes of an abandoned group
};

int CsRComprLZC(CsLzcComp *s, int sumlen, const unsigned char *in, int inlen,
                unsigned char *out, int outlen, int option, int *bytes_read, int *bytes_written);
int CsRDecomprLZC(CsLzcDecomp *s, const unsigned char *in, int inlen, unsigned char *out,
                  int outlen, int option, int *bytes_read, int *bytes_written);

// ---- LZH (Deflate bit format, 16 KB window) ----
enum {
    LZH_WSIZE = 16384,
    LZH_WMASK = LZH_WSIZE - 1,
    LZH_HASH_SIZE = 16384,
    LZH_HASH_MASK = LZH_HASH_SIZE - 1,
    LZH_H_SHIFT = 5,
    LZH_MIN_MATCH = 3,
    LZH_MAX_MATCH = 258,
    LZH_MIN_LOOKAHEAD = LZH_MAX_MATCH + LZH_MIN_MATCH + 1,
    LZH_MAX_DIST = LZH_WSIZE - LZH_MIN_LOOKAHEAD,    // 16122
    LZH_TOO_FAR = 4096,
    LZH_LIT_BUFSIZE = 16384,
    LZH_DIST_BUFSIZE = 16384,
    LZH_MAX_BITS = 15,
    LZH_MAX_BL_BITS = 7,
    LZH_LENGTH_CODES = 29,
    LZH_LITERALS = 256,
    LZH_END_BLOCK = 256,
    LZH_L_CODES = LZH_LITERALS + 1 + LZH_LENGTH_CODES,  // 286
    LZH_D_CODES = 30,
    LZH_BL_CODES = 19,
    LZH_HEAP_SIZE = 2 * LZH_L_CODES + 1,
    // Worst case of one block: 16383 symbols of at most 31 bits each in the
    // fixed code (a dynamic block is only chosen when it is smaller), plus
    // the block header, the bits carried over, the padding and the zero byte.
    LZH_PENDING = (LZH_LIT_BUFSIZE * 31 + 7) / 8 + 64,
    LZH_FASTBITS = 10,
};

struct CsCtData {
    uint16_t fc;                 // frequency, or code once built
    uint16_t dl;                 // father node while building, then length
};

struct CsStaticTreeDesc;
struct CsTreeDesc {
    CsCtData *dyn_tree;
    int max_code;
    const CsStaticTreeDesc *stat_desc;
};

struct CsLzhComp {
    int level;
    unsigned good_length;
    unsigned max_lazy;
    unsigned max_chain;
    // two window halves plus zeroed slack for the hash of the last bytes
    unsigned char window[2 * LZH_WSIZE + LZH_MAX_MATCH + 8];
    uint16_t head[LZH_HASH_SIZE];
    uint16_t prev[LZH_WSIZE];
    unsigned strstart;
    unsigned lookahead;
    unsigned match_start;
    unsigned match_length;
    unsigned prev_length;
    int match_available;
    unsigned ins_h;
    int hash_inited;
    long block_start;
    unsigned char l_buf[LZH_LIT_BUFSIZE];
    uint16_t d_buf[LZH_LIT_BUFSIZE];  // 0 for a literal, else the distance
    unsigned last_lit;
    unsigned last_dist;
    CsCtData dyn_ltree[LZH_HEAP_SIZE];
    CsCtData dyn_dtree[2 * LZH_D_CODES + 1];
    CsCtData bl_tree[2 * LZH_BL_CODES + 1];
    CsTreeDesc l_desc;
    CsTreeDesc d_desc;
    CsTreeDesc bl_desc;
    uint16_t bl_count[LZH_MAX_BITS + 1];
    int heap[2 * LZH_L_CODES + 1];
    int heap_len;
    int heap_max;
    unsigned char depth[2 * LZH_L_CODES + 1];
    uint32_t opt_len;
    uint32_t static_len;
    uint64_t bi_buf;
    int bi_valid;
    unsigned char pending[LZH_PENDING];
    int npend;
    int pend_pos;
    int overflow;                // pending area exceeded (cannot happen)
    int64_t sumlen;
    int64_t bytes_read;
    int eoData;
    int final_done;
    unsigned char *out;
    int outlen;
    int opos;
};

// Decoding table: a direct table for codes up to LZH_FASTBITS bits and the
// canonical counts for longer codes.
struct CsHufTab {
    uint16_t count[LZH_MAX_BITS + 1];
    uint16_t symbol[288];
    uint32_t fast[1 << LZH_FASTBITS];   // symbol | length << 16; 0 = slow path
};

struct CsLzhDecomp {
    uint64_t bb;
    int bk;
    unsigned char slide[LZH_WSIZE];
    int wp;                      // fill position of the window
    int dp;                      // bytes of the window already delivered
    int64_t produced;
    int64_t sumlen;
    int state;
    int last;                    // BFINAL of the block in progress
    int nlen;
    int ndist;
    int ncode;
    int idx;
    int lastlen;
    unsigned char lens[LZH_L_CODES + LZH_D_CODES];
    unsigned char cllens[LZH_BL_CODES];
    int copy_len;
    int copy_dist;
    const CsHufTab *lcode;
    const CsHufTab *dcode;
    CsHufTab cltab;
    CsHufTab ltab;
    CsHufTab dtab;
};

int CsRComprLZH(CsLzhComp *s, int sumlen, const unsigned char *in, int inlen,
                unsigned char *out, int outlen, int option, int *bytes_read, int *bytes_written);
int CsRDecomprLZH(CsLzhDecomp *s, const unsigned char *in, int inlen, unsigned char *out,
                  int outlen, int option, int *bytes_read, int *bytes_written);

// The algorithms on the plain calls' own state (one stream per direction).
int CsComprLZC(int sumlen, const unsigned char *in, int inlen, unsigned char *out, int outlen,
               int option, int *bytes_read, int *bytes_written);
int CsDecomprLZC(const unsigned char *in, int inlen, unsigned char *out, int outlen, int option,
                 int *bytes_read, int *bytes_written);
int CsComprLZH(int sumlen, const unsigned char *in, int inlen, unsigned char *out, int outlen,
               int option, int *bytes_read, int *bytes_written);
int CsDecomprLZH(const unsigned char *in, int inlen, unsigned char *out, int outlen, int option,
                 int *bytes_read, int *bytes_written);

// Packing level of an LZH option word: 1..9, anything else 2.
int CsLzhLevel(int option);
