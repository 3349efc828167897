// Interface table of the dynamic-library loader: one library per path, shared
// by reference count, whose entry function hands out an interface pointer.
#include <cstring>

#include "dlux.h"
#include "dptrace.h"

// Shares each library among its users by path, on top of the handle table of DlLoadLib. The first
// DlLoadInterface for a path loads the library, and later ones find its row and only raise the
// count. The entry function is looked up and called on every request, not just the first.
// DlUnloadInterface lowers the count and unloads at zero.
#define DLXX_MODULE "dlxx"

struct DlInterfaceRow {
    unsigned refcount;  // 0 marks a free row
    DL_HANDLE library;
    char path[DL_PATH_SIZE];
};

static DlInterfaceRow dlinterface[DL_MAX_LIBS];

#define DLXX_ERR(...)                        \
    do {                                     \
        if (ct_level != 0) {                 \
            DpLock();                        \
            DpSetLoc(DLXX_MODULE, __LINE__); \
            DpTrcErr(tf, __VA_ARGS__);       \
            DpUnlock();                      \
        }                                    \
    } while (0)

// For a row whose first load did not work out: the count is still 0, so the row is free again once
// the library is closed.
static void dlxx_release(DlInterfaceRow &row)
{
    DlUnloadLib(&row.library);
    row.library = 0;
    row.path[0] = 0;
}

void *DlLoadInterface(const char *entry, const char *path)
{
    if (entry == nullptr || path == nullptr)
        return nullptr;
    DlInterfaceRow *row = nullptr;
    for (DlInterfaceRow &r : dlinterface) {
        // The count is tested first because a free row's path means nothing. Paths match as plain
        // text, so two spellings of one file get two rows.
        if (r.refcount != 0 && strcmp(r.path, path) == 0) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        for (DlInterfaceRow &r : dlinterface) {
            if (r.refcount == 0) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) {
            DLXX_ERR("DlLoadLib: no free handle (max %d)", DL_MAX_LIBS);
            return nullptr;
        }
        if (strnlen(path, DL_PATH_SIZE) > DL_PATH_SIZE - 1) {
            DLXX_ERR("DlLoadLib: path too long (max %d)", DL_PATH_SIZE);
            return nullptr;
        }
        // On failure the count is still 0, so the row stays free.
        if (DlLoadLib(path, &row->library) != 0)
            return nullptr;
        // Fits, as the length was checked above.
        strcpy(row->path, path);
    }
    void *fn = nullptr;
    if (DlLoadFunc(row->library, entry, nullptr, &fn) != 0) {
        // A library that already has users stays loaded when this entry name is missing from it;
        // only one loaded by this very call is closed.
        if (row->refcount == 0)
            dlxx_release(*row);
        return nullptr;
    }
    void *result = ((void *(*)(void))fn)();
    if (result != nullptr || row->refcount != 0) {
        // Counting starts only here, after the entry function has run, so a first load that yields
        // null never becomes a shared row.
        row->refcount++;
        return result;
    }
    dlxx_release(*row);
    return nullptr;
}

int DlUnloadInterface(const char *path)
{
    if (path == nullptr)
        return -5;
    for (DlInterfaceRow &r : dlinterface) {
        if (r.refcount != 0 && strcmp(r.path, path) == 0) {
            if (--r.refcount != 0)
                return 0;
            int rc = DlUnloadLib(&r.library);
            r.library = 0;
            r.path[0] = 0;
            return rc;
        }
    }
    return -5;
}
