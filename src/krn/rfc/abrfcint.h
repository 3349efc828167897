// Steps shared by the units of the connection layer (handles and buffered
// input and output); not for the drivers or the layers above.
#ifndef ABRFCINT_H
#define ABRFCINT_H

#include "abrfcio.h"

// The checks in front of every read, write, flush, listen, wait and cancel:
// per-thread state, the connection's recorded error state, a valid handle.
// On success the handle becomes current and *cntl its control block.
int rfcio_check(RFC_CONN_HANDLE handle, RFC_CNTL **cntl, int place);
// Records `code` for the connection (thread error and error state); returns it.
int rfcio_fail(RFC_CNTL *c, int code, int place);
// The code a failed slot call left: the one the driver recorded since
// `seq`, else RFCIO_ERROR_SYSERROR, recorded now.
int rfcio_driver_code(RFC_CNTL *c, uint32_t seq, int place);
// The sequence number of the thread's error records.
uint32_t rfcio_errseq(void);
// The partner ended the conversation: a server connection is aborted, a
// client connection closed.
void rfcio_dealloc(RFC_CNTL *c);
void rfcio_rewind_write(RFC_CNTL *c);
void rfcio_discard_queue(RFC_CNTL *c);

#endif
