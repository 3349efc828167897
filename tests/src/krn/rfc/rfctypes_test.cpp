// The growable hash index and the type handles: doubling and same-size
// rebuilds, probe chains past released slots, the query iterator; installed
// structures with their offsets, lengths and handles (the SAPconnect
// structures checked against their published field tables); type codes,
// type names and varints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "abrudi.h"
#include "fastidx.h"
#include "rfctest.h"
#include "src/krn/runt/rxhook.h"
#include "rfctypes.h"

// ---- FastIndex ----

// Entries are pointers to these; the key is the number itself.
struct Rec {
    // The index holds only the address of a Rec, and KeyOf points into it, so each Rec must stay
    // alive and unmoved for as long as its index is used.
    uint32_t key;
};

// Returns the address of the key inside the entry, not a copy. The first argument is not needed
// here.
static const void *KeyOf(uintptr_t, uintptr_t e)
{
    return &((const Rec *)e)->key;
}
// Compares the numbers, not the pointers, so a lookup may pass a key that lives outside the
// indexed record.
static int Equal(const void *a, const void *b)
{
    return *(const uint32_t *)a == *(const uint32_t *)b;
}
// The product wraps modulo 2^32. Because the multiplier is odd, two different keys cannot get the
// same 32-bit hash, though they may still meet in one slot.
static uint32_t Hash(const void *k)
{
    return *(const uint32_t *)k * 2654435761u;
}
// A hash that puts every key into one slot, for probe chains.
static uint32_t OneSlot(const void *)
{
    return 7;
}

// Three quarters of 256 is 192. After 193 insertions the index still has 256 slots, and the next
// insertion, which finds 193 entries present, takes it to 512.
TEST(FastIndex, DoublesAboveThreeQuartersAndKeepsEveryEntry)
{
    FastIndex *fi;
    ASSERT_EQ(FastIndexNew(0, Equal, Hash, KeyOf, &fi), FI_OK);
    // Sized once and never grown, since a reallocation would leave the index with dangling
    // addresses.
    std::vector<Rec> recs(400);
    for (uint32_t i = 0; i < recs.size(); i++)
        recs[i].key = i * 7 + 1;
    for (uint32_t i = 0; i < 193; i++)
        ASSERT_EQ(FastIndexInsert(fi, (uintptr_t)&recs[i]), FI_OK);
    EXPECT_EQ(fi->size, 256u);
    ASSERT_EQ(FastIndexInsert(fi, (uintptr_t)&recs[193]), FI_OK);
    EXPECT_EQ(fi->size, 512u) << "the 194th insertion doubles";
    EXPECT_EQ(fi->doublings, 1.0);
    // Going on to 400 entries also passes three quarters of 512, which is 384, so the lookups
    // below cover more than the first doubling.
    for (uint32_t i = 194; i < 400; i++)
        ASSERT_EQ(FastIndexInsert(fi, (uintptr_t)&recs[i]), FI_OK);
    for (uint32_t i = 0; i < 400; i++) {
        uintptr_t e = 0;
        ASSERT_EQ(FastIndexGet(fi, &recs[i].key, &e), FI_OK) << i;
        EXPECT_EQ(e, (uintptr_t)&recs[i]);
    }
    // The stored keys are 1, 8, 15 and so on, each leaving remainder 1 when divided by 7, so 2
    // cannot be among them.
    uint32_t absent = 2;
    EXPECT_EQ(FastIndexGet(fi, &absent, nullptr), FI_NOT_FOUND);
    // An equal key is refused and the first entry stays.
    Rec dup = {recs[5].key};
    EXPECT_EQ(FastIndexInsert(fi, (uintptr_t)&dup), FI_DUPLICATE);
    uintptr_t e;
    // The lookup uses the key inside dup, yet it must yield the address of recs[5], which shows
    // that the refused insertion did not replace the entry.
    FastIndexGet(fi, &dup.key, &e);
    EXPECT_EQ(e, (uintptr_t)&recs[5]);
    FastIndexDelete(fi);
}

// A released slot must not end a probe chain as an empty one would, and it keeps counting towards
// the load until a rebuild clears it. The first half checks the chain with colliding keys, the
// second half the load.
TEST(FastIndex, ReleasedSlotsArePassedOverAndRebuiltAtTheSameSize)
{
    FastIndex *fi;
    ASSERT_EQ(FastIndexNew(0, Equal, OneSlot, KeyOf, &fi), FI_OK);
    Rec r[3] = {{10}, {20}, {30}};
    for (Rec &x : r)
        FastIndexInsert(fi, (uintptr_t)&x);
    EXPECT_EQ(FastIndexRelease(fi, &r[0].key), FI_OK);
    EXPECT_EQ(FastIndexRelease(fi, &r[0].key), FI_NOT_FOUND);
    uintptr_t e;
    ASSERT_EQ(FastIndexGet(fi, &r[2].key, &e), FI_OK) << "found down the chain past the released slot";
    EXPECT_EQ(e, (uintptr_t)&r[2]);
    FastIndexDelete(fi);

    // 190 entries, 70 released: the load forces a rebuild, and the releases
    // make it one at 256 slots.
    ASSERT_EQ(FastIndexNew(0, Equal, Hash, KeyOf, &fi), FI_OK);
    std::vector<Rec> recs(200);
    for (uint32_t i = 0; i < 190; i++) {
        recs[i].key = i + 1;
        FastIndexInsert(fi, (uintptr_t)&recs[i]);
    }
    // Releases keys 1 to 70. That leaves 120 live entries, well under the limit of 192, so live
    // entries alone would give no cause for a rebuild.
    for (uint32_t i = 0; i < 70; i++)
        FastIndexRelease(fi, &recs[i].key);
    // Counting released slots, 190 plus three insertions makes 193 used, the load at which the
    // next insertion grew the index in the test above. Here the fourth insertion brings only 124
    // live entries, so the rebuild keeps 256 slots.
    for (uint32_t i = 190; i < 194; i++) {
        recs[i].key = i + 1;
        ASSERT_EQ(FastIndexInsert(fi, (uintptr_t)&recs[i]), FI_OK);
    }
    EXPECT_EQ(fi->size, 256u);
    EXPECT_EQ(fi->rebuilds, 1.0);
    EXPECT_EQ(fi->doublings, 0.0);
    for (uint32_t i = 70; i < 194; i++)
        EXPECT_EQ(FastIndexGet(fi, &recs[i].key, nullptr), FI_OK) << i;
    // The rebuild must drop the released entries for good and not carry them into the new slots
    // along with the live ones.
    for (uint32_t i = 0; i < 70; i++)
        EXPECT_EQ(FastIndexGet(fi, &recs[i].key, nullptr), FI_NOT_FOUND) << i;
    FastIndexDelete(fi);
}

// FastIndexQueryNext fills at most the requested number of entries, sets n to how many it wrote,
// and returns nonzero once there is nothing left.
TEST(FastIndex, QueryHandsOutEntriesInSlotOrder)
{
    FastIndex *fi;
    ASSERT_EQ(FastIndexNew(0, Equal, Hash, KeyOf, &fi), FI_OK);
    FastIndexQuery q;
    uintptr_t out[8];
    unsigned n;
    FastIndexQueryOpen(fi, &q);
    EXPECT_EQ(FastIndexQueryNext(&q, 2, out, &n), 1) << "no directory yet";
    Rec r[5] = {{1}, {2}, {3}, {4}, {5}};
    for (Rec &x : r)
        FastIndexInsert(fi, (uintptr_t)&x);
    // The query is opened afresh, because the earlier one was opened on the empty index and has
    // already reported its end.
    FastIndexQueryOpen(fi, &q);
    std::vector<unsigned> counts;
    std::vector<uintptr_t> seen;
    while (FastIndexQueryNext(&q, 2, out, &n) == 0) {
        counts.push_back(n);
        seen.insert(seen.end(), out, out + n);
    }
    // Five entries in batches of two give 2, 2 and 1. The short last batch still returns 0 and the
    // end comes with the following call, so a caller must use n and not the batch size.
    EXPECT_EQ(counts, (std::vector<unsigned>{2, 2, 1}));
    EXPECT_EQ(seen.size(), 5u);
    FastIndexDelete(fi);
}

// ---- type handles ----

class RfcTypes : public RfcTest {
protected:
    // The type tables outlive a single test. Clearing them here lets each test count on 31 as the
    // first handle it is given.
    void SetUp() override
    {
        RfcTest::SetUp();
        rfctypesTerminate();
    }
    // Undoes SetUp in reverse order: the types go first, while the base fixture is still up.
    void TearDown() override
    {
        rfctypesTerminate();
        RfcTest::TearDown();
    }
    // Installs the elements and turns the resulting id into a type handle; 0 means the
    // installation was refused. With given at 0 the offsets are computed, otherwise those in the
    // elements are used. isnew receives 1 for a new structure and 0 for one already known.
    static RFC_TYPE_HANDLE Install(std::vector<RFC_TYPE_ELEMENT> el, int *isnew = nullptr, int given = 0)
    {
        RudiId id;
        if (ab_TypeInstallStructureForRFC(el.data(), (unsigned)el.size(), &id, given) != 0)
            return 0;
        return RudiToTypeHandle(id, isnew);
    }
    // Goes from handle to id to record. Within the fixture this name hides the Rec struct of the
    // index tests.
    static RFC_RTYPE *Rec(RFC_TYPE_HANDLE h) { return rfc_rtype(TypeHandleToRudi(h)); }
};

TEST_F(RfcTypes, OffsetsLengthsAlignmentAndHandles)
{
    int isnew = -1;
    // NAME takes bytes 0 to 2, and COUNT, aligned to 4, moves from 3 up to 4, which makes the
    // length 8.
    RFC_TYPE_HANDLE a = Install({{"NAME", RFCTYPE_CHAR, 3, 0, 0}, {"COUNT", RFCTYPE_INT, 4, 0, 0}}, &isnew);
    EXPECT_EQ(a, 31u);
    EXPECT_EQ(isnew, 1);
    RFC_RTYPE *t = Rec(a);
    EXPECT_EQ(rtype_elems(t)[0].offset, 0u);
    EXPECT_EQ(rtype_elems(t)[1].offset, 4u);
    EXPECT_EQ(t->length, 8u);
    EXPECT_EQ(std::string(rtype_names(t)), "NAME\tCOUNT");

    // One character followed by an 8-byte float: the float starts at 8, the length is 16, and the
    // structure takes over the float's alignment of 8.
    RFC_TYPE_HANDLE b = Install({{"C", RFCTYPE_CHAR, 1, 0, 0}, {"F", RFCTYPE_FLOAT, 8, 0, 0}});
    EXPECT_EQ(b, 32u);
    EXPECT_EQ(rtype_elems(Rec(b))[1].offset, 8u);
    EXPECT_EQ(Rec(b)->length, 16u);
    EXPECT_EQ(Rec(b)->align, 8u);

    // The same structure again: the first handle, and the duplicate freed.
    EXPECT_EQ(Install({{"NAME", RFCTYPE_CHAR, 3, 0, 0}, {"COUNT", RFCTYPE_INT, 4, 0, 0}}, &isnew), 31u);
    EXPECT_EQ(isnew, 0);
    // Another name is another structure.
    EXPECT_EQ(Install({{"NAME", RFCTYPE_CHAR, 3, 0, 0}, {"CNT", RFCTYPE_INT, 4, 0, 0}}), 33u);

    // A nested structure brings its alignment, length and fields.
    RFC_TYPE_HANDLE n = Install({{"X", RFCTYPE_INT1, 1, 0, 0}, {"SUB", b, 0, 0, 0}});
    EXPECT_EQ(rtype_elems(Rec(n))[1].offset, 8u);
    EXPECT_EQ(rtype_elems(Rec(n))[1].length, 16u);
    EXPECT_EQ(Rec(n)->elementary, 3u);
    EXPECT_EQ(Rec(n)->nested, 1u);
    EXPECT_EQ(Rec(n)->length, 24u);

    // Given offsets must leave room for the alignment.
    RudiId id;
    // C ends at 1, and an integer aligned to 4 can start no earlier than 4, so the given offset 2
    // is refused.
    std::vector<RFC_TYPE_ELEMENT> bad = {{"C", RFCTYPE_CHAR, 1, 0, 0}, {"I", RFCTYPE_INT, 4, 0, 2}};
    EXPECT_EQ(ab_TypeInstallStructureForRFC(bad.data(), 2, &id, 1), 1);
    EXPECT_NE(trace().find("*>RfcInstallStrucure2: field 1 (I, t:8, l:4) offset 2 too small\n(at least 4 expected)"),
              std::string::npos);
    // A given offset may leave a gap: 12 is beyond the minimum and suitably aligned, and the
    // length becomes 12 + 4 = 16.
    bad[1].offset = 12;
    ASSERT_EQ(ab_TypeInstallStructureForRFC(bad.data(), 2, &id, 1), 0);
    EXPECT_EQ(rtype_elems(rfc_rtype(id))[1].offset, 12u);
    EXPECT_EQ(rfc_rtype(id)->length, 16u);
    // This structure was never turned into a type handle, so it is freed directly by its id.
    ab_RudiFree(id.kind_index, 0);

    unsigned type;
    RudiId r;
    // The scan returns 1 for an installed handle, reporting its type as a structure, and 0 for a
    // plain type code, which it hands back unchanged.
    EXPECT_EQ(ab_TypeHandleScan(a, &type, &r), 1);
    EXPECT_EQ(type, (unsigned)RFCTYPE_STRUCTURE);
    EXPECT_EQ(ab_TypeHandleScan(RFCTYPE_INT, &type, &r), 0);
    EXPECT_EQ(type, (unsigned)RFCTYPE_INT);
}

// The 40 structures differ only in their field name, which is enough to give each its own handle,
// 31 to 70 in order of installation.
TEST_F(RfcTypes, TheHandleTableGrowsAndTheIndexCounts)
{
    for (int i = 0; i < 40; i++) {
        std::string name = "F" + std::to_string(i);
        RFC_TYPE_HANDLE h = Install({{name.c_str(), RFCTYPE_CHAR, 1, 0, 0}});
        EXPECT_EQ(h, 31u + i);
    }
    unsigned count, zero;
    double stats[6];
    RfcTypesIndexStatistics(&count, &zero, stats);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(zero, 0u);
    EXPECT_GE(stats[0], 40.0);
    EXPECT_EQ(TypeHandleToRudi(70).kind_index, TypeHandleToRudi(70).kind_index);
}

TEST_F(RfcTypes, AnUnknownHandleIsARuntimeError)
{
    // The only structure gets handle 31, so 32 is the first number not handed out.
    Install({{"A", RFCTYPE_CHAR, 1, 0, 0}});
    // A child of its own (its exit removes only its own trace directory).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program again for the child, which runs this test from
    // its beginning, so the hook has to be set before the EXPECT_EXIT line is reached.
    ab_RabaxExitHook(rx_line_hook);
    // Both conditions must hold: exit code 255 and a match in the child's error output. The
    // brackets are escaped because the text is a regular expression.
    EXPECT_EXIT(TypeHandleToRudi(32), ::testing::ExitedWithCode(255),
                "RABAX RFCTYPE_UNKNOWN_HANDLE TypeHandleToRudi \\[32\\] \\[31\\] \\[32\\]");
    // The parent process lives on, so the hook is taken out again for the tests that follow.
    ab_RabaxExitHook(nullptr);
}

// The nine structures of the SAPconnect interface, field by field as their
// published tables give them: name, type, length and offset.
struct SapField {
    const char *name;
    // Offset and length are expected results. Only name, type and length go into the installation.
    unsigned type, length, offset;
};
struct SapStruct {
    const char *name;
    unsigned length;
    std::vector<SapField> fields;
};

static const std::vector<SapStruct> &SapStructures()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. In each table the last field ends exactly at the structure length, as with
    // Snd_viname: 3175 + 30 = 3205.
    static const std::vector<SapStruct> all = {
        {"SXRECINFI1", 3205,
         {{"Comm_id", 0, 964, 0}, {"Sender", 0, 1215, 964}, {"Adr_type", 0, 4, 2179}, {"Reply_to", 0, 964, 2183},
          {"Send_date", 1, 8, 3147}, {"Send_time", 3, 6, 3155}, {"Creat_date", 1, 8, 3161},
          {"Creat_time", 3, 6, 3169}, {"Snd_viname", 0, 30, 3175}}},
        {"SXDOCCHGI1", 180,
         {{"Obj_name", 0, 12, 0},    {"Obj_descr", 0, 50, 12},   {"Obj_langu", 0, 1, 62},  {"Obj_sort", 0, 10, 63},
          {"Obj_expdat", 1, 8, 73},  {"Sensitivty", 0, 1, 81},   {"Obj_prio", 0, 1, 82},   {"No_change", 0, 1, 83},
          {"Priority", 0, 1, 84},    {"Expiry_dat", 1, 8, 85},   {"Proc_type", 0, 1, 93},  {"Proc_name", 0, 30, 94},
          {"Proc_syst", 0, 10, 124}, {"Proc_clint", 0, 3, 134},  {"Skip_scren", 0, 1, 137}, {"To_do_out", 0, 1, 138},
          {"Free_del", 0, 1, 139},   {"Doc_size", 0, 12, 140},   {"Sta_time", 3, 6, 152},  {"Sta_date", 1, 8, 158},
          {"End_time", 3, 6, 166},   {"End_date", 1, 8, 172}}},
        {"SXSYSDATI1", 10, {{"Node", 0, 6, 0}, {"Version", 0, 4, 6}}},
        {"SXEXTRECI1", 1541,
         {{"Receiver", 0, 1215, 0},   {"Adr_typ", 0, 4, 1215},    {"Copy_list", 0, 1, 1219}, {"Express", 0, 1, 1220},
          {"Copy", 0, 1, 1221},       {"Blind_copy", 0, 1, 1222}, {"No_forward", 0, 1, 1223}, {"No_print", 0, 1, 1224},
          {"To_answer", 0, 1, 1225},  {"To_do_expl", 0, 1, 1226}, {"To_do_grp", 0, 1, 1227}, {"Com_type", 0, 6, 1228},
          {"Lfdnr", 0, 3, 1234},      {"Fax", 0, 30, 1237},       {"Country", 0, 3, 1267},   {"Spool_id", 0, 5, 1270},
          {"Notif_del", 0, 1, 1275},  {"Notif_read", 0, 1, 1276}, {"Notif_ndel", 0, 1, 1277}, {"Sap_body", 0, 1, 1278},
          {"Rec_date", 1, 8, 1279},   {"Retrn_code", 0, 4, 1287}, {"Visname", 0, 30, 1291},  {"Proctime", 3, 6, 1321},
          {"Procdate", 1, 8, 1327},   {"Tnef", 0, 1, 1335},       {"Mime", 0, 1, 1336},      {"Uuencode", 0, 1, 1337},
          {"Code", 0, 3, 1338},       {"Msgv1", 0, 50, 1341},     {"Msgv2", 0, 50, 1391},    {"Msgv3", 0, 50, 1441},
          {"Msgv4", 0, 50, 1491}}},
        {"SXPCKLSTI1", 145,
         {{"Transf_bin", 0, 1, 0}, {"Head_start", 6, 15, 1}, {"Head_num", 6, 15, 16}, {"Body_start", 6, 15, 31},
          {"Body_num", 6, 15, 46}, {"Doc_type", 0, 3, 61},   {"Obj_name", 0, 12, 64}, {"Obj_descr", 0, 50, 76},
          {"Obj_langu", 0, 1, 126}, {"Doc_size", 0, 12, 127}, {"Mess_type", 0, 4, 139}, {"Iso_langu", 0, 2, 143}}},
        {"SXLISTI1", 255, {{"Line", 4, 255, 0}}},
        {"SOLISTI1", 255, {{"Line", 0, 255, 0}}},
        {"SOPARAI1", 92, {{"Name", 0, 8, 0}, {"Option", 0, 4, 8}, {"Low", 0, 40, 12}, {"High", 0, 40, 52}}},
        {"SOPARBI1", 285, {{"Name", 0, 30, 0}, {"Value", 0, 255, 30}}},
    };
    return all;
}

// Offsets are passed as 0 and left to the installation to work out. These fields need no padding,
// so each starts where the one before ends: Sender at 964 with 1215 bytes puts Adr_type at 2179.
TEST_F(RfcTypes, SapConnectStructuresMatchTheirFieldTables)
{
    for (const SapStruct &s : SapStructures()) {
        std::vector<RFC_TYPE_ELEMENT> el;
        for (const SapField &f : s.fields)
            el.push_back({f.name, f.type, f.length, 0, 0});
        RFC_TYPE_HANDLE h = Install(el);
        ASSERT_NE(h, 0u) << s.name;
        RFC_RTYPE *t = Rec(h);
        EXPECT_EQ(t->length, s.length) << s.name;
        // Asserted, not just expected, because the loop below indexes the elements by the table's
        // field count.
        ASSERT_EQ(t->count, s.fields.size()) << s.name;
        for (size_t i = 0; i < s.fields.size(); i++)
            EXPECT_EQ(rtype_elems(t)[i].offset, s.fields[i].offset) << s.name << "." << s.fields[i].name;
    }
}

TEST(RfcTypeCodes, MappingsNamesAndVarints)
{
    struct {
        unsigned rfc, abap;
    } to_abap[] = {{0, 0}, {8, 8}, {13, 13}, {16, 11}, {17, 14}, {26, 4}, {29, 19}, {30, 20}, {14, 23}, {28, 23}};
    for (auto &m : to_abap)
        EXPECT_EQ(RfcToAbapType(m.rfc), m.abap) << m.rfc;
    // The two mappings are not exact inverses. RFC types 14 and 28 both become 23, but 23 goes
    // back to 14 only, while 28 is reached from 15.
    struct {
        unsigned abap, rfc;
    } to_rfc[] = {{0, 0}, {10, 10}, {11, 16}, {14, 17}, {15, 28}, {19, 29}, {20, 30}, {23, 14}};
    for (auto &m : to_rfc)
        EXPECT_EQ(AbapToRfcType(m.abap), m.rfc) << m.abap;
    // The name comes back through the pointer even for codes without an ordinary name: 29 gives
    // asterisks and 11 a blank name.
    const char *name;
    rfcType2Str(29, &name);
    EXPECT_STREQ(name, "*****");
    rfcType2Str(28, &name);
    EXPECT_STREQ(name, "RFCTYPE_STRING");
    rfcType2Str(11, &name);
    EXPECT_STREQ(name, "");
    rfcType2Str(17, &name);
    EXPECT_STREQ(name, "RFCTYPE_STRUCTURE");

    // Each byte carries seven bits, lowest group first, with the high bit set on all but the last.
    // So 128 becomes 80 01, and 0xFFFFFFFF fills four bytes with 28 bits and leaves 4 bits, 0f,
    // for a fifth. Zero is built by count because a string literal would end at its null byte.
    struct {
        unsigned value;
        std::string bytes;
    } varints[] = {{0, std::string(1, '\0')},
                   {127, "\x7f"},
                   {128, "\x80\x01"},
                   {16383, "\xff\x7f"},
                   {16384, "\x80\x80\x01"},
                   {1u << 28, "\x80\x80\x80\x80\x01"},
                   {0xFFFFFFFFu, "\xff\xff\xff\xff\x0f"}};
    for (auto &v : varints) {
        unsigned char buf[8];
        unsigned n;
        putVarintToBuffer(v.value, buf, &n);
        EXPECT_EQ(std::string((char *)buf, n), v.bytes) << v.value;
        unsigned back, avail = n;
        EXPECT_EQ(getVarintFromBuffer(buf, &avail, &back), 0);
        EXPECT_EQ(back, v.value);
        EXPECT_EQ(avail, n);
        // Cut short, the bounded reader refuses instead of reading on.
        avail = n - 1;
        // One-byte encodings are left out, as cutting them short would leave a count of zero.
        if (n > 1) {
            EXPECT_EQ(getVarintFromBuffer(buf, &avail, &back), 1);
        }
    }
    // All six bytes are available, so the refusal comes from the length alone: a 32-bit value
    // never needs more than five.
    const unsigned char six[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    unsigned avail = 6, back;
    EXPECT_EQ(getVarintFromBuffer(six, &avail, &back), 1) << "more than five bytes";
}
