// Fixed-length, blank-padded character fields (strf*): no terminator,
// padded with blanks on the right. Comparisons answer like strcmp.
#pragma once

#include <cstddef>

int strflen(const char* field, int len);
int strfempty(const char* field, int len);
// Only the field's width is passed; text has no length of its own. Equal contents give 0, so the
// bare result used as a condition is true when they differ.
int strfcmp(const char* field, const char* text, int len);
int strffcmp(const char* f1, int l1, const char* f2, int l2);
int strfeql(const char* field, const char* text, int len);
int strffeql(const char* f1, int l1, const char* f2, int l2);
// The filled field has no terminator, so strlen or a plain "%s" would run past its end; pass the
// width along with it.
void strfcpy(char* field, const char* text, int len);
void strffcpy(char* f1, int l1, const char* f2, int l2);
char* strzcpy(char* out, const char* field, int len);
int strz2cpy(char* out, const char* field, int max);
int strz2cpyR(char* out, const char* field, int max);
char* strfchr(const char* field, int c, int len);
int strfall(const char* field, int c, int len);
int strfallR(const char* field, int c, int len);
void strftr(char* field, int len, const unsigned char* table);
void strfctr(char* dst, const char* src, int len, const unsigned char* table);
// Without a length these depend on a terminating NUL and change the text in place, so neither a
// strf field nor a string literal may be passed.
char* strca_(char* text);
char* strct_(char* text);
char* strtoupper(char* text);
void* MemFindMem(const void* region, size_t len, const void* pattern, size_t plen);
void* UcaFindUca(const void* region, size_t len, const void* pattern, size_t plen);
void* MemFindRevMem(const void* region, size_t len, const void* pattern, size_t plen);
char* UcsFindRevUcs(const char* text, const char* pattern);
