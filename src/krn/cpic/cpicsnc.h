// SNC protection of CPI-C conversations: where a conversation's SNC settings
// come from, the set-up of its SNC session, wrapping and unwrapping its data,
// and the SNC queries.
//
// A conversation's session is prepared by the set-up; the context itself is
// set up by the first send (initiator) or receive (acceptor), whose token
// exchange runs through the gateway in SAP_SEND (or SAP_INIT) requests, is
// bounded in rounds and waits no longer than the conversation's time-out.
// Whatever fails ends the conversation: nothing runs unprotected.
//
// Quality of protection: 0 (not set: the engine's defaults), 1-3, 8 and 9;
// every reader of a setting refuses any other value (7, the engine's
// configured minimum, included) instead of letting the engine clamp it.
//
// CPIC_SNC_DATA (776 bytes): 0 = 1; 2-258 partner SNC name, 259-515 own
// name, 516-772 library file, each a terminated text of at most 256
// characters; 773 mode (0 off, 1 on, 2 not set); 774 quality of protection
// (0 not set, 1-3, 8, 9); 775 role (0 not set, 1 initiator, 2 acceptor).
#ifndef CPICSNC_H
#define CPICSNC_H

#include "cpicconv.h"

#define SNC_DATA_PARTNER 2
#define SNC_DATA_MYNAME 259
#define SNC_DATA_LIB 516
#define SNC_DATA_NAME_LN 257  // 256 characters and the terminator
#define SNC_DATA_MODE 773
#define SNC_DATA_QOP 774
#define SNC_DATA_ROLE 775

extern int snc_initialized;

// Completes the record's settings from the kept argument vector (with
// fromCommandLine) and the environment: 0, or 19 for an invalid mode.
// 19 also for a quality outside the domain above or a name or library longer
// than 256 characters (refused, not cut).
int STISncGetEnv(CPIC_CONVERSATION *conv, unsigned char fromCommandLine, unsigned char libraryFromEnvironment);
// The same on a settings block of its own.
int STISncGetSettings(unsigned char *block, unsigned char fromCommandLine, unsigned char libraryFromEnvironment);
int STSncCheckMode(unsigned char mode);
int STSncCheckQOP(unsigned char qop);
int STISncSetUpInit(CPIC_CONVERSATION *conv, const char *name, int number);
int STISncSetUpAccp(CPIC_CONVERSATION *conv);
int STISncInit(CPIC_CONVERSATION *conv, unsigned char role);
int STISncOut(unsigned char *convId, CPIC_CONVERSATION *conv, unsigned char *hdr, void *data, int length,
              void **out, int *outLength, unsigned char *params, CM_RETURN_CODE *rc);
int STISncIn(unsigned char *convId, CPIC_CONVERSATION *conv, unsigned char *hdr, void *data, int length,
             void **out, int *outLength, CM_RETURN_CODE *rc);
int STISncDone(CPIC_CONVERSATION *conv);

CM_RETURN_CODE SAP_CMSNCMODE(const unsigned char *convId, unsigned char *mode, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMSNCNAME(const unsigned char *convId, char *buffer, int size, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMACLKEY(const unsigned char *convId, void *buffer, int size, int *length, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMNAMETOACLKEY(const char *library, const char *name, void *buffer, int size, int *length,
                                  CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMACLKEYTONAME(const char *library, const void *key, int keyLength, char *buffer, int size,
                                  CM_RETURN_CODE *rc);

#endif
