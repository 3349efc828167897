// Combined send and receive (vector send): the data of a send and the
// request for the partner's answer in one gateway request (SAP_SEND with
// the vector bits F_V_SEND_DATA and F_V_RECEIVE), the answer then read like
// a receive, so that a request and its reply cost one exchange.
//
// The request is the header, the n bytes of data, and behind the data the
// 8-byte parameter block: n and the requested receive length, both 32-bit
// big-endian.
#ifndef CPICVSEND_H
#define CPICVSEND_H

#include "cpicconv.h"

// The vector may hold only F_V_ALLOCATE, F_V_SEND_DATA and F_V_RECEIVE;
// funcNo is recorded as the interrupted function on a time-out.
CM_RETURN_CODE SAP_ICMVSEND(const unsigned char *convId, const void *sendData, void *receiveBuffer, int *sendLength,
                            int *requestedLength, int *dataReceived, int *receivedLength, int *statusReceived,
                            int *rtsReceived, CM_RETURN_CODE *rc, unsigned char funcNo, int vector);
CM_RETURN_CODE SAP_CMVSEND(const unsigned char *convId, void *buffer, int *sendLength, int *requestedLength,
                           int *dataReceived, int *receivedLength, int *statusReceived, int *rtsReceived,
                           CM_RETURN_CODE *rc, int vector);

#endif
