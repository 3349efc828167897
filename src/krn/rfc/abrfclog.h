// RFC trace of the engine: when tracing is on, the operation lines with the
// hex dump of the bytes that moved, the error entries after each error line,
// the trace switches (RFC_TRACE, CPIC_TRACE, the connection's flag) and the
// move of the trace to another directory. The file itself is written by the
// RFC trace writer (abrfctrc).
//
// No secret reaches a dump: every stream of bytes that is dumped is followed
// item by item (RFC items, the 12-byte communication header and the 75-byte
// logon block of an older partner), and the data of the logon items, tickets
// and scrambled values are shown as '*'. A stream that cannot be followed,
// or whose start went by untraced, is masked whole until its next message.
#ifndef ABRFCLOG_H
#define ABRFCLOG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "abrfcerr.h"

struct RFC_CNTL;

// State of one followed byte stream.
struct RFC_MASKSCAN {
    uint8_t state;        // RFC_MS_*
    uint8_t hn;           // header bytes collected
    uint8_t tn;           // trailer bytes collected
    uint8_t secret;       // the current item's data is masked
    uint8_t hdr[8];
    uint8_t trl[2];
    uint16_t id;          // current item id
    uint32_t left;        // data or region bytes still to come
    uint32_t rpos;        // position inside a header region (logon block)
    uint32_t mfrom, mto;  // masked part of that region
};

enum { RFC_MASK_CHAR = '*' };

// Follows `n` bytes of a stream; with `out`, writes them there with every
// secret byte replaced by RFC_MASK_CHAR.
void rfcmask_reset(RFC_MASKSCAN *s);
void rfcmask_run(RFC_MASKSCAN *s, const unsigned char *data, size_t n, unsigned char *out);
// Bytes of the stream went by unseen: everything after them is masked.
void rfcmask_lost(RFC_MASKSCAN *s);
// 1 for the item ids whose data is a secret.
int rfcmask_secret(unsigned id);

// Copies a host field (a host name, a router route, a route password part
// behind the host) for a trace line or a message with the passwords of a
// router route ("/P/" and "/W/" parts, either case) replaced by "*"; cut to
// `size`. A password is what the route reader takes for one: everything up
// to the next "/H/", "/S/", "/P/" or "/W/" (upper case) or the field's end,
// '/' included. Only for fields that hold a host: in any other text such a
// part may be a directory of a file path.
void rfc_maskroute(const char *in, char *out, size_t size);
// The same for a text of words (a command line, a connect string): in a
// word where a route stands, one that holds a route's "/H/" part or begins
// with a password part, every "/P/" and "/W/" part, either case, shows its
// password as "*"; in any other word only the upper-case parts do, so that
// the directories named p or w of a file path stay as they are. A password
// ends at the next marker of the route reader or the word's end. Words end
// at a space only, as a command line is split into its arguments: a tab,
// carriage return or line feed is part of its word. Cut to `size`.
void rfc_masktext(const char *in, char *out, size_t size);
// The same for one word whatever it holds (an argument of an argument
// vector): a blank of any kind, the space too, is part of it, and a
// password ends only at the next marker of the route reader or the word's
// end.
void rfc_maskword(const char *in, char *out, size_t size);

// Trace switches.
int ab_RfcIsTrace(RFC_CONN_HANDLE handle);
void ab_RfcSetTrace(RFC_CONN_HANDLE handle, int on);

// Lines.
void ab_rfcxtrc(const char *text, int place);
void ab_rfcytrc(const char *text, int place);
// An operation line and the dump of `data`, as one message of its own (the
// data is masked as a stream that starts there).
void rfctrace(RFC_CNTL *cntl, const char *tag, const void *data, unsigned length);
// The same for a buffer of the connection's stream `s`, which the
// connection starts anew at each message boundary (rfcmask_reset).
void rfctrace_stream(RFC_CNTL *cntl, const char *tag, const void *data, unsigned length, RFC_MASKSCAN *s);
void rfcerrtrc(void);
void rfc_hexdump(FILE *stream, int indent, const void *data, unsigned length);

int rfctraceResetTraceDir(const char *directory);
void rfctraceInit(void);
void rfctraceClose(void);
void rfctraceTerminate(void);

#endif
