#pragma once
// The RM protocol: 500-byte request blocks with a 20-byte header, the short
// fixed replies, the control-connection messages ("ALARMSTAT", "HEARTBEAT",
// "DEVSTATUS"), the chunked H.264 media with its own head and time scale, record
// search replies and the device's configuration block. Pure functions; sockets
// and threads stay in RmParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VORudero/AllStreamParser/ConfigRecords.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace rm {

inline constexpr size_t kBlockSize = 500;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kReplySize = 8;
inline constexpr size_t kSearchRecordSize = 148;
inline constexpr size_t kSearchNameSize = 128;
inline constexpr size_t kAlarmRecordSize = 44;
inline constexpr size_t kConfigHeadSize = 32;
inline constexpr size_t kModelReplySize = 28;
inline constexpr int kMaxConfigChannels = 16;  // channels a configuration write may touch

enum Command : uint32_t {
    kMediaLogin = 3,
    kSearch = 9,
    kDeviceModel = 10,
    kReadConfig = 14,
    kWriteConfig = 15,
    kPtz = 0x18,
    kLogin = 0x30,
    kPlayControl = 0x34,
};

enum PlayAction : uint8_t { kPlay = 0, kPause = 1, kSeek = 2 };

using Block = std::array<uint8_t, kBlockSize>;
using ClientId = std::array<uint8_t, 16>;
using Credentials = std::array<uint8_t, 64>;
using ChunkId = std::array<uint8_t, 8>;

// Header (1, command, sequence, session word 0, length) in a zeroed block. The
// sequence number is little-endian except in the media login.
Block BuildHeader(uint32_t command, uint32_t sequence, uint32_t length, bool bigEndianSequence = false);

// User name in bytes 0-31, password in 32-63: each at most 31 characters, so
// each half stays a terminated text.
Credentials BuildCredentials(std::string_view user, std::string_view password);
// The id made at construction: u32 1, u16 2, u16 3, u32 random, four zeros.
ClientId MakeClientId(uint32_t random);
// The id as Prepare rewrites it: eight zeros, 0x31, 0, the random value's upper
// half (bytes 10-11 unchanged) and four zeros.
ClientId PreparedClientId(const ClientId& id);

Block BuildLogin(uint32_t sequence, const Credentials& credentials, const ClientId& id);
// Channel outside 0-31 selects no channel.
Block BuildMediaLogin(uint32_t sequence, int channel, int streamType, const Credentials& credentials);
// The dates of the file's start and end; the hour, minute and second of seekTo
// for a seek, else of the file's start.
Block BuildPlayControl(uint32_t sequence, PlayAction action, const ClientId& id, const VideoFileInfo& file,
                       const TimeInfo* seekTo = nullptr);
Block BuildSearch(uint32_t sequence, const TimeInfo& start, const TimeInfo& end, int channel, int fileType);
// 2 for file types 1 and 5, 1 for 2, 3 for any other.
uint32_t SearchKind(int fileType);
// The start block of a PTZ call (232 bytes long for command 15, else 52).
Block BuildPtzStart(uint32_t sequence, int command, int data, int channel);
Block BuildPtzStop(uint32_t sequence, int sessionChannel);
// A block built ahead (the stop block a moved camera is owed), numbered when it
// goes out: the sequence number little-endian, as every block but the media login.
Block Numbered(Block b, uint32_t sequence);
// Device code of a PTZ command; found is false for a command the table lacks (code 0).
int32_t PtzCode(int command, bool* found = nullptr);
Block BuildModelQuery(uint32_t sequence);
Block BuildReadConfig(uint32_t sequence);
// text: the text of the read reply's head (at most 16 bytes go out).
Block BuildWriteConfig(uint32_t sequence, std::span<const uint8_t> text, uint32_t total);

// ---- replies ----
uint32_t Le32(const uint8_t* p);
uint32_t Be32(const uint8_t* p);
// Control login: the second u32 is 9, 10 or 11.
bool LoginAccepted(std::span<const uint8_t> reply);
// Media login: {16, 0}.
bool MediaLoginAccepted(std::span<const uint8_t> reply);
// Play control: first u32 not 0, second 0.
bool PlayControlAccepted(std::span<const uint8_t> reply);
// Status word at bytes 4-7 of an 8-byte reply is 0.
bool StatusOk(std::span<const uint8_t> reply);

struct SearchHead {
    uint32_t total = 0;  // counts the 8 head bytes
    uint32_t status = 0;
};
// Reads the 8-byte head; false when fewer bytes are given, the status is not 0
// or the total is below 8 or leaves more record bytes than maxRecordBytes.
bool ReadSearchHead(std::span<const uint8_t> bytes, size_t maxRecordBytes, SearchHead* out);

struct SearchRecord {
    uint32_t fileSize = 0;
    uint32_t fileType = 0;
    uint32_t channelMask = 0;
    std::array<uint8_t, kSearchNameSize> name{};
    uint8_t start[3] = {};
    uint8_t end[3] = {};
};
bool ReadSearchRecord(std::span<const uint8_t> bytes, SearchRecord* out);
// Highest set bit of the mask, or fallback for an empty mask.
int HighestChannel(uint32_t mask, int fallback);

// Device model of a query reply whose first 20 bytes repeat the request's, or -1.
int ReadModel(std::span<const uint8_t> reply, const Block& request);
// Channel count of a device model; 0 for a model not listed.
int ChannelsForModel(int model);

struct ConfigHead {
    uint32_t status = 0;
    std::array<uint8_t, 20> text{};
    uint32_t total = 0;
};
bool ReadConfigHead(std::span<const uint8_t> bytes, ConfigHead* out);

// ---- configuration block ----
// The channel's settings as read from the block; bytes the block does not hold read as 0.
_ChannelInfoSetting ReadChannelSetting(std::span<const uint8_t> block, int channel);
// Writes the record's stream and alarm settings for one channel into the block;
// bytes beyond the block are left alone.
void WriteChannelSetting(std::span<uint8_t> block, const _ChannelInfoSetting& setting, int channel);
// The first 8 bytes of the record's name into the channel's name slot.
void WriteChannelName(std::span<uint8_t> block, const _ChannelInfoSetting& setting, int channel);
// The three device alarm bytes from the record's second alarm array.
void WriteDeviceAlarm(std::span<uint8_t> block, const _ChannelInfoSetting& setting);

// ---- control messages ----
inline constexpr size_t kMessageMinimum = 72;  // bytes from a marker before it is read
inline constexpr size_t kHeartbeatSize = 72;
inline constexpr size_t kDevStatusSize = 24;
inline constexpr size_t kAlarmHeadSize = 40;
inline constexpr size_t kMarkerSize = 10;  // nine letters and the terminator

struct MessageCut {
    enum class Kind { NeedMore, Retry, DevStatus, Heartbeat, Alarm };
    Kind kind = Kind::NeedMore;
    size_t skip = 0;  // bytes to drop first (garbage in front, or a dropped marker)
    size_t size = 0;  // the message after them
};
// The next step over the held bytes. With no marker only the last bytes that may
// begin one are kept; an alarm message longer than capacity drops its marker.
MessageCut CutMessage(std::span<const uint8_t> bytes, size_t capacity);

// ALARM_* type of a device alarm code (0 for a code not mapped).
int16_t AlarmType(uint32_t code);
// The alarms of an "ALARMSTAT" message's payload: one per bit 0-30 set in both
// channel masks of each 44-byte record.
std::vector<AlarmInfo> AlarmsOf(std::span<const uint8_t> payload);

// ---- media chunks ----
struct ChunkIds {
    ChunkId other{};  // "0dc": not a key frame
    ChunkId key{};    // "1dc"
};
ChunkIds MakeChunkIds(int channel);

struct ChunkCut {
    enum class Kind { NeedMore, Retry, Frame };
    Kind kind = Kind::NeedMore;
    size_t skip = 0;
    size_t size = 0;  // head, extension and payload
    bool key = false;
    uint32_t payloadSize = 0;
    size_t payloadOffset = 0;
    uint64_t timeValue = 0;
    bool hasTime = false;  // an extension of at least six bytes
    int8_t time[6] = {};   // year, month, day, hour, minute, second
};
// The next step over the held bytes: only the session's own two ids are chunks;
// a chunk longer than capacity is a false id.
ChunkCut CutChunk(std::span<const uint8_t> bytes, const ChunkIds& ids, size_t capacity);

struct TimeBase {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// The frame time: on the time base (replaced from a chunk that carries one) plus
// the millisecond of the time value / 10,000, or, on a live sub stream, the low
// 32 bits of the time value.
uint32_t FrameTimeMs(const ChunkCut& cut, bool baseRule, TimeBase* base);

}  // namespace rm
