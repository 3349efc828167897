// Fuzz target: the XML scanner and parser on any bytes.
//   [flags] [document...]
// The low four bits of the flags are the chunk size the reader hands the
// document out in (0: all at once), bit 4 starts in the parameter-only
// state, bit 5 allows several root elements, bit 6 copies the chunks into
// the reader's buffer, bit 7 takes a snapshot after every element and
// restores it at once.
// The document is parsed twice, in those chunks and whole: both runs must
// see the same elements, data and final error, every element must keep the
// layer's limits, and no run may read or write out of bounds, overflow or
// recurse without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "xmlcharconv.h"
#include "xmlparser.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Source {
    const char *doc;
    size_t size, pos, chunk;
    bool copy;
    static long read(XMLRead *r)
    {
        auto *s = (Source *)XMLReadGetCtx(r);
        size_t n = s->size - s->pos;
        if (s->chunk > 0 && n > s->chunk)
            n = s->chunk;
        if (s->copy) {
            if (XMLBufferAppend(XMLReadGetBuffer(r), s->doc + s->pos, n) != 0)
                return -1;
        } else {
            XMLReadSetChunk(r, s->doc + s->pos, n);
        }
        s->pos += n;
        return (long)n;
    }
    static int restore(XMLRead *r, void *ctx)
    {
        auto *s = (Source *)ctx;
        if (r->total > s->size)
            return 1;
        s->pos = r->total;
        return 0;
    }
};

struct Result {
    std::vector<std::string> events;
    int error;
};

Result Parse(const char *doc, size_t size, size_t chunk, unsigned flags)
{
    Result res;
    Source src{doc, size, 0, chunk, (flags & 0x40) != 0};
    XMLParser *p = XMLParserCreate(30, src.copy ? 1 : 0, Source::read, &src);
    Check(p != nullptr);
    XMLReadSetSaveRestoreFunction(p->reader, nullptr, Source::restore);
    if (flags & 0x10)
        XMLParserSetStateParameterOnly(p);
    XMLParserMultiCalls(p, (flags & 0x20) != 0);
    for (int guard = 0;; guard++) {
        Check(guard <= (int)size + 1);  // every element takes at least one byte
        XMLTag *t = XMLParserGetNextElement(p);
        if (t == nullptr)
            break;
        size_t nl, pl, dl, tl;
        const char *name = XMLTagGetName(t, &nl);
        const char *prefix = XMLTagGetNs(t, &pl);
        const char *data = XMLTagGetData(t, &dl);
        XMLTagGetText(t, &tl);
        Check(pl + nl + (pl > 0 ? 1 : 0) <= XML_MAX_NAME);
        Check(tl <= XML_MAX_TAG_TEXT);
        Check(dl <= XML_MAX_TEXT);
        Check(t->nattrs + t->nnsdefs <= XML_MAX_ATTRIBUTES);
        Check(memchr(data, 0, dl) == nullptr);
        Check(t->state >= XML_SIMPLE_ELEMENT && t->state <= XML_CLOSE_ELEMENT);
        std::string e = std::to_string(t->state) + "/" + std::to_string(t->rfctype) + "/" + std::string(prefix, pl) +
                        ":" + std::string(name, nl);
        if (t->state == XML_SIMPLE_ELEMENT)
            e += "=" + std::string(data, dl);
        for (size_t i = 0; i < XMLTagGetAttributeCount(t); i++) {
            size_t an, av;
            const char *a = XMLTagGetAttributeName(t, i, &an);
            const char *v = XMLTagGetAttributeValue(t, i, &av);
            e += " " + std::string(a, an) + "=" + std::string(v, av);
        }
        res.events.push_back(e);

        // The conversions of the layer on what the document gave.
        char abap[XML_NAME_MAX + 1], tag[XML_NAME_MAX + 1];
        size_t an = xmlTagToAbapVarUtf8(abap, sizeof abap, name, nl);
        if (an > 0)
            abapVarToXMLTagUtf8(tag, sizeof tag, abap, an);
        char out[64];
        const char *i = data, *end = data + dl;
        for (int k = 0; k < 4 && i < end; k++) {
            char *o = out;
            UcnToXMLUtf8(&o, out + sizeof out, &i, end);
        }

        if (flags & 0x80) {
            XMLParserSnapshot snap;
            if (XMLParserSave(p, &snap) == 0)
                Check(XMLParserRestore(p, &snap) == 0);
        }
    }
    res.error = XMLParserGetError(p);
    Check(res.error != XML_OK && res.error != XML_PARSER_OK && res.error != XML_PARAMETER_PARSED);
    Check(res.error < XML_ERROR_CODES);
    XMLParserDestroy(p);
    return res;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned flags = data[0];
    const char *doc = (const char *)data + 1;
    size_t n = size - 1;
    // The document in a heap block of its own size, so that a read past it
    // is caught.
    std::vector<char> copy(doc, doc + n);
    Result chunked = Parse(copy.data(), n, flags & 0x0F, flags);
    Result whole = Parse(copy.data(), n, 0, flags & ~0x40u);
    Check(chunked.error == whole.error);
    Check(chunked.events == whole.events);
    return 0;
}
