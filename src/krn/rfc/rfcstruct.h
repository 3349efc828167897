// Structure installation and the C header generator: the dictionary rows
// that the generator asks the partner for, their installation, and the
// generator itself on rows already received (the public calls are in
// rfcapi.h).
#ifndef RFCSTRUCT_H
#define RFCSTRUCT_H

#include <cstdint>
#include <cstdio>

#include "itab.h"
#include "rfcapi.h"

// One field of a dictionary structure as a partner of release 4 or later
// reports it (installed as "RFC_FIELDS"): names blank-padded, numbers in
// the own format once received.
struct RFC_FIELDS_ROW {
    char tabname[30];
    char fieldname[30];
    int32_t position;
    int32_t offset;
    int32_t intlength;
    int32_t decimals;
    char exid;           // the field's type letter
    char spare[3];
};
static_assert(sizeof(RFC_FIELDS_ROW) == 80, "RFC_FIELDS rows are 80 bytes");

// The same from older partners (installed as "RFC_FLD3X").
struct RFC_FLD3X_ROW {
    char tabname[10];
    char fieldname[10];
    int32_t position;
    int32_t offset;
    int32_t intlength;
    int32_t decimals;
    char exid;
    char spare[3];
};
static_assert(sizeof(RFC_FLD3X_ROW) == 40, "RFC_FLD3X rows are 40 bytes");

// The most fields a generated structure has; a partner that reports more
// gets an "#error" line.
enum { RFC_STRUCT_MAX_FIELDS = 1000 };

// The type handles of RFC_FIELDS and RFC_FLD3X. They are installed on
// every call: the type index hands out the handles they already have, so
// nothing grows, and handles stay right after the type table was released.
// 0, or RFC_MEMORY_INSUFFICIENT.
int rfcInstallFieldRows(RFC_TYPE_HANDLE *fields, RFC_TYPE_HANDLE *fld3x);

// 1 when `name` is a dictionary name the generator takes: 1 to 30
// printable characters, none of them a blank, '"', '\'', '\\', '?' or '*' (so
// that it can stand in comments and string literals of C source as it
// is). `upper` (31 bytes) receives it upper-cased.
int rfcStructName(const char *name, char upper[31]);

// Writes the header of the structure `name` (as rfcStructName gives it)
// from the rows of `rows` (lines of RFC_FIELDS_ROW) into `file`: 0, or 1
// after an "#error" line. Used by RfcStructureToFile once the rows are
// loaded.
int rfcWriteStructureHeader(FILE *file, const char *name, ItHandle rows);

#endif
