// Function registry and dispatch: the process-wide table of installed
// functions (the built-in system function modules first, then whatever the
// application installs), the dispatch step that every way of taking an
// incoming call goes through, and the reading of a request's function name.
//
// A call whose name is installed is served inside the library; any other
// is handed to the application, whose read position then stands right
// behind the function name, so that RfcGetData reads the call's parameters
// whether or not the request came in one buffer. The name itself stays
// with the connection until the application asks for it (RfcGetName,
// RfcGetNameEx) or reads on.
#ifndef ABRFC_H
#define ABRFC_H

#include "abrfcget.h"
#include "abrfcio.h"
#include "rfcapi.h"

// One line of RFC_FUNCTION_LIST. Its size comes from the compiler (the
// table was once laid out for 4-byte pointers).
struct RFC_FUNCTION_ENTRY {
    char name[32];                // terminated; at most RFC_FUNCTION_NAME_MAX characters
    RFC_CONN_HANDLE handle;       // 0: for every connection
    RFC_SERVER_FUNCTION function; // null: installed, but nothing serves it
    const char *docu;             // the installer's text (not copied), may be null
    uint32_t serial;              // the connection's serial (ab_rfcserial) when installed for one
};

// The longest function name: what a partner's call can carry and what the
// name reader hands out. Installing a longer name is refused, since no call
// could ever reach it.
enum { RFC_FUNCTION_NAME_MAX = 30 };

// Creates the registry on first use (initialising the library when needed)
// with the built-in system function modules in their order. 0, or the code
// of the first installation that failed (RFC_FAILURE when the table cannot
// be created). Every call drops the entries installed for a connection that
// has been closed since: its handle number may already name another
// connection, whose partner must not reach them.
int rfc_registry_setup(void);
// The registry's table (null before the set-up), for the built-in that
// lists it.
ItHandle rfc_function_list(void);
// Installs `name` for one connection (0: all). The entry of that name
// installed for the same connection (or for all) is replaced in place, else
// a line is appended; an entry for one connection leaves the one for all
// as it is. A null function makes the name the application's on that
// connection. 0, or RFC_FAILURE for a missing or over-long name or a
// failed set-up, with the reason in the message store.
int rfc_install(const char *name, RFC_CONN_HANDLE handle, RFC_SERVER_FUNCTION function, const char *docu);
// The entry that serves `name` on `handle`: the one installed for that
// connection, else the one installed for all; null when there is none.
// Handle 0 finds the entry for all only.
const RFC_FUNCTION_ENTRY *rfc_lookup(const char *name, RFC_CONN_HANDLE handle);
// Removes the entry of `name` installed for exactly `handle` (0: the one
// for all). 1 when there was one, else 0.
int rfc_uninstall(const char *name, RFC_CONN_HANDLE handle);

// One dispatch step: reads the function name of the incoming request and
// runs the function installed for it. The function's result (0: served),
// RFC_NOT_FOUND when nothing serves the name (the name then stays with the
// connection for the application), RFC_CLOSED when the partner ended the
// conversation or cancelled, RFC_FAILURE when the request cannot be read.
int ab_RfcDispatch(RFC_CONN_HANDLE handle);
// The same with the name read (at most RFC_NAME_MAX characters, trailing
// blanks removed) into `name`; the name of a failed read is empty.
int rfc_dispatch_step(RFC_CONN_HANDLE handle, char name[RFC_NAME_MAX + 1]);

// The function name of the request: the one the dispatcher left with the
// connection, else read from the connection up to the function-name item.
// At most 30 characters, terminated, trailing blanks removed. 0, RFC_CLOSED
// (the partner ended the conversation or cancelled) or RFC_FAILURE.
int ab_RfcGetName(RFC_CONN_HANDLE handle, char name[RFC_FUNCTION_NAME_MAX + 1]);
// The same into a caller buffer of `size` bytes (at most size - 1
// characters).
int rfc_getlongname(RFC_CONN_HANDLE handle, char *name, unsigned size);
// The name of the request the dispatcher did not serve, for the
// application: ab_RfcGetName, and the name trace on a traced connection.
int rfcGetName_recall(RFC_CONN_HANDLE handle, char name[RFC_FUNCTION_NAME_MAX + 1]);

// The request's name stays with the connection (after a dispatch step that
// found nothing installed); `forget` drops it (the request is being read
// or answered otherwise).
void rfc_keep_name(RFC_CONN_HANDLE handle, const char *name);
void rfc_forget_name(RFC_CONN_HANDLE handle);

// Whether the application enabled RFC_SET_REG_SERVER_PROPERTY
// (RfcAllowRegServerProperty).
int rfc_reg_property_allowed(void);

#endif
