// Starting conversations. A client initialises one (SAP_STINIT3 and its
// shorter forms): the parameters it does not give come from the
// side-information file, the library connects to the gateway and sends
// INITIALIZE_CONVERSATION, for which the gateway assigns the conversation
// id; STALLC then lets the gateway reach the partner. A program started by
// the gateway, or one that registers itself for a single call, accepts its
// conversation with STACCP from its argument vector. A partner given as a
// router route is split by StAnalyzeRoute.
#ifndef CPICINIT_H
#define CPICINIT_H

#include "cpicconv.h"

#define CPIC_LU_MAX 128
// The TP name's field in INITIALIZE_CONVERSATION holds a terminator too; a
// longer name is refused, never cut into the id of another program.
#define CPIC_INIT_TP_MAX 63

// *convId goes into the request; on success it holds the gateway's id.
// The protocol letter blank and the trace level -1 mean "not given"; with
// sncData null SNC is off. A host, service, LU or TP name given longer than
// its field is refused with 19, and so is a TP name that long from the side
// information. The gateway's answer is waited for with the receive
// time-out, or where that sets no limit with the connect time-out: no
// answer in that time is 20.
CM_RETURN_CODE SAP_STINIT3(unsigned char *convId, const char *symDest, const char *lu, const char *tp,
                           const char *gwHost, const char *gwServ, char protocolLetter, int traceLevel,
                           const unsigned char *sncData, CM_RETURN_CODE *rc);
CM_RETURN_CODE STINIT(unsigned char *convId, const char *symDest, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_STINIT2(unsigned char *convId, const char *symDest, const char *lu, const char *tp,
                           const char *gwHost, const char *gwServ, char protocolLetter, int traceLevel,
                           CM_RETURN_CODE *rc);
// The answer is waited for as by every call that waits; where no time-out
// sets a limit, the connect time-out does, and no answer in that time is 20.
CM_RETURN_CODE STALLC(const unsigned char *convId, CM_RETURN_CODE *rc);
CM_RETURN_CODE STACCP(unsigned char *convId, CM_RETURN_CODE *rc);
// Splits a route given as partner: 1 with the outs filled (they may be the
// input areas; rooms: LU 128, TP 64, host 128, service 19 characters and a
// terminator), 0 when the route cannot be split or a part does not fit.
int StAnalyzeRoute(const char *route, const char *tp, char *lu, char *tpOut, char *gwHost, char *gwServ);

#endif
