#pragma once
// The MCTP text protocol: request texts with binary segments, and the readers of
// its three reply forms. Pure functions over byte spans; the readers say whether
// the bytes so far are a complete reply, a refusal or not yet enough.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mctp {

// The most reply text searched before its record starts, and the longest record
// a reply may declare.
inline constexpr size_t kHeadLimit = 4096;
inline constexpr size_t kMaxDataLength = 64 * 1024;
// Bytes of the record reader's head read and of its body marker, as devices send them.
inline constexpr size_t kBodyHeadSize = 82;

struct Segment {
    const void* data;
    size_t size;
};

// "Content-Length" of a request with these segments: the "Segment-Num:" line and
// everything after it.
size_t ContentLength(std::span<const Segment> segments);
// The whole request for "HI_SRDK_<call>" (call such as "DEV_GetDeviceInfo").
std::vector<uint8_t> BuildRequest(std::string_view call, int cseq, std::span<const Segment> segments);

enum class State { NeedMore, Done, Failed };

struct Record {
    State state = State::NeedMore;
    size_t offset = 0;  // of the record's bytes in the reply
    size_t length = 0;  // as declared
};

// A reading call's reply: status line, "Return-Code:0", "Data-Length:" with its
// number, the empty line, and the declared bytes.
Record CutRecordReply(std::span<const uint8_t> bytes);
// A writing call's reply: status line, "Return-Code:0" and the marker. A few
// calls take the status line and the marker whatever the return code says.
State CutAck(std::span<const uint8_t> bytes, std::string_view marker, bool requireReturnCode = true);
// The second form of a reading call's reply: an 82-byte head holding
// "Return-Code:0" and "Content-Length:" V, as many bytes as V has digits, then a
// V-byte body that holds "Data-Length:", the empty line and the record.
Record CutBodyReply(std::span<const uint8_t> bytes);

}  // namespace mctp
