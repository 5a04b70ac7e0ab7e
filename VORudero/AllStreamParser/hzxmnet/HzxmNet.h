#pragma once
// DVRIP as it travels over the two P2P links (player type 11): request bodies,
// the reply readers and the media cutter. Pure functions over bytes; the
// session class (HzxmNetParser) owns the links and threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteBuffer.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace hzxmnet {

constexpr size_t kMessageBufferSize = 1024;  // every request fits one buffer of this size
constexpr size_t kMediaBufferSize = 512 * 1024;
constexpr size_t kMediaLookahead = 16;      // the cutter needs more than 15 bytes
constexpr size_t kFileNameMax = 127;        // VideoFileName holds 128 bytes

// Actions of the playback request body.
inline constexpr const char* kActClaim = "Claim";
inline constexpr const char* kActStart = "Start";
inline constexpr const char* kActPause = "Pause";
inline constexpr const char* kActFast = "Fast";
inline constexpr const char* kActContinue = "Continue";
inline constexpr const char* kActLocate = "Locate";

std::string LoginBody(const char* user, const char* password);
std::string KeepAliveBody(int32_t sessionId);
// Guard (1500) and unguard (1502) share the body.
std::string GuardBody(int32_t sessionId);
// "Start" for 1410, "Claim" for 1413, no action for other ids.
std::string MonitorBody(uint16_t messageId, int32_t sessionId, int channel, int streamType);
std::string PlayBackBody(const char* action, int32_t sessionId, int channel, const VideoFileInfo& file);
std::string FileQueryBody(int32_t sessionId, const TimeInfo& begin, const TimeInfo& end, int channel, int fileType);
std::string PtzBody(int32_t sessionId, int channel, int command, int data, bool start);
const char* EventLetter(int fileType);
// Null for commands without a name.
const char* PtzCommandName(int command);
// Commands that get no stop message.
bool PtzHasNoStop(int command);

// Header and body; empty when the whole would not fit the 1024-byte buffer.
std::vector<uint8_t> Message(uint16_t messageId, int32_t sessionId, const std::string& body);
// The message id of a received DVRIP message; 0 when shorter than a header.
uint16_t MessageIdOf(const uint8_t* p, size_t n);
// The payload of a received message, bounded by both its length field and n.
struct Payload {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
Payload PayloadOf(const uint8_t* p, size_t n);

// The record-search reply: the files of a four-member object, nothing otherwise
// (*fourMembers tells which).
std::vector<VideoFileInfo> ReadFileList(const uint8_t* payload, size_t n, bool* fourMembers);
// Fills one file record from a reply element's texts (names over 127
// characters are cut; the channel is read only from names long enough).
void FillFile(VideoFileInfo* out, const std::string& name, const std::string& sizeHex, const std::string& begin,
              const std::string& end);
// The alarm report: true with a type of 0 or more.
bool ReadAlarm(const uint8_t* payload, size_t n, AlarmInfo* out);
int16_t AlarmTypeOf(const std::string& event);

// Seek: the file's start advanced to the position of `at`; false when `at` lies
// after the file's end. Times before the start clamp to it; a file that runs
// past midnight counts the hours of the next day.
bool SeekStart(const VideoFileInfo& file, const TimeInfo& playStart, const TimeInfo& at, TimeInfo* out);

// Media frames inside the payloads of 1412 and 1422, on one bounded buffer.
struct MediaFrame {
    enum Kind { Audio, IFrame, PFrame } kind = PFrame;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    TimeInfo time{};  // date and time of the last I-frame header
};
class MediaCutter {
public:
    using FrameFn = std::function<void(const MediaFrame&)>;
    explicit MediaCutter(size_t capacity = kMediaBufferSize) : m_buf(capacity) {}
    // Appends one message's payload and hands over every complete frame; stops
    // once *stop is set. Returns the number of audio and video frames handed over.
    size_t Input(const uint8_t* payload, size_t n, const FrameFn& onFrame, const std::atomic<bool>* stop = nullptr);
    void Clear();
    size_t Buffered() const { return m_buf.size(); }
    size_t Losses() const { return m_losses; }
    const TimeInfo& FrameTime() const { return m_frameTime; }

private:
    void loss();
    vor::ByteBuffer m_buf;
    TimeInfo m_frameTime{};
    size_t m_losses = 0;
};

}  // namespace hzxmnet
