// Administration tools: request blocks for the message server's storage
// area (read all texts, write and delete texts, integer entries) and the
// readers of its answer records.
#include <arpa/inet.h>

#include <cstring>

#include "adtl.h"
#include "mstrc.h"

// Builds storage requests and decodes their answers over one fixed layout: a four-byte prefix, the
// name at 4 and the value at 24. The text builders only fill a data area, leaving the opcode and
// the appending to the caller, while the integer functions build a whole record and append it
// themselves. A block is begun with AdtlStartRq, and the same block and length pointers then go
// through AdtlWriteRec for each further record.
int AdtlStartRq(void **block, unsigned *length) { return AdWriteRec(nullptr, AD_FIRST, block, length); }

// Any failure of AdWriteRec comes back as 1; its own code appears only in the trace.
int AdtlWriteRec(const AD_REC *record, void **block, unsigned *length)
{
    int rc = AdWriteRec(record, AD_MORE, block, length);
    if (rc != 0) {
        MsTrcErr("adtlxx.c", __LINE__, "AdWriteRec: AdWriteRec (rc=%d)", rc);
        return 1;
    }
    return 0;
}

// The common head of a storage request: zeros, code, name length, index,
// value length, and the name (at most 20 characters) at 4.
static void head(unsigned char *data, int code, int vlen, const char *name)
{
    // Clearing first is what ends a short name or text, because the copies that follow bring no
    // NUL. A name of full length fills its field and has no terminator.
    memset(data, 0, AD_DATA_LN);
    data[0] = (unsigned char)code;
    data[1] = AD_STRG_NAME_LN;
    data[2] = 0;
    data[3] = (unsigned char)vlen;
    if (name != nullptr)
        memcpy(data + 4, name, strnlen(name, AD_STRG_NAME_LN));
}

int AdtlStrgBldRqReadallText(unsigned char *data)
{
    if (data == nullptr)
        return 2;
    head(data, AD_STRG_READALL_C, AD_STRG_TEXT_LN, nullptr);
    return 0;
}

int AdtlStrgBldRqWriteText(unsigned char *data, const char *name, const char *text)
{
    if (data == nullptr)
        return 2;
    head(data, AD_STRG_WRITE_C, AD_STRG_TEXT_LN, name);
    // Longer text is cut without an error.
    if (text != nullptr)
        memcpy(data + 24, text, strnlen(text, AD_STRG_TEXT_LN));
    return 0;
}

int AdtlStrgBldRqDelText(unsigned char *data, const char *name)
{
    if (data == nullptr)
        return 2;
    head(data, AD_STRG_DEL_C, 0, name);
    return 0;
}

// With null values the value area stays zero, as read and delete requests need.
static int write_intg(int code, int vlen, const char *name, const int *values, void **block, unsigned *length)
{
    AD_REC r;
    AdInitRec(&r);
    r.opcode = AD_RZL_STRG;
    head(r.data, code, vlen, name);
    if (values != nullptr)
        for (int k = 0; k < AD_STRG_INTS; k++) {
            // Integers travel big-endian: values[2] = 1 is stored as 00 00 00 01 at offset 32.
            uint32_t v = htonl((uint32_t)values[k]);
            memcpy(r.data + 24 + 4 * k, &v, 4);
        }
    return AdtlWriteRec(&r, block, length);
}

int AdtlWriteRqReadIntg(const char *name, void **block, unsigned *length)
{
    // For integer entries the length byte holds the number of integers, not their bytes.
    return write_intg(AD_STRG_READ_I, AD_STRG_INTS, name, nullptr, block, length);
}

int AdtlWriteRqCreateIntg(const char *name, const int values[AD_STRG_INTS], void **block, unsigned *length)
{
    return write_intg(AD_STRG_CREATE_I, AD_STRG_INTS, name, values, block, length);
}

int AdtlWriteRqDelIntg(const char *name, void **block, unsigned *length)
{
    return write_intg(AD_STRG_DEL_I, 0, name, nullptr, block, length);
}

// The length of a text field: up to its first NUL, without trailing blanks.
static int text_len(const unsigned char *p, int max)
{
    int n = 0;
    while (n < max && p[n] != 0)
        n++;
    // Blanks inside the text count: "A B  " gives 3, and an all-blank field gives 0.
    while (n > 0 && p[n - 1] == ' ')
        n--;
    return n;
}

// The name pointer refers into the record and may lack a NUL, so callers must use the length and
// keep the record alive.
static void name_out(const unsigned char *data, const char **name, int *fieldLength, int *length)
{
    if (name != nullptr)
        *name = (const char *)data + 4;
    if (fieldLength != nullptr)
        *fieldLength = AD_STRG_NAME_LN;
    if (length != nullptr)
        *length = text_len(data + 4, AD_STRG_NAME_LN);
}

int AdtlStrgRspGetText(const unsigned char *data, const char **name, int *nameFieldLength, int *nameLength,
                       const char **value, int *valueFieldLength, int *valueLength)
{
    // On a mismatch the outputs stay untouched.
    if (data == nullptr || (data[0] != AD_STRG_READ_C && data[0] != AD_STRG_READALL_C))
        return 2;
    name_out(data, name, nameFieldLength, nameLength);
    if (value != nullptr)
        *value = (const char *)data + 24;
    if (valueFieldLength != nullptr)
        *valueFieldLength = AD_STRG_TEXT_LN;
    if (valueLength != nullptr)
        *valueLength = text_len(data + 24, AD_STRG_TEXT_LN);
    return 0;
}

int AdtlStrgRspGetIntg(const unsigned char *data, const char **name, int *nameFieldLength, int *nameLength,
                       int values[AD_STRG_INTS])
{
    if (data == nullptr || (data[0] != AD_STRG_READ_I && data[0] != AD_STRG_READALL_I))
        return 2;
    name_out(data, name, nameFieldLength, nameLength);
    if (values != nullptr)
        for (int k = 0; k < AD_STRG_INTS; k++) {
            uint32_t v;
            // Copying through a local avoids an unaligned integer read from the byte area.
            memcpy(&v, data + 24 + 4 * k, 4);
            values[k] = (int)ntohl(v);
        }
    return 0;
}
