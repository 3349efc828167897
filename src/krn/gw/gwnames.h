// Name tables of the gateway client: return codes, connection and request
// kinds, states and the flag bytes of the gateway's blocks, for traces.
// All follow the (value, buffer) convention of the CPI-C name operations; the
// flag operations need a buffer of GW_FLAGS_LN bytes.
#ifndef GWNAMES_H
#define GWNAMES_H

#include "cpicerr.h"

#define GW_FLAGS_LN 256

const char *GwGetSapRc(SAP_RETURN_CODE code, char *buffer);
const char *GwGetAppcRc(CM_RETURN_CODE code, char *buffer);
const char *GwStateName(int state, char *buffer);
const char *GwRegStateName(int state, char *buffer);
const char *GwFuncName(int requestType, char *buffer);
const char *GwGetConnStr(int connType, char *buffer);
const char *GwGetClientInfo(int kind, char *buffer);
const char *GwConnState(int state, char *buffer);
const char *GwWpState(int state, char *buffer);
const char *GwGwState(int state, char *buffer);
const char *GwSysState(int state, char *buffer);
const char *GwRequestStr(int kind, char *buffer);
// The APPC protocol byte or letter; "?" for anything else, never a number.
const char *GwConnProt(int protocol, char *buffer);

const char *GwGetAcceptInfo(unsigned flags, char *buffer);
const char *GwGetInfo(unsigned flags, char *buffer);
const char *GwGetInfo2(unsigned flags, char *buffer);
const char *GwGetInfo3(unsigned flags, char *buffer);
const char *GwGetVector(unsigned flags, char *buffer);

#endif
