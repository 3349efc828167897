// Function registry and dispatch (see abrfc.h), with the public functions
// that install, dispatch and name incoming calls.
#include "abrfc.h"

#include <cstdio>
#include <cstring>

#include "abrfcerr.h"
#include "abrfcget.h"
#include "abrfclog.h"
#include "abrfcrcv.h"
#include "abrfctrc.h"
#include "itab.h"
#include "rfc.h"
#include "rfc0.h"
#include "rfcsysfn.h"
#include "rfctrfc.h"
#include "rfctrace.h"

// Keeps a process-wide table of server functions, keyed by name and connection handle, and runs
// the one an incoming request names. The table is created on first use with the built-in modules,
// and later setups sweep out the entries of freed connections. A dispatch step reads the request's
// name, looks it up and calls the function. If nothing serves the name, it is parked with the
// connection so that the next step can take it without reading again. The name-returning calls and
// the catch-all handler both rely on that parked name.
static ItHandle rfc_functions;
// Zero until RfcAllowRegServerProperty sets it. It holds for all connections of the process and is
// tested when the module is called, so a change takes effect with the next call.
static int rfc_property_allowed;

// ---- the built-in system function modules ----

// Answers RFC_SET_REG_SERVER_PROPERTY only for an application that asked
// for it: the module lets any caller make the registration exclusive to
// itself or end it. Refused, the call is answered with an exception and a
// message, and the registration stays as it was.
static int guarded_reg_server_property(RFC_CONN_HANDLE handle)
{
    if (rfc_property_allowed)
        return rfcsys_set_reg_server_property(handle);
    // The request's parameters are taken in, with none asked for, before the exception is raised.
    // If that receive fails, its code is returned and no answer is attempted.
    int rc = RfcGetData(handle, nullptr, nullptr);
    if (rc != RFC_OK)
        return rc;
    ab_rfctrc("RFC_SET_REG_SERVER_PROPERTY refused: not enabled by the application\n");
    return RfcRaiseErrorMessage(handle, "NOT_ALLOWED", nullptr,
                                "RFC partner does not allow to set properties of its registration");
}

static const char DOCU_CONFIRM[] =
    "calls function noted by RfcGetTransID() \nINTERNAL USE: CONFIRMATION OF EXECUTED LUW\n\nIMPORTING\n"
    "  CALLID(64)\n";

// Installed for handle 0 when the table is created. An application's own function under one of
// these names takes the line over when installed for all, or goes before it when installed for one
// connection.
static const struct {
    const char *name;
    RFC_SERVER_FUNCTION function;
    const char *docu;
} builtins[] = {
    {"RFC_SYSTEM_INFO", rfcsys_system_info,
     "gives some informations about the execution environment.\n\nEXPORTING\n  RFCSI_EXPORT   LIKE RFCSI\n"},
    {"SYSTEM_CREATE_INSTANCE", rfcsys_create_instance,
     "creates an instance of an object and registers it.\n\nIMPORTING\n"
     "  ROTID          LIKE SAP_UUID\n    to register the object.\n"
     "  CLASS          W\n    the object's name as URL, e.g. \"sap://COMPONENT/OBJECT\".\n"
     "  INTERFACE      W\n    the interface id in braces, e.g. \"{01234567-89AB-CDEF-0123-456789ABCDEF}\".\n\n"
     "EXPORTING\n  OBJECT\n    the new object.\n  SUBRC\n    0 o.k., not 0 error.\n"
     "  MESSAGE\n    error message if creation failed.\n"},
    {"SYSTEM_INVOKE", rfcsys_invoke, "test.\n\n"},
    {"RFC_PING", rfcsys_ping, "connection test.\n"},
    {"RFC_PING2", rfcsys_ping2, "connection test.\n\t+ load test\n"},
    {"RFC_DOCU", rfcsys_docu,
     "returns this text.\n\nTABLES\n  DOCU           C(80)\n    contains documentation text.\n"},
    {"ARFC_DEST_SHIP", rfcsys_arfc_dest_ship,
     "INTERNAL USE: PLAYBACK OF RECORDED RFC DATA\n\nTABLES\n  DATA LIKE ARFCSDATA\n  STATE LIKE ARFCSSTATE\n"},
    {"ARFC_DEST_CONFIRM", rfcsys_arfc_dest_confirm, DOCU_CONFIRM},
    {"API_CLEAR_TID", rfcsys_arfc_dest_confirm, DOCU_CONFIRM},
    {"RFC_START_GUI", rfcsys_start_gui,
     "starts SAPGUI on FrontEnd system for working \nwith Function Module needed Input/Output on SAPGUI \n\n"
     "IMPORTING\n  STGUICMD(255)\n"},
    {"API_CREATE_TID", rfcsys_api_create_tid,
     "creates a transaction-ID for transactional RFC \nONLY FOR tRFC BETWEEN EXTERNAL PROGRAMS \n\nEXPORTING\n"
     "  TID(24)\n"},
    {"RFC_SET_REG_SERVER_PROPERTY", guarded_reg_server_property,
     "Set different properties for an registered server\n\nIMPORTING\n"
     "  EXCLUSIV(1): 'Y': Start exclusiv use of this reg. server\n"
     "               'N': Stop  exclusiv use of this reg. server\n"
     "               'E': Disconnect\n\n"},
    {"RFC_START_PROGRAM", rfcsys_start_program,
     "allows to start programs without waiting for the program to end\n"
     "Only available via explizit call of RfcAllowStartProgram\n\nIMPORTING\n  COMMAND        C(512)\n"
     "    program name.\n\nEXPORTING\n  ERROR          C(255)\n    Error text.\n\n"},
};

// ---- the table ----

static RFC_FUNCTION_ENTRY *line(uint32_t i)
{
    return (RFC_FUNCTION_ENTRY *)ItGetLine(rfc_functions, i);
}

// The entry of `name` installed for exactly `handle` (0: for all).
static uint32_t find(const char *name, RFC_CONN_HANDLE handle)
{
    // Lines count from 1, which leaves 0 free to mean "no entry" here and in serving. The
    // comparison is exact, including case.
    for (uint32_t i = 1; i <= ItFill(rfc_functions); i++) {
        const RFC_FUNCTION_ENTRY *e = line(i);
        if (e->handle == handle && strcmp(e->name, name) == 0)
            return i;
    }
    return 0;
}

// The entry that serves `name` on `handle`: the connection's own, else the
// one installed for all.
static uint32_t serving(const char *name, RFC_CONN_HANDLE handle)
{
    uint32_t i = handle != 0 ? find(name, handle) : 0;
    return i != 0 ? i : find(name, 0);
}

static int install(const char *name, RFC_CONN_HANDLE handle, RFC_SERVER_FUNCTION function, const char *docu)
{
    if (name == nullptr || name[0] == 0) {
        ab_rfcmsgset("%s", "RfcInstallFunction: no function name");
        return RFC_FAILURE;
    }
    // The bound is one more than the longest legal name: a result of RFC_FUNCTION_NAME_MAX + 1
    // proves the name too long without scanning the rest of it.
    size_t n = strnlen(name, RFC_FUNCTION_NAME_MAX + 1);
    if (n > RFC_FUNCTION_NAME_MAX) {
        ab_rfcmsgset("RfcInstallFunction: function name '%.*s...' longer than %d characters", RFC_FUNCTION_NAME_MAX,
                     name, RFC_FUNCTION_NAME_MAX);
        return RFC_FAILURE;
    }
    uint32_t i = find(name, handle);
    // An existing entry for the same name and handle is overwritten, so each pair has at most one
    // line and find needs no tie-break. A null function is accepted: such an entry for a
    // connection hides the one for all, and dispatch then reports RFC_NOT_FOUND.
    RFC_FUNCTION_ENTRY *e = i != 0 ? line(i) : (RFC_FUNCTION_ENTRY *)ItAppLine(rfc_functions);
    if (e == nullptr) {
        ab_rfcmsgset("RfcInstallFunction: no room for function %s", name);
        return RFC_FAILURE;
    }
    // The zeroed line also ends the name, since the copy below brings its n characters without a
    // terminator.
    memset(e, 0, sizeof *e);
    memcpy(e->name, name, n);
    e->handle = handle;
    e->function = function;
    // Only the pointer is kept, so the text must live as long as the entry.
    e->docu = docu;
    // Ties the entry to the connection that holds the handle now; drop_closed compares this serial
    // with the handle's current one. Entries for all carry 0 and are not compared.
    e->serial = handle != 0 ? ab_rfcserial(handle) : 0;
    return RFC_OK;
}

// Entries installed for one connection go with it: once it is freed, its
// handle number is handed out again, and a later connection under that
// number is not the one the function was installed for.
static void drop_closed(void)
{
    for (uint32_t i = ItFill(rfc_functions); i >= 1; i--) {
        const RFC_FUNCTION_ENTRY *e = line(i);
        if (e->handle != 0 && e->serial != ab_rfcserial(e->handle))
            ItDelLine(rfc_functions, i);
    }
}

int rfc_registry_setup(void)
{
    if (!rfcisinit())
        RfcInit();
    // The sweep can delete lines, so a line number found before a setup may name another entry
    // after it. Callers run the setup first and search afterwards.
    if (rfc_functions != nullptr) {
        drop_closed();
        return RFC_OK;
    }
    rfc_functions = ItCreate("RFC_FUNCTION_LIST", (uint16_t)sizeof(RFC_FUNCTION_ENTRY), 0);
    if (rfc_functions == nullptr) {
        ab_rfcmsgset("%s", "Cannot create the function registry RFC_FUNCTION_LIST");
        return RFC_FAILURE;
    }
    for (const auto &b : builtins) {
        int rc = install(b.name, 0, b.function, b.docu);
        if (rc != RFC_OK)
            return rc;
    }
    return RFC_OK;
}

// Null before the first setup. The table is given as it stands, without the sweep for freed
// connections.
ItHandle rfc_function_list(void)
{
    return rfc_functions;
}

int rfc_install(const char *name, RFC_CONN_HANDLE handle, RFC_SERVER_FUNCTION function, const char *docu)
{
    // The setup comes first so that the built-in modules are already in place: an application's
    // function of the same name then replaces the built-in one, not the other way round.
    int rc = rfc_registry_setup();
    return rc != RFC_OK ? rc : install(name, handle, function, docu);
}

const RFC_FUNCTION_ENTRY *rfc_lookup(const char *name, RFC_CONN_HANDLE handle)
{
    // The setup on each lookup also sweeps, so a function installed for an earlier holder of this
    // handle number is not found for the present one.
    if (rfc_registry_setup() != RFC_OK || name == nullptr)
        return nullptr;
    uint32_t i = serving(name, handle);
    return i != 0 ? line(i) : nullptr;
}

// Removes only the entry for exactly this handle, without falling back to the one for all, and
// returns 1 if there was one. A built-in module removed with handle 0 stays gone, as the built-ins
// are installed only when the table is created.
int rfc_uninstall(const char *name, RFC_CONN_HANDLE handle)
{
    if (name == nullptr || rfc_registry_setup() != RFC_OK)
        return 0;
    uint32_t i = find(name, handle);
    if (i == 0)
        return 0;
    ItDelLine(rfc_functions, i);
    return 1;
}

// ---- the request's name ----

static size_t trimmed(const char *text, size_t n)
{
    while (n > 0 && text[n - 1] == ' ')
        n--;
    return n;
}

static bool name_kept(const RFC_CNTL *c)
{
    // A kept name counts only while the read position and the unread count are what they were when
    // it was kept. Once anything more has been read, the name no longer describes what comes next.
    return c != nullptr && c->reqnamed != 0 && c->pos == c->reqpos && c->unread == c->requnread;
}

void rfc_keep_name(RFC_CONN_HANDLE handle, const char *name)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    snprintf(c->reqname, sizeof c->reqname, "%s", name);
    c->reqnamed = 1;
    c->reqpos = c->pos;
    c->requnread = c->unread;
}

void rfc_forget_name(RFC_CONN_HANDLE handle)
{
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c != nullptr)
        c->reqnamed = 0;
}

// The whole name of the request (at most RFC_NAME_MAX characters): the one
// kept with the connection, or read from it.
static int request_name(RFC_CONN_HANDLE handle, char name[RFC_NAME_MAX + 1])
{
    name[0] = 0;
    RFC_CNTL *c = ab_rfccntl(handle);
    if (name_kept(c)) {
        // A kept name is handed out once. A caller that cannot serve it must put it back with
        // rfc_keep_name, as rfc_dispatch_step does.
        c->reqnamed = 0;
        // Copies the whole field, so reqname must not be larger than the RFC_NAME_MAX + 1 bytes of
        // the target.
        memcpy(name, c->reqname, sizeof c->reqname);
        return RFC_OK;
    }
    if (c != nullptr)
        c->reqnamed = 0;
    char raw[RFC_NAME_MAX];
    if (ab_rfcxfname(handle, raw, sizeof raw) != 0) {
        int code = ab_rfcerrcode();
        // A conversation that was deallocated or cancelled is reported as closed, other read
        // errors as a failure. The name is then still the empty string set at the start.
        return code == RFCIO_ERROR_DEALLOCATED || code == RFCIO_ERROR_CANCELLED ? RFC_CLOSED : RFC_FAILURE;
    }
    // The raw name is padded with blanks and has no terminator. It may fill all RFC_NAME_MAX
    // bytes, hence the extra byte in the target.
    size_t n = trimmed(raw, sizeof raw);
    memcpy(name, raw, n);
    name[n] = 0;
    return RFC_OK;
}

// A name cut to what a caller's buffer of `size` bytes takes, trailing
// blanks removed.
static void give_name(char *out, unsigned size, const char *name)
{
    if (out == nullptr || size == 0)
        return;
    // Cuts first and trims second, so a cut that lands behind inner blanks leaves none at the end:
    // "AB  CD" for a buffer of 5 is cut to "AB  " and given as "AB".
    size_t n = trimmed(name, strnlen(name, size - 1));
    memcpy(out, name, n);
    out[n] = 0;
}

int ab_RfcGetName(RFC_CONN_HANDLE handle, char name[RFC_FUNCTION_NAME_MAX + 1])
{
    return rfc_getlongname(handle, name, RFC_FUNCTION_NAME_MAX + 1);
}

int rfc_getlongname(RFC_CONN_HANDLE handle, char *name, unsigned size)
{
    char whole[RFC_NAME_MAX + 1];
    // The name is taken whole and shortened only for the caller. This uses up a kept name, even
    // when the caller's buffer is null or too small.
    int rc = request_name(handle, whole);
    give_name(name, size, whole);
    return rc;
}

int rfcGetName_recall(RFC_CONN_HANDLE handle, char name[RFC_FUNCTION_NAME_MAX + 1])
{
    int rc = ab_RfcGetName(handle, name);
    if (ab_RfcIsTrace(handle))
        TRfcGetName(handle, name);
    return rc;
}

// ---- dispatch ----

int rfc_dispatch_step(RFC_CONN_HANDLE handle, char name[RFC_NAME_MAX + 1])
{
    name[0] = 0;
    int rc = rfc_registry_setup();
    if (rc != RFC_OK)
        return rc;
    rc = request_name(handle, name);
    if (rc != RFC_OK)
        return rc;
    // A name longer than any installed one is nobody's, whatever it begins
    // with.
    const RFC_FUNCTION_ENTRY *e = strlen(name) <= RFC_FUNCTION_NAME_MAX ? rfc_lookup(name, handle) : nullptr;
    if (e == nullptr || e->function == nullptr) {
        // request_name has cleared the mark, so the name is put back for whoever asks next:
        // get_name, the catch-all of RfcDispatch or another dispatch step.
        rfc_keep_name(handle, name);
        return RFC_NOT_FOUND;
    }
    // Lives until the return, so trace gathering stays paused for the whole run of the server
    // function.
    RfcTraceGatherPaused paused;
    return e->function(handle);
}

int ab_RfcDispatch(RFC_CONN_HANDLE handle)
{
    char name[RFC_NAME_MAX + 1];
    return rfc_dispatch_step(handle, name);
}

// ---- public functions ----

RFC_RC RfcInstallFunction(const char *name, RFC_SERVER_FUNCTION function, const char *docu)
{
    return (RFC_RC)rfc_install(name, 0, function, docu);
}

RFC_RC RfcInstallFunctionExt(RFC_CONN_HANDLE handle, const char *name, RFC_SERVER_FUNCTION function,
                             const char *docu)
{
    // Unlike RfcInstallFunction, whose setup initializes the library itself, this call insists on
    // an earlier RfcInit. A handle of 0 installs for all connections.
    if (!rfcisinit())
        return RFC_NOT_INITIALIZED;
    return (RFC_RC)rfc_install(name, handle, function, docu);
}

// An entry of one connection goes before the entry for all: the entry for
// all serves every other connection (the built-in modules among them), and
// an application that installed a name for a connection and uninstalls it
// means that connection's entry.
RFC_RC RfcUninstallFunction(const char *name)
{
    if (name == nullptr || rfc_registry_setup() != RFC_OK)
        return RFC_OK;
    // Takes the first entry in table order that belongs to some connection, and one per call: a
    // name installed for two connections and for all needs three calls to vanish. An unknown name
    // is also answered with RFC_OK.
    for (uint32_t i = 1; i <= ItFill(rfc_functions); i++)
        if (line(i)->handle != 0 && strcmp(line(i)->name, name) == 0) {
            ItDelLine(rfc_functions, i);
            return RFC_OK;
        }
    rfc_uninstall(name, 0);
    return RFC_OK;
}

RFC_RC RfcAllowRegServerProperty(int allow)
{
    rfc_property_allowed = allow != 0;
    return RFC_OK;
}

int rfc_reg_property_allowed(void)
{
    return rfc_property_allowed;
}

static RFC_RC get_name(RFC_CONN_HANDLE handle, char *name, unsigned size, bool repeat, const char *api,
                       bool entry)
{
    RfcTraceGather gather;
    int trace = -1;
    if (entry) {
        RFC_CNTL *c;
        int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
        if (rc != 0)
            return (RFC_RC)rc;
    } else {
        if (ab_RfcIsTrace(handle))
            ab_rfctrc("\n>>> %s ...\n", api);
        if (!rfcisinit())
            return RFC_NOT_INITIALIZED;
    }
    char got[RFC_NAME_MAX + 1];
    int rc;
    // RFC_OK means that an installed function served the request. With repeat set, the next
    // request is awaited until one comes that nobody serves, or an error ends the loop.
    do
        rc = rfc_dispatch_step(handle, got);
    while (repeat && rc == RFC_OK);
    if (rc == RFC_OK) {
        // Reached only without repeat: one request was served here, and the caller is told so
        // instead of getting a name.
        rc = RFC_SYSTEM_CALLED;
    } else if (rc == RFC_NOT_FOUND) {
        // The size alone selects the path, so a long-name call with a buffer of exactly this size
        // is traced like RfcGetName. The local buffer lets the caller's pointer be null, which
        // give_name tolerates.
        if (size == RFC_FUNCTION_NAME_MAX + 1) {
            char n[RFC_FUNCTION_NAME_MAX + 1];
            rfcGetName_recall(handle, n);
            give_name(name, size, n);
        } else {
            rfc_getlongname(handle, name, size);
            if (ab_RfcIsTrace(handle))
                TRfcGetLongName(handle, name != nullptr && size > 0 ? name : "");
        }
        rc = RFC_OK;
    }
    if (!entry)
        return (RFC_RC)rc;
    return (RFC_RC)TRfcApiReturnCode(handle, api, rc, rfc_silent_getname, -1);
}

RFC_RC RfcGetNameEx(RFC_CONN_HANDLE handle, char *name)
{
    return get_name(handle, name, RFC_FUNCTION_NAME_MAX + 1, false, "RfcGetNameEx", true);
}

RFC_RC RfcGetName(RFC_CONN_HANDLE handle, char *name)
{
    return get_name(handle, name, RFC_FUNCTION_NAME_MAX + 1, true, "RfcGetName", true);
}

RFC_RC RfcGetLongNameEx(RFC_CONN_HANDLE handle, char *name, unsigned size)
{
    return get_name(handle, name, size, false, "RfcGetLongNameEx", false);
}

RFC_RC RfcGetLongName(RFC_CONN_HANDLE handle, char *name, unsigned size)
{
    return get_name(handle, name, size, true, "RfcGetLongName", false);
}

RFC_RC RfcDispatch(RFC_CONN_HANDLE handle)
{
    RfcTraceGather gather;
    static const char api[] = "RfcDispatch";
    int trace;
    RFC_CNTL *c;
    int rc = rfc_ApiEntry(handle, api, nullptr, 0, &trace, &c);
    if (rc != 0)
        return (RFC_RC)rc;
    char name[RFC_NAME_MAX + 1];
    rc = rfc_dispatch_step(handle, name);
    if (rc == RFC_NOT_FOUND) {
        // Both percent signs belong to the name, as it is compared and not formatted. A catch-all
        // installed for this connection goes before one installed for all.
        const RFC_FUNCTION_ENTRY *all = rfc_lookup("%%USER_GLOBAL_SERVER", handle);
        if (all != nullptr && all->function != nullptr) {
            // The name stays with the connection: the catch-all asks for it
            // with RfcGetName or RfcGetNameEx and reads the parameters on.
            RfcTraceGatherPaused paused;
            rc = all->function(handle);
        } else {
            // The fixed words take 9 + 17 = 26 characters and the terminator one more, so 32 extra
            // bytes hold the text even with a name of RFC_NAME_MAX characters.
            char text[RFC_NAME_MAX + 32];
            snprintf(text, sizeof text, "Function %s is not available", name);
            ab_rfcmsgset("%s", text);
            RfcAbort(handle, text);
            rc = RFC_FAILURE;
        }
    }
    return (RFC_RC)TRfcApiReturnCode(handle, api, rc, rfc_silent_dispatch, -1);
}
