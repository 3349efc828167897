// C-stack trace: one line per frame with file, symbol and address, written
// straight to the trace stream's descriptor.
#ifndef CTRCSTACK_H
#define CTRCSTACK_H

#include <cstddef>
#include <cstdio>

#include "dptrace.h"

#define CTRC_STACK_DEPTH 1024

void CTrcStack(TRC_HDL hdl);
void CTrcStack2(TRC_HDL hdl);
void LinStack(FILE *stream);

// Looks the address up in the program file's own symbol tables (64-bit ELF).
void GetFunctionName(unsigned long address, unsigned long *bestStart, char *area, size_t size);
int ReadBytesAtPos(FILE *stream, void *area, unsigned long offset, size_t size);
int ReadStringAtPos(FILE *stream, char *area, unsigned long offset, size_t size);

// The same lookup on an ELF file given by name (the program's file for GetFunctionName).
void GetFunctionNameFromFile(const char *path, unsigned long address, unsigned long *bestStart, char *area,
                             size_t size);

#endif
