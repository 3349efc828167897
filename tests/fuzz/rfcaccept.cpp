// Fuzz target: the argument vectors of RfcAccept and RfcAcceptExt. The
// input is a saprfc.ini, a line "%%", then the words of a vector, one a
// line. Rows 0 and 12 of the driver table are a stub that only looks at
// what the accept hands it, so nothing reaches the network: a registration
// record must have every text terminated within its field and a rewritten
// gateway service, a started vector at most 19 words, the program name and
// no word that begins with '-'. The caller's words are never written, and a
// refused vector leaves a message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abrfcerr.h"
#include "abrfcio.h"
#include "rfcapi.h"

namespace {

std::string dir;

bool terminated(const char *field, size_t size)
{
    return memchr(field, 0, size) != nullptr;
}

int stub_accept(void *area, void *data, int length)
{
    (void)area;
    if (length == (int)sizeof(RFC_REGISTER_DATA)) {
        auto *r = (const RFC_REGISTER_DATA *)data;
        if (!terminated(r->program_id, sizeof r->program_id) || !terminated(r->gateway_host, sizeof r->gateway_host) ||
            !terminated(r->gateway_service, sizeof r->gateway_service) ||
            !terminated(r->snc_myname, sizeof r->snc_myname) || !terminated(r->snc_lib, sizeof r->snc_lib))
            abort();
        if (r->snc_mode != 0 && r->snc_mode != 1)
            abort();
        if (r->snc_qop < 0 || r->snc_qop > 9)
            abort();
        if (strncmp(r->gateway_service, "sapgw", 5) == 0 && strlen(r->gateway_service) >= 7)
            abort();
        return 0;
    }
    auto **argv = (char **)data;
    if (length < 1 || length > 19 || argv == nullptr || argv[length] != nullptr)
        abort();
    for (int i = 1; i < length; i++)
        if (argv[i] == nullptr || argv[i][0] == '-')
            abort();
    return 0;
}

int stub_open(const char *dest, RFCIO_OPTIONS *options, void *area, void *snc)
{
    (void)dest;
    (void)options;
    (void)area;
    (void)snc;
    return 1;
}

void stub_close(void *area)
{
    (void)area;
}

void init()
{
    if (!dir.empty())
        return;
    char d[] = "/tmp/fuzz_rfcacceptXXXXXX";
    if (mkdtemp(d) == nullptr)
        abort();
    dir = d;
    setenv("RFC_TRACE_DIR", d, 1);
    setenv("RFC_MAX_TRACE", "200000", 1);
    setenv("CPIC_TRACE_DIR", d, 1);
    RfcInit();
    abrfc_putenv("RFC_INI", (dir + "/saprfc.ini").c_str());
    for (int row : {RFC_CHANNEL_EXT, RFC_CHANNEL_REG})
        ab_rfcchannel(row, stub_open, stub_accept, nullptr, nullptr, nullptr, nullptr, stub_close, nullptr, nullptr,
                      stub_close, nullptr, 64, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void accept_words(std::vector<std::string> &words)
{
    std::vector<std::string> before = words;
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char *> pointers = argv;
    ab_rfcmsgclear();
    RFC_CONN_HANDLE h = RfcAccept(argv.data());
    if (argv != pointers)
        abort();
    for (size_t i = 0; i < words.size(); i++)
        if (strcmp(argv[i], before[i].c_str()) != 0)
            abort();
    RFC_LAST_ERROR_EX e;
    if (h != 0) {
        RfcClose(h);
        RfcLastErrorEx(&e);
    } else if (RfcLastErrorEx(&e) != 0 || e.message[0] == 0) {
        fprintf(stderr, "refused without a reason: %s\n", e.message);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    std::string in((const char *)data, size);
    size_t cut = in.find("%%\n");
    std::string ini = cut == std::string::npos ? "" : in.substr(0, cut);
    std::string rest = cut == std::string::npos ? in : in.substr(cut + 3);
    FILE *f = fopen((dir + "/saprfc.ini").c_str(), "w");
    if (f == nullptr)
        abort();
    fwrite(ini.data(), 1, ini.size(), f);
    fclose(f);

    std::vector<std::string> words;
    size_t at = 0;
    while (at <= rest.size() && words.size() < 64) {
        size_t nl = rest.find('\n', at);
        if (nl == std::string::npos)
            nl = rest.size();
        words.push_back(rest.substr(at, nl - at).c_str());
        at = nl + 1;
    }
    accept_words(words);

    std::string line;
    for (const std::string &w : words)
        line += w + (line.size() % 3 == 0 ? "\t" : " ");
    ab_rfcmsgclear();
    RFC_CONN_HANDLE h = RfcAcceptExt(line.c_str());
    if (h != 0)
        RfcClose(h);
    RFC_LAST_ERROR_EX e;
    RfcLastErrorEx(&e);
    return 0;
}
