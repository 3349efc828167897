// Gateway request trace: readable lines for a gateway request block (the
// gateway's envelope of one APPC request: kind, system index, request id,
// lengths, work process, then the APPCHDR, its data and its parameter
// block), for the datagram of the old connect, for gateway events and
// network handles, and the hex dump they share. Part of the library's
// interface for gateway-side processes; nothing in this program calls it.
//
// Lines go into one text area (GW_TRC_AREA_LN bytes) and from there to the
// CPI-C trace (level 2) or into a caller's table of 80-byte lines. Every line
// starts with a label in 12 columns ("%-12.12s: "); further label/value pairs
// on the line use 8-column labels (" %-8.8s: "); values are printed without
// padding. Texts taken from a block show bytes outside 32-126 as ".".
//
// The formatter reads a block as untrusted: every length and offset found in
// it is checked against the block's size before it is used, dumps work on a
// copy (passwords are hidden in the copy, the caller's bytes are never
// written), and no password of a request reaches a line: SET_SECURITY_PASSWORD
// prints no area line, the logon record ("CONN" in EBCDIC) shows its bytes
// 27-34 as "X", and so do bytes 156-163 of an initialize parameter block.
#ifndef GWTRACE_H
#define GWTRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Room for one request behind the envelope: the longest APPCHDR (version
// 4), the most data an answer or a combined start carries, and the largest
// parameter block.
#define GW_REQ_HDR_MAX 140
#define GW_REQ_DATA_MAX 34048
#define GW_REQ_PARAMS_MAX 268
#define GW_REQ_AREA_LN (GW_REQ_HDR_MAX + GW_REQ_DATA_MAX + GW_REQ_PARAMS_MAX)

// The request as the gateway keeps it: the APPCHDR at byte 0, its data
// right behind the header (GwDataAdr), and the parameter block directly
// behind the header for header versions up to 4, at the end of the request
// (the total length less the block's size) for later ones.
struct GW_REQ_AREA {
    unsigned char bytes[GW_REQ_AREA_LN];
};

// Request block kinds (GwRequestStr names them); others are not formatted.
enum { GW_REQ_APPC = 1, GW_REQ_RESPONSE = 2 };

// The gateway's request block, in memory (native byte order). Lengths are
// the gateway's own and are never trusted to lie inside the block.
struct GW_REQ_BLK {
    int32_t kind;       // 1 request from a client, 2 answer
    int16_t sys_idx;    // system index
    int32_t rq_id;      // request id
    int32_t tot_len;    // bytes of the request from the header on (header, data, parameter block)
    int32_t hdr_len;    // header length
    int32_t data_len;   // data bytes behind the header
    int32_t wp_no;      // work-process number
    GW_REQ_AREA appc;   // the request itself
};

// The text area of the formatters; the dump stops adding lines when less
// than GW_TRC_DUMP_RESERVE bytes of it are left.
#define GW_TRC_AREA_LN 220000
#define GW_TRC_DUMP_RESERVE 1000
// One line of a caller's table: at most 79 characters, blank-filled, ended by a zero.
#define GW_TRC_TAB_LINE_LN 80
// Room for one dump line: "| x%08x | %06d | ", 16 bytes, "|  ", 16
// characters, " |\n" make 81 characters; an offset of more digits widens it.
#define GW_TRC_DUMP_LINE_LN 96
// The data dump of a request to the trace below level 3.
#define GW_TRC_DUMP_SHORT 64

// Dump conversions (PrintBinary, GwTraceLine).
enum { GW_CONV_ECHO = 0, GW_CONV_TO_ASCII = 1, GW_CONV_TO_EBCDIC = 2 };

// Formats a block into the CPI-C trace (level 2): all lines. header, when
// not null, replaces the block's own request area.
void GwReqTrace(const GW_REQ_BLK *blk, int blockNo, const GW_REQ_AREA *header);
// Formats a block into table, maxLines slots of GW_TRC_TAB_LINE_LN bytes:
// line after line, each cut to 79 characters, blank-filled and ended by a
// zero, until the table is full; nothing is written beyond maxLines slots.
// *count receives the stored lines plus one (0 when nothing was formatted):
// the slots written are the first *count - 1, never more than maxLines, and
// a caller reads no more of them than these.
int GwReqTraceToTab(const GW_REQ_BLK *blk, int blockNo, const GW_REQ_AREA *header, char *table, int *count,
                    int maxLines, const char *user);
// The common body: formats into a text area of GW_TRC_AREA_LN bytes of its
// own, writes each line with "%s\n" to file (at level 2) when one is given
// and fills the table when one is given. 0, or -1 when no area could be had.
int GwIReqTrace(FILE *file, const GW_REQ_BLK *blk, int blockNo, const GW_REQ_AREA *header, char *table,
                int *count, int maxLines, const char *user);
// The formatter: the lines of a block as zero-terminated text in area (size
// bytes, never more). With a file the data dump follows the trace level (64
// bytes below level 3, all at 3); without one it takes what fits. The text
// length.
int GwIReqTraceToBuffer(FILE *file, char *area, int size, const GW_REQ_BLK *blk, int blockNo,
                        const GW_REQ_AREA *header, const char *user);

// Appends the request-area lines of a header (at least 80 bytes) of a
// request (kind 1) or an answer (kind 2) to the text in area: its new length.
int GwNParTrace(char *area, int size, int kind, const unsigned char *header);
// Appends the lines of the parameter block (paramsLen bytes) of a request
// with this header: its new length. Fields beyond paramsLen are not shown.
int GwParTrace(char *area, int size, const unsigned char *header, const unsigned char *params, int paramsLen);

// Trace lines (level 2) for the 100-byte datagram of the old connect.
void GwDgTrace(const unsigned char *datagram);

// A gateway event.
enum { GW_EVT_WP_REDISPATCH = 1, GW_EVT_CLEAR_CONN = 2 };
struct GW_EVT {
    int32_t event;
    int32_t conn;
    int32_t appc_rc;
    int32_t sap_rc;
    int32_t wp;
};
// Trace lines (level 2) for an event.
void GwEvtTrace(const GW_EVT *event);

// Appends a dump block (rule, title, rule, one line per 16 bytes, rule) to
// the zero-terminated text in area, an area of GW_TRC_AREA_LN bytes; *length
// receives the new text length. Conversions other than 0-2 append nothing.
int PrintBinary(char *area, int *length, const void *data, int dataLen, int conversion);
// One dump line of count (at most 16) bytes at offset, the address shown
// being address; line holds GW_TRC_DUMP_LINE_LN bytes. Its length.
int GwTraceLine(char *line, const void *address, int offset, const unsigned char *bytes, int count, int conversion);

// A network handle as the gateway's handle tracer shows it.
struct GW_NI_HDL_INFO {
    int32_t type;
    int32_t net_stat;
    int32_t index;
    void *data;
    void *ext_info;
    int32_t offset;
    int32_t rest_len;
    unsigned char snc_forced;
    unsigned char opcode;
};
// Traces a handle record (level 2; with force at level 2 whatever the level
// is): 0, or -1 for a null record.
int GwTraceHdlInfo(const GW_NI_HDL_INFO *info, int force);

// A work process's request to the gateway.
struct GW_SAP_WP_RQ {
    int32_t cmd;
    int32_t appc_ca_blk;
    int32_t len;
    int32_t tid;
    int16_t uid;
    uint8_t mode;
    uint16_t rq_id;
    uint8_t wait_f_answ;
};
// Three lines (level 2) for a work-process request, each after prefix: 0.
int GwTraceSapWpRq(const char *prefix, const GW_SAP_WP_RQ *rq);

// The data behind an APPCHDR by its version; null for an unknown version.
const unsigned char *GwDataAdr(const unsigned char *header);

#endif
