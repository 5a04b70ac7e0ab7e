#pragma once
// HzZl wire format as pure functions: the 32-byte message header and every
// request the session sends, cutting a connection's byte stream into messages,
// cutting media bodies into "ZLAV" frames, and reading login replies, alarms and
// file-list records. Sockets and threads stay in HzZlParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace hzzl {

constexpr size_t kHeaderSize = 32;
constexpr size_t kBufferSize = 512 * 1024;   // assembly buffers
constexpr size_t kMessageBuffer = 1024;      // largest request (the long login)
constexpr size_t kFrameHeader = 24;
constexpr size_t kFrameTrailer = 8;
constexpr size_t kFileRecordSize = 24;

enum Code : uint8_t {
    STREAM_REQ = 0x11,
    PTZ_REQ = 0x12,
    ALARM_SUBSCRIBE = 0x68,
    ALARM = 0x69,
    KEEPALIVE = 0xA1,
    SEARCH_REQ = 0xA5,
    LOGIN_RSP = 0xB0,
    FILE_LIST = 0xB6,
    PLAYBACK_MEDIA = 0xBB,
    LIVE_MEDIA = 0xBC,
    PLAYBACK_START = 0xC2,
    PLAYBACK_OPEN = 0xC9,
    SEEK_REQ = 0xCA,
    PAUSE_RESUME = 0xCC,
    LOGIN_REQ = 0xD2,
    BIND_REQ = 0xF1,
};

enum FrameKind : uint8_t { KEY_FRAME = 0xFD, VIDEO_FRAME = 0xFC, AUDIO_FRAME = 0xF0 };

using Header = std::array<uint8_t, kHeaderSize>;
using Bytes = std::vector<uint8_t>;

// ---- requests ----

// Empty when the login would not fit the 1,024-byte message buffer.
Bytes BuildLogin(std::string_view user, std::string_view password);
// Empty for channels above 32 (nothing is sent).
Bytes BuildStreamRequest(int channel, int streamType);
Header BuildAlarmSubscription(int kind);
Header BuildBinding(const uint8_t loginId[4], int channel);
Header BuildKeepAlive();
Header BuildPtzStart(int channel, uint8_t deviceCode);
Header BuildPtzStop(int channel, uint8_t deviceCode);
Header BuildSearch(int channel, const TimeInfo& from, uint8_t kindCode);
Header BuildPlaybackOpen(const VideoFileInfo& file);
Header BuildPlaybackStart(const VideoFileInfo& file);
Header BuildPauseResume(bool resume, int channel);
Header BuildSeek(int channel, uint32_t position);

// ---- tables ----

// Device PTZ code for a PTZ command; -1 for the stop form (command 0), -2 when
// nothing is sent.
constexpr int kPtzStop = -1;
constexpr int kPtzNone = -2;
int PtzDeviceCode(int cmd);
// Record kind code of the search request for a search type.
uint8_t SearchKindCode(int fileType);
// Session status for a failed login reply (result != 0).
int LoginFailureStatus(uint8_t result, uint8_t errorCode);
// Alarm type for an alarm kind, or -1 when the kind queues no alarm.
int AlarmTypeForKind(uint8_t kind);

// ---- cutting a connection's stream ----

struct Cut {
    enum Kind { NeedMore, Message, Bad } kind = NeedMore;
    uint8_t code = 0;
    uint32_t bodyLength = 0;
    size_t total = 0;  // header + body, for Message
};
// The message at the front of the buffered bytes; Bad when its announced length
// could never fit a buffer of `capacity` bytes.
Cut CutMessage(std::span<const uint8_t> bytes, size_t capacity = kBufferSize);

// Lost sync: the offset of the next media message that begins a frame (code
// 0xBC or 0xBB, a body length that fits `capacity`, "ZLAV" at the body's
// start); when there is none, the bytes that can no longer begin one. The header
// has no mark of its own: the frame's mark stands in for it.
constexpr size_t kMediaHeadLookahead = kHeaderSize + 4;
size_t FindMediaHead(std::span<const uint8_t> bytes, size_t capacity = kBufferSize);

// A message still waiting for its body, whose body so far holds the head of a
// media message: its length was wrong, and it ends at that head. Gives the
// head's offset, or 0 when there is none yet; `from` is where the last look
// stopped (0 at first) and *next where the next one starts. A body that is well
// formed never holds one: in media, after each frame comes the next frame's mark.
size_t FindHeadInsideMessage(std::span<const uint8_t> bytes, size_t from, size_t* next, size_t capacity = kBufferSize);

// Login reply fields (bytes 8, 9, 10 and 16-19).
struct LoginReply {
    uint8_t result = 0;
    uint8_t errorCode = 0;
    uint8_t channels = 0;
    uint8_t loginId[4] = {};
};
LoginReply ReadLoginReply(std::span<const uint8_t> message);

// The playback end mark: the 32-bit value at header bytes 15-18 equals 18, or the body is empty.
bool IsEndOfFile(std::span<const uint8_t> message);

// An alarm message that queues an alarm: byte 8 is 1 or 2, byte 16 is 0 and the
// body holds the 4-byte channel mask. Gives the alarm type and the channel (the
// mask's lowest set bit); false when nothing is queued.
bool ReadAlarm(std::span<const uint8_t> message, int16_t* alarmType, int16_t* channel);

// ---- media frames ----

struct Frame {
    enum Kind { NeedMore, Whole, Bad } kind = NeedMore;
    uint8_t frameKind = 0;
    uint32_t length = 0;      // S, the whole frame
    uint8_t extension = 0;    // E
    uint32_t dateTime = 0;
    uint16_t tick = 0;
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
    uint8_t audioCodec = 14;  // extension codec byte; 14 without an extension
};
// The frame at the front of the bytes, which start with "ZLAV". Bad for a length
// that cannot be a frame (S = 0, S < 32 + E, E outside {0, 4, 8}, S above capacity).
Frame CutFrame(std::span<const uint8_t> bytes, size_t capacity = kBufferSize);
// A frame still waiting for its bytes, whose bytes so far hold another mark with
// a header that can be a frame's: its length was wrong, and it is dropped up to
// that mark. Gives the mark's offset, or 0 when there is none yet; `from` and
// *next as for FindHeadInsideMessage.
size_t FindFrameInsideFrame(std::span<const uint8_t> bytes, size_t from, size_t* next, size_t capacity = kBufferSize);
// Offset of the first "ZLAV" at or after `from`, or npos.
size_t FindMark(std::span<const uint8_t> bytes, size_t from = 0);
constexpr size_t npos = static_cast<size_t>(-1);

// Packed date-time: bits 31-26 year-2000, 25-22 month, 21-17 day, 16-12 hour,
// 11-6 minute, 5-0 second.
TimeInfo UnpackDateTime(uint32_t packed);
uint32_t PackDateTime(const TimeInfo& t);
// Seconds of the frame's time of day, as the frame time stamp counts them.
uint32_t SecondsOfDay(uint32_t packed);

// ---- records and playback ----

// day x 86,400 + hour x 3,600 + minute x 60 + second; year and month take no part.
int64_t Seconds(const TimeInfo& t);
// One 24-byte file-list record into a cleared VideoFileInfo.
void ReadFileRecord(const uint8_t* record, int channel, VideoFileInfo* out);
// Seek position for a target inside the kept file: (size / span) x offset / 1000,
// 32-bit unsigned. The offset is clamped to 0..span; a zero span gives 0.
uint32_t SeekPosition(const VideoFileInfo& file, const TimeInfo& target);
// Sleep before queuing a played-back frame, from the tick difference.
int PacingSleepMs(int tickDifference);

}  // namespace hzzl
