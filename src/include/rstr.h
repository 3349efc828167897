// Runtime-trace layer of a single-threaded client library: plain I/O
// wrappers, a hex dump, locale and sleep helpers, and trace writers and
// switches that do nothing (tracing is always off).
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// The signed result leaves room for a negative failure value beside the byte count, so test it
// before storing it in a size_t.
ssize_t rstrwriteR(int fd, const void* buf, size_t n);
ssize_t rstrwriteU(int fd, const void* buf, size_t n);
ssize_t rstrreadR(int fd, void* buf, size_t n);
ssize_t rstrreadU(int fd, void* buf, size_t n);
// As with fread, the count and the result are in items, not bytes: a full read of 10 items of 4
// bytes gives 10. The result is unsigned, so a failure shows as a short count, not as a negative
// value.
size_t rstrfreadR(void* buf, size_t size, size_t n, FILE* f);
size_t rstrfreadU(void* buf, size_t size, size_t n, FILE* f);
size_t rstrfwriteR(const void* buf, size_t size, size_t n, FILE* f);
size_t rstrfwriteU(const void* buf, size_t size, size_t n, FILE* f);
int rstrptc(FILE* f, int c);
int rstrpteol(FILE* f, int flush);
int rstrpts(FILE* f, const char* text);

enum { RSTR_DUMP_OFFSET = 8 }; // rstrdump flag: print offsets
// The length is passed separately because data may hold zero bytes; nothing in it ends the dump
// early.
int rstrdump(FILE* f, const void* data, size_t n, const char* first, const char* next, unsigned long offset,
             int flags);
char* rstr_setlocale(int category, const char* locale);
unsigned rstr_sleep(unsigned seconds);
const char* ModulnameFromWhatstring(const char* what);

// Empty trace writers.
void rstrascsa(...);
// The bare (...) accepts any argument list, so the compiler checks neither the number nor the
// types of arguments. They are still evaluated at the call, so side effects and costly expressions
// there take place although the writer is empty.
void rstrmanage(...);
void rstrf_flush(...);
void rstrfn_flush_next(...);
void rstrclose(...);
void rstrwmem(...);
void rstrw2mem(...);
void rstrwusr(...);
void rstrw2usrR(...);
void rstrw2usrU(...);
void rstrwausrR(...);
void rstrwausrU(...);
void rstrw1db(...);
void rstrw2db(...);
void rstrw3db(...);
void rstrw4db(...);
void rstrw5db(...);
void rstrw6db(...);
void rstrw7db(...);
void rstrw8db(...);
void rstrwtbl(...);
void rstrw1th(...);
void rstrw2th(...);
void rstrw3th(...);
void rstrw4th(...);
void rstrw5th(...);
void rstrwefb__enter_function_block(...);
void rstrwlfb__leave_function_block(...);
void rstrwem_enter_module(...);
void rstrwlm_leave_module(...);
void rstrwef_enter_form(...);
void rstrwlf_leave_form(...);
void rstrwed_enter_dialog(...);
void rstrwld_leave_dialog(...);
void rstrwso_start_open(...);
void rstrwfo_finish_open(...);
void rstrwsc_start_close(...);
void rstrwfc_finish_close(...);
void rstrwsa_start_action(...);
void rstrwfa_finish_action(...);
void rstrwabend(...);
void rstrwaut(...);

// Trace switches: 0, tracing off.
int rstrcmem(...);
// Since the answer is 0, a block guarded by one of these switches is skipped, including whatever
// it does besides tracing.
int rstrcusr(...);
int rstrcausr(...);
int rstrcdb(...);
int rstrctbl(...);
int rstrcth(...);
int rstrcmc(...);
int rstramc(...);
int rstrdmc(...);
int rstrcio(...);
int rstrcabend(...);
int rstrcaut(...);
