#pragma once
// The QQZM wire format as pure functions: "@!" packets with a total length, a
// command, a body, a sum checksum and "#"; the requests the client sends, the
// cutter with its resynchronisation, and the fields of the device's packets.
// Sockets and threads stay in QqzmParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qqzm {

inline constexpr size_t kMinPacket = 7;         // "@!", length, command, checksum, "#"
inline constexpr size_t kAssemblySize = 1048576;
inline constexpr size_t kFrameBufferSize = 524288;
inline constexpr size_t kLoginSize = 15;
inline constexpr size_t kStartVideoSize = 8;
inline constexpr size_t kPtzSize = 14;
inline constexpr size_t kStreamInfoSize = 7;
inline constexpr size_t kKeySize = 16;
inline constexpr int kDefaultPort = 80;

enum Command : uint8_t {
    kLogin = 0x01,
    kStartVideo = 0x02,
    kLoginAnswer = 0x11,
    kMedia = 0x12,
    kLogUpload = 0x13,
    kAudioAnswer = 0x14,
    kAlarmQueryAnswer = 0x42,
    kPtz = 0x46,
    kAlarmReport = 0x51,
    kListType = 0x52,
    kFileInfo = 0x54,
    kPacketNumber = 0x55,
    kDeleteAnswer = 0x56,
    kPtzAnswer = 0x57,
};

enum MediaKind : uint8_t { kVideo = 1, kAudio = 2 };

// Sum of the bytes modulo 256.
uint8_t Checksum(std::span<const uint8_t> bytes);

// The 8-byte plain login block: bytes 0-5 of the password field, bytes 6 and 7 zero.
std::array<uint8_t, 8> LoginBlock(const char* passwordField);
// The login request (15 bytes) around an enciphered block.
std::array<uint8_t, kLoginSize> BuildLogin(const uint8_t cipherBlock[8]);
std::array<uint8_t, kStartVideoSize> BuildStartVideo();
std::array<uint8_t, kPtzSize> BuildPtz(uint8_t deviceCode);

// The key setting as 32 hexadecimal digits; false when it is anything else.
bool ParseKey(const std::string& hex, uint8_t key[kKeySize]);

// Device PTZ code for an application command, or -1 when the table has none
// (the previous code is then sent again).
int PtzCode(int command);

// What the front of the assembly holds.
struct Cut {
    enum Kind { NeedMore, Packet, Skip } kind = NeedMore;
    size_t length = 0;  // Packet: its total length; Skip: bytes to drop
};
// Noise before "@!" is skipped (a trailing "@" is kept, its "!" may follow), and
// so is an "@!" whose length is below the smallest packet.
Cut CutPacket(std::span<const uint8_t> bytes);

struct StreamInfo {
    uint8_t status = 0;      // 1 verified, 2 too many users, 3 device fault, 4 wrong password
    uint8_t frameRate = 0;
    uint8_t videoFormat = 0;
    uint8_t audioFormat = 0;  // 1: G.711 A-law audio is delivered
    uint8_t fixedRate = 0;
    uint16_t bitRate = 0;
};
// From a whole login-answer packet; false when its body is shorter than 7 bytes.
bool ReadStreamInfo(std::span<const uint8_t> packet, StreamInfo* out);

struct Media {
    uint8_t kind = 0;
    uint8_t frameNo = 0;
    std::span<const uint8_t> data;  // video: after kind and number; audio: 4 bytes further
};
// From a whole media packet; false when it is too short to hold its fields
// (a video fragment needs 9 bytes, an audio frame more than 13).
bool ReadMedia(std::span<const uint8_t> packet, Media* out);

}  // namespace qqzm
