// Connection attributes and connection settings of the public interface:
// reading who a connection talks to, its SNC identity, changing its code
// page and trace, the process-wide control requests, and the conversions of
// language keys and packed decimals. The public calls are declared in
// rfcapi.h; this header holds what only the library and its tests see.
#ifndef RFCATTR_H
#define RFCATTR_H

#include "rfcapi.h"

// The I/O mode word that RfcIoCtl code 6 sets; nothing in the library
// reads it.
int rfc_iomode(void);

#endif
