// Sys: the few system queries the foundation and the fax client need.
#ifndef TARVEX_SYS_H
#define TARVEX_SYS_H

#include <sys/stat.h>

class Sys {
public:
    static bool isRegularFile(char const* path);
    static bool isSocketFile(char const* path);
    static bool isFIFOFile(char const* path);
    static bool isFIFOFile(int fd);
    static bool isCharSpecialFile(char const* path, struct stat& sb);
    static bool isCharSpecialFile(char const* path);
    static long getOpenMax();
    static int setenv(char const* name, char const* value);
};

#endif
