// Base64 and Base32 variants of the logon cookie, in place.
#include "mysapb64.h"

#include <climits>
#include <cstring>

namespace {

// Converts bytes to text and back inside one caller-supplied buffer, in groups of 3 bytes to 4
// characters or 5 bytes to 8. The encoders first ask the length functions how much room the text
// needs, then move the input to the buffer's end and write from the front. The decoders need no
// move, because each group yields fewer bytes than it has characters and writing stays behind
// reading. Neither pad character occurs in its alphabet, so a pad can't be mistaken for data.
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!/";
const char B32[] = "abcdefghijklmnopqrstuvwxyz012345";
const char B64_PAD = '=';
const char B32_PAD = 'Z';

// Value of a character in an alphabet, -1 outside it.
int value(const char *alphabet, unsigned char ch)
{
    // strchr also finds the terminating zero, so without this test a zero byte would count as
    // value 64 or 32.
    if (ch == 0)
        return -1;
    const char *at = strchr(alphabet, ch);
    return at == nullptr ? -1 : (int)(at - alphabet);
}

} // namespace

// ---- Base64 variant ----

int mysapeb64l_encbase64_length(unsigned length, unsigned *encodedLength)
{
    if (length == 0)
        return 1;
    if (encodedLength == nullptr)
        return 2;
    // Rounds up without adding to length first, which could wrap near UINT_MAX. 7 bytes make 3
    // groups, so 12 characters.
    unsigned groups = length / 3 + (length % 3 != 0);
    if (groups > UINT_MAX / 4)
        return 4;
    *encodedLength = groups * 4;
    return 0;
}

int mysapdb64l_decbase64_length(const unsigned char *text, unsigned length, unsigned *decodedLength)
{
    if (length < 4)
        return 1;
    if (text == nullptr)
        return 2;
    if (decodedLength == nullptr)
        return 3;
    // For whole groups this is three quarters: 8 characters give 6, and one ending in two pads
    // gives 4.
    unsigned n = length - length / 4;
    if (text[length - 1] == B64_PAD)
        n -= text[length - 2] == B64_PAD ? 2 : 1;
    *decodedLength = n;
    return 0;
}

int mysapeb64_encode_base64(unsigned char *buffer, unsigned length, unsigned size, unsigned *encodedLength)
{
    if (buffer == nullptr || size < 4)
        return 1;
    if (length == 0 || length > size)
        return 2;
    unsigned need;
    if (encodedLength == nullptr || mysapeb64l_encbase64_length(length, &need) != 0)
        return 4;
    // This is the last check before the buffer is touched, so a refused call leaves the input
    // intact.
    if (need > size)
        return 3;
    // Behind the text's end so that each group is read before it is overwritten.
    unsigned char *in = buffer + (size - length);
    // Old and new place may overlap, hence memmove. With 6 bytes in a buffer of 8 the input moves
    // to offsets 2 to 7, and the first group, read from 2 to 4, is written to 0 to 3.
    memmove(in, buffer, length);
    unsigned out = 0;
    for (unsigned at = 0; at < length; at += 3) {
        unsigned rest = length - at;
        // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, whose top two
        // sextets are 19 and 16, so the text is "TQ==".
        unsigned v = (unsigned)in[at] << 16 | (rest > 1 ? (unsigned)in[at + 1] << 8 : 0) |
                     (rest > 2 ? in[at + 2] : 0);
        buffer[out++] = (unsigned char)B64[v >> 18 & 63];
        buffer[out++] = (unsigned char)B64[v >> 12 & 63];
        buffer[out++] = rest > 1 ? (unsigned char)B64[v >> 6 & 63] : (unsigned char)B64_PAD;
        buffer[out++] = rest > 2 ? (unsigned char)B64[v & 63] : (unsigned char)B64_PAD;
    }
    *encodedLength = out;
    return 0;
}

int mysapdb64_decode_base64(unsigned char *text, unsigned length, unsigned *decodedLength)
{
    if (text == nullptr || length < 4)
        return 1;
    if (decodedLength == nullptr)
        return 2;
    unsigned out = 0;
    for (unsigned at = 0; at < length; at += 4) {
        unsigned v = 0, k = 0;
        while (k < 4 && at + k < length && text[at + k] != B64_PAD) {
            int d = value(B64, text[at + k]);
            if (d < 0)
                return 3;
            v = v << 6 | (unsigned)d;
            k++;
        }
        // One character carries 6 bits, too few for a byte. Earlier groups have already been
        // overwritten when this returns.
        if (k == 1)
            return 3;
        // Lines a short group up with a full 24-bit one: "TQ" gives 1232, shifted by 12 to
        // 0x4D0000, and the loop takes k - 1 = 1 byte.
        v <<= 6 * (4 - k);
        for (unsigned i = 0; i + 1 < k; i++)
            text[out++] = (unsigned char)(v >> (16 - 8 * i));
        if (k < 4)
            break;
    }
    *decodedLength = out;
    return 0;
}

// ---- Base32 variant ----

int mySAPB32EncodedLength(unsigned length, unsigned *encodedLength)
{
    if (length == 0)
        return 1;
    if (encodedLength == nullptr)
        return 2;
    unsigned groups = length / 5 + (length % 5 != 0);
    if (groups > UINT_MAX / 8)
        return 4;
    *encodedLength = groups * 8;
    return 0;
}

int mySAPB32DecodedLength(const unsigned char *text, unsigned length, unsigned *decodedLength)
{
    if (length < 8)
        return 1;
    if (text == nullptr)
        return 2;
    if (decodedLength == nullptr)
        return 3;
    unsigned n = length;
    while (n > 0 && text[n - 1] == B32_PAD)
        n--;
    *decodedLength = (unsigned)((unsigned long long)n * 5 / 8);
    return 0;
}

int mySAPB32Encode(unsigned char *buffer, unsigned length, unsigned size, unsigned *encodedLength)
{
    if (buffer == nullptr || size < 8)
        return 1;
    if (length == 0 || length > size)
        return 2;
    unsigned need;
    if (encodedLength == nullptr || mySAPB32EncodedLength(length, &need) != 0)
        return 4;
    if (need > size)
        return 3;
    unsigned char *in = buffer + (size - length);
    memmove(in, buffer, length);
    // Characters that carry bits for 1 to 5 bytes of a group.
    static const unsigned chars[6] = {0, 2, 4, 5, 7, 8};
    unsigned out = 0;
    for (unsigned at = 0; at < length; at += 5) {
        unsigned rest = length - at < 5 ? length - at : 5;
        // A group is 40 bits, more than an unsigned is sure to hold.
        unsigned long long v = 0;
        for (unsigned i = 0; i < 5; i++)
            v = v << 8 | (i < rest ? in[at + i] : 0);
        // The byte 0x4D alone gives values 9 and 20, "ju", and six pads follow because chars[1] is
        // 2.
        for (unsigned i = 0; i < 8; i++)
            buffer[out++] = i < chars[rest] ? (unsigned char)B32[v >> (35 - 5 * i) & 31] : (unsigned char)B32_PAD;
    }
    *encodedLength = out;
    return 0;
}

int mySAPB32Decode(unsigned char *text, unsigned length, unsigned *decodedLength)
{
    if (text == nullptr || length < 8)
        return 1;
    if (decodedLength == nullptr)
        return 2;
    unsigned out = 0;
    for (unsigned at = 0; at < length; at += 8) {
        unsigned long long v = 0;
        unsigned k = 0;
        while (k < 8 && at + k < length && text[at + k] != B32_PAD) {
            int d = value(B32, text[at + k]);
            if (d < 0)
                return 3;
            v = v << 5 | (unsigned)d;
            k++;
        }
        // These counts add a character without completing another byte: 3 characters hold 15 bits,
        // still one byte, as 2 do. The encoder's chars table never produces them.
        if (k == 1 || k == 3 || k == 6)
            return 3;
        v <<= 5 * (8 - k);
        // Leftover low bits are dropped: 7 characters hold 35 bits and give 4 bytes.
        for (unsigned i = 0; i < k * 5 / 8; i++)
            text[out++] = (unsigned char)(v >> (32 - 8 * i));
        if (k < 8)
            break;
    }
    *decodedLength = out;
    return 0;
}
