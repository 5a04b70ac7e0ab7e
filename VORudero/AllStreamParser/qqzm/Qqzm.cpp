/*
 * Builds the outgoing requests and takes incoming bytes apart, keeping no state between calls.
 * Each builder fills its body first and then has the packet framed, since the checksum covers the
 * body. On the receiving side, CutPacket judges the front of the assembly, and the two readers
 * take fields from a packet it has cut. The media reader returns a view into that packet, so its
 * bytes must be copied before the assembly moves on.
 */
#include "VORudero/AllStreamParser/qqzm/Qqzm.h"

#include <cstring>

namespace qqzm {
namespace {

// Call this last: the sum takes in the header and body as they stand. For the 15-byte login the
// length bytes are 15 and 0, the checksum lands at index 13 and "#" at 14.
template <size_t N>
void frame(std::array<uint8_t, N>& p, uint8_t command) {
    p[0] = '@';
    p[1] = '!';
    p[2] = static_cast<uint8_t>(N & 0xff);
    p[3] = static_cast<uint8_t>(N >> 8);
    p[4] = command;
    p[N - 2] = Checksum({p.data(), N - 2});
    p[N - 1] = '#';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint8_t Checksum(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

std::array<uint8_t, 8> LoginBlock(const char* passwordField) {
    std::array<uint8_t, 8> b{};
    // Six bytes are read whatever the text's length, so the field must hold at least six.
    if (passwordField) std::memcpy(b.data(), passwordField, 6);
    return b;
}

std::array<uint8_t, kLoginSize> BuildLogin(const uint8_t cipherBlock[8]) {
    std::array<uint8_t, kLoginSize> p{};
    std::memcpy(p.data() + 5, cipherBlock, 8);
    frame(p, kLogin);
    return p;
}

std::array<uint8_t, kStartVideoSize> BuildStartVideo() {
    std::array<uint8_t, kStartVideoSize> p{};
    p[5] = 3;
    frame(p, kStartVideo);
    return p;
}

std::array<uint8_t, kPtzSize> BuildPtz(uint8_t deviceCode) {
    std::array<uint8_t, kPtzSize> p{};
    p[5] = deviceCode;
    p[6] = 2;
    p[7] = 3;
    p[8] = 2;
    p[9] = 2;
    p[10] = 255;  // u16 255, little-endian
    p[11] = 0;
    frame(p, kPtz);
    return p;
}

bool ParseKey(const std::string& hex, uint8_t key[kKeySize]) {
    if (hex.size() != 2 * kKeySize) return false;
    for (size_t i = 0; i < kKeySize; ++i) {
        const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "a3" gives 10 << 4 | 3 = 163. A bad digit further on leaves the earlier key bytes
        // written.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

int PtzCode(int command) {
    switch (command) {
        case 0: return 17;
        case 5: return 12;
        case 6: return 13;
        case 9: return 1;
        case 10: return 2;
        case 11: return 3;
        case 12: return 4;
        case 16: return 15;
        case 17: return 14;
        default: return -1;
    }
}

Cut CutPacket(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n >= 2 && bytes[0] == '@' && bytes[1] == '!') {
        if (n < 4) return {};
        const size_t total = size_t(bytes[2]) | size_t(bytes[3]) << 8;
        if (total < kMinPacket) return {Cut::Skip, 1};  // not a packet: look for the next "@!"
        if (n < total) return {};
        return {Cut::Packet, total};
    }
    // A lone "@" waits here, so every Skip below drops at least one byte and the caller's loop
    // advances.
    if (n == 0 || (n == 1 && bytes[0] == '@')) return {};
    for (size_t i = 1; i + 1 < n; ++i)
        if (bytes[i] == '@' && bytes[i + 1] == '!') return {Cut::Skip, i};
    // No "@!": everything goes but a trailing "@".
    return {Cut::Skip, bytes[n - 1] == '@' ? n - 1 : n};
}

bool ReadStreamInfo(std::span<const uint8_t> packet, StreamInfo* out) {
    if (packet.size() < kMinPacket + kStreamInfoSize) return false;
    const uint8_t* b = packet.data() + 5;
    out->status = b[0];
    out->frameRate = b[1];
    out->videoFormat = b[2];
    out->audioFormat = b[3];
    out->fixedRate = b[4];
    out->bitRate = static_cast<uint16_t>(b[5] | b[6] << 8);
    return true;
}

bool ReadMedia(std::span<const uint8_t> packet, Media* out) {
    const size_t total = packet.size();
    if (total < 9) return false;
    out->kind = packet[5];
    out->frameNo = packet[6];
    if (out->kind == kAudio) {
        if (total <= 13) return false;
        // The 13 bytes are 11 before the sound and 2 after it: a 20-byte packet yields 7.
        out->data = packet.subspan(11, total - 13);
    } else {
        out->data = packet.subspan(7, total - 9);
    }
    return true;
}

}  // namespace qqzm
