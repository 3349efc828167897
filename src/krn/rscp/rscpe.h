// RSCP error record: the process-wide record of the character-conversion
// functions that can fail in more than one way, printed as a framed box.
#ifndef RSCPE_H
#define RSCPE_H

#include <cstdint>
#include <cstdio>

// Declares single-bit error codes, a record of five levels and the functions that fill, clear and
// print it. Because each code is one bit, several can be joined into the acceptMask given to
// rscpe__error. Both printers take the record as const; one writes to a stream, the other hands
// its output to an RSCPE_WRITER.
#define RSCPEINTERN 1
#define RSCPEIO 8
#define RSCPEINVAL 16
#define RSCPETOOLONG 32
#define RSCPECALL 64
#define RSCPENOOBJ 128
#define RSCPEBUSY 256
#define RSCPEUNIQ 512
#define RSCPENOCONV 2048
#define RSCPEBADO 4096
#define RSCPEODATA 8192
#define RSCPEROLLBACK 16384
// Sets every bit, so the mask covers each code above; rscpu.cpp passes it for its UTF-7 errors.
#define RSCPE_ALL_BITS (~0)

#define RSCPE_LEVELS 5

struct RSCPE_LEVEL {
    char source;        // 'C', 'E', 'P', 'T', 'N', 'S', 'Q', 'F' or blank
    int32_t code;
    char module[8];
    int32_t number;
    int32_t line;
    char msgArea[20];
    char msgNo[3];
    char tsl01[3];
    char p3[64];
    // The length is kept beside the array; 64, a full p3, fits an unsigned char.
    unsigned char p3Length;
    char p4[64];
    unsigned char p4Length;
    char text[68];
    char end;           // always 0
};

struct RSCPE_RECORD {
    int16_t count;
    RSCPE_LEVEL level[RSCPE_LEVELS];
    int32_t osError;
    char reserved1[12];
    int32_t rtabError;
    int32_t rsqlError;
    int32_t ntabError;
    int32_t dbCode;
    char dbText[68];
    char reserved2[2];
    char table[5];
    char dbKey[30];
    char fsText[72];
};

typedef void (*RSCPE_WRITER)(const char *line, int length);

extern int rscpe_rstr_to_stderr;

int rscpe__error(int code, int acceptMask, const char *whatString, int number, int line,
                 const char *text, const char *tsl, const char *p3, int p3Length,
                 const char *p4, int p4Length);
void rscpeas__append_source(void);
void rscpeff__err_from_filesystem(int osError, const char *text, int length);
RSCPE_RECORD *rscple_last_error(void);
void rscpce_clear_error(void);
void rscpcei_clear_error_info(RSCPE_RECORD *record);
void rscpcse__clear_sub_error(RSCPE_RECORD *record, int level);
void rscpep1_err_print1(const RSCPE_RECORD *record, FILE *stream);
void rscpep2_err_print2(const RSCPE_RECORD *record, RSCPE_WRITER writer);
int rscpr2s__returncode_to_string(long code, const char **text, int *length);

#endif
