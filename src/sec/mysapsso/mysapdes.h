// The ciphers of the logon cookie: DES (FIPS 46) and the chaining modes
// built on it.
//
// Every mode is cipher block chaining with an all-zero initial vector. A
// final partial block of r bytes (1 to 7) is XORed with the first r bytes of
// the block cipher's encryption of the last full ciphertext block (of the
// zero vector when there is none), so that the data keeps its length;
// decryption undoes this in the same way. Every function works in place and
// clears its key schedules before it returns.
#ifndef MYSAPDES_H
#define MYSAPDES_H

#include <cstdint>

enum { MYSAPDES_BLOCK = 8, MYSAPDES_KEY = 8, MYSAPDES_KEY2 = 16 };

// Result of the chaining functions: 0, or MYSAPDES_BADARG for a null key or
// data (with a length above 0) or a key shorter than the mode needs.
enum { MYSAPDES_OK = 0, MYSAPDES_BADARG = 1 };

// One DES key: the sixteen 48-bit round keys. Parity bits of the key are
// ignored, as the standard says.
struct MYSAPDES_SCHEDULE {
    uint64_t round[16];
};

void mysapdes_set_key(MYSAPDES_SCHEDULE *ks, const unsigned char key[MYSAPDES_KEY]);
// One block; `in` and `out` may be the same.
void mysapdes_encrypt(const MYSAPDES_SCHEDULE *ks, const unsigned char in[8], unsigned char out[8]);
void mysapdes_decrypt(const MYSAPDES_SCHEDULE *ks, const unsigned char in[8], unsigned char out[8]);

// Two-key triple DES with the chaining outside: each block is encrypted with
// K1, decrypted with K2 and encrypted with K1 (K1 = key bytes 0 to 7, K2 =
// bytes 8 to 15; the key holds at least 16 bytes, further bytes are unused)
// and chained as a whole. This is the cookie's cipher.
int mysapte__t_encryptoC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length);
int mysaptd__t_decryptoC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length);

// Two-key triple DES with the chaining inside: three single-DES passes over
// the whole data, each chained on its own: encryption with K1, chained
// decryption with K2, encryption with K1 (and the reverse to decrypt).
int mysapte__t_encryptiC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length);
int mysaptd__t_decryptiC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length);

// Single DES with chaining and one 8-byte key.
int mysapebv1__encode_block_v1(const unsigned char key[MYSAPDES_KEY], unsigned char *data, unsigned length);
int mysapdbv1__decode_block_v1(const unsigned char key[MYSAPDES_KEY], unsigned char *data, unsigned length);

#endif
