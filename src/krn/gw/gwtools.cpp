// Gateway client helpers: header lengths, routes, field copies.
#include "gwtools.h"

#include <cstdlib>
#include <cstring>

#include "dptrace.h"
#include "nlsui4.h"

// Sizes and converts request headers by their version byte, scans route strings and copies text
// fields between local and network form. GwOutCheck relies on the length table to move a header
// against the data behind it. The copy functions share count_chars for how much of a source to
// take, and GwIConvRing wraps them to return texts from rotating heap buffers. Those rings are
// static and unlocked, so a returned text lasts only until its slot comes round again.
int GwHdrLen2(unsigned char version)
{
    switch (version) {
    case 1:
        return 76;
    case 2:
    case 3:
        return 100;
    case 4:
        return 140;
    case 5:
    case 6:
        return 80;
    default:
        return 0;
    }
}

int GwHdrLen(const unsigned char *header) { return header != nullptr ? GwHdrLen2(header[0]) : 0; }

unsigned char *GwOutCheck(unsigned char *header, unsigned char version, int *total)
{
    if (header == nullptr || header[0] == version)
        return header;
    if (ct_level >= 2) {
        DpLock();
        DpTrc(tf, "GwOutCheck: corrected input/output\n");
        DpUnlock();
    }
    // The old length must be read before the version byte is overwritten below; that byte then
    // moves along with the header.
    int oldLen = GwHdrLen(header);
    int newLen = GwHdrLen2(version);
    if (oldLen == 0 || newLen == 0)
        return header;
    header[0] = version;
    if (newLen == oldLen)
        return header;
    unsigned char *start;
    if (newLen > oldLen) {
        // From version 2 to 4 the header grows from 100 to 140 bytes: it starts 40 bytes earlier,
        // bytes 100 to 139 are zeroed and *total rises by 40. The data does not move.
        start = header - (newLen - oldLen);
        memmove(start, header, (size_t)oldLen);
        memset(start + oldLen, 0, (size_t)(newLen - oldLen));
    } else {
        // Only the first newLen bytes survive; old and new place overlap, hence memmove.
        start = header + (oldLen - newLen);
        memmove(start, header, (size_t)newLen);
    }
    if (total != nullptr)
        *total += newLen - oldLen;
    return start;
}

unsigned short GwHostsInRoute(const char *route)
{
    unsigned short n = 0;
    if (route == nullptr)
        return 0;
    for (const char *p = route; *p != 0;) {
        if (p[0] == '/' && p[1] == 'H' && p[2] == '/') {
            n++;
            // Skips the whole marker, so its closing slash cannot open another one: "/H/H/" counts
            // as 1.
            p += 3;
        } else {
            p++;
        }
    }
    return n;
}

const char *GwLastHostInRoute(const char *route)
{
    if (route == nullptr)
        return nullptr;
    // Scans backwards and stops at index 1, so route[i - 1] stays inside the text. The result
    // points into route and runs to its end: "/H/a/H/b/S/3300" gives "b/S/3300".
    for (size_t i = strlen(route); i-- > 1;)
        if (route[i] == '/' && route[i - 1] == 'H')
            return route + i + 1;
    return nullptr;
}

// Characters to take from a source: all of them, or with either flag up to
// a zero byte, and with stopAtBlank up to a blank.
static int count_chars(const char *src, int srcLength, int terminate, int stopAtBlank)
{
    if (src == nullptr || srcLength <= 0)
        return 0;
    // Without flags zero bytes count as data, as binary fields need.
    if (!terminate && !stopAtBlank)
        return srcLength;
    int n = 0;
    while (n < srcLength && src[n] != 0 && !(stopAtBlank && src[n] == ' '))
        n++;
    return n;
}

int GwICpyUcToNet(char *dest, int *copied, int size, const char *src, int srcLength, int terminate,
                  int stopAtBlank, int blankFill)
{
    int count = count_chars(src, srcLength, terminate, stopAtBlank);
    if (dest == nullptr || size <= 0) {
        if (copied != nullptr)
            *copied = 0;
        return 0;
    }
    // One byte is held back for the terminator, which *copied includes: "abc" into 8 bytes gives
    // 4. Without terminate it gives 3, and blanks filled in are not counted.
    int room = terminate ? size - 1 : size;
    int n = count < room ? count : room;
    if (n > 0)
        memmove(dest, src, (size_t)n);
    if (terminate)
        dest[n++] = 0;
    else if (blankFill && !stopAtBlank && n < size)
        memset(dest + n, ' ', (size_t)(size - n));
    if (copied != nullptr)
        *copied = n;
    return 0;
}

int GwCpyUcToNet(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank)
{
    return GwICpyUcToNet(dest, copied, size, src, srcLength, terminate, stopAtBlank, 1);
}

int GwCpyNetToUc(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank)
{
    int count = count_chars(src, srcLength, terminate, stopAtBlank);
    if (copied != nullptr)
        *copied = 0;
    if (dest == nullptr || size <= 0)
        return 0;
    size_t room = (size_t)(terminate ? size - 1 : size);
    size_t n = 0;
    int r = count > 0 ? Utf8nToUcnFastOverlap_2(dest, room, &n, (const SAP_UTF8 *)src, (size_t)count) : 0;
    // A full destination is accepted as a cut text; other codes are returned with *copied still 0.
    if (r != 0 && r != NLSUI_TOOLONG)
        return r;
    // The terminator is written at dest[n], so n may not exceed room.
    if (n > room)
        n = room;
    if (terminate)
        dest[n++] = 0;
    else if (n > 0 && dest[n - 1] == 0)
        n--;
    if (copied != nullptr)
        *copied = (int)n;
    return 0;
}

const char *GwIConvRing(GW_CONV_RING *ring, const char *src, int length, int terminate, int stopAtBlank,
                        int toLocal)
{
    if (length < 0 || length > GW_CONV_MAX)
        return "";
    unsigned i = ring->next;
    ring->next = (ring->next + 1) % GW_CONV_RING_SIZE;
    size_t want = (size_t)length + 1;
    // A buffer is also replaced when it is over 1000 bytes too large, so one long text does not
    // hold its memory for good: 2000 bytes shrink when 9 are wanted.
    if (ring->buffer[i] == nullptr || ring->size[i] < want || ring->size[i] > want + 1000) {
        char *b = (char *)realloc(ring->buffer[i], want);
        // The old buffer and its size stay in the ring when realloc fails, as realloc leaves the
        // block intact.
        if (b == nullptr)
            return "";
        ring->buffer[i] = b;
        ring->size[i] = want;
    }
    char *b = ring->buffer[i];
    int n = 0;
    int r = toLocal ? GwCpyNetToUc(b, &n, (int)want, src, length, terminate, stopAtBlank)
                    : GwCpyUcToNet(b, &n, (int)want, src, length, terminate, stopAtBlank);
    if (r != 0)
        return "";
    // Always a terminated text, whatever the copy wrote.
    if (!terminate)
        b[n < (int)want ? n : (int)want - 1] = 0;
    return b;
}

// Separate rings keep conversions in one direction from using up the texts of the other.
static GW_CONV_RING net_to_uc_ring;
static GW_CONV_RING uc_to_net_ring;

const char *GwConvNetToUc(const char *src, int length, int terminate, int stopAtBlank)
{
    return GwIConvRing(&net_to_uc_ring, src, length, terminate, stopAtBlank, 1);
}

const char *GwConvUcToNet(const char *src, int length, int terminate, int stopAtBlank)
{
    return GwIConvRing(&uc_to_net_ring, src, length, terminate, stopAtBlank, 0);
}

const char *SAP_CMPRCONVID(const unsigned char *convId, char *buffer)
{
    if (convId == nullptr)
        return "";
    if (buffer == nullptr)
        return GwConvNetToUc((const char *)convId, 8, 0, 0);
    int n = 0;
    GwCpyNetToUc(buffer, &n, 8, (const char *)convId, 8, 0, 0);
    // n is at most 8, hence the ninth byte of buffer. If the conversion fails, n is 0 and the text
    // is empty.
    buffer[n] = 0;
    return buffer;
}
