/*
 * Checks MD5 by three routes: known digests, one message fed in random pieces against the
 * single-call result, and a thousand generated buffers against the openssl command line tool. The
 * password digest is then compared with a fold of the hex digest written separately here. Two
 * small helpers turn digests into lowercase hex, so most failures print as readable text. The
 * openssl comparison needs a POSIX shell, openssl on the path and a writable temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/Md5.h"

namespace {

// Two lowercase digits per byte, the form openssl prints; the third byte of `b` holds the
// terminator that snprintf writes.
std::string hex(const unsigned char* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5Hex(const std::string& text) {
    unsigned char d[16];
    MD5Digest(d, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return hex(d, 16);
}

TEST(Md5, ReferenceSuite) {
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) EXPECT_EQ(md5Hex(text), digest) << '"' << text << '"';
}

TEST(Md5, PiecesGiveTheSameDigestAndFinalClearsTheContext) {
    std::mt19937 rng(7);
    std::vector<unsigned char> msg(5000);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    unsigned char whole[16];
    MD5Digest(whole, msg.data(), static_cast<int>(msg.size()));
    for (int round = 0; round < 20; ++round) {
        MD5Context c;
        MD5Init(&c);
        size_t at = 0;
        while (at < msg.size()) {
            // Pieces of 0 to 129 bytes: empty updates, pieces that stay inside one 64-byte block,
            // and pieces longer than two blocks.
            size_t k = std::min<size_t>(msg.size() - at, rng() % 130);
            MD5Update(&c, msg.data() + at, static_cast<unsigned>(k));
            at += k;
        }
        unsigned char d[16];
        MD5Final(d, &c);
        EXPECT_EQ(std::memcmp(d, whole, 16), 0) << "round " << round;
        // Compared as raw bytes over the full size, so any state or buffered input left behind by
        // MD5Final fails here.
        const MD5Context zero{};
        EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
    }
}

// 1000 random buffers (0 to 4 KiB, so every padding case occurs) against openssl.
TEST(Md5, AgreesWithOpenssl) {
    const auto dir = std::filesystem::temp_directory_path() / ("md5-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 rng(1321);
    std::map<std::string, std::string> ours;
    std::string cmd = "cd '" + dir.string() + "' && openssl dgst -md5 -r";
    for (int i = 0; i < 1000; ++i) {
        // The first 200 lengths are 0 to 199, so each remainder modulo 64 comes up at least three
        // times whatever the generator gives.
        std::vector<unsigned char> buf(i < 200 ? static_cast<size_t>(i) : rng() % 4097);
        for (auto& b : buf) b = static_cast<unsigned char>(rng());
        const std::string name = "b" + std::to_string(i);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it.
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), buf.size());
        unsigned char d[16];
        MD5Digest(d, buf.data(), static_cast<int>(buf.size()));
        ours[name] = hex(d, 16);
        cmd += " " + name;
    }
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    int compared = 0;
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string digest, name;
        in >> digest >> name;
        // With -r openssl prints the digest, then the name, with a '*' in front for binary mode;
        // the key in `ours` has none.
        if (!name.empty() && name[0] == '*') name.erase(0, 1);
        ASSERT_TRUE(ours.count(name)) << line;
        EXPECT_EQ(ours[name], digest) << name;
        ++compared;
    }
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(compared, 1000);
    std::filesystem::remove_all(dir);
}

// The fold of the digest to eight characters, written out independently.
std::string foldReference(const std::string& md5hex) {
    static const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        int a = std::stoi(md5hex.substr(4 * i, 2), nullptr, 16);
        int b = std::stoi(md5hex.substr(4 * i + 2, 2), nullptr, 16);
        // For "abc" the digest starts 90 01: 144 + 1 = 145, 145 % 62 = 21, which is 'L', the first
        // character expected below.
        out += alphabet[(a + b) % 62];
    }
    return out;
}

TEST(PasswordDigest, EightCharactersAndNoTerminator) {
    // Two bytes longer than the digest and filled with '#', so a terminator written at index 8
    // would show.
    char out[10];
    std::memset(out, '#', sizeof out);
    MakePasswordDigest(out, "abc");
    EXPECT_EQ(std::string(out, 8), "LkM7s2Ht");
    EXPECT_EQ(out[8], '#');

    for (const char* pw : {"", "admin", "123456", "p\xc3\xa4sswort", "a much longer password than eight"}) {
        std::memset(out, '#', sizeof out);
        MakePasswordDigest(out, pw);
        EXPECT_EQ(std::string(out, 8), foldReference(md5Hex(pw))) << pw;
        EXPECT_EQ(out[8], '#');
    }
}

}  // namespace
