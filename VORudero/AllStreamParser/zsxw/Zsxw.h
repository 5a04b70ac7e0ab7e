#pragma once
// ZSXW wire format as pure functions: the 4-byte control header and every
// control packet, the login and device-information replies, the 64-byte media
// request with its CRC-32, and the PTZ table. Sockets and threads stay in
// ZsxwParser; the media bytes go to the program-stream demultiplexer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteBuffer.h"

namespace zsxw {

constexpr size_t kHeaderSize = 4;
constexpr uint8_t kLogin = 0x45;       // 'E'
constexpr uint8_t kDeviceInfo = 0x46;  // 'F'
constexpr uint8_t kHeartbeat = 0x0D;
constexpr uint8_t kPtz = 0x47;         // 'G'
constexpr uint8_t kPtzStop = 17;

constexpr size_t kLoginSize = 8;
constexpr size_t kLoginReplySize = 8;
constexpr size_t kDeviceInfoRequestSize = 4;
constexpr size_t kDeviceInfoReplySize = 84;
constexpr size_t kDeviceInfoSize = 80;
constexpr size_t kPtzSize = 7;
constexpr size_t kMediaRequestSize = 64;
constexpr int kMediaChunk = 10240;

// Media request layout.
constexpr size_t kReqMagic = 0, kReqPassword = 4, kReqChannelMask = 8, kReqStreamKind = 12, kReqValue20 = 20,
                 kReqCheckSum = 60;
constexpr uint32_t kMediaMagic = 0xDBFACE03;
static_assert(kReqCheckSum + 4 == kMediaRequestSize);

// The device-information record: opaque but for the media port and channel count.
struct ZsxwDeviceInfo {
    uint8_t raw[kDeviceInfoSize] = {};
    static constexpr size_t kMediaPortOffset = 22;    // u16 little-endian
    static constexpr size_t kChannelCountOffset = 33;  // signed byte
    uint16_t MediaPort() const { return static_cast<uint16_t>(raw[kMediaPortOffset] | raw[kMediaPortOffset + 1] << 8); }
    int ChannelCount() const { return static_cast<int8_t>(raw[kChannelCountOffset]); }
};
static_assert(sizeof(ZsxwDeviceInfo) == 80);
static_assert(ZsxwDeviceInfo::kMediaPortOffset + 4 == 26 && ZsxwDeviceInfo::kChannelCountOffset + 4 == 37);

// The password's leading decimal digits as a number (modulo 2^32); 0 when it
// does not begin with a digit.
uint32_t NumericPassword(const char* password);

std::array<uint8_t, kLoginSize> BuildLogin(uint32_t numericPassword);
std::array<uint8_t, kDeviceInfoRequestSize> BuildDeviceInfoRequest();
// The first heartbeat of a session carries 60 (u16 big-endian) and two zeros.
// Writes it into out (8 bytes) and returns its length, 8 or 4.
size_t BuildHeartbeat(bool first, uint8_t out[8]);
std::array<uint8_t, kPtzSize> BuildPtz(uint8_t deviceCode, int channel);

enum class LoginReply { Accepted, WrongPassword, Refused, NotLogin, Short };
// The reply as far as it came (at most 8 bytes are looked at).
LoginReply ReadLoginReply(std::span<const uint8_t> reply);

// Gathers the 84-byte device-information reply from reads of the control
// connection: until its first byte is in, bytes that are not 0x46 are dropped.
class DeviceInfoReader {
public:
    // Bytes to ask the next read for: 4 while nothing is collected, then the rest.
    size_t want() const;
    void input(const uint8_t* bytes, size_t n);
    bool complete() const { return m_bytes.size() == kDeviceInfoReplySize; }
    bool started() const { return !m_bytes.empty(); }
    ZsxwDeviceInfo info() const;  // once complete

private:
    vor::ByteBuffer m_bytes{kDeviceInfoReplySize};
};

// 2^channel when the channel is below the device's count and fits the 32-bit
// mask, else 1.
uint32_t ChannelMask(int channel, int channelCount);
// 2 for the sub stream (type 1), else 0.
uint32_t StreamKind(int streamType);
std::array<uint8_t, kMediaRequestSize> BuildMediaRequest(uint32_t numericPassword, int channel, int channelCount,
                                                         int streamType);

// Device PTZ code of an application command, or -1 for commands without one.
int PtzDeviceCode(int command);

// CRC-32 of IEEE 802.3 and zlib (reflected 0x04C11DB7, initial and final complement).
uint32_t ReverseBits(uint32_t value, int bits);
void InitCrc32Table(uint32_t table[256]);
uint32_t Crc32(const uint8_t* bytes, size_t n);
uint32_t SwapBytes32(uint32_t value);

}  // namespace zsxw
