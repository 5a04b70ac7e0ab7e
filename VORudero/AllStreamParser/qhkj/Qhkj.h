#pragma once
// Qhkj wire format as pure functions: "AAAA" frames (tag, 32-bit length, then
// that many bytes), the 16-byte message header, every request the client sends,
// the greeting, cutting frames out of a byte stream, walking the messages and
// "PACK" playback parts of a frame, media headers, audio blocks, search entries,
// the PTZ table and the local-time conversions. All numbers little-endian.
// Sockets and threads stay in QhkjParser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace qhkj {

inline constexpr size_t kFrameHeadSize = 8;  // "AAAA" and the length of the rest
inline constexpr size_t kHeaderSize = 16;    // command, reserved, version, body length
inline constexpr uint32_t kVersion = 10;
inline constexpr size_t kAssemblySize = 524288;
inline constexpr size_t kPlaybackSize = 102400;
inline constexpr size_t kMediaHeaderSize = 60;
inline constexpr size_t kPackHeaderSize = 28;
inline constexpr size_t kPackPrefixSize = 16;  // unread bytes before part 1's media header
inline constexpr size_t kAudioBlockSize = 168;
inline constexpr size_t kAudioBlockHead = 8;
inline constexpr size_t kAudioBlockData = 160;
inline constexpr size_t kGreetingMax = 1024;
inline constexpr size_t kGreetingMin = 16;
inline constexpr size_t kCredentialField = 36;
inline constexpr size_t kSearchPrefixSize = 16;
inline constexpr size_t kSearchEntrySize = 24;
inline constexpr size_t kRecvChunk = 30720;

enum Command : uint32_t {
    kLogin = 0x1101,
    kLoginExtra = 0x1102,
    kOpenLive = 0x1201,
    kStopLive = 0x1203,
    kSearch = 0x1501,
    kPlayback = 0x1502,
    kPlaybackStop = 0x1507,
    kMediaAck = 0x150B,
    kPtz = 0x1702,
    // from the device
    kLoginAccepted = 0x10001,
    kLoginRefused = 0x10002,
    kAlarmVideoLoss = 0x9000001,
    kAlarmMotion = 0x9000002,
    kAlarmSwitchInput = 0x9000003,
    kChannelCount = 0x9000004,
    kMedia = 0xA000001,
    kSearchReply = 0x50001,
    kSearchFailed = 0x50002,
    kPtzDone = 0x70008,
    kPtzFailed = 0x70009,
    kTalkAccepted = 0xB0001,
    kTalkRefused = 0xB0002,
    kConfigEntered = 0x40001,
    kConfigData = 0x40002,
    kConfigFailed = 0x40004,
    kColourValues = 0x30001,
};

enum MediaType : uint32_t {
    kVideo = 1,
    kAudio = 2,
    kTalkAudio = 3,
    kJpeg = 4,
    kVideoFormat = 5,
    kAudioFormat = 6,
    kTalkAudioFormat = 7,
};

// Status the device's "login overload" refusal gives (shown as "Login fail").
inline constexpr int kStatusLoginOverload = -6;

using Bytes = std::vector<uint8_t>;

inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// ---- requests ----

// The 32-bit value 1 shifted left by the channel (count taken modulo 32),
// sign-extended to 64 bits.
uint64_t ChannelMask(int channel);
// channel + 1 as a 32-bit value, sign-extended to 64 bits.
uint64_t ChannelPlusOne(int channel);

// "AAAA", length 16 + body, header (command, 0, 10, body length), body.
Bytes BuildMessage(uint32_t command, std::span<const uint8_t> body);
// 164 bytes: the first 36 bytes of user and password, zero padded.
Bytes BuildLogin(std::string_view user, std::string_view password);
// 60 bytes: the mask at body 4-11 (stream type 0) or 12-19 (any other), and at 28-35.
Bytes BuildOpenLive(int channel, int streamType);
// 60 bytes: 0x1203 with the main mask for channel 0, else the sub mask.
Bytes BuildStopLive(int channel);
// 68 bytes, echoing bytes 32-35 of the media header acknowledged.
Bytes BuildMediaAck(uint32_t echo);
// "AAAA" and length 0.
Bytes BuildKeepAlive();
// 68 bytes each.
Bytes BuildSearch(int channel, uint32_t start, uint32_t end);
Bytes BuildPlayback(uint64_t channelField, uint32_t start, uint32_t end);
Bytes BuildPlaybackStop();
// 40 bytes: channel, data, device code, data.
Bytes BuildPtz(int channel, int data, uint32_t code);
// A request whose 8-byte body holds only the 16-bit channel, and one without body.
Bytes BuildChannelRequest(uint32_t command, int channel);
Bytes BuildEmptyRequest(uint32_t command);

// ---- greeting ----

struct Greeting {
    bool accepted = false;  // "head" and protocol version 10
    uint32_t version = 0;   // bytes 12-15, when present
};
Greeting ReadGreeting(std::span<const uint8_t> block);

// ---- frames ----

struct Cut {
    enum Kind { NeedMore, Whole, TooLarge } kind = NeedMore;
    uint32_t length = 0;  // the frame's length field
    size_t total = 0;     // head + length
};
// The frame at the front of bytes. TooLarge when it could never be held in a
// buffer of capacity bytes. The tag is not checked.
Cut CutFrame(std::span<const uint8_t> bytes, size_t capacity = kAssemblySize);
// Offset of the first "AAAA" at or after from, or npos.
inline constexpr size_t npos = static_cast<size_t>(-1);
size_t FindTag(std::span<const uint8_t> bytes, size_t from = 0);

// The header in front of every message body, 16 bytes on the wire.
struct QhkjMsgHeader {
    uint32_t command = 0;
    uint32_t reserved = 0;
    uint32_t version = kVersion;
    uint32_t bodyLength = 0;
};
// The header at p (kHeaderSize bytes readable), and written at p.
QhkjMsgHeader ReadMsgHeader(const uint8_t* p);
void WriteMsgHeader(const QhkjMsgHeader& h, uint8_t* p);

struct PackHeader {
    uint32_t parts = 0;
    uint32_t part = 0;
    uint32_t payloadLength = 0;
};

// One message or playback part of a frame's contents.
struct Item {
    enum Kind {
        End,        // fewer than a header's bytes remain
        Message,    // header and body
        Pack,       // "PACK" header and payload
        Truncated,  // its header declares more than the frame holds: the rest is not handled
    } kind = End;
    uint32_t command = 0;
    std::span<const uint8_t> body;  // message body or pack payload
    PackHeader pack;
    size_t next = 0;  // offset of the following item
};
Item NextItem(std::span<const uint8_t> frame, size_t at);

// ---- media ----

struct MediaHeader {
    uint32_t kind = 0;  // 0 P frame, else key frame
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t echo = 0;  // bytes 32-35
    uint64_t timeUs = 0;
};
// The header of a media body; false when the body is shorter than the header.
bool ReadMediaHeader(std::span<const uint8_t> body, MediaHeader* out);
// The media data the header announces; false when the body does not hold it.
bool MediaData(std::span<const uint8_t> body, const MediaHeader& h, std::span<const uint8_t>* out);
// Whole 168-byte blocks in the data, and their 160-byte audio parts copied to
// out (blocks x 160 bytes).
inline size_t AudioBlocks(std::span<const uint8_t> data) { return data.size() / kAudioBlockSize; }
void CopyAudio(std::span<const uint8_t> data, uint8_t* out);

// ---- search ----

struct SearchEntry {
    int16_t fileType = 0;
    uint32_t start = 0;
    uint32_t end = 0;
};
inline size_t SearchEntries(size_t bodyLength) {
    return bodyLength < kSearchPrefixSize ? 0 : (bodyLength - kSearchPrefixSize) / kSearchEntrySize;
}
SearchEntry ReadSearchEntry(const uint8_t* entry);  // kSearchEntrySize bytes

// ---- tables ----

// Device PTZ code of a player command, or -1 for a command the table lacks.
int PtzCode(int command);
// Text of a PTZ failure code, or null.
const char* PtzFailureText(uint32_t code);
struct Refusal {
    int status = 0;               // 0: the reason changes nothing
    const char* text = nullptr;
};
Refusal LoginRefusal(uint32_t reason);
// Alarm type of an alarm message, or -1 when the command is none.
int AlarmType(uint32_t command);

// ---- time ----

// Seconds since 1970 of a calendar time read as local time (daylight saving unknown).
uint32_t LocalSeconds(const TimeInfo& t);
// The local calendar time of a count of seconds.
TimeInfo LocalTime(uint32_t seconds);
// (hour x 3600 + minute x 60 + second) x 1000 of the local time of the count.
uint32_t MillisOfDay(uint32_t seconds);

}  // namespace qhkj
