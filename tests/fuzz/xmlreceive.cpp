// Fuzz target: the receiver of XML parameter documents on partner item
// streams.
//   [mode] [piece] [items...]
// The items are the body of a request after its function name, read by a
// server into its parameters; the input reaches it through a driver of its
// own in pieces of 1 + 4 * piece bytes. The mode picks the parameters:
//   bit 0  the named parameter DOC is given 64 bytes of storage (else leng 0:
//          the library hands over its own);
//   bit 1  an unnamed XML parameter is given, holding a string from malloc
//          with leng 1 (else none);
//   bit 2  a character parameter P takes the name DOC's place, so that a
//          document named DOC meets a parameter of another type;
//   bit 3  the bound of what one call may hold is 4 KB.
// Whatever a document holds, storage from the library is handed over whole
// (freed here: ASan reports a leak or a double free), nothing is written
// beyond the caller's storage, and partner data never reach the runtime-
// error exit: its hook names the error and ends the run as a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abrfccon.h"
#include "abrfcget.h"
#include "abrfcio.h"
#include "abrfcrcv.h"
#include "rfcfeed.h"
#include "xmlrfc.h"

namespace {

void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    rfcfeed::Setup("xmlreceive", ab_rfcio_init);
    ab_f_xmlconvert = receiveXMLParameterDoc;
}

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    if (size < 2)
        return 0;
    unsigned mode = data[0];
    rfcfeed::Start(data, size);
    rfcget_SetCallBound((mode & 8) != 0 ? 4096 : 0);
    RFC_CONN_HANDLE h = ab_rfcaccept(RFC_CHANNEL_TST, nullptr, 0);
    if (h == 0)
        return 0;

    // The caller's storage of the named parameter, with a guard behind it.
    char storage[64 + 16];
    memset(storage, 0x5A, sizeof storage);
    char *named = (mode & 1) != 0 ? storage : nullptr;
    char *unnamed = nullptr;
    if ((mode & 2) != 0) {
        unnamed = (char *)malloc(1);
        unnamed[0] = 0;
    }
    char plain[8] = {};
    RFC_PARAMETER p[4] = {};
    int n = 0;
    if ((mode & 4) != 0)
        p[n++] = {"DOC", 3, RFCTYPE_CHAR, sizeof plain, plain};
    else
        p[n++] = {"DOC", 3, RFCTYPE_XMLDATA, (mode & 1) != 0 ? 64u : 0u, &named};
    if ((mode & 2) != 0)
        p[n++] = {"", 0, RFCTYPE_XMLDATA, 1, &unnamed};
    ab_rfcxgdata(h, p, nullptr);
    ab_rfcfree(h);

    for (size_t i = 64; i < sizeof storage; i++)
        Check(storage[i] == 0x5A);
    if ((mode & 1) != 0) {
        Check(named == storage);
    } else if ((mode & 4) == 0 && named != nullptr) {
        // Handed over: the text and its zero bytes lie within the size given.
        Check(p[0].leng >= strlen(named) + XML_DOC_ZEROS);
        free(named);
    }
    if (unnamed != nullptr) {
        Check((mode & 2) != 0);
        Check(p[n - 1].leng >= strlen(unnamed) + 1);
        free(unnamed);
    }
    rfcget_SetCallBound(0);
    return 0;
}
