// glibc iconv as an independent oracle for the code-page tests.
#ifndef TESTS_ICONV_ORACLE_H
#define TESTS_ICONV_ORACLE_H

#include <iconv.h>

#include <string>

// Converts data from one iconv code page to another; false when iconv refuses.
inline bool IconvConvert(const char *from, const char *to, const std::string &in, std::string *out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1)
        return false;
    std::string src = in;
    char buf[4096];
    char *ip = src.data();
    size_t il = src.size();
    char *op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r != (size_t)-1)
        r = iconv(cd, nullptr, nullptr, &op, &ol);  // flush a shift state (UTF-7)
    iconv_close(cd);
    if (r == (size_t)-1 || il != 0)
        return false;
    out->assign(buf, op);
    return true;
}

// One byte through iconv; -1 when refused or not a single byte.
inline int IconvByte(const char *from, const char *to, unsigned char b)
{
    std::string out;
    if (!IconvConvert(from, to, std::string(1, (char)b), &out) || out.size() != 1)
        return -1;
    return (unsigned char)out[0];
}

#endif
