#pragma once
// DVRIP wire format: the 20-byte header, the message text written by our own
// rules, session id and time texts, cutting a byte stream into messages and
// media units, and a reply reader that never throws.
#include <json/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "StreamRecords.h"

namespace dvrip {

constexpr size_t kHeaderSize = 20;
constexpr size_t kBufferSize = 512 * 1024;  // reply, message and unit buffers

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

// The 16 leading header bytes of a request: 0xFF, version 0, session id, message id.
std::array<uint8_t, 16> BuildHeader(int32_t sessionId, uint16_t messageId);
// Header, payload length and text: one whole request.
std::vector<uint8_t> BuildMessage(int32_t sessionId, uint16_t messageId, const std::string& text);

// "0x%x", and the padded form of the keep-alive and guard bodies.
std::string SessionIdPlain(int32_t id);
std::string SessionIdPadded(int32_t id);

// Result of looking at the front of a buffer.
struct Cut {
    enum Kind { NeedMore, Message, Bad } kind = NeedMore;
    size_t total = 0;        // header + payload, for Message
    uint16_t messageId = 0;
    uint32_t payloadLength = 0;
};
// A message at the front of the n buffered bytes; Bad when its announced length
// could never fit a buffer of `capacity` bytes.
Cut CutMessage(const uint8_t* p, size_t n, size_t capacity = kBufferSize);

// Media units inside the payload stream of 1412/1422 messages.
struct Unit {
    enum Kind { NeedMore, Audio, IFrame, PFrame, Other, Loss, UnknownKind } kind = NeedMore;
    size_t headerSize = 0;
    uint64_t payloadLength = 0;
    uint32_t dateTime = 0;   // I-frames
};
// Looks at the front of the unit buffer (at least 16 bytes, as the cutter needs).
Unit CutUnit(const uint8_t* p, size_t n);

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

}  // namespace dvrip

// The message text of a value: compact, members in byte order, our spacing, one
// final line feed. Quotes, backslashes and control characters in texts are escaped.
std::string WriteDvripText(const Json::Value& value);
// "YYYY-MM-DD HH:MM:SS" and a zero byte into 20 bytes.
void FormatDvripTime(const TimeInfo& time, char out[20]);
std::string FormatDvripTime(const TimeInfo& time);
