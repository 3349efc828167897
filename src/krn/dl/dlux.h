// Dynamic-library loader: a fixed table of libraries opened with the run-time
// linker, handed out as row numbers, and a reference-counted facility that
// loads a library once per path and calls a named entry function of it.
#ifndef DLUX_H
#define DLUX_H

// Row of the library table (0..DL_MAX_LIBS-1); -1 stands for no library.
typedef int DL_HANDLE;

#define DL_MAX_LIBS 20
#define DL_PATH_SIZE 100  // a path holds at most DL_PATH_SIZE - 1 characters

// Return codes; -5 (a failed dlclose, or no interface row for a path) and
// -6 (DlSetParam with an unknown parameter) have no names.
#define DLENOACCESS -2  // dlopen or dlsym failed
#define DLEINVAL -3     // path too long, handle out of range or its row free
#define DLEOVERFLOW -4  // all rows in use

// Opens `path` (dlopen, RTLD_LAZY) in the lowest free row; *out is -1 first,
// the row on success.
int DlLoadLib(const char *path, DL_HANDLE *out);
// Resolves `name` in a loaded library; `parameter` is accepted and ignored.
// A missing symbol is an expected event: -2, and a line only at trace level 3.
int DlLoadFunc(DL_HANDLE handle, const char *name, void *parameter, void **out);
// Closes the library and frees its row; *handle becomes -1. A failed dlclose
// leaves the row loaded so that the caller may retry.
int DlUnloadLib(DL_HANDLE *handle);
// 0 for parameter 0, else -6; it sets nothing.
int DlSetParam(int parameter);

// Loads `path` once for all users, calls its function `entry` without
// arguments and returns what it returned; null on every failure.
void *DlLoadInterface(const char *entry, const char *path);
// Drops one user of `path`; the last one unloads the library.
int DlUnloadInterface(const char *path);

#endif
