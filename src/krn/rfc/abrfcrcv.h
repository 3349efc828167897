// Receiving calls and answers into the parameter arrays of the public
// interface: the search callback that maps each received name to an entry
// of the caller's RFC_PARAMETER or RFC_TABLE array, the receive of a whole
// answer or request body, the mapping of the reader's outcome to results
// and exception keys, and the store of the last failure texts.
//
// Every receive passes an exception callback that accepts, so an
// exception, a system failure, a broken connection or data that break the
// protocol come back as results (1, 2, 4, 6) and never end the process.
#ifndef ABRFCRCV_H
#define ABRFCRCV_H

#include <cstdint>

#include "abrfcget.h"
#include "rfcapi.h"

// Lookup callback of a dynamic receive: 0 not found, 1 a parameter, 2 a
// table, 3 new arrays to search.
typedef int (*RFC_LOOKUP_FN)(void *ctx, const char *name, unsigned namelen, RFC_PARAMETER **param,
                             RFC_TABLE **table);
typedef int (*RFC_EXCEPTION_FN)(RFC_READ_CONTEXT *ctx);

struct RFC_SEARCH_CTX {
    RFC_PARAMETER *params;
    RFC_TABLE *tables;
    int create;              // received tables get new internal tables
    int dynamic;             // ask the lookup callback first
    RFC_LOOKUP_FN lookup;
    void *lookupctx;
};

enum {
    RFC_RCV_OK = 0,
    RFC_RCV_EXCEPTION = 1,
    RFC_RCV_SYSFAIL = 2,
    RFC_RCV_CALL = 3,
    RFC_RCV_COMMFAIL = 4,
    RFC_RCV_R9 = 5,
    RFC_RCV_INVALID = 6,
};

int RfcExtendedReceive(RFC_CONN_HANDLE handle, RFC_NAME_FN namecb, RFC_SEARCH_FN search, void *searchctx,
                       RFC_EXCEPTION_FN exccb, void *excctx, uint32_t *ext);
int ab_rfcreceive(RFC_CONN_HANDLE handle, RFC_SEARCH_FN search, void *searchctx, RFC_EXCEPTION_FN exccb,
                  void *excctx, uint32_t *ext);
int ab_rfcxfname(RFC_CONN_HANDLE handle, char *name, unsigned size);
int ab_rfcxgdata(RFC_CONN_HANDLE handle, RFC_PARAMETER *params, RFC_TABLE *tables);
int ab_rfcxdgdata(RFC_CONN_HANDLE handle, RFC_LOOKUP_FN lookup, void *lookupctx);
int ab_rfcxrcv(RFC_CONN_HANDLE handle, RFC_PARAMETER *params, RFC_TABLE *tables, char **exception);
int rfc_xsearch(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value);
void rfcSetValInfo(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value, void *address, uint32_t length, unsigned type,
                   int decimals);
int rfc_xexcept(RFC_READ_CONTEXT *ctx);
int ab_rfcxmess(RFC_LAST_ERROR *rec);
void copy_tab(RFC_TABLE *entry);
int rfc_aterror(void);

#endif
