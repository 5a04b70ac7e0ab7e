#pragma once
// DVRIP wire format: the 20-byte header, the message text written by our own
// rules, session id and time texts, cutting a byte stream into messages and
// media units, and a reply reader that never throws.
#include <json/json.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteBuffer.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace dvrip {

constexpr size_t kHeaderSize = 20;
constexpr size_t kBufferSize = 512 * 1024;  // reply, message and unit buffers
constexpr size_t kRequestBufferSize = 1024; // a request is built in one buffer of this size

// Header fields: offsets and the values the two sides write.
constexpr size_t kMarkOffset = 0;
constexpr size_t kVersionOffset = 1;
constexpr size_t kSessionIdOffset = 4;
constexpr size_t kMessageIdOffset = 14;
constexpr size_t kLengthOffset = 16;
constexpr uint8_t kHeaderMark = 0xFF;
constexpr uint8_t kClientVersion = 0;
constexpr uint8_t kDeviceVersion = 1;

enum MessageId : uint16_t {
    LOGIN_REQ = 1000,
    LOGIN_RSP = 1001,
    KEEPALIVE_REQ = 1006,
    KEEPALIVE_RSP = 1007,
    ENCODE_CONFIG_REQ = 1040,
    ENCODE_CONFIG_RSP = 1041,
    PTZ_REQ = 1400,
    MONITOR_REQ = 1410,
    MONITOR_RSP = 1411,
    MONITOR_DATA = 1412,
    MONITOR_CLAIM = 1413,
    MONITOR_CLAIM_RSP = 1414,
    PLAYBACK_REQ = 1420,
    PLAYBACK_RSP = 1421,
    PLAYBACK_DATA = 1422,
    PLAYBACK_CLAIM = 1424,
    PLAYBACK_CLAIM_RSP = 1425,
    FILESEARCH_REQ = 1440,
    FILESEARCH_RSP = 1441,
    GUARD_REQ = 1500,
    GUARD_RSP = 1501,
    UNGUARD_REQ = 1502,
    UNGUARD_RSP = 1503,
    ALARM_REPORT = 1504,
};

// The action argument of the OPMonitor body (other values write no "Action").
enum MonitorAction : int { kMonitorClaim = 0, kMonitorStart = 1 };
// The action argument of the OPPlayBack body (other values write no "Action").
enum PlaybackAction : int {
    kPlaybackClaim = 0,
    kPlaybackStart = 1,
    kPlaybackStop = 2,
    kPlaybackPause = 3,
    kPlaybackFast = 4,
    kPlaybackContinue = 5,
    kPlaybackLocate = 6,
};
// Camera commands that start or edit a tour: no stop request follows them.
enum PtzTourCommand : int {
    kPtzStartTour = 15,
    kPtzStopTour = 25,
    kPtzClearTour = 26,
    kPtzAddTour = 27,
    kPtzDeleteTour = 28,
};

// Positions read in replies (in byte order of the member names).
constexpr size_t kLoginAlivePosition = 0;     // keep-alive interval, seconds
constexpr size_t kLoginChannelsPosition = 1;  // number of channels
constexpr size_t kLoginResultPosition = 4;    // result code
constexpr size_t kResultPosition = 1;         // 1411 and 1421
constexpr int kResultOk = 100;
constexpr int kResultNoRight = 107;
// A refusal without a status name of its own.
constexpr int kStatusLoginRefused = -4;

// Media units: kind bytes after the 00 00 01 start code, and header sizes.
enum UnitKindByte : uint8_t {
    kUnitAudio = 0xFA,
    kUnitIFrame = 0xFC,
    kUnitPFrame = 0xFD,
    kUnitOther = 0xFE,
};
constexpr size_t kAudioHeaderSize = 8;
constexpr size_t kIFrameHeaderSize = 16;
constexpr size_t kPFrameHeaderSize = 8;
constexpr size_t kOtherHeaderSize = 16;
// The unit cutter looks at this many bytes before it cuts.
constexpr size_t kUnitLookahead = 16;
// nFrameType of the video records.
constexpr uint32_t kFrameTypeP = 0;
constexpr uint32_t kFrameTypeI = 1;
// Sync: a device message header followed directly by a unit start code.
constexpr size_t kSyncStartCodeOffset = kHeaderSize;
constexpr size_t kSyncLength = kHeaderSize + 3;

// Device-serial lookup: 16-byte header of big-endian words, then XML text.
constexpr size_t kLookupHeaderSize = 16;
constexpr uint32_t kLookupFirstWord = 201;
constexpr uint32_t kLookupSecondWord = 1042;
constexpr size_t kLookupLengthOffset = 8;
constexpr size_t kLookupAnswerOffset = 12;  // the reply's fourth word: 0 means no answer
// The five characters of the declaration's encoding name that the reader replaces.
constexpr size_t kLookupEncodingAt = 30;
constexpr size_t kLookupEncodingLength = 5;
constexpr const char* kLookupEncoding = "GB2312";
// The device address member holds 256 bytes with its terminator.
constexpr size_t kMaxLookupAddress = 255;

// The 16 leading header bytes of a request: 0xFF, version 0, session id, message id.
std::array<uint8_t, 16> BuildHeader(int32_t sessionId, uint16_t messageId);
// Header, payload length and text: one whole request.
std::vector<uint8_t> BuildMessage(int32_t sessionId, uint16_t messageId, const std::string& text);

// "0x%x", and the padded form of the keep-alive and guard bodies.
std::string SessionIdPlain(int32_t id);
std::string SessionIdPadded(int32_t id);

// The fields of a received header that anyone reads.
struct Header {
    uint8_t mark = 0;
    uint8_t version = 0;
    int32_t sessionId = 0;
    uint16_t messageId = 0;
    uint32_t payloadLength = 0;
};
// Reads the header at p, which holds at least kHeaderSize bytes.
Header ReadHeader(const uint8_t* p);

// Result of looking at the front of a buffer.
struct Cut {
    enum Kind { NeedMore, Message, Bad } kind = NeedMore;
    size_t total = 0;        // header + payload, for Message
    uint16_t messageId = 0;
    uint32_t payloadLength = 0;
    Header header;           // valid once kHeaderSize bytes were there
};
// A message at the front of the n buffered bytes; Bad when its announced length
// could never fit a buffer of `capacity` bytes.
Cut CutMessage(const uint8_t* p, size_t n, size_t capacity = kBufferSize);
// Bytes to drop before the next header mark and device version (FF 01); a last
// byte that may begin one is kept.
size_t SkipToHeaderMark(const uint8_t* p, size_t n);
// Media sync: the offset of the first device header followed directly by a unit
// start code, with *found set; when there is none, the bytes that can no longer
// begin one.
size_t FindMediaSync(const uint8_t* p, size_t n, bool* found);
// The offset of the first unit mark (00 00 01 and a unit kind byte); when there
// is none, the bytes that can no longer begin one. H.264 data never holds a
// mark (its start codes are followed by a NAL header, whose top bit is clear).
size_t FindUnitMark(const uint8_t* p, size_t n);

// The command connection's stream cut into messages, on one bounded buffer.
// After a length that no buffer holds, bytes are skipped to the next header mark.
class CommandReader {
public:
    using MessageFn = std::function<void(const Cut& cut, const uint8_t* payload)>;
    explicit CommandReader(size_t capacity = kBufferSize) : m_buf(capacity) {}
    // Appends the bytes and hands over each complete message in order; stops
    // cutting once *stop is set.
    void Input(const uint8_t* bytes, size_t n, const MessageFn& onMessage, const std::atomic<bool>* stop = nullptr);
    void Clear();
    size_t Buffered() const { return m_buf.size(); }

private:
    vor::ByteBuffer m_buf;
    bool m_resync = false;
};

// Media units inside the payload stream of 1412/1422 messages.
struct Unit {
    enum Kind { NeedMore, Audio, IFrame, PFrame, Other, Loss, UnknownKind } kind = NeedMore;
    size_t headerSize = 0;
    uint64_t payloadLength = 0;
    uint32_t dateTime = 0;   // I-frames
};
// Looks at the front of the unit buffer (at least 16 bytes, as the cutter needs).
Unit CutUnit(const uint8_t* p, size_t n);

// What the media reader reports. It never sends: the media thread sends the
// start request once it hears of the claim's answer.
class MediaSink {
public:
    virtual ~MediaSink() = default;
    // The first message after a claim (or the first chunk after a framing error).
    virtual void OnClaimAnswer(uint16_t messageId) = 0;
    // A whole audio, I- or P-frame unit; payload holds unit.payloadLength bytes.
    virtual void OnUnit(const Unit& unit, const uint8_t* payload) = 0;
};

// The media connection's stream: the claim's answer, sync, messages, and the
// units inside their payloads, each on one bounded buffer.
class MediaReader {
public:
    explicit MediaReader(size_t capacity = kBufferSize) : m_messages(capacity), m_units(capacity) {}
    // One received chunk. Chunk boundaries matter only after a framing error,
    // where the next chunk is taken as the answer and dropped whole.
    void Input(const uint8_t* chunk, size_t n, MediaSink& sink, const std::atomic<bool>* stop = nullptr);
    // One message's payload into the unit stream.
    void InputPayload(const uint8_t* payload, size_t n, MediaSink& sink, const std::atomic<bool>* stop = nullptr);
    // Empties both buffers and waits for a claim's answer again.
    void Reset();

    bool ClaimAnswered() const { return m_claimAnswered; }
    bool InSync() const { return m_inSync; }
    size_t BufferedMessages() const { return m_messages.size(); }
    size_t BufferedUnits() const { return m_units.size(); }
    size_t FramingErrors() const { return m_framingErrors; }
    // Messages and units whose length no buffer holds, each skipped to the next mark.
    size_t LostSync() const { return m_lostSync; }

private:
    void cutMessages(MediaSink& sink, const std::atomic<bool>* stop);
    void framingError();

    vor::ByteBuffer m_messages;  // media messages not yet cut
    vor::ByteBuffer m_units;     // payload bytes not yet cut into units
    bool m_claimAnswered = false;
    bool m_inSync = false;
    bool m_answerIsNextChunk = false;  // after a framing error
    bool m_unitLost = false;           // skipping to the next unit mark
    size_t m_framingErrors = 0;
    size_t m_lostSync = 0;
    bool m_chatter = false;  // debug lines wanted, asked once per call
};

// Packed I-frame date-time: year-2000, month, day, hour, minute, second.
void UnpackFrameDateTime(uint32_t packed, TimeInfo* out);

// Reply reading: positions in the byte-sorted member names, values read by the
// protocol's rules. Nothing here throws or reads outside the member list.
bool ParseReply(const uint8_t* payload, size_t length, Json::Value* out);
bool ParseReply(const std::string& text, Json::Value* out);
const Json::Value* MemberAt(const Json::Value& object, size_t position);
size_t MemberCount(const Json::Value& object);
int ReadInt(const Json::Value* v);
// Text where a time or a name is expected: other kinds print a line and read empty.
std::string ReadText(const Json::Value* v);
// An event name: null empty, text as is, boolean "true"/"false".
std::string ReadName(const Json::Value* v);
// "YYYY-MM-DD HH:MM:SS" by character positions; missing characters read as 0.
TimeInfo ParseTimeText(const std::string& text);


// The login reply (1001): values by position, never throwing.
struct LoginReply {
    int aliveSeconds = 0;
    int channels = 0;
    int result = 0;
};
LoginReply ReadLoginReply(const uint8_t* payload, size_t length);
// The keep-alive interval a login reply announces, in seconds, as milliseconds:
// used as sent from 1 s to an hour; none (0 or less) or an absurd one gives the
// default, which neither floods the device nor lets the session lapse.
inline constexpr int kKeepAliveDefaultMs = 3000;
inline constexpr int kKeepAliveMaxSeconds = 3600;
int KeepAliveMs(int aliveSeconds);
// The session status and the return of ParseLoginReply for a result code.
int LoginStatus(int result);

// The device-serial lookup reply: the 16-byte header and the XML text after it.
struct SerialReply {
    enum Result { Ok, NoAnswer, Unreadable } result = Unreadable;
    std::string address;  // "DeviceIP"
    int port = 0;         // "MediaPort"
    bool haveAddress = false;
    bool havePort = false;
};
// Reads n received bytes. The text is taken up to its first zero byte and never
// beyond n; nothing in it can make the XML reader step past its end. Ok only
// with an address of 1..255 bytes and a port of 1..65535.
SerialReply ReadSerialReply(const uint8_t* reply, size_t n);
// The request: header words and the four-line XML text naming the serial.
std::vector<uint8_t> BuildSerialQuery(const std::string& serial);

}  // namespace dvrip

// The message text of a value: compact, members in byte order, our spacing, one
// final line feed. Quotes, backslashes and control characters in texts are escaped.
std::string WriteDvripText(const Json::Value& value);
// "YYYY-MM-DD HH:MM:SS" and a zero byte into 20 bytes.
void FormatDvripTime(const TimeInfo& time, char out[20]);
std::string FormatDvripTime(const TimeInfo& time);
