// The RFC item stream: every message that crosses a connection is a sequence
// of items (2-byte id, 2-byte length, data, the id again; both header fields
// big-endian, FF FF announcing a 4-byte length). This unit owns the item
// ids, the writer of single items and of a few fixed item groups, and the
// record of the writer's last failure.
//
// Writers return 0 or the RFCIO_ERROR code of the failing write; the item
// id and a check number go to the thread's error block ("PUT ID=.. LINE=..").
#ifndef ABRFCPUT_H
#define ABRFCPUT_H

#include <cstdint>
#include <cstring>

#include "abrfcio.h"

// Item ids.
enum RFC_ITEM_ID : unsigned {
    RFCID_UP = 0x0001,          // up marker: end of a nested group
    RFCID_STAT_0002 = 0x0002,
    RFCID_SYSID = 0x0003,
    RFCID_DEST = 0x0006,
    RFCID_IPADDR = 0x0007,
    RFCID_HOST = 0x0008,
    RFCID_ALTUSER = 0x0009,
    RFCID_ALTCLIENT = 0x000A,
    RFCID_RELTEXT = 0x000B,
    RFCID_SENDER20 = 0x000C,
    RFCID_ALTCLIENT2 = 0x000E,
    RFCID_CLEAR123 = 0x000F,
    RFCID_TYPE = 0x0011,
    RFCID_RELEASE = 0x0012,
    RFCID_KERNREL = 0x0013,
    RFCID_RECCP = 0x0015,
    RFCID_HEADER = 0x0101,
    RFCID_FUNCTION = 0x0102,
    RFCID_PROTOCOL = 0x0103,
    RFCID_INFO104 = 0x0104,
    RFCID_INFO105 = 0x0105,
    RFCID_USER = 0x0111,
    RFCID_PASSWD = 0x0112,
    RFCID_LOGON113 = 0x0113,
    RFCID_CLIENT = 0x0114,
    RFCID_LANG = 0x0115,
    RFCID_SCRPASSWD = 0x0117,
    RFCID_LOGON120 = 0x0120,
    RFCID_OPTCHAR = 0x0121,
    RFCID_SENDER14 = 0x0122,
    RFCID_SENDER64 = 0x0123,
    RFCID_ENQKEY = 0x0125,
    RFCID_PWSTATE = 0x0126,
    RFCID_INFO127 = 0x0127,
    RFCID_CLIENTID = 0x0128,
    RFCID_METHOD1 = 0x0190,
    RFCID_METHOD2 = 0x0191,
    RFCID_METHOD4 = 0x0192,
    RFCID_INVDATA = 0x0193,
    RFCID_INVFLAGS = 0x0194,
    RFCID_PARKIND = 0x0200,
    RFCID_PARNAME = 0x0201,
    RFCID_PARVALUE = 0x0203,
    RFCID_PARSCRVALUE = 0x0204,
    RFCID_PARANNOUNCE = 0x0205,
    RFCID_PARNUMBER = 0x020E,
    RFCID_PARWNAME = 0x020F,
    RFCID_PARTYPE = 0x0210,
    RFCID_PARBCD = 0x0211,
    RFCID_PARTYPEID = 0x0212,
    RFCID_PARSTRUCT = 0x0213,
    RFCID_TABREF = 0x0300,
    RFCID_TABNAME = 0x0301,
    RFCID_TABINFO = 0x0302,
    RFCID_TABLINE = 0x0303,
    RFCID_TABSHORT = 0x0304,
    RFCID_TABLZ = 0x0305,
    RFCID_TABLZEND = 0x0306,
    RFCID_TABNUMBER = 0x030E,
    RFCID_TABWNAME = 0x030F,
    RFCID_TABUSED = 0x0310,
    RFCID_DELTA_OBJ = 0x0330,
    RFCID_DELTA_CONFIRM = 0x0331,
    RFCID_DELTA_ENTRY = 0x0332,
    RFCID_DELTA_ENTRYDATA = 0x0333,
    RFCID_DELTA_DATA = 0x0334,
    RFCID_DELTA_REBUILD = 0x0335,
    RFCID_DELTA_WITHDRAW = 0x0336,
    RFCID_DELTA_OFF = 0x0337,
    RFCID_OBJRELEASE = 0x0340,
    RFCID_OBJID = 0x0341,
    RFCID_EXCEPTION = 0x0401,
    RFCID_SYSFAILURE = 0x0402,
    RFCID_FAILTEXT3 = 0x0403,
    RFCID_FAILTEXT4 = 0x0404,
    RFCID_MSGV1 = 0x0411,
    RFCID_MSGV2 = 0x0412,
    RFCID_MSGV3 = 0x0413,
    RFCID_MSGV4 = 0x0414,
    RFCID_MSGCLASS = 0x0415,
    RFCID_MSGTYPE = 0x0416,
    RFCID_MSGNUMBER = 0x0417,
    RFCID_ANSWER = 0x0500,
    RFCID_SESSION = 0x0501,
    RFCID_CALL = 0x0502,
    RFCID_STOP = 0x0503,
    RFCID_LOGONONLY = 0x0504,
    RFCID_ASYNC = 0x0505,
    RFCID_RESULT9 = 0x0506,
    RFCID_QUEUED = 0x0507,
    RFCID_INFO508 = 0x0508,
    RFCID_OBJCTX = 0x050E,
    RFCID_OBJCALL = 0x050F,
    RFCID_CONVFLAG = 0x0510,
    RFCID_MARK512 = 0x0512,
    RFCID_LOGONMARK = 0x0513,
    RFCID_EXETIME = 0x0666,
    RFCID_EXETIMEF = 0x0667,
    RFCID_TICKET = 0x0670,
    RFCID_TICKETREQ = 0x0671,
    RFCID_XMLSKIP = 0x3C01,     // read over inside an XML document
    RFCID_XMLPARAM = 0x3C02,    // start and end of an XML document
    RFCID_XMLCALL = 0x3C03,
    RFCID_XMLEND = 0x3C04,
    RFCID_XMLTEXT = 0x3C05,     // a plain chunk of an XML document
    RFCID_XMLCOMPR = 0x3C06,    // a compressed chunk of an XML document
    RFCID_XMLFLAG = 0x3CFF,
    RFCID_CLOSE = 0x7777,
    RFCID_CONFIRM = 0x7FF7,
    RFCID_QEND = 0x7FFF,
    RFCID_END = 0xFFFF,
};

enum {
    RFC_ITEM_SHORTMAX = 0xFFFF,   // a length of this size or more goes in the long form
    RFC_SCRAMBLE_MAX = 1024,      // longest scrambled value
    RFC_SCRAMBLE_SEED = 4,
};

// Big-endian fields of item headers and of the data of some items.
inline void rfc_be16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
inline void rfc_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline unsigned rfc_get16(const unsigned char *p)
{
    return (unsigned)p[0] << 8 | p[1];
}
inline uint32_t rfc_get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The header of an item (4 or 8 bytes); returns its size.
unsigned rfc_itemhead(unsigned char head[8], unsigned id, uint32_t length);

int ab_rfcput(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned length);
// A 4-byte big-endian number as the item's data.
int ab_rfcput32(RFC_CONN_HANDLE handle, unsigned id, uint32_t value);
// ab_rfcput for a parameter value: goes scrambled as 0x0204 while the
// connection sends parameter values scrambled (option flag 0x40).
int ab_RfcPutExt(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned length);
// A scrambled item: 4-byte seed, then the scrambled value. A value over
// 1024 bytes is refused with 2 before anything is written.
int ab_rfcscrput(RFC_CONN_HANDLE handle, unsigned id, const void *data, unsigned length);
// Formats one item into the caller's buffer (room for length + 10 bytes);
// returns its size.
unsigned ab_RfcPutToMemory(unsigned id, const void *data, unsigned length, void *buffer);
int ab_rfcnode(RFC_CONN_HANDLE handle, unsigned id);
int ab_rfcup(RFC_CONN_HANDLE handle, unsigned id);
// The end item and the flush of the message.
int ab_rfcend(RFC_CONN_HANDLE handle);
int ab_RfcConfirm(RFC_CONN_HANDLE handle);
int RemObjPutRIP(RFC_CONN_HANDLE handle, const unsigned char id[16], int mode);
int ab_RfcPutSyMsg(RFC_CONN_HANDLE handle, const char *cls, unsigned clen, const char *type, unsigned tlen,
                   const char *number, unsigned nlen, const char *v1, unsigned l1, const char *v2, unsigned l2,
                   const char *v3, unsigned l3, const char *v4, unsigned l4);
// Length without trailing blanks (0 for a null text).
unsigned csize(const char *text, unsigned length);
// Records a writer error and calls the write-error callback; 2 without
// per-thread state, else 0.
int rfcput_error(unsigned id, int check);

// One item straight into the output buffer when the connection is already
// writing and the whole item fits; otherwise through ab_rfcput. For runs of
// table lines.
int rfcput_fast(RFC_CNTL *c, unsigned id, const void *data, unsigned length);

#endif
