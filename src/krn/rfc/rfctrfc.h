// Transactional calls: transaction ids, the shipment of a recorded call to
// the partner and its confirmation (the client side), the built-in modules
// that take shipments and confirmations (the server side) with the
// application's transaction callbacks, external transactions of an R/3
// partner, and the conversion between TIDs and 16-byte identifiers. The
// public functions are declared in rfcapi.h.
//
// What travels. A call id of RFC_CALLID_LENGTH bytes heads the shipment:
// the TID (0-23), "EXTERNAL" and 24 blanks (24-55), "0000" (56-59), "0001"
// (60-63) and a big-endian line counter starting at 1 (64-67). The STATE
// table has one line of RFC_STATE_LINE blank-filled bytes: the call id's
// first 64 bytes, the function name from byte 72 and, for a queued call,
// 'I' at 255, the queue name at 256 (24) and its counter at 280 ("%024d").
// The DATA table holds the recorded item stream of the call, each line the
// call id and 1785 stream bytes (the record and playback channel).
//
// What a partner sends is checked before it is used: a TID must be 24
// characters of the TID alphabet (digits, upper-case letters and "#@&$-")
// or the shipment or confirmation is refused; a shipment inside a
// replayed shipment runs only while fewer than RFC_PLAYBACK_NESTING_MAX
// replays are running, and every replay is a loop over the recorded
// lines, never a recursion the partner can deepen at will.
#ifndef RFCTRFC_H
#define RFCTRFC_H

#include <ctime>

#include "rfcapi.h"

enum {
    RFC_CALLID_LENGTH = 68,
    RFC_CALLID_SENT = 64,     // the part of the call id in STATE and CALLID
    RFC_STATE_LINE = 466,
    RFC_DATA_LINE = 1853,
    RFC_STATE_DEST = 24,      // offsets in a STATE line
    RFC_STATE_FUNCTION = 72,
    RFC_STATE_USER = 117,
    RFC_STATE_QMARK = 255,
    RFC_STATE_QNAME = 256,
    RFC_STATE_QCOUNT = 280,
    RFC_QUEUE_MAX = 24,
    RFC_COMMENT_LENGTH = 72,
    RFC_TRFC_USER = 12,
    RFC_TRFC_DEST = 32,
    RFC_TX_ID_MAX = 32,       // external transaction ids
    RFC_TX_TRANS_ID = 128,
};

// The empty item that tells the partner what follows: RFCID_LOGONONLY
// (0x0504) before a shipment, RFCID_LOGONMARK (0x0513) before
// API_CLEAR_TID. Nothing is written when RFC_NO_ARFCMODE is set to a text
// that does not begin with '0'. 0, or the writer's code.
int rfc_put_arfcmode(RFC_CONN_HANDLE handle, unsigned id);

// The built-in modules (the function registry installs them).
int rfcsys_arfc_dest_ship(RFC_CONN_HANDLE handle);
// ARFC_DEST_CONFIRM and API_CLEAR_TID.
int rfcsys_arfc_dest_confirm(RFC_CONN_HANDLE handle);
int rfcsys_api_create_tid(RFC_CONN_HANDLE handle);

// Whether the first 24 bytes at `tid` form a TID a partner may send.
bool rfc_tid_valid(const char *tid);

// The clock of the TID maker (null: time()), for tests that need TIDs of
// one second; returns the one before.
typedef time_t (*RFC_TID_CLOCK)(void);
RFC_TID_CLOCK rfc_tid_set_clock(RFC_TID_CLOCK clock);

#endif
