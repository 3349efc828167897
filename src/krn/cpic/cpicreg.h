// Registered server programs: a program connects to a gateway, registers
// under a program id and waits on that connection for the calls that SAP
// systems address to the id.
//
// A registration and the conversations accepted on it share one gateway
// connection, which carries either the registration's waiting state or
// exactly one accepted conversation. The registration record is named "HDL"
// and the socket number of that connection; the caller names it by the
// socket number.
#ifndef CPICREG_H
#define CPICREG_H

#include "cpicconv.h"

// CPIC_REG_STATE
enum {
    CPIC_REG_NOT_USED = 0,  // an ordinary conversation
    CPIC_REG_INIT = 1,      // registered; no accept pending at the gateway
    CPIC_REG_WAITING = 2,   // SAP_ACCPTP sent; the gateway may send a call
    CPIC_REG_RUNNING = 3,   // a call was accepted
    CPIC_REG_SECU_ERROR = 4,
};

// The most a program id may have: the registration block carries it whole
// with its terminator or not at all.
#define CPIC_PROGRAM_ID_MAX 63
// The most a call's data (its SNC settings) may hold.
#define CPIC_REGTP_DATA_MAX 32000

// A partner may ask for a trace of an accepted call; the level it can raise
// the trace to stops short of full data dumps.
#define CPIC_PARTNER_TRACE_MAX 2
extern int accptp_trcset;    // a partner's trace level was applied once
extern int accptp_trclevel;  // the level before it

int SAP_CMREGTP2(const char *programId, const char *gwHost, const char *gwServ, int *socket,
                 const unsigned char *sncData, CM_RETURN_CODE *rc);
int SAP_CMREGTP(const char *programId, const char *gwHost, const char *gwServ, int *socket, CM_RETURN_CODE *rc);
// Waits (seconds; negative: no limit) for a call: 0 with the conversation
// id, 10001 when none came in time, 18 canceled, 17 SNC mismatch, 19, 20,
// 25, 26, 27.
int SAP_CMACCPTP(int socket, int timeout, unsigned char *convId, CM_RETURN_CODE *rc);
int SAP_CMUNACCPTP(int socket, CM_RETURN_CODE *rc);
int SAP_CMUNREGTP(int socket, CM_RETURN_CODE *rc);
int SAP_CMNOREGTP(const char *programId, const char *gwHost, const char *gwServ, int *count1, int *count2,
                  int *count3, int *count4, CM_RETURN_CODE *rc);
int SAP_CMCANCREGTP(const char *programId, const char *gwHost, const char *gwServ, int *total, int *canceled,
                    CM_RETURN_CODE *rc);

// The SNC settings a call brings (its data, in the layout of CPIC_SNC_DATA):
// an own name still empty in the record's block is taken from it, the mode
// and the quality of protection from their own bytes, the role. Never the
// library (which library to load is never the network's choice) nor the
// partner name (the partner a call comes from is checked against the
// registration's own). 0, or 20 when the own name is not a terminated text
// within its field (error 777) or the quality is not 0-3, 8 or 9 (769).
int STIRegTpSncData(CPIC_CONVERSATION *conv, const unsigned char *data, int length);

#endif
