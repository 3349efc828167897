// Float formats of the RFC data protocol: big-endian IEEE doubles and IBM
// System/360 long hexadecimal floats, converted through hooks that
// ab_iflconv installs for the host's byte order.
#pragma once

// Conversion hook: (destination, 8 source bytes) -> destination, or null for
// a value that cannot be converted.
typedef void* (*AB_FLCONV_FN)(void* dst, const void* src);

extern AB_FLCONV_FN ab_fltoieee; // host double -> big-endian IEEE bytes
extern AB_FLCONV_FN ab_ieeetofl; // big-endian IEEE bytes -> host double
extern AB_FLCONV_FN ab_ibmtofl;  // IBM hexadecimal float -> host double

extern const unsigned char order[8][8]; // row k maps position i to i XOR k
extern const unsigned char* ibyte;       // row chosen for the host

// Finds the byte order and installs the hooks; returns 1.
int ab_iflconv();
// Position of a double's sign byte in host memory, or -1 when unknown.
int byteorder();
void* to_hostorder(void* dst, const void* src);
void* to_netorder(void* dst, const void* src);
// IBM long float -> host IEEE double; null for an unnormalised value.
void* ibmtoi3efl(void* dst, const void* src);
