// Per-thread state of the RFC layer: the error block that every failing
// operation fills, the message store, the two error-record builders that
// turn them into RFC_LAST_ERROR and RFC_LAST_ERROR_EX, the connection error
// state that makes a dead connection answer at once, and the cache through
// which the layer reads its environment variables.
//
// A failure is recorded in two steps: where it happens, an RFCIO_ERROR code
// and a place number go into the calling thread's error block (and a line
// "Error RFCIO_ERROR_<word> in <module> : <place>" into the RFC trace); when
// the application asks, the record builders add the driver's texts. The
// block remembers which connection the error belongs to, so that consuming
// the error releases that connection and no other.
#ifndef ABRFCERR_H
#define ABRFCERR_H

#include <cstdint>

#include "dptrace.h"
#include "rfcapi.h"

// Codes of the handle and I/O layer.
enum RFCIO_ERROR {
    RFCIO_ERROR_NONE = 0,
    RFCIO_ERROR_TOOLONG = 1,           // name or destination of 128 characters or more
    RFCIO_ERROR_NOMEM = 2,             // allocation failed, table full, no per-thread state
    RFCIO_ERROR_INTERNAL = 3,          // inconsistent handle table, failed cancel
    RFCIO_ERROR_NOHANDLE = 4,          // invalid handle, layer not initialised
    RFCIO_ERROR_SYSERROR = 5,          // a driver or CPI-C failure
    RFCIO_ERROR_ALREADY_WAITING = 6,   // a wait while waiting
    RFCIO_ERROR_NO_DATA = 8,           // a receive delivered no data
    RFCIO_ERROR_ILL_TYPE = 9,          // channel without driver
    RFCIO_ERROR_DEALLOCATED = 10,      // the conversation ended
    RFCIO_ERROR_NO_BUFFER = 15,        // an open left no I/O buffer
    RFCIO_ERROR_VERSION_MISMATCH = 21, // the library versions do not fit
    RFCIO_ERROR_MESSAGE = 22,          // communication error; the message says why
    RFCIO_ERROR_CANCELLED = 23,        // the call or the registration was cancelled
    RFCIO_ERROR_BUSY = 24,             // the gateway or CPI-C layer is out of resources
};

// The word after RFCIO_ERROR_ for a code ("NOMEM"), or its number as text.
const char *ab_rfcerrname(unsigned code);

// The error block of a thread.
struct RFC_ERROR_BLOCK {
    RFC_CONN_HANDLE handle;    // current handle: the connection of the last operation
    uint32_t code;             // RFCIO_ERROR
    uint32_t getcode;          // item-reader error code (1 to 5)
    uint32_t place;            // place number of the RFCIO_ERROR
    uint32_t getplace;         // place number of the reader error
    uint32_t putplace;         // place number of the writer error
    uint32_t getid;            // item id of the reader error
    uint32_t putid;            // item id of the writer error
    // The connection the recorded error belongs to, and the serial number
    // the connection had then: a handle freed and handed out again has
    // another serial, so a stale record never touches the new connection.
    RFC_CONN_HANDLE errhandle;
    uint32_t errserial;
    uint32_t seq;              // counts recorded errors: tells whether a call recorded one
};

#define RFC_MSG_SIZE 512
// The message a driver stores when the partner ended the conversation
// without a word of its own.
#define RFC_MSG_NO_MESSAGE "connection closed without message"
#define RFC_TEXT_SIZE 128
#define RFC_DEBUG_LINE 128
#define RFC_GUIROUTE_SIZE 100

typedef void (*RFC_WRITE_ERROR_CB)(void);

// The per-thread block. Later parts of the engine add their fields here (the
// reader's error store, the transaction state); nothing depends on its size.
// The trace stream, its maximum size and the second of the last time stamp
// belong to the RFC trace writer, which keeps them for the one thread.
// The failure texts of the last receive that ended with an exception or a
// failure (message, further text, exception key, each with its length).
struct RFC_RCV_ERROR {
    char message[128];
    uint32_t msglen;
    char failtext[32];
    uint32_t faillen;
    char key[32];
    uint32_t keylen;
    char exception[33];                 // the key handed to the caller of a receive
};

// The transactional state of a thread: the TID of the shipped transaction
// that runs (or is being confirmed), the confirm function the application
// noted for it, and what the sender said about it. The texts are fixed
// fields, blank-padded.
struct RFC_TRANS_STATE {
    char tid[24];
    uint8_t has_tid;                    // 0: no transaction runs
    RFC_ON_CONFIRM_TID confirm;         // noted by RfcGetTransID, called once
    char comment[72];
    char user[12];                      // the sender's, during a replay
    char dest[32];
    uint32_t depth;                     // replays running, one inside the other
};

struct RFC_THREAD_GLOBALS {
    char debugline[RFC_DEBUG_LINE];     // written by ab_drfc
    char msg[RFC_MSG_SIZE];             // message store, terminated
    RFC_ERROR_BLOCK err;
    RFC_WRITE_ERROR_CB write_error_cb;  // called after a recorded writer error
    char text[RFC_TEXT_SIZE];           // ab_rfcmessage and the receive texts
    char guiroute[RFC_GUIROUTE_SIZE + 1];
    uint32_t curid;                     // id of the last item header read
    RFC_CONN_HANDLE readhandle;         // connection the item reader works on
    RFC_RCV_ERROR rcv;
    RFC_TRANS_STATE trans;
};

// Thread globals.
RFC_THREAD_GLOBALS *ab_rfcthrglob(void);
void ab_rfcthr_exit(RFC_THREAD_GLOBALS *block);
void ab_rfcpro_exit(void);

// Error block.
int ab_set_error_no_trace(int code, int place);
// Records an RFCIO_ERROR of `handle` (0: of no connection) and writes
// "Error RFCIO_ERROR_<word> in <module> : <place>" and the error entry into
// the RFC trace. Drivers report their failures through it. Returns `code`,
// or RFCIO_ERROR_NOMEM without per-thread state.
int ab_rfcseterr(RFC_CONN_HANDLE handle, int code, const char *module, int place);
// Notes the current handle as the connection of the error just recorded;
// every function that records an error in the block calls it.
void ab_rfcerr_mark(RFC_THREAD_GLOBALS *g);
// The RFCIO_ERROR code recorded for the thread, 0 without one.
int ab_rfcerrcode(void);
// Clears the thread's error block.
void ab_rfcerrclear(void);
// Makes a handle the thread's current handle.
void ab_rfcsetcurrent(RFC_CONN_HANDLE handle);

// Connection error state.
void ab_RfcSetErrorState(RFC_CONN_HANDLE handle, int code, int place);
int ab_RfcCheckErrorState(RFC_CONN_HANDLE handle, int place);
// The profile switch is read again at the next check (the layer's end).
void ab_rfcerr_reset_profile(void);

// Message store. The formats are the caller's own texts: outside text goes
// in through "%s".
void ab_rfcmsgset(const char *fmt, ...) DP_PRINTF(1, 2);
void ab_rfcmsgset_notrc(const char *fmt, ...) DP_PRINTF(1, 2);
void ab_rfcmsgapp(const char *fmt, ...) DP_PRINTF(1, 2);
const char *ab_rfcmsgget(void);
void ab_rfcmsgclear(void);
void ab_rfcpexc(RFC_WRITE_ERROR_CB cb);

// Error records: mode 1 consumes the error (and releases the connection it
// belongs to), mode 0 only looks and changes nothing.
int ab_rfceinfo(RFC_LAST_ERROR *rec, int mode);
int ab_rfceinfo2(RFC_LAST_ERROR_EX *rec, int mode);

// Environment cache: RFC settings read once from the process environment
// and settable for the RFC layer alone.
#define RFC_ENV_ENTRIES 50
#define RFC_ENV_NAME 50
#define RFC_ENV_VALUE 256
const char *abrfc_getenv(const char *name);
void abrfc_putenv(const char *name, const char *value);
void rfcenvInit(void);

#endif
