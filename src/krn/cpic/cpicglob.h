// Per-thread CPI-C state: the connect time-out, the default receive
// time-out and the conversation found last; the time-out setters and the
// handle queries of the CPI-C interface.
//
// One block per thread under a thread key (one value for the whole process
// in this single-threaded system). Most CPI-C calls fetch it first and give
// CM_RESOURCE_FAILURE_RETRY (27) when it cannot be had.
#ifndef CPICGLOB_H
#define CPICGLOB_H

#include <cstdint>

#include "cpicconv.h"
#include "sapthr.h"

#define SAP_CMBLOCK -1  // wait without limit

struct CPIC_THREAD_GLOBALS {
    int32_t connect_timeout;  // ms for new gateway connections; -1 no limit
    int32_t default_timeout;  // ms of every wait for an answer without its own time-out
    int32_t last_conv_idx;    // record found or created last; -1
};

extern ThrKey cpic_glob_key;

// The calling thread's block, created on first use; null when the key or
// the block cannot be had (the latter recorded as error 450).
CPIC_THREAD_GLOBALS *R3IGetGlob(void);
// Frees a block (null: the calling thread's) and clears the thread's slot.
void CpicFreeGlob(void *block);
// Ends the SNC sessions of the conversations still in use, deletes the key
// and frees the conversation table (the next set-up makes both anew).
void CpicProExit(void);

CM_RETURN_CODE SAP_CMTIMEOUT(long milliseconds, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMCONNECTTIMEOUT(long milliseconds, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMTIMEOUT2(const unsigned char *convId, long milliseconds, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMHANDLE(const unsigned char *convId, int *socket, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMNIHANDLE(const unsigned char *convId, int *handle, CM_RETURN_CODE *rc);
// The gateway host and service elements (1 and 2) of the kept argument
// vector, as stored (no copy).
CM_RETURN_CODE SAP_CMGWHOST(char **host, CM_RETURN_CODE *rc);
CM_RETURN_CODE SAP_CMGWSERV(char **service, CM_RETURN_CODE *rc);
// The "IDX=" argument as a signed 16-bit value, or -1.
int CpicGetConnIdx(void);

#endif
