#pragma once
// The ZSLB binary command channel: 500-byte requests with a 20-byte big-endian
// header, the fixed-size replies and the alarm records. Pure functions; sockets
// and threads stay in ZslbParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace zslb {

inline constexpr size_t kRequestSize = 500;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kReplyHeadSize = 8;
inline constexpr size_t kLoginReplySize = 16;
inline constexpr size_t kChannelReplySize = 28;
inline constexpr size_t kAlarmRecordSize = 96;
inline constexpr size_t kAlarmStateSize = 88;
inline constexpr int kMaxChannel = 15;  // the live request selects the channel by a 16-bit mask
inline constexpr int kAllChannels = 255;
inline constexpr size_t kSearchRecordSize = 148;
inline constexpr size_t kSearchReplyLimit = 4194304;  // search reply bytes kept

enum Command : uint32_t {
    kLiveStream = 3,
    kAlarm = 4,
    kRecordSearch = 9,
    kChannelCount = 10,
    kPtz = 24,
    kLogin = 25,
    kPlayback = 29,
    kFastForward = 30,
};

using Request = std::array<uint8_t, kRequestSize>;
using AlarmState = std::array<uint8_t, kAlarmStateSize>;

// Header (1, command, sub-code, 0, 20 + body length) and body in a zeroed block;
// a body longer than the block holds is cut.
Request BuildRequest(uint32_t command, std::span<const uint8_t> body);
Request BuildLogin(std::string_view user, std::string_view password);
// channel 0..kMaxChannel; streamType 0 main, else sub.
Request BuildLiveStream(int channel, int streamType, std::string_view user, std::string_view password);
Request BuildChannelCount();
Request BuildAlarm(bool subscribe);

struct ReplyHead {
    uint32_t length = 0;
    uint32_t error = 0;
};
bool ReadReplyHead(std::span<const uint8_t> bytes, ReplyHead* out);

// Command 9 for one day: channel 0..15 or kAllChannels (callers check the range).
Request BuildRecordSearch(const TimeInfo& start, const TimeInfo& end, int channel, int fileType);
// Command 29: seventeen words most significant byte first.
Request BuildPlayback(const VideoFileInfo& file);
// Command 24: channel, device PTZ code and parameter.
Request BuildPtz(int channel, uint32_t code, uint32_t parameter);
// Command 30.
Request BuildFastForward(int channel);

// The device PTZ code of a player PTZ command (0 for a command not in the table).
uint32_t PtzDeviceCode(int command);
// Preset codes carry the preset number 1..255 as their parameter.
bool PtzIsPreset(uint32_t code);
// Codes after which no stop is sent.
bool PtzNeedsStop(uint32_t code);

// One 148-byte record of a search reply, translated: the file type by the
// record type (1 -> 3, 2 -> 1, 3 -> 6, 4 -> 7, other 0), the channel the highest
// bit of the mask, dates from the search's start and end days.
bool ReadSearchRecord(std::span<const uint8_t> bytes, const TimeInfo& start, const TimeInfo& end,
                      VideoFileInfo* out);
int FileTypeForRecordType(uint32_t recordType);
int ChannelForMask(uint32_t mask);

struct LoginReply {
    uint32_t length = 0, error = 0, privilege = 0, remotePrivilege = 0;
};
bool ReadLoginReply(std::span<const uint8_t> bytes, LoginReply* out);
// 9 normal user 1, 10 manager 2, 11 super user 3; anything else 0.
int PrivilegeFor(uint32_t errorCode);

struct ChannelReply {
    uint32_t state = 0;
    uint32_t model = 0;  // the model word read most significant byte first
};
bool ReadChannelReply(std::span<const uint8_t> bytes, ChannelReply* out);
// Channel count of a device model; 0 for a model not known.
int ChannelsForModel(uint32_t model);

struct AlarmRecord {
    uint16_t kind = 0;
    uint16_t code = 0;
    AlarmState state{};
};
inline constexpr uint16_t kAlarmKind = 0xa1;
inline constexpr uint16_t kAlarmSubscribed = 0xff;
bool ReadAlarmRecord(std::span<const uint8_t> bytes, AlarmRecord* out);
// Whether the bytes begin an alarm record as far as they go: its kind, 0xa1,
// little-endian.
bool OpensAlarmRecord(std::span<const uint8_t> bytes);

struct RaisedAlarm {
    int16_t type;
    int16_t channel;
};
// Alarms raised from one state to the next, in report order: motion, alarm
// inputs, video loss by ascending index, then the disk (on the session's channel).
std::vector<RaisedAlarm> RaisedAlarms(const AlarmState& previous, const AlarmState& current, int sessionChannel);

}  // namespace zslb
