// Records that an application exchanges with the RFC library: return codes,
// type codes, parameter and table lists, structure fields and the value
// records of byte strings and blobs. The engine reads and fills them; the
// functions of the public interface that take them are built on the engine.
#ifndef RFCAPI_H
#define RFCAPI_H

#include <cstdint>

#include "itab.h"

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
    RFCTYPE_XMLDATA = 28,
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

// Least forms of two records of the public interface, with only the fields
// the CPI-C channel drivers read; the functions that fill them (RfcAccept,
// RfcRegisterProgram, the client opens) are not built yet and complete
// them. All texts are terminated; both records are zeroed before filling.

// SNC settings handed with an option record to a client open.
struct RFC_SNC_DATA {
    int32_t mode;            // 1 = on
    int32_t qop;             // 0 = the driver's default (8)
    char myname[257];        // own SNC name
    char partnername[257];   // partner's SNC name
    char library[257];       // SNC library path
};

// Registration of a program id at a gateway (channel 12 accept).
struct RFC_REGISTER_DATA {
    char program_id[101];
    char gateway_host[101];  // host name or router route
    char gateway_service[33];
    char trace;              // 'X' traces the new connection
    int32_t snc_mode;        // 1 = on
    int32_t snc_qop;         // 0 = default (8)
    char snc_myname[257];
    char snc_lib[257];
};

#endif
