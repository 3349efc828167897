// Memory and text tools: trimmed lengths of blank-padded fields, searches
// from either end, complemented copies, spans and printable dumps.
#pragma once

#include <cstddef>

size_t ab_csize(const char* field, size_t len);
char* ab_strrstr(const char* text, const char* pattern);
void* ab_memmem(const void* region, size_t len, const void* pattern, size_t plen);
void* ab_memrmem(const void* region, size_t len, const void* pattern, size_t plen);
size_t ab_memccmp(const void* a, const void* b, size_t len);
size_t ab_MemCmpPos(const void* a, const void* b, size_t len);
size_t ab_MemSpn(const void* region, size_t len, int byte);
size_t ab_StrSpn(const void* region, size_t len, int byte);
void* ab_xmemcpy(void* dst, const void* src, size_t len);
char* ab_dumpreg(char* out, size_t size, const void* data, size_t len);
char* raw_dumpreg(char* out, size_t size, const void* data, size_t len);
