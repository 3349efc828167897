// Helpers of the XML layer tests: a document source for the parser's
// reader that hands out chunks of a chosen size, a run of the parser over a
// whole document that writes its elements in the line form of xmletree.py,
// and the call of that script.
#ifndef TESTS_XML_XMLTEST_H
#define TESTS_XML_XMLTEST_H

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "src/pyrun.h"
#include "xmlparser.h"
#include "xmltrace.h"

namespace xmltest {

// Hex of the bytes, "-" for none, as xmletree.py writes and reads them.
inline std::string hex(const std::string &bytes)
{
    return bytes.empty() ? "-" : pyrun::hex(bytes);
}

inline std::string unhex(const std::string &h)
{
    return h == "-" ? "" : pyrun::unhex(h);
}

// The pieces of a tag as strings ("(null)" for none).
inline std::string piece(const char *p, size_t n) { return p != nullptr ? std::string(p, n) : "(null)"; }
inline std::string nameOf(const XMLTag *t)
{
    size_t n = 0;
    const char *p = XMLTagGetName(t, &n);
    return piece(p, n);
}
inline std::string nsOf(const XMLTag *t)
{
    size_t n = 0;
    const char *p = XMLTagGetNs(t, &n);
    return piece(p, n);
}
inline std::string dataOf(const XMLTag *t)
{
    size_t n = 0;
    const char *p = XMLTagGetData(t, &n);
    return piece(p, n);
}
inline std::string textOf(const XMLTag *t)
{
    size_t n = 0;
    const char *p = XMLTagGetText(t, &n);
    return piece(p, n);
}
inline std::string attrName(const XMLTag *t, size_t i)
{
    size_t n = 0;
    const char *p = XMLTagGetAttributeName(t, i, &n);
    return piece(p, n);
}
inline std::string attrValue(const XMLTag *t, size_t i)
{
    size_t n = 0;
    const char *p = XMLTagGetAttributeValue(t, i, &n);
    return piece(p, n);
}
inline std::string nsDefOf(const XMLTag *t, const std::string &prefix)
{
    size_t n = 0;
    const char *p = XMLTagGetNsDef(t, prefix.data(), prefix.size(), &n);
    return piece(p, n);
}
inline std::string findNs(const XMLParser *parser, const std::string &prefix)
{
    size_t n = 0;
    const char *p = XMLParserFindXMLNS(parser, prefix.data(), prefix.size(), &n);
    return piece(p, n);
}

// A document handed to the reader `chunk` bytes at a time, from bytes the
// source keeps (XMLReadSetChunk) or, with `copy`, written into the reader's
// buffer. `failAt`: the read that fails (1 = the first), 0 for none.
struct Source {
    std::string doc;
    size_t chunk = 0;  // 0: all at once
    size_t pos = 0;
    bool copy = false;
    int failAt = 0;
    int reads = 0;
    static long read(XMLRead *r)
    {
        auto *s = (Source *)XMLReadGetCtx(r);
        if (s->failAt != 0 && ++s->reads >= s->failAt)
            return -1;
        size_t n = s->doc.size() - s->pos;
        if (s->chunk > 0 && n > s->chunk)
            n = s->chunk;
        if (s->copy) {
            if (XMLBufferAppend(XMLReadGetBuffer(r), s->doc.data() + s->pos, n) != 0)
                return -1;
        } else {
            XMLReadSetChunk(r, s->doc.data() + s->pos, n);
        }
        s->pos += n;
        return (long)n;
    }
    // The restore function of a snapshot: go back to the offset asked for.
    static int restore(XMLRead *r, void *ctx)
    {
        auto *s = (Source *)ctx;
        if (r->total > s->doc.size())
            return 1;
        s->pos = r->total;
        return 0;
    }
};

// The name of a tag as etree writes it: "{uri}local" when its prefix (or,
// without one, a default name space) is bound, else as written.
inline std::string expanded(const XMLParser *p, const XMLTag *t, const char *prefix, size_t pl, const char *local,
                            size_t ll)
{
    size_t ul = 0;
    const char *uri = XMLTagGetNsDef(t, prefix, pl, &ul);
    if (uri == nullptr)
        uri = XMLParserFindXMLNS(p, prefix, pl, &ul);
    std::string l(local, ll);
    if (uri != nullptr)
        return "{" + std::string(uri, ul) + "}" + l;
    return pl > 0 ? std::string(prefix, pl) + ":" + l : l;
}

struct Run {
    int error = 0;
    std::string message;
    std::vector<std::string> lines;  // S, A, T, E as xmletree.py writes them
};

// Parses a whole document and writes its elements as xmletree.py does.
inline Run parse(const std::string &doc, size_t chunk = 0, size_t depth = 30, bool copy = false)
{
    Run run;
    Source src;
    src.doc = doc;
    src.chunk = chunk;
    src.copy = copy;
    XMLParser *p = XMLParserCreate(depth, copy ? 1 : 0, Source::read, &src);
    if (p == nullptr) {
        run.error = -1;
        return run;
    }
    std::vector<std::string> open;  // expanded names of the open elements
    for (;;) {
        XMLTag *t = XMLParserGetNextElement(p);
        if (t == nullptr)
            break;
        size_t pl, nl;
        const char *prefix = XMLTagGetNs(t, &pl);
        const char *local = XMLTagGetName(t, &nl);
        if (t->state == XML_CLOSE_ELEMENT) {
            run.lines.push_back("E " + hex(open.empty() ? "?" : open.back()));
            if (!open.empty())
                open.pop_back();
            continue;
        }
        std::string name = expanded(p, t, prefix, pl, local, nl);
        run.lines.push_back("S " + hex(name));
        std::vector<std::pair<std::string, std::string>> attrs;
        for (size_t i = 0; i < XMLTagGetAttributeCount(t); i++) {
            size_t an, av;
            const char *a = XMLTagGetAttributeName(t, i, &an);
            const char *v = XMLTagGetAttributeValue(t, i, &av);
            std::string full(a, an);
            size_t colon = full.find(':');
            std::string key = colon == std::string::npos
                                  ? full
                                  : expanded(p, t, a, colon, a + colon + 1, an - colon - 1);
            attrs.push_back({key, std::string(v, av)});
        }
        if (t->hasreturns)
            attrs.push_back({"returns", std::string(XMLBufferGetBase(t->text) + t->returns.value, t->returns.valuelen)});
        std::sort(attrs.begin(), attrs.end());
        for (auto &a : attrs)
            run.lines.push_back("A " + hex(a.first) + " " + hex(a.second));
        if (t->state == XML_SIMPLE_ELEMENT) {
            size_t dl;
            const char *d = XMLTagGetData(t, &dl);
            run.lines.push_back("T " + hex(std::string(d, dl)));
            run.lines.push_back("E " + hex(name));
        } else {
            open.push_back(name);
        }
    }
    run.error = XMLParserGetError(p);
    run.message = XMLParserGetMessage(p);
    XMLParserDestroy(p);
    return run;
}

// Output of "python3 tests/src/krn/xml/xmletree.py <args> < input"; empty
// when the script failed.
inline std::string script(const std::string &args, const std::string &input = "")
{
    return pyrun::run("python3 " TARVEX_SOURCE_DIR "/tests/src/krn/xml/xmletree.py " + args, input);
}

// One document as the script saw it.
struct View {
    std::string doc;
    std::string group;
    bool ok = false;
    bool mixed = false;
    std::vector<std::string> lines;
};

inline std::vector<View> views(const std::string &out)
{
    std::vector<View> v;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("DOC ", 0) == 0) {
            v.emplace_back();
            v.back().doc = unhex(l.substr(4));
        } else if (v.empty()) {
            continue;
        } else if (l.rfind("GROUP ", 0) == 0) {
            v.back().group = l.substr(6);
        } else if (l == "OK") {
            v.back().ok = true;
        } else if (l == "MIXED") {
            v.back().mixed = true;
        } else if (l != "ERR" && l != "END") {
            v.back().lines.push_back(l);
        }
    }
    return v;
}

} // namespace xmltest

#endif
