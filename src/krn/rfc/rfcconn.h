// Client connections from a connect string: the tokenizer, the record the
// keys fill, the rules that turn it into open options, and the checks after
// the logon (logon check, password change, partner release).
//
// The connect string comes from the application, which often builds it from
// outside input, so a value can never start another pair: a value in double
// quotes runs to the closing quote, which must end it, and a double quote
// anywhere else is refused. A value longer than its field is refused, never
// cut. The record and everything derived from it live in storage that is
// wiped before it is freed.
#ifndef RFCCONN_H
#define RFCCONN_H

#include "abrfcio.h"
#include "rfcapi.h"
#include "rfcini.h"
#include "rfcopen.h"

enum {
    RFC_CONNECT_STRING_MAX = 5130,
    RFC_SCAN_KEY_MAX = 21,
    RFC_SCAN_VALUE_MAX = 4095,
};

// Results of ab_rfcScanKey.
enum {
    RFC_SCAN_PAIR = 0,      // a pair was read; the cursor stands behind it
    RFC_SCAN_END = 1,       // no further pair
    RFC_SCAN_NOVALUE = 2,   // the key has no value, or an empty one
    RFC_SCAN_TOOLONG = 3,   // a key over 21 or a value over 4095 characters
    RFC_SCAN_QUOTE = 4,     // a quote without its closing one, or a quote inside a value
};

// Reads the next KEY=value pair at *cursor: pairs are separated by blanks,
// commas or semicolons; a key ends at '=', ':' or a blank and is
// upper-cased; after a blank one '=' or ':' may follow; the value follows
// after optional blanks and runs to the next separator, or, when it begins
// with a double quote, to the next double quote, which must be followed by a
// separator or the end. The value keeps its quotes and its case. `key` holds
// at least RFC_SCAN_KEY_MAX + 1 bytes (after a failure: the key read so far),
// `value` RFC_SCAN_VALUE_MAX + 1.
int ab_rfcScanKey(const char **cursor, char *key, char *value);

// The record the keys fill; every text is terminated, single characters are
// 0 when not given.
struct RFC_CONNECT_DATA {
    char saplogon_id[256];
    char type;
    char trusted;
    char client[4];
    char user[13];
    char passwd[9];
    char newpass[9];
    char lang[3];
    char lcheck;
    char trace;
    char dest[RFC_INI_DEST_MAX + 1];
    char gwhost[RFC_INI_HOST_MAX + 1];
    char gwserv[RFC_INI_SERV_MAX + 1];
    char tphost[RFC_INI_TPHOST_MAX + 1];
    char tpname[65];
    char r3name[RFC_INI_HOST_MAX + 1];
    char mshost[RFC_INI_HOST_MAX + 1];
    char group[RFC_INI_GROUP_MAX + 1];
    char ashost[RFC_INI_HOST_MAX + 1];
    char sysnr[3];
    char use_sapgui;
    char abap_debug;
    char snc_mode;
    char snc_qop;
    char snc_lib[RFC_INI_SNC_MAX + 1];
    char snc_myname[RFC_INI_SNC_MAX + 1];
    char snc_partnername[RFC_INI_SNC_MAX + 1];
    char grt_data[RFC_GUIROUTE_SIZE + 1];
    char xml[3];
    char mysapsso2[RFC_SCAN_VALUE_MAX + 1];
    char getsso1;
    char getsso2;
    char codepage[5];
};

// Everything RfcOpenEx derives from a connect string before the open.
struct RFC_CONNECT_PLAN {
    RFC_CONNECT_DATA cd;
    RFC_OPTIONS options;
    RFC_CONNOPT_CPIC cpic;
    RFC_CONNOPT_VERSION_3 version3;
    RFC_CONNOPT_CPIC_EXT ext;
    RFC_EXT_DATA extdata;
    char client[4];
    char user[13];
    char password[9];
    char language[2];
    char system[RFC_INI_SYSNAME_MAX + 1];
    char mshost[RFC_MSHOST_SIZE];
    char snclib[RFC_INI_SNC_MAX + 1];
};

// Scans the string and applies the server-type, trace and mode rules. 0, or
// 1 with the error record filled (group 101) and its text in the message
// store.
int rfcConnectPlan(const char *connect_string, const RFC_HOOKS *hooks, RFC_CONNECT_PLAN *plan,
                   RFC_LAST_ERROR_EX *error);

// Reads the pairs into the record (zeroed first). 0, or 1 with the error
// record's message set.
int rfcScanOpenParameters(const char *connect_string, RFC_CONNECT_DATA *cd, RFC_LAST_ERROR_EX *error);

// The logon cookie of MYSAPSSO into user (13 bytes) and password (9 bytes):
// 0, or 1 with the message in the error record and the message store (the
// contract of rfcDecodeSSOCookie in rfcsso.h).
int rfcDecodeSSO(char *user, char *password, const char *cookie, RFC_LAST_ERROR_EX *error);

// The placeholder password of TYPE=E connections: the setting
// RFC_EXTERN_PLACEHOLDER, else "NOPASS". Null when the setting is longer
// than a password.
const char *rfcExternPlaceholder(void);

// The logon-failure mapping of an error record filled by RfcLastErrorEx: a
// system failure becomes RFC_ERROR_LOGON_FAILURE; a message-table entry
// ("ERROR " and its five characters, in the message or, where
// RfcLastErrorEx has already moved it there, in the key) is shown as the
// T100 text.
void rfcLogonFailure(RFC_LAST_ERROR_EX *error);

// Changes the user's password on the partner: RFC_PING, then
// SUSR_USER_CHANGE_PASSWORD_RFC with the values scrambled when the partner's
// kernel is 46C or later. The connection's trace is off and no dump shows
// the call's data while it runs. The call's result.
int rfc_changepass(RFC_CNTL *cntl, RFC_CONN_HANDLE handle, const char *user, const char *old_password,
                   const char *new_password);

// The process's password changer, null when none is installed.
RFC_ON_PASSWORD_EXPIRED rfcPasswordChanger(void);

#endif
