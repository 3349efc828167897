// Compression of XML document chunks.
#include "xmlcompr.h"

#include "cscompr.h"
#include "itstream.h"

int comprAlgo = CS_LZH;

// Grows the output by `step` bytes, or by what is left below the layer's
// limit: 0 when it gained room, 1 when it can not.
static int grow(XMLBuffer *out, size_t step)
{
    size_t size = XMLBufferGetSize(out);
    if (size >= XML_MAX_DOCUMENT)
        return 1;
    if (step > XML_MAX_DOCUMENT - size)
        step = XML_MAX_DOCUMENT - size;
    return XMLBufferResizeCount(out, step);
}

// Whether the output has room to start: a fixed one needs the minimum, a
// growing one gets `want` free bytes or as many as the limit leaves.
static bool start_room(XMLBuffer *out, int fixed, size_t want)
{
    size_t avail = XMLBufferGetAvailable(out);
    if (fixed)
        return avail >= XML_COMPR_MIN_ROOM;
    if (avail < want && grow(out, want - avail) != 0)
        return avail > 0;
    return true;
}

// One call of the compressor or expander on what is unread and free; the
// stream's total is the input's unread length when the stream began.
typedef int (*Step)(XMLBuffer *out, XMLBuffer *in, int first, int sumlen);

static int run(XMLBuffer *out, XMLBuffer *in, int fixed, size_t step, int maxcalls, Step call)
{
    if (out == nullptr || in == nullptr)
        return XML_COMPR_ERROR;
    if (XMLBufferGetFill(in) == 0)
        return XML_COMPR_DONE;
    if (!start_room(out, fixed, step))
        return XML_COMPR_FULL;
    int sumlen = (int)XMLBufferGetFill(in);
    ItsLock();
    int rc = XML_COMPR_ERROR;
    for (int calls = 0; maxcalls == 0 || calls < maxcalls; calls++) {
        int r = call(out, in, calls == 0, sumlen);
        if (r < 0) {
            rc = XML_COMPR_ERROR;
            break;
        }
        if (r == CS_END_OF_STREAM || r == CS_END_INBUFFER) {
            rc = XML_COMPR_DONE;
            break;
        }
        // The output is full: it at least doubles, so that a stream that
        // expands far needs few rounds.
        size_t size = XMLBufferGetSize(out);
        if (fixed || grow(out, step > size ? step : size) != 0) {
            rc = XML_COMPR_FULL;
            break;
        }
    }
    ItsUnlock();
    return rc;
}

static int compress_step(XMLBuffer *out, XMLBuffer *in, int first, int sumlen)
{
    int read = 0, written = 0;
    int option = first ? (CS_INIT_COMPRESS | comprAlgo) : comprAlgo;
    int r = CsCompr(sumlen, (const unsigned char *)XMLBufferGetReadPtr(in), (int)XMLBufferGetFill(in),
                      (unsigned char *)XMLBufferGetWritePtr(out), (int)XMLBufferGetAvailable(out), option, &read,
                      &written);
    XMLBufferConsume(in, (size_t)read);
    XMLBufferCommit(out, (size_t)written);
    return r;
}

static int decompress_step(XMLBuffer *out, XMLBuffer *in, int first, int)
{
    int read = 0, written = 0;
    int r = CsDecompr((const unsigned char *)XMLBufferGetReadPtr(in), (int)XMLBufferGetFill(in),
                        (unsigned char *)XMLBufferGetWritePtr(out), (int)XMLBufferGetAvailable(out),
                        first ? CS_INIT_DECOMPRESS : 0, &read, &written);
    XMLBufferConsume(in, (size_t)read);
    XMLBufferCommit(out, (size_t)written);
    return r;
}

int XMLCompress(XMLBuffer *out, XMLBuffer *in, int fixed)
{
    if (in != nullptr && XMLBufferGetFill(in) > XML_MAX_DOCUMENT)
        return XML_COMPR_ERROR;
    size_t fifth = in != nullptr ? XMLBufferGetFill(in) / 5 : 0;
    return run(out, in, fixed, fifth < 128 ? 128 : fifth, 0, compress_step);
}

int XMLDeCompress(XMLBuffer *out, XMLBuffer *in, int fixed)
{
    size_t five = in != nullptr ? XMLBufferGetFill(in) : 0;
    five = five > XML_MAX_DOCUMENT / 5 ? XML_MAX_DOCUMENT : five * 5;
    return run(out, in, fixed, five < 128 ? 128 : five, XML_DECOMPR_MAX_CALLS, decompress_step);
}
