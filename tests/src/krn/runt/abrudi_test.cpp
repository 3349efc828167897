// Type-id registry: segment slots, id building and resolution, and the
// runtime errors for ids that name nothing.
#include "abrudi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "abxtyp.h"
#include "rxhook.h"

namespace {

// Empties and initialises the registry before each test. The expected slot numbers count from 24,
// so segments left by an earlier test would shift them.
class AbRudi : public testing::Test {
protected:
    void SetUp() override
    {
        ab_RudiExitProcess();
        ab_RudiInit();
    }
    void TearDown() override { ab_RudiExitProcess(); }
};

} // namespace

TEST_F(AbRudi, SegmentsTakeSlotsAndResolve)
{
    RudiId a, b;
    ab_RudiAlloc(&a, 64);
    // An id word keeps the kind in its low 8 bits and the index in the 24 bits above. The first
    // segment is thus kind 3, index 24, or 0x1803.
    EXPECT_EQ(RudiKind(a.kind_index), 3u);
    EXPECT_EQ(RudiIndex(a.kind_index), 24u);
    EXPECT_EQ(a.offset, 0u);
    // ab_Rudi turns an id word and an offset into an address. For this segment, offsets 0 to 63
    // are valid.
    char* base = static_cast<char*>(ab_Rudi(a.kind_index, 0));
    EXPECT_EQ(ab_Rudi(a.kind_index, 16), base + 16);
    EXPECT_EQ(ab_Rudi(a.kind_index, 63), base + 63);   // the last byte of the segment
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(base[i], 0) << "segments start zero-filled";
    ab_RudiAlloc(&b, 8);
    EXPECT_EQ(RudiIndex(b.kind_index), 25u);

    // Freeing the highest slot lowers the high-water mark: the next segment
    // takes the same slot again.
    ab_RudiFree(b.kind_index, 0);
    ab_RudiAlloc(&b, 8);
    EXPECT_EQ(RudiIndex(b.kind_index), 25u);
    // A nonzero flag and ids of other kinds are ignored.
    ab_RudiFree(b.kind_index, 1);
    // The free with flag 1 must have had no effect, so the id still resolves.
    EXPECT_NE(ab_Rudi(b.kind_index, 0), nullptr);
    ab_RudiFree(RUDI_KIND_ELEMENT, 0);
}

TEST_F(AbRudi, FullRegistryReusesFreedSlots)
{
    RudiId id;
    // Fills every slot, one byte each; indexes must rise without gaps from 24.
    for (int i = 0; i < RUDI_SLOTS; i++) {
        ab_RudiAlloc(&id, 1);
        ASSERT_EQ(RudiIndex(id.kind_index), uint32_t(24 + i));
    }
    // A full registry is no runtime error: the caller gets an id of all zeros and has to check for
    // it.
    ab_RudiAlloc(&id, 1);
    EXPECT_EQ(id.kind_index, 0u) << "no slot left";
    EXPECT_EQ(id.offset, 0u);
    // Slot 100 is freed before slot 50, yet 50 is handed out first. Reuse goes by the lowest free
    // slot, not by the order of freeing.
    ab_RudiFree(RUDI_KIND_SEGMENT | (uint32_t(24 + 100) << 8), 0);
    ab_RudiFree(RUDI_KIND_SEGMENT | (uint32_t(24 + 50) << 8), 0);
    ab_RudiAlloc(&id, 1);
    EXPECT_EQ(RudiIndex(id.kind_index), 24u + 50u);
    ab_RudiAlloc(&id, 1);
    EXPECT_EQ(RudiIndex(id.kind_index), 24u + 100u);
    ab_RudiAlloc(&id, 1);
    EXPECT_EQ(id.kind_index, 0u);
}

TEST_F(AbRudi, IdsAndElements)
{
    RudiId id;
    ab_RudiSetElement(&id, 0, 10, 0);
    EXPECT_EQ(id.kind_index, 6u);
    EXPECT_EQ(id.offset, 288u);
    EXPECT_EQ(ab_Rudi(id.kind_index, id.offset), ab_XtypElement(nullptr, nullptr, 288));
    // ab_rlv is a global that supplies the index for this kind of id: 5 lands in the bits above
    // kind 1. It is reset right after the call so that later ids are not affected.
    ab_rlv = 5;
    ab_RudiSetElement(&id, 2, 8, 2);
    ab_rlv = 0;
    EXPECT_EQ(id.kind_index, 1u | (5u << 8));
    EXPECT_EQ(id.offset, 146u);

    // 0xFFFFFF is the largest index that fits the 24 bits; 1 << 24 raises an overflow error in the
    // next test.
    ab_RudiSet(&id, 4, 0xFFFFFF, 7);
    EXPECT_EQ(id.kind_index, 0xFFFFFF04u);
    EXPECT_EQ(id.offset, 7u);
    ab_RudiGenSet(&id, 3, 9);
    EXPECT_EQ(id.kind_index, 0x301u);
    RudiId moved;
    // The distance is signed: 288 - 10 = 278, while kind and index stay as they are.
    ab_RudiAdd(&moved, 0x1806u, 288, -10);
    EXPECT_EQ(moved.kind_index, 0x1806u);
    EXPECT_EQ(moved.offset, 278u);
    // 0xFFFFFFF0 + 15 reaches the highest 32-bit offset exactly and is still accepted.
    ab_RudiAdd(&moved, 0x1806u, 0xFFFFFFF0u, 15);
    EXPECT_EQ(moved.offset, 0xFFFFFFFFu);
}

TEST_F(AbRudi, InvalidIdsAreRuntimeErrors)
{
    RudiId a;
    // Takes slot 24, shown as 000018 in the messages, with 16 bytes. Offset 16 is thus the first
    // invalid one.
    ab_RudiAlloc(&a, 16);
    uint32_t freed = RUDI_KIND_SEGMENT | (25u << 8); // never filled
    // Each raise is a lambda without captures, so it converts to a plain function pointer and gets
    // its id through w0. The messages show kind, index and offset in hex: index 24 + 16384 = 16408
    // appears as 004018, and row 579 as 00000243. Adding to a kind 1 id is reported by ab_RudiSet,
    // not by ab_RudiAdd.
    struct {
        const char* what;
        void (*raise)(uint32_t);
        uint32_t w0;
        const char* expect;
    } cases[] = {
        {"kind 1", [](uint32_t w) { ab_Rudi(w, 0); }, 0x101u, "SYSTEM_RUDI_INVALID ab_Rudi \\[01.000001.00000000\\]"},
        {"empty slot", [](uint32_t w) { ab_Rudi(w, 4); }, freed, "SYSTEM_RUDI_INVALID ab_Rudi \\[03.000019.00000004\\]"},
        {"offset beyond the 16-byte segment", [](uint32_t w) { ab_Rudi(w, 4096); }, a.kind_index,
         "SYSTEM_RUDI_INVALID ab_Rudi \\[03.000018.00001000\\]"},
        {"offset just past the segment", [](uint32_t w) { ab_Rudi(w, 16); }, a.kind_index,
         "SYSTEM_RUDI_INVALID ab_Rudi \\[03.000018.00000010\\]"},
        {"add below offset 0", [](uint32_t w) { RudiId o; ab_RudiAdd(&o, w, 8, -9); }, a.kind_index,
         "SYSTEM_RUDI_INVALID ab_RudiAdd \\[03.000018.00000008\\] \\[-9\\]"},
        {"add beyond 2^32", [](uint32_t w) { RudiId o; ab_RudiAdd(&o, w, 0xFFFFFFF0u, 0x20); }, 6u,
         "SYSTEM_RUDI_INVALID ab_RudiAdd \\[06.000000.FFFFFFF0\\] \\[32\\]"},
        {"slot beyond the registry", [](uint32_t w) { ab_Rudi(w, 0); }, RUDI_KIND_SEGMENT | ((24u + 16384u) << 8),
         "SYSTEM_RUDI_INVALID ab_Rudi \\[03.004018.00000000\\]"},
        {"segment index below 24", [](uint32_t w) { ab_Rudi(w, 0); }, RUDI_KIND_SEGMENT | (3u << 8),
         "SYSTEM_RUDI_INVALID ab_Rudi"},
        {"descriptor row beyond the table", [](uint32_t w) { ab_Rudi(w, 579); }, 6u,
         "SYSTEM_RUDI_INVALID ab_Rudi \\[06.000000.00000243\\]"},
        {"free of an empty slot", [](uint32_t w) { ab_RudiFree(w, 0); }, freed, "SYSTEM_RUDI_INVALID ab_RudiFree"},
        {"free beyond the registry", [](uint32_t w) { ab_RudiFree(w, 0); }, RUDI_KIND_SEGMENT | (0xFFFFFFu << 8),
         "SYSTEM_RUDI_INVALID ab_RudiFree"},
        {"add to kind 1", [](uint32_t w) { RudiId o; ab_RudiAdd(&o, w, 5, 1); }, 0x201u,
         "SYSTEM_RUDI_INVALID ab_RudiSet \\[01.000002.00000005\\]"},
        {"set kind 5", [](uint32_t) { RudiId o; ab_RudiSet(&o, 5, 1, 2); }, 0,
         "SYSTEM_RUDI_ILLEGAL_MODE ab_RudiSet \\[5\\] \\[1\\] \\[2\\]"},
        {"set index overflow", [](uint32_t) { RudiId o; ab_RudiSet(&o, 2, 1u << 24, 2); }, 0,
         "SYSTEM_RUDI_OVERFLOW ab_RudiSet \\[2\\] \\[16777216\\] \\[2\\]"},
    };
    for (auto& c : cases) {
        // The hook is installed inside the statement, so it exists only in the child. It prints
        // the error as a line starting with "RABAX ", which the pattern expects before the case's
        // own text.
        EXPECT_EXIT(
            {
                ab_RabaxExitHook(rx_line_hook);
                c.raise(c.w0);
            },
            testing::ExitedWithCode(255), std::string("RABAX ") + c.expect)
            << c.what;
    }
}
