/*
 * Builds the control packets and the media request as byte arrays and interprets the device's
 * replies. In the control packets, byte 2 equals the number of bytes after the 4-byte header. Only
 * DeviceInfoReader keeps state between calls, gathering one reply over several reads; the CRC
 * table is shared but constant once built.
 */
#include "VORudero/AllStreamParser/zsxw/Zsxw.h"

#include <cstring>

namespace zsxw {

namespace {

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const uint32_t* crcTable() {
    // A function-local static is built on first use, exactly once even when threads race for it.
    static const struct Table {
        uint32_t t[256];
        Table() { InitCrc32Table(t); }
    } table;
    return table.t;
}

}  // namespace

uint32_t NumericPassword(const char* password) {
    uint32_t v = 0;
    if (password == nullptr) return 0;
    for (const char* c = password; *c >= '0' && *c <= '9'; ++c) v = v * 10u + static_cast<uint32_t>(*c - '0');
    return v;
}

std::array<uint8_t, kLoginSize> BuildLogin(uint32_t numericPassword) {
    std::array<uint8_t, kLoginSize> m{kLogin, 0x01, 4, 0};
    // SwapBytes32 turns the number into its big-endian bytes in a little-endian word.
    putLe32(m.data() + 4, SwapBytes32(numericPassword));
    return m;
}

std::array<uint8_t, kDeviceInfoRequestSize> BuildDeviceInfoRequest() { return {kDeviceInfo, 0x03, 0, 0}; }

// Later heartbeats leave out[4] to out[7] unwritten, so only the returned length may be sent.
size_t BuildHeartbeat(bool first, uint8_t out[8]) {
    out[0] = kHeartbeat;
    out[1] = 0;
    if (!first) {
        out[2] = out[3] = 0;
        return 4;
    }
    out[2] = 4;
    out[3] = 0;
    out[4] = 0x00;
    out[5] = 0x3C;
    out[6] = out[7] = 0;
    return 8;
}

// Channels count from 0 here and from 1 in the packet. Byte 1 holds the code, which the sender
// overwrites with kPtzStop to form the matching stop.
std::array<uint8_t, kPtzSize> BuildPtz(uint8_t deviceCode, int channel) {
    return {kPtz, deviceCode, 3, 0, static_cast<uint8_t>(channel + 1), 0x04, 0x00};
}

LoginReply ReadLoginReply(std::span<const uint8_t> reply) {
    if (reply.empty()) return LoginReply::Short;
    if (reply[0] != kLogin) return LoginReply::NotLogin;
    // Tested before the full length, so a refusal cut short still counts: 45 00 FF is Refused, and
    // a fourth byte of 9 makes it WrongPassword.
    if (reply.size() >= 3 && reply[2] == 0xFF) {
        if (reply.size() >= 4 && reply[3] == 9) return LoginReply::WrongPassword;
        return LoginReply::Refused;
    }
    return reply.size() >= kLoginReplySize ? LoginReply::Accepted : LoginReply::Short;
}

// If 46 is the third of the first four bytes, two are kept and the next request is for 82, so
// reads end with the reply.
size_t DeviceInfoReader::want() const { return m_bytes.empty() ? 4 : kDeviceInfoReplySize - m_bytes.size(); }

void DeviceInfoReader::input(const uint8_t* bytes, size_t n) {
    if (m_bytes.empty()) {
        // The reply begins with its command byte; whatever comes before it is not ours.
        const void* f = std::memchr(bytes, kDeviceInfo, n);
        if (f == nullptr) return;
        const size_t skip = static_cast<size_t>(static_cast<const uint8_t*>(f) - bytes);
        bytes += skip;
        n -= skip;
    }
    m_bytes.appendSome(bytes, n);
}

ZsxwDeviceInfo DeviceInfoReader::info() const {
    ZsxwDeviceInfo d;
    // An incomplete reply yields an all-zero record, whose media port is 0.
    if (complete()) std::memcpy(d.raw, m_bytes.data() + kHeaderSize, kDeviceInfoSize);
    return d;
}

uint32_t ChannelMask(int channel, int channelCount) {
    // The limit of 32 also keeps the shift defined. Of 4 channels, channel 3 gives 8, while
    // channel 4 falls back to 1.
    if (channel < 0 || channel >= channelCount || channel >= 32) return 1;
    return 1u << channel;
}

uint32_t StreamKind(int streamType) { return streamType == 1 ? 2 : 0; }

std::array<uint8_t, kMediaRequestSize> BuildMediaRequest(uint32_t numericPassword, int channel, int channelCount,
                                                         int streamType) {
    std::array<uint8_t, kMediaRequestSize> r{};
    putLe32(r.data() + kReqMagic, kMediaMagic);
    putLe32(r.data() + kReqPassword, SwapBytes32(numericPassword));
    putLe32(r.data() + kReqChannelMask, SwapBytes32(ChannelMask(channel, channelCount)));
    putLe32(r.data() + kReqStreamKind, SwapBytes32(StreamKind(streamType)));
    putLe32(r.data() + kReqValue20, 50);
    // Must come last: it covers the 60 bytes before it, including the fields left zero.
    putLe32(r.data() + kReqCheckSum, Crc32(r.data(), kReqCheckSum));
    return r;
}

int PtzDeviceCode(int command) {
    switch (command) {
    // This is kPtzStop itself, after which sendPtz records no stop as owed.
    case 0: return 17;
    case 5: return 7;
    case 6: return 8;
    case 7: return 5;
    case 8: return 6;
    case 9: return 1;
    case 10: return 2;
    case 11: return 3;
    case 12: return 4;
    case 13: return 9;
    case 14: return 10;
    default: return -1;
    }
}

uint32_t ReverseBits(uint32_t value, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i) {
        r = (r << 1) | (value & 1u);
        value >>= 1;
    }
    return r;
}

void InitCrc32Table(uint32_t table[256]) {
    constexpr uint32_t kPolynomial = 0x04C11DB7;
    for (uint32_t i = 0; i < 256; ++i) {
        // The polynomial is in unreflected form, so the index is reversed, stepped from the top
        // bit and the result reversed back; entry 1 becomes 0x77073096.
        uint32_t c = ReverseBits(i, 8) << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
        table[i] = ReverseBits(c, 32);
    }
}

// No bytes give 0, and the ASCII digits 123456789 give 0xCBF43926.
uint32_t Crc32(const uint8_t* bytes, size_t n) {
    const uint32_t* t = crcTable();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = (c >> 8) ^ t[(c ^ bytes[i]) & 0xFF];
    return ~c;
}

uint32_t SwapBytes32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace zsxw
