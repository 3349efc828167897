// Hash index: lookup2, growth, line order after deletions, lines added
// without hashing, and the runtime errors of bad keys and duplicates.
#include "abtsvhsh.h"

#include "abrabax.h"
#include "abtsv.h"
#include "itab.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One key component at offset 0 with a length of 4. The key is thus the first four bytes of a
// line, and a bare uint32_t can serve as the probe.
const AbHashKey kKey[1] = {{0, 0, 0, 0, 4, {0, 0}}};

// The kind is set before the first line exists, so all lines enter the table as hashed ones.
// Deleting by line number is refused from then on.
ItHandle hashed_table(uint16_t leng, uint32_t init)
{
    ItHandle h = ItCreate("H", leng, init);
    tsv_set_kind(h, TSV_KIND_HASHED);
    return h;
}

// Adds a line under the key and returns its address, or null if the key is already there. The
// probe is what gets hashed; the helper then stores the same key in the line, since later
// comparisons read it from there.
char *insert_key(ItHandle h, uint32_t key)
{
    char probe[64] = {};
    memcpy(probe, &key, 4);
    char *p = ab_tnewHash(h, kKey, 1, probe);
    if (p != nullptr)
        memcpy(p, &key, 4);
    return p;
}

// Copies the bytes out, so the line address needs no particular alignment.
uint32_t key_at(const char *p)
{
    uint32_t k;
    memcpy(&k, p, 4);
    return k;
}

// Writes function, error name and three variables in the form the expressions in hash_deaths
// expect; all three variables must be present.
void print_hook(const char *function, const char *name, int, const char *, const char *const *vars, int)
{
    fprintf(stderr, "RABAX %s %s [%s] [%s] [%s]\n", function, name, vars[0], vars[1], vars[2]);
}

} // namespace

TEST(HashIndex, Lookup2OfTheEmptyStringIsTheFinalMix)
{
    // lookup2 starts a and b with its fixed constant and c with the initial value, here 0. With no
    // bytes and length 0 to add, one run of the mix gives the result, written out below step by
    // step.
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = 0;
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
    EXPECT_EQ(ab_HashJenkin("", 0, 0), c);
    // Every tail length takes a different path: all must differ.
    const char *text = "abcdefghijklmnopqrstuvwxyz";
    // The algorithm takes 12 bytes a round, so lengths up to 26 cover each tail of 0 to 11 bytes,
    // with no, one and two full rounds in front.
    for (size_t n = 1; n <= 26; n++)
        EXPECT_NE(ab_HashJenkin(text, n, 0), ab_HashJenkin(text, n - 1, 0)) << n;
    // The same 12 bytes with another initial value must hash differently.
    EXPECT_NE(ab_HashJenkin(text, 12, 0), ab_HashJenkin(text, 12, 1));
}

TEST(HashIndex, Lookup2MatchesAnIndependentImplementationForEveryTailLength)
{
    // Values from a separate Python rendering of lookup2 (init 0, prefixes
    // of the alphabet): they pin the word-wise tail to the byte-wise one.
    const uint32_t want[27] = {
        0xBD49D10Du, 0x29EEC818u, 0x9879AC41u, 0x251E4793u, 0x5AE61FA5u, 0x03A96866u, 0xDE922732u,
        0xB9E6762Cu, 0x053F775Eu, 0x3A7B0A5Fu, 0xC9CAC242u, 0xE52B8E4Cu, 0x0B1B3EA5u, 0x3122B031u,
        0xFEC330E0u, 0x11DCCF31u, 0xFA1ECF51u, 0x25DFECF2u, 0x6731DF7Eu, 0x4B65A544u, 0xF2A2E1CFu,
        0x30A943F8u, 0xBF6C0B42u, 0x68E5FF21u, 0xD6638B78u, 0x720B6730u, 0xC52FCEE8u};
    const char *text = "abcdefghijklmnopqrstuvwxyz";
    // Entry n belongs to the first n letters, entry 0 to the empty string.
    for (size_t n = 0; n <= 26; n++)
        EXPECT_EQ(ab_HashJenkin(text, n, 0), want[n]) << n;
    EXPECT_EQ(ab_HashJenkin(text, 12, 1), 0xDCF533F6u);
}

TEST(HashIndex, BucketsDoubleWhenTheLineCountReachesThem)
{
    ItHandle h = hashed_table(8, 16);
    ASSERT_EQ(h->occu, 16u);
    for (uint32_t k = 0; k < 15; k++)
        ASSERT_NE(insert_key(h, k), nullptr);
    // 15 lines in 16 buckets leave the size alone. The 16th line makes the count equal to the
    // number of buckets, and that doubles them to 32.
    EXPECT_EQ(h->hash->size, 16u);
    insert_key(h, 15);
    EXPECT_EQ(h->hash->size, 32u);
    // All keys are still found after the chains were split.
    for (uint32_t k = 0; k < 16; k++) {
        uint32_t slot;
        int found;
        char probe[8] = {};
        memcpy(probe, &k, 4);
        ab_hsFind(h, kKey, 1, probe, &slot, &found);
        ASSERT_EQ(found, 1) << k;
        // ab_hsFind reports a slot counted from 0; the line there must carry the key, so a match
        // on the hash value alone would not pass.
        EXPECT_EQ(key_at(ab_tgetPhys(h, slot)), k);
    }
    ItDelete(h);
}

TEST(HashIndex, LineOrderAppearsWithTheFirstDeletion)
{
    ItHandle h = hashed_table(8, 0);
    for (uint32_t k = 100; k < 110; k++)
        insert_key(h, k);
    // Before a deletion, line order and slot order are the same, so the translation needs no order
    // record. These functions count from 0.
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(ab_hsLogToPhysNr(h, i), i);
    EXPECT_EQ(h->hash->order, nullptr);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_NONE);
    uint32_t k = 103;
    // Returns the number of lines deleted: 1 the first time, 0 when the key is already gone.
    EXPECT_EQ(ab_tdelHash(h, kKey, 1, &k), 1);
    EXPECT_EQ(ab_tdelHash(h, kKey, 1, &k), 0);
    EXPECT_EQ(tsv_idx(h), (unsigned)TSV_IDX_HASH);
    // Key 103 sat in slot 3. With it gone, position 3 belongs to slot 4, and the reverse lookup
    // has to agree.
    EXPECT_EQ(ab_hsLogToPhysNr(h, 3), 4u);
    EXPECT_EQ(ab_hsPhysToLogNr(h, 4), 3u);
    char *p = insert_key(h, 200);
    EXPECT_EQ(p, ab_tgetPhys(h, 3));               // the freed slot comes back first
    // Slot 3 now holds the last line while slot 4 holds an earlier one, which shows that slot
    // order and line order have parted.
    EXPECT_EQ(ab_hsLast(h), 3u);                   // ... at the end of the line order
    EXPECT_EQ(key_at(ab_tgetLast(h)), 200u);
    EXPECT_EQ(ab_hsFirst(h), 0u);
    EXPECT_EQ(ab_hsNext(h, 0xFFFFFFFEu), 0u);
    // There is nothing in front of the first line, which is reported as HS_NIL.
    EXPECT_EQ(ab_hsPrev(h, 0), HS_NIL);
    size_t blocks, al, us;
    ab_hsStorInfo(h, &blocks, &al, &us);
    EXPECT_EQ(blocks, 5u);
    ab_trefr(h);
    EXPECT_EQ(ItFill(h), 0u);
    // An emptied table needs no order record; slots and line order start out equal again.
    EXPECT_EQ(h->hash->order, nullptr);
    EXPECT_NE(insert_key(h, 1), nullptr);
    ItDelete(h);
}

TEST(HashIndex, LinesAddedWithoutHashingAreHashedLater)
{
    ItHandle h = hashed_table(8, 0);
    insert_key(h, 1);
    // Adds three lines in slots 1 to 3. They count as lines at once but are in no bucket, so the
    // caller has to write the keys and then call ab_hsUpdate.
    char *p = ab_tnewNoIdxUpd(h, 3);
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t k = 10 + i;
        memcpy(ab_tgetPhys(h, 1 + i), &k, 4);
    }
    EXPECT_EQ(ItFill(h), 4u);
    uint32_t slot;
    int found;
    uint32_t k = 11;
    ab_hsFind(h, kKey, 1, &k, &slot, &found);
    EXPECT_EQ(found, 0);                           // not hashed yet
    // Enters slots 1 to 3 into the buckets; the keys must be in the lines by now. Key 11 is then
    // found in slot 2.
    ab_hsUpdate(h, kKey, 1, 1, 3);
    ab_hsFind(h, kKey, 1, &k, &slot, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(slot, 2u);
    // Removes the line in slot 3, which holds key 12. By its name it skips the index, yet the
    // bucket must not keep pointing to that slot.
    ab_tdelLastNoIdxUpd(h);
    EXPECT_EQ(ItFill(h), 3u);
    k = 12;                                        // the deleted last line is gone from its bucket
    ab_hsFind(h, kKey, 1, &k, &slot, &found);
    EXPECT_EQ(found, 0);
    EXPECT_NE(insert_key(h, 12), nullptr);         // so its key can come back
    k = 11;
    ab_hsFind(h, kKey, 1, &k, &slot, &found);
    EXPECT_EQ(found, 1);
    ItDelete(h);
}

TEST(HashIndex, DeletingTheLastLineFollowsTheLineOrder)
{
    ItHandle h = hashed_table(8, 0);
    for (uint32_t k = 0; k < 5; k++)
        insert_key(h, k);
    uint32_t k = 1;
    ab_tdelHash(h, kKey, 1, &k);                // order record: slots 0 2 3 4
    insert_key(h, 9);                           // reuses slot 1, now last in order
    ASSERT_EQ(ab_hsLast(h), 1u);
    // Slot fill - 1 would be slot 4 with key 3. The order record says 0 2 3 4 1, so slot 1 with
    // key 9 has to go.
    ab_tdelLastNoIdxUpd(h);                     // must remove slot 1, not slot fill - 1
    EXPECT_EQ(ItFill(h), 4u);
    std::vector<uint32_t> keys;
    AbTIter it;
    // The iterator takes line numbers but follows the order record, so the keys come in line
    // order.
    for (ab_titerInit(&it, h, 1, ItFill(h), 1); ab_titerValid(&it); ab_titerNext(&it, h))
        keys.push_back(key_at(it.addr));
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 2, 3, 4}));
    uint32_t slot;
    int found;
    k = 9;
    ab_hsFind(h, kKey, 1, &k, &slot, &found);
    EXPECT_EQ(found, 0);
    // The freed slot comes back for a new key without cutting any chain.
    for (uint32_t n : {9u, 5u, 6u})
        EXPECT_NE(insert_key(h, n), nullptr) << n;
    for (uint32_t n : {0u, 2u, 3u, 4u, 9u, 5u, 6u}) {
        ab_hsFind(h, kKey, 1, &n, &slot, &found);
        EXPECT_EQ(found, 1) << n;
        // A null result shows that the key is still found through its chain when a new line is
        // attempted.
        EXPECT_EQ(insert_key(h, n), nullptr) << "duplicate of " << n;
    }
    ItDelete(h);
}

TEST(HashIndex, IteratorOutlivesTheDeletionOfItsLine)
{
    ItHandle h = hashed_table(8, 0);
    for (uint32_t k = 0; k < 6; k++)
        insert_key(h, k);
    uint32_t k = 0;
    ab_tdelHash(h, kKey, 1, &k);                // order record: slots 1 to 5
    AbTIter it;
    ab_titerInit(&it, h, 1, 5, 1);
    ab_titerNext(&it, h);                       // line 2: key 2
    ASSERT_EQ(key_at(it.addr), 2u);
    for (uint32_t d : {2u, 1u}) {               // its slot goes onto the free stack
        k = d;
        ab_tdelHash(h, kKey, 1, &k);
    }
    std::vector<uint32_t> rest;
    for (ab_titerNext(&it, h); ab_titerValid(&it); ab_titerNext(&it, h))
        rest.push_back(key_at(it.addr));
    EXPECT_EQ(rest, (std::vector<uint32_t>{5}));   // line 3 of 3 left
    ItDelete(h);
}

TEST(HashIndex, ReportGoesIntoTheDumpTable)
{
    ItHandle h = hashed_table(8, 0);
    for (uint32_t k = 0; k < 5; k++)
        insert_key(h, k);
    ItHandle dump = ItCreate("D", 72, 0);
    ab_hsShow(h, 1, dump);
    // Lines in the dump table are padded with blanks and have no terminator, so the length is
    // given: 17 characters of text and 55 blanks make 72.
    std::string first((char *)ItGetLine(dump, 1), 72);
    EXPECT_EQ(first, std::string("Hash-Table-Id: 0 ") + std::string(55, ' '));
    std::string last((char *)ab_tgetLast(dump), 72);
    EXPECT_EQ(last, std::string(40, '*') + std::string(32, ' '));
    bool cnt = false;
    // Looks for a line that begins with the count of 5. The longest chain behind it depends on the
    // hash values and is left open.
    for (uint32_t i = 1; i <= ItFill(dump); i++)
        if (std::string((char *)ItGetLine(dump, i), 72).rfind("Cnt = 5 COLL-Max = ", 0) == 0)
            cnt = true;
    EXPECT_TRUE(cnt);
    ItDelete(dump);
    ItDelete(h);
}

struct HashDeath {
    const char *what;
    // Runs in the child process and is expected not to come back.
    void (*run)();
    const char *expect;
};

// In the first case the component starts at offset 6 and is 4 bytes long, so it would end at byte
// 10 of an 8-byte line. The message gives offset, length and line length.
static const HashDeath hash_deaths[] = {
    {"key component beyond the line",
     [] { ItHandle h = hashed_table(8, 0); AbHashKey bad = {6, 0, 0, 0, 4, {0, 0}}; char l[8] = {}; ab_tnewHash(h, &bad, 1, l); },
     "RABAX hsCheckKeys TABLE_INVALID_OPERATION \\[6\\] \\[4\\] \\[8\\]"},
    // A table's key components are checked once and then trusted; a find
    // with other components, or after the line length changed, checks again.
    {"find with other components beyond the line, after finds with good ones",
     [] {
         ItHandle h = hashed_table(16, 0);
         // The good component ends at byte 8; the bad one would end at byte 20 of a 16-byte line.
         // The successful check of the first must not cover the second.
         const AbHashKey good = {0, 0, 0, 0, 8, {0, 0}}, bad = {12, 0, 0, 0, 8, {0, 0}};
         char l[16] = {7};
         memcpy(ab_tnewHash(h, &good, 1, l), l, 16);
         uint32_t slot;
         int found;
         ab_hsFind(h, &good, 1, l, &slot, &found);
         ab_hsFind(h, &bad, 1, l, &slot, &found);
     },
     "RABAX hsCheckKeys TABLE_INVALID_OPERATION \\[12\\] \\[8\\] \\[16\\]"},
    {"find after the line length shrank under the checked components",
     [] {
         ItHandle h = hashed_table(16, 0);
         const AbHashKey key = {8, 0, 0, 0, 8, {0, 0}};
         char l[16] = {0, 0, 0, 0, 0, 0, 0, 0, 7};
         memcpy(ab_tnewHash(h, &key, 1, l), l, 16);
         uint32_t slot;
         int found;
         ab_hsFind(h, &key, 1, l, &slot, &found);
         // Shortens the line from 16 to 12 bytes. The component covers bytes 8 to 15, which fitted
         // before and no longer does, although the key itself is unchanged.
         ab_tAdaptTabh(h, 12, 0, 0);
         ab_hsFind(h, &key, 1, l, &slot, &found);
     },
     "RABAX hsCheckKeys TABLE_INVALID_OPERATION \\[8\\] \\[8\\] \\[12\\]"},
    {"duplicate key while hashing added lines",
     [] {
         ItHandle h = hashed_table(8, 0);
         insert_key(h, 7);
         ab_tnewNoIdxUpd(h, 1);
         uint32_t k = 7;
         memcpy(ab_tgetPhys(h, 1), &k, 4);
         // Slot 1 holds the same key 7 as slot 0. ab_tnewHash answers a duplicate with null, but
         // here the line is already in the table, so it is a runtime error.
         ab_hsUpdate(h, kKey, 1, 1, 1);
     },
     "RABAX ab_hsUpdate ITAB_DUPLICATE_KEY"},
    {"lines added beyond the allocated ones",
     [] { ItHandle h = hashed_table(8, 0); ab_hsAddNoHashUpd(h, 1); },
     "RABAX ab_hsAddNoHashUpd ITAB_WRONG_LINE_ALLOC \\[0\\] \\[1\\] \\[0\\]"},
    {"a slot deleted twice",
     [] {
         ItHandle h = hashed_table(8, 0);
         for (uint32_t k = 0; k < 5; k++)
             insert_key(h, k);
         // The first call is valid and frees slot 2. The second finds the slot already free and
         // reports it as 3, counted from 1.
         ab_hsDelNoHashUpd(h, 2);
         ab_hsDelNoHashUpd(h, 2);
     },
     "RABAX ab_hsDelNoHashUpd TABLE_LINE_NOT_EXISTING \\[3\\]"},
    {"line-number delete on a hashed table",
     [] { ItHandle h = hashed_table(8, 0); insert_key(h, 1); ItDelLine(h, 1); },
     "RABAX ab_tdel TABLE_INVALID_OPERATION"},
};

TEST(HashIndexDeath, RuntimeErrors)
{
    for (const HashDeath &c : hash_deaths) {
        // The hook is installed inside the child, and status 0 after "returned" marks a case that
        // raised no error.
        EXPECT_EXIT({
            ab_RabaxExitHook(print_hook);
            c.run();
            fprintf(stderr, "returned\n");
            exit(0);
        }, testing::ExitedWithCode(255), c.expect) << c.what;
    }
}
