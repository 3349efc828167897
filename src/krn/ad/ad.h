// Administration blocks (AD): a 36-byte block header with decimal-text
// numbers followed by 104-byte records, each one request to (or one reply
// of) an administration function named by its opcode; the writer and reader
// of blocks, the executor that runs a request block through registered
// opcode functions, and the storage area served by opcode 21.
//
// Results: 0, -1 bad opcode or action, -2 no room, -3 malformed block, -4 no
// memory. Blocks built or answered here live in process-global buffers until
// the next block of the same kind; one thread at a time.
#ifndef AD_H
#define AD_H

#define AD_EYECATCHER "AD-EYECATCH"  // with its NUL: 12 bytes
#define AD_EYECATCHER_LN 12
#define AD_VERSION 1
#define AD_REQUEST 1
#define AD_REPLY 2
#define AD_NUM_LN 11
#define AD_BLKHDR_LN 36
#define AD_REC_LN 104
#define AD_DATA_LN 100
#define AD_SCRATCH_LN 30924                            // request and answer buffers
#define AD_SCRATCH_ROOM (AD_SCRATCH_LN - AD_BLKHDR_LN - 2 * AD_REC_LN)  // 30680: room for records
#define AD_MAX_RECS (AD_SCRATCH_ROOM / AD_REC_LN)      // 295
#define AD_OPCODES 100

// Modes of AdReadRec and of the opcode functions.
#define AD_FIRST 1
#define AD_MORE 2
#define AD_LAST 3

// Opcodes.
#define AD_GENERAL 0
#define AD_PROFILE 1
#define AD_WPSTAT 2
#define AD_QUEUE 3
#define AD_STARTSTOP 4
#define AD_WPCONF 5
#define AD_USRLIST 6
#define AD_WPKILL 7
#define AD_TIMEINFO 8
#define AD_TM_RECONNECT 9
#define AD_ALRT_GET_STATE 10
#define AD_ALRT_OPERATION 11
#define AD_ALRT_SET_PARAM 12
#define AD_DB_RECONNECT 13
#define AD_ECHO 14
#define AD_MSGSERVER 15
#define AD_RZL 20
#define AD_RZL_STRG 21
#define AD_EM 25
#define AD_ES 26
#define AD_DISPLACE 31
#define AD_MSBUF 40
#define AD_ARFC_NOREQ 41
#define AD_ENQID_INFO 42
#define AD_DEL_USER 43
#define AD_SPO_ADM 44
#define AD_NTAB_SYNC 45
#define AD_SHARED_PARAMETER 46

struct AD_BLKHDR {
    char eyecatcher[AD_EYECATCHER_LN];
    unsigned char version;
    unsigned char type;
    char recsize[AD_NUM_LN];
    char recno[AD_NUM_LN];
};
struct AD_REC {
    unsigned char opcode;
    unsigned char seq;
    unsigned char executed;
    unsigned char rc;
    unsigned char data[AD_DATA_LN];
};
static_assert(sizeof(AD_BLKHDR) == AD_BLKHDR_LN && sizeof(AD_REC) == AD_REC_LN, "AD blocks are wire layouts");

// An opcode function: request data, reply data, mode (in 1 or 2; out 2 for
// one more reply record, 3 when done) -> the reply record's return code.
typedef int (*AD_FUNC)(const unsigned char *request, unsigned char *reply, unsigned char *mode);
// Called with the opcode before (which 0) or after (which 1) a request runs.
typedef void (*AD_STAT_FUNC)(int opcode);

int AdNumToUtf8(int value, char *field, int width);
int AdUtf8ToNum(const char *field, int width);
const char *AdOpcodeText(int opcode);

void AdInitRec(AD_REC *record);
void AdInitBlk(AD_BLKHDR *block);
int AdWriteRec(const AD_REC *record, int mode, void **block, unsigned *length);
int AdReadRec(const void *block, unsigned length, unsigned char *mode, AD_REC **record);

int AdDefOpcode(int opcode, AD_FUNC function);
int AdEcho(const unsigned char *request, unsigned char *reply, unsigned char *mode);
int AdExecBlk(void *block, unsigned length, void **answer, unsigned *answerLength);
int AdExecBlkConv(void *block, unsigned length, void **answer, unsigned *answerLength, int convert);
void AdClearOpcodes(void);
void AdActivateStat(void);
void AdDeactivateStat(void);
int AdRegisterExtStat(AD_STAT_FUNC function, int which);
int AdAccessOpcode(int opcode, int action, unsigned counters[2]);
void AdTraceBlk(const void *block);
void AdBlkConvertFromForeign(void *block);
void AdBlkConvertToForeign(void *block);
void AdRecordConvertToForeign(int opcode, unsigned char *reply);

// ---- storage area (opcode 21) ----
#define AD_STRG_NAME_LN 20
#define AD_STRG_INTS 10
#define AD_STRG_TEXT_LN 40
#define AD_STRG_LTEXT_LN 200
#define AD_STRG_SLOTS 200
#define AD_STRG_VALUE_LN 76  // room after the name in a record

// Storage codes (data byte 0).
#define AD_STRG_READALL 10
#define AD_STRG_READALL_I 11
#define AD_STRG_READALL_C 12
#define AD_STRG_READALL_LC 13
#define AD_STRG_READ_I 21
#define AD_STRG_READ_C 22
#define AD_STRG_READ_LC 23
#define AD_STRG_WRITE_I 31
#define AD_STRG_WRITE_C 32
#define AD_STRG_WRITE_LC 33
#define AD_STRG_DEL_I 41
#define AD_STRG_DEL_C 42
#define AD_STRG_DEL_LC 43
#define AD_STRG_CREATE_I 51
#define AD_STRG_CREATE_C 52
#define AD_STRG_CREATE_LC 53
#define AD_STRG_DUMP 90

// Results.
#define AD_STRG_OK 0
#define AD_STRG_UNKNOWN 1
#define AD_STRG_INDEX 2
#define AD_STRG_NOMEM 3
#define AD_STRG_NOTFOUND 4
#define AD_STRG_EXISTS 5
#define AD_STRG_NOSPACE 8

struct AD_STRG_INT {
    char name[AD_STRG_NAME_LN];
    int values[AD_STRG_INTS];  // host order
};
struct AD_STRG_TEXT {
    char name[AD_STRG_NAME_LN];
    char text[AD_STRG_TEXT_LN];
};
struct AD_STRG_LTEXT {
    char name[AD_STRG_NAME_LN];
    char text[AD_STRG_LTEXT_LN];
};
struct AD_STRG {
    int version;
    int size;  // sizeof(AD_STRG)
    int namelen;
    int intCap, intUsed;
    int textCap, textUsed, textLen;
    int ltextCap, ltextUsed, ltextLen;
    int spare[2];
    AD_STRG_INT *ints;
    AD_STRG_TEXT *texts;
    AD_STRG_LTEXT *ltexts;
};

int AdXStrg(const unsigned char *request, unsigned char *reply, unsigned char *mode);
int DumpStrg(void);
// The store, or null before the first storage request.
AD_STRG *AdStrgArea(void);

#endif
