// Thread keys and thread-safe wrappers of a single-threaded build: a key
// holds one value for the whole process.
#pragma once

#include <cstdint>
#include <ctime>

// A key word: THR_INVALID_KEY until the key is created, then the address of
// the word holding the key's value. Wide enough to hold that address.
typedef uintptr_t ThrKey;
const ThrKey THR_INVALID_KEY = (ThrKey)-1;

// Thread error codes (ThrErrToStr gives their texts).
enum {
    THR_ERR_OK = 0,
    THR_ERR_STILL_ALIVE = 1,
    THR_ERR_INVALID_PARAM = 2,
    THR_ERR_EXISTS = 3,
    THR_ERR_INTERNAL = 4,
    THR_ERR_INVALID_ID = 5,
    THR_ERR_INVALID_KEY = 6,
    THR_ERR_NOMEM = 7,
    THR_ERR_NOT_INIT = 8,
    THR_ERR_NOT_LOCKED = 9,
    THR_ERR_NOT_OWNER = 10,
    THR_ERR_NOT_SUPPORTED = 11,
    THR_ERR_OS = 12,
    THR_ERR_DEADLOCK = 13,
    THR_ERR_NO_RESOURCES = 14,
    THR_ERR_TIMEOUT = 15,
};

typedef void (*ThrKeyDestructorFn)(void *);

// 0 created, THR_ERR_EXISTS when it already was, THR_ERR_NOMEM (key stays
// uncreated). The release function is accepted and not used.
int ThrKeyGet(ThrKey *key, ThrKeyDestructorFn release = nullptr);
// Releases the key's word and sets the key back to THR_INVALID_KEY.
int ThrKeyDel(ThrKey *key);
// Stores a value, creating the key when needed: 0 or the creation error.
int ThrKeyVarSet(ThrKey *key, void *value);
// The stored value (creating the key when needed); null when never set.
void *ThrKeyVarGet(ThrKey *key);

char *ThrStrtok(char *text, const char *separators);
char *ThrCtime(const time_t *t);
char *ThrAsctime(const struct tm *tm);
struct tm *ThrLocaltime(const time_t *t, struct tm *out);
struct tm *ThrGmtime(const time_t *t, struct tm *out);
const char *ThrErrToStr(int code);
