// Trace dumps: hex dumps of any buffer and of SAP gateway (APPC) request
// buffers with certain fields hidden, and the one-byte display conversions.
#ifndef DPDUMP_H
#define DPDUMP_H

#include <cstddef>

#include "dptrace.h"

#define APPC_HEADER_SIZE 80

// Dump modes: bytes as they are, through EBCDIC->ASCII, through ASCII->EBCDIC.
#define PR_ECHO 0
#define PR_TO_ASCII 1
#define PR_TO_EBCDIC 2

unsigned char PrEcho(unsigned char c);
unsigned char PrToAscii(unsigned char c);
unsigned char PrToEbcdic(unsigned char c);

// Formats one dump line of at most 16 bytes (data at `data`, shown at the
// address `shown`) into `out`; returns its length.
int ThDispLine(char *out, size_t outSize, const void *shown, const unsigned char *data, size_t offset,
               size_t count, int mode, size_t convStart);

void DpPrintBin(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode, int print,
                size_t convStart);
void PrBinAll(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode);
void PrAppc2(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode, int print,
             int header);
void PrAppc(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode, int print);
void PrAppcAll(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode);
void PrAppc2All(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode);

#endif
