// Least forms of functions of the public interface that the engine calls
// and whose units are not built yet: XML parameter documents. Each does
// only what the engine needs now and is replaced whole by its own unit;
// none of them pretends to do more.
#ifndef RFCSTUBS_H
#define RFCSTUBS_H

#include <cstddef>
#include <cstdint>

#include "abrfcerr.h"
#include "rfcapi.h"

struct RFC_CNTL;
struct RFC_CALL_CONTEXT;
struct RFC_READ_CONTEXT;

// XML parameter documents: the writer of a document (0x3C02, the text in
// 0x3C05 chunks, 0x3C02) and the reader's hook for received XML items,
// which stays unset until the XML layer installs it.
int sendXMLParameterDoc(RFC_CALL_CONTEXT *ctx, RFC_PARAMETER *doc);
typedef int (*RFC_XMLCONVERT_FN)(int mode, RFC_CONN_HANDLE handle, RFC_READ_CONTEXT *ctx, unsigned id,
                                 uint32_t length);
extern RFC_XMLCONVERT_FN ab_f_xmlconvert;

#endif
