// Writing calls, answers and exceptions: the export side of the engine. A
// call is its start items, the function name, every importing parameter
// (name, value) and every table (name, then its content: plain lines,
// shortened lines, LZ-compressed chunks, or a reference to the partner's
// delta object), the delta log and the end item. An answer carries the
// exporting parameters and tables; an exception only its name.
#ifndef RFCCALL_H
#define RFCCALL_H

#include <cstdint>
#include <cwchar>

#include "abrfcimp.h"
#include "abrfcio.h"
#include "abrudi.h"
#include "rfcapi.h"

struct RFC_CALL_CONTEXT;
typedef int (*RFC_CALL_CB)(RFC_CALL_CONTEXT *ctx);

struct RFC_CALL_CALLBACKS {
    RFC_CALL_CB header;    // after the start items
    RFC_CALL_CB trailer;   // before the end item
};

enum { RFC_CTX_CALL = 1, RFC_CTX_ANSWER = 2 };
enum { RFC_MODE_SYNC = 0, RFC_MODE_ASYNC = 1, RFC_MODE_QUEUED = 2 };
enum { RFC_DESC_PLAIN = 16, RFC_DESC_TYPED = 32 };
enum { RFC_FLAG_XML = 16, RFC_FLAG_NOKIND = 8 };

struct RFC_CALL_CONTEXT {
    const RFC_CALL_CALLBACKS *callbacks;
    int kind;
    RFC_CONN_HANDLE handle;
    int mode;
    unsigned flagword;
    unsigned descflag;
    double start;          // own execution time before this message, 0 when nothing was read yet
};

extern const RFC_CALL_CALLBACKS external_call_context_callbacks;

// Tables smaller than this go uncompressed; compressed tables travel in
// chunks of this size.
enum { RFC_LZ_MIN = 8000, RFC_LZ_CHUNK = 250 };

int ab_rfccxt2(RFC_CONN_HANDLE handle, const char *function, unsigned namelen, RFC_PARAMETER *importing,
               RFC_TABLE *tables, int mode);
int ab_rfccxt(RFC_CONN_HANDLE handle, const char *function, unsigned namelen, RFC_PARAMETER *importing,
              RFC_TABLE *tables);
int ab_xmlcall(RFC_CONN_HANDLE handle, const char *xml);
int ab_rfcbxt(RFC_CONN_HANDLE handle, RFC_PARAMETER *exporting, RFC_TABLE *tables);
int ab_rfcXraise(RFC_CONN_HANDLE handle, const char *exception, RFC_TABLE *tables);
int ab_rfcraise(RFC_CONN_HANDLE handle, const char *exception);

int RfcCallNew(RFC_CALL_CONTEXT *ctx, const RFC_CALL_CALLBACKS *callbacks, RFC_CONN_HANDLE handle, int mode,
               unsigned descflag, unsigned flagword, const char *function, unsigned namelen, const wchar_t *method,
               unsigned methodlen, int invdata, unsigned objtype, void *object, unsigned objlen);
int RfcBackNew(RFC_CALL_CONTEXT *ctx, const RFC_CALL_CALLBACKS *callbacks, RFC_CONN_HANDLE handle, int mode,
               unsigned descflag);
int rfc_extdata(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *parameters, RFC_TABLE *tables);
int RfcExportField(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen, int invdata,
                   int parnum, int parkind, const RFC_TYPE_INFO *tinfo, void *value);
int RfcExportScalarField(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen,
                         int invdata, int parnum, int parkind, unsigned rfctype, void *value, unsigned length,
                         unsigned decimals, const RudiId *rudi);
int RfcExportTable(RFC_CALL_CONTEXT *ctx, const char *name, const wchar_t *wname, unsigned namelen, int invdata,
                   int parnum, int parkind, const RFC_TYPE_INFO *tinfo, ItHandle table, void *slot);
// Table information and lines; `linetype` is the RFC type of a line (lines
// of RFCTYPE_WIDE_4 travel as 2-byte units, their line length halved).
int rfctable(RFC_CONN_HANDLE handle, ItHandle table, uint32_t used, unsigned linetype);
int ab_rfctable(RFC_CONN_HANDLE handle, ItHandle table, uint32_t used, unsigned linetype);
int RfcCallEnd(RFC_CALL_CONTEXT *ctx);
int RfcBackEnd(RFC_CALL_CONTEXT *ctx);
void rfc_extpoptable(RFC_CONN_HANDLE handle, RFC_TABLE *tables);
void rfc_extdeltable(RFC_CONN_HANDLE handle, RFC_TABLE *tables);

// The function name item of a call.
int ab_rfcxfunction(RFC_CONN_HANDLE handle, const char *function, unsigned namelen);

// Wide characters as 2-byte units (their low 16 bits, host order); a
// character beyond 0xFFFF is refused (0 or 2 with a writer error).
int put_wchar(RFC_CONN_HANDLE handle, unsigned id, const wchar_t *text, unsigned count, int scrambled);
// A line of wide characters (`chars` of the host's 4 bytes, at any
// alignment) as it travels, 2 * chars bytes into `out`: 0, or 2 with a
// writer error for a character beyond 0xFFFF.
int rfc_wideline(unsigned char *out, const void *line, uint32_t chars);

#endif
