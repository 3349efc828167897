// Value conversion on import: every value the item reader takes from the
// stream (or from the lines of a decompressed table) lands in its
// destination with the destination's length (shorter values padded by type,
// longer ones cut), unscrambled when it came scrambled, and converted from
// the partner's representation (byte order, float format, code page, 2-byte
// wide characters, structures field by field), which the partner's header
// item announced.
//
// Nothing the partner sends can end the process here: a value that cannot
// be taken gives 12 (length mismatch), a short stream RFCGET_SHORT, and bad
// data (an impossible float, a conversion that is not one to one, a
// structure description that does not fit) RFCGET_BADDATA with the reason
// in the message store.
#ifndef ABRFCIMP_H
#define ABRFCIMP_H

#include <cstdint>

#include "abrfcio.h"
#include "abrudi.h"
#include "rfcapi.h"

// Results of the item reader and of the value readers.
enum RFCGET_RESULT {
    RFCGET_OK = 0,
    RFCGET_NOT_RFC = 1,     // read error 1: not an RFC partner
    RFCGET_SHORT = 2,       // read error 2: too few bytes
    RFCGET_TRAILER = 3,     // read error 3: the trailer does not repeat the id
    RFCGET_NODE = 4,        // read error 4: an up marker of another node
    RFCGET_STATE = 5,       // read error 5: an item the reader's state does not allow
    RFCGET_SYSFAIL = 6,     // the partner reported a system failure
    RFCGET_EXCEPTION = 7,   // the partner raised an exception
    RFCGET_CALL = 8,        // a call arrived where an answer was expected
    RFCGET_R9 = 9,          // item 0x0506
    RFCGET_CLOSED = 10,     // the partner closed the connection
    RFCGET_NOGLOB = 11,     // no thread globals (or no memory for a string)
    RFCGET_INVALID = 12,    // a value of the wrong length
    RFCGET_BADDATA = 13,    // the partner's data break the protocol; the connection ends
};

// Records a protocol violation of the partner: read error 13 with its check
// number, and "<error id>: <details>" as the thread's message. Returns 13.
int rfcget_baddata(int check, const char *errorid, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Type information of a parameter, a table line or a received description.
enum {
    RFC_TI_NONE = 0,
    RFC_TI_ELEM = 1,      // elementary: type, length, decimals
    RFC_TI_PACKED = 2,    // packed number with decimals
    RFC_TI_TYPEID = 3,    // 16-byte type identifier (not interpreted)
    RFC_TI_HANDLE = 4,    // a type handle
    RFC_TI_HINT = 5,      // structure description in varint form
    RFC_TI_RUDI = 6,      // runtime type
};

struct RFC_TYPE_INFO {
    uint32_t kind;
    int32_t decimals;
    uint32_t rfctype;
    uint32_t length;
    uint32_t extra;
    RudiId rudi;                  // kind 6
    RFC_TYPE_HANDLE handle;       // kind 4
    const unsigned char *hint;    // kind 5, and its length
    uint32_t hintlen;
    uint32_t typeident[4];           // kind 3
};

struct RFC_VAL_INFO;
typedef int (*RFC_MOVE_FN)(void *arg, RFC_VAL_INFO *value);

struct RFC_VAL_INFO {
    void *addr;                   // destination; null: the value is read over
    uint32_t length;              // destination length
    uint32_t type;                // RFCTYPE of the destination
    uint32_t rcvlen;              // set while reading, at most the destination length
    RFC_TYPE_INFO tinfo;
    int noconv;                   // stored as received
    void *entry;                  // the parameter or table entry
    RFC_MOVE_FN move;             // called after the value was stored
    void *movearg;
};

// Where values are read from: the connection, or memory (lines of a
// decompressed table) that advances by each value.
struct RFC_READ_SRC {
    RFC_CONN_HANDLE handle;
    const unsigned char *mem;
    uint32_t memleft;
};

enum { RFC_GET_PLAIN = 0, RFC_GET_SCRAMBLED = 1, RFC_GET_SHORTENED = 2 };

int rfc_getdata(RFC_READ_SRC *src, RFC_VAL_INFO *value, uint32_t length, int mode, uint32_t linelen);
int ab_rfcvalue(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, uint32_t length);
int ab_rfcunscr(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, uint32_t length);
int ab_rfcdecompr(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, uint32_t length, uint32_t linelen);
int ab_RfcMemoryValue(RFC_CONN_HANDLE handle, const unsigned char **memory, uint32_t *left, RFC_VAL_INFO *value,
                      uint32_t length);
// A value into a plain field (characters blank-padded, converted).
int rfcvalueSingleField(RFC_CONN_HANDLE handle, void *address, uint32_t size, unsigned rfctype, uint32_t length);
int ab_RfcGetScalarValue(RFC_CONN_HANDLE handle, void *address, uint32_t size, unsigned rfctype, uint32_t length);
// Moves the bytes: at most the destination length is kept, the rest read
// over. 0 or RFCGET_SHORT.
int rfc_readData(RFC_READ_SRC *src, void *dest, uint32_t destlen, uint32_t length);

int rfc_convert(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value);
void swapShorts(unsigned char *bytes, uint32_t length);
int expandShortsToWChars(unsigned char *dest, uint32_t rcvlen, uint32_t destlen, unsigned type);

// Structures field by field; installed as ab_f_convert and ab_f_clear.
typedef int (*RFC_CONVERT_FN)(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value);
int rfcext_convert(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, RFC_CONVERT_FN convert);
int rfcext_clear(RFC_VAL_INFO *value);
int rfcext_clear_structure(RFC_VAL_INFO *value);
extern int (*ab_f_convert)(RFC_CONN_HANDLE handle, RFC_VAL_INFO *value, RFC_CONVERT_FN convert);
extern int (*ab_f_clear)(RFC_VAL_INFO *value);

// One element of a structure's view.
struct RFC_VIEW_ELEM {
    uint32_t offset;
    uint32_t length;
    uint32_t rcvlen;
    unsigned rfctype;
    int decimals;
    RudiId rudi;          // nested structures
};
enum { RFC_VIEW_MAX = 1024 };
// The elements of a structure value, clamped to the destination (and to the
// received bytes when the value has a received length). 0, or RFCGET_BADDATA
// for a view that cannot be built (unknown kind, too many elements, a
// description that runs out).
int RfcGetView(const RFC_VAL_INFO *value, RFC_VIEW_ELEM *elems, unsigned *count, int userecv);

void RfcSetValInfoScalar(RFC_VAL_INFO *value, void *address, uint32_t length, unsigned rfctype);
void RfcSetValInfoFromTypeInfo(RFC_VAL_INFO *value, void *address, const RFC_TYPE_INFO *tinfo);
void RfcSetTypeInfoFromXTyp(RFC_TYPE_INFO *tinfo, uint32_t length, unsigned rfctype, RudiId rudi, int decimals);
void RfcSetValInfoFromXTyp(RFC_VAL_INFO *value, void *address, uint32_t length, unsigned rfctype, RudiId rudi);
void RfcSetValInfoFromXTypTable(RFC_VAL_INFO *value, void *address, uint32_t length, unsigned rfctype,
                                RudiId rudi);
void RfcCheckTypeInfo(RFC_TYPE_INFO *tinfo, uint32_t linelen, unsigned linetype);
void rfcimp_xtyp(RudiId *out, unsigned rfctype, const RFC_TYPE_INFO *tinfo, uint32_t *used);
int ab_rfcGetRealLength(RudiId rudi, uint32_t *full, uint32_t *used);

int RfcResizeBlob(RFC_BLOB *blob, uint32_t size);
// As RfcResizeBlob; a wrong class or type, or no memory, gives RFCGET_BADDATA.
int resizeBlob(RFC_BLOB *blob, uint32_t size);

#endif
