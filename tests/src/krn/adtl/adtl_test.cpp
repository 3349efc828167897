// Storage-area requests and the storage area: the request builders against
// the fake's encoder, the answer readers, and the executor running request
// blocks through the storage area (texts, integers, long texts in pieces,
// read-all, in-use counts, bounds of long-text pieces).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "adtl.h"
#include "src/krn/ms/mstest.h"

using mstest::build;
using mstest::hex;

TEST(AdtlBuild, RequestsMatchTheTables)
{
    // Each data area is four bytes (code, name length, index, value length), then 20 bytes of name
    // and 76 of value, together 100.
    unsigned char d[3][AD_DATA_LN];
    EXPECT_EQ(AdtlStrgBldRqReadallText(d[0]), 0);
    EXPECT_EQ(AdtlStrgBldRqWriteText(d[1], "PUBLIC_GROUP_NAME_TOO_LONG", "value text"), 0);
    EXPECT_EQ(AdtlStrgBldRqDelText(d[2], "PUBLIC"), 0);
    EXPECT_EQ(AdtlStrgBldRqReadallText(nullptr), 2);
    // The tens digit of the code is the operation (1 read all, 2 read, 3 write, 4 delete, 5
    // create) and the units digit the kind (1 integers, 2 texts). The 26-character name is cut to
    // its first 20. For integers the length 10 counts values, not bytes: they take 40 bytes,
    // big-endian, so -2 is fffffffe.
    auto want = build({"strg 12 20 0 40 ~ -", "strg 32 20 0 40 PUBLIC_GROUP_NAME_TO " + hex(std::string("value text")),
                       "strg 42 20 0 0 PUBLIC -", "strg 21 20 0 10 ints -",
                       "strg 51 20 0 10 ints 00000001fffffffe000000030000000400000005000000060000000700000008000000097fffffff",
                       "strg 41 20 0 0 ints -"});
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(hex(d[i], AD_DATA_LN), want[i]) << i;

    void *blk = nullptr;
    unsigned len = 0;
    int values[10] = {1, -2, 3, 4, 5, 6, 7, 8, 9, 0x7fffffff};
    // AdtlStartRq opens the block with a bare header; it has to come first, since the write calls
    // after it append one record each.
    ASSERT_EQ(AdtlStartRq(&blk, &len), 0);
    EXPECT_EQ(len, 36u);
    ASSERT_EQ(AdtlWriteRqReadIntg("ints", &blk, &len), 0);
    ASSERT_EQ(AdtlWriteRqCreateIntg("ints", values, &blk, &len), 0);
    ASSERT_EQ(AdtlWriteRqDelIntg("ints", &blk, &len), 0);
    ASSERT_EQ(len, 36u + 3 * 104);
    for (int i = 0; i < 3; i++) {
        // Record i starts behind the 36-byte header and i records of 104 bytes.
        const AD_REC *r = (const AD_REC *)((const char *)blk + 36 + 104 * i);
        EXPECT_EQ(r->opcode, AD_RZL_STRG);
        EXPECT_EQ(hex(r->data, AD_DATA_LN), want[3 + i]) << i;
    }
}

TEST(AdtlRead, AnswerRecords)
{
    // A text answer, an integer answer and a delete of a text; the last two serve to show that a
    // reader refuses the wrong kind.
    auto d = build({"strg 12 20 0 40 PUBLIC " + hex(std::string("LG_EYECAT\x01 x  ")),
                    "strg 11 20 0 10 ints 00000001fffffffe", "strg 42 20 0 0 x -"});
    std::string text = mstest::unhex(d[0]), ints = mstest::unhex(d[1]), other = mstest::unhex(d[2]);
    const char *name = nullptr, *value = nullptr;
    int nfl = 0, nl = 0, vfl = 0, vl = 0;
    ASSERT_EQ(AdtlStrgRspGetText((const unsigned char *)text.data(), &name, &nfl, &nl, &value, &vfl, &vl), 0);
    // The name is taken by its own length, 6, while the field length stays 20.
    EXPECT_EQ(std::string(name, nl), "PUBLIC");
    EXPECT_EQ(nfl, 20);
    EXPECT_EQ(vfl, 40);
    EXPECT_EQ(std::string(value, vl), std::string("LG_EYECAT\x01 x"));  // trailing blanks go
    // A reader given a record of another kind returns 2 and does not try to interpret the value.
    EXPECT_EQ(AdtlStrgRspGetText((const unsigned char *)ints.data(), &name, &nfl, &nl, &value, &vfl, &vl), 2);
    int v[10];
    ASSERT_EQ(AdtlStrgRspGetIntg((const unsigned char *)ints.data(), &name, &nfl, &nl, v), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -2);
    EXPECT_EQ(AdtlStrgRspGetIntg((const unsigned char *)other.data(), &name, &nfl, &nl, v), 2);
}

namespace {

// One request record of opcode 21.
AD_REC strgRec(int code, const std::string &name, const std::string &value = "", int idx = 0, int vlen = 40)
{
    AD_REC r;
    AdInitRec(&r);
    r.opcode = AD_RZL_STRG;
    // The blanks of AdInitRec are replaced by zeros, so that short names and values are padded
    // with zeros.
    memset(r.data, 0, AD_DATA_LN);
    r.data[0] = (unsigned char)code;
    r.data[1] = AD_STRG_NAME_LN;
    r.data[2] = (unsigned char)idx;
    r.data[3] = (unsigned char)vlen;
    // A longer name is cut to 20 bytes and a longer value to 76, the room a record has. The length
    // byte keeps what the caller passed, so a test can announce more than the record carries.
    memcpy(r.data + 4, name.data(), name.size() < 20 ? name.size() : 20);
    memcpy(r.data + 24, value.data(), value.size() < 76 ? value.size() : 76);
    return r;
}

// Runs the records as one request block through the executor.
std::vector<AD_REC> run(const std::vector<AD_REC> &recs)
{
    // The header is written first with a null record so that each request, the first included, can
    // be appended in the same way.
    void *blk = nullptr;
    unsigned len = 0;
    EXPECT_EQ(AdWriteRec(nullptr, AD_FIRST, &blk, &len), 0);
    for (auto &r : recs)
        EXPECT_EQ(AdWriteRec(&r, AD_MORE, &blk, &len), 0);
    void *ans = nullptr;
    unsigned alen = 0;
    EXPECT_EQ(AdExecBlk(blk, len, &ans, &alen), 0);
    std::vector<AD_REC> out;
    unsigned char mode = AD_FIRST;
    do {
        // Records are copied out of the answer; a reader error ends the loop and leaves a shorter
        // list, which the callers notice by its size.
        AD_REC *r = nullptr;
        if (AdReadRec(ans, alen, &mode, &r) != 0)
            break;
        if (r != nullptr)
            out.push_back(*r);
    } while (mode == AD_MORE);
    return out;
}

std::string name20(const std::string &n)
{
    // Pads with zeros to 20 characters, the way strgRec fills its fields.
    std::string s = n;
    s.resize(20, '\0');
    return s;
}

// The store is process-wide: every test starts from an empty one.
class AdStrg : public ::testing::Test {
protected:
    void SetUp() override
    {
        AdClearOpcodes();
        ASSERT_EQ(AdDefOpcode(AD_RZL_STRG, AdXStrg), 0);
        // Reads entries of all kinds, starting at index 0. An empty store answers with
        // AD_STRG_NOTFOUND, which the check on rc below leaves out.
        auto all = run({strgRec(AD_STRG_READALL, "", "", 0, 0)});
        std::vector<AD_REC> dels;
        // Adding 30 turns a read-all code into the delete of the same kind, 11 into 41 and 12 into
        // 42. A long text yields three deletes of one name; the later ones find nothing, and their
        // codes are ignored.
        for (auto &r : all)
            if (r.rc == 0)  // a delete of the entry's kind (a long text comes in three pieces)
                dels.push_back(strgRec(r.data[0] + 30, std::string((const char *)r.data + 4, 20)));
        if (!dels.empty())
            run(dels);
        // The sum is zero only if each kind is empty; otherwise the test does not start on
        // leftovers.
        ASSERT_EQ(AdStrgArea()->intUsed + AdStrgArea()->textUsed + AdStrgArea()->ltextUsed, 0);
    }
};

}  // namespace

TEST_F(AdStrg, TextsWrittenReadAndDeleted)
{
    // The records run in order within one block: write creates the entry and then replaces it,
    // while create refuses a name that exists.
    auto r = run({strgRec(AD_STRG_WRITE_C, "G1", "first"), strgRec(AD_STRG_WRITE_C, "G1", "second"),
                  strgRec(AD_STRG_CREATE_C, "G1", "third"), strgRec(AD_STRG_READ_C, "G1"),
                  strgRec(AD_STRG_READ_C, "nope")});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].rc, 0);
    EXPECT_EQ(r[1].rc, 0);
    EXPECT_EQ(r[2].rc, AD_STRG_EXISTS);
    EXPECT_EQ(r[3].rc, 0);
    // The value is 40 bytes padded with zeros: 20 from name20 and 20 more. The 36 bytes behind it,
    // from offset 64, are blanks.
    EXPECT_EQ(std::string((char *)r[3].data + 24, 40), name20("second") + std::string(20, '\0'));
    EXPECT_EQ(std::string((char *)r[3].data + 64, 36), std::string(36, ' '));
    EXPECT_EQ(r[4].rc, AD_STRG_NOTFOUND);
    EXPECT_EQ(AdStrgArea()->textUsed, 1);
    // Read-all: every entry, then one record with 4.
    r = run({strgRec(AD_STRG_WRITE_C, "G2", "x"), strgRec(AD_STRG_READALL_C, "", "", 0, 40)});
    // One reply for the write, two for the entries and the closing one. The entries come in slot
    // order and are numbered from 0.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].data[0], AD_STRG_READALL_C);
    EXPECT_EQ(std::string((char *)r[1].data + 4, 2), "G1");
    EXPECT_EQ(std::string((char *)r[2].data + 4, 2), "G2");
    EXPECT_EQ(r[2].seq, 1);
    EXPECT_EQ(r[3].rc, AD_STRG_NOTFOUND);
    r = run({strgRec(AD_STRG_DEL_C, "G1"), strgRec(AD_STRG_DEL_C, "G1"), strgRec(AD_STRG_READ_C, "G1")});
    EXPECT_EQ(r[0].rc, 0);
    EXPECT_EQ(r[1].rc, AD_STRG_NOTFOUND);
    EXPECT_EQ(r[2].rc, AD_STRG_NOTFOUND);
}

TEST_F(AdStrg, EmptyStoreReadAllGivesOneRecord)
{
    auto r = run({strgRec(AD_STRG_READALL_C, "", "", 0, 40)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rc, AD_STRG_NOTFOUND);
    // Index 200 lies beyond the integer table, which is reported apart from a table that is merely
    // empty.
    r = run({strgRec(AD_STRG_READALL_I, "", "", 200, 10)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rc, AD_STRG_INDEX);
}

TEST_F(AdStrg, InUseCountShrinksPastFreeSlots)
{
    run({strgRec(AD_STRG_WRITE_C, "A", "a"), strgRec(AD_STRG_WRITE_C, "B", "b"), strgRec(AD_STRG_WRITE_C, "C", "c")});
    // The count is the highest slot in use plus one, not the number of entries. Deleting B leaves
    // a hole at slot 1 and the count at 3; deleting C then shrinks it past both free slots to 1.
    EXPECT_EQ(AdStrgArea()->textUsed, 3);
    run({strgRec(AD_STRG_DEL_C, "B")});
    EXPECT_EQ(AdStrgArea()->textUsed, 3);
    run({strgRec(AD_STRG_DEL_C, "C")});
    EXPECT_EQ(AdStrgArea()->textUsed, 1);
    // A new entry takes the first free slot.
    run({strgRec(AD_STRG_WRITE_C, "D", "d")});
    // D fills slot 1, so the count is 2 again.
    EXPECT_EQ(AdStrgArea()->textUsed, 2);
    EXPECT_EQ(std::string(AdStrgArea()->texts[1].name, 1), "D");
}

TEST_F(AdStrg, IntegersRoundTripBigEndian)
{
    void *blk = nullptr;
    unsigned len = 0;
    // The last value is negative and large, so that a lost sign or a wrong byte order would show.
    int values[10] = {1, -2, 3, 4, 5, 6, 7, 8, 9, -2147483647};
    AdtlStartRq(&blk, &len);
    AdtlWriteRqCreateIntg("N1", values, &blk, &len);
    AdtlWriteRqCreateIntg("N1", values, &blk, &len);
    AdtlWriteRqReadIntg("N1", &blk, &len);
    void *ans = nullptr;
    unsigned alen = 0;
    ASSERT_EQ(AdExecBlk(blk, len, &ans, &alen), 0);
    ASSERT_EQ(alen, 36u + 3 * 104);
    // Each request here has exactly one reply, so the answer can be indexed like the requests.
    const AD_REC *r = (const AD_REC *)((const char *)ans + 36);
    EXPECT_EQ(r[0].rc, 0);
    EXPECT_EQ(r[1].rc, AD_STRG_EXISTS);
    EXPECT_EQ(r[2].rc, 0);
    EXPECT_EQ(hex(r[2].data + 24, 8), "00000001fffffffe");
    int back[10];
    const char *name = nullptr;
    int nfl, nl;
    ASSERT_EQ(AdtlStrgRspGetIntg(r[2].data, &name, &nfl, &nl, back), 0);
    EXPECT_EQ(memcmp(back, values, sizeof values), 0);
    // The area keeps integers in the machine's own order; only the records are big-endian.
    EXPECT_EQ(AdStrgArea()->ints[0].values[9], -2147483647);
}

TEST_F(AdStrg, LongTextsInPieces)
{
    std::string text;
    for (int i = 0; i < 200; i++)
        text += (char)('a' + i % 26);
    // For long texts the index byte is the offset of the piece and the length byte its size.
    // Offsets stay below 200 and fit one byte.
    auto put = [&](int off, int len) {
        AD_REC r = strgRec(AD_STRG_WRITE_LC, "L1", text.substr((size_t)off, (size_t)len), off, len);
        return run({r})[0].rc;
    };
    EXPECT_EQ(put(0, 70), 0);
    EXPECT_EQ(put(70, 70), 0);
    EXPECT_EQ(put(140, 60), 0);
    // 150 + 60 is 210, so the piece is refused as a whole and the text stays unchanged.
    EXPECT_EQ(put(150, 60), AD_STRG_NOSPACE);  // beyond the 200 characters
    EXPECT_EQ(std::string(AdStrgArea()->ltexts[0].text, 200), text);
    // A piece longer than a record carries takes only what the record holds.
    EXPECT_EQ(put(100, 90), 0);
    EXPECT_EQ(std::string(AdStrgArea()->ltexts[0].text + 176, 14), std::string(14, ' '));
    run({strgRec(AD_STRG_WRITE_LC, "L1", text.substr(176, 14), 176, 14)});
    EXPECT_EQ(std::string(AdStrgArea()->ltexts[0].text, 200), text);

    auto r = run({strgRec(AD_STRG_READ_LC, "L1")});
    ASSERT_EQ(r.size(), 3u);
    // Offset and length of each piece: 200 characters come back as 70, 70 and 60.
    int want[3][2] = {{0, 70}, {70, 70}, {140, 60}};
    std::string back;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r[i].rc, 0);
        EXPECT_EQ(r[i].seq, i);
        EXPECT_EQ(r[i].data[2], want[i][0]);
        EXPECT_EQ(r[i].data[3], want[i][1]);
        back += std::string((char *)r[i].data + 24, (size_t)r[i].data[3]);
    }
    EXPECT_EQ(back, text);
    EXPECT_EQ(AdStrgArea()->ltextUsed, 1);  // reading leaves the entry
    // A new entry created by a piece is blank outside it.
    run({strgRec(AD_STRG_CREATE_LC, "L2", "xyz", 10, 3)});
    // Offsets 0 to 9 are blank, 10 to 12 hold xyz and 13 is blank again.
    EXPECT_EQ(std::string(AdStrgArea()->ltexts[1].text, 14), std::string(10, ' ') + "xyz ");
    EXPECT_EQ(run({strgRec(AD_STRG_CREATE_LC, "L2", "xyz", 10, 3)})[0].rc, AD_STRG_EXISTS);
}

TEST_F(AdStrg, ReadAllOfEveryKind)
{
    run({strgRec(AD_STRG_WRITE_I, "I1"), strgRec(AD_STRG_WRITE_C, "C1", "c"), strgRec(AD_STRG_WRITE_C, "C2", "d"),
         strgRec(AD_STRG_WRITE_LC, "L1", "long", 0, 4)});
    auto r = run({strgRec(AD_STRG_READALL, "", "", 0, 0)});
    // Successful replies are listed by their code and failed ones by the negative return code, so
    // a closing AD_STRG_NOTFOUND would show as a negative number.
    std::vector<int> kinds;
    for (auto &x : r)
        kinds.push_back(x.rc == 0 ? x.data[0] : -x.rc);
    // integers, texts, the three pieces of the long text; the last piece
    // ends the read.
    EXPECT_EQ(kinds, (std::vector<int>{11, 12, 12, 13, 13, 13}));
    // Long texts stop at the records wanted.
    run({strgRec(AD_STRG_WRITE_LC, "L2", "more", 0, 4)});
    // The length byte is the number of records wanted here: 4 gives the three pieces of L1 and the
    // first of L2. Zero sets no limit, so both texts come whole, in six records.
    r = run({strgRec(AD_STRG_READALL_LC, "", "", 0, 4)});
    EXPECT_EQ(r.size(), 4u);
    r = run({strgRec(AD_STRG_READALL_LC, "", "", 0, 0)});
    EXPECT_EQ(r.size(), 6u);
}

TEST_F(AdStrg, DumpAndUnknownCodes)
{
    run({strgRec(AD_STRG_WRITE_C, "T1", "text one")});
    nitest::TraceFile trc(1);
    // The dump goes to the trace and its reply carries only blanks. An unknown code still gets a
    // reply, so the block itself succeeds.
    auto r = run({strgRec(AD_STRG_DUMP, ""), strgRec(77, "x")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].rc, 0);
    EXPECT_EQ(std::string((char *)r[0].data, AD_DATA_LN), std::string(AD_DATA_LN, ' '));  // no data
    EXPECT_EQ(r[1].rc, AD_STRG_UNKNOWN);
    EXPECT_TRUE(trc.has("-----------  Adm Storage Area  -----------"));
    EXPECT_TRUE(trc.has("   0 T1"));
    // The dump leaves the trace level as it found it.
    EXPECT_EQ(ct_level, 1);
}
