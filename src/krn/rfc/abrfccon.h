// Identification and logon items. Before the first item of a connection,
// whichever side writes it, the identification items go out (header with
// byte orders, float format and code page; protocol flags; address, type,
// releases, host, destination); a client then sends its logon items. The
// receiving side learns from them how to convert the partner's values and
// which table forms the partner takes.
#ifndef ABRFCCON_H
#define ABRFCCON_H

#include <cstdint>

#include "abrfcio.h"

struct RFC_READ_CONTEXT;

// The offer of protocol flags: shortened lines, LZ tables, 0x0008, 0x0200.
enum {
    RFC_PROTO_SHORT = 0x0001,
    RFC_PROTO_LZ = 0x0002,
    RFC_PROTO_0008 = 0x0008,
    RFC_PROTO_V3 = 0x0100,
    RFC_PROTO_0200 = 0x0200,
    RFC_PROTO_OFFER = 0x020B,
};

enum { RFC_TICKET_MAX = 65535 };

// Kinds of ab_rfcstart.
enum { RFC_START_LOGON = 2, RFC_START_IDENT = 5 };

// A handler's answer that it leaves the item to the loop (read over).
enum { RFCGET_DECLINE = -1 };

int ab_rfcid(RFC_CONN_HANDLE handle);
int ab_rfcturnconversion(RFC_CONN_HANDLE handle);
int ab_rfccon(RFC_CONN_HANDLE handle, int mode);
void ab_rfccpydestid(RFC_CONN_HANDLE handle);

int rfcconv_lang_iso_sap(char *iso, char sap[2]);
int rfcconv_lang_sap_iso(const char *sap, char iso[3]);

// Receiving side; each consumes the item's data and returns 0 or a reader
// result (RFCGET_BADDATA for a header, flags or ticket that cannot be taken).
int ab_rfchead(RFC_CONN_HANDLE handle, uint32_t length);
int ab_RfcSetHeader(RFC_CONN_HANDLE handle, const unsigned char header[8]);
int rfcget_protocol(RFC_CONN_HANDLE handle, uint32_t length);
int ab_rfcsession(RFC_CONN_HANDLE handle, uint32_t length);
int ab_rfcsetconvflag(RFC_CONN_HANDLE handle, uint32_t length);
int propagate_diag_cp(RFC_CNTL *cntl, uint32_t length);
int rfcget_Sso2(RFC_CONN_HANDLE handle, uint32_t length);
int ab_rfcReceiveSso2String(RFC_CONN_HANDLE handle, uint32_t length);
// A server connection forgets the logon ticket and the ticket request of its
// last caller (every accept, every request read).
void ab_rfcssoreset(RFC_CONN_HANDLE handle);
int ab_rfcstart(RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id, uint32_t length, int kind);
// RFC_GUI_FIX_CP is read once per process; lets a test read it again.
void rfccon_reset_env(void);

#endif
