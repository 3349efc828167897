// Table deltas: a table sent over a connection becomes a numbered delta
// object of that connection; the internal-table layer reports every later
// change of it through the delta hook, and the next message carries the
// changes instead of the content. The partner applies them to its copy
// (playback). Confirmations, rejections and withdrawals keep both sides'
// objects in step; a table whose log grows past 500 entries is sent whole
// again (rebuild). The same machinery receives the partner's deltas.
//
// Object and line numbers from the partner are checked before anything is
// played back: a delta that names no object of ours, or a line the table
// does not have, ends the connection (RFCGET_BADDATA), never the process.
#ifndef ABDELTA_H
#define ABDELTA_H

#include <cstdint>

#include "abrfcio.h"
#include "abrudi.h"

struct RFC_READ_CONTEXT;

// A delta object: one line of "DELTA_OBJECTS" (the line holds a pointer,
// so its length comes from sizeof). The lines stand in the order of their
// numbers, with gaps where objects whose tables are gone gave their lines
// up.
struct RFC_DELTA_OBJECT {
    ItHandle table;                // null for a placeholder
    RFC_CONN_HANDLE nexthandle;    // the next connection that shares the table
    uint32_t nextobj;
    uint32_t flags;                // RFC_DOBJ_*
    uint32_t number;               // the object's number, as the partner knows it
};

enum {
    RFC_DOBJ_MODIFIED = 1,    // changed beyond the log: a rebuild is pending
    RFC_DOBJ_DELETED = 2,
    RFC_DOBJ_SENT = 4,        // sent, awaiting confirmation
    RFC_DOBJ_WITHDRAWN = 8,
    RFC_DOBJ_PLAYBACK = 16,
    // The partner's object of a by-reference table that the library made in
    // the last receive. After the answer that table is gone or the
    // application's (the library deletes it when the answer lists it, the
    // application otherwise): the answer withdraws the object either way
    // (ab_deltapopbyref).
    RFC_DOBJ_BYREF = 32,
};

// A log entry: one 16-byte line of "DELTA_LOG".
struct RFC_DELTA_LOG {
    uint32_t obj;
    uint32_t op;
    uint32_t line;
    uint32_t info;
};

enum {
    RFC_DOP_CONFIRM = 0,
    RFC_DOP_REJECT = 1,
    RFC_DOP_PBSTART = 2,
    RFC_DOP_PBEND = 3,
    RFC_DOP_APPEND = 4,
    RFC_DOP_DELETE = 5,
    RFC_DOP_INSERT = 6,
    RFC_DOP_UPDATE = 7,
    RFC_DOP_FREE = 8,
    RFC_DOP_DISCARD = 9,
    RFC_DOP_REBUILD = 10,
    RFC_DOP_CORRECTION = 11,
    RFC_DOP_POP = 12,
};

// Delta control of a connection.
struct RFC_DELTA_CNTL {
    ItHandle objects;              // "DELTA_OBJECTS"
    ItHandle log;                  // "DELTA_LOG"
    uint32_t base;                 // compact mode: objects dropped from the front
    uint32_t last;                 // the highest number handed out: new objects go on from it
    uint32_t urgent;               // confirmations, rejections, discards waiting
    uint32_t flags;                // RFC_DC_*
    RFC_CONN_HANDLE handle;
};

enum {
    RFC_DC_PLAYBACK = 0x01,   // logging suppressed while a message is received
    RFC_DC_INIT = 0x02,
    RFC_DC_PENDING = 0x04,    // the log holds entries
    RFC_DC_TRACE = 0x08,
    RFC_DC_OFF = 0x10,
    // Switched off by this side while objects stood: they stay for the
    // partner's items until the partner has heard of the switch.
    RFC_DC_DRAIN = 0x20,
};

// Registration kinds kept in the table header.
enum { RFC_DREG_SENDER = 5, RFC_DREG_SHARED = 8 };
enum { RFC_DELTA_LOG_MAX = 500 };

// Compact mode of the object numbers (process-wide).
extern int rfc_delta_compact;

// Sender side.
uint32_t ab_regtable(ItHandle table, RFC_CONN_HANDLE handle, void *slot, int *send_content, uint32_t objno);
int ab_rfcobj(RFC_CONN_HANDLE handle, unsigned id, uint32_t objno);
// 0 or RFCGET_BADDATA for an object number that is not ours.
int ab_confirm(RFC_CONN_HANDLE handle, uint32_t objno, int operation);
int ab_rfcurgent(RFC_CONN_HANDLE handle);
int ab_rfcplog(RFC_CONN_HANDLE handle);
void ab_logentry(RFC_CONN_HANDLE handle, uint32_t objno, int operation, uint32_t line, uint32_t info);
int ab_logging(RFC_CONN_HANDLE handle, int on);
void ab_deltaclose(RFC_CONN_HANDLE handle);
// Marks an object as RFC_DOBJ_BYREF.
void ab_deltabyref(RFC_CONN_HANDLE handle, uint32_t objno);
// Logs a pop (withdrawal) for every object marked RFC_DOBJ_BYREF that no pop
// is logged for yet, and clears the marks: run by the answer and the
// exception answer, so that a partner that keeps its conversation never
// refers to a table this side no longer holds.
void ab_deltapopbyref(RFC_CONN_HANDLE handle);
void ab_deltaend(RFC_CONN_HANDLE handle);
// Switches table deltas off for good on the connection.
void ab_deltaoff(RFC_CONN_HANDLE handle);
// This side switches table deltas off (the application changed the
// conversion setting). The partner hears of it only from this side's next
// message, and what it sent before refers to the objects both sides hold:
// from now on nothing goes as a delta, but the objects stand, and the
// partner's references, changes, rebuilds, confirmations and withdrawals
// are taken as ever, until the notice has gone out (ab_deltaheard).
// Without objects the switch is done at once.
void ab_deltaswitchoff(RFC_CONN_HANDLE handle);
// The notice of a switch of this side (the conversion flag) has been
// written: whatever the partner sends from now on it sends knowing, and
// the objects kept for its earlier messages go.
void ab_deltaheard(RFC_CONN_HANDLE handle);
// Releases the connection's delta control (when its handle is freed).
void ab_deltafree(RFC_CONN_HANDLE handle);
// 1 when deltas are off for the connection (or it has none).
int ab_deltaisoff(RFC_CONN_HANDLE handle);

// Tables that moved in memory (their lines copied from [start, end) to
// newstart): every object of every connection that stood for a table in the
// old range stands for the same table in the new one. Nothing in this
// system moves tables; it is there for a host that does.
void ab_deltaresize(const void *start, const void *end, const void *newstart);

// Receiver side.
int ab_rfcdelta(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id, uint32_t length);
// The table of an object of ours, null when the number names none.
ItHandle ab_deltahead(RFC_CONN_HANDLE handle, uint32_t objno);
struct RFC_VAL_INFO;
// The descriptor of a line of a registered table, as its line type says.
void ab_deltaline(ItHandle table, void *address, RFC_VAL_INFO *value);
// The runtime type and used length recorded for a registered table.
RudiId ab_deltartype(ItHandle table, uint32_t *used);
// Records the line type of a table registered for deltas: its runtime type
// (a structure) or its RFC type, and its used length.
void ab_deltasettype(ItHandle table, RudiId rudi, uint32_t used, unsigned rfctype);

// 1 when the connection receives with its logging suppressed and the table
// is registered to it alone (or not at all): appending the received lines
// then logs nothing anywhere, so the table's change hook may stay off.
int ab_deltaquiet(ItHandle table, RFC_CONN_HANDLE handle);

RFC_DELTA_CNTL *getall_share_cntl(RFC_CONN_HANDLE handle);
RFC_DELTA_CNTL *getvalid_share_cntl(RFC_CONN_HANDLE handle);
const char *operation_text(unsigned operation);

#endif
