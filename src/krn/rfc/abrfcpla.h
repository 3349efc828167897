// Record and playback channel (row 10 of the driver table): no network, an
// internal table instead. Recording writes every I/O buffer of one call as
// one line of the table, behind a header the caller chose; playback reads
// the lines back as the incoming request of a server connection and lets
// the dispatcher run the recorded calls. Transactional and queued calls are
// kept this way until they can be sent.
//
// A line is the header (the data offset, at most PLA_HEADER_MAX bytes) and
// PLA_DATA_LENGTH bytes of stream data; bytes 64 to 67 of the header hold a
// big-endian counter that grows by one with every line recorded. Lines too
// short for header and data, and offsets past the line or over 0xFFFF, are
// refused before a line is written or read.
#ifndef ABRFCPLA_H
#define ABRFCPLA_H

#include <cstdint>

#include "abrfcio.h"
#include "itab.h"
#include "rfcapi.h"

enum {
    PLA_DATA_LENGTH = 1785,   // stream bytes per line, the size of the I/O buffer
    PLA_HEADER_MAX = 72,      // header bytes kept for recording
    PLA_COUNTER = 64,         // offset of the big-endian line counter in the header
    PLA_OFFSET_MAX = 0xFFFF,  // data offsets above cannot lie in any line
};
enum { PLA_PLAYBACK = 0, PLA_RECORD = 1 };
// Where a playback found no line left to read.
enum { PLA_NOT_USED_UP = 0, PLA_USED_UP = 1, PLA_CUT_SHORT = 2 };

// The driver's part of the control block.
struct PLA_AREA {
    ItHandle table;
    uint32_t hdrlen;                        // bytes of each line before the data
    uint32_t datalen;                       // PLA_DATA_LENGTH
    uint32_t line;                          // last line read (playback)
    uint32_t mode;                          // PLA_RECORD or PLA_PLAYBACK
    uint32_t used_up;                       // PLA_USED_UP: no line left where a request
                                            // would begin; PLA_CUT_SHORT: inside one
    uint32_t between;                       // no line read since the last request ended
    unsigned char header[PLA_HEADER_MAX];   // copied in front of every recorded line
    RFC_CONN_HANDLE carrier;                // the connection a playback runs for
};
static_assert(sizeof(PLA_AREA) <= RFC_DRIVER_AREA, "the playback area fits the driver area");

// What ab_rfcaccept hands to the accept slot of a playback.
struct PLA_SOURCE {
    ItHandle table;
    uint32_t offset;                        // data offset of the lines
};

// Slots of row 10.
int ab_PlayOpen(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc);
int ab_PlayAccept(void *area, void *source, int length);
int ab_PlayWrite(void *area, void *data, unsigned n, int last);
int ab_PlayRead(void *area, void *buffer, unsigned size, unsigned *length);
int ab_PlayWflush(void *area);
int ab_PlayRflush(void *area);
void ab_PlayClose(void *area);
int ab_PlayWait(void *area, void *buffer, unsigned size, unsigned *length);
void ab_PlayAbort(void *area);
void ab_PlayError(void *area, RFC_LAST_ERROR *record);
void ab_PlayInfo(void *area, void *out);

// Fills row 10 of the driver table.
void ab_PlayChannel(void);

// Records one call into `table`, each line behind the first `header_length`
// bytes of `header`. The recording takes the own code page of
// `caller_handle` when that is known.
int RfcRecord(const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables, ItHandle table,
              const void *header, unsigned header_length, RFC_CONN_HANDLE caller_handle);
// Replays the calls recorded in `table` (data at `data_offset` of each
// line) on behalf of `caller_handle`; the end of the lines is the normal end
// where a new request would begin. Lines that end inside a call fail the
// replay (RFC_FAILURE, the reason in the message store).
int ab_RfcPlayback(ItHandle table, unsigned data_offset, RFC_CONN_HANDLE caller_handle);
// The connection a playback runs for; 0 for any other connection.
RFC_CONN_HANDLE PlaGetCarrier(RFC_CONN_HANDLE handle);

#endif
