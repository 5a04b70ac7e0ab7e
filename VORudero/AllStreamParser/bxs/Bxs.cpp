/*
 * Encodes the requests and cuts the received bytes into packets, keeping no state between calls.
 * Every word passes through le32 or put32, so neither the host's byte order nor the buffer's
 * alignment matters. CutPacket judges the front of the bytes it is given; after it reports Lost,
 * FindMediaHead tells how many bytes to drop before cutting resumes. Both recognise a media head
 * through mediaHeadAt.
 */
#include "VORudero/AllStreamParser/bxs/Bxs.h"

#include <algorithm>
#include <cstring>

namespace bxs {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Masking with 31 keeps the shift defined for any channel: 3 gives 8, and 33 wraps to channel 1's
// bit.
uint32_t channelMask(int channel) { return 1u << (static_cast<unsigned>(channel) & 31u); }

}  // namespace

Header ReadHeader(const uint8_t* p) {
    Header h;
    for (size_t i = 0; i < h.size(); ++i) h[i] = le32(p + 4 * i);
    return h;
}

std::array<uint8_t, kHeaderSize> BuildHeader(const Header& words) {
    std::array<uint8_t, kHeaderSize> b{};
    for (size_t i = 0; i < words.size(); ++i) put32(b.data() + 4 * i, words[i]);
    return b;
}

std::array<uint8_t, kLoginSize> BuildLogin(std::string_view user, std::string_view password) {
    std::array<uint8_t, kLoginSize> b{};
    const auto head = BuildHeader({kLogin, 20, 0, 0, 0});
    std::memcpy(b.data(), head.data(), head.size());
    // A name of 10 bytes or more fills its field, leaving no terminating zero.
    std::memcpy(b.data() + kHeaderSize, user.data(), std::min(user.size(), kCredentialField));
    std::memcpy(b.data() + kHeaderSize + kCredentialField, password.data(), std::min(password.size(), kCredentialField));
    return b;
}

std::vector<uint8_t> BuildStartRequest(int streamMode, int channel) {
    std::vector<uint8_t> out;
    if (streamMode == kStreamModeParams) {
        const auto params = BuildHeader({kStreamParams, 100, 5, 0, 0});
        out.insert(out.end(), params.begin(), params.end());
    }
    const auto start = BuildHeader({kStartStream, 0, 0, channelMask(channel), 0});
    out.insert(out.end(), start.begin(), start.end());
    return out;
}

std::array<uint8_t, kHeaderSize> BuildPtz(uint32_t deviceCode, int channel) {
    return BuildHeader({kPtz, deviceCode, static_cast<uint32_t>(channel), 3, 0});
}

// Test for -1 before calling BuildPtz, whose unsigned parameter would turn it into 0xFFFFFFFF.
int PtzCode(int command) {
    switch (command) {
        case 0: return 12;
        case 7: return 21;
        case 8: return 22;
        case 9: return 9;
        case 10: return 11;
        case 11: return 15;
        case 12: return 11;
        default: return -1;
    }
}

LoginReply ReadLoginReply(std::span<const uint8_t> reply) {
    uint8_t b[12] = {};
    std::memcpy(b, reply.data(), std::min(reply.size(), sizeof b));
    return {le32(b), le32(b + 4), le32(b + 8)};
}

MediaHeader ReadMediaHeader(const uint8_t* p) {
    MediaHeader h;
    h.length = le32(p);
    h.frameType = le32(p + 4);
    h.word8 = le32(p + 8);
    h.word12 = le32(p + 12);
    h.kind = p[20];
    h.channel = le32(p + 24);
    h.frameCount = le32(p + 32);
    return h;
}

namespace {

// What the bytes at p (n of them) are as the start of a media packet.
enum class Head { No, Maybe, Yes };
// With under 4 bytes only a prefix can be compared, so a lone trailing 2 is already Maybe.
Head mediaHeadAt(const uint8_t* p, size_t n) {
    static const uint8_t kWord[4] = {kMedia, 0, 0, 0};
    if (n < 4) return std::memcmp(p, kWord, n) == 0 ? Head::Maybe : Head::No;
    if (le32(p) != kMedia) return Head::No;
    if (n < kMediaHeadLookahead) return Head::Maybe;
    const MediaHeader h = ReadMediaHeader(p + kHeaderSize);
    return (h.kind == 'V' || h.kind == 'A') && h.length <= kMaxMediaData ? Head::Yes : Head::No;
}

}  // namespace

Cut CutPacket(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return {};
    if (le32(bytes.data()) != kMedia) {
        // A media head inside: out of step, not a packet of its own.
        for (size_t k = 1; k < kHeaderSize; ++k) {
            const Head h = mediaHeadAt(bytes.data() + k, bytes.size() - k);
            if (h == Head::Yes) return {Cut::Skip, k};
            // The head may continue in bytes not yet received: 20 bytes ending in 2 wait here at k
            // = 19.
            if (h == Head::Maybe) return {};
        }
        return {Cut::Packet, kHeaderSize};
    }
    if (bytes.size() < kHeaderSize + kMediaHeaderSize) return {};
    const MediaHeader h = ReadMediaHeader(bytes.data() + kHeaderSize);
    // Summed in 64 bits, as a length of 0xFFFFFFFF plus 56 would wrap to 55 in 32.
    const uint64_t total = kHeaderSize + kMediaHeaderSize + uint64_t(h.length);
    // Tested before the kind, so that a garbage length is never returned as a Skip of up to 4 GB.
    if (h.length > kMaxMediaData) return {Cut::Lost, total};
    if (h.kind != 'V' && h.kind != 'A') return {Cut::Skip, total};
    if (bytes.size() < total) return {};
    return {Cut::Packet, total};
}

size_t FindMediaHead(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    for (size_t i = 0; i + kMediaHeadLookahead <= n; ++i)
        if (mediaHeadAt(bytes.data() + i, n - i) == Head::Yes) return i;
    // The last 55 bytes stay because a head may begin in them: of 100 bytes, offsets 0 to 44 were
    // ruled out and 45 is returned.
    return n >= kMediaHeadLookahead ? n - (kMediaHeadLookahead - 1) : 0;
}

}  // namespace bxs
