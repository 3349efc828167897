// Error report to the gateway and conversation cancel: requests that carry
// no application data.
//
// The error report tells the gateway why a conversation is given up on this
// side (the thread's error information in network form behind a DEALLOCATE
// header), so the partner sees the reason instead of a bare broken
// connection. Cancel asks the gateway to cancel a call that timed out and
// waits for its confirmation; SAP_CMCANCELED confirms a cancel request of
// the partner.
#ifndef CPICCANC_H
#define CPICCANC_H

#include "cpicconv.h"

// Cancel types.
#define SAP_CM_CANCEL_HARD 0
#define SAP_CM_CANCEL_SOFT 1
// The error information of a report, in network form.
#define CPIC_ERR_REPORT_MAX 1000

// 0, or 26 when the buffer cannot be had; a failed send is not reported.
int STISendErrInfo(CPIC_CONVERSATION *conv, const unsigned char *convId, unsigned char version,
                   unsigned char requestType);
// Cancels the call whose answer is due (its time-out count set): sends
// SAP_CANCEL of the type and reads until the gateway confirms, dropping the
// answers of the canceled call; each answer is awaited as long as a connect
// may take. 0 with the time-out count, the interrupted function and the
// cancel-request flag cleared; the same, but 17 or 18 (also in *gateway),
// when the partner's end came as the canceled call's answer: the
// conversation is over, and the connection in order; 26 when the buffer
// cannot be had (nothing sent); 20 when the request cannot be sent or no
// confirmation comes; or the gateway's own code, also in *gateway. The
// record is not released: that is the caller's.
int STICancelCall(CPIC_CONVERSATION *conv, int type, const char *function, CM_RETURN_CODE *gateway);
CM_RETURN_CODE SAP_CMCANCEL(const unsigned char *convId, int *type, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMCANCELED(const unsigned char *convId, CM_RETURN_CODE *rc);

#endif
