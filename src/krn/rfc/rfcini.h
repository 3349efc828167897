// Destination files: saprfc.ini names the partners of the RFC library
// (one entry per destination, "KEY=value" lines that fill the option record
// of a client open, the SNC settings or the registration record), sapmsg.ini
// maps an SAP system name to its message-server host, and saproute.ini a
// route name to a SAProuter route string.
//
// The files come from outside: they are only read, every line and every
// value is checked against the room it goes to, and a failure leaves the
// caller's records untouched and exactly one text in the calling thread's
// message store (ab_rfcmsgset), where the error record finds it.
//
// saprfc.ini is the file that RFC_INI names (at most 131 characters, read
// through the RFC environment cache), else "saprfc.ini" in the working
// directory. sapmsg.ini and saproute.ini are looked for in the directory
// that RFC_LOGON_INI_PATH names, else in the working directory.
//
// Lines hold at most 255 characters. A longer line is refused (a line that
// would be ignored anyway is skipped whole): it never goes on as a line of
// its own. Empty lines and lines that begin with a blank, '*' or '/' are
// ignored.
#ifndef RFCINI_H
#define RFCINI_H

#include <cstdio>

#include "abrfcio.h"

#define RFC_INI_LINE 255      // longest line of the three files
#define RFC_INI_PATH_MAX 131  // longest RFC_INI path
#define RFC_INI_DEST_MAX 32   // longest destination name
#define RFC_MSHOST_SIZE 101   // host buffer of get_mshost: 100 characters, terminated

// Longest values of saprfc.ini, each the room it goes to. Where one value
// reaches several records, the smallest of them, so that nothing is ever cut:
//   PROGID  63: the gateway's registration block holds no more, and no blank
//   GROUP   20: logon groups on the message server have no longer names
//               (counted inside the double quotes a group may be given in)
//   TPHOST  32: the program host of the option record
//   R3NAME 100, of which the system name (after a route) at most 8
enum {
    RFC_INI_PROGID_MAX = 63,
    RFC_INI_HOST_MAX = 100,     // GWHOST, ASHOST, MSHOST, R3NAME, TPNAME, GRT_DATA
    RFC_INI_SERV_MAX = 32,      // GWSERV
    RFC_INI_SYSNR_LN = 2,       // SYSNR: exactly two digits
    RFC_INI_SYSNAME_MAX = 8,    // the system name of R3NAME
    RFC_INI_GROUP_MAX = 20,
    RFC_INI_TPHOST_MAX = 32,
    RFC_INI_SNC_MAX = 256,      // SNC_MYNAME, SNC_PARTNERNAME, SNC_LIB
};

// Reads the entry of `destination` from saprfc.ini into `record` (whose
// other fields the caller has filled; the fields an entry sets are written
// blank-padded) and, when `sapgui_use` is not null and the entry sets
// USE_SAPGUI, its digit value into *sapgui_use. With SNC on, the settings go
// into `snc_or_registration`: an RFC_REGISTER_DATA in register mode (only
// for type R), an RFC_SNC_DATA outside it (neither is written when it is
// null). In register mode only type R is accepted. Types A and B copy
// GRT_DATA into the calling thread's SAPGUI route buffer.
// 0, or 1 with the reason in the message store; on failure nothing of the
// caller's is changed.
int get_parameter_from_file(const char *destination, RFCIO_OPTIONS *record, int *sapgui_use, int register_mode,
                            void *snc_or_registration);

// The message-server host of an SAP system name (RFC_MSHOST_SIZE bytes):
// the system's value in sapmsg.ini, behind the route the name begins with.
// A name in double quotes loses them. A name "/H/.../NAME" carries a
// SAProuter route string, to which "H/" is added unless it already ends in
// "/H/"; a name "/ROUTE/NAME" carries the name of a route string in
// saproute.ini. 0, or 1 with the reason in the message store.
int get_mshost(const char *system, char host[RFC_MSHOST_SIZE]);

// The value of the first line of `path` that begins with `key` directly
// followed by '=' (the rest of the line, RFC_INI_LINE + 1 bytes at most).
// 0, or 1 with the reason in the message store.
int search_entry_in_file(const char *path, const char *key, char value[RFC_INI_LINE + 1]);

// The next line of `file` that is not ignored, without its line end, in
// `line` (size bytes, at most RFC_INI_LINE characters are taken).
enum { RFC_INI_LINE_OK = 0, RFC_INI_LINE_END = 1, RFC_INI_LINE_TOOLONG = 2 };
// RFC_INI_LINE_OK, RFC_INI_LINE_END at the end of the file (or on a read
// error: see ferror), or RFC_INI_LINE_TOOLONG for a line that does not fit;
// that line has been read up to its end and `line` holds its beginning.
int get_parameter_line(FILE *file, char *line, int size);

// Copies `value` without its trailing blanks into `destination` (max + 1
// bytes), terminated: 0, or 1 when more than `max` characters remain; then
// `destination` is left empty.
int copy_parameter_no_blanks(char *destination, const char *value, int max);

#endif
