// DES and triple DES against the standard's known answer and against the openssl
// command line for random keys and blocks; the buffer functions' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/Des.h"
#include "tests/fakes/QqzmFake.h"
#include "tests/parsers/LogCapture.h"

namespace {

// Writes two lowercase digits per byte, high nibble first, so 0x1F gives "1f"; the openssl
// comparisons take their keys and ivs in this form.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// Keeps the low eight bits of each draw. Every call advances the caller's generator, so adding or
// reordering calls changes all later keys and data.
kit::Bytes randomBytes(std::mt19937& rng, size_t n) {
    kit::Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

TEST(QqzmDes, KnownAnswerAndRoundTrip) {
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const uint8_t expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    DesContext ctx;
    DesSetKey(&ctx, key);
    uint8_t c[8], p[8];
    DesEncryptBlock(&ctx, plain, c);
    EXPECT_EQ(0, std::memcmp(c, expected, 8));
    DesDecryptBlock(&ctx, c, p);
    EXPECT_EQ(0, std::memcmp(p, plain, 8));

    // Two keys with K1 = K2 is single DES; parity bits change nothing.
    uint8_t k2[16];
    std::memcpy(k2, key, 8);
    std::memcpy(k2 + 8, key, 8);
    // Flips the lowest bit of each key byte, the parity bit DES ignores: 0x13 becomes 0x12. With
    // equal halves, encrypt-decrypt-encrypt collapses to one encryption, so the single DES answer
    // must come out again.
    for (auto& b : k2) b ^= 1;
    TripleDesContext t;
    TripleDesSetKey2(&t, k2);
    TripleDesEncryptBlock(&t, plain, c);
    EXPECT_EQ(0, std::memcmp(c, expected, 8));
    TripleDesDecryptBlock(&t, c, p);
    EXPECT_EQ(0, std::memcmp(p, plain, 8));
}

TEST(QqzmDes, EqualsOpensslForRandomKeysAndBlocks) {
    // The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 6; ++round) {
        // Lengths run from 8 to 48 bytes, always whole blocks, which the block loop and the buffer
        // functions below rely on.
        const kit::Bytes key = randomBytes(rng, 24), data = randomBytes(rng, 8 * (1 + round));
        const kit::Bytes iv = randomBytes(rng, 8);
        SCOPED_TRACE("key " + hex(key.data(), 24));

        // Single DES, block by block.
        DesContext d;
        DesSetKey(&d, key.data());
        kit::Bytes des(data.size());
        // ECB blocks do not depend on each other, so separate block calls must equal one openssl
        // run over the whole buffer.
        for (size_t at = 0; at < data.size(); at += 8) DesEncryptBlock(&d, data.data() + at, des.data() + at);
        EXPECT_EQ(des, fakes::OpensslEnc("des-ecb", hex(key.data(), 8), data, false));

        // Two keys over a buffer, both ways.
        kit::Bytes ede(data.size()), back(data.size());
        // Only the first 16 of the 24 key bytes serve here, as two 8-byte keys.
        ASSERT_EQ(0, TripleDesEcbEncrypt(key.data(), 16, data.data(), int(data.size()), ede.data(), int(ede.size())));
        EXPECT_EQ(ede, fakes::OpensslEnc("des-ede", hex(key.data(), 16), data, false));
        ASSERT_EQ(0, TripleDesEcbDecrypt(key.data(), 16, ede.data(), int(ede.size()), back.data(), int(back.size())));
        EXPECT_EQ(back, data);

        // Three keys in CBC, and single-DES CBC; the iv moves to the last block.
        TripleDesContext t3;
        TripleDesSetKey3(&t3, key.data());
        // The CBC calls write to the iv they are given, so they work on the copy v while iv keeps
        // the starting value for openssl and for later resets.
        kit::Bytes cbc(data.size()), v(iv);
        ASSERT_EQ(0, TripleDesCbcEncrypt(&t3, v.data(), data.data(), cbc.data(), int(data.size())));
        EXPECT_EQ(cbc, fakes::OpensslEnc("des-ede3-cbc", hex(key.data(), 24), data, false, hex(iv.data(), 8)));
        EXPECT_TRUE(std::equal(v.begin(), v.end(), cbc.end() - 8));
        // v now holds the last ciphertext block; decrypting without this reset would garble the
        // first plaintext block.
        v = iv;
        ASSERT_EQ(0, TripleDesCbcDecrypt(&t3, v.data(), cbc.data(), back.data(), int(data.size())));
        EXPECT_EQ(back, data);
        v = iv;
        ASSERT_EQ(0, DesCbcEncrypt(&d, v.data(), data.data(), cbc.data(), int(data.size())));
        EXPECT_EQ(cbc, fakes::OpensslEnc("des-cbc", hex(key.data(), 8), data, false, hex(iv.data(), 8)));
        v = iv;
        // Input and output are the same buffer. CBC needs each ciphertext block again to unchain
        // the next one, so it has to be saved before the plaintext overwrites it.
        ASSERT_EQ(0, DesCbcDecrypt(&d, v.data(), cbc.data(), cbc.data(), int(data.size())));  // in place
        EXPECT_EQ(cbc, data);
    }
}

TEST(QqzmDes, BufferFunctionsRefuseWhatTheyCannotHold) {
    // Seventeen bytes, so that the oversized key length passed below still lies inside the array.
    uint8_t key[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    uint8_t in[16] = {}, out[16];
    // A non-zero fill makes a stray write to the output visible.
    std::memset(out, 0xAA, sizeof out);
    testlog::LogCapture log;
    EXPECT_EQ(0, TripleDesEcbEncrypt(key, 16, in, 0, out, 0));
    EXPECT_EQ(0xAA, out[0]);  // nothing written
    EXPECT_EQ(-1, TripleDesEcbEncrypt(key, 16, in, 16, out, 8));
    EXPECT_NE(log.text().find("err: inputLen[16] longer than outputLen[8]."), std::string::npos);
    EXPECT_EQ(-1, TripleDesEcbEncrypt(key, 17, in, 8, out, 8));
    EXPECT_NE(log.text().find("err: subKey[17] is longer than 16."), std::string::npos);
    EXPECT_EQ(-1, TripleDesEcbEncrypt(key, 8, in, 8, out, 8));   // a short key is not read past its end
    // The output has room for 16 bytes, so the refusal comes from 12 not being a multiple of 8.
    EXPECT_EQ(-1, TripleDesEcbDecrypt(key, 16, in, 12, out, 16));  // nor a partial block past the input
    EXPECT_EQ(-1, TripleDesEcbEncrypt(nullptr, 16, in, 8, out, 8));
    EXPECT_EQ(0xAA, out[0]);

    TripleDesContext t;
    TripleDesSetKey2(&t, key);
    uint8_t iv[8] = {};
    // The CBC call takes one length for both buffers, so what is refused here is the partial
    // block; a length of zero succeeds.
    EXPECT_EQ(-1, TripleDesCbcEncrypt(&t, iv, in, out, 12));
    EXPECT_EQ(0xAA, out[0]);
    EXPECT_EQ(0, TripleDesCbcEncrypt(&t, iv, in, out, 0));
}

}  // namespace
