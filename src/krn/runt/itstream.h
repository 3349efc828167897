// Table streams: a byte stream laid over the consecutive lines of an
// internal table, with an optional 8-byte stream header, and the
// compression of a whole table into another table and back.
#pragma once

#include <cstdint>

#include "itab.h"

// Caller-owned state of one stream over a table.
struct ItsStream {
    ItHandle table;
    uint32_t line;               // write: lines written; read: next line, from 1
    uint32_t offset;             // bytes used in the current line; 0 = new line
    uint32_t leng;               // line length
    uint32_t sumlen;             // total length from the header; 0 without one
    int32_t mode;                // ITS_* bits; 0 = closed
    int32_t eod;                 // end of data reached
};

enum { ITS_HEADER = 1, ITS_WRITE = 2, ITS_READ = 4 };

// Stream header (a table format: fixed bytes).
enum {
    ITS_HEAD_SIZE = 8,
    ITS_MAGIC0 = 0x7B,           // '{'
    ITS_MAGIC3 = 0xEA,
    ITS_STORED = 0,
    ITS_COMPRESSED = 2,
    ITS_MAX_METHOD = 2,
};

// The stream header as it lies at the start of line 1.
struct ItsHeader {
    unsigned char magic0;        // ITS_MAGIC0
    unsigned char method;        // ITS_STORED, or 1 and 2 compressed
    unsigned char reserved;      // written as 0, ignored on reading
    unsigned char magic3;        // ITS_MAGIC3
    unsigned char sumlen[4];     // stream length, header included, big-endian
};
static_assert(sizeof(ItsHeader) == ITS_HEAD_SIZE);

enum { ITS_OK = 0, ITS_EOD = -1, ITS_ERROR = -2 };

int ItsOpen(ItHandle table, int mode, ItsStream *stream, unsigned char *header);
int ItsWrite(ItsStream *stream, const void *data, uint32_t n);
int ItsRead(ItsStream *stream, void *buf, uint32_t n, uint32_t *nread);
int ItsClose(ItsStream *stream);
uint32_t ItsTell(const ItsStream *stream);
void ItsLock();
void ItsUnlock();

// 0, a stream code, or 1000 plus the size of a negative compression code.
int ItCompress(ItHandle dest, ItHandle src);
int ItDecompress(ItHandle dest, ItHandle src);
