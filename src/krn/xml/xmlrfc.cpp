// XML parameter documents over RFC.
#include "xmlrfc.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfcerr.h"
#include "abrfclog.h"
#include "abrfcput.h"
#include "xmlcompr.h"
#include "xmltrace.h"

// Carries XML documents as RFC items in both directions. sendXMLParameterDoc runs a text through a
// writer whose output function, xmlwrite_to_cpic, puts the items, with a mark item before and
// after. receiveXMLParameterDoc sets up a converter whose parser pulls its input through
// xmlread_onebuf, which gathers the items up to the closing mark in one buffer; the first element
// then selects the parameter and store passes on the whole text. XMLRfcReadCtx links these steps:
// the read function leaves the text length and a failure flag in it. findXMLFunctionName runs the
// same parser over a string in memory.
static const char MODULE[] = "xmlrfc";

// Item ids of a document.
enum : unsigned {
    XML_ID_SKIP = RFCID_XMLSKIP,
    XML_ID_MARK = RFCID_XMLPARAM,
    XML_ID_CALL = RFCID_XMLCALL,
    XML_ID_TEXT = RFCID_XMLTEXT,
    XML_ID_COMPRESSED = RFCID_XMLCOMPR,
};

// Bytes of an item read at a time: storage follows what has arrived, never
// the length the partner announced.
static const size_t XML_READ_PIECE = 64 * 1024;

// ---- converter ----

XMLExtConverter *XMLExtConverterCreate(int size)
{
    auto *c = (XMLExtConverter *)calloc(1, sizeof(XMLExtConverter));
    if (c == nullptr)
        return nullptr;
    c->worksize = size <= 0 ? (size_t)XML_CONVERTER_WORK : (size_t)size;
    c->work = (char *)malloc(c->worksize);
    c->conv = &Utf8CharConverter;
    c->writer = XMLWriteCreate(nullptr, xml_write_default_buffer_size, xmlwrite_to_cpic);
    c->parser = XMLParserCreate(XML_CONVERTER_DEPTH, 1, xmlread_onebuf, nullptr);
    // calloc left the members null, so one check after all the allocations is enough and a
    // half-built converter can go to XMLExtConverterDestroy.
    if (c->work == nullptr || c->writer == nullptr || c->parser == nullptr) {
        XMLExtConverterDestroy(c);
        return nullptr;
    }
    return c;
}

void XMLExtConverterDestroy(XMLExtConverter *c)
{
    if (c == nullptr)
        return;
    XMLParserDestroy(c->parser);
    XMLWriteDestroy(c->writer);
    free(c->work);
    free(c);
}

// ---- sending ----

long xmlwrite_to_cpic(XMLWrite *w)
{
    if (w == nullptr)
        return -1;
    const char *data = XMLWriteGetData(w);
    size_t n = XMLWriteGetLength(w);
    RFC_CONN_HANDLE h = w->handle;
    // ab_rfcput takes the length as unsigned; a larger chunk would be cut by the casts below.
    if (n > UINT_MAX)
        return -1;
    int rc;
    // The buffer is made once, at a fifth of the first chunk, and kept for later ones: 1000 bytes
    // give 200. A chunk under 5 bytes gives 0, so no buffer is made, and that chunk goes out as
    // plain text, as it does when the creation fails.
    if ((w->flags & XML_WRITE_COMPRESS) != 0 && w->cbuffer == nullptr && n / 5 > 0)
        w->cbuffer = XMLBufferCreate(n / 5, n / 5);
    if ((w->flags & XML_WRITE_COMPRESS) == 0) {
        if ((rc = ab_rfcput(h, XML_ID_TEXT, data, (unsigned)n)) != 0) {
            xml_trace(1, "XML WRITE ERROR: sending (2) XML stream failed (RC=%d)\n", rc);
            return -1;
        }
    } else if (w->cbuffer == nullptr) {
        if ((rc = ab_rfcput(h, XML_ID_TEXT, data, (unsigned)n)) != 0) {
            xml_trace(1, "XML WRITE ERROR: sending (1) XML stream failed (RC=%d)\n", rc);
            return -1;
        }
    } else {
        // The chunk as the input of the compressor, read in place.
        XMLBuffer in = {(char *)data, (char *)data + n, (char *)data, (char *)data + n, n, 0};
        XMLBufferReset(w->cbuffer);
        // One stream per chunk: a compressor that can not finish it would
        // leave bytes it holds out of any item, so that counts as a failure.
        if (XMLCompress(w->cbuffer, &in, 0) != XML_COMPR_DONE || XMLBufferGetFill(&in) != 0) {
            xml_trace(1, "XML WRITE ERROR: compressing failed\n");
            return -1;
        }
        if ((rc = ab_rfcput(h, XML_ID_COMPRESSED, XMLBufferGetReadPtr(w->cbuffer),
                            (unsigned)XMLBufferGetFill(w->cbuffer))) != 0) {
            xml_trace(1, "XML WRITE ERROR: sending compressed data failed (RC=%d)\n", rc);
            return -1;
        }
    }
    if (ab_RfcIsTrace(h)) {
        xml_trace(1, "XML WRITE (0x%x)\n", (unsigned)n);
        xmlprintbuf(2, data, n);
    }
    // Counts the writer's bytes even when a compressed item of another length was put.
    return (long)n;
}

int sendXMLParameterDoc(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *doc)
{
    if (ctx == nullptr || doc == nullptr || doc->addr == nullptr)
        return 0;
    const char *text;
    // addr points to the caller's pointer variable, not to the text, so the pointer is copied out
    // first. A null pointer or a zero length counts as success and puts nothing, not even the
    // marks.
    memcpy(&text, doc->addr, sizeof text);
    if (text == nullptr || doc->leng == 0)
        return 0;
    XMLWrite *w = XMLWriteCreate(ctx, xml_write_default_buffer_size, xmlwrite_to_cpic);
    if (w == nullptr)
        return 1;
    // xmlwrite_to_cpic takes the connection from the writer's handle, so this has to come before
    // the first write.
    XMLWriteSetRfcHandle(w, ctx->handle);
    // Parameters go as plain chunks whatever the partner takes.
    XMLWriteSetWriteFlag(w, 0);
    // The chain stops at the first failure, so a document cut short gets no closing mark, the item
    // xmlread_onebuf waits for.
    int ok = XMLWriteSendRfcID(w, XML_ID_MARK) && XMLWriteBuffer(w, text, doc->leng) &&
             XMLWriteSendRfcID(w, XML_ID_MARK);
    XMLWriteDestroy(w);
    return ok ? 0 : 1;
}

// ---- reading ----

long xmlread_fake(XMLRead *)
{
    return -1;
}

// Hands over the whole string as one chunk without copying it, so the string must outlive the
// parser's use of it. The done flag makes the second call report the end; an empty string reports
// it at once.
long xmlread_from_string(XMLRead *r)
{
    auto *s = (XMLStringSource *)XMLReadGetCtx(r);
    if (s == nullptr || s->start == nullptr || s->end < s->start)
        return -1;
    if (s->done)
        return 0;
    s->done = 1;
    XMLReadSetChunk(r, s->start, (size_t)(s->end - s->start));
    return (long)(s->end - s->start);
}

// Room for `need` more bytes behind the write pointer: the buffer at least
// doubles when it grows, and never grows beyond the layer's limit. 0 or 1.
static int ensure(XMLBuffer *b, size_t need)
{
    size_t avail = XMLBufferGetAvailable(b);
    if (avail >= need)
        return 0;
    size_t size = XMLBufferGetSize(b);
    size_t used = size - avail;
    if (need > XML_MAX_DOCUMENT - used)
        return 1;
    // With 8000 of 8192 bytes used, a need of 300 doubles the size to 16384, while a need of 20000
    // takes 28000 instead. Neither way passes the limit: doubling is done only below half of it,
    // and used + need was checked above.
    size_t target = size < XML_MAX_DOCUMENT / 2 ? size * 2 : XML_MAX_DOCUMENT;
    if (target < used + need)
        target = used + need;
    return XMLBufferResizeCount(b, target - size);
}

enum { READ_OK = 0, READ_TOO_LARGE = 1, READ_NOMEM = 2, READ_SHORT = 3 };

// The n data bytes of the current item, appended to the buffer piece by
// piece with `reserve` bytes kept free behind them.
static int read_into(RFC_CONN_HANDLE h, XMLBuffer *b, uint32_t n, size_t reserve)
{
    size_t used = XMLBufferGetSize(b) - XMLBufferGetAvailable(b);
    // The announced length is checked before a byte is read. used includes what earlier items left
    // in the buffer, so for the text buffer the limit holds for the document and not for each
    // item.
    if ((size_t)n + reserve > XML_MAX_DOCUMENT - used)
        return READ_TOO_LARGE;
    while (n > 0) {
        // An item of 150000 bytes comes as 65536, 65536 and 18928.
        size_t piece = n < XML_READ_PIECE ? n : XML_READ_PIECE;
        if (ensure(b, piece + reserve) != 0)
            return READ_NOMEM;
        if (rfcget_data(h, XMLBufferGetWritePtr(b), (uint32_t)piece) != 0)
            return READ_SHORT;
        XMLBufferCommit(b, piece);
        n -= (uint32_t)piece;
    }
    // An item of length 0 skips the loop, so its reserve is asked for here; after a loop the room
    // is already there.
    return ensure(b, reserve) != 0 ? READ_NOMEM : READ_OK;
}

// The line is the caller's, so the trace tells which check failed. No message is set here.
static int end_check(RFC_CONN_HANDLE h, unsigned id, int line)
{
    if (rfcget_endcheck(h, id) == 0)
        return 0;
    xml_trace(1, "XML READ ERROR: end check (%s:%d)\n", MODULE, line);
    return -1;
}

// A failure of the read function with its reason, for the trace and for the
// receive's message.
static long read_failed(XMLRfcReadCtx *x, const char *fmt, ...) DP_PRINTF(2, 3);
static long read_failed(XMLRfcReadCtx *x, const char *fmt, ...)
{
    char detail[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    xml_trace(1, "XML READ ERROR: %s\n", detail);
    ab_rfcmsgset_notrc("XML document refused: %s", detail);
    // Tells receiveXMLParameterDoc that the message is already set, so it does not replace it with
    // the parser's error that follows from this -1.
    x->failed = 1;
    return -1;
}

static long item_failed(XMLRfcReadCtx *x, int why, uint32_t length)
{
    if (why == READ_TOO_LARGE)
        return read_failed(x, "more than %lu bytes (item of %lu bytes)", (unsigned long)XML_MAX_DOCUMENT,
                           (unsigned long)length);
    if (why == READ_NOMEM)
        return read_failed(x, "no storage for an item of %lu bytes", (unsigned long)length);
    // READ_SHORT ends here with failed still 0, so receiveXMLParameterDoc reports the parser's
    // code and message instead.
    return -1;
}

// Gathers a whole document in the reader's buffer and returns it as a single chunk. done is set
// before anything is read, so a second call reports the end and can't take items that stand behind
// the closing mark.
long xmlread_onebuf(XMLRead *r)
{
    auto *x = (XMLRfcReadCtx *)XMLReadGetCtx(r);
    XMLBuffer *text = XMLReadGetBuffer(r);
    if (x == nullptr || text == nullptr)
        return -1;
    if (x->done)
        return 0;
    x->done = 1;
    RFC_CONN_HANDLE h = x->handle;
    bool trace = ab_RfcIsTrace(h) != 0;
    XMLBufferReset(text);
    // The opening item's header was taken before this call, so only its end is still due; after
    // that the loop can start with a fresh header.
    if (x->newstream) {
        x->newstream = 0;
        if (trace)
            xml_trace(1, "%s (%x)\n", "NEW XML DATA STREAM", x->endid);
        if (end_check(h, x->endid, __LINE__) != 0)
            return -1;
    }
    for (;;) {
        unsigned char head[8];
        if (rfcget_gethead(h, head) != 0)
            return -1;
        unsigned id = rfc_get16(head);
        uint32_t length = rfcget_headlen(head);
        if (trace)
            xml_trace(1, "%s (%x)\n", "XML DATA STREAM", id);
        // Just the header of the closing item is taken. Unlike the other accepted items it gets no
        // end check here, so the connection stands right behind that header.
        if (id == x->endid)
            break;
        int why;
        switch (id) {
        case XML_ID_TEXT:
            if ((why = read_into(h, text, length, XML_DOC_ZEROS)) != READ_OK)
                return item_failed(x, why, length);
            if (trace)
                xml_trace(1, "XML READ (0x%x)\n", (unsigned)length);
            if (end_check(h, id, __LINE__) != 0)
                return -1;
            break;
        case XML_ID_COMPRESSED: {
            // Made small: it grows with the bytes that arrive.
            size_t first = length < (uint32_t)XML_READ_BUFFER_SIZE ? length : (size_t)XML_READ_BUFFER_SIZE;
            if (r->cbuffer == nullptr && (r->cbuffer = XMLBufferCreate(first, XML_READ_BUFFER_SIZE)) == nullptr) {
                xml_trace(1, "XML READ ERROR: can't create temporary buffer\n");
                return -1;
            }
            // The expansion must see this item alone, so the previous item's bytes go. The buffer
            // itself stays in the reader for later compressed items.
            XMLBufferReset(r->cbuffer);
            if ((why = read_into(h, r->cbuffer, length, 0)) != READ_OK)
                return item_failed(x, why, length);
            if (trace)
                xml_trace(1, "XML READ COMPRESSD (0x%x)\n", (unsigned)length);
            if (end_check(h, id, __LINE__) != 0)
                return -1;
            // The expansion grows the text up to the layer's limit at most,
            // whatever length the stream's header announces.
            int rc = XMLDeCompress(text, r->cbuffer, 0);
            // Each compressed item must be a complete stream, as xmlwrite_to_cpic makes them; one
            // that needs the next item to finish is refused.
            if (rc != XML_COMPR_DONE) {
                xml_trace(1, "XML READ ERROR: decompressing failed (%d)\n", rc);
                ab_rfcmsgset_notrc("XML document refused: a compressed chunk of %lu bytes %s", (unsigned long)length,
                                   rc == XML_COMPR_FULL ? "expands beyond the size limit" : "does not expand");
                x->failed = 1;
                return -1;
            }
            // read_into kept no room in text on this path, so the space for the closing zeros is
            // asked for here.
            if (ensure(text, XML_DOC_ZEROS) != 0)
                return item_failed(x, READ_TOO_LARGE, length);
            break;
        }
        case XML_ID_SKIP:
        case XML_ID_CALL:
            if (end_check(h, id, __LINE__) != 0)
                return -1;
            break;
        default:
            return read_failed(x, "item %x inside a document", id);
        }
    }
    // The length is taken before the zeros are written, and they are not committed, so the
    // returned value equals the fill that XMLReadNextChunk compares it with.
    x->textlen = XMLBufferGetFill(text);
    memset(XMLBufferGetWritePtr(text), 0, XML_DOC_ZEROS);
    xmlprintbuf(2, XMLBufferGetReadPtr(text), x->textlen);
    return (long)x->textlen;
}

// ---- receiving ----

void xmlSetNameFromXMLTag(XMLExtConverter *c, RFC_READ_CONTEXT *ctx, const XMLTag *tag)
{
    size_t n = 0;
    const char *in = XMLTagGetText(tag, &n);
    // The conversion moves out forward, so its distance from work is the name's length in bytes. A
    // tag without text leaves 0, and a name beyond RFC_NAME_MAX is cut.
    char *out = c->work;
    if (in != nullptr)
        c->conv->utf8XMLToUcn(&out, c->work + c->worksize, &in, in + n);
    size_t len = (size_t)(out - c->work);
    if (len > RFC_NAME_MAX)
        len = RFC_NAME_MAX;
    memcpy(ctx->name, c->work, len);
    ctx->namelen = (uint32_t)len;
    ctx->namekind = RFC_NAME_TEXT;
    // A document stands for a parameter, never for a table.
    ctx->parkind = 0;
    memset(&ctx->tinfo, 0, sizeof ctx->tinfo);
}

int xmlFillParameterInfo(RFC_READ_CONTEXT *ctx, RFC_VAL_INFO *value)
{
    memset(value, 0, sizeof *value);
    return ctx->search != nullptr ? ctx->search(ctx, value) : 1;
}

static int refuse(int result, const char *fmt, ...) DP_PRINTF(2, 3);
static int refuse(int result, const char *fmt, ...)
{
    char detail[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    ab_rfcmsgset("XML document refused: %s", detail);
    return result;
}

// Stores the text into the parameter found (see xmlrfc.h for the three
// ways).
static int store(RFC_READ_CONTEXT *ctx, RFC_PARAMETER *p, bool named, XMLBuffer *textbuf, size_t textlen)
{
    // Base and textlen are used instead of the buffer's fill, because a further XMLReadNextChunk
    // at the end of the document resets the buffer.
    const char *text = XMLBufferGetBase(textbuf);
    char *held;
    memcpy(&held, p->addr, sizeof held);
    if (p->leng == 0) {
        // The parameter takes over the buffer itself without a copy, so the charge is the buffer's
        // full size, not the text length.
        if (rfcget_charge(ctx, XMLBufferGetSize(textbuf)) != 0)
            return refuse(XML_RCV_FAILED, "the call holds too much");
        size_t size = 0;
        char *s = XMLBufferUnlinkBuffer(textbuf, &size, nullptr);
        if (s == nullptr)
            return refuse(XML_RCV_NOMEM, "no storage for %lu bytes", (unsigned long)textlen);
        // Stored before the check below, so the block belongs to the parameter even when that
        // check fails.
        memcpy(p->addr, &s, sizeof s);
        p->leng = (unsigned)size;
        if (size - textlen < XML_DOC_ZEROS)
            return XML_RCV_FAILED;
        memset(s + textlen, 0, XML_DOC_ZEROS);
        return XML_RCV_OK;
    }
    if (named) {
        if (p->leng < XML_DOC_ZEROS || held == nullptr)
            return refuse(XML_RCV_FAILED, "parameter %.*s has no storage for a document", (int)p->nlen, p->name);
        // The storage is the parameter's own and does not grow. A document of 100 bytes for a leng
        // of 100 is cut to 100 - XML_DOC_ZEROS bytes, closed with zeros, and still reported as a
        // failure.
        size_t room = p->leng - XML_DOC_ZEROS;
        size_t k = textlen < room ? textlen : room;
        memcpy(held, text, k);
        memset(held + k, 0, XML_DOC_ZEROS);
        if (k < textlen)
            return refuse(XML_RCV_FAILED, "document of %lu bytes for %u bytes of storage", (unsigned long)textlen,
                          p->leng);
        return XML_RCV_OK;
    }
    // The unnamed parameter collects every document not named otherwise.
    size_t have = held != nullptr ? p->leng : 0;
    // Earlier text ends at its first zero byte. With "abc" held and 5 new bytes, old is 3 and need
    // is 8 + XML_DOC_ZEROS; the new text follows directly, with no separator.
    size_t old = held != nullptr ? strnlen(held, have) : 0;
    size_t need = old + textlen + XML_DOC_ZEROS;
    if (need > UINT_MAX)
        return refuse(XML_RCV_FAILED, "document of %lu bytes too long", (unsigned long)textlen);
    if (rfcget_charge(ctx, textlen + XML_DOC_ZEROS) != 0)
        return refuse(XML_RCV_FAILED, "the call holds too much");
    if (have < need) {
        // On failure the old block and the parameter stay as they were. On success the block may
        // have moved, so addr and leng are both updated before the copy.
        auto *s = (char *)realloc(held, need);
        if (s == nullptr)
            return refuse(XML_RCV_NOMEM, "no storage for %lu bytes", (unsigned long)need);
        held = s;
        memcpy(p->addr, &held, sizeof held);
        p->leng = (unsigned)need;
    }
    memcpy(held + old, text, textlen);
    memset(held + old + textlen, 0, XML_DOC_ZEROS);
    return XML_RCV_OK;
}

int receiveXMLParameterDoc(int mode, RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id, uint32_t length)
{
    (void)mode;
    if (id != XML_ID_MARK || ctx == nullptr)
        return XML_RCV_FAILED;
    XMLExtConverter *c = XMLExtConverterCreate(0);
    if (c == nullptr)
        return refuse(XML_RCV_NOMEM, "no storage for a converter");
    XMLRfcReadCtx rc = {handle, XML_ID_MARK, length, 1, 0, 0, 0};
    // The reset comes first because it puts the parser back to the document state, which would
    // undo the parameter state set next. It also supplies the context the converter was created
    // without; rc is local, so the converter must not outlive this call.
    XMLParserReset(c->parser, &rc);
    XMLParserSetStateParameterOnly(c->parser);
    int result = XML_RCV_FAILED;
    // This one request makes xmlread_onebuf take the whole document, so textlen is final
    // afterwards. Only the first element is asked for; what follows it is stored without a check
    // here.
    XMLTag *t = XMLParserGetNextElement(c->parser);
    if (t == nullptr && rc.failed) {
        // The read function said why.
    } else if (t == nullptr || t->rfctype != XML_RFC_PARAMETER) {
        int e = XMLParserGetError(c->parser);
        refuse(XML_RCV_FAILED, "%s (%d): %s", xml_error_text(e), e, XMLParserGetMessage(c->parser));
    } else {
        xmlSetNameFromXMLTag(c, ctx, t);
        RFC_VAL_INFO v;
        bool named = xmlFillParameterInfo(ctx, &v) == 0;
        if (!named) {
            // No parameter has the element's name, so the search runs again with an empty name for
            // the unnamed one. named stays false, which makes store append instead of using fixed
            // storage.
            ctx->namelen = 0;
            if (xmlFillParameterInfo(ctx, &v) != 0)
                v.entry = nullptr;
        }
        auto *p = (RFC_PARAMETER *)v.entry;
        XMLBuffer *text = XMLReadGetBuffer(c->parser->reader);
        if (p == nullptr) {
            size_t n = 0;
            const char *tag = XMLTagGetText(t, &n);
            refuse(XML_RCV_FAILED, "no parameter for the element %.*s", (int)(n < 64 ? n : 64), tag);
        } else if (p->type != RFCTYPE_XMLDATA) {
            refuse(XML_RCV_FAILED, "parameter %.*s is not of type XMLDATA", (int)p->nlen, p->name);
        } else if (p->addr == nullptr) {
            // A parameter without an address drops the document but counts as success; its items
            // have been read from the connection by now.
            result = XML_RCV_OK;
        } else {
            result = store(ctx, p, named, text, rc.textlen);
        }
    }
    // The tag and the text buffer live in the converter, so it goes only after store and the
    // messages are finished with them.
    XMLExtConverterDestroy(c);
    return result;
}

// ---- function name ----

int findXMLFunctionName(const char *text, size_t length, char *out, size_t size)
{
    if (text == nullptr || out == nullptr || size == 0)
        return 0;
    XMLStringSource src = {text, text + length, 0};
    // No buffer is needed, as the read function names the string's own bytes. Five levels are the
    // limit: a deeper document ends the loop with an error unless the function element came
    // earlier.
    XMLParser *p = XMLParserCreate(5, 0, xmlread_from_string, &src);
    if (p == nullptr)
        return 0;
    int found = 0;
    // The end of the document and a parser error both end the loop with null, so both give 0 and
    // leave out untouched.
    for (XMLTag *t = XMLParserGetNextElement(p); t != nullptr; t = XMLParserGetNextElement(p)) {
        if (t->rfctype != XML_RFC_FUNCTION)
            continue;
        size_t n = 0;
        const char *d = XMLTagGetData(t, &n);
        // Keeps one byte for the closing zero: a name of 40 bytes with size 31 is cut to 30. An
        // element without data still counts as found, with an empty name.
        if (n > size - 1)
            n = size - 1;
        if (n > 0)
            memcpy(out, d, n);
        out[n] = 0;
        found = 1;
        break;
    }
    XMLParserDestroy(p);
    return found;
}
