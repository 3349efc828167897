// Conversation characteristics: between initialising a conversation and
// allocating it a client may change its partner LU, TP name, security user,
// password and type, conversation type and receive type. Each set call
// sends one request that the gateway keeps for the conversation; none waits
// for an answer. STETPN asks the gateway for the TP name, STSLTP sets the
// library's own TP name for later connects.
//
// The password never reaches a trace: it is neither traced nor dumped.
#ifndef CPICCHAR_H
#define CPICCHAR_H

#include "cpicconv.h"

#define CPIC_LU_NAME_MAX 128
#define CPIC_PASSWORD_MAX 8
#define CPIC_USER_ID_MAX 12

CM_RETURN_CODE STSPLN(const unsigned char *convId, const char *luName, int length, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSTPN(const unsigned char *convId, const char *tpName, int length, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSCSP(const unsigned char *convId, const char *password, int length, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSCSU(const unsigned char *convId, const char *userId, int length, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSCST(const unsigned char *convId, int securityType, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSRT(const unsigned char *convId, int receiveType, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSCT(const unsigned char *convId, int conversationType, CM_RETURN_CODE *rc);
// The TP name (at least 64 bytes of room) and its length. Where no time-out
// limits the wait for the gateway's answer, the connect time-out does.
CM_RETURN_CODE STETPN(const unsigned char *convId, char *tpName, int *length, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSLTP(const char *tpName, int length, CM_RETURN_CODE *rc);

#endif
