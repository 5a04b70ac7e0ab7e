#pragma once
// The SDVR protocol of player type 2: the 16-byte little-endian session header,
// the request bodies, the challenge digest, the media packets ("HBMS"/"MSV2"),
// the alarm status, record-search pages and channel settings. Pure functions over
// byte spans; sockets and threads stay in HbParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VORudero/AllStreamParser/ConfigRecords.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace sdvr {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kLoginRecordSize = 56;
inline constexpr size_t kLoginRequestSize = 1024;
inline constexpr size_t kDeviceInfoSize = 598;
inline constexpr size_t kDeviceInfoChannelCount = 52;
inline constexpr size_t kDeviceInfoNames = 86;  // 32 bytes per channel name
inline constexpr size_t kChannelNameSize = 32;
inline constexpr size_t kAlarmStatusSize = 528;
inline constexpr size_t kAlarmChannels = 128;
inline constexpr size_t kAlarmDisks = 16;
inline constexpr size_t kLiveOpenBodySize = 22;
inline constexpr size_t kPlaybackBodySize = 8;
inline constexpr size_t kSearchBodySize = 14;
inline constexpr size_t kSearchPageUsed = 1604;
inline constexpr size_t kSearchEntrySize = 16;
inline constexpr int kSearchPageEntries = 100;
inline constexpr size_t kPtzRecordSize = 17;
inline constexpr size_t kSettingsBodySize = 30;
inline constexpr size_t kStreamBlockSize = 12;
inline constexpr size_t kNameBlockSize = 1275;
inline constexpr size_t kMediaHeaderMin = 20;  // the fields every media header carries
inline constexpr size_t kSaltSize = 16;

enum Command : uint16_t {
    kLogin = 0,
    kOpenLive = 2,
    kEndSession = 2,
    kStopLive = 3,
    kStartLive = 6,
    kPtz = 7,
    kAlarmMask = 25,
    kAlarmSwitch = 26,
    kNameBlock = 42,
    kWriteNameBlock = 43,
    kSettings = 44,
    kWriteSettings = 45,
    kChallenge = 64,
    kSearch = 69,
    kPlaybackOpen = 73,
    kPlaybackControl = 76,
    kKeepAlive = 255,
    kAlarmStatus = 255,
};

struct Header {
    uint8_t magic[4] = {'S', 'D', 'V', 'R'};
    uint32_t session = 0;
    uint16_t command = 0;
    uint16_t length = 0;
    uint16_t result = 0;
    uint16_t reserved = 0;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

// Reads the first 16 bytes (the caller has them).
Header ReadHeader(const uint8_t* p);
HeaderBytes WriteHeader(const Header& h);
bool HasMagic(std::span<const uint8_t> bytes);
// Where the first whole header magic is (an answer among media packets), or
// bytes.size() when there is none.
size_t FindMagic(std::span<const uint8_t> bytes);

// The session header with command and length set, then the body as given.
std::vector<uint8_t> BuildRequest(const Header& session, uint16_t command, uint16_t length,
                                  std::span<const uint8_t> body = {});

// ---- login ----

// MD5 of the pieces one after another.
void MD5DigestParts(uint8_t out[16], std::span<const std::span<const uint8_t>> parts);
// MD5 of the challenge byte, the first (passwordLength mod 256) password bytes and the salt.
void MakeLoginDigest(uint8_t out[16], uint8_t challenge, const char* password, int passwordLength,
                     const uint8_t salt[kSaltSize]);
// 32 hex digits into 16 bytes; false for anything else.
bool ParseSalt(std::string_view hex, uint8_t out[kSaltSize]);
// user[32] (at most 32 bytes of the name, zero-padded), digest[16], u32 name length, u32 16.
std::array<uint8_t, kLoginRecordSize> BuildLoginRecord(std::string_view user, const uint8_t digest[16]);
// Header (command 0, length 56), the record, zeros to 1024 bytes.
std::vector<uint8_t> BuildLoginRequest(const Header& session, const std::array<uint8_t, kLoginRecordSize>& record);

// ---- date-time ----

uint32_t PackDateTime(const TimeInfo& t);
TimeInfo UnpackDateTime(uint32_t v);

// ---- media packets ----

struct MediaCut {
    enum class Kind { NeedMore, Skip, Packet };
    Kind kind = Kind::NeedMore;
    size_t size = 0;  // Skip: bytes to drop; Packet: bytes the packet occupies
    size_t headerLength = 0;
    size_t payloadLength = 0;  // bytes
    bool frame = false;        // bit 28
    uint32_t frameType = 0;    // bits 0-1 of the frame word
    uint32_t timeStampMs = 0;  // second of the day x 1000 + hundredths x 10
    bool falseLength = false;  // Skip: the front's length fields were found false
    uint64_t claimed = 0;      // the packet length they gave
};

// What the packet reader keeps between calls over the same held bytes. The
// caller drops exactly what each Skip or Packet says and resets this when it
// empties the held bytes.
struct MediaSync {
    // Set once a packet was cut or a length found false: from then on a front
    // that is no header mark is lost sync and is searched byte by byte for the
    // next one. Before that, such a front is dropped 16 bytes at a time.
    bool afterPacket = false;
    // While the front packet waits for its bytes: positions below `scanned` were
    // looked at for packets that contradict its length; `pending` are such
    // packets whose own end has not arrived yet.
    size_t scanned = 0;
    std::array<uint32_t, 8> pending{};
    size_t pendingCount = 0;
};

// The next step over the held bytes. A packet is at most `capacity` bytes (the
// receive buffer: no longer one can be assembled). Its length is false when its
// header is shorter than its own fields, when it is longer than that, when
// bytes after its end cannot begin a header mark ("HBMS", "MSV2", or "SDVR" of a
// 16-byte header), or, while it waits for its bytes, when a whole packet inside
// it is followed by a header mark: then the front is dropped up to the next
// media magic, never waited out or skipped by that length.
MediaCut CutMedia(std::span<const uint8_t> held, size_t capacity, MediaSync& sync);

// ---- control messages ----

struct MessageCut {
    enum class Kind { NeedMore, Skip, Message };
    Kind kind = Kind::NeedMore;
    size_t size = 0;  // Skip: bytes to drop; Message: header + body length
    Header header;
};
// Control-connection messages are a header and `length` body bytes. A front
// without the magic is dropped up to the next possible magic; a message that
// could never fit `capacity` bytes drops its header.
MessageCut CutMessage(std::span<const uint8_t> held, size_t capacity);
// A device alarm-status message whose body is complete.
bool IsAlarmStatus(const Header& h);

// ---- live and playback ----

std::array<uint8_t, kLiveOpenBodySize> BuildLiveOpenBody(int channel, int streamType);
std::array<uint8_t, kPlaybackBodySize> BuildPlaybackBody(int channel, const TimeInfo& start);
std::array<uint8_t, kPlaybackBodySize> BuildPlaybackControl(uint32_t playbackId, bool pause, bool seek,
                                                            uint8_t percent);
// The u32 at the start of a playback answer's body (4 bytes the caller has).
uint32_t ReadPlaybackId(const uint8_t* body);
// Stop-live: the channel, 1, 0, 0.
std::array<uint8_t, 4> BuildStopLiveBody(int channel);
// Position of target within start..end in percent, 1 to 100. Dates are not used;
// a file crossing midnight counts on past it; a zero span gives 1.
int SeekPercent(const TimeInfo& start, const TimeInfo& end, const TimeInfo& target);

// ---- alarms ----

struct RaisedAlarm {
    int16_t type;
    int16_t channel;
};
using AlarmStatus = std::array<uint8_t, kAlarmStatusSize>;
// Rising edges from previous to current: disks first, then per channel (below
// channelCount, at most 128) input, blind, motion, loss.
std::vector<RaisedAlarm> RaisedAlarms(const AlarmStatus& previous, const AlarmStatus& current, int channelCount);

// ---- record search ----

uint8_t SearchTypeMask(int fileType);
std::array<uint8_t, kSearchBodySize> BuildSearchBody(int channel, uint8_t mask, const TimeInfo& start,
                                                     const TimeInfo& end, uint16_t firstIndex);
// nFileType of an entry's type code (0 for a code without one).
int16_t FileTypeForCode(uint8_t code);

struct SearchEntry {
    TimeInfo start{};
    TimeInfo end{};
    uint32_t size = 0;
    int8_t param = 0;
    uint8_t code = 0;
};
struct SearchPage {
    int64_t total = 0;                  // as the device reports it (signed)
    std::vector<SearchEntry> entries;   // only those whose 16 bytes arrived
    bool hasFirstCode = false;          // the first entry's type code arrived
    int8_t firstCode = 0;
};
// Reads a page body of `body.size()` bytes, taking at most `wanted` entries.
SearchPage ReadSearchPage(std::span<const uint8_t> body, int wanted);
// Pages for a total: ceil(total / 100); 0 for a total of 0 or less.
int SearchPageCount(int64_t total);

// ---- PTZ ----

uint32_t PtzCode(int command, bool extended);
inline constexpr uint32_t kPtzStop = 0x10028;
using PtzRecord = std::array<uint8_t, kPtzRecordSize>;
PtzRecord BuildPtzRecord(int channel, uint32_t code, int data);

// ---- channel settings ----

// The command-43 block from the command-42 reply: the reply's bytes (zero-filled
// to 1275), bytes 1-4 the block size, the name and its zero from byte 5. Every
// other byte goes back as the device sent it.
std::vector<uint8_t> BuildNameBlock(std::span<const uint8_t> reply, std::string_view name);

// First value: device code <-> record value (its own inverse on 1..6).
int FirstValueFromCode(int code);
int FirstValueToCode(int value);
int SecondValueFromCode(int code);
int SecondValueToCode(int value);

// A channel's settings body (commands 44 and 45): the channel, byte 5 a
// selector, the main stream's block from byte 6 and the sub stream's from 18.
using SettingsBody = std::array<uint8_t, kSettingsBodySize>;
// The main and sub stream of a command-44 reply body; the rest of the record zero.
_ChannelInfoSetting ReadStreamSettings(const SettingsBody& body);
// What a write carries for a channel whose settings were never read: selector 1, zeros.
SettingsBody UnreadSettings();
// The command-45 body: the channel, bytes 5-29 as last read (`held`), the sub
// stream's format, level (twice) and frame rate from the record.
SettingsBody BuildSettingsWrite(int channel, const SettingsBody& held, const _ChannelInfoSetting& setting);
// The alarm-output switch (command 26): on when any second alarm byte is 1, and
// the channel's bit (every channel for 255 or when off; none past channel 15).
std::array<uint8_t, 3> BuildAlarmSwitch(const _ChannelInfoSetting& setting, int channel);

}  // namespace sdvr
