// Type handles of installed structures: the runtime type built for each
// structure an application installs, the process-wide table of handles
// (handle - 31 is the index), the index that gives an identical structure
// the handle it already has, the mapping between RFC and ABAP type codes,
// and the varint coding of the structure descriptions of item 0x0213.
#ifndef RFCTYPES_H
#define RFCTYPES_H

#include <cstdint>

#include "abrudi.h"
#include "rfcapi.h"

// Runtime type of an installed structure: this header, then `count`
// element entries, then the field names separated by tabs and terminated.
// Sizes come from sizeof; the element table starts right behind the header.
struct RFC_RTYPE {
    uint32_t size;            // bytes of the whole record
    int32_t marker;           // -1
    uint32_t code;            // 14: structure
    uint32_t count;           // elements
    uint32_t elementary;      // elementary fields, those of nested structures counted through
    uint32_t align;
    uint32_t length;          // total length, aligned to `align`
    uint32_t nested;          // 1 when an element is a structure
    RudiId table;             // id of the element table
    RFC_TYPE_HANDLE handle;   // handed out by RudiToTypeHandle, 0 before
    uint32_t namelen;         // bytes of the name list, terminator included
    uint32_t spare[2];
};

struct RFC_RTYPE_ELEM {
    uint32_t offset;
    uint16_t length;
    uint16_t spare;
    RudiId id;                // runtime type of the element
    uint32_t word;            // ABAP type bits 0-4, decimals bits 5-8, output length bits 9-16
};

inline unsigned rtype_abap(const RFC_RTYPE_ELEM &e) { return e.word & 0x1F; }
inline unsigned rtype_decs(const RFC_RTYPE_ELEM &e) { return (e.word >> 5) & 0x0F; }
inline unsigned rtype_olen(const RFC_RTYPE_ELEM &e) { return (e.word >> 9) & 0xFF; }
inline RFC_RTYPE_ELEM *rtype_elems(RFC_RTYPE *t) { return (RFC_RTYPE_ELEM *)(t + 1); }
inline const char *rtype_names(RFC_RTYPE *t) { return (const char *)(rtype_elems(t) + t->count); }

enum { ABAP_TYPE_STRUCT = 14, ABAP_TYPE_STRUCT2 = 15 };

// The structure record an id stands for, null when the id names none.
RFC_RTYPE *rfc_rtype(RudiId id);

int ab_TypeInstallStructureForRFC(const RFC_TYPE_ELEMENT *elements, unsigned count, RudiId *rudi, int given_offsets);
RFC_TYPE_HANDLE RudiToTypeHandle(RudiId rudi, int *isnew);
RudiId TypeHandleToRudi(RFC_TYPE_HANDLE handle);
int TypeHandleIsRudi(RFC_TYPE_HANDLE handle);
int ab_TypeHandleScan(RFC_TYPE_HANDLE handle, unsigned *rfctype, RudiId *rudi);
// The registry's elementary runtime type of an RFC type (kind 0 when the
// registry has no row for it).
RudiId RfcToXtypScalar(unsigned rfctype, unsigned length, unsigned decimals);
unsigned RfcToAbapType(unsigned code);
unsigned AbapToRfcType(unsigned code);
int rfcType2Str(unsigned code, const char **name);
unsigned allignOffset(unsigned offset, unsigned alignment);
// Alignment and output length of an element of an RFC type.
unsigned rfcTypeAlign(unsigned rfctype);
unsigned rfcTypeOutLen(unsigned rfctype, unsigned length, unsigned decimals);
// The length every value of a fixed-length type has (DATE and FLOAT 8, TIME
// 6, INT 4, INT2 2, INT1 1); 0 for a type of any length.
unsigned rfcTypeFixedLength(unsigned rfctype);

struct FastIndex;
FastIndex *GetTypeIndex(void);
void DeleteTypeIndex(void);
int InsertInTypeIndex(FastIndex *index, RFC_RTYPE *record);
int GetTypeInTypeIndex(RudiId rudi, RFC_RTYPE **record);
// Index statistics: lookups, first-slot hits, collisions, probes,
// doublings, same-size rebuilds.
void RfcTypesIndexStatistics(unsigned *count, unsigned *zero, double stats[6]);
uint32_t hash_fast_w(const char *text);

void rfctypesInit(void);
void rfctypesTerminate(void);

// Varints: groups of 7 bits, lowest first, bit 7 set on all but the last byte.
unsigned char *RfcPutVarint(unsigned char *buffer, unsigned value);
void putVarintToBuffer(unsigned value, unsigned char *buffer, unsigned *count);
const unsigned char *RfcGetVarint(const unsigned char *buffer, unsigned *value);
// Bounded form: *count holds the bytes available and receives the bytes
// read. 0, or 1 for a varint that runs past the end or beyond 5 bytes.
int getVarintFromBuffer(const unsigned char *buffer, unsigned *count, unsigned *value);

// Ticket digest: eight fields, the fingerprint, four zero bytes; the digest
// goes into the record's first 20 bytes, most significant byte first.
struct RFC_TICKET_FIELD {
    const void *data;
    unsigned length;
};
int ab_MakeTicket(const RFC_TICKET_FIELD fields[8], const void *fingerprint, unsigned fplen, unsigned char *ticket);

#endif
