// MD5 message digest (RFC 1321): the integrity check of the logon cookie.
// MD5 is no longer collision-resistant; it is kept here because the cookie
// format fixes it, and it is only ever used inside the cookie's encryption.
#ifndef HAMD5_H
#define HAMD5_H

#include <cstddef>
#include <cstdint>

enum { HA_MD5_DIGEST = 16 };

struct HA_MD5_CTX {
    uint32_t state[4];
    uint64_t count;            // bytes hashed so far
    unsigned char buffer[64];  // the started block
};

void haMD5Init(HA_MD5_CTX *ctx);
void haMD5Update(HA_MD5_CTX *ctx, const void *data, size_t length);
// Writes the digest and clears the context, which may then be reused only
// after haMD5Init.
void haMD5Final(unsigned char digest[HA_MD5_DIGEST], HA_MD5_CTX *ctx);

#endif
