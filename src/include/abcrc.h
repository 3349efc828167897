// Checksums, digest and scrambling of the runtime: the two-CRC fingerprint
// (ab_crc64), the ticket digest (ab_sha) and the self-inverse scrambler of
// logon items (ab_scramble).
#pragma once

#include <cstdint>

// Continues both CRCs over len bytes. w1 runs CRC-32/BZIP2 (0x04C11DB7), w2 the
// same computation with 0xDEBB20E3; passing the words of an earlier call goes
// on over further bytes. A length of 0 or less changes nothing. Returns 0.
int ab_crc64(const void* data, int32_t len, uint32_t* w1, uint32_t* w2);

// SHA-1-like digest with its own rules: byte count in the last padding word,
// r + 16 rounds per block, no rotation in the word schedule, no add-back.
// Returns 0, or 1 when the working buffer cannot be allocated.
int ab_sha(const void* data, uint32_t len, uint32_t digest[5], int r);

// Scrambles len bytes in place, keyed by seed; the same call undoes itself.
void ab_scramble(void* buf, int32_t len, uint32_t seed);
