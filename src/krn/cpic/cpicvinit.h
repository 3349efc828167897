// Combined conversation start (vector initialize): a client conversation
// is initialised, allocated, given its security values and its first data,
// and asked for the partner's answer in one SAP_INIT request, whose answer
// the same call reads.
//
// The request: the 80-byte header, the n bytes of send data, and behind the
// data the 268-byte INITIALIZE_CONVERSATION parameter block with the
// security values, the send length and the requested length (348 + n bytes
// in all). Under SNC the parameters go with the first token of the context
// set-up (SAP_INIT), and the data follow wrapped in a SAP_SEND.
//
// Limits: a start carries at most 34048 data bytes and asks for at most
// 34048 (the room of the conversation buffer; the other sends carry at most
// 32000); a password of at most 8 characters, a user id of at most 12, a
// security type of 0 to 2, a TP name of at most 63 characters (its field
// holds a terminator too). The answer is read with the conversation's
// time-out, or where it has none the connect time-out: never without limit.
#ifndef CPICVINIT_H
#define CPICVINIT_H

#include "cpicconv.h"
#include "cpicinit.h"

#define CPIC_VINIT_DATA_MAX 34048
#define CPIC_VINIT_PASSWORD_MAX 8
#define CPIC_VINIT_USERID_MAX 12
#define CPIC_VINIT_TP_MAX CPIC_INIT_TP_MAX

// *convId goes into the request; on success it holds the gateway's id. The
// buffer holds the send data and receives the answer's data (at most the
// requested length). The vector may hold only F_V_ALLOCATE, F_V_SEND_DATA
// and F_V_RECEIVE; F_V_SEND_DATA is added (with a send length of 0) when it
// is missing. Without F_V_RECEIVE only the request to send is reported.
CM_RETURN_CODE SAP_CMVINIT(unsigned char *convId, const char *symDest, const char *password, int *passwordLength,
                           const char *userId, int *userIdLength, int *securityType, void *buffer, int *sendLength,
                           int *requestedLength, int *dataReceived, int *receivedLength, int *statusReceived,
                           int *rtsReceived, CM_RETURN_CODE *rc, int vector);

// The second half of a start: reads the answer to the request already sent
// (with the conversation's time-out) into the caller's buffer, at most the
// requested length and nothing without F_V_RECEIVE, and hands out the
// results. The answer's code; any other than 0 has released the record.
CM_RETURN_CODE STIVinitAnswer(CPIC_CONVERSATION *conv, unsigned char *convId, void *buffer, bool receive,
                              int requested, int *dataReceived, int *receivedLength, int *statusReceived,
                              int *rtsReceived, CM_RETURN_CODE *rc);

#endif
