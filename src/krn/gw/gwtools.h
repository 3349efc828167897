// Gateway client helpers that need no connection: APPC header lengths by
// header version and the in-place header conversion for an older partner,
// SAProuter route scanning, copies between local text and the network form
// of a field, and printable conversation ids.
#ifndef GWTOOLS_H
#define GWTOOLS_H

#include <cstddef>

// APPC header length of a header version (0 for an unknown version), and of
// a header from its first byte.
int GwHdrLen2(unsigned char version);
int GwHdrLen(const unsigned char *header);
// Converts a header in place to another version: the header keeps its end
// (right in front of the data), so a longer one starts earlier (the caller
// leaves room in front of it) and a shorter one later; *total changes by the
// difference. The new start; the header unchanged for an unknown version.
unsigned char *GwOutCheck(unsigned char *header, unsigned char version, int *total);

// Number of "/H/" parts of a route string; the host after the last "H/".
unsigned short GwHostsInRoute(const char *route);
const char *GwLastHostInRoute(const char *route);

// Copies between local text and the network form of a field. Characters are
// counted up to the source length, and with either flag set only up to a
// zero byte (and with stopAtBlank also up to a blank). With terminate a zero
// follows the copy and is counted in *copied; without it the rest of the
// destination is blank-filled unless stopAtBlank is set. Nothing is written
// beyond size bytes.
int GwCpyUcToNet(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank);
// The same without ever blank-filling (blankFill 0), for the CPI-C layer.
int GwICpyUcToNet(char *dest, int *copied, int size, const char *src, int srcLength, int terminate,
                  int stopAtBlank, int blankFill);
// The counted bytes converted to local text (bytes above 0x7F become "#"):
// 0, or the converter's code (32, the destination full, counts as success).
int GwCpyNetToUc(char *dest, int *copied, int size, const char *src, int srcLength, int terminate, int stopAtBlank);

// A ring of ten heap buffers: a returned text stays valid for ten more calls
// of the same ring. Lengths above GW_CONV_MAX give the empty text.
#define GW_CONV_RING_SIZE 10
#define GW_CONV_MAX 65536
struct GW_CONV_RING {
    char *buffer[GW_CONV_RING_SIZE];
    size_t size[GW_CONV_RING_SIZE];
    unsigned next;
};
const char *GwIConvRing(GW_CONV_RING *ring, const char *src, int length, int terminate, int stopAtBlank,
                        int toLocal);
const char *GwConvNetToUc(const char *src, int length, int terminate, int stopAtBlank);
const char *GwConvUcToNet(const char *src, int length, int terminate, int stopAtBlank);

// The 8 bytes of a conversation id as text: into buffer (at least 9 bytes),
// else into a ring buffer of GwConvNetToUc.
const char *SAP_CMPRCONVID(const unsigned char *convId, char *buffer);

#endif
