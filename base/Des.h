#pragma once
// DES and triple DES (encrypt-decrypt-encrypt with two or three keys), ECB on
// single blocks and buffers, and CBC. Blocks are 8 bytes with the most
// significant bit first; the parity bit of each key byte is ignored.
#include <cstddef>
#include <cstdint>

// One round key: the 48 bits of the round in the low bits of the word.
using DesRoundKey = uint64_t;

struct DesContext {
    DesRoundKey enc[16];  // rounds 1..16
    DesRoundKey dec[16];  // the same keys, last round first
};

struct TripleDesContext {
    DesRoundKey enc[48];  // K1 forwards, K2 backwards, K1 (or K3) forwards
    DesRoundKey dec[48];  // K1 (or K3) backwards, K2 forwards, K1 backwards
};

void DesKeySchedule(DesRoundKey roundKeys[16], const uint8_t key[8]);
void DesSetKey(DesContext* ctx, const uint8_t key[8]);
// One block through the 16 rounds in the order given: the order decides
// whether it encrypts or decrypts.
void DesCryptBlock(const DesRoundKey roundKeys[16], const uint8_t in[8], uint8_t out[8]);
void DesEncryptBlock(const DesContext* ctx, const uint8_t in[8], uint8_t out[8]);
void DesDecryptBlock(const DesContext* ctx, const uint8_t in[8], uint8_t out[8]);

void TripleDesSetKey2(TripleDesContext* ctx, const uint8_t key[16]);
void TripleDesSetKey3(TripleDesContext* ctx, const uint8_t key[24]);
// One block through 48 rounds: the three stages without the permutations between them.
void TripleDesCryptBlock(const DesRoundKey roundKeys[48], const uint8_t in[8], uint8_t out[8]);
void TripleDesEncryptBlock(const TripleDesContext* ctx, const uint8_t in[8], uint8_t out[8]);
void TripleDesDecryptBlock(const TripleDesContext* ctx, const uint8_t in[8], uint8_t out[8]);

// Two-key triple DES over a buffer of whole blocks: 0, or -1 for a null pointer,
// a key that is not 16 bytes, an input that is not a multiple of 8 bytes or an
// output shorter than the input. Nothing is read or written past the lengths given.
int TripleDesEcbEncrypt(const uint8_t* key, int keyLen, const uint8_t* in, int inLen, uint8_t* out, int outLen);
int TripleDesEcbDecrypt(const uint8_t* key, int keyLen, const uint8_t* in, int inLen, uint8_t* out, int outLen);

// CBC over length bytes of whole blocks; iv becomes the last ciphertext block.
// 0, or -1 (nothing done) for a null pointer or a length that is not a multiple of 8.
int DesCbcEncrypt(const DesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length);
int DesCbcDecrypt(const DesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length);
int TripleDesCbcEncrypt(const TripleDesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length);
int TripleDesCbcDecrypt(const TripleDesContext* ctx, uint8_t iv[8], const uint8_t* in, uint8_t* out, int length);
