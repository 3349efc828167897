// Internals of the message-server client shared by its units: the
// connection state, the current packet, the trace helpers and the byte
// helpers of the wire forms. Not for callers outside the MS layer.
#ifndef MSXXI_H
#define MSXXI_H

#include <cstdint>
#include <cstring>

#include "dptrace.h"
#include "ms.h"
#include "mstrc.h"

#define MS_MOD "msxxi.c"

// Connection state.
extern int ms_attached;
extern NI_HDL ms_hdl;
extern int ms_timeS;
extern int ms_timeL;
extern int ms_timeR;
extern int ms_server_textlen;
extern int ms_my_version;
extern int ms_server_version;
extern char ms_my_name[MS_NAME_LN + 1];
extern unsigned char ms_my_msgtypes;
extern MS_EXIT_FN ms_exit_function;

// The current packet: built in place for sending, replaced by a received one.
extern NIBUF *ms_nibuffer;
extern unsigned char *ms_buffer;

inline MS_HEADER *MsHdr(void) { return (MS_HEADER *)ms_buffer; }

#define MS_TRC(lvl, ...)            \
    do {                            \
        if (ct_level >= (lvl))      \
            MsTrc((lvl), __VA_ARGS__); \
    } while (0)
#define MS_ERR(...) MsTrcErr(MS_MOD, __LINE__, __VA_ARGS__)

// A name of at most 20 characters (cut at the first NUL) NUL-padded to the
// 40-byte field, or blank-padded.
void MsIPutName(char *field, const char *name, bool blanks);
// The characters of a name field up to the first NUL or blank, at most 20, as
// a terminated text (out holds 21 bytes).
void MsIGetName(char *out, const char *field);
// The name of a field equals text (compared up to the first NUL or blank, at most 20 characters).
bool MsINameIs(const char *field, const char *text);

// Big-endian integers of the wire forms.
inline uint32_t MsGet32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void MsPut32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline unsigned short MsGet16(const unsigned char *p) { return (unsigned short)((p[0] << 8) | p[1]); }
inline void MsPut16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

extern const unsigned char ms_zero_key[MS_KEY_LN];

#endif
