// Least forms of functions of units not built yet (see rfcstubs.h).
#include "rfcstubs.h"

#include <cstdlib>
#include <cstring>

#include "abrfcio.h"
#include "abrfcput.h"
#include "abrfctrc.h"
#include "absysinfo.h"
#include "rfc.h"
#include "rfccall.h"
#include "rfctrace.h"
#include "rstg.h"

RFC_XMLCONVERT_FN ab_f_xmlconvert;

int sendXMLParameterDoc(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *doc)
{
    const char *text = (const char *)doc->addr;
    if (text == nullptr || doc->leng == 0)
        return 0;
    RFC_CONN_HANDLE h = ctx->handle;
    if (ab_rfcput(h, RFCID_XMLPARAM, nullptr, 0) != 0)
        return 1;
    const unsigned chunk = 16000;
    for (unsigned pos = 0; pos < doc->leng; pos += chunk) {
        unsigned n = doc->leng - pos < chunk ? doc->leng - pos : chunk;
        if (ab_rfcput(h, 0x3C05, text + pos, n) != 0)
            return 1;
    }
    return ab_rfcput(h, RFCID_XMLPARAM, nullptr, 0) != 0 ? 1 : 0;
}
