// DES (FIPS 46) and the cookie's chaining modes. The block cipher works on
// 64-bit words with the standard's bit numbering (bit 1 is the most
// significant); it permutes bit by bit, which is slow but easy to check
// against the tables, and the cookie never encrypts more than a few hundred
// bytes.
#include "mysapdes.h"

#include <cstring>

namespace {

// Encrypts and decrypts data in place with DES or two-key triple DES, chaining blocks so that the
// length never changes. The public calls check their arguments, build key schedules in a Cipher,
// run cbc_encrypt or cbc_decrypt over the data and wipe the schedules. Whole 8-byte blocks are
// chained from a zero start value, and a remainder of 1 to 7 bytes is handled by tail. Both
// directions must treat the remainder alike, or the data would not come back. Below that,
// crypt_block runs the 16 rounds and permute does all the bit selection from the tables.
const unsigned char IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of IP: IP sends input bit 58 to position 1, and entry 58 here is 1. The two tables
// must stay paired.
const unsigned char FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                              38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                              36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                              34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

const unsigned char E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const unsigned char P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const unsigned char PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                               10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                               63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                               14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const unsigned char PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

const unsigned char SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each box is four rows of 16 laid end to end, which is what the index row * 16 + col in feistel
// relies on.
const unsigned char SBOX[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3, 14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit `table[i]` of the `width`-bit input becomes bit i + 1 of the output.
uint64_t permute(uint64_t in, unsigned width, const unsigned char *table, unsigned n)
{
    // Table entries count from 1 at the top bit, so entry 58 of a 64-bit input means a right shift
    // by 6. Entries must lie in 1 to width. n may be larger than width, as when E repeats bits to
    // widen 32 to 48.
    uint64_t out = 0;
    for (unsigned i = 0; i < n; i++)
        out = out << 1 | ((in >> (width - table[i])) & 1);
    return out;
}

uint64_t load(const unsigned char b[8])
{
    // The first byte lands in the top bits, so bit 1 of the standard is the high bit of b[0] on
    // any machine. store must use the same order.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | b[i];
    return v;
}

void store(uint64_t v, unsigned char b[8])
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        b[i] = (unsigned char)v;
}

// The round function f(R, K): expansion, key, S-boxes, permutation.
uint32_t feistel(uint32_t r, uint64_t k)
{
    // Widening to 48 bits gives each of the eight boxes 6 bits and matches the width of the round
    // key.
    uint64_t x = permute(r, 32, E, 48) ^ k;
    uint32_t s = 0;
    for (int i = 0; i < 8; i++) {
        unsigned six = (unsigned)(x >> (42 - 6 * i)) & 0x3f;
        // The outer two bits choose the row and the inner four the column. For six = 35 (binary
        // 100011) the row is 3 and the column 1, so entry 49 is taken.
        unsigned row = (six >> 4 & 2) | (six & 1);
        unsigned col = six >> 1 & 0xf;
        // Eight results of 4 bits, the first box's on top, fill the 32-bit word exactly.
        s = s << 4 | SBOX[i][row * 16 + col];
    }
    return (uint32_t)permute(s, 32, P, 32);
}

void crypt_block(const MYSAPDES_SCHEDULE *ks, const unsigned char in[8], unsigned char out[8], bool decrypt)
{
    // The whole input is read before anything is stored, so in and out may be the same block; the
    // chaining and triple DES calls depend on that.
    uint64_t v = permute(load(in), 64, IP, 64);
    uint32_t l = (uint32_t)(v >> 32), r = (uint32_t)v;
    for (int i = 0; i < 16; i++) {
        // Decryption is the same network with the round keys taken from last to first; no inverse
        // of feistel is needed.
        uint32_t next = l ^ feistel(r, ks->round[decrypt ? 15 - i : i]);
        l = r;
        r = next;
    }
    // The halves are swapped once more before the final permutation.
    store(permute((uint64_t)r << 32 | l, 64, FP, 64), out);
}

// A block cipher for the chaining below: single DES or two-key triple DES.
struct Cipher {
    // With triple false only k1 is set, and k2 must not be read.
    MYSAPDES_SCHEDULE k1, k2;
    bool triple;

    void encrypt(const unsigned char in[8], unsigned char out[8]) const
    {
        // The middle step decrypts, so two equal key halves would give the same result as single
        // DES.
        mysapdes_encrypt(&k1, in, out);
        if (triple) {
            mysapdes_decrypt(&k2, out, out);
            mysapdes_encrypt(&k1, out, out);
        }
    }
    void decrypt(const unsigned char in[8], unsigned char out[8]) const
    {
        // Undoes encrypt step by step in reverse order, which here again puts k1 on the outside.
        mysapdes_decrypt(&k1, in, out);
        if (triple) {
            mysapdes_encrypt(&k2, out, out);
            mysapdes_decrypt(&k1, out, out);
        }
    }
};

// The tail rule shared by both directions: XOR the r bytes with the
// encryption of the last full ciphertext block.
void tail(const Cipher &c, const unsigned char last[8], unsigned char *data, unsigned r)
{
    unsigned char pad[8];
    // Encrypts even when the caller is decrypting: XOR with the same pad undoes itself, so both
    // directions need the identical pad. That works because both pass the last full ciphertext
    // block.
    c.encrypt(last, pad);
    for (unsigned i = 0; i < r; i++)
        data[i] ^= pad[i];
    explicit_bzero(pad, sizeof pad);
}

void cbc_encrypt(const Cipher &c, unsigned char *data, unsigned length)
{
    // The first block is XORed with zeros and so goes into the cipher unchanged. If the data is
    // shorter than 8 bytes, this zero block is also what tail encrypts.
    unsigned char prev[8] = {0};
    unsigned full = length / 8 * 8;
    for (unsigned at = 0; at < full; at += 8) {
        for (int i = 0; i < 8; i++)
            data[at + i] ^= prev[i];
        c.encrypt(data + at, data + at);
        // Keeps the ciphertext just written, which chains into the next block and, after the loop,
        // into tail.
        memcpy(prev, data + at, 8);
    }
    // For 20 bytes, full is 16: two blocks are chained and the last 4 bytes are XORed with a pad
    // made from the second.
    if (length > full)
        tail(c, prev, data + full, length - full);
    explicit_bzero(prev, sizeof prev);
}

void cbc_decrypt(const Cipher &c, unsigned char *data, unsigned length)
{
    unsigned char prev[8] = {0}, cur[8];
    unsigned full = length / 8 * 8;
    for (unsigned at = 0; at < full; at += 8) {
        // Decrypting in place destroys the ciphertext, which is still needed for the next block or
        // the tail, so it is saved first.
        memcpy(cur, data + at, 8);
        c.decrypt(data + at, data + at);
        for (int i = 0; i < 8; i++)
            data[at + i] ^= prev[i];
        memcpy(prev, cur, 8);
    }
    if (length > full)
        tail(c, prev, data + full, length - full);
    explicit_bzero(prev, sizeof prev);
    explicit_bzero(cur, sizeof cur);
}

bool bad(const unsigned char *key, unsigned keyLength, unsigned need, const unsigned char *data, unsigned length)
{
    // Null data is accepted with length 0, since the loops then never touch it.
    return key == nullptr || keyLength < need || (data == nullptr && length > 0);
}

void single(Cipher *c, const unsigned char *key)
{
    mysapdes_set_key(&c->k1, key);
    c->triple = false;
}

void triple(Cipher *c, const unsigned char *key)
{
    mysapdes_set_key(&c->k1, key);
    // The second half of the key starts at byte 8, so 16 bytes are read in all; the caller must
    // have checked the length. Further key bytes are ignored.
    mysapdes_set_key(&c->k2, key + 8);
    c->triple = true;
}

// Outer or inner chaining of two-key triple DES, in either direction.
int run3(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length, bool inner,
         bool decrypt)
{
    // Checking comes before any key is loaded or data changed, so a refused call leaves the data
    // as it was.
    if (bad(key, keyLength, MYSAPDES_KEY2, data, length))
        return MYSAPDES_BADARG;
    Cipher c;
    if (!inner) {
        triple(&c, key);
        if (decrypt)
            cbc_decrypt(c, data, length);
        else
            cbc_encrypt(c, data, length);
    } else {
        // Inner chaining makes three full passes over the data, each with its own single-DES
        // chain, whereas outer chaining runs one chain around the triple cipher. The results
        // differ once there is more than one block, so data must be decrypted with the mode that
        // encrypted it.
        Cipher k1, k2;
        single(&k1, key);
        single(&k2, key + 8);
        if (decrypt) {
            // The three encrypting passes are undone in reverse order. The middle one was a
            // chained decryption with k2, so its inverse is a chained encryption.
            cbc_decrypt(k1, data, length);
            cbc_encrypt(k2, data, length);
            cbc_decrypt(k1, data, length);
        } else {
            cbc_encrypt(k1, data, length);
            cbc_decrypt(k2, data, length);
            cbc_encrypt(k1, data, length);
        }
        // The schedules are derived from the key. explicit_bzero is used because a plain memset of
        // a variable about to go out of scope may be optimized away.
        explicit_bzero(&k1, sizeof k1);
        explicit_bzero(&k2, sizeof k2);
    }
    explicit_bzero(&c, sizeof c);
    return MYSAPDES_OK;
}

} // namespace

void mysapdes_set_key(MYSAPDES_SCHEDULE *ks, const unsigned char key[MYSAPDES_KEY])
{
    // PC1 takes 56 of the 64 key bits and skips every eighth one, the parity bits, so keys that
    // differ only there give the same schedule.
    uint64_t cd = permute(load(key), 64, PC1, 56);
    uint32_t c = (uint32_t)(cd >> 28) & 0xfffffff, d = (uint32_t)cd & 0xfffffff;
    for (int i = 0; i < 16; i++) {
        for (int s = 0; s < SHIFTS[i]; s++) {
            // Rotates within 28 bits although the variable has 32: the top bit comes back through
            // the shift by 27, and the mask drops what spilled over. 0x8000000 becomes 1.
            c = ((c << 1) | (c >> 27)) & 0xfffffff;
            d = ((d << 1) | (d >> 27)) & 0xfffffff;
        }
        // The halves are not reset between rounds, so each round key builds on all earlier
        // rotations and the rounds must be computed in order.
        ks->round[i] = permute((uint64_t)c << 28 | d, 56, PC2, 48);
    }
}

void mysapdes_encrypt(const MYSAPDES_SCHEDULE *ks, const unsigned char in[8], unsigned char out[8])
{
    crypt_block(ks, in, out, false);
}

void mysapdes_decrypt(const MYSAPDES_SCHEDULE *ks, const unsigned char in[8], unsigned char out[8])
{
    crypt_block(ks, in, out, true);
}

int mysapte__t_encryptoC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length)
{
    // The last two arguments are inner and decrypt; this call and its counterpart below use outer
    // chaining.
    return run3(key, keyLength, data, length, false, false);
}

int mysaptd__t_decryptoC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length)
{
    return run3(key, keyLength, data, length, false, true);
}

int mysapte__t_encryptiC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length)
{
    // Inner chaining takes the same key and arguments as the outer calls, so a mix-up raises no
    // error and only yields wrong bytes.
    return run3(key, keyLength, data, length, true, false);
}

int mysaptd__t_decryptiC(const unsigned char *key, unsigned keyLength, unsigned char *data, unsigned length)
{
    return run3(key, keyLength, data, length, true, true);
}

int mysapebv1__encode_block_v1(const unsigned char key[MYSAPDES_KEY], unsigned char *data, unsigned length)
{
    // No key length is passed in, so the same constant serves as both length and need, and only
    // the pointers are really tested. The caller must supply a full key.
    if (bad(key, MYSAPDES_KEY, MYSAPDES_KEY, data, length))
        return MYSAPDES_BADARG;
    Cipher c;
    single(&c, key);
    cbc_encrypt(c, data, length);
    explicit_bzero(&c, sizeof c);
    return MYSAPDES_OK;
}

int mysapdbv1__decode_block_v1(const unsigned char key[MYSAPDES_KEY], unsigned char *data, unsigned length)
{
    if (bad(key, MYSAPDES_KEY, MYSAPDES_KEY, data, length))
        return MYSAPDES_BADARG;
    Cipher c;
    single(&c, key);
    cbc_decrypt(c, data, length);
    explicit_bzero(&c, sizeof c);
    return MYSAPDES_OK;
}
