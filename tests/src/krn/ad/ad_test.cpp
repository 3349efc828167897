// Administration blocks: the decimal-text numbers, request blocks and their
// records against the fake's struct encoders, the reader's and the
// executor's refusal of malformed blocks, and the executor with its opcode
// table, counters, hooks and EBCDIC conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ad.h"
#include "src/krn/ms/mstest.h"

using mstest::build;
using mstest::build1;
using mstest::hex;

TEST(AdNum, DecimalFields)
{
    // A number is right-aligned in its field and padded with blanks: 104 in width 11 gives eight
    // blanks and three digits. One that does not fit gives -1 and a star in the first byte, as
    // -100 does in width 3. The smallest 32-bit integer is refused even in width 11, where its
    // eleven characters would have room.
    struct {
        int value;
        int width;
        const char *field;
        int rc;
    } rows[] = {{104, 11, "        104", 0},   {-5, 2, "-5", 0},     {123, 2, "*", -1},
                {0, 3, "  0", 0},             {-100, 4, "-100", 0}, {-100, 3, "*", -1},
                {2147483647, 10, "2147483647", 0}, {(int)0x80000000, 11, "*", -1}};
    for (auto &r : rows) {
        char f[16];
        // The fill of x shows up any byte of the field that the call leaves unwritten, since the
        // comparison covers the full width.
        memset(f, 'x', sizeof f);
        EXPECT_EQ(AdNumToUtf8(r.value, f, r.width), r.rc) << r.value;
        if (r.rc == 0)
            EXPECT_EQ(std::string(f, r.width), r.field) << r.value;
        else
            EXPECT_EQ(f[0], '*') << r.value;
    }
    // The way back skips leading blanks and stops at the first character that is not a digit, so
    // "12 34" gives 12. A field without digits and a value beyond 32 bits both give -1, which a
    // caller cannot tell from a real -1.
    struct {
        const char *field;
        int value;
    } back[] = {{"        104", 104}, {"   ", -1}, {"  -7x", -7}, {"12 34", 12}, {"-", -1},
                {"99999999999", -1}, {"  2147483647", 2147483647}};
    for (auto &b : back)
        EXPECT_EQ(AdUtf8ToNum(b.field, (int)strlen(b.field)), b.value) << b.field;
    // An opcode with a name gives the name, one without gives its number as text.
    EXPECT_STREQ(AdOpcodeText(21), "RZL_STRG");
    EXPECT_STREQ(AdOpcodeText(99), "99");
}

TEST(AdBlock, WrittenBlocksMatchTheTables)
{
    AD_REC a, b;
    AdInitRec(&a);
    AdInitRec(&b);
    // A fresh record is four zero bytes (opcode, sequence, executed flag, return code) and 100
    // blanks, 104 bytes in all.
    EXPECT_EQ(hex(&a, sizeof a), "00000000" + hex(std::string(100, ' ')));
    a.opcode = 21;
    memcpy(a.data, "\x0c\x14\x00\x28", 4);
    b.opcode = 14;
    b.rc = 3;
    void *blk = nullptr;
    unsigned len = 0;
    // AD_FIRST with a null record opens a block that is only the 36-byte header with a count of 0.
    ASSERT_EQ(AdWriteRec(nullptr, AD_FIRST, &blk, &len), 0);
    auto want = build({"adblk 1 0", "adrec 21 0 0 0 0c140028", "adrec 14 0 0 3 -"});
    EXPECT_EQ(hex(blk, len), want[0]);
    // AD_FIRST starts over, so the empty block written before leaves nothing behind; AD_MORE then
    // appends and raises the count in the header to 2.
    ASSERT_EQ(AdWriteRec(&a, AD_FIRST, &blk, &len), 0);
    ASSERT_EQ(AdWriteRec(&b, AD_MORE, &blk, &len), 0);
    EXPECT_EQ(len, 36u + 2 * 104);
    EXPECT_EQ(hex(blk, len), build({"adblk 1 2 " + want[1] + " " + want[2]})[0]);
}

TEST(AdBlock, AtMost295Records)
{
    AD_REC r;
    AdInitRec(&r);
    void *blk = nullptr;
    unsigned len = 0;
    ASSERT_EQ(AdWriteRec(&r, AD_FIRST, &blk, &len), 0);
    // The count starts at 1 because the AD_FIRST call has already written a record. With 295
    // records the block is 36 + 295 * 104 = 30716 bytes long.
    for (int i = 1; i < 295; i++)
        ASSERT_EQ(AdWriteRec(&r, AD_MORE, &blk, &len), 0);
    EXPECT_EQ(len, 36u + 295 * 104);
    // The 296th record is refused with -2 and the header still counts 295. The count is the
    // 11-character field at offset 25, which ends the header at byte 36.
    EXPECT_EQ(AdWriteRec(&r, AD_MORE, &blk, &len), -2);
    EXPECT_EQ(AdUtf8ToNum((const char *)blk + 25, 11), 295);
    // A mode that is neither AD_FIRST nor AD_MORE is an error of its own, -3, even though the
    // block is full.
    EXPECT_EQ(AdWriteRec(&r, 7, &blk, &len), -3);
}

namespace {

// Reads a whole block: the records handed out, or the reader's code.
int readAll(const std::string &blk, std::vector<AD_REC> *recs, std::vector<int> *modes = nullptr)
{
    // The mode goes both ways: AD_FIRST opens the block, and each call sets it to AD_MORE while
    // records remain or to AD_LAST with the final one.
    unsigned char mode = AD_FIRST;
    do {
        AD_REC *r = nullptr;
        int rc = AdReadRec(blk.data(), (unsigned)blk.size(), &mode, &r);
        if (rc != 0)
            return rc;
        // A block without records succeeds with a null pointer, so the pointer is tested before
        // the record is copied.
        if (r != nullptr)
            recs->push_back(*r);
        if (modes != nullptr)
            modes->push_back(mode);
    } while (mode == AD_MORE);
    return 0;
}

}  // namespace

TEST(AdBlock, ReaderHandsOutRecordsInOrder)
{
    auto r = build({"adrec 21 0 1 0 0c", "adrec 21 1 1 4 0c"});
    std::vector<AD_REC> recs;
    std::vector<int> modes;
    ASSERT_EQ(readAll(build1("adblk 2 2 " + r[0] + " " + r[1]), &recs, &modes), 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].rc, 4);
    // The modes are those found after each call: the first record of two leaves AD_MORE, the
    // second AD_LAST.
    EXPECT_EQ(modes, (std::vector<int>{AD_MORE, AD_LAST}));
    recs.clear();
    modes.clear();
    ASSERT_EQ(readAll(build1("adblk 2 1 " + r[0]), &recs, &modes), 0);
    EXPECT_EQ(modes, std::vector<int>{AD_LAST});  // one record: the last at once
    recs.clear();
    modes.clear();
    ASSERT_EQ(readAll(build1("adblk 2 0"), &recs, &modes), 0);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(modes, std::vector<int>{AD_LAST});
}

// Blocks that neither the reader nor the executor accepts.
TEST(AdBlock, MalformedBlocksAreRefused)
{
    // Nine headers and, as the tenth entry, the one record put behind them. The fields are
    // eye-catcher, version, type, record size and count. The count 99999999999 just fills its 11
    // characters but exceeds 32 bits, so it reads as -1 like a field without digits.
    auto hdr = build({"adhdr - 1 1 104 2", "adhdr - 1 1 104 -1", "adhdr - 2 1 104 1", "adhdr - 1 1 100 1",
                      "adhdr AD-EYECATCX 1 1 104 1", "adhdr - 1 1 104 x", "adhdr - 0 1 104 1",
                      "adhdr - 1 1 104 99999999999", "adhdr - 1 1 104 1", "adrec 14 0 0 0 41"});
    std::string rec = mstest::unhex(hdr[9]);
    struct {
        std::string block;
        int rc;
        const char *what;
    } rows[] = {
        {mstest::unhex(hdr[0]) + rec, -3, "count 2, one record"},
        {mstest::unhex(hdr[1]) + rec, -3, "count -1"},
        {mstest::unhex(hdr[1]), -3, "count -1 without records"},
        {mstest::unhex(hdr[2]) + rec, -3, "version 2"},
        {mstest::unhex(hdr[3]) + rec, -3, "record size 100"},
        {mstest::unhex(hdr[4]) + rec, -3, "eye-catcher"},
        {mstest::unhex(hdr[5]) + rec, -3, "count without digits"},
        {mstest::unhex(hdr[7]) + rec, -3, "count beyond 32 bits"},
        {mstest::unhex(hdr[0]).substr(0, 35), -3, "shorter than a header"},
        {mstest::unhex(hdr[6]) + rec, 0, "version 0 is read"},
    };
    AdDefOpcode(AD_ECHO, AdEcho);
    // Reader and executor must agree on each row, so both are held to the same return code.
    for (auto &r : rows) {
        std::vector<AD_REC> recs;
        EXPECT_EQ(readAll(r.block, &recs), r.rc) << r.what;
        // The executor takes a writable block, so it works on a copy and the row stays as it was
        // built.
        std::string copy = r.block;
        void *ans = nullptr;
        unsigned alen = 0;
        EXPECT_EQ(AdExecBlk(&copy[0], (unsigned)copy.size(), &ans, &alen), r.rc) << r.what;
    }
    // A record in mode 2 of another block than the one opened is refused.
    std::string one = mstest::unhex(hdr[8]) + rec;
    // Both blocks hold the same bytes, so only their address tells them apart: the reader
    // remembers which block AD_FIRST opened.
    std::string other = one;
    unsigned char mode = AD_FIRST;
    AD_REC *r = nullptr;
    ASSERT_EQ(AdReadRec(one.data(), (unsigned)one.size(), &mode, &r), 0);
    // Reading the only record has left AD_LAST, so the mode is set back to ask for a further one.
    mode = AD_MORE;
    EXPECT_EQ(AdReadRec(other.data(), (unsigned)other.size(), &mode, &r), -3);
    EXPECT_EQ(r, nullptr);
}

namespace {

// Answers one request with three replies, returning 11, 12 and 13. The executor calls it again as
// long as it leaves AD_MORE in the mode, so the counter has to be static and is reset when a new
// request comes with AD_FIRST.
int twice(const unsigned char *req, unsigned char *reply, unsigned char *mode)
{
    static int calls = 0;
    if (*mode == AD_FIRST)
        calls = 0;
    calls++;
    reply[0] = (unsigned char)calls;
    reply[1] = req[0];
    *mode = calls < 3 ? AD_MORE : AD_LAST;
    return 10 + calls;
}

// Never reports its last reply, so that the answer block fills up.
int forever(const unsigned char *, unsigned char *, unsigned char *mode)
{
    *mode = AD_MORE;
    return 0;
}

std::vector<int> begins, ends;
void onBegin(int op) { begins.push_back(op); }
void onEnd(int op) { ends.push_back(op); }

// A request record built here: the writer and the record layout are
// checked against the encoder above.
std::string recHex(int opcode, int exec, const std::string &data = "")
{
    AD_REC r;
    AdInitRec(&r);
    r.opcode = (unsigned char)opcode;
    r.executed = (unsigned char)exec;
    // Bytes behind the data stay blank, and sequence and return code stay 0, as AdInitRec left
    // them.
    memcpy(r.data, data.data(), data.size());
    // The result is the record's 104 raw bytes, not hex digits.
    return std::string((const char *)&r, sizeof r);
}

// Runs the records as one block and returns copies of the answer's records. Without an rc pointer
// the run is expected to succeed; with one the caller judges the code, and a failed run gives an
// empty list.
std::vector<AD_REC> exec(const std::vector<std::string> &records, int convert = 0, int *rc = nullptr,
                         std::string *answer = nullptr)
{
    char hdr[AD_BLKHDR_LN];
    AdInitBlk((AD_BLKHDR *)hdr);
    // AdInitBlk leaves the count to be filled in; it must match the records appended below, or the
    // block is refused with -3.
    AdNumToUtf8((int)records.size(), hdr + 25, AD_NUM_LN);
    std::string blk(hdr, sizeof hdr);
    for (auto &r : records)
        blk += r;
    void *ans = nullptr;
    unsigned alen = 0;
    int r = AdExecBlkConv(&blk[0], (unsigned)blk.size(), &ans, &alen, convert);
    if (rc != nullptr)
        *rc = r;
    else
        EXPECT_EQ(r, 0);
    std::vector<AD_REC> out;
    if (r != 0)
        return out;
    if (answer != nullptr)
        *answer = std::string((const char *)ans, alen);
    // A converted answer has its header in EBCDIC, which the reader below does not take, so no
    // records are returned.
    if (convert)
        return out;
    std::string a((const char *)ans, alen);
    EXPECT_EQ(readAll(a, &out), 0);
    // Byte 13 of the header is the block type.
    EXPECT_EQ(((const unsigned char *)ans)[13], AD_REPLY);
    return out;
}

}  // namespace

TEST(AdExec, RecordsOfTheAnswer)
{
    AdClearOpcodes();
    ASSERT_EQ(AdDefOpcode(30, twice), 0);
    // Opcode 100 lies outside the function table and cannot be defined.
    EXPECT_EQ(AdDefOpcode(100, twice), -1);
    AdDefOpcode(AD_ECHO, AdEcho);
    auto recs = exec({recHex(AD_ECHO, 0, "echo me"), recHex(30, 1), recHex(30, 0, "\x07"), recHex(31, 0)});
    // echo; the executed record skipped; three replies of one request; an
    // opcode without a function answers once with 1.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].opcode, AD_ECHO);
    EXPECT_EQ(std::string((char *)recs[0].data, 7), "echo me");
    // The executor numbers the replies 0 to 2 and marks them executed. The function counts from 1,
    // so reply i carries code 11 + i and first byte 1 + i; the second byte is the request's 7.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(recs[1 + i].opcode, 30);
        EXPECT_EQ(recs[1 + i].seq, i);
        EXPECT_EQ(recs[1 + i].executed, 1);
        EXPECT_EQ(recs[1 + i].rc, 11 + i);
        EXPECT_EQ(recs[1 + i].data[0], 1 + i);
        EXPECT_EQ(recs[1 + i].data[1], 7);
    }
    EXPECT_EQ(recs[4].opcode, 31);
    EXPECT_EQ(recs[4].rc, 1);
}

TEST(AdExec, TraceOfABlock)
{
    AdClearOpcodes();
    AdDefOpcode(AD_ECHO, AdEcho);
    nitest::TraceFile trc(2);
    std::vector<std::string> recs(8, recHex(AD_ECHO, 0));
    exec(recs);
    EXPECT_TRUE(trc.has("eyec AD-EYECATCH   vers 1   type AD_REQUEST   rec_size 104   rec_no 8"));
    EXPECT_TRUE(trc.has("type AD_REPLY     rec_size 104   rec_no 8"));
    // One heading for the request block and one for the answer.
    EXPECT_EQ(trc.count("R# Op S# Ex Er  |  Data"), 2);
    EXPECT_EQ(trc.count("|  \n"), 12);  // six records of each block below level 3
}

TEST(AdExec, OpcodesBeyondTheTableAndFullAnswers)
{
    AdClearOpcodes();
    // An opcode outside the table gives no reply at all and the block still succeeds, unlike
    // opcode 31 above, which is inside it and answers with 1.
    auto recs = exec({recHex(150, 0)});
    EXPECT_TRUE(recs.empty());
    AdDefOpcode(40, forever);
    int rc = 0;
    // The endless replies run into the limit of the answer block, and the writer's -2 for a full
    // block comes out of the executor.
    exec({recHex(40, 0)}, 0, &rc);
    EXPECT_EQ(rc, -2);
}

TEST(AdExec, CountersAndHooks)
{
    AdClearOpcodes();
    AdDefOpcode(AD_ECHO, AdEcho);
    // The nines prove that the counters are cleared even when the call fails.
    unsigned c[2] = {9, 9};
    EXPECT_EQ(AdAccessOpcode(120, 2, c), -1);
    EXPECT_EQ(c[0], 0u);
    EXPECT_EQ(AdAccessOpcode(AD_ECHO, 5, c), -1);
    AdActivateStat();
    begins.clear();
    ends.clear();
    // Kind 0 is called before an opcode's function and kind 1 after it; other kinds are refused.
    EXPECT_EQ(AdRegisterExtStat(onBegin, 0), 0);
    EXPECT_EQ(AdRegisterExtStat(onEnd, 1), 0);
    EXPECT_EQ(AdRegisterExtStat(onEnd, 2), -1);
    // Two records run and the third is already executed, so it reaches neither the counter nor the
    // hooks.
    exec({recHex(AD_ECHO, 0), recHex(AD_ECHO, 0), recHex(AD_ECHO, 1)});
    EXPECT_EQ(AdAccessOpcode(AD_ECHO, 2, c), 0);
    EXPECT_EQ(c[0], 2u);
    EXPECT_EQ(c[1], 0u);
    EXPECT_EQ(begins, (std::vector<int>{AD_ECHO, AD_ECHO}));
    EXPECT_EQ(ends, begins);
    // Access 1 resets the counters and access 2 reads them.
    EXPECT_EQ(AdAccessOpcode(AD_ECHO, 1, c), 0);
    EXPECT_EQ(AdAccessOpcode(AD_ECHO, 2, c), 0);
    EXPECT_EQ(c[0], 0u);
    AdDeactivateStat();
    AdRegisterExtStat(nullptr, 0);
    AdRegisterExtStat(nullptr, 1);
    // With statistics off and the hooks taken out, a run changes neither the counter nor the
    // vectors.
    exec({recHex(AD_ECHO, 0)});
    EXPECT_EQ(AdAccessOpcode(AD_ECHO, 2, c), 0);
    EXPECT_EQ(c[0], 0u);
    EXPECT_EQ(begins.size(), 2u);
}

TEST(AdExec, AnswerHandedBack)
{
    AdClearOpcodes();
    AdDefOpcode(AD_ECHO, AdEcho);
    std::string blk = build1("adblk 1 1") + recHex(AD_ECHO, 0, "A");
    void *ans = nullptr;
    unsigned alen = 0;
    ASSERT_EQ(AdExecBlk(&blk[0], (unsigned)blk.size(), &ans, &alen), 0);
    // The answer's records are executed: run again, it answers nothing.
    void *again = nullptr;
    unsigned alen2 = 0;
    ASSERT_EQ(AdExecBlk(ans, alen, &again, &alen2), 0);
    // Only the header is left. A block of type AD_REPLY is accepted as input; its executed record
    // is what keeps it from running twice.
    EXPECT_EQ(alen2, 36u);
}

TEST(AdExec, EbcdicPartner)
{
    AdClearOpcodes();
    AdDefOpcode(AD_ECHO, AdEcho);
    // The header's text fields come in EBCDIC and the answer's go out so.
    std::string ascii = build1("adblk 1 1");
    std::string cp = mstest::unhex(mstest::cp500(ascii.substr(0, 12).substr(0, 11)));
    std::string blk = ascii;
    blk.replace(0, 11, cp);
    // The 22 bytes from offset 14 are two number fields of 11, record size and count. Bytes 11 to
    // 13 are binary, among them the type, and are not converted in either direction.
    std::string nums = mstest::unhex(mstest::cp500(ascii.substr(14, 22)));
    blk.replace(14, 22, nums);
    blk += recHex(AD_ECHO, 0, "A");
    std::string copy = blk;
    void *ans = nullptr;
    unsigned alen = 0;
    ASSERT_EQ(AdExecBlkConv(&copy[0], (unsigned)copy.size(), &ans, &alen, 1), 0);
    std::string a((const char *)ans, alen);
    EXPECT_EQ(hex(a.substr(0, 11)), mstest::cp500("AD-EYECATCH"));
    EXPECT_EQ(hex(a.substr(25, 11)), mstest::cp500("          1"));
    EXPECT_EQ(a[13], AD_REPLY);
}
