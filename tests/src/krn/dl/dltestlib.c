/* A library for the loader tests: an interface entry that hands out a
 * pointer to its own counter of calls, and one that hands out nothing. */
#define EXPORT __attribute__((visibility("default")))

static int calls;

EXPORT void *dl_test_entry(void)
{
    calls++;
    return &calls;
}

EXPORT void *dl_test_null(void) { return 0; }

EXPORT int dl_test_calls(void) { return calls; }
