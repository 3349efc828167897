// Base64 coder of the XML layer (standard alphabet A-Z a-z 0-9 + /, "="
// padding), for bytes carried as the character data of an element.
//
// The encoder works in steps between the caller's input and output
// pointers, which it advances: it writes whole groups of four characters
// and a line feed after every 19 groups (76 characters); `groups` counts
// the groups of the line begun, so that a caller can resume with the
// pointers and the count it got back. Results: 0 all input encoded, 2 the
// output is full (call again with more room), 1 bad arguments.
//
// The decoder skips every character outside the alphabet (line feeds and
// padding included), turns each group of four characters into three bytes,
// and completes a last group of two or three characters by the number of
// padding signs at the end of the input (two or one; any other count, or a
// last group of one character, is bad input: 1). 2 when the output is full:
// the pointers stand at the group that did not fit.
//
// The *Uc twins do the same with wide characters (wchar_t) as the text.
#ifndef XMLBASE64_H
#define XMLBASE64_H

#include <cstddef>

enum { XML_B64_DONE = 0, XML_B64_BAD = 1, XML_B64_FULL = 2 };
enum { XML_B64_LINE_GROUPS = 19 };

int encodeBase64Ascii(const unsigned char **in, const unsigned char *inEnd, char **out, const char *outEnd,
                      unsigned *groups);
int decodeBase64Ascii(const char **in, const char *inEnd, unsigned char **out, const unsigned char *outEnd);
int encodeBase64Uc(const unsigned char **in, const unsigned char *inEnd, wchar_t **out, const wchar_t *outEnd,
                   unsigned *groups);
int decodeBase64Uc(const wchar_t **in, const wchar_t *inEnd, unsigned char **out, const unsigned char *outEnd);

// Characters the bytes from start to end encode into: four for every group
// of three bytes begun, and a line feed for every 76 of them; at least
// `minimum`.
size_t getEncodeSize(const unsigned char *start, const unsigned char *end, size_t minimum);
// Bytes the characters from start to end decode into at most: three for
// every group of four begun (characters outside the alphabet counted too).
size_t getDecodeSize(const char *start, const char *end);

#endif
