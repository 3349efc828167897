// SAPGUI start and the front-end pipe: the starter runs the front-end
// program with its standard output on a pipe and reads lines until one is a
// report ("RFC_OK", "RFC_OK.<hex>", "RFC_ERROR=<text>"); the reporting
// functions are the front end's side of that pipe. The public calls are
// declared in rfcapi.h; this header holds what the library and its tests
// see besides.
//
// The starter waits for nothing but its own front end. While it reads the
// pipe, the child-exit signal has its default disposition, so that an
// ignoring disposition cannot throw the front end's exit status away, and
// is blocked, so that no handler reaps the front end first; a handler gets
// the signals of other children that ended meanwhile once the starter
// returns. A front end that reports success is left running and remembered
// (by a process descriptor where the kernel has them, so that a process id
// reaped elsewhere and used again is never taken for it); the next start
// collects those that have ended. Every wait is bounded by the starter's
// time-out, after which the front end's process group is killed and the
// front end reaped.
//
// SAPGUI support on RFC connections: the version-3 set-up after a client
// open, the SAPGUI property of a connection, the built-in RFC_START_GUI
// (started only where the application allowed it, RfcAllowStartGui) and the
// functions with which an application starts the SAPGUI itself. The SAPGUI
// connect string may carry router passwords ("/P/" parts): no trace and no
// dump shows the data of the calls that carry it, texts show it masked, and
// the buffers that held it are wiped.
#ifndef RFCGUI_H
#define RFCGUI_H

#include <cstddef>

#include "rfcapi.h"

enum {
    RFC_GUI_LINE_MAX = 254,        // characters of a line read at a time
    RFC_GUI_TIMEOUT_MS = 120000,   // default time-out of one start
    RFC_GUI_MAX_RUNNING = 64,      // front ends left running at most
    RFC_GUI_PPART_SIZE = 32,       // a moved "/P/" part with its terminator
};

// Classifies one line of a front end (trailing line feeds removed in
// place): 0 success (`message` emptied; after "RFC_OK." the rest goes to
// `result`, cut to its size), -1 a failure report (the rest after
// "RFC_ERROR=" goes to `message`, cut to its size), 1 not a report.
int scanGuiPipe(char message[RFC_GUI_MESSAGE_SIZE], char result[RFC_GUI_RESULT_SIZE], char *line);

// Sets the time-out of one start (report and every wait) in milliseconds;
// returns the one before. Values below 1 give the default.
int rfcgui_set_timeout(int milliseconds);

// Front ends left running that the next start has yet to collect.
int rfcgui_running(void);

// Moves the first "/P/" part of a SAPGUI connect string (from "/P/" up to
// the next '/') to the end of the route, just before the first blank after
// it, so that a password written for the first hop applies to the last one.
// 0 when moved or when there is nothing to move (no "/P/" part, or it is
// already the route's last); -1 when the part does not fit the 32-byte
// buffer it moves through, the string then unchanged. The buffer is wiped.
int rfcgui_move_ppart(char *connect_string);

// ---- SAPGUI support on RFC connections ----

// The version-3 set-up of a client connection after its logon: with
// debugging or SAPGUI use asked for, the partner is told so
// (remoteAttachGui, with `remote` or, when that is null or empty, the
// environment variable RFC_REMOTE_GUI as remote description) and a failure
// is returned as it is; then the SAPGUI property is set. RFC_OK when
// nothing was asked for.
int initRfcVersion3(RFC_CONN_HANDLE handle, int debug, int sapgui, const char *remote);

// A remote SAPGUI registered at a gateway, as SYSTEM_RFC_VERSION_3_INIT
// names it: blank-padded fields.
struct RFC_GUI_REMOTE {
    char progid[64];
    char gwhost[100];
    char gwserv[32];
};

// Reads a remote description: KEY=value pairs in the syntax of the connect
// string (ab_rfcScanKey), PROGID, GWHOST and GWSERV required, other keys
// ignored, quotes around a value removed. 0, or 1 with the reason in the
// message store: the tokenizer's failures, a missing key, a value longer
// than its field (never cut).
int rfcgui_remote_description(const char *text, RFC_GUI_REMOTE *remote);

// Calls SYSTEM_RFC_VERSION_3_INIT with DEBUG and GUI (4-byte integers), the
// PROGID, GWHOST and GWSERV of a remote description (blank-padded to 64,
// 100 and 32 characters) and, on an SNC-protected connection, SNC 1. The
// call's result (RFC_CALL when the partner called a function nobody
// installed before it answered); success marks a SAPGUI attached. A
// description that cannot be read gives RFC_FAILURE with the reason in the
// message store, and nothing is sent.
int remoteAttachGui(RFC_CONN_HANDLE handle, int debug, int sapgui, const char *description);

// The SAPGUI property: 1 when `debug` is 1, else `sapgui`. Nothing for an
// unknown handle, whose property reads 0.
void ab_guiset_property(RFC_CONN_HANDLE handle, int debug, int sapgui);
int ab_guiget_property(RFC_CONN_HANDLE handle);

// Sets the property 0, calls SYSTEM_INVISIBLE_GUI on the partner without
// parameters, then sets the property 2. The call's result.
RFC_RC invisible_sapgui(RFC_CONN_HANDLE handle);

// Where the start address of a SAPGUI connect string comes from.
struct RFC_GUI_ORIGIN {
    int server;         // RFC_START_GUI on a server connection: `route` decides
    const char *route;  // the environment variable RFC_GUI_ROUTE (null: not set)
    const char *host;   // otherwise: the partner host, or the IP address of a
                        // load-balanced connection's application server
};

// Builds the SAPGUI connect string from the partner's command (trailing
// blanks ignored; its address is the text before the first blank, the rest
// follows from that blank on) into `out`:
//   - server: with a route, the route (without a trailing "/H/", "/H" or
//     "/"), the address from its last "/H" on, and the rest; without one,
//     the command unchanged, and nothing more is done;
//   - otherwise "/H/" and the host (no "/H/" for a host beginning with '/'),
//     the address from its last "/S" on, and the rest.
// Then a text in `route_buffer` (the thread's SAPGUI route of
// RFC_GUIROUTE_SIZE + 1 bytes, may be null)
// replaces everything before the first blank when it begins with "/H/",
// else the first "/P/" part (up to the next '/' or blank); the buffer is
// wiped. Without such a text the first "/P/" part moves to the end of the
// route (rfcgui_move_ppart).
// 0, or 1 with the reason in the message store (router passwords masked):
// a command of more than RFC_GUI_CONNECT_MAX characters, an address
// without a blank behind it, without "/S" (or, with a route, without "/H"),
// a connect string longer than RFC_GUI_CONNECT_MAX, a "/P/" part too long
// to move; `out` is then empty.
int rfcgui_connect_string(const char *command, const RFC_GUI_ORIGIN *origin, char *route_buffer,
                          char out[RFC_GUI_CONNECT_MAX + 1]);

#endif
