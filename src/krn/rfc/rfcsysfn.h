// The built-in system function modules that every server connection of the
// library answers by itself (the function registry installs them, abrfc.h).
// Each takes the connection of the incoming call, reads the call's
// parameters with RfcGetData and answers it; its result is the dispatcher's
// (RFC_OK when the call was served).
//
// RFC_PING is served here. The others are not built yet: each reads the
// call, answers it with the exception NOT_AVAILABLE and a message naming
// the module, and returns RFC_CALL_NOT_SUPPORTED with that text in the
// message store, so that the partner is never left waiting and the
// connection stays usable.
#ifndef RFCSYSFN_H
#define RFCSYSFN_H

#include "rfcapi.h"

int rfcsys_system_info(RFC_CONN_HANDLE handle);
int rfcsys_create_instance(RFC_CONN_HANDLE handle);
int rfcsys_invoke(RFC_CONN_HANDLE handle);
int rfcsys_ping(RFC_CONN_HANDLE handle);
int rfcsys_ping2(RFC_CONN_HANDLE handle);
int rfcsys_docu(RFC_CONN_HANDLE handle);
int rfcsys_arfc_dest_ship(RFC_CONN_HANDLE handle);
// ARFC_DEST_CONFIRM and API_CLEAR_TID.
int rfcsys_arfc_dest_confirm(RFC_CONN_HANDLE handle);
int rfcsys_start_gui(RFC_CONN_HANDLE handle);
int rfcsys_api_create_tid(RFC_CONN_HANDLE handle);
// Reached only when the application enabled the module
// (RfcAllowRegServerProperty); the registry refuses it otherwise.
int rfcsys_set_reg_server_property(RFC_CONN_HANDLE handle);
int rfcsys_start_program(RFC_CONN_HANDLE handle);

#endif
