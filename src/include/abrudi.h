// Runtime type-id registry ("RUDI"): 8-byte type ids that resolve to a
// position inside a registered memory segment or to an elementary type
// descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

// Type id: kind in the low 8 bits of the first word, an index in its upper 24
// bits; the second word is an offset. Printed as "%02lX.%06lX.%08lX".
struct RudiId {
    uint32_t kind_index;
    uint32_t offset;
};

enum {
    RUDI_KIND_NONE = 0,
    RUDI_KIND_GENERIC = 1,
    RUDI_KIND_SEGMENT = 3, // index = registry slot + 24
    RUDI_KIND_ELEMENT = 6, // offset = descriptor row
    RUDI_SEG_BASE = 24,
    RUDI_SLOTS = 16384,
};

inline uint32_t RudiKind(uint32_t w) { return w & 0xFFu; }
inline uint32_t RudiIndex(uint32_t w) { return w >> 8; }

extern int ab_rlv; // runtime level, 0 unless set

void ab_RudiInit();
void ab_RudiExitProcess();
// New zero-filled segment of size bytes: (3, slot + 24, 0); (0, 0) when no
// slot or no memory is left.
void ab_RudiAlloc(RudiId* id, size_t size);
// Releases the segment of a kind-3 id when flag is 0; ignores other kinds.
void ab_RudiFree(uint32_t kind_index, int flag);
// Address an id stands for; SYSTEM_RUDI_INVALID for anything else.
void* ab_Rudi(uint32_t kind_index, uint32_t offset);
void ab_RudiSet(RudiId* id, int kind, uint32_t index, uint32_t offset);
void ab_RudiGenSet(RudiId* id, uint32_t index, uint32_t offset);
void ab_RudiSetElement(RudiId* id, int type, int leng, int decs);
void ab_RudiAdd(RudiId* id, uint32_t kind_index, uint32_t offset, int32_t delta);
