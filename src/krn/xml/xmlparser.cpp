// Parser of the XML layer.
#include "xmlparser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xmltrace.h"

// Turns the scanner's tokens into a sequence of elements, each returned with its nesting state and
// a class for the XML-RFC layer. The tags live in a stack with one slot per level, and sp is the
// level the next token goes to. After a start tag one more token is read, to tell an element with
// a value from one with children; a start or empty-element tag found that way stays pending for
// the next call. Failures and the regular end of the document are both kept in error and stop
// further reading. A snapshot can save the position and bring it back.
static const char NO_MESSAGE[] = "no extended error message";

static void set_error(XMLParser *p, int code, const char *message)
{
    p->error = code;
    snprintf(p->message, sizeof p->message, "%s", message);
}

static void from_scanner(XMLParser *p)
{
    set_error(p, XMLScannerGetError(p->scanner), XMLScannerGetMessage(p->scanner));
}

XMLParser *XMLParserCreate(size_t depth, int withBuffer, XMLReadFunction read, void *ctx)
{
    if (depth == 0 || depth > XML_MAX_DEPTH)
        return nullptr;
    auto *p = (XMLParser *)calloc(1, sizeof(XMLParser));
    if (p == nullptr)
        return nullptr;
    p->end = p->depth = depth;
    p->stack = (XMLTag **)calloc(depth, sizeof(XMLTag *));
    p->reader = XMLReadCreate(ctx, withBuffer, read);
    p->scanner = XMLScannerCreate(p->reader);
    bool ok = p->stack != nullptr && p->reader != nullptr && p->scanner != nullptr;
    for (size_t i = 0; ok && i < depth; i++)
        ok = (p->stack[i] = XMLTagCreate(100, 100, 100, 100)) != nullptr;
    if (!ok) {
        XMLParserDestroy(p);
        return nullptr;
    }
    XMLParserReset(p, ctx);
    return p;
}

void XMLParserDestroy(XMLParser *p)
{
    if (p == nullptr)
        return;
    if (p->stack != nullptr)
        for (size_t i = 0; i < p->end; i++)
            XMLTagDestroy(p->stack[i]);
    free(p->stack);
    XMLScannerDestroy(p->scanner);
    XMLReadDestroy(p->reader);
    free(p);
}

void XMLParserReset(XMLParser *p, void *ctx)
{
    if (p == nullptr)
        return;
    XMLReadSetCtx(p->reader, ctx);
    XMLScannerReset(p->scanner, p->reader);
    for (size_t i = 0; i < p->end; i++)
        XMLTagReset(p->stack[i]);
    // Stack, reader and scanner are reused, not made anew. multi is left as it was, so the setting
    // holds for later documents too.
    p->sp = 0;
    p->prolog = 0;
    p->state = XML_STATE_DOCUMENT;
    set_error(p, XML_OK, NO_MESSAGE);
    p->nested = p->pending = 0;
    p->last = nullptr;
    p->parmlevel = 0;
    p->ended = 0;
    p->elements = 0;
}

int XMLParserGetState(const XMLParser *p) { return p->state; }
// The value is not checked here; one that classify does not know shows up as XML_UNSUPPORTED_STATE
// with the next element.
void XMLParserSetState(XMLParser *p, int state) { p->state = state; }
void XMLParserSetStateParameterOnly(XMLParser *p) { p->state = XML_STATE_PARAMETER_ONLY; }
void XMLParserMultiCalls(XMLParser *p, int on) { p->multi = on != 0; }
int XMLParserGetError(const XMLParser *p) { return p->error; }
const char *XMLParserGetMessage(const XMLParser *p) { return p->message; }
XMLTag *XMLParserGetLastElement(const XMLParser *p) { return p->last; }

static bool nonwhite(const XMLTag *t) { return (t->dataflags & XML_DATA_NONWHITE) != 0; }

// Character data outside the root element: only white space may stand there.
static bool top_data_ok(XMLParser *p, const XMLTag *t)
{
    if (!nonwhite(t))
        return true;
    if (p->elements == 0 && !p->ended)
        set_error(p, XML_TAG_EXPECTED, "character data before the root element");
    else
        set_error(p, XML_RFC_SYNTAX_ERROR, "unexpected character data");
    return false;
}

// The next token at level L into its tag, comments and processing
// instructions skipped; the data after one of them belongs to the enclosing
// element.
static XMLTag *scan_token(XMLParser *p, size_t L)
{
    XMLTag *t = p->stack[L];
    for (;;) {
        XMLTagReset(t);
        if (XMLScannerScan(p->scanner, t) != 0) {
            from_scanner(p);
            return nullptr;
        }
        if (t->type != XML_TAG_COMMENT && t->type != XML_TAG_PI)
            return t;
        // When a holds "x", a comment and "y", the comment is scanned at level 1 and "y" goes to
        // the tag of a at level 0. A comment at level 0 has no enclosing element, so its own tag
        // is emptied and takes the data for the check below.
        XMLTag *to = L > 0 ? p->stack[L - 1] : t;
        if (L == 0)
            XMLTagReset(t);
        if (XMLScannerScanData(p->scanner, to) != 0) {
            from_scanner(p);
            return nullptr;
        }
        if (L == 0 && !top_data_ok(p, t))
            return nullptr;
    }
}

// One element at the current level. In the look-ahead call (nested) a start
// or empty-element tag is only read and left pending.
static XMLTag *next(XMLParser *p, bool nested)
{
    // Take an element a that holds only b with the value "1". The first call returns a as open and
    // leaves b pending at level 1. The second takes b, finds its end tag and returns it as simple.
    // The third reads the end tag of a at level 1 and sets sp back to 0.
    size_t L = p->sp;
    if (L >= p->end) {
        set_error(p, XML_STACK_OVERFLOW, "XML document nested deeper than the parser's stack");
        return nullptr;
    }
    XMLTag *t = p->stack[L];
    // The tag read ahead already stands at level sp with its data, so nothing is scanned.
    if (p->pending && !nested) {
        p->pending = 0;
    } else {
        if (scan_token(p, L) == nullptr)
            return nullptr;
        if (t->type == XML_TAG_NONE) {
            // The input is used up. With nothing open and a root seen this is the regular end, but
            // it is reported through error and null like a failure, so callers must look for
            // XML_DOCUMENT_PARSED.
            if (L > 0)
                set_error(p, XML_UNCLOSED_ROOT, "XML document ends inside an element");
            else if (p->elements == 0 && !p->ended)
                set_error(p, XML_TAG_EXPECTED, "XML document without a root element");
            else
                set_error(p, XML_DOCUMENT_PARSED, "Document parsed");
            return nullptr;
        }
        if ((t->type == XML_TAG_OPEN || t->type == XML_TAG_SINGLE) && L == 0 && p->ended && !p->multi) {
            set_error(p, XML_INVALID_DOCUMENT, "more than one root element");
            return nullptr;
        }
        if (t->type == XML_TAG_OPEN || t->type == XML_TAG_SINGLE || t->type == XML_TAG_CLOSE) {
            // The data behind a tag goes into that same tag: for a start tag it may be the value,
            // for an end or empty-element tag it is what follows, and its flags serve the
            // white-space checks below.
            if (XMLScannerScanData(p->scanner, t) != 0) {
                from_scanner(p);
                return nullptr;
            }
            // What follows an empty-element tag is no value of it; only its
            // flags are kept for the check.
            if (t->type == XML_TAG_SINGLE)
                XMLBufferReset(t->data);
        }
    }
    switch (t->type) {
    case XML_TAG_SINGLE:
        t->state = XML_SIMPLE_ELEMENT;
        if (nested) {
            p->pending = 1;
            return t;
        }
        if (nonwhite(t)) {
            set_error(p, XML_RFC_SYNTAX_ERROR, "no charater data allowed after single tag");
            return nullptr;
        }
        if (L == 0)
            p->ended = 1;
        return t;
    case XML_TAG_OPEN: {
        if (nested) {
            t->state = XML_OPEN_ELEMENT;
            p->pending = 1;
            return t;
        }
        // The look-ahead needs the slot above this one. With a depth of 3, start tags fit at
        // levels 0 and 1; one at level 2 is refused, while an empty-element tag still fits there.
        if (L + 1 >= p->end) {
            set_error(p, XML_STACK_OVERFLOW, "XML document nested deeper than the parser's stack");
            return nullptr;
        }
        // sp must be raised before the look-ahead, because the nested call scans into stack[sp]
        // and compares an end tag with the level below. That call returns on a start tag without
        // looking further, so the recursion stays one call deep.
        p->sp = L + 1;
        p->nested = 1;
        XMLTag *r = next(p, true);
        p->nested = 0;
        if (r == nullptr)
            return nullptr;
        if (r->type == XML_TAG_OPEN) {
            if (nonwhite(t)) {
                set_error(p, XML_RFC_SYNTAX_ERROR, "no charater data allowed after open tag");
                return nullptr;
            }
            t->state = XML_OPEN_ELEMENT;
        } else if (r->type == XML_TAG_SINGLE) {
            t->state = XML_OPEN_ELEMENT;
        } else {
            // Its own end tag: the data between is its value.
            t->state = XML_SIMPLE_ELEMENT;
            // The nested call has matched the end tag and set sp back to L, so the caller gets no
            // separate close element for this one.
            if (L == 0)
                p->ended = 1;
        }
        return t;
    }
    case XML_TAG_CLOSE:
        if (L == 0) {
            set_error(p, XML_MORE_CLOSE_THAN_OPEN, "end tag without a start tag");
            return nullptr;
        }
        if (XMLTagCmpTags(p->stack[L - 1], t) != 0) {
            set_error(p, XML_CLOSE_TAG_MISMATCH, "end tag of another element than the open one");
            return nullptr;
        }
        if (nonwhite(t)) {
            set_error(p, XML_RFC_SYNTAX_ERROR, "no charater data allowed after close tag");
            return nullptr;
        }
        t->state = XML_CLOSE_ELEMENT;
        // The returned end tag now lies one above sp and is overwritten when that level is used
        // again.
        p->sp = L - 1;
        if (L == 1)
            p->ended = 1;
        return t;
    case XML_TAG_PCDATA:
        set_error(p, XML_RFC_SYNTAX_ERROR, "unexpected character data");
        return nullptr;
    default:
        set_error(p, XML_RFC_SYNTAX_ERROR, "unexpected XML tag");
        return nullptr;
    }
}

// The class of a returned element by the parser state; false for a state
// the parser does not know.
static bool classify(XMLParser *p, XMLTag *t)
{
    switch (p->state) {
    case XML_STATE_DOCUMENT: {
        size_t n;
        const char *name = XMLTagGetName(t, &n);
        t->rfctype = p->scanner->current.isResTag(name, n);
        p->error = XML_PARSER_OK;
        return true;
    }
    case XML_STATE_PARAMETER_ONLY:
        t->rfctype = XML_RFC_PARAMETER;
        if (t->state == XML_OPEN_ELEMENT) {
            p->state = XML_STATE_IN_PARAMETER;
            // sp is already one above the parameter. A parameter opened at level 2 has sp 3 and
            // gives parmlevel 2, and its end tag sets sp to 2 again.
            p->parmlevel = p->sp - 1;
            p->error = XML_PARSER_OK;
        } else if (t->state == XML_SIMPLE_ELEMENT) {
            p->error = XML_PARAMETER_PARSED;
        } else if (t->state == XML_CLOSE_ELEMENT) {
            // An end tag here closes the element around the parameters, so no further parameter is
            // expected.
            p->state = XML_STATE_AFTER_PARAMETER;
            t->rfctype = XML_RFC_OTHER;
            p->error = XML_PARSER_OK;
        } else {
            set_error(p, XML_RFC_SYNTAX_ERROR, "XML-RFC syntax error (state: NOT REACHED)");
        }
        return true;
    case XML_STATE_IN_PARAMETER:
        t->rfctype = XML_RFC_VALUE;
        p->error = XML_PARSER_OK;
        // End tags of inner elements leave sp above parmlevel; the parameter's own makes them
        // equal, and the next parameter may follow.
        if (t->state == XML_CLOSE_ELEMENT && p->sp == p->parmlevel) {
            p->state = XML_STATE_PARAMETER_ONLY;
            p->error = XML_PARAMETER_PARSED;
        } else if (t->state != XML_OPEN_ELEMENT && t->state != XML_SIMPLE_ELEMENT &&
                   t->state != XML_CLOSE_ELEMENT) {
            set_error(p, XML_RFC_SYNTAX_ERROR, "XML-RFC syntax error (state: NOT REACHED)");
        }
        return true;
    case XML_STATE_AFTER_PARAMETER:
        t->rfctype = XML_RFC_OTHER;
        p->error = XML_PARSER_OK;
        return true;
    default:
        set_error(p, XML_UNSUPPORTED_STATE, "unsupported parser state");
        return false;
    }
}

static bool stopped(const XMLParser *p)
{
    // XML_PARAMETER_PARSED is a notice to the caller, not an end. Values outside these three
    // stick, XML_DOCUMENT_PARSED included, and later calls give null until a reset or restore.
    return p->error != XML_OK && p->error != XML_PARSER_OK && p->error != XML_PARAMETER_PARSED;
}

// Returns the next element, or null at the end of the document and on an error; XMLParserGetError
// tells which. The tag belongs to the parser and its slot is reused, so take what is needed from
// it before the next call.
XMLTag *XMLParserGetNextElement(XMLParser *p)
{
    if (p == nullptr || stopped(p))
        return nullptr;
    if (!p->prolog) {
        p->prolog = 1;
        // The root's slot serves as scratch for the prolog and the data behind it; scan_token
        // empties it again before the root tag is read.
        XMLTag *t = p->stack[0];
        XMLTagReset(t);
        if (XMLScannerGetProlog(p->scanner, t) != 0) {
            from_scanner(p);
            return nullptr;
        }
        XMLTagReset(t);
        if (XMLScannerScanData(p->scanner, t) != 0) {
            from_scanner(p);
            return nullptr;
        }
        if (!top_data_ok(p, t))
            return nullptr;
    }
    XMLTag *t = next(p, false);
    if (t == nullptr)
        return nullptr;
    p->elements++;
    p->last = t;
    if (ct_level > 1)
        XMLTagDump(t, 2);
    if (!classify(p, t) || stopped(p))
        return nullptr;
    return t;
}

XMLTag *XMLParserSkipElement(XMLParser *p)
{
    if (p == nullptr)
        return nullptr;
    XMLTag *last = p->last;
    // Unless a start tag with children was just returned there is nothing to pass over, and the
    // last element, or null, is the answer.
    if (last == nullptr || last->state != XML_OPEN_ELEMENT)
        return last;
    // For an element opened at level 1, sp is 2 and level is 1. End tags deeper inside leave sp at
    // 2 or more, so only its own ends the loop.
    size_t level = p->sp - 1;
    for (;;) {
        XMLTag *t = XMLParserGetNextElement(p);
        if (t == nullptr)
            return nullptr;
        if (t->state == XML_CLOSE_ELEMENT && p->sp == level)
            return t;
    }
}

XMLTag *XMLParserFindUnknownTag(XMLParser *p)
{
    for (;;) {
        XMLTag *t = XMLParserGetNextElement(p);
        if (t == nullptr)
            return nullptr;
        switch (t->rfctype) {
        case XML_RFC_SAPRFC:
        case XML_RFC_CALL:
        case XML_RFC_KEYWORD:
            break;
        case XML_RFC_HEADER:
            if (t->state == XML_OPEN_ELEMENT && XMLParserSkipElement(p) == nullptr)
                return nullptr;
            break;
        case XML_RFC_OTHER:
            return t;
        default:
            // Another class ends the search with null but sets no error; the element has been read
            // and can still be had through XMLParserGetLastElement.
            return nullptr;
        }
    }
}

const char *XMLParserFindXMLNS(const XMLParser *p, const char *prefix, size_t prefixlen, size_t *length)
{
    if (p == nullptr)
        return nullptr;
    // Goes from the innermost open element outwards, so a prefix defined again deeper inside hides
    // the outer definition.
    for (size_t i = p->sp < p->end ? p->sp : p->end; i-- > 0;) {
        const char *uri = XMLTagGetNsDef(p->stack[i], prefix, prefixlen, length);
        if (uri != nullptr)
            return uri;
    }
    return nullptr;
}

int XMLParserEndCheck(XMLParser *p)
{
    if (p == nullptr)
        return 0;
    // Uses up the rest of the document, so the elements wanted must have been taken before.
    while (XMLParserGetNextElement(p) != nullptr) {
    }
    return p->error == XML_DOCUMENT_PARSED ? 1 : 0;
}

// ---- snapshot ----

int XMLParserSave(XMLParser *p, XMLParserSnapshot *snap)
{
    if (p == nullptr || snap == nullptr)
        return 1;
    // A pending tag stands at stack[sp], above the open elements, and must be saved with them: sp
    // 2 and a pending tag make 3 levels.
    size_t levels = p->sp + (p->pending ? 1 : 0);
    if (levels > XML_SAVE_LEVELS || levels > p->end)
        return 1;
    // A save refused after this point leaves snap incomplete; restore only from one that returned
    // 0.
    memset(snap, 0, sizeof *snap);
    size_t used = 0;
    for (size_t i = 0; i < levels; i++) {
        const XMLTag *t = p->stack[i];
        XMLParserSnapshot::Level &l = snap->level[i];
        if (t->type != XML_TAG_OPEN && t->type != XML_TAG_SINGLE)
            return 1;
        size_t tl, dl = 0;
        const char *text = XMLTagGetText(t, &tl);
        const char *data = nullptr;
        // The data of open elements is white space or has been returned; a
        // tag read ahead still needs its own.
        if (i == p->sp)
            data = XMLTagGetData(t, &dl);
        // used never exceeds XML_SAVE_TEXT, so the subtraction can't wrap.
        if (tl + dl > XML_SAVE_TEXT - used)
            return 1;
        l.state = t->state, l.type = t->type, l.rfctype = t->rfctype, l.dataflags = t->dataflags;
        l.at = used, l.textlen = tl, l.datalen = dl;
        if (tl > 0)
            memcpy(snap->text + used, text, tl);
        if (dl > 0)
            memcpy(snap->text + used + tl, data, dl);
        used += tl + dl;
    }
    snap->levels = levels;
    snap->sp = p->sp, snap->parmlevel = p->parmlevel;
    snap->prolog = p->prolog, snap->state = p->state, snap->error = p->error;
    snap->pending = p->pending, snap->multi = p->multi, snap->ended = p->ended;
    snap->elements = p->elements;
    memcpy(snap->message, p->message, sizeof snap->message);
    const XMLRead *r = p->reader;
    const XMLScanner *s = p->scanner;
    snap->chunks = r->chunks;
    snap->chunk = r->chunk;
    // The bytes taken out of the reader so far: a total of 1000 with 200 unread in the chunk gives
    // 800. Bytes the scanner holds ahead are already out of the reader and are saved separately
    // below.
    snap->offset = r->total - (size_t)(r->chunkend - r->chunk);
    memcpy(snap->la, s->la, sizeof snap->la);
    snap->lan = s->lan, snap->pos = s->pos, snap->eof = s->eof;
    if (r->save != nullptr)
        XMLReadSaveCtx(p->reader);
    return 0;
}

// A saved level's tag, scanned again from its raw text.
static bool rebuild(XMLTag *t, const XMLParserSnapshot::Level &l, const char *text)
{
    if (l.at > XML_SAVE_TEXT || l.textlen + l.datalen > XML_SAVE_TEXT - l.at ||
        (l.type != XML_TAG_OPEN && l.type != XML_TAG_SINGLE))
        return false;
    // Three bytes beyond the text, for the less-than sign, the slash and the greater-than sign: 7
    // bytes of text of an empty-element tag make 10 of markup.
    char markup[XML_SAVE_TEXT + 3];
    size_t n = 0;
    markup[n++] = '<';
    memcpy(markup + n, text + l.at, l.textlen);
    n += l.textlen;
    if (l.type == XML_TAG_SINGLE)
        markup[n++] = '/';
    markup[n++] = '>';
    // A reader and scanner of its own, so that the parser's place in the input is not disturbed.
    XMLRead *r = XMLReadCreate(nullptr, 0, nullptr);
    XMLScanner *s = XMLScannerCreate(r);
    bool ok = r != nullptr && s != nullptr;
    if (ok) {
        XMLReadSetChunk(r, markup, n);
        r->chunks = 1;
        r->done = 1;  // this one chunk is all there is
        XMLTagReset(t);
        ok = XMLScannerScan(s, t) == 0 && t->type == l.type &&
             XMLBufferAppend(t->data, text + l.at + l.textlen, l.datalen) == 0;
    }
    XMLScannerDestroy(s);
    XMLReadDestroy(r);
    if (!ok)
        return false;
    // These can't be had from the tag's text. The flags matter even where the data was not saved,
    // since the white-space checks go by them.
    t->state = l.state, t->rfctype = l.rfctype, t->dataflags = l.dataflags;
    return true;
}

int XMLParserRestore(XMLParser *p, const XMLParserSnapshot *snap)
{
    if (p == nullptr || snap == nullptr || snap->levels > XML_SAVE_LEVELS || snap->levels > p->end ||
        snap->sp > p->end || snap->lan > XML_LOOKAHEAD)
        return 1;
    // A result of 1 after this point can leave the parser between its old and the saved state; it
    // then needs a reset or a successful restore before further use.
    XMLRead *r = p->reader;
    XMLScanner *s = p->scanner;
    if (snap->eof) {
        // The input had ended: only the bytes held ahead are left.
    } else if (r->chunks == snap->chunks && !r->done && r->chunk != nullptr && snap->chunk != nullptr) {
        // The chunk count shows that the reader still holds the chunk of the snapshot, so setting
        // its pointer back is enough.
        r->chunk = snap->chunk;
    } else {
        // The bytes are gone from the reader: the caller's source must be
        // put back to the saved offset.
        r->chunk = r->chunkend = nullptr;
        r->total = snap->offset;
        r->result = 0;
        r->done = 0;
        r->chunks = snap->chunks;
        if (XMLReadRestoreCtx(r) != 0)
            return 1;
    }
    memcpy(s->la, snap->la, sizeof s->la);
    s->lan = snap->lan, s->pos = snap->pos, s->eof = snap->eof;
    s->error = 0;
    s->work[0] = 0;
    for (size_t i = 0; i < snap->levels; i++)
        if (!rebuild(p->stack[i], snap->level[i], snap->text))
            return 1;
    p->sp = snap->sp, p->parmlevel = snap->parmlevel;
    p->prolog = snap->prolog, p->state = snap->state, p->error = snap->error;
    p->pending = snap->pending, p->multi = snap->multi, p->ended = snap->ended;
    p->elements = snap->elements;
    memcpy(p->message, snap->message, sizeof p->message);
    p->message[sizeof p->message - 1] = 0;
    // The tags were rebuilt, so the element returned last no longer counts: XMLParserSkipElement
    // gives null until another one has been read.
    p->last = nullptr;
    return 0;
}

void XMLParserDump(const XMLParser *p, int level)
{
    if (p == nullptr) {
        xml_trace(level, "PARSER: not initialized\n");
        return;
    }
    xml_trace(level, "PARSER: state %d error %d (%s) message >%s< level %lu of %lu\n", p->state, p->error,
              xml_error_text(p->error), p->message, (unsigned long)p->sp, (unsigned long)p->end);
    // Includes the pending tag, which stands one above the open elements.
    size_t top = p->sp + (p->pending ? 1 : 0);
    for (size_t i = 0; i < top && i < p->end; i++) {
        xml_trace(level, "PARSER: stack level %lu\n", (unsigned long)i);
        XMLTagDump(p->stack[i], level);
    }
}
