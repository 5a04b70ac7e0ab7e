#pragma once
// MD5 message digest (RFC 1321) and the 8-character password digest that the
// DVRIP login sends in place of the password.
#include <cstdint>

struct MD5Context {
    uint32_t state[4];   // chaining words
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // partial input block
};
static_assert(sizeof(MD5Context) == 88);

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const unsigned char* input, unsigned int length);
// Writes the digest and clears the whole context.
void MD5Final(unsigned char digest[16], MD5Context* context);
void MD5Transform(MD5Context* context, const unsigned char block[64]);
void MD5Digest(unsigned char digest[16], const unsigned char* input, int length);

// Eight characters of 0-9, A-Z, a-z from the MD5 of the password text; no
// terminator is written.
void MakePasswordDigest(char out[8], const char* password);
