#pragma once
// Kest wire format as pure functions: the 4-byte command header and every
// request the session sends, the media-connection greeting, cutting media packets
// (00 00 01 C7), walking alarm messages, search records, playback controls and
// the PTZ table. Sockets and threads stay in KestParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace kest {

constexpr size_t kHeaderSize = 4;
constexpr size_t kMediaBufferSize = 512 * 1024;
constexpr size_t kPacketHeader = 18;
constexpr size_t kGreetingSize = 14;
constexpr size_t kControlSize = 16;
constexpr size_t kDataRequestSize = 12;
constexpr size_t kDeviceRecordSize = 272;
constexpr size_t kDeviceInfoSize = 134;
constexpr size_t kCredentialField = 50;
constexpr int kDefaultCommandPort = 5050;
constexpr uint32_t kLivePortBase = 6050;
constexpr uint32_t kDataRequestMagic = 0x00612150;
constexpr uint32_t kSearchTimeShift = 57600;  // the device's clock runs 16 hours behind UTC

enum Cmd : uint8_t {
    START_LIVE = 0x05,
    STOP_LIVE = 0x06,
    CONFIG = 0x15,
    LOGIN = 0x18,
    LOGOUT = 0x19,
    ALARM_SUBSCRIBE = 0x20,
    ALARM_UNSUBSCRIBE = 0x21,
    ALARM_LISTEN = 0x22,
    ALARM_IGNORED = 0x24,
    ALARM = 0x25,
    SEARCH = 0x44,
    SEARCH_END = 0x45,
    PLAYBACK = 0x48,
};

enum ControlCmd : uint32_t { CTRL_DATA = 1, CTRL_PAUSE = 3, CTRL_SEEK = 12, CTRL_LENGTH = 17 };
enum FrameKind : uint8_t { KEY_FRAME = 1, VIDEO_FRAME = 2, AUDIO_FRAME = 8 };

using Bytes = std::vector<uint8_t>;

// ---- header ----

struct Header {
    uint8_t dir = 0;
    uint8_t type = 0;
    uint8_t cmd = 0;
    uint16_t length = 0;  // bytes after the header
};
Header ReadHeader(const uint8_t* p);  // needs kHeaderSize bytes

// ---- requests on the command connection ----

Bytes BuildLogin(std::string_view user, std::string_view password);
Bytes BuildLogout();
Bytes BuildStartLive(int channel, uint32_t key);
Bytes BuildStopLive(int channel, uint8_t connectId);
Bytes BuildAlarmSubscription();
Bytes BuildAlarmUnsubscription();
Bytes BuildAlarmListening();
Bytes BuildDeviceInfoQuery();
Bytes BuildSearch(int channel, uint32_t typeCode, uint32_t start, uint32_t end, uint32_t key);
Bytes BuildSearchEnd();
// The file name is sent with its terminator, cut at the record's field.
Bytes BuildOpenPlayback(const uint8_t* name, size_t nameField, uint32_t key);
Bytes BuildStopPlayback(uint16_t playbackId);
Bytes BuildPtz(int channel, uint32_t deviceCode, uint32_t argument, uint32_t speed);

// ---- requests on the media connection ----

std::array<uint8_t, kDataRequestSize> BuildDataRequest(uint32_t number);
std::array<uint8_t, kControlSize> BuildControl(uint32_t seq, uint32_t cmd, uint32_t param);

struct Control {
    uint32_t seq = 0, cmd = 0, param = 0, dataLength = 0;
};
Control ReadControl(const uint8_t* p);  // needs kControlSize bytes

// ---- replies ----

struct Greeting {
    uint32_t id = 0;
    uint16_t seq = 0;   // bits 0-14 of word 1
    uint8_t flag = 0;   // bit 15 of word 1
    uint32_t key = 0;
    uint16_t length = 0;
};
Greeting ReadGreeting(const uint8_t* p);  // needs kGreetingSize bytes

// Login and logout: byte 4 when the message holds LEN + 4 bytes and LEN >= 1, else 0.
uint8_t ReplyResult(std::span<const uint8_t> message);

struct StartLiveReply {
    bool read = false;  // more than 10 bytes came
    uint8_t cmd = 0, result = 0, connectId = 0;
};
StartLiveReply ReadStartLiveReply(std::span<const uint8_t> message);

struct OpenPlaybackReply {
    uint8_t result = 0;
    uint16_t playbackId = 0;
    // Result 1 with the playback's id: without the id it could never be stopped.
    bool accepted = false;
};
// Nothing when the message does not answer open playback (another command, or
// shorter than its LEN).
std::optional<OpenPlaybackReply> ReadOpenPlaybackReply(std::span<const uint8_t> message);

// The command connection carries alarms and acknowledgements between a request
// and its answer, so a request takes the message of its own command. The answer's
// body is framed by its LEN (kByLength), except where the device gives it a
// fixed size: the device-information head (16 bytes, the item record follows
// apart) and the record-search answer (5 bytes).
constexpr size_t kByLength = static_cast<size_t>(-1);
constexpr size_t kDeviceInfoHeadBody = 12;
constexpr size_t kSearchAnswerBody = 1;
// The length, header included, of the message whose header is h, as a request
// awaiting the answer of command `awaited` reads the connection.
size_t CommandLength(const Header& h, uint8_t awaited, size_t answerBody);

struct DeviceInfo {
    uint8_t channels = 0;
    uint8_t deviceType = 0;
    uint32_t value = 0;  // bytes 108-111
};
DeviceInfo ReadDeviceInfo(const uint8_t record[kDeviceInfoSize]);

// ---- media packets ----

constexpr size_t npos = static_cast<size_t>(-1);

struct Packet {
    enum Kind { NeedMore, Whole, TooLarge } kind = NeedMore;
    uint8_t frameType = 0;
    uint32_t time = 0;
    uint32_t payloadLength = 0;
    size_t total = 0;  // header + payload
};
// The packet at the front of bytes that begin with the start code. TooLarge when
// 18 + n exceeds capacity: no packet is that long, so the length is corrupt.
Packet CutPacket(std::span<const uint8_t> bytes, size_t capacity = kMediaBufferSize);
bool IsStartCode(const uint8_t* p);  // needs 4 bytes
// Where a packet start code stands inside the claimed span of the video packet
// at the front of bytes, searching from offset from on; npos when none. A video
// payload is H.264, in which 00 00 01 is always followed by a NAL header with
// its top bit clear, never by C7: a start code there shows the length is false.
size_t StartInsideVideoPacket(std::span<const uint8_t> bytes, const Packet& p, size_t from);
// Offset of the first start code at or after from, or npos.
size_t FindStartCode(std::span<const uint8_t> bytes, size_t from = 0);

// ---- alarms ----

// Alarm type for a device code, or -1 when none is written.
int AlarmType(uint32_t deviceCode);
struct Alarm {
    uint32_t code = 0;
    int16_t channel = 0;
};
// A whole 0x25 message (header included) long enough to hold code and channel.
bool ReadAlarm(std::span<const uint8_t> message, Alarm* out);

// ---- records ----

// Search type code for the player's file type, or -1 when unsupported.
int SearchTypeCode(int fileType);
// The calendar time read as UTC, in seconds, minus the 16-hour shift.
uint32_t SearchSeconds(const TimeInfo& t);
TimeInfo UtcTime(uint32_t seconds);
// One 272-byte record into a cleared VideoFileInfo; the name is cut to fit its field.
void ReadDeviceRecord(const uint8_t* record, int channel, VideoFileInfo* out);

// ---- playback ----

int SecondsOfDay(const TimeInfo& t);
// Seek position in percent of the file: (T - S - 1) x 100 / L, clamped to 0..100.
// Only meaningful for L > 0.
uint32_t SeekPercent(const TimeInfo& target, const TimeInfo& fileStart, uint32_t lengthSeconds);
// Milliseconds of the day at that position: S x 1000 + P x L x 10.
uint32_t SeekTimeBase(const TimeInfo& fileStart, uint32_t percent, uint32_t lengthSeconds);

// ---- PTZ ----

struct PtzCall {
    uint32_t code = 0;
    uint32_t argument = 0;
    uint32_t speed = 0;
};
// Maps a player command to the device code (previousCode is the member that
// survives between calls), its argument and speed.
PtzCall MapPtz(int command, int data, uint32_t previousCode);

}  // namespace kest
