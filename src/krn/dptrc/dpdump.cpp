// Trace dumps of buffers and gateway requests.
#include "dpdump.h"

#include <cstdlib>
#include <cstring>

#include "rscptab.h"

// Prints memory as lines of 16 bytes with address, offset, hex digits and text, and hides certain
// fields of gateway requests before they are printed. The plain entry points hand the caller's
// buffer straight to print_bin and mask nothing. The request entry points end in PrAppc2, which
// masks a private copy and passes both pointers on, so the dump shows the caller's addresses with
// the masked bytes. print_bin cuts the data into lines, ThDispLine formats them, and the
// conversion mode affects just the text column from a given offset on.
unsigned char PrEcho(unsigned char c) { return c; }
unsigned char PrToAscii(unsigned char c) { return ct_ebcdic_to_ascii[c]; }
unsigned char PrToEbcdic(unsigned char c) { return ct_ascii_to_ebcdic[c]; }

// A mode without a conversion of its own falls back to the unchanged byte.
static unsigned char display(int mode, unsigned char c)
{
    switch (mode) {
    case PR_TO_ASCII: return PrToAscii(c);
    case PR_TO_EBCDIC: return PrToEbcdic(c);
    default: return PrEcho(c);
    }
}

int ThDispLine(char *out, size_t outSize, const void *shown, const unsigned char *data, size_t offset,
               size_t count, int mode, size_t convStart)
{
    char line[256];
    int n = snprintf(line, sizeof line, "%p  %6.6d  ", shown, (int)offset);
    // All 16 columns are filled, with two blanks for a missing byte, so the text column of a short
    // last line stays aligned.
    for (size_t i = 0; i < 16; i++) {
        if (i < count)
            n += snprintf(line + n, sizeof line - (size_t)n, "%02x", data[i]);
        else
            n += snprintf(line + n, sizeof line - (size_t)n, "  ");
        if (i % 4 == 3)
            line[n++] = ' ';
    }
    line[n++] = '|';
    for (size_t i = 0; i < 16; i++) {
        if (i >= count) {
            line[n++] = ' ';
            continue;
        }
        // convStart counts from the start of the buffer, not of the line. With convStart 80, the
        // line at offset 64 shows its bytes unconverted and the line at offset 80 is the first one
        // converted.
        unsigned char c = offset + i >= convStart ? display(mode, data[i]) : data[i];
        // A percent sign takes two places in the text column, so a line holding one is a character
        // longer than the others.
        if (c == '%') {
            line[n++] = '%';
            line[n++] = '%';
        } else {
            line[n++] = c >= 0x20 && c <= 0x7E ? (char)c : '.';
        }
    }
    line[n++] = '|';
    line[n++] = '\n';
    line[n] = 0;
    // Output that does not fit is cut and still terminated, and with outSize 0 nothing is written.
    // The return value is the full length of the line, which may exceed what was copied.
    if (outSize > 0) {
        size_t m = (size_t)n < outSize ? (size_t)n : outSize - 1;
        memcpy(out, line, m);
        out[m] = 0;
    }
    return n;
}

static const char ruler[] = "------------------------------------------------------------------------\n";

// The dump itself; `shownBase` is the address printed for the first byte
// (the caller's buffer when `data` is a masked copy of it).
static void print_bin(TRC_HDL hdl, const char *title, const void *shownBase, const unsigned char *data,
                      size_t length, int mode, int print, size_t convStart)
{
    // Empty data or an unknown mode prints nothing, not even the title and rulers.
    if (length == 0 || data == nullptr || mode < 0 || mode > 2)
        return;
    // Rounds up so that a partial line counts: 16 bytes give 1 line, 17 give 2.
    size_t lines = (length + 15) / 16;
    char line[256];
    DpLock();
    int savedLev = EntLev;
    // Level 0 lets the dump through the check that DpTrcNoTi makes for component handles. The old
    // level must be restored on the way out, as it is shared by all trace calls.
    EntLev = 0;
    if (print) {
        DpTrcNoTi(hdl, "Adresse   Offset  %s\n", title != nullptr ? title : "");
        DpTrcNoTi(hdl, "%s", ruler);
    }
    for (size_t l = 0; l < lines; l++) {
        size_t off = l * 16;
        // The last line takes what remains: for 20 bytes, 16 and then 4.
        size_t count = length - off < 16 ? length - off : 16;
        ThDispLine(line, sizeof line, (const unsigned char *)shownBase + off, data + off, off, count, mode,
                   convStart);
        if (print)
            DpTrcNoTi(hdl, "%s", line);
    }
    if (print)
        DpTrcNoTi(hdl, "%s", ruler);
    EntLev = savedLev;
    DpUnlock();
}

void DpPrintBin(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode, int print,
                size_t convStart)
{
    print_bin(hdl, title, buffer, (const unsigned char *)buffer, length, mode, print, convStart);
}

void PrBinAll(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode)
{
    DpPrintBin(hdl, title, buffer, length, mode, 1, 0);
}

// Overwrites [from, from + 8) of the copy, clipped to its length.
static void hide(unsigned char *copy, size_t length, size_t from, unsigned char mask)
{
    // Fields are 8 bytes wide. The second condition keeps a field that starts near or beyond the
    // end from being written outside the copy.
    for (size_t i = from; i < from + 8 && i < length; i++)
        copy[i] = mask;
}

// Finds the byte that shows as X once the dump has converted it, since the mask is put in before
// the conversion.
static unsigned char mask_char(int mode)
{
    if (mode == PR_TO_ASCII)
        return 0xE7;  // 'X' in EBCDIC
    if (mode == PR_TO_EBCDIC) {
        // Searches the table backwards for a byte that converts to X. If there is none, the plain
        // X below is used.
        for (int b = 0; b < 256; b++)
            if (ct_ascii_to_ebcdic[b] == 'X')
                return (unsigned char)b;
    }
    return 'X';
}

// The caller's buffer is never written: the fields are hidden in a copy.
void PrAppc2(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode, int print,
             int header)
{
    if (buffer == nullptr || length == 0)
        return;
    unsigned char *copy = (unsigned char *)malloc(length);
    // Without memory for the copy the dump is dropped, as printing the caller's buffer would show
    // the fields.
    if (copy == nullptr)
        return;
    memcpy(copy, buffer, length);
    unsigned char mask = mask_char(mode);

    // The type is the second byte, so at least two bytes are needed to read it. It decides which
    // field is hidden.
    if (header && length >= 2) {
        unsigned char type = copy[1];
        if (type == 17) {
            hide(copy, length, 48, 'X');
        } else if (type == 201 && length > APPC_HEADER_SIZE) {
            // The length check allows for the header of 80 bytes plus one record of 268, so 348 is
            // the smallest length that passes. Both places where the record may start then lie
            // inside the copy.
            hide(copy, length, 80, 'X');
        } else if (type == 202 && length > 347) {
            const size_t rec = 268;
            if (copy[0] <= 4)
                hide(copy, length, APPC_HEADER_SIZE + 156, 'X');
            else if (length > 30 && (copy[30] & 0x04) != 0)
                hide(copy, length, length - rec + 156, 'X');
            // a newer header without the flag says nothing of where the record lies
        }
    }
    // Nothing follows the header here, so there is no part to convert and the bytes are shown as
    // they are.
    if (header && length <= APPC_HEADER_SIZE) {
        print_bin(hdl, title, buffer, copy, length, PR_ECHO, print, 0);
    } else {
        size_t dataStart = header ? APPC_HEADER_SIZE : 0;
        static const unsigned char conn[4] = {0xC3, 0xD6, 0xD5, 0xD5};
        // The field starts at 27 and is 8 bytes wide, which makes 35 the least length that holds
        // it. The subtraction cannot wrap, because with a header this branch is reached for
        // lengths above 80 alone.
        if (length - dataStart >= 35 && memcmp(copy + dataStart, conn, 4) == 0)
            hide(copy, length, dataStart + 27, mask);
        print_bin(hdl, title, buffer, copy, length, mode, print, dataStart);
    }
    free(copy);
}

void PrAppc(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode, int print)
{
    PrAppc2(hdl, title, buffer, length, mode, print, 1);
}

void PrAppcAll(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode)
{
    PrAppc(hdl, title, buffer, length, mode, 1);
}

void PrAppc2All(TRC_HDL hdl, const char *title, const void *buffer, size_t length, int mode)
{
    // A header value of 0 treats the buffer as data from its first byte: conversion starts at 0
    // and no header type is looked at.
    PrAppc2(hdl, title, buffer, length, mode, 1, 0);
}
