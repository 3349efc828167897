// API call trace: the lines that the public calls write into the RFC trace
// file for a traced connection (entry block, argument blocks, value dump)
// and the closing line with the return code, which every failure writes
// even untraced.
//
// Secrets: a password is never written; its place shows RFC_TRACE_MASK,
// also for the "-p" option of an argument vector, and router passwords in
// host texts show as '*'. Values are dumped only when RFC_TRACE_DUMP asks.
// Texts that came from outside are always arguments, never formats.
#ifndef RFCTRACE_H
#define RFCTRACE_H

#include <cstddef>

#include "rfcapi.h"

#define RFC_TRACE_MASK ":-) secret (-:"
#define RFC_TRACE_NULL "<NULL>"

// Names printed by the lines. The type name of a code above 30 (an
// installed structure) is its handle in eight hex digits; a buffer shorter
// than 9 bytes gets "***". A return code outside 0 to 20 has an empty name,
// a table mode outside 0 to 2 "<unknown!!!>".
const char *RfcTypeName(unsigned type, char *buffer, size_t size);
const char *RfcItModeName(unsigned itmode);
const char *RfcRcName(int rc);

// The closing line "<* %s: returns %d:%s\n", written when rc is neither
// RFC_OK nor in the zero-terminated silent list (null: none), or when the
// connection traces (trace -1: asked of the connection now). Returns rc.
int TRfcApiReturnCode(RFC_CONN_HANDLE handle, const char *function, int rc, const int *silent, int trace);

// The value dump of parameters and tables, when RFC_TRACE_DUMP (read once)
// is nonzero and the trace file is in use. `direction` is "Sends..." or
// "Received...". A connection in a call that carries passwords gets
// "...not shown" in place of the values.
void TDumpRfcParameters(RFC_CONN_HANDLE handle, const char *function, const char *direction,
                        RFC_PARAMETER *parameters, RFC_TABLE *tables);
// RFC_TRACE_DUMP is read again at the next dump.
void TDumpRfcParametersReset(void);

// Writers, one per public call; each writes its block unconditionally (the
// caller decides whether the connection traces).
void TRfcOpen(RFC_OPTIONS *options);
void TRfcConnect(const char *system_name, const char *message_server, const char *group, const char *client,
                 const char *user, const char *password, const char *language, int trace,
                 const char *application_server, int system_number);
void TRfcClose(RFC_CONN_HANDLE handle);
void TRfcAbort(RFC_CONN_HANDLE handle, const char *text);
void TRfcRegisterProgram(const char *program_id, const char *gateway_host, const char *gateway_service, char trace,
                         int snc_qop, const char *snc_myname, const char *snc_lib);
void TRfcAccept(char **argv);
void TRfcCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *parameters, RFC_TABLE *tables);
// The exception's name is not known yet when the call starts: only whether
// the caller gave room for it is written.
void TRfcReceive(RFC_CONN_HANDLE handle, RFC_PARAMETER *parameters, RFC_TABLE *tables, char **exception);
void TRfcCallReceive(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting,
                     RFC_PARAMETER *importing, RFC_TABLE *tables, char **exception);
void TRfcIndirectCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *parameters, RFC_TABLE *tables,
                      const char *tid);
void TRfcInstallFunction(const char *name, RFC_SERVER_FUNCTION function, const char *description);
void TRfcDispatch(RFC_CONN_HANDLE handle);
void TRfcListen(RFC_CONN_HANDLE handle);
void TRfcGetName(RFC_CONN_HANDLE handle, const char *name);
void TRfcGetLongName(RFC_CONN_HANDLE handle, const char *name);
void TRfcGetData(RFC_CONN_HANDLE handle, RFC_PARAMETER *parameters, RFC_TABLE *tables);
void TRfcSendData(RFC_CONN_HANDLE handle, RFC_PARAMETER *parameters, RFC_TABLE *tables);
void TRfcRaise(RFC_CONN_HANDLE handle, const char *exception);
void TRfcConnArgv(char **argv, RFC_OPTIONS *options, RFC_CONNOPT_CPIC *cpic, RFC_CONNOPT_R3ONLY *r3);
void TRfcEnvironment(RFC_ENV *environment);
void TRfcLastError(RFC_LAST_ERROR *error);
void TRfcInstallStructureEntry(const char *name, RFC_TYPE_ELEMENT *elements, unsigned entries, int with_offsets);
void TRfcInstallStructureExit(const char *name, RFC_TYPE_HANDLE handle, int is_new);
void TRfcCancel(RFC_CONN_HANDLE handle, int cancel_type);
void TItCreate(const char *name, unsigned leng, unsigned occurs, unsigned memory);
void TItDelete(ItHandle table);
void TItLeng(ItHandle table);
void TItAppLine(ItHandle table);
void TItFree(ItHandle table);
void TItFill(ItHandle table);
void TItGetLine(ItHandle table, unsigned line);
void TItGupLine(ItHandle table, unsigned line);
void TItInsLine(ItHandle table, unsigned line);
void TItDelLine(ItHandle table, unsigned line);

#endif
