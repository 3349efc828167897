// Administration blocks: the decimal-text numbers of the block header, the
// writer of request blocks, the reader of answer blocks, and the executor
// that runs a request block through the registered opcode functions and
// builds the answer (with the EBCDIC conversion for a foreign partner).
//
// A block's length must be exactly that of its header and the records its
// header counts; anything else is refused before a record is touched.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ad.h"
#include "dptrace.h"
#include "mstrc.h"
#include "nlsui3.h"

#define AD_MOD "adxx.c"

static const char ad_eyecatcher[AD_EYECATCHER_LN] = AD_EYECATCHER;

#define AD_ERR(...) MsTrcErr(AD_MOD, __LINE__, __VA_ARGS__)

// ---- numbers ----

int AdNumToUtf8(int value, char *field, int width)
{
    if (width <= 0)
        return -1;
    memset(field, ' ', (size_t)width);
    char digits[16];
    // INT_MIN is treated as too wide for any field and so refused; the longest other value has 11
    // characters, which fits the buffer.
    int n = value == INT_MIN ? width + 1 : snprintf(digits, sizeof digits, "%d", value);
    if (n > width) {
        field[0] = '*';
        return -1;
    }
    memcpy(field + width - n, digits, (size_t)n);
    return 0;
}

// Skips leading blanks, takes an optional minus sign and stops at the first character that is no
// digit, so 12 followed by blanks or letters reads as 12. A failure returns -1, which a field
// holding -1 also gives, so callers should only expect counts and sizes.
int AdUtf8ToNum(const char *field, int width)
{
    int i = 0;
    while (i < width && field[i] == ' ')
        i++;
    bool neg = false;
    if (i < width && field[i] == '-') {
        neg = true;
        i++;
    }
    long long v = 0;
    int digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '9'; i++, digits++) {
        v = v * 10 + (field[i] - '0');
        // Checked after each digit, so v is at most INT_MAX before the next multiplication and
        // cannot overflow its 64 bits, however long the field is.
        if (v > INT_MAX)
            return -1;
    }
    if (digits == 0)
        return -1;
    return (int)(neg ? -v : v);
}

const char *AdOpcodeText(int opcode)
{
    // Shared by all opcodes without a name of their own: the text returned for one is overwritten
    // by the call for the next.
    static char buf[16];
    switch (opcode) {
    case 0: return "GENERAL";
    case 1: return "PROFILE";
    case 2: return "WPSTAT";
    case 3: return "QUEUE";
    case 4: return "STARTSTOP";
    case 5: return "WPCONF";
    case 6: return "USRLIST";
    case 7: return "WPKILL";
    case 8: return "TIMEINFO";
    case 9: return "TM_RECONNECT";
    case 10: return "ALRT_GET_STATE";
    case 11: return "ALRT_OPERATION";
    case 12: return "ALRT_SET_PARAM";
    case 13: return "DB_RECONNECT";
    case 14: return "ECHO";
    case 15: return "MSGSERVER";
    case 20: return "RZL";
    case 21: return "RZL_STRG";
    case 25: return "EM";
    case 26: return "ES";
    case 31: return "DISPLACE";
    case 40: return "MSBUF";
    case 41: return "ARFC_NOREQ";
    case 42: return "ENQID_INFO";
    case 43: return "DEL_USER";
    case 44: return "SPO_ADM";
    case 45: return "NTAB_SYNC";
    case 46: return "SHARED_PARAMETER";
    default: snprintf(buf, sizeof buf, "%d", opcode); return buf;
    }
}

// ---- records and blocks ----

void AdInitRec(AD_REC *r)
{
    // Clearing executed matters: AdExecBlkConv skips a record that has it set.
    r->opcode = r->seq = r->executed = r->rc = 0;
    memset(r->data, ' ', AD_DATA_LN);
}

static void set_count(AD_BLKHDR *b, int count) { AdNumToUtf8(count, b->recno, AD_NUM_LN); }

// Leaves a complete empty block: a header with a record count of 0 is already valid for a length
// of AD_BLKHDR_LN.
void AdInitBlk(AD_BLKHDR *b)
{
    memcpy(b->eyecatcher, ad_eyecatcher, AD_EYECATCHER_LN);
    b->version = AD_VERSION;
    b->type = AD_REQUEST;
    AdNumToUtf8(AD_REC_LN, b->recsize, AD_NUM_LN);
    set_count(b, 0);
}

// Checks a block header against the block's length: the record count, or -1
// after the trace line of the failed check.
static int check_block(const char *who, const void *block, unsigned length)
{
    // Must come first, since the header fields can be read only when the block is at least as long
    // as a header.
    if (block == nullptr || length < AD_BLKHDR_LN) {
        AD_ERR("%s: header destroyed", who);
        return -1;
    }
    const AD_BLKHDR *b = (const AD_BLKHDR *)block;
    if (memcmp(b->eyecatcher, ad_eyecatcher, AD_EYECATCHER_LN) != 0) {
        AD_ERR("%s: header destroyed", who);
        return -1;
    }
    // Older versions are accepted, only newer ones are refused.
    if (b->version > AD_VERSION) {
        AD_ERR("%s: %d wrong version (%d expected)", who, b->version, AD_VERSION);
        return -1;
    }
    int recsize = AdUtf8ToNum(b->recsize, AD_NUM_LN);
    if (recsize != AD_REC_LN) {
        AD_ERR("%s: %d wrong recsize (%d expected)", who, recsize, AD_REC_LN);
        return -1;
    }
    int count = AdUtf8ToNum(b->recno, AD_NUM_LN);
    // Computed in 64 bits, so a huge count in the header cannot wrap around to match the real
    // length.
    long long want = (long long)AD_BLKHDR_LN + (long long)AD_REC_LN * count;
    if (count < 0 || want != (long long)length) {
        AD_ERR("%s: len %u, header %lld", who, length, (long long)AD_REC_LN * count);
        return -1;
    }
    return count;
}

// The request buffer of the writer (and of the executor for an answer
// handed back), allocated on first use.
static unsigned char *scratch_in = nullptr;
// Records in the writer's current block; the header holds the same number as text, and both are
// updated together.
static unsigned wr_count = 0;
static bool wr_started = false;

static bool alloc_scratch(unsigned char **buf)
{
    if (*buf != nullptr)
        return true;
    *buf = (unsigned char *)malloc(AD_SCRATCH_LN);
    if (*buf == nullptr) {
        AD_ERR("AdExecBlk: malloc %d bytes", AD_SCRATCH_LN);
        return false;
    }
    return true;
}

// Appends a record to the one block under construction. AD_FIRST starts over and drops what was
// there; a null record with AD_FIRST gives an empty block. Returns -3 for a wrong mode or order,
// -4 without memory and -2 when the block is full.
int AdWriteRec(const AD_REC *record, int mode, void **block, unsigned *length)
{
    if (mode != AD_FIRST && mode != AD_MORE) {
        AD_ERR("AdWriteRec: invalid mode %d", mode);
        return -3;
    }
    if (!alloc_scratch(&scratch_in))
        return -4;
    AD_BLKHDR *b = (AD_BLKHDR *)scratch_in;
    if (mode == AD_FIRST) {
        AdInitBlk(b);
        wr_count = 0;
        wr_started = true;
    } else if (!wr_started) {
        AD_ERR("AdWriteRec: no block started");
        return -3;
    }
    if (record != nullptr) {
        if (wr_count >= AD_MAX_RECS) {
            AD_ERR("AdWriteRec: scratch area too small (%d)", AD_SCRATCH_LN);
            return -2;
        }
        memcpy(scratch_in + AD_BLKHDR_LN + wr_count * AD_REC_LN, record, AD_REC_LN);
        wr_count++;
        // The header is brought up to date with each record, so the block can be sent after any
        // call and needs no closing step.
        set_count(b, (int)wr_count);
    }
    if (block != nullptr)
        *block = scratch_in;
    if (length != nullptr)
        *length = AD_BLKHDR_LN + wr_count * AD_REC_LN;
    return 0;
}

// The reader's position: one block at a time.
static const unsigned char *rd_block = nullptr;
static int rd_count = 0;
static int rd_next = 0;

// Hands out the records one by one: three records come with AD_MORE, AD_MORE and AD_LAST. The
// record pointer leads into the caller's block, which must therefore stay in place and unchanged
// until reading is over.
int AdReadRec(const void *block, unsigned length, unsigned char *mode, AD_REC **record)
{
    if (record != nullptr)
        *record = nullptr;
    if (mode == nullptr)
        return -3;
    if (*mode == AD_FIRST) {
        int count = check_block("AdReadRec", block, length);
        if (count < 0) {
            // A failed opening also gives up the block read before, so a following call cannot
            // continue in it by mistake.
            rd_block = nullptr;
            return -3;
        }
        rd_block = (const unsigned char *)block;
        rd_count = count;
        // Later calls must pass the same block; its length was checked at the opening and is not
        // looked at again.
        rd_next = 0;
    } else if (rd_block == nullptr || rd_block != block) {
        AD_ERR("AdReadRec: block not opened");
        return -3;
    }
    // Reached for an empty block or when reading goes on after the last record: the result is 0,
    // but the record stays null, so callers must test it.
    if (rd_next >= rd_count) {
        *mode = AD_LAST;
        return 0;
    }
    if (record != nullptr)
        *record = (AD_REC *)(rd_block + AD_BLKHDR_LN + (size_t)rd_next * AD_REC_LN);
    rd_next++;
    *mode = rd_next < rd_count ? AD_MORE : AD_LAST;
    return 0;
}

// ---- the executing side ----

struct AdFuncRow {
    AD_FUNC fn;
    unsigned counters[2];  // units (below 999999), and how often they restarted
};
static AdFuncRow adfunctable[AD_OPCODES];
static bool ad_defined_once = false;
static bool ad_stat_on = false;
static AD_STAT_FUNC ext_begin = nullptr;
static AD_STAT_FUNC ext_end = nullptr;
static unsigned char *scratch_out = nullptr;

int AdEcho(const unsigned char *request, unsigned char *reply, unsigned char *mode)
{
    memcpy(reply, request, AD_DATA_LN);
    *mode = AD_LAST;
    return 0;
}

// Registers or replaces the function of an opcode and sets its counters to zero. A null function
// is accepted and makes the opcode count as not registered.
int AdDefOpcode(int opcode, AD_FUNC function)
{
    if (opcode < 0 || opcode >= AD_OPCODES) {
        AD_ERR("AdDefOpcode: illegal opcode (%d)", opcode);
        return -1;
    }
    if (!ad_defined_once) {
        ad_defined_once = true;
        // Set before the caller's own entry is stored, so a program that registers its own
        // function for AD_ECHO still wins.
        adfunctable[AD_ECHO].fn = AdEcho;
    }
    adfunctable[opcode].fn = function;
    adfunctable[opcode].counters[0] = adfunctable[opcode].counters[1] = 0;
    return 0;
}

void AdClearOpcodes(void)
{
    MsTrc(2, "clear adfunctable\n");
    memset(adfunctable, 0, sizeof adfunctable);
}

void AdActivateStat(void)
{
    MsTrc(2, "AdActivateStat\n");
    ad_stat_on = true;
}

void AdDeactivateStat(void)
{
    MsTrc(2, "AdDeactivateStat\n");
    ad_stat_on = false;
}

// Hooks that the executor calls with the opcode before and after each request record it runs;
// passing null removes a hook.
int AdRegisterExtStat(AD_STAT_FUNC function, int which)
{
    if (which == 0) {
        ext_begin = function;
        MsTrc(2, "AdRegisterExtStat: register ext stat func for begin\n");
        return 0;
    }
    if (which == 1) {
        ext_end = function;
        MsTrc(2, "AdRegisterExtStat: register ext stat func for end\n");
        return 0;
    }
    return -1;
}

// Action 1 resets the counters and action 2 reads them. The output is zeroed at the start, so it
// is defined on errors too, and an opcode without a function reports zeros whatever the action.
int AdAccessOpcode(int opcode, int action, unsigned counters[2])
{
    if (counters != nullptr)
        counters[0] = counters[1] = 0;
    if (opcode < 0 || opcode >= AD_OPCODES) {
        AD_ERR("AdAccessOpcode: illegal opcode (%d)", opcode);
        return -1;
    }
    AdFuncRow *row = &adfunctable[opcode];
    if (row->fn == nullptr)
        return 0;
    if (action == 1) {
        row->counters[0] = row->counters[1] = 0;
        return 0;
    }
    if (action == 2) {
        if (counters != nullptr) {
            counters[0] = row->counters[0];
            counters[1] = row->counters[1];
        }
        return 0;
    }
    AD_ERR("AdAccessOpcode: illegal action (%d)", action);
    return -1;
}

// Takes the record count from the header without knowing the block's length, so it may be called
// only for a block that has been checked or built here, and only while its header is in the local
// character set.
void AdTraceBlk(const void *block)
{
    if (ct_level < 2 || block == nullptr)
        return;
    const AD_BLKHDR *b = (const AD_BLKHDR *)block;
    const char *type = b->type == AD_REQUEST ? "AD_REQUEST" : b->type == AD_REPLY ? "AD_REPLY  " : "????";
    int count = AdUtf8ToNum(b->recno, AD_NUM_LN);
    DpLock();
    DpTrc(tf, "eyec %.11s   vers %d   type %s   ", b->eyecatcher, b->version, type);
    DpTrc(tf, "rec_size %d   rec_no %d\n", AdUtf8ToNum(b->recsize, AD_NUM_LN), count);
    DpTrc(tf, "R# Op S# Ex Er  |  Data\n");
    DpTrc(tf, "----------------+------\n");
    // Below trace level 3 at most six records are listed. An unreadable count is -1, and the loop
    // then lists nothing.
    int shown = ct_level < 3 && count > 6 ? 6 : count;
    const AD_REC *r = (const AD_REC *)((const unsigned char *)block + AD_BLKHDR_LN);
    for (int i = 0; i < shown; i++)
        DpTrc(tf, "%2d %2d %2d %2d %2d  |  \n", i, r[i].opcode, r[i].seq, r[i].executed, r[i].rc);
    DpUnlock();
}

static void convert_header(void *block, bool fromForeign)
{
    unsigned char *b = (unsigned char *)block;
    // Offsets of the three text fields of the header: eye-catcher, record size and record count.
    // Version and type are binary and must not pass through a character conversion.
    static const int off[3] = {0, 14, 25};
    static const int len[3] = {AD_EYECATCHER_LN, AD_NUM_LN, AD_NUM_LN};
    for (int i = 0; i < 3; i++) {
        if (fromForeign)
            E8nToA7nInPlace(b + off[i], (size_t)len[i]);
        else
            A7nToE8nInPlace(b + off[i], (size_t)len[i]);
    }
}

void AdBlkConvertFromForeign(void *block) { convert_header(block, true); }

void AdBlkConvertToForeign(void *block) { convert_header(block, false); }

void AdRecordConvertToForeign(int opcode, unsigned char *reply)
{
    if (opcode != AD_RZL_STRG) {
        MsTrc(2, "AdRecordConvert: Unknown function code %d\n", opcode);
        MsTrc(2, "AdRecordConvert: direction AD_CONV_TO_CLIENT\n");
        return;
    }
    A7nToE8nInPlace(reply + 4, AD_STRG_NAME_LN);
    // This test has to precede the conversion, which changes the very characters compared. For
    // such a value only its first 9 bytes and the 4 bytes at offset 44 of the reply are converted,
    // and the rest is left untouched.
    if (memcmp(reply + 24, "LG_EYECAT", 9) == 0) {
        A7nToE8nInPlace(reply + 24, 9);
        A7nToE8nInPlace(reply + 44, 4);
    } else {
        A7nToE8nInPlace(reply + 24, AD_STRG_VALUE_LN);
    }
}

// Runs the records of a request block in order and gathers the replies in scratch_out, which the
// next call overwrites. Returns 0, -2 when the replies do not fit, -3 for a bad block or -4
// without memory; on failure the caller's answer stays null and its length 0.
int AdExecBlkConv(void *block, unsigned length, void **answer, unsigned *answerLength, int convert)
{
    if (answer != nullptr)
        *answer = nullptr;
    if (answerLength != nullptr)
        *answerLength = 0;
    if (!alloc_scratch(&scratch_out))
        return -4;
    unsigned char *in = (unsigned char *)block;
    // A caller may hand back the last answer as a request. Its records would be overwritten by the
    // new replies while still being read, so they are moved to the other buffer first.
    if (in == scratch_out) {
        MsTrc(2, "bufin == scratch_out, copy data to scratch_in\n");
        if (!alloc_scratch(&scratch_in))
            return -4;
        if (length > AD_SCRATCH_LN)
            length = AD_SCRATCH_LN;
        memcpy(scratch_in, in, length);
        in = scratch_in;
        // The copy has replaced any block AdWriteRec was building there, so the writer must begin
        // again with AD_FIRST.
        wr_started = false;
    }
    if (in == nullptr || length < AD_BLKHDR_LN) {
        AD_ERR("AdExecBlk: header destroyed");
        return -3;
    }
    // Done in place, so it changes the caller's block, and before the checks, which compare local
    // characters and digits.
    if (convert)
        AdBlkConvertFromForeign(in);
    const AD_BLKHDR *b = (const AD_BLKHDR *)in;
    if (memcmp(b->eyecatcher, ad_eyecatcher, AD_EYECATCHER_LN) != 0) {
        AD_ERR("AdExecBlk: header destroyed");
        return -3;
    }
    if (b->version > AD_VERSION) {
        AD_ERR("AdExecBlk: %d wrong version (%d expected)", b->version, AD_VERSION);
        return -3;
    }
    int recsize = AdUtf8ToNum(b->recsize, AD_NUM_LN);
    if (recsize != AD_REC_LN) {
        AD_ERR("AdExecBlk: %d wrong recsize (%d expected)", recsize, AD_REC_LN);
        return -3;
    }
    int count = AdUtf8ToNum(b->recno, AD_NUM_LN);
    if (count < 0 || (long long)AD_BLKHDR_LN + (long long)AD_REC_LN * count != (long long)length) {
        AD_ERR("AdExecBlk: received len %u, header %lld", length, (long long)AD_REC_LN * count);
        return -3;
    }
    AdTraceBlk(in);

    AD_BLKHDR *ab = (AD_BLKHDR *)scratch_out;
    AdInitBlk(ab);
    unsigned room = AD_SCRATCH_ROOM;
    int replies = 0;
    const AD_REC *req = (const AD_REC *)(in + AD_BLKHDR_LN);
    AD_REC *out = (AD_REC *)(scratch_out + AD_BLKHDR_LN);
    for (int i = 0; i < count; i++) {
        const AD_REC *q = &req[i];
        // Each reply is marked executed, so handing back an answer runs nothing twice. Skipped
        // records get no reply, so the answer can hold fewer records than the request.
        if (q->executed) {
            MsTrc(2, "skip record %d, already executed\n", i);
            continue;
        }
        // Tested before the table is indexed. Such a record gets no reply at all, unlike an opcode
        // within the table that has no function, which is answered with rc 1.
        if (q->opcode >= AD_OPCODES) {
            AD_ERR("AdExecBlk: can't exec opcode %d", q->opcode);
            continue;
        }
        AdFuncRow *row = &adfunctable[q->opcode];
        if (ad_stat_on) {
            // The two counters act as digits to the base 1000000: after 999999 calls the next one
            // sets the units to 0 and adds 1 to the second, so the total is the second times
            // 1000000 plus the first.
            if (row->counters[0] >= 999999) {
                row->counters[0] = 0;
                row->counters[1]++;
            } else {
                row->counters[0]++;
            }
        }
        if (ext_begin != nullptr)
            ext_begin(q->opcode);
        // Each request record starts with AD_FIRST, which is how an opcode function such as
        // AdXStrg knows that it must take in a new request.
        unsigned char mode = AD_FIRST;
        unsigned char seq = 0;
        do {
            // Checked for each reply and not just for each request, because one request can yield
            // many records, three for a single long text.
            if (room < AD_REC_LN) {
                AD_ERR("AdExecBlk: scratch area too small (%d), opcode %d", AD_SCRATCH_LN, q->opcode);
                return -2;
            }
            AD_REC *r = &out[replies];
            // Blanks the data first, so a function that fills only part of its reply does not send
            // leftovers of an earlier answer.
            AdInitRec(r);
            int rc;
            if (row->fn != nullptr) {
                rc = row->fn(q->data, r->data, &mode);
                if (convert)
                    AdRecordConvertToForeign(q->opcode, r->data);
            } else {
                AD_ERR("AdExecBlk: can't exec opcode %d", q->opcode);
                rc = 1;
                mode = AD_LAST;
            }
            r->opcode = q->opcode;
            // Numbers the replies to one request from 0, so the client can put the pieces in
            // order.
            r->seq = seq++;
            r->executed = 1;
            r->rc = (unsigned char)rc;
            replies++;
            room -= AD_REC_LN;
        } while (mode == AD_MORE);
        if (ext_end != nullptr)
            ext_end(q->opcode);
    }
    ab->type = AD_REPLY;
    AdNumToUtf8(AD_REC_LN, ab->recsize, AD_NUM_LN);
    set_count(ab, replies);
    // Must stay ahead of the header conversion below, since the trace reads the record count as
    // local digits.
    AdTraceBlk(scratch_out);
    if (answer != nullptr)
        *answer = scratch_out;
    if (answerLength != nullptr)
        *answerLength = AD_BLKHDR_LN + (unsigned)replies * AD_REC_LN;
    if (convert)
        AdBlkConvertToForeign(scratch_out);
    return 0;
}

int AdExecBlk(void *block, unsigned length, void **answer, unsigned *answerLength)
{
    return AdExecBlkConv(block, length, answer, answerLength, 0);
}
