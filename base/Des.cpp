/*
 * Computes DES and two- or three-key triple DES on 8-byte blocks, and runs them over buffers in
 * ECB or CBC mode. A key is first expanded into 48-bit round keys, stored once in encryption order
 * and once in decryption order. Both directions then run the same round function, so the order of
 * the keys alone decides the direction. Triple DES is one run over 48 round keys, and the mode
 * loops take the block function as a parameter. Contexts are only read while crypting, whereas a
 * CBC call updates the caller's iv.
 */
#include "base/Des.h"

#include <cstring>

#include "base/Log.h"

namespace {

// Bit positions count from 1 at the most significant bit, as the standard writes them.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The exact inverse of kIp: kIp moves bit 58 to place 1, and entry 58 here is 1, which moves it
// back. cryptRounds relies on this to leave out the permutations between stages.
constexpr uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48: each group of six is four neighbouring bits plus the bit on either side,
// wrapping round at the ends, hence the 32 first and the 1 last.
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16, 24 and so on to 64 do not appear, which is how the lowest bit of each key byte is
// ignored. The first 28 entries fill c in DesKeySchedule, the other 28 fill d.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Picks 48 of the 56 bits; the first 24 come from c (positions up to 28), the last 24 from d.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of each half, so c and d are back at their starting values
// after round 16.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 values laid end to end, indexed as row * 16 + col.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11, 9,  5,  3,  8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,  15, 12, 8, 2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,  8,  14, 12, 0, 1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6, 7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9, 3,  4,  6,  10, 2,  8, 5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,  1,  10, 13, 0, 6,  9,  8,  7,  4,  15, 14, 3, 11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15, 0,  3,  4,  7, 2,  12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3,  14, 5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4, 5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5, 3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,  13, 1,  5,  0, 15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,  6,  3, 0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12, 9,  5,  6,  1, 13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,  1,  10, 14, 3, 5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5, 0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9, 3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,  7,  4,  12, 5, 6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6, 10, 13, 15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11},
};

// Output bit i (from the most significant of outBits) is input bit table[i] of an inBits-wide value.
uint64_t permute(uint64_t in, const uint8_t* table, int outBits, int inBits) {
    // Table entries count from 1 at the top, so entry t lies inBits - t places above the lowest
    // bit: in a 64-bit value entry 58 is shifted down by 6, in a 32-bit value entry 32 by 0. A
    // wrong inBits would silently pick other bits.
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i) out = out << 1 | ((in >> (inBits - table[i])) & 1);
    return out;
}

uint64_t load64(const uint8_t b[8]) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
    return v;
}

void store64(uint64_t v, uint8_t b[8]) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}

// The round function: r is widened to 48 bits, mixed with the round key, cut down to 32 bits by
// the eight boxes and shuffled by kP. It need not be invertible, because the rounds only XOR its
// result into the other half.
uint32_t feistel(uint32_t r, DesRoundKey k) {
    const uint64_t x = permute(r, kE, 48, 32) ^ k;
    uint32_t s = 0;
    for (int box = 0; box < 8; ++box) {
        // Box 0 takes the top six bits (shift 42), box 7 the lowest six (shift 0).
        const unsigned six = static_cast<unsigned>(x >> (42 - 6 * box)) & 0x3f;
        // The outer two bits choose the row and the middle four the column. For six = 100110 in
        // binary, row is 2 and col is 3, so box 0 yields entry 35, which is 8.
        const unsigned row = (six >> 4 & 2) | (six & 1);
        const unsigned col = six >> 1 & 0xf;
        s = s << 4 | kS[box][row * 16 + col];
    }
    return static_cast<uint32_t>(permute(s, kP, 32, 32));
}

// Runs the rounds in groups of 16, undoing the halves' swap after each group, so
// the stages join without the permutations between them.
void cryptRounds(const DesRoundKey* keys, int groups, const uint8_t in[8], uint8_t out[8]) {
    // The whole input block is loaded before anything is stored, so in and out may be the same
    // buffer.
    const uint64_t ip = permute(load64(in), kIp, 64, 64);
    uint32_t l = static_cast<uint32_t>(ip >> 32), r = static_cast<uint32_t>(ip);
    for (int g = 0; g < groups; ++g) {
        for (int i = 0; i < 16; ++i) {
            // Must be computed before l is overwritten, since it needs the old l and the old r.
            const uint32_t next = l ^ feistel(r, keys[g * 16 + i]);
            l = r;
            r = next;
        }
        // Without this swap, the next stage would start with its halves exchanged, and the final
        // permutation would get them in the wrong order. With it, the final permutation of one
        // stage and the initial one of the next cancel out, so neither is run.
        const uint32_t t = l;
        l = r;
        r = t;
    }
    store64(permute(uint64_t(l) << 32 | r, kFp, 64, 64), out);
}

// The two arrays must not overlap, as entries are written while others are still to be read.
void reversed(const DesRoundKey* from, DesRoundKey* to) {
    for (int i = 0; i < 16; ++i) to[i] = from[15 - i];
}

using BlockFn = void (*)(const TripleDesContext*, const uint8_t*, uint8_t*);

// Checks everything before the first block, so a refused call writes nothing to out. An empty
// input succeeds without output, but its pointers must still be non-null.
int ecb(const uint8_t* key, int keyLen, const uint8_t* in, int inLen, uint8_t* out, int outLen, BlockFn fn) {
    if (key == nullptr || in == nullptr || out == nullptr) return -1;
    if (outLen < inLen) {
        vor::Log(vor::LogLevel::Warning, "err: inputLen[%d] longer than outputLen[%d].\n", inLen, outLen);
        return -1;
    }
    if (keyLen > 16) {
        vor::Log(vor::LogLevel::Warning, "err: subKey[%d] is longer than 16.\n", keyLen);
        return -1;
    }
    // A shorter key would be read past its end, a partial block past the input's.
    if (keyLen < 16) {
        vor::Log(vor::LogLevel::Warning, "err: subKey[%d] is shorter than 16.\n", keyLen);
        return -1;
    }
    // The negative test is needed because -8 % 8 is 0, and a length of -8 also gets past the
    // outLen comparison.
    if (inLen < 0 || inLen % 8 != 0) {
        vor::Log(vor::LogLevel::Warning, "err: inputLen[%d] is not a whole number of blocks.\n", inLen);
        return -1;
    }
    TripleDesContext ctx;
    TripleDesSetKey2(&ctx, key);
    // Every block is handled alone with the same keys, so equal input blocks give equal output
    // blocks.
    for (int at = 0; at < inLen; at += 8) fn(&ctx, in + at, out + at);
    std::memset(&ctx, 0, sizeof ctx);
    return 0;
}

// Ctx is deduced from both the context and the block function, so a DES context cannot be paired
// with a triple DES function. The iv is left holding the last ciphertext block, so a long message
// can be split over several calls that pass the same iv.
template <class Ctx>
int cbcEncrypt(const Ctx* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length,
               void (*fn)(const Ctx*, const uint8_t*, uint8_t*)) {
    if (ctx == nullptr || iv == nullptr || ((in == nullptr || out == nullptr) && length > 0)) return -1;
    if (length % 8 != 0) return -1;
    for (int at = 0; at < length; at += 8) {
        uint8_t x[8];
        // The mix goes into a local block, so in may equal out and the input is not altered
        // otherwise.
        for (int i = 0; i < 8; ++i) x[i] = in[at + i] ^ iv[i];
        fn(ctx, x, out + at);
        std::memcpy(iv, out + at, 8);
    }
    return 0;
}

// Chains as cbcEncrypt does, but fn must be the decrypting function, and the iv is mixed in after
// it rather than before. With length 0 the data pointers may be null and the iv keeps its value.
template <class Ctx>
int cbcDecrypt(const Ctx* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length,
               void (*fn)(const Ctx*, const uint8_t*, uint8_t*)) {
    if (ctx == nullptr || iv == nullptr || ((in == nullptr || out == nullptr) && length > 0)) return -1;
    if (length % 8 != 0) return -1;
    for (int at = 0; at < length; at += 8) {
        uint8_t c[8], p[8];
        std::memcpy(c, in + at, 8);  // in and out may be the same buffer
        fn(ctx, c, p);
        // Uses the previous ciphertext block, so iv may only be replaced after this loop.
        for (int i = 0; i < 8; ++i) out[at + i] = p[i] ^ iv[i];
        std::memcpy(iv, c, 8);
    }
    return 0;
}

}  // namespace

// Splits the 56 key bits into two 28-bit halves, rotates both before each round and picks that
// round's 48 bits from them. The result is in encryption order; decryption needs it reversed.
void DesKeySchedule(DesRoundKey roundKeys[16], const uint8_t key[8]) {
    const uint64_t cd = permute(load64(key), kPc1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffff, d = static_cast<uint32_t>(cd) & 0x0fffffff;
    for (int i = 0; i < 16; ++i) {
        for (int s = 0; s < kShifts[i]; ++s) {
            // Rotates within 28 bits: the top bit, 27, comes back as bit 0, and the mask drops its
            // copy at bit 28. So 0x08000000 becomes 1.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        roundKeys[i] = permute(uint64_t(c) << 28 | d, kPc2, 48, 56);
    }
}

void DesSetKey(DesContext* ctx, const uint8_t key[8]) {
    DesKeySchedule(ctx->enc, key);
    reversed(ctx->enc, ctx->dec);
}

void DesCryptBlock(const DesRoundKey roundKeys[16], const uint8_t in[8], uint8_t out[8]) { cryptRounds(roundKeys, 1, in, out); }
void DesEncryptBlock(const DesContext* ctx, const uint8_t in[8], uint8_t out[8]) { DesCryptBlock(ctx->enc, in, out); }
void DesDecryptBlock(const DesContext* ctx, const uint8_t in[8], uint8_t out[8]) { DesCryptBlock(ctx->dec, in, out); }

// Expands the three 8-byte keys separately and lays their round keys out as one run of 48 for each
// direction. If all three keys are equal, the second stage undoes the first and the result is that
// of single DES.
void TripleDesSetKey3(TripleDesContext* ctx, const uint8_t key[24]) {
    DesRoundKey k1[16], k2[16], k3[16];
    DesKeySchedule(k1, key);
    DesKeySchedule(k2, key + 8);
    DesKeySchedule(k3, key + 16);
    // Encryption: E(K1), D(K2), E(K3); decryption: D(K3), E(K2), D(K1).
    std::memcpy(ctx->enc, k1, sizeof k1);
    // Offsets count round keys, not bytes: each stage takes 16 entries. K2 goes in backwards
    // because the middle stage of encryption decrypts.
    reversed(k2, ctx->enc + 16);
    std::memcpy(ctx->enc + 32, k3, sizeof k3);
    // The decryption run is the whole encryption run read from its end: dec[i] equals enc[47 - i].
    reversed(k3, ctx->dec);
    std::memcpy(ctx->dec + 16, k2, sizeof k2);
    reversed(k1, ctx->dec + 32);
    std::memset(k1, 0, sizeof k1);
    std::memset(k2, 0, sizeof k2);
    std::memset(k3, 0, sizeof k3);
}

// Builds the 24-byte key K1, K2, K1, so the third stage reuses the first key and the three-key
// setup does the rest.
void TripleDesSetKey2(TripleDesContext* ctx, const uint8_t key[16]) {
    uint8_t k[24];
    std::memcpy(k, key, 16);
    std::memcpy(k + 16, key, 8);
    TripleDesSetKey3(ctx, k);
    std::memset(k, 0, sizeof k);
}

// The caller's array must hold all 48 round keys, as three groups of 16 are read from it.
void TripleDesCryptBlock(const DesRoundKey roundKeys[48], const uint8_t in[8], uint8_t out[8]) {
    cryptRounds(roundKeys, 3, in, out);
}
void TripleDesEncryptBlock(const TripleDesContext* ctx, const uint8_t in[8], uint8_t out[8]) {
    TripleDesCryptBlock(ctx->enc, in, out);
}
void TripleDesDecryptBlock(const TripleDesContext* ctx, const uint8_t in[8], uint8_t out[8]) {
    TripleDesCryptBlock(ctx->dec, in, out);
}

int TripleDesEcbEncrypt(const uint8_t* key, int keyLen, const uint8_t* in, int inLen, uint8_t* out, int outLen) {
    return ecb(key, keyLen, in, inLen, out, outLen, TripleDesEncryptBlock);
}
int TripleDesEcbDecrypt(const uint8_t* key, int keyLen, const uint8_t* in, int inLen, uint8_t* out, int outLen) {
    return ecb(key, keyLen, in, inLen, out, outLen, TripleDesDecryptBlock);
}

// The four CBC functions differ only in the block function they hand on; its direction has to
// match the loop's.
int DesCbcEncrypt(const DesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length) {
    return cbcEncrypt(ctx, iv, in, out, length, DesEncryptBlock);
}
int DesCbcDecrypt(const DesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length) {
    return cbcDecrypt(ctx, iv, in, out, length, DesDecryptBlock);
}
int TripleDesCbcEncrypt(const TripleDesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length) {
    return cbcEncrypt(ctx, iv, in, out, length, TripleDesEncryptBlock);
}
int TripleDesCbcDecrypt(const TripleDesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length) {
    return cbcDecrypt(ctx, iv, in, out, length, TripleDesDecryptBlock);
}
