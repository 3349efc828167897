// Administration tools (ADTL): the client side of administration blocks:
// starting a request block, appending records, and building and reading the
// storage-area records of opcode 21.
//
// Builders return 0, or 2 for null data; readers return 0, or 2 for a record
// of another storage code.
#ifndef ADTL_H
#define ADTL_H

#include "ad.h"

int AdtlStartRq(void **block, unsigned *length);
int AdtlWriteRec(const AD_REC *record, void **block, unsigned *length);

int AdtlStrgBldRqReadallText(unsigned char *data);
int AdtlStrgBldRqWriteText(unsigned char *data, const char *name, const char *text);
int AdtlStrgBldRqDelText(unsigned char *data, const char *name);

int AdtlWriteRqReadIntg(const char *name, void **block, unsigned *length);
int AdtlWriteRqCreateIntg(const char *name, const int values[AD_STRG_INTS], void **block, unsigned *length);
int AdtlWriteRqDelIntg(const char *name, void **block, unsigned *length);

int AdtlStrgRspGetText(const unsigned char *data, const char **name, int *nameFieldLength, int *nameLength,
                       const char **value, int *valueFieldLength, int *valueLength);
int AdtlStrgRspGetIntg(const unsigned char *data, const char **name, int *nameFieldLength, int *nameLength,
                       int values[AD_STRG_INTS]);

#endif
