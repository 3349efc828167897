// Thread keys of a single-threaded build: each key owns one word that all
// callers share.
#include "sapthr.h"

#include <cstdlib>
#include <cstring>

// A zero key word (a static that nobody initialised) counts as uncreated
// too; treating it as an address would dereference null.
static bool thr_key_created(const ThrKey *key)
{
    return *key != THR_INVALID_KEY && *key != 0;
}

int ThrKeyGet(ThrKey *key, ThrKeyDestructorFn)
{
    if (key == nullptr)
        return THR_ERR_INVALID_PARAM;
    // Refusing a created key keeps its word, and the value in it, from being lost.
    if (thr_key_created(key))
        return THR_ERR_EXISTS;
    // The word starts out as null, which is what ThrKeyVarGet returns for a key that was never
    // set.
    void **word = (void **)calloc(1, sizeof(void *));
    if (word == nullptr)
        return THR_ERR_NOMEM;
    *key = (ThrKey)word;
    return THR_ERR_OK;
}

// Null and uncreated keys count as deleted, so a second call does nothing. Only the word is freed;
// the value stored in it is left alone.
int ThrKeyDel(ThrKey *key)
{
    if (key == nullptr || !thr_key_created(key))
        return THR_ERR_OK;
    free((void *)*key);
    *key = THR_INVALID_KEY;
    return THR_ERR_OK;
}

int ThrKeyVarSet(ThrKey *key, void *value)
{
    if (key == nullptr)
        return THR_ERR_INVALID_PARAM;
    if (!thr_key_created(key)) {
        int rc = ThrKeyGet(key);
        if (rc != THR_ERR_OK)
            return rc;
    }
    *(void **)*key = value;
    return THR_ERR_OK;
}

// Null can mean a null key, a failed allocation or a value never set; the result does not tell
// which.
void *ThrKeyVarGet(ThrKey *key)
{
    if (key == nullptr)
        return nullptr;
    if (!thr_key_created(key) && ThrKeyGet(key) != THR_ERR_OK)
        return nullptr;
    return *(void **)*key;
}

// strtok keeps its position inside the C library, so two texts cannot be split in turns.
char *ThrStrtok(char *text, const char *separators) { return strtok(text, separators); }
char *ThrCtime(const time_t *t) { return ctime(t); }
char *ThrAsctime(const struct tm *tm) { return asctime(tm); }

// localtime fills storage of the C library that later time calls may overwrite, so the result is
// copied to the caller's out. A failed conversion or a null out gives null.
struct tm *ThrLocaltime(const time_t *t, struct tm *out)
{
    struct tm *r = localtime(t);
    if (r == nullptr || out == nullptr)
        return nullptr;
    *out = *r;
    return out;
}

struct tm *ThrGmtime(const time_t *t, struct tm *out)
{
    struct tm *r = gmtime(t);
    if (r == nullptr || out == nullptr)
        return nullptr;
    *out = *r;
    return out;
}

const char *ThrErrToStr(int code)
{
    // Indexed by error code, so the order must follow the THR_ERR_ values, from 0 for success to
    // 15 for the timeout.
    static const char *const texts[] = {
        "Operation completed successfully.",
        "Thread still alive.",
        "Invalid parameter passed.",
        "Attempt was made to initialize an item which already exists.",
        "Thread library internal error.",
        "Thread ID is invalid.",
        "Thread specific data key is invalid.",
        "Error occurred while attempting to allocate memory.",
        "Thread library not yet initialized.",
        "Attempt was made to unlock a critical section which is not currently locked.",
        "Attempt was made to unlock a critical section owned by another thread.",
        "Threads not supported on this platform.",
        "Operating system error occurred.",
        "Operation would cause the calling thread to deadlock.",
        "Operation failed due to lack of resources.",
        "Operation timed out.",
    };
    if (code < 0 || code >= (int)(sizeof(texts) / sizeof(texts[0])))
        return "Error code not defined by the thread library.";
    return texts[code];
}
