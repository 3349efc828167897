// The item reader: the primitives that read an item's header, data and
// trailer, and the reader loop rfcget_run, which dispatches every item by
// its id and by the loop's state. The loop knows nothing of the caller's
// parameter arrays: for each value and table it asks the read context's
// search callback where the data go.
//
// Partner data never end the process here: a stream that breaks the
// protocol ends the loop with a read error (1 to 5) or with RFCGET_BADDATA,
// recorded with its item id and check number ("GET ID=.. LINE=..") and,
// for bad data, a message that names the fault.
#ifndef ABRFCGET_H
#define ABRFCGET_H

#include <cstdint>

#include "abrfcimp.h"
#include "abrfcio.h"
#include "rfcapi.h"

struct RFC_READ_CONTEXT;
typedef int (*RFC_SEARCH_FN)(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value);
typedef void (*RFC_NAME_FN)(RFC_READ_CONTEXT *ctx);
typedef int (*RFC_LOGON_FN)(void *arg, RFC_CONN_HANDLE handle, unsigned id, uint32_t length);

// Kinds of the current name.
enum {
    RFC_NAME_NONE = 0,
    RFC_NAME_TEXT = 1,
    RFC_NAME_WIDE = 2,
    RFC_NAME_NUMBER = 3,
    RFC_NAME_METHOD1 = 4,
    RFC_NAME_METHOD2 = 5,
    RFC_NAME_METHOD4 = 6,
    RFC_NAME_OBJECT = 7,
};

// Reader states.
enum {
    RFCGET_ST_START = 0,     // logon, identification and header items, the function name
    RFCGET_ST_BODY = 1,      // between parameters
    RFCGET_ST_VALUE = 2,     // a parameter's value is due
    RFCGET_ST_TABLE = 3,     // table information or delta items are due
    RFCGET_ST_LINES = 4,     // inside a table's lines
    RFCGET_ST_DELTA = 5,     // inside a delta group
    RFCGET_ST_EXCEPTION = 7, // the end of an answer after an exception
    RFCGET_ST_METHOD = 8,    // up to an object method name
};

enum { RFC_PARKIND_IMPORT = 1, RFC_PARKIND_EXPORT = 2, RFC_PARKIND_TABLE = 5 };
enum { RFC_TABMODE_PLAIN = 0, RFC_TABMODE_REF = 1, RFC_TABMODE_PLAYBACK = 2 };
enum { RFC_NAME_MAX = 132, RFC_WNAME_MAX = 528 };
// The most bytes a received table may hold, however its lines arrive
// (plain, shortened, compressed, or appended by delta items): a few bytes
// of the partner can stand for a whole line.
const uint64_t RFC_TABLE_MAX_BYTES = 0x7FFFFFFFu;
// The most bytes one received call or answer may make this side hold, all
// its tables together (the lines announced, in the length each takes here),
// the lines its table deltas add, and its strings, byte strings and blobs.
// A document call of SAPconnect carries a few MB; the bound leaves room for
// the largest attachment while a partner whose few bytes stand for whole
// lines cannot take the process's memory one table at a time.
const uint64_t RFC_CALL_MAX_BYTES = 256u << 20;

struct RFC_READ_CONTEXT {
    RFC_SEARCH_FN search;
    RFC_NAME_FN namecb;
    RFC_LOGON_FN logon;
    void *logonarg;
    void *searchctx;
    void *excctx;
    // The current name.
    int namekind;
    char name[RFC_NAME_MAX];
    uint32_t namelen;
    unsigned char wname[RFC_WNAME_MAX];
    uint32_t wnamelen;
    int32_t number;
    int32_t invdata;
    int32_t flagword;
    void *object;
    uint32_t parkind;
    RFC_TYPE_INFO tinfo;        // of the current parameter, reset after each value
    RFC_TYPE_INFO rcvdesc;      // received type description (0x0210 to 0x0213)
    // Table state.
    uint32_t tabcount;          // lines announced
    uint32_t tablinelen;
    uint32_t tabused;           // used length (0x0310)
    unsigned tabtype;           // line type
    RFC_TYPE_INFO tabtinfo;     // type information of the lines
    ItHandle tabtarget;
    int tabmode;
    ItHandle lz;                // compressed chunks
    uint32_t lzchunk;           // their length
    RFC_MOVE_FN tabmove;        // called when the table is complete
    void *tabmovearg;
    RFC_TABLE *tabentry;        // the entry whose table is to be created
    uint32_t deltaobj;          // delta object announced for the table
    RFC_CONN_HANDLE deltahandle;
    uint32_t tabgot;            // lines taken (with or without target)
    // Failure texts.
    char exception[32];
    uint32_t exclen;
    char message[128];
    uint32_t msglen;
    char failtext[32];
    uint32_t faillen;
    // Flags.
    int async;                  // item 0x0505 seen
    int mark512;                // item 0x0512 seen
    int logononly;              // item 0x0504 seen
    // The loop.
    int state;
    int stop;
    int result;
    int xmlstream;
    // A delta entry (0x0333) kept for its line data (0x0334).
    int deltapending;
    uint32_t dop, dobj, dline;
    // What this receive gave memory: the table entries that got a table
    // (one the library made, or a delta object's) and the string parameters
    // it allocated. A second one for the same entry or parameter is refused:
    // it would drop the first. Freed by rfcget_release.
    const void **filled;
    uint32_t nfilled, capfilled;
    uint64_t held;              // bytes this receive made this side hold
};

// Reader primitives (0 or a read error code).
int ab_rfcget(RFC_CONN_HANDLE handle, int start, RFC_READ_CONTEXT *ctx);
int rfcget_gethead(RFC_CONN_HANDLE handle, unsigned char head[8]);
uint32_t rfcget_headlen(const unsigned char head[8]);
int rfcget_endcheck(RFC_CONN_HANDLE handle, unsigned id);
int rfcget_data(RFC_CONN_HANDLE handle, void *buffer, uint32_t length);
int rfcget_skip(RFC_CONN_HANDLE handle, const unsigned char head[8]);
int rfcget_error(int code, int check);
// Reads over `length` bytes of the current item: 0 or RFCGET_SHORT.
int rfcget_over(RFC_CONN_HANDLE handle, uint32_t length);

int rfcget_run(RFC_CONN_HANDLE handle, int start, unsigned stopid, RFC_READ_CONTEXT *ctx);
// Frees what a read context still holds once its receive is over.
void rfcget_release(RFC_READ_CONTEXT *ctx);
// Counts `bytes` more that the receive makes this side hold: 0, or
// RFCGET_BADDATA when the call would hold more than its bound.
int rfcget_charge(RFC_READ_CONTEXT *ctx, uint64_t bytes);
// The bound of one call (RFC_CALL_MAX_BYTES when 0); lets a test reach it
// with few bytes. Returns the bound before.
uint64_t rfcget_SetCallBound(uint64_t bytes);

// The XML hook of the reader loop, called as (0, handle, context, id,
// length) for the XML items 0x3C02 to 0x3C04: 0 when it took the item.
// Null until the public interface installs its document receiver; the loop
// then reads the items over.
typedef int (*RFC_XMLCONVERT_FN)(int mode, RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id,
                                 uint32_t length);
extern RFC_XMLCONVERT_FN ab_f_xmlconvert;

// Item handlers.
int ab_rfcname(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id);
int ab_rfcftype(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id);
int ab_rfcfvalue(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id);
int ab_rfcerror(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id);
int ab_rfccmode(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length, unsigned id);
int ab_rfctinfo(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length);
int tab_search_init(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx);
int ab_rfctcontent(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length);
int ab_rfctcompr(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length);
int ab_rfctusedlen(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length);
int ab_rfctcontLZ(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, uint32_t length);
int rfc_LZDecompressTable(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx);
int LastLine(RFC_READ_CONTEXT *ctx);
int importObject(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value, uint32_t length);
int rfcget_RIP(RFC_CONN_HANDLE handle, uint32_t length);

// Reads a fixed-size field of the current item (4-byte numbers and the
// like); an item of another size is bad data. 0 or a reader result.
int rfcget_fixed(RFC_CONN_HANDLE handle, uint32_t length, void *buffer, uint32_t size, int check,
                 const char *errorid);
// A 4-byte integer of the sender's byte order, converted.
int rfcget_int(RFC_CONN_HANDLE handle, uint32_t length, int32_t *value, int check);

#endif
