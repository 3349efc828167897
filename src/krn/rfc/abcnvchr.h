// Code-page conversion of byte strings between two SAP code pages: built-in
// 256-byte tables where the catalogue has one, table files named after the
// pair in PATH_TO_CODEPAGE otherwise (kept in a small cache).
//
// A pair that cannot be converted is reported to the caller as an error;
// nothing here ends the process.
#ifndef ABCNVCHR_H
#define ABCNVCHR_H

#include <cstddef>

// Results of ab_cnvstr, ab_cnvrfc and ab_rfccnvc.
#define AB_CNV_OK 0
#define AB_CNV_IMPOSSIBLE 1      // no built-in table and no table files
#define AB_CNV_BAD_CODEPAGE 2    // a code page that is not four digits
#define AB_CNV_NO_FILE 3         // the pair's table file cannot be opened
#define AB_CNV_NO_MEMORY 4
#define AB_CNV_TABLE_TOO_LONG 5  // more than 257 values in a table file
#define AB_CNV_BAD_TABLE 6       // a table file that is not a list of hex numbers
#define AB_CNV_PATH_TOO_LONG 7   // PATH_TO_CODEPAGE does not fit the file path
#define AB_CNV_BAD_LENGTH 8

#define CNV_CACHE_ENTRIES 10
#define CNV_TABLE_SIZE 258
#define CNV_PATH_MAX 100
#define CNV_FILE_MAX 65536  // a table file is a few hundred bytes

typedef int (*AB_CNV_FN)(const void *in, int *inLength, const char *from, void *out, int *outLength,
                         const char *to);
extern AB_CNV_FN ab_f_cnvc;
extern int cnvtab_cs_init;

void ab_cnv_init(void);
void ab_cnv_exit(void);
int ab_cnvstr(const void *in, int *inLength, const char *from, void *out, int *outLength, const char *to);
void ab_toebcdic(void *buffer, int length);
int ab_rfccnvc(void *buffer, unsigned short length, const char *from, const char *to);
int ab_cnvrfc(const void *in, int *inLength, const char *from, void *out, int *outLength, const char *to);

// Reads the values of a table file's text into table (CNV_TABLE_SIZE bytes;
// entries not given keep their position); *count gets the number of values.
int ld_cnvtext(const char *text, size_t length, unsigned char *table, int *count);

#endif
