// The public interface of the RFC library: the one header an application
// includes. It declares the calls that exist, their return codes, type codes,
// parameter and table lists, structure fields, the value records of byte
// strings and blobs, the open options, the error records, the parameter
// space and the environment record. The engine reads and fills the same
// records.
//
// Records that carry pointers take their size from the compiler; only the
// error records, which applications copy as texts, have fixed sizes.
#ifndef RFCAPI_H
#define RFCAPI_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "itab.h"
// Library versions, option lists and packed decimals.
#include "rfcvers.h"

// Handle of one RFC connection; 0 means none (or, for close, all).
typedef uint32_t RFC_CONN_HANDLE;

// Return codes of the public interface.
enum RFC_RC {
    RFC_OK = 0,
    RFC_FAILURE = 1,
    RFC_EXCEPTION = 2,
    RFC_SYS_EXCEPTION = 3,
    RFC_CALL = 4,
    RFC_INTERNAL_COM = 5,
    RFC_CLOSED = 6,
    RFC_RETRY = 7,
    RFC_NO_TID = 8,
    RFC_EXECUTED = 9,
    RFC_SYNCHRONIZE = 10,
    RFC_MEMORY_INSUFFICIENT = 11,
    RFC_VERSION_MISMATCH = 12,
    RFC_NOT_FOUND = 13,
    RFC_CALL_NOT_SUPPORTED = 14,
    RFC_NOT_OWNER = 15,
    RFC_NOT_INITIALIZED = 16,
    RFC_SYSTEM_CALLED = 17,
    RFC_INVALID_HANDLE = 18,
    RFC_INVALID_PARAMETER = 19,
    RFC_CANCELED = 20,
};

// Elementary type codes. A type value of 31 or more is the handle of an
// installed structure (RFC_TYPE_HANDLE).
enum RFCTYPE {
    RFCTYPE_CHAR = 0,
    RFCTYPE_DATE = 1,
    RFCTYPE_BCD = 2,
    RFCTYPE_TIME = 3,
    RFCTYPE_BYTE = 4,
    RFCTYPE_ITAB = 5,
    RFCTYPE_NUM = 6,
    RFCTYPE_FLOAT = 7,
    RFCTYPE_INT = 8,
    RFCTYPE_INT2 = 9,
    RFCTYPE_INT1 = 10,
    RFCTYPE_DATE_1 = 12,
    RFCTYPE_DATE_2 = 13,
    RFCTYPE_NULL = 14,
    RFCTYPE_WIDE_2 = 15,
    RFCTYPE_WIDE_4 = 16,
    RFCTYPE_STRUCTURE = 17,
    RFCTYPE_ABAP4OBJECT = 18,
    RFCTYPE_IUNKNOWN = 19,
    RFCTYPE_WSTRING = 20,
    RFCTYPE_SAPAUTOMATION = 21,
    RFCTYPE_STUB = 22,
    RFCTYPE_WIRE_OBJECT = 23,
    RFCTYPE_BLOB = 24,
    RFCTYPE_CORBA_OBJECT = 25,
    RFCTYPE_PADDING = 26,
    RFCTYPE_UNICODE = 27,
    RFCTYPE_XMLDATA = 28,        // addr: the address of a char pointer (xmlrfc.h)
    RFCTYPE_STRING = 29,
    RFCTYPE_XSTRING = 30,
};

typedef uint32_t RFC_TYPE_HANDLE;
enum { RFC_TYPE_HANDLE_FIRST = 31 };

// One scalar or structure parameter; a list ends at a null name (or, when
// the engine walks it, at a null address).
struct RFC_PARAMETER {
    const char *name;
    unsigned nlen;
    unsigned type;
    unsigned leng;
    void *addr;
};

enum RFC_ITMODE { RFC_ITMODE_BYREFERENCE = 0, RFC_ITMODE_BYVALUE = 1, RFC_ITMODE_KEEPALIVE = 2 };

// Marker of a table that the library created (the last field of RFC_TABLE).
enum {
    RFC_NEWITAB_NONE = 0,      // the caller's own table
    RFC_NEWITAB_BYREF = 1,
    RFC_NEWITAB_KEEPALIVE = 2,
    RFC_NEWITAB_BYVALUE = 3,
    RFC_NEWITAB_DELTA = 4,     // the handle is the table of a delta object
};

// One table parameter; a list ends at a null name or a null table.
struct RFC_TABLE {
    const char *name;
    unsigned nlen;
    unsigned type;
    unsigned leng;
    ItHandle ithandle;
    unsigned itmode;
    unsigned newitab;
};

// One field of a structure to install.
struct RFC_TYPE_ELEMENT {
    const char *name;
    unsigned type;
    unsigned length;
    unsigned decimals;
    unsigned offset;
};

// Value of RFCTYPE_XSTRING.
struct RFC_XSTRING {
    uint32_t length;
    unsigned char *content;
};

// Value of RFCTYPE_BLOB: class 9 (or 0 when sent), type 0 or 4; the data
// belong to the C library's allocator.
struct RFC_BLOB {
    uint32_t cls;
    uint32_t type;
    uint32_t size;
    void *data;
};
enum { RFC_BLOB_CLASS = 9 };

// Two records that the CPI-C channel drivers read: the SNC settings of a
// client open, and the registration of a server program. All texts are
// terminated; both records are zeroed before filling.

// SNC settings handed with an option record to a client open.
struct RFC_SNC_DATA {
    int32_t mode;            // 1 = on
    int32_t qop;             // 0 = the driver's default (8)
    char myname[257];        // own SNC name
    char partnername[257];   // partner's SNC name
    char library[257];       // SNC library path
};

// Registration of a program id at a gateway: built by RfcAccept, or by the
// application for RfcRegisterProgram (zeroed first; every text terminated).
struct RFC_REGISTER_DATA {
    char program_id[101];      // at most 100 characters (the gateway takes 63, no blank)
    char gateway_host[101];    // host name or router route
    char gateway_service[33];  // service name or port; "sapgwNN" means port 33NN, "sapgwNNs" 48NN
    char trace;                // 'X' traces the new connection
    int32_t snc_mode;          // 1 = on
    int32_t snc_qop;           // 1 to 9; 0 = default (8)
    char snc_myname[257];
    char snc_lib[257];
};

// ---- error records ----

// RFC_LAST_ERROR: the older error record, 545 bytes, all texts terminated.
struct RFC_LAST_ERROR {
    char key[33];
    char status[128];
    char message[256];
    char intstat[128];
};
static_assert(sizeof(RFC_LAST_ERROR) == 545, "RFC_LAST_ERROR is a 545-byte record");

enum RFC_ERROR_GROUP {
    RFC_ERROR_PROGRAM = 101,               // wrong use of the interface
    RFC_ERROR_COMMUNICATION = 102,         // network, gateway or CPI-C
    RFC_ERROR_LOGON_FAILURE = 103,         // the partner refused the logon
    RFC_ERROR_SYSTEM_FAILURE = 104,        // the partner failed, or nothing was recorded
    RFC_ERROR_APPLICATION_EXCEPTION = 105, // the partner's application raised it
    RFC_ERROR_RESOURCE = 106,              // memory exhausted
    RFC_ERROR_PROTOCOL = 107,              // the stream could not be read as RFC items
    RFC_ERROR_CANCELLED = 109,
    RFC_ERROR_BUSY = 110,
};

// RFC_LAST_ERROR_EX: the application's error record, 552 bytes; every
// function that fills it clears it first.
struct RFC_LAST_ERROR_EX {
    int32_t group;       // RFC_ERROR_GROUP
    char key[33];        // short upper-case key, terminated
    char message[515];   // terminated
};
static_assert(sizeof(RFC_LAST_ERROR_EX) == 552, "RFC_LAST_ERROR_EX is a 552-byte record");

// 0 when an error was recorded for the calling thread, nonzero when nothing
// was; the record is filled in both cases. The error is consumed: a second
// call reports the partner's error texts of the last answer, or nothing.
int RfcLastErrorEx(RFC_LAST_ERROR_EX *record);
// The same for the older record.
int RfcLastError(RFC_LAST_ERROR *record);
// RFC_OK for an open connection, RFC_CLOSED when the partner has closed it,
// the entry check's code (RFC_NOT_INITIALIZED, RFC_INVALID_HANDLE)
// otherwise; the record (may be null) says which.
RFC_RC RfcIsValidHandle(RFC_CONN_HANDLE handle, RFC_LAST_ERROR_EX *record);
// 0 when the storage layer is sound, 1 when it found a damaged block.
int RfcHealthCheck(RFC_LAST_ERROR_EX *record);

// ---- strings ----

// A zero-filled buffer of length + 1 bytes, or null. Strings the library
// hands out in RFCTYPE_STRING values are freed the same way.
char *RfcAllocString(unsigned length);
void RfcFreeString(char *s);
// Gives the byte string a buffer of exactly `length` bytes, keeping its
// content, and sets its length; 0 frees the buffer. RFC_MEMORY_INSUFFICIENT
// for a negative length or a failed allocation (the length is then 0 and the
// buffer as it was).
RFC_RC RfcResizeXString(RFC_XSTRING *s, int length);

// ---- parameter space ----

// Three lists for the Ext variants of the data calls, each one entry longer
// than its count, so the zeroed entry after the last ends it. The library
// owns the record, the lists and the copies it makes; tables are the
// caller's.
struct RFC_PARAM_SPACE {
    unsigned export_count;
    RFC_PARAMETER *exports;
    unsigned import_count;
    RFC_PARAMETER *imports;
    unsigned table_count;
    RFC_TABLE *tables;
    unsigned char *import_owned;  // the library's: 1 where it allocated the import buffer
};

// A new space with zeroed lists, or null when memory is short.
RFC_PARAM_SPACE *RfcAllocParamSpace(unsigned exports, unsigned imports, unsigned tables);
// Frees the names and values the space copied, the import buffers it
// allocated (fetched or not), the lists and the record; tables stay.
// RFC_FAILURE for a null space.
RFC_RC RfcFreeParamSpace(RFC_PARAM_SPACE *space);
// Each add or define: RFC_FAILURE for an index at or beyond its list's
// count, RFC_MEMORY_INSUFFICIENT when a copy cannot be made. Names are
// copied (nlen characters, terminated); a null or empty name is stored as
// null. An entry added again at the same index replaces the first.
// The value is copied (leng bytes).
RFC_RC RfcAddExportParam(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                         unsigned leng, const void *value);
// The caller's buffer receives the value; it stays the caller's.
RFC_RC RfcAddImportParam(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                         unsigned leng, void *buffer);
// The library allocates a buffer of leng bytes for the value (leng 0:
// RFC_FAILURE); RfcGetImportParam fetches it.
RFC_RC RfcDefineImportParam(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                            unsigned leng);
// Copies the entry's value, exactly its leng bytes, into `destination`,
// which must hold that many; a buffer the library allocated is freed then
// and the entry has none afterwards. RFC_FAILURE for an index out of range,
// a null destination or an entry without buffer.
RFC_RC RfcGetImportParam(RFC_PARAM_SPACE *space, unsigned index, void *destination);
RFC_RC RfcAddTable(RFC_PARAM_SPACE *space, unsigned index, const char *name, unsigned nlen, unsigned type,
                   unsigned leng, ItHandle table);
// The entry's table, or null for an index out of range.
ItHandle RfcGetTableHandle(RFC_PARAM_SPACE *space, unsigned index);

// ---- open options ----

enum RFC_MODE {
    RFC_MODE_R3ONLY = 0,
    RFC_MODE_CPIC = 1,
    RFC_MODE_VERSION_3 = 3,
    RFC_MODE_PARAMETER = 4,  // the destination names a saprfc.ini entry
    RFC_MODE_CPIC_EXT = 5,
};

// SNC and XML settings of a version-3 or external connection.
struct RFC_EXT_DATA {
    int snc_mode;                  // 1 = on
    int snc_qop;                   // 0 = default
    const char *snc_myname;
    const char *snc_partnername;
    const char *snc_lib;
    char xml_flags[2];             // hexadecimal digits; empty when the first is 0
};

// Connection options of RFC_MODE_R3ONLY.
struct RFC_CONNOPT_R3ONLY {
    const char *hostname;
    int sysnr;
    const char *gateway_host;
    const char *gateway_service;
};

// Connection options of RFC_MODE_CPIC.
struct RFC_CONNOPT_CPIC {
    const char *gateway_host;
    const char *gateway_service;
};

// Connection options of RFC_MODE_VERSION_3.
struct RFC_CONNOPT_VERSION_3 {
    const char *hostname;
    int sysnr;
    int use_load_balancing;
    const char *lb_host;
    const char *lb_system_name;
    const char *lb_group;
    int use_sapgui;                // 0 none, 1 SAPGUI, 2 invisible SAPGUI
    RFC_EXT_DATA *ext_data;
};

// Connection options of RFC_MODE_CPIC_EXT.
struct RFC_CONNOPT_CPIC_EXT {
    int register_mode;             // 1: a registered program, 0: started on tp_host
    const char *gateway_host;
    const char *gateway_service;
    const char *tp_host;
    const char *tp_name;
    RFC_EXT_DATA *ext_data;
};

// The caller's open options.
struct RFC_OPTIONS {
    const char *destination;
    int mode;                      // RFC_MODE
    void *connopt;                 // the connection options of the mode, or null
    const char *client;
    const char *user;
    const char *password;
    const char *language;
    int trace;                     // 0 off; 68 debugging without trace, 69 with
};

// ---- client opens ----
//
// Every client open returns a handle, 0 on failure with the reason for
// RfcLastErrorEx (RfcOpenEx fills the caller's record itself). A text longer
// than the room it goes to is refused, naming the field, never cut: client 3,
// user 12, password 8, language 1, host names and routes 100, gateway
// services 32, program host 32, program name 100, system name 8 (after its
// route), logon group 20, SNC names and library 256, destination 67 (32 for
// a saprfc.ini entry). Passwords never reach a trace.
//
// A "/P/" part behind a blank in a host or gateway host ("host /P/pass") is
// a route password for a SAPGUI: it is taken out of the field before the
// open and kept for the SAPGUI start only.

// Opens the connection the options describe. In RFC_MODE_PARAMETER the
// destination's saprfc.ini entry decides, its RFC_TRACE included; in the
// other modes a trace other than 0 and 68 switches the connection's RFC
// trace on and asks the partner to trace.
RFC_CONN_HANDLE RfcOpen(RFC_OPTIONS *options);
// RfcOpen from arguments. A host, gateway host or gateway service that is
// null, empty or one blank counts as absent. Mode RFC_MODE_CPIC with gateway
// host and service gets those; any other mode with a host the host, system
// number and gateway (the host's own gateway "sapgwNN" when none is given).
RFC_CONN_HANDLE RfcOpenExt(const char *destination, int mode, const char *hostname, int sysnr,
                           const char *gateway_host, const char *gateway_service, const char *client,
                           const char *user, const char *password, const char *language, int trace);
// The same with load balancing and SAPGUI use: modes other than
// RFC_MODE_CPIC and RFC_MODE_PARAMETER become RFC_MODE_VERSION_3; trace 2
// becomes 68 (ABAP debugging) and 3 becomes 69 (debugging and trace).
RFC_CONN_HANDLE RfcOpenExtV3(const char *destination, int mode, const char *hostname, int sysnr,
                             const char *gateway_host, const char *gateway_service, const char *client,
                             const char *user, const char *password, const char *language, int trace,
                             int use_load_balancing, const char *lb_host, const char *lb_system_name,
                             const char *lb_group, int use_sapgui);

// Fills the options from the command-line options of argv and takes them
// out of the vector (the caller's vector is changed in place; the words it
// keeps stay in their order and a null follows the last):
//   -d DEST  -c CLIENT  -u USER  -p PASSWORD  -l LANGUAGE  -t (trace)
//   -h HOST  -s SYSNR  -g GWHOST  -x GWSERV  -2 (CPI-C)  -3 (R/3)
//   -balanced (-h message server, -s system name, -g logon group)
//   -gui (SAPGUI)  -debug (ABAP debugging)
// A value follows in the same word ("-uSMITH") or in the next one. Note that
// -p puts the password on the program's command line, where other users of
// the host may read it. The options point into argv and, for
// RFC_MODE_VERSION_3, into `version3`. 0.
int RfcConnArgv3(char **argv, RFC_OPTIONS *options, RFC_CONNOPT_CPIC *cpic, RFC_CONNOPT_R3ONLY *r3,
                 RFC_CONNOPT_VERSION_3 *version3);
// RfcConnArgv3 with a version-3 record the library keeps for the calling
// thread (the options may point into it until the next call). 0, or
// RFC_MEMORY_INSUFFICIENT without the thread's RFC state.
int RfcConnArgv(char **argv, RFC_OPTIONS *options, RFC_CONNOPT_CPIC *cpic, RFC_CONNOPT_R3ONLY *r3);
// Argument files: "-i FILE" puts the words of the file's first line (at
// most 65536 characters, split at blanks) behind the program name, "-o
// FILE" writes the arguments after the program name into the file, each
// followed by a blank. A password option (-p with its value) is never
// written. Both options are taken out of the vector; a new vector, which
// stays allocated for the process, replaces it when words were read.
// 0, or 1 when the file cannot be read or written (the vector has lost the
// -i and -o words then); *argc is set in both cases.
int RfcFileArgv(int *argc, char ***argv);
// A load-balanced logon through the message server of the system: the
// application server chosen goes into application_server (101 bytes) and its
// number into *system_number. An empty group means "PUBLIC".
RFC_CONN_HANDLE RfcConnect(const char *system_name, const char *message_server, const char *group,
                           const char *client, const char *user, const char *password, const char *language,
                           int trace, char *application_server, int *system_number);

// Opens a client connection from a connect string: KEY=value pairs
// separated by blanks, commas or semicolons (at most 5130 characters). Keys
// are case-insensitive. A value in double quotes may hold blanks and
// separators; a double quote anywhere else in a value, or a second one that
// is not followed by a separator, is refused, so that no value can start
// another pair. Keys: SAPLOGON_ID TYPE (3, 2 or E) TRUSTED CLIENT USER PASSWD
// NEWPASS LANG LCHECK TRACE DEST GWHOST GWSERV TPHOST TPNAME R3NAME MSHOST
// GROUP ASHOST SYSNR USE_SAPGUI ABAP_DEBUG SNC_MODE SNC_QOP SNC_LIB
// SNC_MYNAME SNC_PARTNERNAME GRT_DATA XML MYSAPSSO MYSAPSSO2 GETSSO1 GETSSO2
// CODEPAGE; other keys are ignored, a later pair of a key wins. Values
// longer than their field are refused (see above; TPNAME 64, CODEPAGE 4,
// MYSAPSSO2 4095). TRACE other than 0 switches the connection's RFC trace
// on, also when DEST names a saprfc.ini entry. MYSAPSSO (logon cookies) is
// refused. TYPE=E logs on as user EXTERN with a fixed placeholder password,
// the setting RFC_EXTERN_PLACEHOLDER (default NOPASS): it is no credential,
// an external program checks none. After the logon the partner is asked
// for RFCPING unless LCHECK=0; a refused logon gives group
// RFC_ERROR_LOGON_FAILURE. The library keeps no copy of the string.
RFC_CONN_HANDLE RfcOpenEx(const char *connect_string, RFC_LAST_ERROR_EX *error);

// Hooks of RfcOpenExHooked, copied by the open. With logon_on set, logon
// is called with the new handle before the logon goes out; a nonzero result
// refuses the open. A hook record also lets USER and PASSWD be empty. The
// second pair is kept for the application and not called by the library.
struct RFC_HOOKS {
    uint32_t logon_on;
    int (*logon)(RFC_CONN_HANDLE handle);
    uint32_t word2;
    int (*function2)(RFC_CONN_HANDLE handle);
};
RFC_CONN_HANDLE RfcOpenExHooked(const char *connect_string, RFC_LAST_ERROR_EX *error, RFC_HOOKS *hooks);

// Supplies a new password when the partner says the old one has expired:
// called with a null first argument, a buffer and its size (9); it writes
// at most 8 characters and a terminator and returns 0, or nonzero to fail
// the open. An empty password leaves the old one.
typedef int (*RFC_ON_PASSWORD_EXPIRED)(void *reserved, char *new_password, unsigned size);
// Installs the changer for the process. 0, or 1 for a null function.
int RfcRegisterPasswordChanger(RFC_ON_PASSWORD_EXPIRED changer);

// The logon ticket the partner sent (asked for with GETSSO2=1), terminated,
// into buffer (size bytes); the connection lets go of it. 0; 18 for a handle
// of no connection; 1 when the connection holds no ticket; 19 for a null
// buffer or one too small (the ticket then stays with the connection).
int RfcGetTicket(RFC_CONN_HANDLE handle, char *buffer, unsigned size);

// A function that serves an incoming call: it reads the parameters, answers,
// and returns an RFC_RC (RFC_OK when served).
typedef int (*RFC_SERVER_FUNCTION)(RFC_CONN_HANDLE handle);

// Kinds of RfcCancel.
enum RFC_CANCEL_TYPE { RFC_CANCEL_HARD = 0, RFC_CANCEL_SOFT = 1, RFC_CANCEL_CLOSE = 2 };

// ---- library initialisation ----

// The application's environment: each member that is not null is
// installed by RfcEnvironment.
typedef void (*RFC_ERROR_HANDLER)(const char *error_id);
// Allocator of the runtime storage: (null, n) allocates, (old, n) resizes,
// (old, 0) frees.
typedef void *(*RFC_ALLOCATOR)(void *old, size_t size);
struct RFC_ENV {
    RFC_ERROR_HANDLER errorhandler;  // called with the error id before a runtime error ends the process
    RFC_ALLOCATOR allocate;
};

// Initialises the library once per process; later calls do nothing. Every
// call that opens, accepts, registers or installs runs it when needed.
void RfcInit(void);
// Initialises when needed, then installs the record's members (null: only
// initialises).
void RfcEnvironment(RFC_ENV *environment);
// Reads the library's settings, attaches the CPI-C layer with the program's
// argument vector, and initialises. 0.
int RfcProcessAttach(char **argv);
// 0, or -1 when the thread's RFC state cannot be created.
int RfcThreadAttach(void);
// Frees the calling thread's RFC state (closing its trace file). 0.
int RfcThreadDetach(void);
// The process-wide clean-up; RfcInit registers it to run at exit. 0.
int RfcProcessDetach(void);

// ---- server connections ----
//
// A program becomes an RFC server by being started by the gateway (which
// hands it one waiting conversation on its command line) or by registering
// under a program id at a gateway and taking the calls sent to that id.
//
// What ends a registration. A registered handle stays registered until it
// is closed, except after these, each of which ends the registration at the
// gateway (the gateway no longer lists the program) and leaves the handle
// failing: RfcListen then gives RFC_CLOSED or RFC_FAILURE, never RFC_RETRY
// again, and the program must register anew.
//   - the partner ends a call's conversation (deallocates, or drops it) before
//     the call was answered: the engine aborts the handle, and RfcListen
//     reports RFC_CLOSED for it once;
//   - an accept that fails at the gateway (the gateway refuses or cancels the
//     registration, or the connection to it breaks);
//   - a call broken mid-way: its rest cannot be read, or its answer cannot be
//     sent (RfcGetData, RfcSendData, RfcRaise fail);
//   - a first call that is no RFC call (data the engine cannot read as RFC
//     items);
//   - a failed RFC_PING2 check, an aborted SYSTEM_INVOKE (without an object
//     driver every one is), and RfcDispatch of a name nobody installed (also
//     through the replay of recorded calls): each refuses the call with
//     RfcAbort, which aborts the connection.
// A partner that only finishes its call leaves the registration as it is,
// whether it ends its conversation, keeps it (its protocol flags lack
// 0x0200) and hangs up later (also just as the program's wait for its next
// call runs out), or keeps it and sends nothing more: the wait for the next
// call on a kept conversation is bounded by the receive time-out, after
// which the program ends that conversation alone (the RFC trace says so)
// and takes the next caller, on every road (RfcListen,
// RfcWaitForRequest with or without a limit, RfcGetName, RfcGetNameEx,
// RfcDispatch). A partner that offers 0x0200, as this library's client
// does, has its conversation ended after each answer: on that road a
// connection carries one call, and the client's next call on it gets
// RFC_CLOSED.

// A server connection from an argument vector (ended by a null pointer),
// 0 on failure with the reason for RfcLastErrorEx. The library initialises
// itself when needed. Three forms:
//   - destination: "-D" and a destination (or "-D<destination>") as the
//     first or second word, optionally followed by "-t" (trace on): the
//     saprfc.ini entry of the destination (TYPE=R: PROGID, GWHOST, GWSERV,
//     SNC keys) is registered; its RFC_TRACE key has no effect here;
//   - register: -a<program id> -g<gateway host> -x<gateway service> [-t]
//     [-L<SNC library> -S<SNC own name> -Q<SNC quality of protection>], each
//     value also as the next word;
//   - started: anything else of more than one word is the command line of a
//     program the gateway started: its words that do not begin with '-' name
//     the conversation (at most 18 of them are taken).
// The caller's vector is never written: the gateway service is rewritten
// on copies, which the library keeps as long as the CPI-C layer needs them.
// Failure texts of the forms: "Destination in RfcAccept missing",
// "Missing -a<Program ID>", "Missing -g<Gateway host name>",
// "Missing -x<Gateway service>", "Missing -S<SNC own name>",
// "Missing -Q<SNC quality of protection>", "Missing -L<SNC library>",
// "Invalid -Q<SNC quality of protection>" (not a digit from 1 to 9), and
// "Value of -X longer than N characters" for a value that does not fit its
// field (never cut into another name); the saprfc.ini reader's texts for
// the destination form.
RFC_CONN_HANDLE RfcAccept(char **argv);
// RfcAccept of a command line split at blanks and tabs, behind the program
// name "Dummy"; 0 for a null text and for more than 26 words.
RFC_CONN_HANDLE RfcAcceptExt(const char *command_line);
// Registers the program id of a ready record; 0 on failure. The record is
// not changed.
RFC_CONN_HANDLE RfcRegisterProgram(RFC_REGISTER_DATA *data);
// Whether a call has arrived, without waiting: RFC_OK (a call's first data
// were read), RFC_RETRY (none waiting), RFC_CLOSED (the partner ended the
// conversation: see "What ends a registration"), RFC_FAILURE (unknown
// handle or any other failure), RFC_NOT_INITIALIZED before RfcInit. An idle
// server may listen as long as it likes; once a call has come, the wait for
// its data is bounded by the receive time-out, and so is the wait for the
// next call of a caller that kept its conversation.
RFC_RC RfcListen(RFC_CONN_HANDLE handle);
// The same, waiting up to the given seconds for a call.
RFC_RC RfcWaitForRequest(RFC_CONN_HANDLE handle, int wait_seconds);
// The gateway's four counters of registrations of a program id; 0, or 1
// with the error record filled (it is cleared first).
int RfcCheckRegisterServer(const char *program_id, const char *gateway_host, const char *gateway_service,
                           int *counter1, int *counter2, int *counter3, int *counter4, RFC_LAST_ERROR_EX *error);
// Asks the gateway to cancel the registrations of a program id: how many
// there were and how many were cancelled; 0, or 1 with the error record.
int RfcCancelRegisterServer(const char *program_id, const char *gateway_host, const char *gateway_service,
                            int *total, int *cancelled, RFC_LAST_ERROR_EX *error);

// The receive time-out: every conversation the library opens or accepts
// waits at most this long for its partner's data (an answer, the rest of a
// call, the first data after a registered accept, the checks after an
// open); a silent partner fails the call with an error record. Seconds from
// 1 to 86400, default 600, read by RfcInit from the environment variable
// RFC_RECEIVE_TIMEOUT, else from the line "RFC_RECEIVE_TIMEOUT=<seconds>"
// of saprfc.ini in front of its first destination entry. A registered
// server waiting for a new caller is not bounded by it; a caller that kept
// its conversation and sends no next call within it loses that
// conversation (see "What ends a registration").

// ---- function registry and dispatch ----
//
// One process-wide registry of installed functions, which always holds the
// built-in system function modules (RFC_SYSTEM_INFO, SYSTEM_CREATE_INSTANCE,
// SYSTEM_INVOKE, RFC_PING, RFC_PING2, RFC_DOCU, ARFC_DEST_SHIP,
// ARFC_DEST_CONFIRM, API_CLEAR_TID, RFC_START_GUI, API_CREATE_TID,
// RFC_SET_REG_SERVER_PROPERTY, RFC_START_PROGRAM). A call whose name is
// installed is served inside the library; the others are the application's.
// A function installed as "%%USER_GLOBAL_SERVER" is run by RfcDispatch for
// every call whose name is not installed.

// Installs a function for every connection (replacing an entry of that
// name installed for all, a built-in module's too); the documentation text
// is kept by pointer and must live as long as the entry. RFC_FAILURE for a
// missing name or one of more than 30 characters (no call can carry such a
// name).
RFC_RC RfcInstallFunction(const char *name, RFC_SERVER_FUNCTION function, const char *docu);
// The same for one connection: on that connection the entry serves calls
// of the name in place of an entry installed for all (a null function
// hands them to the application), which goes on serving every other
// connection and serves this one again once its own entry is gone.
// Installing the name for the connection again replaces its entry; the
// entry goes when that connection is closed, by whatever road.
// RFC_NOT_INITIALIZED before RfcInit.
RFC_RC RfcInstallFunctionExt(RFC_CONN_HANDLE handle, const char *name, RFC_SERVER_FUNCTION function,
                             const char *docu);
// Removes one entry of that name: one installed for a single connection
// when there is one (the entry for all then serves that connection again),
// else the one installed for all; RFC_OK, also when none is installed.
RFC_RC RfcUninstallFunction(const char *name);
// RFC_SET_REG_SERVER_PROPERTY lets a caller make the registration
// exclusive to itself or end it. Unless the application allows it here
// (nonzero), the module refuses every call with the exception NOT_ALLOWED
// and leaves the registration as it is. RFC_OK. Allowed, 'Y' keeps the
// caller's conversation after each call (its next call comes on it) for as
// long as that conversation lasts (the next caller's is ended after each
// call again; a caller silent past the receive time-out loses it, and its
// next call gets RFC_CLOSED), 'N' ends it after each call again, and 'E'
// is answered and then closes the connection: the next receive gives
// RFC_CLOSED, RfcListen fails from then on, and closing the handle ends the
// registration.
RFC_RC RfcAllowRegServerProperty(int allow);

// ---- built-in system function modules ----
//
// Besides RFC_PING, RFC_PING2 (a load test: with CHECK set, a PINGIN line
// that breaks the test's pattern aborts the connection with the line that
// was expected) and RFC_DOCU (every installed function that serves the
// asking connection, with its documentation text; another connection's own
// entries are not shown), every server connection answers RFC_SYSTEM_INFO
// with this host's RFCSI record. SYSTEM_CREATE_INSTANCE and SYSTEM_INVOKE
// go to the object layer (rfcobj.h): without an object driver, which is how
// Tarvex runs, the first answers SUBRC 4 and the second aborts the
// connection ("Invoke failed: 'this' not found").

// Answers the call being served with the RFCSI record (RFCSI_EXPORT, 200
// characters), with the connection's own code page in it.
RFC_RC RfcSendSystemInfo(RFC_CONN_HANDLE handle);
// RFC_START_PROGRAM lets a caller start a program on this host. It is
// refused ("RFC partner does not allow to start any program") unless the
// application allows programs here: a list of program names separated by
// ';' (blanks in it are ignored). A command is started only when it begins
// with an entry as a whole word (the entry, then a blank or its end), holds
// no "..", and has at most 64 words; the list is asked before anything
// else of the command (a leading "$NAME/" environment reference is
// expanded only for an entry that begins with it). The program runs
// detached, in a session of its own, and is not waited for. A null list
// removes the list. 0, or RFC_MEMORY_INSUFFICIENT (every start is refused
// then).
int RfcAllowStartProgram(const char *list);
// Starts the command's program (words split at blanks outside double
// quotes, which stay in the word; the first word searched in PATH) as a
// detached grandchild and returns once it runs: 0, or 1 with the reason in
// error_text (size bytes): the system's text and the program name, "Command
// is empty", "Command with more than 64 words". Only the library's own
// child is waited for (no other child of the process is reaped), the
// child-exit signal's disposition and the signal mask are as they were on
// return, and no descriptor of the library reaches the program.
int RfcExecProgram(const char *command, char *error_text, unsigned size);
// Takes the next incoming call. A call of an installed function is served
// and gives RFC_SYSTEM_CALLED (the name buffer is not written); any other
// gives RFC_OK and its name (at most 30 characters, trailing blanks removed,
// terminated: 31 bytes), and RfcGetData then reads its parameters.
// RFC_CLOSED when the partner ended the conversation, RFC_FAILURE when the
// call cannot be read, or the installed function's own failure.
RFC_RC RfcGetNameEx(RFC_CONN_HANDLE handle, char *name);
// The same, serving any number of installed calls until one for the
// application comes. On a registered handle it also waits for the next call
// once a served one has ended its conversation, or once a caller that kept
// its conversation has sent nothing within the receive time-out (use
// RfcListen and RfcGetNameEx to wait no longer than the caller wants).
RFC_RC RfcGetName(RFC_CONN_HANDLE handle, char *name);
// RfcGetNameEx and RfcGetName for a name buffer of `size` bytes.
RFC_RC RfcGetLongNameEx(RFC_CONN_HANDLE handle, char *name, unsigned size);
RFC_RC RfcGetLongName(RFC_CONN_HANDLE handle, char *name, unsigned size);
// Takes the next incoming call and runs the function installed for it, or
// the catch-all (which asks for the name with RfcGetName or RfcGetNameEx and
// reads the parameters on). A name nobody installed is refused to the
// partner ("Function %s is not available") with RfcAbort, which ends the
// connection: RFC_FAILURE.
RFC_RC RfcDispatch(RFC_CONN_HANDLE handle);

// ---- data calls ----

// Reads the parameters and tables of the call being served. Every table
// arrives in an internal table the library creates (ithandle); the
// application deletes it with ItDelete. RFC_OK, RFC_INVALID_PARAMETER (a
// list that breaks its types, or a value that does not fit), RFC_FAILURE.
RFC_RC RfcGetData(RFC_CONN_HANDLE handle, RFC_PARAMETER *importing, RFC_TABLE *tables);
// The lookup of RfcDynamicGetData: for each received name, 1 with the
// parameter, 2 with the table it goes into, 3 with new lists to search, 0
// to skip it.
typedef int (*RFC_DYNAMIC_LOOKUP)(void *context, const char *name, unsigned namelen, RFC_PARAMETER **parameter,
                                  RFC_TABLE **table);
// RfcGetData with the parameters found one by one through `lookup`.
RFC_RC RfcDynamicGetData(RFC_CONN_HANDLE handle, RFC_DYNAMIC_LOOKUP lookup, void *context);
// Answers the call being served. Both lists null: an empty answer. A failed
// write closes the connection: RFC_FAILURE.
RFC_RC RfcSendData(RFC_CONN_HANDLE handle, RFC_PARAMETER *exporting, RFC_TABLE *tables);
// Answers the call being served with an exception (its name upper-cased),
// with tables, or with an ABAP message of class SR, type E, number 000
// whose variables carry the text (four pieces of at most 50 characters).
// An exception name over 1023 characters is refused with
// RFC_INVALID_PARAMETER and nothing is sent.
RFC_RC RfcRaise(RFC_CONN_HANDLE handle, const char *exception);
RFC_RC RfcRaiseTables(RFC_CONN_HANDLE handle, const char *exception, RFC_TABLE *tables);
RFC_RC RfcRaiseErrorMessage(RFC_CONN_HANDLE handle, const char *exception, RFC_TABLE *tables, const char *text);
// Sends a call and does not wait for its answer. RFC_INVALID_PARAMETER for
// a list that breaks its types or a function name that is missing or longer
// than 30 characters (nothing is written); RFC_CLOSED on a connection the
// partner ended (a registered server of this library ends it after each
// answer: there a connection carries one call), and on every later call on
// the handle until RfcClose, or the RfcLastErrorEx that reports why,
// releases it; any other failed write closes the connection: RFC_FAILURE.
RFC_RC RfcCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables);
// Reads the answer of the last call. RFC_OK; RFC_EXCEPTION with the
// exception's name; RFC_SYS_EXCEPTION with "SYSTEM_FAILURE" or
// "COMMUNICATION_FAILURE" (the connection is closed); RFC_CLOSED with
// "COMMUNICATION_FAILURE" (the partner ended the connection);
// RFC_INTERNAL_COM (an internal step of the partner:
// receive again); RFC_INVALID_PARAMETER (a value did not fit; the connection
// is closed); RFC_CALL when the partner called back a function nobody
// installed (take it with RfcGetName or RfcGetNameEx, serve it, then
// receive again). Callbacks of installed functions (RFC_PING and the like)
// are served in between, any number of them.
// The text *exception points to lies in a buffer of the calling thread that
// the next receive on that thread overwrites: copy it to keep it.
RFC_RC RfcReceive(RFC_CONN_HANDLE handle, RFC_PARAMETER *importing, RFC_TABLE *tables, char **exception);
// RfcCall and RfcReceive, receiving again after RFC_INTERNAL_COM; more than
// RFC_INTERNAL_STEPS_MAX internal steps without an answer close the
// connection: RFC_FAILURE.
enum { RFC_INTERNAL_STEPS_MAX = 1000 };
RFC_RC RfcCallReceive(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting,
                      RFC_PARAMETER *importing, RFC_TABLE *tables, char **exception);
// Closes and frees one connection (a registered one is no longer
// registered); handle 0 closes all.
void RfcClose(RFC_CONN_HANDLE handle);
// Tells the partner that this side aborted (the text, at most 255
// characters, or "External server aborted without message") and ends the
// connection.
void RfcAbort(RFC_CONN_HANDLE handle, const char *text);
// Cancels the running call (RFC_CANCEL_TYPE): RFC_CANCELED, or why not.
RFC_RC RfcCancel(RFC_CONN_HANDLE handle, int type);
// 1 switches the character conversion of the connection off, any other
// value on; the partner's setting no longer changes it. RFC_OK.
RFC_RC RfcCharConversion(RFC_CONN_HANDLE handle, int off);
// The data calls over a parameter space (exports, imports, tables). The
// exception name goes into the caller's buffer (33 bytes) when there is one.
RFC_RC RfcCallExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function);
RFC_RC RfcReceiveExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, char *exception);
RFC_RC RfcCallReceiveExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function, char *exception);
RFC_RC RfcGetDataExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space);
RFC_RC RfcSendDataExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space);
// Calls with an XML parameter document ("XML FUNCTION", or the given
// function with the document as its one unnamed parameter) and receive the
// answer's documents into *document: the first one as a text the library
// allocates (whatever *document held is not freed), a further one of the
// same answer appended to it; the caller frees it with RfcFreeString, also
// after a failure. An answer without a document leaves *document as it was.
// (An XML parameter's addr is the address of its text pointer: see xmlrfc.h.)
RFC_RC XMLRemoteFunctionCall(RFC_CONN_HANDLE handle, const char *xml, char **document, char **exception);
RFC_RC XMLRfcCallReceive(RFC_CONN_HANDLE handle, const char *function, const char *xml, char **document,
                         char **exception);

// ---- structures and the C header generator ----

// Installs a structure of `count` fields and stores its type handle; an
// identical list gets the handle it already has. The fields' offsets are
// computed from their order, lengths and alignments and written into the
// elements (the offsets passed in are not read). The six fixed-length
// types must have their length (DATE and FLOAT 8, TIME 6, INT 4, INT2 2,
// INT1 1), as in every parameter list. RFC_INVALID_PARAMETER for a wrong
// length, a null list with fields, no handle or a structure over 65535
// bytes; RFC_MEMORY_INSUFFICIENT when the type cannot be built. The name
// appears only in the trace.
RFC_RC RfcInstallStructure(const char *name, RFC_TYPE_ELEMENT *elements, unsigned count, RFC_TYPE_HANDLE *handle);
// The same with the elements' own offsets, each at least where the field
// would go aligned behind the one before (RFC_INVALID_PARAMETER otherwise).
RFC_RC RfcInstallStructure2(const char *name, RFC_TYPE_ELEMENT *elements, unsigned count, RFC_TYPE_HANDLE *handle);

// The C identifier made from a dictionary name of `length` characters
// (blanks around it ignored, cut at a blank inside): a leading digit
// becomes "DG_"; letters, digits and '_' stay; any other character becomes
// a code letter ('#' N, '$' D, '%' P, '/' S, others X) followed by '_' and,
// except at the start, preceded by '_'. Returns its length, 0 for an empty
// name. `out` (size bytes) is cleared first and always terminated; a piece
// that would not fit ends the identifier before it.
int RfcNormalizeTabOrFldName(const char *name, unsigned length, char *out, int size);

// Writes a C header for the dictionary structure `name` as the partner
// describes it (RFC_GET_STRUCTURE_DEFINITION): the structure with fillers
// for the partner's offsets, the field lengths and types, and under
// RFC_DEFINE_STRUCTURE the element table for RfcInstallStructure. RFC_OK;
// RFC_NOT_INITIALIZED before the library is; RFC_FAILURE after a line
// "#error ..." was written into the file (no definition, a name that is no
// dictionary name of 1 to 30 characters, more than 1000 fields, fields
// that do not fit together). Names and texts from the partner never reach
// the header unchecked: fields are written under their C identifiers, and
// the element table's names are printable characters other than '"', '\'',
// '\\', '?' and '*'; the file holds no control character but line ends
// and tabs.
RFC_RC RfcStructureToFile(RFC_CONN_HANDLE handle, const char *name, FILE *file);
// The same into the file `path`, created or truncated ("-" is standard
// output); RFC_FAILURE also when it cannot be created.
RFC_RC RfcStructureToFileByName(RFC_CONN_HANDLE handle, const char *name, const char *path);

// ---- connection attributes and settings ----

// Who talks to whom on a connection, as RfcGetAttributes reports it: a
// record of 553 bytes that applications print and copy whole, so its layout
// is fixed byte for byte. Every text is terminated; a field that does not
// apply to the partner holds blanks.
struct RFC_CONN_ATTRIBUTES {
    char destination[65];      // the connection's destination, up to its first blank
    char own_host[101];        // this host, as the library was initialised
    char partner_host[101];
    char system_number[3];     // two digits for an R/3 partner
    char system_name[9];       // the partner's system id; "(extern)" for an external program
    char client[4];            // logon client; on a server the caller's
    char user[13];             // logon user; on a server the caller's
    char language[2];          // the one-character language key
    char trace;                // 'X' when the connection traces, else blank (not terminated)
    char iso_language[3];      // the two-letter ISO code of the language
    char own_codepage[5];      // "*" while the connection waits to take the partner's
    char partner_codepage[5];
    char role;                 // 'C' client, 'S' server (not terminated)
    char own_type;             // 'E' client or started program, 'R' registered program
    char own_release[5];
    char partner_type;         // '2' R/2, '3' R/3, 'E' external program, 'R' registered program
    char partner_release[5];
    char kernel_release[5];    // the partner's kernel
    char convid[9];            // the CPI-C conversation id
    char password_state;       // R/3 logon: 'O' valid, 'M' must be changed, 'N' new; else blank
    // The gateway as the connection was given it: where a registered server
    // is registered, or the one a client was opened through; empty when none
    // was named. A router route shows its passwords as '*'.
    char gateway_host[101];
    char gateway_service[33];  // service name or port, as given
    char reserved[79];         // zero
};
static_assert(sizeof(RFC_CONN_ATTRIBUTES) == 553, "RFC_CONN_ATTRIBUTES is a 553-byte record");

// Clears the record and fills it: RFC_OK, or RFC_FAILURE before RfcInit,
// for a handle of no open connection, or without the thread's RFC state
// (the record then stays cleared).
RFC_RC RfcGetAttributes(RFC_CONN_HANDLE handle, RFC_CONN_ATTRIBUTES *attributes);

// SNC of a connection's conversation: whether it is protected (*on 1 or 0),
// the partner's SNC name, the partner's access-control key (*length bytes
// of `size`). RFC_OK, RFC_FAILURE with the reason for RfcLastErrorEx
// (unknown handle, or the CPI-C layer's text), RFC_NOT_INITIALIZED before
// RfcInit.
RFC_RC RfcSncMode(RFC_CONN_HANDLE handle, int *on);
RFC_RC RfcSncPartnerName(RFC_CONN_HANDLE handle, char *name, int size);
RFC_RC RfcSncPartnerAclKey(RFC_CONN_HANDLE handle, void *key, int size, int *length);
// Conversions between an SNC name and its access-control key through the
// SNC library named. RFC_OK or RFC_FAILURE; the error record (may be null)
// is cleared first and says why.
RFC_RC RfcSncNameToAclKey(const char *snc_library, const char *name, void *key, int size, int *length,
                          RFC_LAST_ERROR_EX *error);
RFC_RC RfcSncAclKeyToName(const char *snc_library, const void *key, int key_length, char *name, int size,
                          RFC_LAST_ERROR_EX *error);

// The connection's own code page (four digits), or the partner's when the
// text begins with '*'. The next message introduces the connection again
// with it, and the partner's character data convert into it from then on.
// RFC_OK, RFC_FAILURE for a handle of no open connection or no code page,
// RFC_NOT_INITIALIZED before RfcInit.
RFC_RC RfcSetCodePage(RFC_CONN_HANDLE handle, const char code_page[4]);
// The process's own code page (four digits), which connections opened from
// then on start with. RFC_OK.
RFC_RC RfcSetSystemCodePage(const char code_page[4]);
// Switches the trace of one connection (bit 0 of `on`), or with handle 0 of
// the process and every open connection.
void RfcSetTrace(RFC_CONN_HANDLE handle, int on);

// Control requests. A positive out_length with an output clears that many
// bytes first; every output must be at least as long as what the code
// writes into it.
//   1, 2  RFC_CALL_NOT_SUPPORTED (no tracing module of this kind exists)
//   3     out[0] = 'X' when the connection traces, else blank (out_length >= 1;
//         RFC_FAILURE otherwise)
//   4     the RFC_CONN_HANDLE of the connection a playback connection runs for
//         (out_length >= 4); RFC_FAILURE when there is none
//   5     in_length 4: the int at `in` switches the compact numbering of table
//         deltas; RFC_FAILURE otherwise
//   6     in_length 4: the int at `in` becomes the process's I/O mode word;
//         RFC_CALL_NOT_SUPPORTED otherwise
//   7     out_length 16: four uint32_t words of the runtime storage: blocks,
//         bytes, peak blocks, peak bytes (each at most 0xFFFFFFFF);
//         RFC_FAILURE for another length, RFC_CALL_NOT_SUPPORTED when the
//         storage layer fails
//   other RFC_CALL_NOT_SUPPORTED
RFC_RC RfcIoCtl(RFC_CONN_HANDLE handle, int code, int in_length, const void *in, int out_length, void *out);

// Language keys: a two-letter ISO code (either case; a single character, or
// one followed by a blank, is taken as the key itself) into the
// one-character key with its terminator: 0, or 1 for an empty or unknown
// code. And back: the ISO code with its terminator; a key of no language
// comes back as it is. 0.
int RfcIsoLangToSap(const char iso[2], char sap[2]);
int RfcSapLangToIso(const char *sap, char iso[3]);

// Packed decimals of `bcd_length` bytes and their text form. Text to
// packed: `length` characters; *decimals asks for that many decimals, -1 for
// the text's own count (written back). 0; 2 the number does not fit (the
// field is zero); 3 a syntax error (the field holds zero); 4 for a field
// length below 1. Packed to text: right-aligned in `text_length`
// characters, not terminated, the last one for the sign; a negative
// `decimals` asks for the shortened form with at most -decimals decimals.
// 0; 3 for a digit nibble above 9 and 4 for a field longer than 16 bytes
// or shorter than 1, or no room for the text (nothing written in either
// case); 11 when the work area of a very long text could not be had (the
// text is then blank).
int RfcConvertCharToBcd(const char *text, int length, int *decimals, void *bcd, int bcd_length);
int RfcConvertBcdToChar(const void *bcd, int bcd_length, int decimals, char *text, int text_length);

// ---- SAPGUI start and the front-end pipe ----

// Sizes of the SAPGUI starter's texts. The command line that its texts
// show (program and arguments joined by blanks) holds at most
// RFC_GUI_CMDLINE_MAX characters; a longer one is refused before anything
// starts. RFC_GUI_MESSAGE_SIZE holds the longest text with its
// terminator: that command line with the system's error text or the exit
// code behind it, or a front end's own error text. RFC_GUI_RESULT_SIZE
// holds the data of a success report as the starter reads it.
enum { RFC_GUI_CMDLINE_MAX = 255, RFC_GUI_MESSAGE_SIZE = 384, RFC_GUI_RESULT_SIZE = 256 };

// Starts a SAPGUI front end and reads its one-line report from the front
// end's standard output. The program is `program` or, when null,
// /usr/sap/<sysname>/SYS/exe/run/sapgui; its arguments are the words of
// `parameters` (split at blanks, passed on as they are: no command
// interpreter sees them), then "name=<sysname>" and "nr=<sysnr>". A system
// name that is empty, "." or "..", or holds a '/', is refused.
// 0: the front end reported success and goes on running; `message` is
// empty and `result` holds the data of its report (unchanged without
// data). 1: nothing started, the front end reported an error, ended
// without a report or gave none in time (it is then killed); `message`
// says which, `result` is unchanged. Router passwords ("/P/" and "/W/"
// parts) are shown masked in every text. Only the started front end is
// waited for: no other child of the process is reaped, and the child-exit
// signal's disposition and the signal mask are as they were on return.
int RfcStartGui(const char *program, const char *parameters, const char *sysname, int sysnr,
                char message[RFC_GUI_MESSAGE_SIZE], char result[RFC_GUI_RESULT_SIZE]);

// The front end's side: each writes its report line to standard output and
// closes it. RfcGuiOK reports success with `length` bytes of data as
// upper-case hexadecimal ("RFC_OK.0A1B"), or without data ("RFC_OK") for
// none or when the text cannot be allocated; RfcGuiError reports failure
// with the text ("RFC_ERROR=..."), "internal sapgui error." for null.
void RfcGuiOK(const void *data, unsigned length);
void RfcGuiError(const char *text);
// Formats to `stream`, flushes it and closes it.
void RfcGuiPrintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes "sapgui" with its terminator (7 bytes) into `buffer`; 1.
int RfcQueryGui(char *buffer);
// Nothing to register; 0.
int RfcRegisterGui(void);

// ---- SAPGUI support on RFC connections ----
//
// A client connection may ask its partner for ABAP debugging or for screens
// in a SAPGUI (ABAP_DEBUG and USE_SAPGUI of the connect string, the
// destination's entry, trace 68 or 69 and use_sapgui of the open options,
// the environment variable RFC_DEBUG): after the logon the open tells the
// partner so with SYSTEM_RFC_VERSION_3_INIT, naming a SAPGUI registered at
// a gateway when the environment variable RFC_REMOTE_GUI describes one
// ("PROGID=.. GWHOST=.. GWSERV=..", at most 64, 100 and 32 characters); a
// partner that refuses fails the open. The partner then asks for a SAPGUI
// with the built-in RFC_START_GUI, which starts the front end with
// RfcStartGui: the program the environment variable SAPGUI names, or the
// system's own, with a SAPGUI connect string made from the partner's command
// (STGUICMD, up to 512 characters) and this connection's addresses (on a
// server connection: the command as it came, behind the route the
// environment variable RFC_GUI_ROUTE names when it is set), and answers
// MESSAGE (empty when it started) and CONNECTSTRING. The front end finds
// the connection's code page in the environment variable SAP_CODEPAGE
// unless that is set already.

// RFC_START_GUI starts a program on this host at the partner's request.
// Unless the application allows it here (nonzero), the module starts
// nothing and answers every call with a MESSAGE that says so; the
// connection goes on. RFC_OK.
RFC_RC RfcAllowStartGui(int allow);

// 1 when a SAPGUI is attached to the connection (the partner took the
// version-3 set-up), else 0 (also for an unknown handle).
int RfcGuiCheck(RFC_CONN_HANDLE handle);

// Longest SAPGUI connect string: the partner's command has as many
// characters. The starter takes command lines of RFC_GUI_CMDLINE_MAX
// characters only: a longer connect string is refused when it is started.
enum { RFC_GUI_CONNECT_MAX = 512 };

// For an application that starts the SAPGUI itself: runs the version-3
// set-up on an open connection with `debug` and `sapgui` (1 SAPGUI, 2
// invisible). With `reinstall` nonzero and no remote description, the
// partner's RFC_START_GUI comes to this function instead of the built-in
// module: its connect string goes into `connect_string` (emptied first)
// and RFC_OK is returned; the application starts the SAPGUI (RfcGuiStart)
// and answers with RfcGuiReturn. RFC_OK with an empty connect string when
// the partner asked for none. Only this connection's RFC_START_GUI is taken
// so; what served it (the built-in module, or what the application
// installed) serves it again before this function returns. Failures fill the error record (cleared
// first; may be null): an unknown handle, "SAPGUI is already locally
// started" (`reinstall` 1 on a connection with a SAPGUI attached: the
// connection is closed), a call of another function ("Only function
// 'RFC_START_GUI' available at this time": the connection is aborted), a
// command that makes no SAPGUI connect string (it is answered with the
// reason as MESSAGE, and the connection goes on), the partner's refusal.
RFC_RC RfcGuiPrepare(RFC_CONN_HANDLE handle, int reinstall, int debug, int sapgui, const char *remote_description,
                     char connect_string[RFC_GUI_CONNECT_MAX + 1], RFC_LAST_ERROR_EX *error);
// Answers the RFC_START_GUI that RfcGuiPrepare took with MESSAGE and
// CONNECTSTRING, then receives the partner's answer to the version-3
// set-up; a SAPGUI is attached afterwards. RFC_OK, or the failure with the
// error record filled (cleared first; may be null). Neither the trace nor a
// dump shows the connect string, which may carry router passwords.
RFC_RC RfcGuiReturn(RFC_CONN_HANDLE handle, const char *message, const char *connect_string,
                    RFC_LAST_ERROR_EX *error);
// Starts a SAPGUI front end for a connect string that RfcGuiPrepare made
// (RfcStartGui with the program in the environment variable SAPGUI, or the
// system's own, for the system id and number of the RFC_START_GUI that
// RfcGuiPrepare took last; without one the start is refused). Afterwards
// `message` is empty when the front end started and holds the reason
// otherwise, "CANNOT START SAPGUI" when the starter gave none; `result`
// (RFC_GUI_RESULT_SIZE bytes, may be null) gets the data of the front end's
// report and is unchanged without.
void RfcGuiStart(const char *connect_string, char message[RFC_GUI_MESSAGE_SIZE], char *result);

// ---- transactional calls and transaction ids ----
//
// A transactional call is executed once by its receiver however often it
// is sent: it travels under a transaction id (TID) of 24 characters, is
// recorded rather than sent, shipped to the partner's ARFC_DEST_SHIP and
// confirmed afterwards (ARFC_DEST_CONFIRM), so that the partner may forget
// the TID. The server side is built in: every server connection answers
// ARFC_DEST_SHIP, ARFC_DEST_CONFIRM, API_CLEAR_TID and API_CREATE_TID, and
// asks the application's transaction callbacks, when it installed them,
// whether and how a shipped transaction runs.
//
// Sizes of a TID buffer. The functions that hand out a TID as a text
// (RfcCreateTransID, RfcIndirectCall, RfcGetTransID, RfcGuidToTid) write
// its 24 characters and a terminator: 25 bytes. RfcCreateLocalTransID
// writes the 24 characters only, never a 25th byte. Every function that
// reads a TID reads at most 24 characters and stops at a terminator before
// them (the rest then counts as blanks); none needs one.
enum { RFC_TID_LENGTH = 24 };
typedef char RFC_TID[RFC_TID_LENGTH + 1];

// The application's transaction callbacks, each called with the TID as a
// terminated text in a buffer of the library (a copy: writing into it
// changes nothing). check returns 0 to run the transaction, a positive
// value when it ran already (the call is then answered without running it
// again), a negative one when it cannot be locked now (the shipment is
// refused and the sender tries again later). commit follows a run that
// succeeded, rollback one that failed; confirm comes when the sender
// confirms the TID, after which the application may forget it.
typedef int (*RFC_ON_CHECK_TID)(RFC_TID tid);
typedef void (*RFC_ON_COMMIT)(RFC_TID tid);
typedef void (*RFC_ON_ROLLBACK)(RFC_TID tid);
typedef void (*RFC_ON_CONFIRM_TID)(RFC_TID tid);

// Client side. Each returns the code of the call that failed; tables the
// function creates for a shipment are always deleted again.

// A TID made by the partner (its API_CREATE_TID) into tid, terminated.
RFC_RC RfcCreateTransID(RFC_CONN_HANDLE handle, char tid[25]);
// A TID made here, into tid[0..23] (no terminator). 0. Made from this
// host's IPv4 address, the process id, the time in seconds and a counter
// of the process: ids made within one second differ in their last four
// characters (the counter repeats after 65536 ids).
int RfcCreateLocalTransID(char tid[24]);
// One transactional call of `function`. An empty TID (no character, or
// only blanks, before a terminator) is first made by the partner and
// handed back in tid, terminated. The call is recorded, shipped with
// ARFC_DEST_SHIP and, once shipped, confirmed with ARFC_DEST_CONFIRM
// (whose result is not looked at). RFC_MEMORY_INSUFFICIENT when the
// tables of the shipment cannot be created, RFC_NOT_INITIALIZED before
// RfcInit.
RFC_RC RfcIndirectCall(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables,
                       char tid[25]);
// A queued call: shipped under the given TID (none: RFC_INVALID_PARAMETER)
// into the partner's queue `queue` (upper-cased; null or empty: a
// transactional call) with its counter; not confirmed. A queue name longer
// than 24 characters is refused with RFC_INVALID_PARAMETER, never cut.
RFC_RC RfcQueueInsert(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting, RFC_TABLE *tables,
                      const char *queue, int counter, const char tid[24]);
// RfcQueueInsert without a queue.
RFC_RC RfcIndirectCallEx(RFC_CONN_HANDLE handle, const char *function, RFC_PARAMETER *exporting,
                         RFC_TABLE *tables, const char tid[24]);
// The same with the exports and tables of a parameter space.
RFC_RC RfcIndirectCallExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function, char tid[25]);
RFC_RC RfcIndirectCallExExt(RFC_CONN_HANDLE handle, RFC_PARAM_SPACE *space, const char *function,
                            const char tid[24]);
// Asks the partner's API_CHECK_TID: RFC_OK when the TID has not run yet,
// RFC_EXECUTED when it has, or the code of the failed call.
RFC_RC RfcCheckTransID(RFC_CONN_HANDLE handle, const char tid[24]);
// Confirms the TID with the partner's API_CLEAR_TID.
RFC_RC RfcConfirmTransID(RFC_CONN_HANDLE handle, const char tid[24]);

// Server side.

// Installs the four callbacks for the process (null: none). RFC_OK.
RFC_RC RfcInstallTransactionControl(RFC_ON_CHECK_TID check, RFC_ON_COMMIT commit, RFC_ON_ROLLBACK rollback,
                                    RFC_ON_CONFIRM_TID confirm);
// Called by a function that runs inside a shipped transaction: notes
// `confirm` (may be null), which is called with the TID, once, at the next
// confirmation, and copies the running TID into tid, terminated. RFC_OK;
// RFC_NO_TID when no transaction runs (tid stays as it was, the function
// is noted all the same); RFC_MEMORY_INSUFFICIENT without the thread's RFC
// state.
RFC_RC RfcGetTransID(RFC_ON_CONFIRM_TID confirm, char tid[25]);
// The sender's user (12 characters) and destination (32) of the running
// shipped transaction, blank-padded, not terminated; blank outside one.
// RFC_OK, or RFC_MEMORY_INSUFFICIENT without the thread's RFC state.
RFC_RC RfcGetTrfcInfo(char user[12], char destination[32]);
// Runs the calls recorded in `data` (lines of callid_length header bytes
// and 1785 stream bytes) on behalf of the connection `handle`, as the
// built-in ARFC_DEST_SHIP does. Mode bit 0: the TID, the sender's
// destination and user come from the first line of `state` (466 bytes;
// TID at 0, destination at 24, user at 117); bit 1: the check, commit and
// rollback callbacks are asked. Without bit 0 the TID is the given one (24
// characters) or 24 '0's. `comment` (at most 72 characters) is the running
// transaction's comment. While RFC_PLAYBACK_NESTING_MAX replays run, one
// inside the other, a further one is refused (RFC_FAILURE); a replay inside
// another leaves the outer one's TID, sender and comment as they were.
enum { RFC_PLAYBACK_NESTING_MAX = 4 };
RFC_RC RfcPlayback(ItHandle data, int callid_length, RFC_CONN_HANDLE handle, int mode, ItHandle state,
                   const char *tid, const char *comment, int comment_length);

// External transactions of an R/3 partner of release 4 or later: start,
// prepare, commit and abort, under an external id of at most 32 characters
// (length 0: none). trans_id is the partner's transaction id (128
// characters), written by RfcTxStart and read by the others. RFC_FAILURE
// with the error record filled (group RFC_ERROR_PROGRAM or
// RFC_ERROR_SYSTEM_FAILURE) for no connection, a partner that cannot take
// them, or an id that is too long; the code of a failed call with the
// error record that RfcLastErrorEx gives. The record may be null.
RFC_RC RfcTxStart(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                  RFC_LAST_ERROR_EX *error);
RFC_RC RfcTxPrepareToCommit(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                            RFC_LAST_ERROR_EX *error);
RFC_RC RfcTxCommit(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                   RFC_LAST_ERROR_EX *error);
RFC_RC RfcTxAbort(RFC_CONN_HANDLE handle, const char *external_id, int length, char trans_id[128],
                  RFC_LAST_ERROR_EX *error);

// A 16-byte identifier as a TID: six base-41 digits
// ("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ#@&$-", most significant first) for
// each of its four words in order; tid is terminated. 0.
int RfcGuidToTid(const uint32_t guid[4], char tid[25]);
// And back: six characters a word; a character outside the digits counts
// as 0, and tid[24] is set to the terminator. Six digits reach beyond 32
// bits: a group worth more than 0xFFFFFFFF is refused with
// RFC_INVALID_PARAMETER and the guid zeroed. 0.
int RfcTidToGuid(char tid[25], uint32_t guid[4]);

#endif
