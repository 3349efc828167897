// Thin wrappers over stat(2), sysconf(3) and setenv(3).
#include "sys.h"

#include <cstdlib>
#include <unistd.h>

// Judges file kinds by the mode bits that stat or fstat returns, so a failed call reads as false
// and a symbolic link is judged by its target.
bool Sys::isRegularFile(char const* path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

bool Sys::isSocketFile(char const* path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISSOCK(sb.st_mode);
}

bool Sys::isFIFOFile(char const* path)
{
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISFIFO(sb.st_mode);
}

bool Sys::isFIFOFile(int fd)
{
    struct stat sb;
    return fstat(fd, &sb) == 0 && S_ISFIFO(sb.st_mode);
}

// sb stays filled for the caller even when the answer is false, provided stat itself succeeded.
bool Sys::isCharSpecialFile(char const* path, struct stat& sb)
{
    return stat(path, &sb) == 0 && S_ISCHR(sb.st_mode);
}

bool Sys::isCharSpecialFile(char const* path)
{
    struct stat sb;
    return isCharSpecialFile(path, sb);
}

long Sys::getOpenMax()
{
    return sysconf(_SC_OPEN_MAX);
}

int Sys::setenv(char const* name, char const* value)
{
    return ::setenv(name, value, 1);
}
