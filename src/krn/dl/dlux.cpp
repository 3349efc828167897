// Library table of the dynamic-library loader: DlLoadLib, DlLoadFunc,
// DlUnloadLib and DlSetParam over dlopen, dlsym and dlclose.
#include "dlux.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "dptrace.h"

// Keeps up to DL_MAX_LIBS shared libraries open in one static table and hands out row numbers as
// handles, so callers never hold the dlopen pointer itself. DlLoadLib claims the lowest free row,
// DlLoadFunc and DlUnloadLib accept a handle only while its row is marked loaded, and unloading
// frees the row for the next load. Failures come back as negative codes.
#define DL_MODULE "dlux"

enum { DL_ROW_FREE = 1, DL_ROW_LOADED = 2 };

struct DlRow {
    unsigned char state;
    char path[DL_PATH_SIZE];
    void *library;
};

static DlRow dladm[DL_MAX_LIBS];
static bool dl_initialized;

// The arguments are evaluated only when tracing is on, so a dlerror() passed here is not called at
// level 0. The location is set just before the text, inside the same DpLock pair.
#define DL_ERR(...)                        \
    do {                                   \
        if (ct_level != 0) {               \
            DpLock();                      \
            DpSetLoc(DL_MODULE, __LINE__); \
            DpTrcErr(tf, __VA_ARGS__);     \
            DpUnlock();                    \
        }                                  \
    } while (0)

// EntLev goes back to 2 before the unlock, so that this entry's level does not stick to later
// ones.
#define DL_TRC(level, entryLevel, ...)     \
    do {                                   \
        if (ct_level >= (level)) {         \
            DpLock();                      \
            EntLev = (entryLevel);         \
            DpTrc(tf, __VA_ARGS__);        \
            EntLev = 2;                    \
            DpUnlock();                    \
        }                                  \
    } while (0)

static const char *dl_text(const char *s) { return s != nullptr ? s : "(no text)"; }

// The range test comes first and keeps the array access within the table.
static bool dl_loaded(DL_HANDLE h) { return h >= 0 && h < DL_MAX_LIBS && dladm[h].state == DL_ROW_LOADED; }

// Paths are not compared, so loading the same path twice takes two rows. Row numbers are reused:
// with rows 0 to 2 loaded, unloading 1 makes the next load return 1, so a copied handle must not
// outlive its unload.
int DlLoadLib(const char *path, DL_HANDLE *out)
{
    if (out != nullptr)
        *out = -1;
    if (!dl_initialized) {
        // Static storage starts with state 0, which is neither free nor loaded; without this pass
        // the search below would find no row.
        for (DlRow &r : dladm) {
            r.state = DL_ROW_FREE;
            r.path[0] = 0;
            r.library = nullptr;
        }
        dl_initialized = true;
    }
    int row = -1;
    for (int i = 0; i < DL_MAX_LIBS; i++) {
        if (dladm[i].state == DL_ROW_FREE) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        DL_ERR("DlLoadLib: no free handle (max %d)", DL_MAX_LIBS);
        return DLEOVERFLOW;
    }
    // A null path would open the program itself; it is no library name.
    if (path == nullptr || out == nullptr) {
        DL_ERR("DlLoadLib: no library path or no handle");
        return DLEINVAL;
    }
    // 99 characters pass and 100 are refused, which leaves room for the terminating null.
    if (strnlen(path, DL_PATH_SIZE) > DL_PATH_SIZE - 1) {
        DL_ERR("DlLoadLib: path too long (max %d)", DL_PATH_SIZE);
        return DLEINVAL;
    }
    errno = 0;
    void *lib = dlopen(path, RTLD_LAZY);
    if (lib == nullptr) {
        // Saved first, because the trace calls may change errno.
        int err = errno;
        DL_ERR("DlLoadLib: %s -> DLENOACCESS (%d,%s)\n", dl_text(dlerror()), err, strerror(err));
        return DLENOACCESS;
    }
    dladm[row].library = lib;
    dladm[row].state = DL_ROW_LOADED;
    strncpy(dladm[row].path, path, DL_PATH_SIZE - 1);
    dladm[row].path[DL_PATH_SIZE - 1] = 0;
    *out = row;
    DL_TRC(2, 2, "load shared library (%s), hdl %d\n", path, row);
    return 0;
}

int DlLoadFunc(DL_HANDLE handle, const char *name, void *parameter, void **out)
{
    (void)parameter;
    if (!dl_loaded(handle)) {
        DL_ERR("DlLoadFunc: invalid handle (%d)", handle);
        return DLEINVAL;
    }
    if (name == nullptr || out == nullptr)
        return DLEINVAL;
    // Clears any older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    void *f = dlsym(dladm[handle].library, name);
    if (f == nullptr) {
        DL_TRC(3, 3, "DlLoadFunc: %s -> DLENOACCESS\n", dl_text(dlerror()));
        return DLENOACCESS;
    }
    *out = f;
    DL_TRC(3, 3, "load shared func (%s) from %s\n", name, dladm[handle].path);
    return 0;
}

int DlUnloadLib(DL_HANDLE *handle)
{
    if (handle == nullptr) {
        DL_ERR("DlUnloadLib: invalid handle (%d)", -1);
        return DLEINVAL;
    }
    DL_HANDLE h = *handle;
    if (!dl_loaded(h)) {
        DL_ERR("DlUnloadLib: invalid handle (%d)", h);
        return DLEINVAL;
    }
    if (dlclose(dladm[h].library) != 0) {
        DL_ERR("DlUnloadLib: dlclose (%s), hdl %d failed:\n   %s\n", dladm[h].path, h, dl_text(dlerror()));
        return -5;
    }
    // Traced before the row is cleared, since the line prints its path.
    DL_TRC(3, 3, "unload shared library (%s), hdl %d\n", dladm[h].path, h);
    dladm[h].library = nullptr;
    dladm[h].state = DL_ROW_FREE;
    dladm[h].path[0] = 0;
    *handle = -1;
    return 0;
}

int DlSetParam(int parameter) { return parameter == 0 ? 0 : -6; }
