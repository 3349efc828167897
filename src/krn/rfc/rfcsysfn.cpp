// Built-in system function modules (see rfcsysfn.h).
#include "rfcsysfn.h"

#include <cstdio>

#include "abrfcerr.h"

int rfcsys_ping(RFC_CONN_HANDLE handle)
{
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    return RfcSendData(handle, nullptr, nullptr);
}

// A module that is not built yet: the call is read and answered, the
// application told.
static int not_available(RFC_CONN_HANDLE handle, const char *module)
{
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    char text[96];
    snprintf(text, sizeof text, "%s is not available in this RFC library", module);
    rc = RfcRaiseErrorMessage(handle, "NOT_AVAILABLE", nullptr, text);
    ab_rfcmsgset("%s", text);
    return rc != RFC_OK ? rc : RFC_CALL_NOT_SUPPORTED;
}

int rfcsys_system_info(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "RFC_SYSTEM_INFO");
}

int rfcsys_create_instance(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "SYSTEM_CREATE_INSTANCE");
}

int rfcsys_invoke(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "SYSTEM_INVOKE");
}

int rfcsys_ping2(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "RFC_PING2");
}

int rfcsys_docu(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "RFC_DOCU");
}

int rfcsys_arfc_dest_ship(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "ARFC_DEST_SHIP");
}

int rfcsys_arfc_dest_confirm(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "ARFC_DEST_CONFIRM");
}

int rfcsys_start_gui(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "RFC_START_GUI");
}

int rfcsys_api_create_tid(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "API_CREATE_TID");
}

int rfcsys_set_reg_server_property(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "RFC_SET_REG_SERVER_PROPERTY");
}

int rfcsys_start_program(RFC_CONN_HANDLE handle)
{
    return not_available(handle, "RFC_START_PROGRAM");
}
