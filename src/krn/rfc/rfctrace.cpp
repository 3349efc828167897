// API call trace.
#include "rfctrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfcerr.h"
#include "abrfcio.h"
#include "abrfclog.h"
#include "abrfctrc.h"

// ---- names ----

static const char *const type_names[31] = {
    "RFCTYPE_CHAR",        "RFCTYPE_DATE",         "RFCTYPE_BCD",      "RFCTYPE_TIME",
    "RFCTYPE_BYTE",        "RFCTYPE_ITAB",         "RFCTYPE_NUM",      "RFCTYPE_FLOAT",
    "RFCTYPE_INT",         "RFCTYPE_INT2",         "RFCTYPE_INT1",     "",
    "RFCTYPE_DATE_1",      "RFCTYPE_DATE_2",       "RFCTYPE_NULL",     "RFCTYPE_WIDE_2",
    "RFCTYPE_WIDE_4",      "RFCTYPE_STRUCTURE",    "RFCTYPE_ABAP4OBJECT", "RFCTYPE_IUNKNOWN",
    "RFCTYPE_WSTRING",     "RFCTYPE_SAPAUTOMATION", "RFCTYPE_STUB",    "RFCTYPE_WIRE_OBJECT",
    "RFCTYPE_BLOB",        "RFCTYPE_CORBA_OBJECT", "RFCTYPE_PADDING",  "RFCTYPE_UNICODE",
    "RFCTYPE_XMLDATA",     "RFCTYPE_STRING",       "RFCTYPE_XSTRING",
};

// The return code is the index, so the order must follow the numeric values of the codes: 0 gives
// RFC_OK and the last of the 21 entries, index 20, gives RFC_CANCELED. A new code needs its name
// here and a new upper bound in RfcRcName.
static const char *const rc_names[21] = {
    "RFC_OK",           "RFC_FAILURE",         "RFC_EXCEPTION",          "RFC_SYS_EXCEPTION",
    "RFC_CALL",         "RFC_INTERNAL_COM",    "RFC_CLOSED",             "RFC_RETRY",
    "RFC_NO_TID",       "RFC_EXECUTED",        "RFC_SYNCHRONIZE",        "RFC_MEMORY_INSUFFICIENT",
    "RFC_VERSION_MISMATCH", "RFC_NOT_FOUND",   "RFC_CALL_NOT_SUPPORTED", "RFC_NOT_OWNER",
    "RFC_NOT_INITIALIZED", "RFC_SYSTEM_CALLED", "RFC_INVALID_HANDLE",    "RFC_INVALID_PARAMETER",
    "RFC_CANCELED",
};

// Puts the name of a type into the caller's buffer, or a number for a type the table doesn't
// reach. The result is that same buffer, so a second call with it overwrites the first name; the
// trace writers therefore print one name before they ask for the next.
const char *RfcTypeName(unsigned type, char *buffer, size_t size)
{
    // With no room even for the terminator, a constant empty string is returned, so the result can
    // be passed to %s in this case too.
    if (buffer == nullptr || size == 0)
        return "";
    // The table covers 0 to 30. Entry 11 is empty, so that type prints as nothing, while 31 is the
    // first one shown as a number: 0000001F. Eight digits and the terminator need nine bytes, so a
    // smaller buffer gets the asterisks instead of a cut number that could be misread.
    if (type < 31)
        snprintf(buffer, size, "%s", type_names[type]);
    else if (size < 9)
        snprintf(buffer, size, "%s", "***");
    else
        snprintf(buffer, size, "%08lX", (unsigned long)type);
    return buffer;
}

// Returns constants, so unlike RfcTypeName it needs no buffer and the result stays valid.
const char *RfcItModeName(unsigned itmode)
{
    switch (itmode) {
    case RFC_ITMODE_BYREFERENCE: return "RFC_ITMODE_BYREFERENCE";
    case RFC_ITMODE_BYVALUE: return "RFC_ITMODE_BYVALUE";
    case RFC_ITMODE_KEEPALIVE: return "RFC_ITMODE_KEEPALIVE";
    default: return "<unknown!!!>";
    }
}

const char *RfcRcName(int rc)
{
    // The range is checked at both ends because rc is signed: -1 or a code beyond RFC_CANCELED
    // gives an empty name instead of a read outside the table. The closing line still shows the
    // number before the colon.
    return rc >= 0 && rc <= RFC_CANCELED ? rc_names[rc] : "";
}

// ---- closing line ----

int TRfcApiReturnCode(RFC_CONN_HANDLE handle, const char *function, int rc, const int *silent, int trace)
{
    // The silent codes are a list ended by 0, and a null list means none. As 0 is the terminator,
    // RFC_OK can't be listed, nor need it be: the test below already keeps it quiet.
    bool listed = false;
    for (const int *p = silent; p != nullptr && *p != 0; p++)
        if (*p == rc)
            listed = true;
    // -1 means the caller doesn't know the trace state, so the connection is asked. Other values
    // are taken as they are, which lets a caller decide without a usable handle.
    if (trace == -1)
        trace = ab_RfcIsTrace(handle);
    // A failure is written even with the trace off, unless the caller listed it as expected. With
    // the trace on, the line is written for any code, listed or not, so that each opening line can
    // be matched with its result.
    if ((rc != RFC_OK && !listed) || trace != 0)
        ab_rfctrc("<* %s: returns %d:%s\n", function != nullptr ? function : RFC_TRACE_NULL, rc, RfcRcName(rc));
    // The code goes back unchanged, so an API function can end with a return of this call.
    return rc;
}

// ---- shared blocks ----

static const char *text(const char *s)
{
    // A null pointer for %s is undefined behaviour in the printf family, so optional strings pass
    // through here before they reach the trace writer.
    return s != nullptr ? s : RFC_TRACE_NULL;
}

// A host text as it may be shown: router passwords become '*'.
struct HostText {
    // The masked copy lives inside the object. In the writers the object is a temporary that lasts
    // until the end of the full expression, so its buf may be passed to the trace call in the same
    // statement but must not be kept in a pointer for a later one.
    char buf[512];
    // A null host gets the null marker here, so rfc_maskroute is called with a real string. Host
    // arguments should go through this type and not through text(), which would show a route with
    // its passwords.
    explicit HostText(const char *s)
    {
        if (s == nullptr)
            snprintf(buf, sizeof buf, "%s", RFC_TRACE_NULL);
        else
            rfc_maskroute(s, buf, sizeof buf);
    }
};

static void handle_line(RFC_CONN_HANDLE handle)
{
    ab_rfctrc("        handle = %u\n", (unsigned)handle);
}

// Takes two complete formats because %p and %s need different argument types. Both must carry the
// same label and exactly one conversion, the first for the pointer and the second for the null
// marker.
static void pointer_line(const char *format_p, const char *format_s, const void *p)
{
    if (p != nullptr)
        ab_rfctrc(format_p, p);
    else
        ab_rfctrc(format_s, RFC_TRACE_NULL);
}

// Lists the descriptions of the parameters, not their values; those are left to
// TDumpRfcParameters, which has its own switch.
static void parameter_list(RFC_PARAMETER *list)
{
    if (list == nullptr) {
        ab_rfctrc("        parameter   = %s\n", RFC_TRACE_NULL);
        return;
    }
    char type[64];
    // The list has no count: an entry with a null name ends it. A caller's array without that
    // entry would be read past its end.
    for (int i = 0; list[i].name != nullptr; i++) {
        const RFC_PARAMETER &p = list[i];
        ab_rfctrc("        parameter[%d].name = %s\n", i, p.name);
        ab_rfctrc("        parameter[%d].nlen = %u\n", i, p.nlen);
        // Null is printed as the library's marker and not through %p, whose text for a null
        // pointer differs between C libraries.
        if (p.addr != nullptr)
            ab_rfctrc("        parameter[%d].addr = %p\n", i, p.addr);
        else
            ab_rfctrc("        parameter[%d].addr = %s\n", i, RFC_TRACE_NULL);
        ab_rfctrc("        parameter[%d].leng = %u\n", i, p.leng);
        ab_rfctrc("        parameter[%d].type = %s\n\n", i, RfcTypeName(p.type, type, sizeof type));
    }
}

// A table list; `handles` is false for the list of RfcGetData, whose tables
// the library creates during the call.
static void table_list(RFC_TABLE *list, bool handles)
{
    if (list == nullptr) {
        ab_rfctrc("        tables      = %s\n", RFC_TRACE_NULL);
        return;
    }
    char type[64];
    // Ends at the first null name, as the parameter list does.
    for (int i = 0; list[i].name != nullptr; i++) {
        const RFC_TABLE &t = list[i];
        ab_rfctrc("        tables[%d].name    = %s\n", i, t.name);
        ab_rfctrc("        tables[%d].nlen    = %u\n", i, t.nlen);
        ab_rfctrc("        tables[%d].leng    = %u\n", i, t.leng);
        ab_rfctrc("        tables[%d].type    = %s\n", i, RfcTypeName(t.type, type, sizeof type));
        // For RfcGetData the handle is an output that may hold anything before the call, so this
        // branch neither prints it nor passes it to ItFill or ItLeng. Leaving out this test would
        // make the trace use an uninitialised handle.
        if (!handles) {
            ab_rfctrc("        tables[%d].itmode  = %s\n", i, RfcItModeName(t.itmode));
            ab_rfctrc("        tables[%d].newitab = %u\n", i, t.newitab);
            continue;
        }
        ab_rfctrc("        tables[%d].newitab = %u\n", i, t.newitab);
        ab_rfctrc("        tables[%d].itmode  = %s\n", i, RfcItModeName(t.itmode));
        // ItFill and ItLeng are asked just for a handle that is set; a null one is reported by the
        // marker.
        if (t.ithandle != nullptr) {
            ab_rfctrc("        ItFill(tables[%d].ithandle)  = %d\n", i, (int)ItFill(t.ithandle));
            ab_rfctrc("        ItLeng(tables[%d].ithandle)  = %u\n\n", i, (unsigned)ItLeng(t.ithandle));
        } else {
            ab_rfctrc("        tables[%d].ithandle = %s\n", i, RFC_TRACE_NULL);
        }
    }
}

// Shared by the ItXxx writers through it_table. A null table is reported and left alone, so a
// wrong call by the application can still be traced.
static void itab_block(ItHandle table)
{
    if (table == nullptr) {
        ab_rfctrc("        itab = %s\n", RFC_TRACE_NULL);
        return;
    }
    ab_rfctrc("        ItFill(itab)  = %d\n", (int)ItFill(table));
    ab_rfctrc("        ItLeng(itab)  = %u\n\n", (unsigned)ItLeng(table));
}

static void conversion_line(RFC_CONN_HANDLE handle)
{
    // The flag is kept in the control block of the connection. For a handle without one there is
    // no state to report, and the line is left out.
    RFC_CNTL *c = ab_rfccntl(handle);
    if (c == nullptr)
        return;
    if ((c->convflags & RFC_CONV_NOCONV) != 0)
        ab_rfctrc("         Data conversion Off\n\n");
    else
        ab_rfctrc("         Data conversion On\n\n");
}

static void exception_line(char **exception)
{
    // The exception text is an output of the call, so its content isn't read here. The line tells
    // just whether the caller gave a place for it: the marker for null, an empty value otherwise.
    ab_rfctrc("        exception  = %s\n", exception == nullptr ? RFC_TRACE_NULL : "");
}

// An argument vector: the value of the password option ("-p" followed by
// the value, or "-p" and the value as the next word) is shown masked, and
// every other word as a word of a text, since a host or gateway option may
// hold a router route with its passwords.
static void argv_block(char **argv)
{
    // A vector whose first word is null is reported like a missing one, so the trace doesn't tell
    // the two apart.
    if (argv == nullptr || argv[0] == nullptr) {
        ab_rfctrc("        argv  = %s\n", RFC_TRACE_NULL);
        return;
    }
    // Set while the next word is the password. For the words "-p", "abc", the first is shown as it
    // stands and sets the flag; the second is masked and clears it.
    bool value = false;
    for (int i = 0; argv[i] != nullptr; i++) {
        const char *w = argv[i];
        // Tested before the option itself, so that a password which starts with "-p" is masked as
        // a value and not taken for another option.
        if (value) {
            ab_rfctrc("        argv[%d] = %s\n", i, RFC_TRACE_MASK);
            // Cleared after one word, or the rest of the vector would be masked too.
            value = false;
        } else if (w[0] == '-' && w[1] == 'p') {
            // The third character decides: "-p" alone announces the value, while in "-pabc" the
            // value is attached, so the option letters are kept and "abc" is replaced. Any longer
            // word that starts with "-p" is masked in this way, whatever it means.
            if (w[2] == 0) {
                value = true;
                ab_rfctrc("        argv[%d] = %s\n", i, w);
            } else {
                ab_rfctrc("        argv[%d] = -p%s\n", i, RFC_TRACE_MASK);
            }
        } else {
            // One argument, masked whole: whatever blank stands in a router
            // password, the route reader takes it with the rest.
            char shown[1024];
            rfc_maskword(w, shown, sizeof shown);
            ab_rfctrc("        argv[%d] = %s\n", i, shown);
        }
    }
}

// The prefix names the record in the caller's terms, such as "options", so that the same block can
// serve several records.
static void ext_data_lines(const char *prefix, const RFC_EXT_DATA *e)
{
    if (e == nullptr) {
        ab_rfctrc("        %s->connopt.ext_data           = %s\n", prefix, RFC_TRACE_NULL);
        return;
    }
    ab_rfctrc("        %s->connopt.ext_data.snc_mode        = %d\n", prefix, e->snc_mode);
    ab_rfctrc("        %s->connopt.ext_data.snc_partnername = %s\n", prefix, text(e->snc_partnername));
    ab_rfctrc("        %s->connopt.ext_data.snc_lib         = %s\n", prefix, text(e->snc_lib));
}

// The host may be a router route and is masked; the service is shown as given.
static void gateway_lines(const char *prefix, const char *host, const char *service)
{
    ab_rfctrc("        %s->connopt.gateway_host    = %s\n", prefix, HostText(host).buf);
    ab_rfctrc("        %s->connopt.gateway_service = %s\n", prefix, text(service));
}

// The connection options of a mode under a prefix; `record` not null.
static void connopt_block(const char *prefix, int mode, const void *record)
{
    // The mode alone tells which structure the untyped record points to. A mode that doesn't
    // belong to the record would make the casts below read the wrong fields, so the two must come
    // from the same source. A mode without a case writes nothing.
    switch (mode) {
    case RFC_MODE_VERSION_3: {
        auto *o = (const RFC_CONNOPT_VERSION_3 *)record;
        ab_rfctrc("        %s->connopt.hostname           = %s\n", prefix, HostText(o->hostname).buf);
        ab_rfctrc("        %s->connopt.sysnr              = %d\n", prefix, o->sysnr);
        ab_rfctrc("        %s->connopt.use_load_balancing = %d\n", prefix, o->use_load_balancing);
        ab_rfctrc("        %s->connopt.lb_host            = %s\n", prefix, HostText(o->lb_host).buf);
        ab_rfctrc("        %s->connopt.lb_system_name     = %s\n", prefix, text(o->lb_system_name));
        ab_rfctrc("        %s->connopt.lb_group           = %s\n", prefix, text(o->lb_group));
        ab_rfctrc("        %s->connopt.use_sapgui         = %d\n", prefix, o->use_sapgui);
        ext_data_lines(prefix, o->ext_data);
        break;
    }
    case RFC_MODE_R3ONLY: {
        auto *o = (const RFC_CONNOPT_R3ONLY *)record;
        ab_rfctrc("        %s->connopt.hostname        = %s\n", prefix, HostText(o->hostname).buf);
        ab_rfctrc("        %s->connopt.sysnr           = %d\n", prefix, o->sysnr);
        gateway_lines(prefix, o->gateway_host, o->gateway_service);
        break;
    }
    case RFC_MODE_CPIC: {
        auto *o = (const RFC_CONNOPT_CPIC *)record;
        gateway_lines(prefix, o->gateway_host, o->gateway_service);
        break;
    }
    case RFC_MODE_CPIC_EXT: {
        auto *o = (const RFC_CONNOPT_CPIC_EXT *)record;
        ab_rfctrc("        %s->connopt.register_mode   = %d\n", prefix, o->register_mode);
        gateway_lines(prefix, o->gateway_host, o->gateway_service);
        ab_rfctrc("        %s->connopt.tp_host         = %s\n", prefix, HostText(o->tp_host).buf);
        ab_rfctrc("        %s->connopt.tp_name         = %s\n", prefix, text(o->tp_name));
        break;
    }
    default:
        break;
    }
}

// The separate connection-option records of RfcConnArgv.
static void connopt_record(const char *prefix, int mode, const void *record)
{
    // A record that is present is printed field by field under its own prefix; a missing one gets
    // a single line that names the kind of connection instead.
    if (record != nullptr) {
        connopt_block(prefix, mode, record);
        return;
    }
    switch (mode) {
    case RFC_MODE_R3ONLY:
    case RFC_MODE_VERSION_3: ab_rfctrc("        Options for R/3 connection = %s\n", RFC_TRACE_NULL); break;
    case RFC_MODE_CPIC: ab_rfctrc("        Options for SNA connection = %s\n", RFC_TRACE_NULL); break;
    case RFC_MODE_CPIC_EXT: ab_rfctrc("        Options for EXTERNAL connection = %s\n", RFC_TRACE_NULL); break;
    default: break;
    }
}

static void options_block(const RFC_OPTIONS *o)
{
    // The opening lines must be written even for calls with bad arguments, so null is reported
    // here before any field is read.
    if (o == nullptr) {
        ab_rfctrc("        options      = %s\n", RFC_TRACE_NULL);
        return;
    }
    ab_rfctrc("        options->destination  = %s\n", text(o->destination));
    switch (o->mode) {
    case RFC_MODE_R3ONLY: ab_rfctrc("        options->mode         = RFC_MODE_R3ONLY\n"); break;
    case RFC_MODE_CPIC: ab_rfctrc("        options->mode         = RFC_MODE_CPIC\n"); break;
    case RFC_MODE_VERSION_3: ab_rfctrc("        options->mode         = RFC_MODE_VERSION_3\n"); break;
    case RFC_MODE_PARAMETER: ab_rfctrc("        options->mode         = RFC_MODE_PARAMETER\n"); break;
    case RFC_MODE_CPIC_EXT: ab_rfctrc("        options->mode         = RFC_MODE_CPIC_EXT\n"); break;
    // An unknown mode is noted and the listing goes on: connopt_block has no case for it and skips
    // the record, and the logon fields below don't depend on the mode.
    default: ab_rfctrc("ERROR> options.mode      = UNKNOWN MODE\n"); break;
    }
    // Checked here because connopt_block reads the record without a test of its own.
    if (o->connopt == nullptr)
        ab_rfctrc("        options->connopt      = %s\n", RFC_TRACE_NULL);
    else
        connopt_block("options", o->mode, o->connopt);
    ab_rfctrc("        options->client       = %s\n", text(o->client));
    ab_rfctrc("        options->user         = %s\n", text(o->user));
    // The mask is written without a look at the field, so the trace doesn't even tell whether a
    // password was given.
    ab_rfctrc("        options->password     = %s\n", RFC_TRACE_MASK);
    ab_rfctrc("        options->language     = %s\n", text(o->language));
    ab_rfctrc("        options->trace        = %d\n", o->trace);
}

// ---- writers ----

void TRfcOpen(RFC_OPTIONS *options)
{
    ab_rfctrc("*> RfcOpen\n");
    options_block(options);
}

// Takes the password along with the other arguments of the call but doesn't use it; the line for
// it is always the mask.
void TRfcConnect(const char *system_name, const char *message_server, const char *group, const char *client,
                 const char *user, const char *password, const char *language, int trace,
                 const char *application_server, int system_number)
{
    (void)password;
    ab_rfctrc("*> RfcConnect\n");
    ab_rfctrc("        System Name        = %s\n", text(system_name));
    ab_rfctrc("        Message Server     = %s\n", HostText(message_server).buf);
    ab_rfctrc("        Group Selection    = %s\n", text(group));
    ab_rfctrc("        Client             = %s\n", text(client));
    ab_rfctrc("        User               = %s\n", text(user));
    ab_rfctrc("        Password           = %s\n", RFC_TRACE_MASK);
    ab_rfctrc("        Language           = %s\n", text(language));
    ab_rfctrc("        Trace              = %d\n", trace);
    ab_rfctrc("        Application Server = %s\n", HostText(application_server).buf);
    ab_rfctrc("        System Number      = %d\n", system_number);
}

void TRfcClose(RFC_CONN_HANDLE handle)
{
    ab_rfctrc("*> RfcClose\n");
    // Handle 0 stands for all connections. The handle line still follows, so such a call shows
    // both the remark and "handle = 0".
    if (handle == 0)
        ab_rfctrc("        Close all connections\n");
    handle_line(handle);
}

void TRfcAbort(RFC_CONN_HANDLE handle, const char *message)
{
    ab_rfctrc("*> RfcAbort\n");
    handle_line(handle);
    ab_rfctrc("        text = %s\n", text(message));
}

void TRfcRegisterProgram(const char *program_id, const char *gateway_host, const char *gateway_service, char trace,
                         int snc_qop, const char *snc_myname, const char *snc_lib)
{
    ab_rfctrc("*> RfcRegisterProgram\n");
    ab_rfctrc("        Server Program ID     = %s\n", text(program_id));
    ab_rfctrc("        Host name of Gateway  = %s\n", HostText(gateway_host).buf);
    ab_rfctrc("        Service of Gateway    = %s\n", text(gateway_service));
    if (trace == 'X')
        ab_rfctrc("        RFC-Trace             = ON\n");
    else
        ab_rfctrc("        RFC-Trace             = OFF\n");
    // The SNC lines appear when a value was set, so a registration without SNC keeps the short
    // form. For the two names an empty string counts as not set, like null.
    if (snc_qop != 0)
        ab_rfctrc("        SNC Quality of service= %d\n", snc_qop);
    if (snc_myname != nullptr && snc_myname[0] != 0)
        ab_rfctrc("        SNC Own Name          = %s\n", snc_myname);
    if (snc_lib != nullptr && snc_lib[0] != 0)
        ab_rfctrc("        SNC Library Name      = %s\n", snc_lib);
}

void TRfcAccept(char **argv)
{
    ab_rfctrc("*> RfcAccept\n");
    argv_block(argv);
}

void TRfcCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *parameters, RFC_TABLE *tables)
{
    ab_rfctrc("*> RfcCall\n  FUNCTION %s\n", text(function));
    handle_line(handle);
    parameter_list(parameters);
    table_list(tables, true);
    // Comes last, after the descriptions, and adds the values themselves. It returns at once
    // unless the value dump is switched on, so it may be called unconditionally.
    TDumpRfcParameters(handle, "RfcCall", "Sends...", parameters, tables);
}

void TRfcReceive(RFC_CONN_HANDLE handle, RFC_PARAMETER *parameters, RFC_TABLE *tables, char **exception)
{
    ab_rfctrc("*> RfcReceive\n");
    handle_line(handle);
    parameter_list(parameters);
    table_list(tables, true);
    exception_line(exception);
    conversion_line(handle);
}

// The importing parameters are listed before the exporting ones, and both lists use the label
// "parameter" with indexes from 0. In the trace, the second run that starts at parameter[0] is
// therefore the exporting list.
void TRfcCallReceive(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting,
                     RFC_PARAMETER *importing, RFC_TABLE *tables, char **exception)
{
    ab_rfctrc("*> RfcCallReceive\n  FUNCTION %s\n", text(function));
    handle_line(handle);
    parameter_list(importing);
    parameter_list(exporting);
    table_list(tables, true);
    exception_line(exception);
}

void TRfcIndirectCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *parameters, RFC_TABLE *tables,
                      const char *tid)
{
    ab_rfctrc("*> RfcIndirectCall\n  FUNCTION %s\n", text(function));
    handle_line(handle);
    parameter_list(parameters);
    table_list(tables, true);
    ab_rfctrc("        Transaction ID = %s\n", text(tid));
}

void TRfcInstallFunction(const char *name, RFC_SERVER_FUNCTION function, const char *description)
{
    ab_rfctrc("*> RfcInstallFunction\n");
    ab_rfctrc("        functionname  = %s\n", text(name));
    // The function pointer is turned into an object pointer because %p takes nothing else. Null
    // stays null, so that pointer_line chooses the marker.
    pointer_line("        function_pointer   = %p\n", "        function_pointer   = %s\n",
                 function != nullptr ? (const void *)function : nullptr);
    ab_rfctrc("        description        = %s\n", text(description));
}

void TRfcDispatch(RFC_CONN_HANDLE handle)
{
    ab_rfctrc("*> RfcDispatch\n");
    handle_line(handle);
}

void TRfcListen(RFC_CONN_HANDLE handle)
{
    // Written by the dispatch writer, title included, so in the trace the two calls look the same.
    TRfcDispatch(handle);
}

void TRfcGetName(RFC_CONN_HANDLE handle, const char *name)
{
    ab_rfctrc("*> RfcGetName\n");
    handle_line(handle);
    ab_rfctrc("        functionname  = %s\n", text(name));
}

void TRfcGetLongName(RFC_CONN_HANDLE handle, const char *name)
{
    ab_rfctrc("*> RfcGetLongName\n");
    handle_line(handle);
    ab_rfctrc("        functionname  = %s\n", text(name));
}

void TRfcGetData(RFC_CONN_HANDLE handle, RFC_PARAMETER *parameters, RFC_TABLE *tables)
{
    ab_rfctrc("*> RfcGetData\n");
    handle_line(handle);
    parameter_list(parameters);
    // False because the table handles are not filled in yet at this point; see table_list. For the
    // same reason there is no value dump here, unlike in TRfcSendData.
    table_list(tables, false);
    conversion_line(handle);
}

void TRfcSendData(RFC_CONN_HANDLE handle, RFC_PARAMETER *parameters, RFC_TABLE *tables)
{
    ab_rfctrc("*> RfcSendData\n");
    handle_line(handle);
    parameter_list(parameters);
    table_list(tables, true);
    TDumpRfcParameters(handle, "RfcSendData", "Sends...", parameters, tables);
}

void TRfcRaise(RFC_CONN_HANDLE handle, const char *exception)
{
    ab_rfctrc("*> RfcRaise\n");
    handle_line(handle);
    ab_rfctrc("        exception   = %s\n", text(exception));
}

void TRfcConnArgv(char **argv, RFC_OPTIONS *options, RFC_CONNOPT_CPIC *cpic, RFC_CONNOPT_R3ONLY *r3)
{
    ab_rfctrc("*> RfcConnArgv\n");
    argv_block(argv);
    options_block(options);
    // Both separate records are traced whatever mode the options hold, so it can be seen which of
    // them the caller supplied. The options block above has its own connopt lines under the prefix
    // "options".
    connopt_record("connopt_r3only", RFC_MODE_R3ONLY, r3);
    connopt_record("connopt_cpic", RFC_MODE_CPIC, cpic);
}

void TRfcEnvironment(RFC_ENV *environment)
{
    ab_rfctrc("*> RfcEnvironment\n");
    if (environment == nullptr)
        ab_rfctrc("        new_env   = %s\n", RFC_TRACE_NULL);
}

void TRfcLastError(RFC_LAST_ERROR *error)
{
    ab_rfctrc("*> RfcLastError\n");
    // Needed before the fields are touched: even the address of a field can't be formed from a
    // null record.
    if (error == nullptr) {
        ab_rfctrc("        errorinfo = %s\n", RFC_TRACE_NULL);
        return;
    }
    // The fields are terminated records of the library's, but a caller's
    // record may not be: each is read within its own size.
    ab_rfctrc("        errorinfo->key      = %.*s\n", (int)sizeof error->key, error->key);
    ab_rfctrc("        errorinfo->status   = %.*s\n", (int)sizeof error->status, error->status);
    ab_rfctrc("        errorinfo->message  = %.*s\n", (int)sizeof error->message, error->message);
    ab_rfctrc("        errorinfo->intstat  = %.*s\n", (int)sizeof error->intstat, error->intstat);
}

// Pairs with TRfcInstallStructureExit: this one writes the "*>" line with the fields as given, the
// other the "*<" line with the resulting type handle.
void TRfcInstallStructureEntry(const char *name, RFC_TYPE_ELEMENT *elements, unsigned entries, int with_offsets)
{
    static const char blanks[] = "        ";
    static const char rule[] = "   -------------------------------------------------------";
    ab_rfctrc("*> RfcInstallStructure\n");
    ab_rfctrc("        name               = %s\n", text(name));
    pointer_line("        elements           = %p\n", "        elements           = %s\n", elements);
    ab_rfctrc("        entries            = %u\n", entries);
    // The count may be above zero even when the array is null, so the table of fields is left out
    // and the loop below never sees a null array.
    if (elements == nullptr)
        return;
    // The heading and the rows test the same flag. They must stay in step, or the columns of the
    // rows won't match the titles.
    if (with_offsets)
        ab_rfctrc("\n%s   %-20s %-20s %4s %s %s\n%s%s\n", blanks, "Field", "Type", "Len", "Decimals", "Offset", blanks,
                  rule);
    else
        ab_rfctrc("\n%s   %-20s %-20s %4s %s\n%s%s\n", blanks, "Field", "Type", "Len", "Decimals", blanks, rule);
    char type[64];
    for (unsigned i = 0; i < entries; i++) {
        const RFC_TYPE_ELEMENT &e = elements[i];
        if (with_offsets)
            ab_rfctrc("           %-20s %-20s %4u %u %u\n", text(e.name), RfcTypeName(e.type, type, sizeof type),
                      e.length, e.decimals, e.offset);
        else
            ab_rfctrc("           %-20s %-20s %4u %u\n", text(e.name), RfcTypeName(e.type, type, sizeof type),
                      e.length, e.decimals);
    }
}

void TRfcInstallStructureExit(const char *name, RFC_TYPE_HANDLE handle, int is_new)
{
    ab_rfctrc("*< RfcInstallStructure\n");
    ab_rfctrc("        name               = %s\n", text(name));
    // Tells that the handle below belongs to a type that was registered before, and not to a new
    // one.
    if (!is_new)
        ab_rfctrc("        *** type already registered\n");
    ab_rfctrc("        -> typehandle      = %08lX\n\n", (unsigned long)handle);
}

void TRfcCancel(RFC_CONN_HANDLE handle, int cancel_type)
{
    // The two blanks after the line break have no line break of their own: they move the handle
    // line from a margin of 8 to 10, in line with cancel_type below.
    ab_rfctrc("*> RfcCancel\n  ");
    handle_line(handle);
    switch (cancel_type) {
    case RFC_CANCEL_HARD: ab_rfctrc("          cancel_type = RFC_CANCEL_HARD\n"); break;
    case RFC_CANCEL_SOFT: ab_rfctrc("          cancel_type = RFC_CANCEL_SOFT\n"); break;
    case RFC_CANCEL_CLOSE: ab_rfctrc("          cancel_type = RFC_CANCEL_CLOSE\n"); break;
    default: ab_rfctrc("          cancel_type = <Unknown>\n"); break;
    }
}

void TItCreate(const char *name, unsigned leng, unsigned occurs, unsigned memory)
{
    ab_rfctrc("*> TItCreate\n");
    ab_rfctrc("        name = %s\n", text(name));
    ab_rfctrc("        leng = %u\n", leng);
    ab_rfctrc("        occu = %u\n", occurs);
    ab_rfctrc("        memo = %u\n", memory);
}

// The title is passed as an argument of "%s" and not as the format, so a percent sign in it would
// do no harm. It brings its own line break.
static void it_table(const char *title, ItHandle table)
{
    ab_rfctrc("%s", title);
    itab_block(table);
}

// Adds the requested line number as the caller gave it, without a check against the fill of the
// table shown above it, so an out-of-range request is visible in the trace.
static void it_line(const char *title, ItHandle table, unsigned line)
{
    it_table(title, table);
    ab_rfctrc("        line = %u\n", line);
}

void TItDelete(ItHandle table) { it_table("*> ItDelete\n", table); }
void TItLeng(ItHandle table) { it_table("*> ItLeng\n", table); }
void TItAppLine(ItHandle table) { it_table("*> ItAppLine\n", table); }
void TItFree(ItHandle table) { it_table("*> ItFree\n", table); }
void TItFill(ItHandle table) { it_table("*> ItFill\n", table); }
void TItGetLine(ItHandle table, unsigned line) { it_line("*> ItGetLine\n", table, line); }
void TItGupLine(ItHandle table, unsigned line) { it_line("*> ItGupLine\n", table, line); }
void TItInsLine(ItHandle table, unsigned line) { it_line("*> ItInsLine\n", table, line); }
void TItDelLine(ItHandle table, unsigned line) { it_line("*> ItDelLine\n", table, line); }

// ---- value dump ----

// -1 until RFC_TRACE_DUMP has been read.
static long dump_level = -1;

void TDumpRfcParametersReset(void)
{
    // Makes the next dump read the environment again; without this call a change of RFC_TRACE_DUMP
    // after the first use has no effect.
    dump_level = -1;
}

static long dump_on(void)
{
    // The variable is read once and the level kept, since this is asked for each traced call.
    if (dump_level < 0) {
        const char *v = abrfc_getenv("RFC_TRACE_DUMP");
        // Unset gives 0, and so does a text that doesn't begin with a number, such as "yes"; "1"
        // or "2" switches the dump on.
        dump_level = v != nullptr ? strtol(v, nullptr, 10) : 0;
        // A negative value must not be kept, because below zero means "not read yet" and the
        // environment would be read on each call.
        if (dump_level < 0)
            dump_level = 0;
    }
    return dump_level;
}

// A hex dump in the RFC trace's form, written through the trace writer so
// that the file's size limit holds for it too.
static void hexdump(int indent, const void *data, size_t length)
{
    // Returning early lets the callers pass an empty string, an empty blob or a null content
    // without a test of their own.
    if (data == nullptr || length == 0)
        return;
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    if (f == nullptr)
        return;
    // The dump routine takes an unsigned length; longer values go in parts.
    const auto *p = (const unsigned char *)data;
    size_t done = 0;
    while (done < length) {
        // Parts are at most 0x10000000 bytes, so the cast can't cut the length. For a length of
        // 0x10000005 the first round takes 0x10000000 and the second the remaining 5.
        unsigned n = length - done > 0x10000000u ? 0x10000000u : (unsigned)(length - done);
        rfc_hexdump(f, indent, p + done, n);
        done += n;
    }
    // The stream must be closed before buf and size are used: they are only valid after a flush or
    // a close. If the close fails, nothing is written.
    if (fclose(f) == 0 && buf != nullptr)
        ab_rfctrcN(buf, size, 0);
    // The buffer belongs to the caller of open_memstream even after the close, and also when the
    // close failed. It may be null, which free accepts.
    free(buf);
}

// The length a type of fixed length must have, 0 for the others. The same
// six types as the parameter check of the data calls.
static unsigned fixed_length(unsigned type)
{
    switch (type) {
    case RFCTYPE_DATE:
    case RFCTYPE_FLOAT: return 8;
    case RFCTYPE_TIME: return 6;
    case RFCTYPE_INT: return 4;
    case RFCTYPE_INT2: return 2;
    case RFCTYPE_INT1: return 1;
    default: return 0;
    }
}

// Writes one parameter: a heading, then its bytes in a form chosen by type. The address must not
// be null, since several cases read through it; the loop in TDumpRfcParameters stops before such
// an entry.
static void dump_parameter(const RFC_PARAMETER &p)
{
    char type[64];
    ab_rfctrc(">PD>parameter = %.*s, (%s,%u):\n", (int)p.nlen, p.name, RfcTypeName(p.type, type, sizeof type), p.leng);
    unsigned leng = p.leng;
    unsigned want = fixed_length(p.type);
    // For an RFCTYPE_INT, want is 4. With a given length of 10 the difference is noted and 4 bytes
    // are dumped; with 2 it is noted as well, but just those 2 bytes are dumped. A type without a
    // fixed length has want 0 and keeps the caller's length.
    if (want != 0 && leng != want) {
        ab_rfctrc(">PD>expected len (%u) differ from rfc_parameter[i].leng (%u)\n", want, leng);
        // Never more than the caller said the buffer holds.
        if (want < leng)
            leng = want;
    }
    switch (p.type) {
    case RFCTYPE_ITAB:
    case RFCTYPE_DATE_1:
    case RFCTYPE_DATE_2:
    case RFCTYPE_WIDE_2:
    case RFCTYPE_WIDE_4:
    case RFCTYPE_STRUCTURE:
    case RFCTYPE_ABAP4OBJECT:
    case RFCTYPE_IUNKNOWN:
    case RFCTYPE_SAPAUTOMATION:
    case RFCTYPE_STUB:
    case RFCTYPE_WIRE_OBJECT:
    case RFCTYPE_CORBA_OBJECT:
        ab_rfctrc(">PD>no dump method defined for this type %d\n", (int)p.type);
        break;
    case RFCTYPE_WSTRING: {
        // Up to the terminating wide character, within the parameter's length.
        const auto *w = (const unsigned char *)p.addr;
        // Counts in wide characters and rounds down: with a four-byte wchar_t a length of 18 gives
        // a limit of 4, so a partial character at the end is never read.
        size_t n = 0, max = p.leng / sizeof(wchar_t);
        for (; n < max; n++) {
            wchar_t ch;
            // Copied out byte by byte because the parameter's address need not be aligned for
            // wchar_t.
            memcpy(&ch, w + n * sizeof ch, sizeof ch);
            if (ch == 0)
                break;
        }
        hexdump(4, p.addr, n * sizeof(wchar_t));
        break;
    }
    case RFCTYPE_BLOB: {
        if (p.leng != sizeof(RFC_BLOB))
            ab_rfctrc(">PD>RFCTYPE_BLOB: rfc_parameter->leng != sizeof(RFC_BLOB)!!!\n");
        const auto *b = (const RFC_BLOB *)p.addr;
        // Two levels: first the descriptor itself with its size and pointer, then, indented
        // deeper, the bytes it points to.
        hexdump(4, b, sizeof *b);
        ab_rfctrc(">PD>RFCTYPE_BLOB: contents\n");
        hexdump(8, b->data, b->size);
        break;
    }
    case RFCTYPE_XMLDATA:
    case RFCTYPE_STRING: {
        const char *s;
        // The parameter holds a pointer to the text, not the text. It is fetched by a copy, so the
        // address needs no alignment, then the pointer's own bytes are dumped and after them the
        // text up to its terminator.
        memcpy(&s, p.addr, sizeof s);
        hexdump(4, p.addr, sizeof s);
        ab_rfctrc(">PD>content:\n");
        // A string that was never set has a null pointer, which strlen must not get; the trace
        // then shows the content heading with nothing under it.
        if (s != nullptr)
            hexdump(8, s, strlen(s));
        break;
    }
    case RFCTYPE_XSTRING: {
        if (p.leng != sizeof(RFC_XSTRING))
            ab_rfctrc(">PD>RFC_XSTRING: rfc_parameter->leng != sizeof(RFC_XSTRING)!!!\n");
        const auto *x = (const RFC_XSTRING *)p.addr;
        hexdump(4, x, sizeof *x);
        ab_rfctrc(">PD>RFC_XSTRING: contents\n");
        // The length comes from the descriptor, so bytes of zero within the content are shown too,
        // unlike in the string case above.
        hexdump(8, x->content, x->length);
        break;
    }
    default:
        // The remaining types are plain bytes in place. This is where the length adjusted above
        // counts, for numbers, dates and times.
        hexdump(4, p.addr, leng);
        break;
    }
}

static void dump_table(const RFC_TABLE &t)
{
    char type[64];
    // Both values come from the table itself, so the handle must be set; the caller's loop sees to
    // that. The width, not the caller's leng, sets how much of each line is dumped.
    uint32_t fill = ItFill(t.ithandle), width = ItLeng(t.ithandle);
    ab_rfctrc(">TD>table = %.*s, (%s,%u), fill: %u width: %u\n", (int)t.nlen, t.name,
              RfcTypeName(t.type, type, sizeof type), t.leng, (unsigned)fill, (unsigned)width);
    if (t.leng != width)
        ab_rfctrc("!!rfc_tables.leng %u !=  ItFill(rfc_tables.ithandle) %u\n", t.leng, (unsigned)width);
    // Table lines are numbered from 1, so the last one is fill itself; starting at 0 would ask for
    // a line that doesn't exist. An empty table skips the loop and leaves just the opening and
    // closing lines.
    for (uint32_t i = 1; i <= fill; i++) {
        const void *line = ItGetLine(t.ithandle, i);
        // A line that can't be had ends the dump of this table, but the closing line is still
        // written.
        if (line == nullptr)
            break;
        ab_rfctrc("line %u from %u\n", (unsigned)i, (unsigned)fill);
        hexdump(4, line, width);
    }
    ab_rfctrc("<TD<table = %.*s\n", (int)t.nlen, t.name);
}

void TDumpRfcParameters(RFC_CONN_HANDLE handle, const char *function, const char *direction,
                        RFC_PARAMETER *parameters, RFC_TABLE *tables)
{
    // Without a trace in use there is nowhere the dump belongs.
    if (dump_on() == 0 || ab_RfcTraceWritten() == 0)
        return;
    ab_rfctrc("\nFunction %s %s\n", text(function), text(direction));
    // A call that carries passwords (a password change) shows no value.
    const RFC_CNTL *c = ab_rfccntl(handle);
    // Tested before any value is read. The heading is already out, so the trace shows that the
    // call took place and that its values were withheld. A handle without a control block has no
    // such mark, and its values are dumped.
    if (c != nullptr && (c->exflags & RFC_EX_SECRET) != 0) {
        ab_rfctrc("...not shown\n");
        return;
    }
    // Remembers whether either loop wrote something, so that a call without values ends with a
    // remark and not with a bare heading.
    bool any = false;
    for (RFC_PARAMETER *p = parameters; p != nullptr && p->name != nullptr && p->addr != nullptr; p++) {
        dump_parameter(*p);
        any = true;
    }
    // Stops at the first entry without a handle as well as at the end of the list, because
    // dump_table uses the handle without a test.
    for (RFC_TABLE *t = tables; t != nullptr && t->name != nullptr && t->ithandle != nullptr; t++) {
        dump_table(*t);
        any = true;
    }
    ab_rfctrc(any ? "\n" : "...Nothing\n");
}
