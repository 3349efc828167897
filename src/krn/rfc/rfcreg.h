// Registered-server channel driver (row 12 of the driver table): the
// program registers under a program id at a gateway and takes the calls
// that SAP systems send to that id, one conversation per call; the
// conversation ends after the answer unless the partner keeps it, and a
// kept one when its partner hangs up or sends no next call within the
// receive time-out. None of these ends the registration.
//
// No caller is checked here: whoever the gateway lets call the program id
// reaches the program. The protection is the gateway's (its access lists
// for registered programs) and SNC, which a registration can ask for and
// which then fails closed when it cannot be had.
#ifndef RFCREG_H
#define RFCREG_H

#include "abrfcio.h"
#include "rfcapi.h"

int ab_cosopen(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc);
// Registers the program id of an RFC_REGISTER_DATA record.
int ab_cosaccept(void *area, void *registration, int length);
// -1 no call waiting, 0 a call's first data in the buffer, 1 failure.
int ab_coslisten(void *area, void *buffer, unsigned size, unsigned *length);
int ab_cosread(void *area, void *buffer, unsigned size, unsigned *length);
int ab_coswflush(void *area);
// The name of a request is read with nothing of one in the buffer (on =
// 1; 0 once it is read): the receive that follows is the wait for the
// next call. On a conversation its partner kept after its last call, the
// partner may end it instead of calling, or send nothing within the
// receive time-out (the program then ends it); either ends the
// conversation only, and the wait goes on for the next caller. Nothing for
// a connection of another driver.
void ab_cosnextcall(RFC_CONN_HANDLE handle, int on);
// A caller's recommended code page has replaced the connection's own
// (`own`, the one before): on a registered server it holds for that
// caller's conversation, and `own` comes back when the conversation is
// over, unless the application has set another code page meanwhile.
// Nothing for a connection of another driver.
void ab_coscallercp(RFC_CONN_HANDLE handle, const char own[4]);
// Accepts one call: seconds < 0 waits without limit, 0 only looks. Each
// accept starts from the registration's own settings: the partner fields,
// the application's trace setting, no logon ticket and no ticket request,
// no conversation kept for the last caller's 'Y' (RFC_SET_REG_SERVER_
// PROPERTY), the caller's logon and identification forgotten, table deltas
// on unless the application switched them off.
int cosaccepttp(void *area, int seconds);

// The registration description of a failed registration, as the message.
void get_rg_info(const char *text, const RFC_REGISTER_DATA *registration);

int ab_rfccheckregserver(const char *program_id, const char *gateway_host, const char *gateway_service, int *count1,
                         int *count2, int *count3, int *count4, RFC_LAST_ERROR_EX *record);
int ab_rfccancelregserver(const char *program_id, const char *gateway_host, const char *gateway_service,
                          int *value1, int *value2, RFC_LAST_ERROR_EX *record);

#endif
