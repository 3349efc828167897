// Compression of XML document chunks: one compressed stream (its 8-byte
// header first) made from, or expanded from, the unread bytes of a buffer.
//
// Both take the unread part of `in` (read pointer to write pointer) and
// append to `out` behind its write pointer, advancing in's read pointer by
// what was used. With `fixed` set the output keeps its size; otherwise it
// grows as needed, never beyond XML_MAX_DOCUMENT, so a partner's stream can
// never make the output larger than the layer's document limit whatever
// length its header announces. Results:
//   0  done (or the stream needs more input than there is: what came out
//      stays in the output);
//   1  the output is full and may not or can not grow, or has no room to
//      start with (a fixed output needs 129 free bytes);
//   2  the stream is broken, or the expander needed more than 250 calls.
#ifndef XMLCOMPR_H
#define XMLCOMPR_H

#include "xmlbuffer.h"

// The algorithm chunks are compressed with (the option bits of CsCompr:
// CS_LZH).
extern int comprAlgo;

enum { XML_COMPR_DONE = 0, XML_COMPR_FULL = 1, XML_COMPR_ERROR = 2 };
// Free bytes a fixed output needs before a compression or expansion starts.
enum { XML_COMPR_MIN_ROOM = 129 };
// Calls of the expander for one stream, at most.
enum { XML_DECOMPR_MAX_CALLS = 250 };

int XMLCompress(XMLBuffer *out, XMLBuffer *in, int fixed);
int XMLDeCompress(XMLBuffer *out, XMLBuffer *in, int fixed);

#endif
