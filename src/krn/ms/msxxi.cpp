// Message-server packets and connection: the packet buffers handed to the
// buffered network interface, the header forms of the three protocol
// versions, writing and reading one packet, login (with the fall-backs for
// older servers), logout and the connection parameters.
//
// Packets are always built and read in the version-4 layout. A packet goes
// out in the layout its version byte names, so that a server of version 3 or
// 2 gets the 70- or 228-byte header; a received packet is brought into the
// version-4 layout before anyone reads it.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errinfo.h"
#include "msxxi.h"
#include "nlsui3.h"

// Holds one server connection, in ms_hdl, and one current packet, ms_nibuffer, with ms_buffer
// pointing at its first byte. MsIAttach connects, logs in and settles ms_server_version, from
// which MsINiWrite picks the header form on the wire. To send, MsIBufInit prepares a blank header,
// the caller fills it, and MsINiWrite sends it. MsINiWrite may give the buffer away, so MsIBufInit
// has to run again before the next packet. To receive, MsIReadFromHdl waits for data, and
// MsINiRead puts the received packet in place of the current one.
int ms_attached = 0;
NI_HDL ms_hdl = NI_INVALID_HDL;
int ms_timeS = 3000;
int ms_timeL = 5000;
int ms_timeR = 0;
// Starts at MS_TEXT_LN on each login and is lowered when the server turns out to need an older
// form: MsIAttachOld sets MS_TEXT_LN_OLD, and MsIAttach sets MS_TEXT_LN_V2 for a server below
// version 3.
int ms_server_textlen = MS_TEXT_LN;
int ms_my_version = MS_VERSION;
int ms_server_version = MS_VERSION;
char ms_my_name[MS_NAME_LN + 1];
unsigned char ms_my_msgtypes = 0;
MS_EXIT_FN ms_exit_function = nullptr;
NIBUF *ms_nibuffer = nullptr;
unsigned char *ms_buffer = nullptr;
int msBufForeignCodePage = 0;
const unsigned char ms_zero_key[MS_KEY_LN] = {0};

static int last_nirc = 0;
static int MsIAttach_comp_called = 0;
static bool self_packet_done = false;

#define MS_CACHE_MAX 3
// Used as a stack: MsIBufFree pushes at cache_cnt and MsIBufAlloc pops from it, so entries at
// cache_cnt and above are null.
static NIBUF *msbuf_cache[MS_CACHE_MAX];
static int cache_cnt = 0;

// Shared scratch space. MsIConvertHeaderIn keeps the old header here while it rewrites the packet,
// and MsIConvertHeaderOut returns this array as its result, so such a result lasts only until the
// next conversion in either direction.
static unsigned char cvtbuf[MS_BUF_LN];

static const char ms_eyecatcher[MS_EYECATCHER_LN] = MS_EYECATCHER;
// MsBufConvertFromNet compares a packet's first bytes with this to tell whether its text fields
// still have to be converted.
static const unsigned char ms_eyecatcher_ebcdic[MS_EYECATCHER_LN] = {0x5C, 0x5C, 0xD4, 0xC5, 0xE2, 0xE2,
                                                                      0xC1, 0xC7, 0xC5, 0x5C, 0x5C, 0x00};

// ---- traces ----

void MsTrc(int level, const char *fmt, ...)
{
    if (ct_level < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    DpLock();
    // The level was already tested against ct_level, so DpTrcV gets a fixed 1 and the real level
    // travels in EntLev: 3 for level 3 and up, otherwise 1. EntLev is shared, so setting it,
    // writing the entry and putting it back to 2 all happen under the lock.
    EntLev = level >= 3 ? 3 : 1;
    DpTrcV(tf, 1, fmt, ap);
    EntLev = 2;
    DpUnlock();
    va_end(ap);
}

// Formats into a local buffer before taking the lock, cuts the text at 1023 characters and drops
// one trailing newline. The finished text goes out through "%s", so a percent sign in it is not
// read as a format again.
void MsTrcErr(const char *module, int line, const char *fmt, ...)
{
    if (ct_level == 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    DpLock();
    DpSetLoc(module, line);
    DpTrcErr(tf, "%s", text);
    DpUnlock();
}

// ---- names ----

void MsIPutName(char *field, const char *name, bool blanks)
{
    // Padding the whole field first is what ends a short name, because the memcpy below adds no
    // terminator. A null name leaves nothing but padding.
    memset(field, blanks ? ' ' : 0, MS_NAME_LN);
    if (name == nullptr)
        return;
    size_t n = strnlen(name, MS_CLIENT_NAME_LN);
    memcpy(field, name, n);
}

// Stops at a zero byte or a blank, so it reads fields padded either way by MsIPutName. A name with
// a blank inside is cut there. The caller's buffer needs MS_CLIENT_NAME_LN + 1 bytes.
void MsIGetName(char *out, const char *field)
{
    int i = 0;
    while (i < MS_CLIENT_NAME_LN && field[i] != 0 && field[i] != ' ') {
        out[i] = field[i];
        i++;
    }
    out[i] = 0;
}

bool MsINameIs(const char *field, const char *text)
{
    char name[MS_CLIENT_NAME_LN + 1];
    MsIGetName(name, field);
    return strcmp(name, text) == 0;
}

// ---- character conversion of text fields ----

int MsCpToNet(void *target, size_t size, unsigned *length, const void *source, size_t count)
{
    // Input longer than the target is cut to size. Without a foreign code page only 7-bit text is
    // accepted: the copy stops at the first byte above 0x7F and returns 1, so the target and
    // length are usable only after a return of 0.
    size_t n = count < size ? count : size;
    int rc = 0;
    if (msBufForeignCodePage) {
        memcpy(target, source, n);
        A7nToE8nInPlace(target, n);
    } else {
        const unsigned char *s = (const unsigned char *)source;
        unsigned char *t = (unsigned char *)target;
        size_t i = 0;
        for (; i < n; i++) {
            if (s[i] > 0x7F) {
                rc = 1;
                break;
            }
            t[i] = s[i];
        }
    }
    if (length != nullptr)
        *length = (unsigned)n;
    return rc;
}

int MsCpFromNet(void *target, size_t size, unsigned *length, const void *source, size_t count)
{
    size_t n = count < size ? count : size;
    // The conversion runs on the copy, so the source packet stays as it was received.
    memcpy(target, source, n);
    if (msBufForeignCodePage)
        E8nToA7nInPlace(target, n);
    if (length != nullptr)
        *length = (unsigned)n;
    return 0;
}

// Converts the four text fields in place: eyecatcher, receiver, key and sender. Byte 12, the
// version, lies outside each table, so it can choose the table before the conversion and still be
// traced afterwards. Versions 2 and 3 share a table because these fields have the same offsets in
// both.
static void convert_fields(unsigned char *p, bool toNet)
{
    struct Field {
        int off, len;
    };
    static const Field v4[] = {{0, 12}, {14, 40}, {58, 8}, {68, 40}};
    static const Field v3[] = {{0, 12}, {14, 20}, {38, 8}, {48, 20}};
    const Field *f = p[12] > 3 ? v4 : v3;
    for (int i = 0; i < 4; i++) {
        if (toNet)
            A7nToE8nInPlace(p + f[i].off, (size_t)f[i].len);
        else
            E8nToA7nInPlace(p + f[i].off, (size_t)f[i].len);
    }
}

// Does not look at the eyecatcher, unlike MsBufConvertFromNet, so it must run just once per packet
// and only after the text fields are filled in.
void MsBufConvertToNet(void *packet)
{
    if (!msBufForeignCodePage)
        return;
    unsigned char *p = (unsigned char *)packet;
    convert_fields(p, true);
    MS_TRC(2, "%s: V%d MSBUFFER converted\n", "MsBufConvertToNet", p[12] > 3 ? 4 : p[12] == 3 ? 3 : 2);
}

// Returns 1 only if it converted something. The eyecatcher is among the converted fields, so a
// second call on the same packet no longer matches and leaves it alone.
int MsBufConvertFromNet(void *packet)
{
    unsigned char *p = (unsigned char *)packet;
    if (!msBufForeignCodePage || memcmp(p, ms_eyecatcher_ebcdic, MS_EYECATCHER_LN) != 0)
        return 0;
    convert_fields(p, false);
    MS_TRC(2, "%s: V%d MSBUFFER converted\n", "MsBufConvertFromNet", p[12] > 3 ? 4 : p[12] == 3 ? 3 : 2);
    return 1;
}

// ---- packet buffers ----

NI_RC MsIBufAlloc(NIBUF **out, unsigned size, const char *text)
{
    // Every packet buffer has MS_BUF_LN bytes; a packet announced larger than
    // that is no message of this protocol.
    if (size > MS_BUF_LN) {
        MS_ERR("MsIBufAlloc: packet of %u bytes exceeds the packet buffer (%d)", size, MS_BUF_LN);
        return NIETOO_BIG;
    }
    // A cached buffer fits each request that passed the size check, since all have MS_BUF_LN
    // bytes. Only the data pointer and length are reset; the old bytes remain, so the user has to
    // write the header anew.
    if (cache_cnt > 0) {
        NIBUF *b = msbuf_cache[--cache_cnt];
        msbuf_cache[cache_cnt] = nullptr;
        b->data = b->buf;
        b->len = 0;
        *out = b;
        return 0;
    }
    // Hands MsIBufFree over with the new buffer, the routine that feeds the cache used above.
    NI_RC rc = NiBufAlloc2(out, MS_BUF_LN, text, MsIBufFree);
    if (rc != 0) {
        last_nirc = rc;
        MS_ERR("MsIBufAlloc: NiBufAlloc2 rc=%d", rc);
        return MSENISUBSYSTEM;
    }
    return 0;
}

// Takes the buffer over from the caller and sets the caller's pointer to null when it goes into
// the cache. With MS_CACHE_MAX buffers already waiting, the next one is really released.
void MsIBufFree(NIBUF **buf)
{
    if (buf == nullptr || *buf == nullptr)
        return;
    if (cache_cnt < MS_CACHE_MAX) {
        msbuf_cache[cache_cnt++] = *buf;
        *buf = nullptr;
        return;
    }
    MS_TRC(2, "MsIBufFree freeing buffer\n");
    NiBufFree2(buf);
}

// Clears the header only; bytes behind it keep their old content. Both names start as "-", and the
// version byte is ms_my_version, which is 3 rather than MS_VERSION during the second login attempt
// of MsIAttach.
void MsBufInit(void *packet)
{
    MS_HEADER *h = (MS_HEADER *)packet;
    memset(h, 0, sizeof *h);
    memcpy(h->eyecatcher, ms_eyecatcher, MS_EYECATCHER_LN);
    h->version = (unsigned char)ms_my_version;
    h->receiver[0] = '-';
    h->sender[0] = '-';
}

int MsIBufInit(void)
{
    // A buffer is missing here after MsINiWrite has given it to the network layer or after a
    // failed read; otherwise the current one is reused and its header overwritten.
    if (ms_nibuffer == nullptr) {
        int rc = MsIBufAlloc(&ms_nibuffer, MS_BUF_LN, "MS-BUF");
        if (rc != 0) {
            ms_nibuffer = nullptr;
            return MSENISUBSYSTEM;
        }
    }
    ms_nibuffer->data = ms_nibuffer->buf;
    ms_nibuffer->len = 0;
    ms_buffer = ms_nibuffer->data;
    MsBufInit(ms_buffer);
    return 0;
}

// ---- header conversions ----

static unsigned header_length(int version)
{
    return version > 3 ? MS_HDR_LN : version == 3 ? MS_HDR_LN_V3 : MS_HDR_LN_V2;
}

// The service text of a version-2 header: "-", a number or a name.
static unsigned short v2_service(const unsigned char *field)
{
    // The field has 20 bytes and may fill them all without a terminator, hence the extra byte. A
    // blank ends the text just as a zero does.
    char text[21];
    int n = 0;
    for (; n < 20; n++) {
        char c = (char)field[n];
        if (c == ' ')
            c = 0;
        if (c == 0)
            break;
        text[n] = c;
    }
    text[n] = 0;
    if (n == 0 || strcmp(text, "-") == 0)
        return 0;
    unsigned short port = 0;
    if (NiServToNo(text, &port) != 0)
        return 0;
    // The header stores the port in network byte order: 3600 is 0x0E10 and must lie in the packet
    // as the bytes 0E 10. Zero stands for no service, also when the name cannot be resolved.
    return htons(port);
}

int MsIConvertHeaderIn(void *packet, unsigned length, unsigned *newLength, int ownVersion, int packetVersion)
{
    unsigned char *p = (unsigned char *)packet;
    *newLength = length;
    if (length <= 12)
        return 0;  // a wake-up: no header at all
    // A packet of the same or a newer version is taken to have the version-4 header already and is
    // only checked, not moved.
    bool convert = ownVersion > packetVersion;
    unsigned hdr = convert ? header_length(packetVersion) : MS_HDR_LN;
    if (length < hdr) {
        // MsIReadFromHdl takes anything of at least MS_HDR_LN bytes for a message. A version-2
        // packet of 200 bytes would pass that test although its 228-byte header is incomplete, so
        // it is refused here; shorter ones can pass on as wake-ups.
        if (hdr == MS_HDR_LN_V2 && length >= MS_HDR_LN) {
            MS_ERR("MsIConvertHeaderIn: version %d packet shorter than its header (%u < %u)", packetVersion, length,
                   hdr);
            return MSEINTERN;
        }
        return 0;  // a wake-up
    }
    if (memcmp(p, ms_eyecatcher, MS_EYECATCHER_LN) != 0) {
        MS_ERR("MsIConvertHeaderIn: header destroyed");
        return MSEINTERN;
    }
    if (!convert)
        return 0;
    MS_TRC(2, "transform data ( %d >> %d )\n", packetVersion, ownVersion);
    // The old header has to be saved before anything moves: the new fields are wider, so writing
    // the receiver at 14 to 53 would already overwrite the old key at 38.
    memcpy(cvtbuf, p, hdr);
    unsigned dataLen = length - hdr;
    if (packetVersion == 3) {
        // Only the step from version 3 makes the packet longer, as both names grow from 20 to 40
        // bytes. From version 2 the header shrinks, so the data always fits. Source and target
        // overlap, hence memmove.
        if ((unsigned long)dataLen + MS_HDR_LN > MS_BUF_LN) {
            MS_ERR("MsIConvertHeaderIn: packet of %u bytes too large for version %d", length, ownVersion);
            return MSEINTERN;
        }
        memmove(p + MS_HDR_LN, p + MS_HDR_LN_V3, dataLen);
    } else {
        memmove(p + MS_HDR_LN, p + MS_HDR_LN_V2, dataLen);
    }
    // Eyecatcher and version sit at the same place in all forms and are left alone. The version
    // byte therefore still holds the sender's own version, which MsIAttach reads after the
    // conversion to settle ms_server_version.
    MS_HEADER *h = (MS_HEADER *)p;
    // Bytes 13 to 69 of both older forms carry the fields of version 3.
    h->msgerrno = (signed char)cvtbuf[13];
    memset(h->receiver, ' ', MS_NAME_LN);
    memcpy(h->receiver, cvtbuf + 14, 20);
    h->msgtype = cvtbuf[34];
    memset(h->reserved, 0, sizeof h->reserved);
    memcpy(h->key, cvtbuf + 38, MS_KEY_LN);
    h->flag = cvtbuf[46];
    h->iflag = cvtbuf[47];
    memset(h->sender, ' ', MS_NAME_LN);
    memcpy(h->sender, cvtbuf + 48, 20);
    if (packetVersion == 3) {
        memcpy(h->service, cvtbuf + 68, 2);
    } else {
        unsigned short s = v2_service(cvtbuf + 88);
        memcpy(h->service, &s, 2);
    }
    *newLength = dataLen + MS_HDR_LN;
    return 0;
}

// For a target version above 3 nothing is written to target and only the length is set, so the
// caller has to send the packet itself. Otherwise target needs MS_BUF_LN bytes and must not
// overlap packet, because its header is cleared before the fields are copied.
int MsIIConvertHeaderOut(const void *packet, void *target, unsigned length, unsigned *newLength, int ownVersion,
                         int targetVersion)
{
    (void)ownVersion;
    const MS_HEADER *h = (const MS_HEADER *)packet;
    unsigned char *t = (unsigned char *)target;
    *newLength = length;
    if (targetVersion > 3)
        return 0;
    if (length < MS_HDR_LN || length > MS_BUF_LN) {
        MS_ERR("MsIIConvertHeaderOut: invalid packet length %u", length);
        return MSEINTERN;
    }
    unsigned dataLen = length - MS_HDR_LN;
    unsigned hdr = targetVersion == 3 ? MS_HDR_LN_V3 : MS_HDR_LN_V2;
    // Matters for version 2, whose header is longer than the one it replaces: a packet that fills
    // the buffer in the version-4 layout no longer fits. The version-3 header is shorter.
    if ((unsigned long)hdr + dataLen > MS_BUF_LN) {
        MS_ERR("MsIIConvertHeaderOut: %u data bytes do not fit a version %d packet", dataLen, targetVersion);
        return MSEINTERN;
    }
    memset(t, 0, hdr);
    memcpy(t, h->eyecatcher, MS_EYECATCHER_LN);
    t[12] = (unsigned char)targetVersion;
    t[13] = (unsigned char)h->msgerrno;
    // The older forms hold 20 bytes of a name, so anything beyond that is dropped, here and for
    // the sender below.
    memcpy(t + 14, h->receiver, 20);
    t[34] = h->msgtype;
    memcpy(t + 38, h->key, MS_KEY_LN);
    t[46] = h->flag;
    t[47] = h->iflag;
    memcpy(t + 48, h->sender, 20);
    if (targetVersion == 3) {
        memcpy(t + 68, h->service, 2);
    } else {
        unsigned short s;
        // Mirrors v2_service: a port of zero becomes "-", and the bytes 0E 10 become the text
        // "3600". The longest result, "65535", is well within the 20 bytes.
        memcpy(&s, h->service, 2);
        if (s == 0)
            t[88] = '-';
        else
            snprintf((char *)t + 88, 20, "%u", (unsigned)ntohs(s));
    }
    memcpy(t + hdr, (const unsigned char *)packet + MS_HDR_LN, dataLen);
    *newLength = hdr + dataLen;
    return 0;
}

int MsIConvertHeaderOut(void *packet, void **target, unsigned length, unsigned *newLength, int ownVersion,
                        int targetVersion)
{
    // The result is either the caller's own packet or the shared cvtbuf, so the caller must not
    // free it separately and must use it before the next conversion.
    if (ownVersion <= targetVersion || targetVersion > 3) {
        *target = packet;
        *newLength = length;
        return 0;
    }
    *target = cvtbuf;
    return MsIIConvertHeaderOut(packet, cvtbuf, length, newLength, ownVersion, targetVersion);
}

// ---- writing and reading one packet ----

int MsINiWrite(NI_HDL hdl, unsigned length)
{
    if (ms_buffer == nullptr || ms_nibuffer == nullptr || length < MS_HDR_LN || length > MS_BUF_LN) {
        MS_ERR("MsINiWrite: no packet to send (%u bytes)", length);
        return MSEINVAL;
    }
    NIBUF *out = nullptr;
    // With a current server the packet is sent without a copy. The buffer now belongs to the send,
    // so both globals are cleared to keep anyone from writing into it. In the other branch a
    // converted copy goes out and the current packet stays in place.
    if (ms_server_version >= MS_VERSION) {
        out = ms_nibuffer;
        out->data = out->buf;
        out->len = (int)length;
        ms_nibuffer = nullptr;
        ms_buffer = nullptr;
    } else {
        MS_TRC(2, "transform data to ( %d >> %d )\n", MS_VERSION, ms_server_version);
        int rc = MsIBufAlloc(&out, MS_BUF_LN, "MS_BUF");
        if (rc != 0) {
            MS_ERR("%s: MsIBufAlloc rc=%d", "MsINiWrite", rc);
            return rc;
        }
        unsigned n = 0;
        rc = MsIIConvertHeaderOut(ms_buffer, out->buf, length, &n, MS_VERSION, ms_server_version);
        if (rc != 0) {
            NiBufFree(&out);
            return rc;
        }
        out->data = out->buf;
        out->len = (int)n;
    }
    // Noted now for the traces, because out may be null once NiBufSend has returned.
    int len = out->len;
    NI_RC rc = NiBufSend(hdl, &out, ms_timeS);
    // A full queue counts as accepted: there is no second try and no free here, and the caller
    // learns of it through MSENIQUEUED.
    if (rc == 0 || rc == NIEQUE_FULL) {
        MS_TRC(2, "%s: sent %d bytes\n", "MsINiWrite", len);
        return rc == 0 ? 0 : MSENIQUEUED;
    }
    // With ms_timeR at 0 a timeout is final. With 2000 and the default ms_timeS of 3000, a send
    // can take up to 5000 ms in all. The value -1 waits without a limit.
    if (rc == NIETIMEOUT && ms_timeR != 0) {
        if (ms_timeR == -1)
            MS_TRC(1, "%s: blocking on write after timeout\n", "MsINiWrite");
        else
            MS_TRC(1, "%s: retrying for %d ms after timeout\n", "MsINiWrite", ms_timeR);
        rc = NiBufSend(hdl, &out, ms_timeR);
        if (rc == 0) {
            MS_TRC(2, "%s: blocking write finished\n", "MsINiWrite");
            MS_TRC(2, "%s: sent %d bytes (2.try)\n", "MsINiWrite", len);
            return 0;
        }
    }
    if (out != nullptr)
        NiBufFree(&out);
    last_nirc = rc;
    MS_ERR("%s: NiBufSend (rc=%d)", "MsINiWrite", rc);
    return MSENISUBSYSTEM;
}

int MsINiRead(NI_HDL hdl, int timeout, unsigned *length)
{
    *length = 0;
    // Drops the previous current packet, so a header pointer obtained before this call is no
    // longer valid. Failures are returned as NI codes, which MsIAttach and MsIReadFromHdl tell
    // apart.
    NiBufFree(&ms_nibuffer);
    ms_buffer = nullptr;
    NI_RC rc = NiBufReceive(hdl, &ms_nibuffer, timeout);
    if (rc != 0) {
        ms_nibuffer = nullptr;
        return rc;
    }
    NIBUF *b = ms_nibuffer;
    // The packet is read and converted in place: it must start its buffer.
    if (b->data != b->buf) {
        memmove(b->buf, b->data, (size_t)b->len);
        b->data = b->buf;
    }
    ms_buffer = b->data;
    unsigned n = 0;
    // The version is byte 12, so a packet of 12 bytes or fewer has none. Taking MS_VERSION for it
    // means no conversion is tried.
    int version = b->len > 12 ? ms_buffer[12] : MS_VERSION;
    // The conversion may lengthen the packet up to MS_BUF_LN, so a smaller buffer is refused
    // before it starts.
    if (b->buflen < MS_BUF_LN || MsIConvertHeaderIn(ms_buffer, (unsigned)b->len, &n, MS_VERSION, version) != 0) {
        MS_ERR("MsINiRead: packet of %d bytes refused", b->len);
        return NIEINTERN;
    }
    b->len = (int)n;
    *length = n;
    MS_TRC(2, "MsINiRead: received %d bytes\n", (int)n);
    return 0;
}

// A server that sends nothing but wake-ups must not keep a caller reading
// for ever: after this many in a row the call reports the wake-up.
enum { MS_MAX_WAKEUPS = 64 };

int MsIReadFromHdl(NI_HDL hdl, unsigned *length, int timeout)
{
    int wakeups = 0;
    for (;;) {
        bool wakeup = wakeups > 0;
        if (wakeups >= MS_MAX_WAKEUPS)
            return MSEWAKEUP;
        // Only the first round waits for the caller's timeout; after a wake-up it is 0, so just
        // what has already arrived is drained. Results other than a timeout are left for the read
        // below to report.
        NI_RC rc = NiPeek(hdl, timeout);
        if (rc == NIETIMEOUT)
            return wakeup ? MSEWAKEUP : MSENOMSG;
        unsigned n = 0;
        // Once data has arrived, the rest of the packet gets ms_timeS, whatever timeout the caller
        // gave.
        rc = MsINiRead(hdl, ms_timeS, &n);
        if (rc < 0) {
            last_nirc = rc;
            if (rc == NIEPING)
                return MSEWAKEUP;
            MS_ERR("MsIReadFromHdl: NiRead (rc=%d)", rc);
            // Only the module's own connection is taken down on a read error; another handle stays
            // open for its owner to close.
            if (hdl == ms_hdl)
                MsIDetach();
            return MSENISUBSYSTEM;
        }
        if (n >= MS_HDR_LN) {
            *length = n;
            return 0;
        }
        MS_TRC(2, "WAKEUP MSG received\n");
        wakeups++;
        timeout = 0;
    }
}

// ---- attach and login ----

static NI_RC connect_and_install(const char *who, const char *host, const char *service)
{
    NI_RC rc = NiBufConnect(host, service, ms_timeL, &ms_hdl);
    if (rc != 0) {
        last_nirc = rc;
        MS_ERR("%s: NiBufConnect to %s/%s failed (rc=%d)", who, NiSecStr(host), service != nullptr ? service : "",
               rc);
        // A pending connection already has an open handle that must be closed. MsIDetach does
        // nothing unless ms_attached is set, so it is set just for this call.
        if (rc == NIECONN_PENDING && ms_hdl != NI_INVALID_HDL) {
            ms_attached = 1;
            MsIDetach();
        }
        ms_hdl = NI_INVALID_HDL;
        return MSENISUBSYSTEM;
    }
    ms_attached = 1;
    // Makes buffers for this handle come from MsIBufAlloc, which gives them the MS_BUF_LN bytes
    // that MsINiRead insists on.
    rc = NiSetHdlParam(ms_hdl, NIH_ALLOC_FN, (void *)MsIBufAlloc);
    if (rc != 0) {
        last_nirc = rc;
        MS_ERR("%s: NiSetHdlParam failed (rc=%d)", who, rc);
        return MSENISUBSYSTEM;
    }
    return 0;
}

// Sender, own service and types of a login packet in the current packet.
static int fill_login(const char *who, const char *name, const char *myService, unsigned char msgtypes,
                      unsigned char iflag)
{
    // Expects a fresh header from MsIBufInit: with no service, or "-", the port field keeps the
    // zero written there. On failure the connection is already detached, so callers just return
    // the code.
    MS_HEADER *h = MsHdr();
    MsIPutName(h->sender, name, false);
    if (myService != nullptr && strcmp(myService, "-") != 0) {
        unsigned short port = 0;
        NI_RC rc = NiServToNo(myService, &port);
        if (rc != 0) {
            last_nirc = rc;
            MS_ERR("%s: NiServToNo %s (rc=%d)", who, myService, rc);
            MsIDetach();
            return MSENISUBSYSTEM;
        }
        MsPut16(h->service, port);
    }
    h->msgtype = msgtypes;
    h->iflag = iflag;
    return 0;
}

// Keeps the name padded to full length, because MsIDetach copies all MS_NAME_LN bytes of it into
// the logout packet.
static void set_identity(const char *name, unsigned char msgtypes)
{
    memset(ms_my_name, ' ', MS_NAME_LN);
    if (name != nullptr)
        memcpy(ms_my_name, name, strnlen(name, MS_CLIENT_NAME_LN));
    ms_my_name[MS_NAME_LN] = 0;
    ms_my_msgtypes = msgtypes;
}

// Logs in on a new connection with MS_LOGIN and reads no answer. Success therefore means only that
// the packet was sent.
static int MsIAttachOld(const char *name, const char *myService, unsigned char msgtypes, const char *host,
                        const char *service)
{
    int rc = connect_and_install("MsIAttachOld", host, service);
    if (rc != 0)
        return rc;
    rc = MsIBufInit();
    if (rc != 0)
        return rc;
    rc = fill_login("MsIAttachOld", name, myService, msgtypes, MS_LOGIN);
    if (rc != 0)
        return rc;
    // Must be set before the write, since MsINiWrite chooses the header form by it.
    ms_server_version = 3;
    ms_server_textlen = MS_TEXT_LN_OLD;
    rc = MsINiWrite(ms_hdl, MS_HDR_LN);
    if (rc != 0) {
        MS_ERR("MsIAttachOld: MsINiWrite (rc=%d)", rc);
        MsIDetach();
        return MSENISUBSYSTEM;
    }
    set_identity(name, msgtypes);
    MS_TRC(2, "old login to msg_server (version=%d) %s %s o.k.\n", ms_server_version, NiSecStr(host),
           service != nullptr ? service : "");
    return 0;
}

int MsIAttach(const char *name, const char *myService, unsigned char msgtypes, const char *host,
              const char *service, int version)
{
    if (ms_attached) {
        MS_ERR("MsIAttach: was already attached");
        MsIDetach();
    }
    // The write below already depends on ms_server_version, so the offered version is assumed to
    // be the server's until its answer tells more.
    ms_my_version = version;
    ms_server_version = version;
    ms_server_textlen = MS_TEXT_LN;
    int rc = connect_and_install("MsIAttach", host, service);
    if (rc != 0)
        return rc;
    rc = MsIBufInit();
    if (rc != 0)
        return rc;
    rc = fill_login("MsIAttach", name, myService, msgtypes, MS_LOGIN_2);
    if (rc != 0)
        return rc;
    rc = MsINiWrite(ms_hdl, MS_HDR_LN);
    if (rc != 0) {
        MS_ERR("MsIAttach: MsINiWrite (rc=%d)", rc);
        MsIDetach();
        return rc;
    }
    unsigned len = 0;
    NI_RC nrc = MsINiRead(ms_hdl, ms_timeL, &len);
    if (nrc == NIECONN_BROKEN || nrc == NIEROUT_CONN_BROKEN) {
        // Older servers close the connection on a login they do not know.
        NiCloseHandle(ms_hdl);
        // The peer is gone, so the handle is closed directly instead of through MsIDetach, which
        // would try to send a logout and call the exit function.
        ms_hdl = NI_INVALID_HDL;
        ms_attached = 0;
        return MsIAttachOld(name, myService, msgtypes, host, service);
    }
    if (nrc < 0) {
        last_nirc = nrc;
        MsIDetach();
        MS_ERR("MsIAttach:MsINiRead (rc=%d)", nrc);
        return MSENISUBSYSTEM;
    }
    // The length first: a shorter answer has no errno to read.
    if (len < MS_HDR_LN) {
        MS_ERR("MsIAttach: incomplete header received (%d/%d)", MS_HDR_LN, (int)len);
        MsIDetach();
        return MSENISUBSYSTEM;
    }
    MS_HEADER *h = MsHdr();
    // Copied out first because MsIDetach builds the logout in the current packet, after which h no
    // longer shows the answer.
    int err = h->msgerrno;
    if (err != 0) {
        MsIDetach();
        if (err == MSEWRONGVERSION) {
            // Allows one fall-back only. If version 4 is refused, the call repeats itself with 3;
            // if that is refused too, the flag makes the inner call return instead of recursing
            // again. The outer call then clears the flag for later logins.
            if (MsIAttach_comp_called)
                return MSEWRONGVERSION;
            MsIAttach_comp_called = 1;
            rc = MsIAttach(name, myService, msgtypes, host, service, 3);
            MsIAttach_comp_called = 0;
            if (rc != 0)
                MsIDetach();
            return rc;
        }
        MS_ERR("MsIAttach: errno received (%s)", MsErrorText(err));
        return err;
    }
    // Comparing 10 bytes leaves out the padding, which may be blanks after a conversion or zeros
    // without one.
    if (memcmp(h->sender, MS_SERVER_NAME, 10) != 0) {
        MS_ERR("MsIAttach: answer not from MSG_SERVER (%.40s)", h->sender);
        MsIDetach();
        return MSENISUBSYSTEM;
    }
    ms_server_version = h->version;
    // Both sides use the lower version: a server at 4 answering a login at 3 is addressed as 3,
    // and a server at 3 answering a login at 4 is too.
    if (ms_server_version > ms_my_version) {
        MS_TRC(2, "msg_server version (%d) -> my version (%d)\n", ms_server_version, ms_my_version);
        ms_server_version = ms_my_version;
    }
    // Behind a 228-byte header the packet buffer holds less data.
    if (ms_server_version < 3)
        ms_server_textlen = MS_TEXT_LN_V2;
    set_identity(name, msgtypes);
    MS_TRC(2, "login to msg_server (version=%d) %s %s o.k.\n", ms_server_version, NiSecStr(host),
           service != nullptr ? service : "");
    return 0;
}

int MsAttach(const char *name, const char *myService, unsigned char msgtypes, const char *host, const char *service)
{
    return MsIAttach(name, myService, msgtypes, host, service, MS_VERSION);
}

int MsIDetach(void)
{
    if (!ms_attached) {
        MS_TRC(2, "MsIDetach called without being attached\n");
        return 0;
    }
    // The logout is skipped while earlier output is still waiting. A logout that cannot be sent is
    // only traced, and the connection is closed all the same.
    if (NiWritePending(ms_hdl) == 0) {
        int rc = MsIBufInit();
        if (rc != 0)
            return rc;
        MS_HEADER *h = MsHdr();
        memcpy(h->sender, ms_my_name, MS_NAME_LN);
        h->iflag = MS_LOGOUT;
        rc = MsINiWrite(ms_hdl, MS_HDR_LN);
        if (rc != 0)
            MS_ERR("MsIDetach: MsINiWrite (rc=%d)", rc);
        MS_TRC(2, "send logout to msg_server\n");
    }
    // Cleared before the callback, so an MsIDetach called from the exit function returns at once.
    // The handle is closed only afterwards and is still open during the callback.
    ms_attached = 0;
    if (ms_exit_function != nullptr) {
        MS_TRC(2, "call exit function\n");
        ms_exit_function(ms_hdl);
    }
    NiCloseHandle(ms_hdl);
    ms_hdl = NI_INVALID_HDL;
    MS_TRC(2, "detach MS-system\n");
    return 0;
}

int MsDetach(void) { return MsIDetach(); }

// The message server MsDoAttach reaches when it is given no host.
#define MS_DEFAULT_HOST "localhost"
#define MS_DEFAULT_SERVICE "3399"

int MsDoAttach(const char *host)
{
    if (ms_attached) {
        MS_ERR("MsDoAttach: already attached");
        MsIDetach();
    }
    return MsIAttach("-", "-", 0, host != nullptr ? host : MS_DEFAULT_HOST, MS_DEFAULT_SERVICE, MS_VERSION);
}

int MsDoDetach(void)
{
    if (!ms_attached) {
        MS_TRC(2, "MsDoDetach called without being attached\n");
        return 0;
    }
    return MsIDetach();
}

int MsIIsAttached(void) { return ms_attached; }

int MsIsAttached(void) { return MsIIsAttached(); }

// Opens no connection and sends nothing. It marks the process as attached and leaves a login
// packet with the server's own name in the current buffer for the caller.
int MsIAttachSelf(void)
{
    if (!self_packet_done) {
        int rc = MsIBufInit();
        if (rc != 0)
            return rc;
        self_packet_done = true;
    }
    if (ms_attached) {
        MS_ERR("MsIAttachSelf: was already attached");
        MsIDetach();
    }
    ms_attached = 1;
    int rc = MsIBufInit();
    if (rc != 0)
        return rc;
    MS_HEADER *h = MsHdr();
    MsIPutName(h->sender, MS_SERVER_NAME, false);
    h->msgtype = 0;
    h->iflag = MS_LOGIN;
    set_identity(MS_SERVER_NAME, 0);
    return 0;
}

// ---- parameters and the handle ----

int MsIParam(int mode, int param, unsigned *value)
{
    int *slot = nullptr;
    const char *name = nullptr;
    switch (param) {
    case MSP_TIMEOUT_SHORT:
        slot = &ms_timeS;
        name = "ms_timeS";
        break;
    case MSP_TIMEOUT_LONG:
        slot = &ms_timeL;
        name = "ms_timeL";
        break;
    case MSP_TIMEOUT_RETRY:
        slot = &ms_timeR;
        name = "ms_timeR";
        break;
    case MSP_BUFFER_LN:
        if (mode == 1 && value != nullptr) {
            *value = MS_BUF_LN;
            return 0;
        }
        return MSEINVAL;
    default:
        return MSEINVAL;
    }
    if (value == nullptr)
        return MSEINVAL;
    if (mode == 1) {
        *value = (unsigned)*slot;
        return 0;
    }
    // Values pass through unsigned in both directions, so a retry time of -1 is handed over as its
    // unsigned form and becomes -1 again when stored. The buffer length can be read but not set.
    if (mode != 2)
        return MSEINVAL;
    *slot = (int)*value;
    MS_TRC(2, "set %s to %d\n", name, *slot);
    return 0;
}

int MsGetParam(int param, unsigned *value) { return MsIParam(1, param, value); }

int MsSetParam(int param, unsigned value) { return MsIParam(2, param, &value); }

int MsVersion(void) { return MS_VERSION; }

// Gives the NI code behind an MSENISUBSYSTEM. A success does not reset it, so it is worth reading
// only right after a failure.
int MsILastNiRc(void) { return last_nirc; }

int MsPrvGetHdl(NI_HDL *hdl)
{
    if (!ms_attached) {
        MS_ERR("MsPrvGetHdl: not_attached");
        return MSEINVAL;
    }
    // A null pointer is allowed and turns the call into a mere check for being attached.
    if (hdl != nullptr)
        *hdl = ms_hdl;
    return 0;
}

int MsPrvGetHdl2(NI_HDL *hdl, MS_EXIT_FN fn)
{
    int rc = MsPrvGetHdl(hdl);
    if (rc != 0)
        return rc;
    // MsIDetach calls the function but does not clear it, so it also applies to later connections
    // until it is replaced here or MsFreeResource removes it.
    ms_exit_function = fn;
    MS_TRC(2, "MsPrvGetHdl2: set ok\n");
    return 0;
}

// Closes the handle without a logout and without calling the exit function. If the close fails,
// the function returns early and leaves the handle, the attached state and the exit function as
// they were.
int MsFreeResource(void)
{
    if (ms_hdl != NI_INVALID_HDL) {
        NI_RC rc = NiCloseHandle(ms_hdl);
        if (rc != 0) {
            MS_ERR("MsFreeResource: NiCloseHandle(%d), rc=%d", ms_hdl, rc);
            return MSEINTERN;
        }
    }
    ms_hdl = NI_INVALID_HDL;
    ms_attached = 0;
    ms_exit_function = nullptr;
    return 0;
}
