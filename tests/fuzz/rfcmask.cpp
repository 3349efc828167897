// Fuzz target: the maskers of secrets in the RFC trace. The stream follower
// of the dumps, fed with partner bytes: however the bytes are cut into
// buffers, the masked copy is the same, and it has exactly the bytes given.
// The route maskers of host fields, texts of words and single arguments,
// fed with the same bytes as a text in a block of exactly its size: the
// output is terminated within its size, and for a route the route reader
// takes, the mask holds the same markers with every password shown as "*".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abrfclog.h"
#include "dptrace.h"
#include "errinfo.h"
#include "nixxi.h"

struct Token {
    NiRouteTok kind;
    std::string value;
};

static bool collect(void *ctx, NiRouteTok kind, const char *value, int length)
{
    ((std::vector<Token> *)ctx)->push_back({kind, std::string(value, (size_t)length)});
    return true;
}

static std::vector<Token> tokens(const char *text)
{
    std::vector<Token> out;
    NiRouteScan(text, collect, &out);
    return out;
}

// A lower-case password part ("/p/", "/w/") is masked in a route as well.
static bool has_lower_part(const std::string &v)
{
    return v.find("/p/") != std::string::npos || v.find("/w/") != std::string::npos;
}

static void check_route(const char *text, size_t n)
{
    static NI_IROUTE route;
    if (NiIHostToRoute(text, "3300", NI_MESG_IO, &route) != 0) {
        ErrClear();
        return;
    }
    // Room enough: a mask grows by at most one '*' per marker.
    std::vector<char> mask(2 * n + 2);
    rfc_maskroute(text, mask.data(), mask.size());
    std::vector<Token> was = tokens(text), is = tokens(mask.data());
    if (was.size() != is.size())
        abort();
    for (size_t i = 0; i < was.size(); i++) {
        if (was[i].kind != is[i].kind)
            abort();
        if (was[i].kind == NI_TOK_P || was[i].kind == NI_TOK_W) {
            if (is[i].value != "*")
                abort();
        } else if (!has_lower_part("/" + was[i].value) && is[i].value != was[i].value) {
            abort();
        }
    }
    // A route as one argument is masked as the route is, whatever blanks
    // it holds; as a word of a text too, where only a space ends a word.
    if (strncmp(text, "/H/", 3) == 0) {
        std::vector<char> word(2 * n + 2);
        rfc_maskword(text, word.data(), word.size());
        if (strcmp(word.data(), mask.data()) != 0)
            abort();
        // Behind an option letter the route is found inside the word and
        // masked as it stands alone.
        std::string opt = std::string("-g") + text;
        std::vector<char> optword(2 * n + 4);
        rfc_maskword(opt.c_str(), optword.data(), optword.size());
        if (std::string(optword.data()) != std::string("-g") + mask.data())
            abort();
        if (strchr(text, ' ') == nullptr) {
            rfc_masktext(text, word.data(), word.size());
            if (strcmp(word.data(), mask.data()) != 0)
                abort();
        }
    }
}

static void check_text(const uint8_t *data, size_t size)
{
    size_t n = strnlen((const char *)data, size);
    // Exactly its size: a read behind the terminator is out of the block.
    std::vector<char> text(n + 1, 0);
    memcpy(text.data(), data, n);
    // The output with room enough, and cut where the text's first byte says.
    for (size_t osize : {2 * n + 2, n > 0 ? (uint8_t)text[0] % (n + 2) : 1})
        for (void (*mask)(const char *, char *, size_t) : {rfc_masktext, rfc_maskroute, rfc_maskword}) {
            std::vector<char> out(osize);
            mask(text.data(), out.data(), out.size());
            if (osize > 0 && memchr(out.data(), 0, osize) == nullptr)
                abort();
        }
    check_route(text.data(), n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The route reader's refusals are traced: not to the terminal.
    static FILE *sink = fopen("/dev/null", "w");
    tf = sink;
    if (size < 2)
        return 0;
    check_text(data, size);
    // The first byte picks the piece length of the cut run.
    size_t piece = 1 + data[0] % 97;
    data++;
    size--;
    RFC_MASKSCAN a, b;
    rfcmask_reset(&a);
    rfcmask_reset(&b);
    std::vector<unsigned char> whole(size), cut(size);
    rfcmask_run(&a, data, size, whole.data());
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        rfcmask_run(&b, data + at, n, cut.data() + at);
    }
    if (whole != cut || memcmp(&a, &b, sizeof a) != 0)
        abort();
    // Masking only ever replaces bytes by the mask character.
    for (size_t i = 0; i < size; i++)
        if (whole[i] != data[i] && whole[i] != RFC_MASK_CHAR)
            abort();
    return 0;
}
