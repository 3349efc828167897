// Internal-table interface: handle-based functions over the table kernel.
// Lines are fixed-length (ItLeng bytes) and numbered from 1; new lines come
// zero-filled.
#pragma once

#include "abtsv.h"

#include <cstdint>

// New empty table, or 0 when its header cannot be allocated.
ItHandle ItCreate(const char *name, uint16_t leng, uint32_t initLines);
int ItDelete(ItHandle h);
void *ItGetLine(ItHandle h, uint32_t line);
int ItCpyLine(ItHandle h, uint32_t line, void *dest);
int ItPutLine(ItHandle h, uint32_t line, const void *src);
void *ItGupLine(ItHandle h, uint32_t line);
void *ItAppLine(ItHandle h);
void *ItInsLine(ItHandle h, uint32_t line);
int ItDelLine(ItHandle h, uint32_t line);
int ItFree(ItHandle h);
uint32_t ItFill(ItHandle h);
uint32_t ItLeng(ItHandle h);
int ItRegTable(ItHandle h, uintptr_t regWord, uintptr_t userData);
int ItUserData(ItHandle h, uintptr_t *userData);
void ItInit();
void ItExit();
bool ItIsInit();
