#pragma once
// The BXS login-server protocol as pure functions: 20-byte headers of five
// little-endian words, the login, stream and PTZ requests, the login reply, the
// cutter for the packets on the login connection and the walk through the
// frames of a media packet. Sockets and threads stay in BxsParser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bxs {

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kMediaHeaderSize = 36;
inline constexpr size_t kLoginSize = 40;
inline constexpr size_t kCredentialField = 10;
inline constexpr size_t kAssemblySize = 524288;
inline constexpr uint32_t kMaxMediaData = 262144;
// Bytes a media head needs before it can be told from other bytes.
inline constexpr size_t kMediaHeadLookahead = kHeaderSize + kMediaHeaderSize;
inline constexpr size_t kDeviceIdMax = 15;
inline constexpr int kRelayPort = 10088;
inline constexpr int kLoginPort = 6180;
inline constexpr int kStreamModeParams = 2;  // the login reply's mode that enables parameters and PTZ

enum PacketType : uint32_t {
    kLoginReply = 0,  // any packet but media is taken as 20 bytes
    kMedia = 2,
    kStartStream = 11,
    kStreamParams = 15,
    kPtz = 16,
    kLogin = 18,
};
inline constexpr uint32_t kTooManyUsers = 10;    // login reply word 0
inline constexpr uint32_t kRefused = 0xFFFFFFFE;  // login reply word 1 (-2)

using Header = std::array<uint32_t, 5>;

Header ReadHeader(const uint8_t* p);  // needs kHeaderSize bytes
std::array<uint8_t, kHeaderSize> BuildHeader(const Header& words);

// Header (18, 20, 0, 0, 0) and user and password, each cut to 10 bytes and zero-padded.
std::array<uint8_t, kLoginSize> BuildLogin(std::string_view user, std::string_view password);
// Stream mode 2: the parameter block and the start packet (40 bytes); else the start packet alone.
std::vector<uint8_t> BuildStartRequest(int streamMode, int channel);
std::array<uint8_t, kHeaderSize> BuildPtz(uint32_t deviceCode, int channel);

// Device PTZ code for an application command, or -1 when there is none.
int PtzCode(int command);

struct LoginReply {
    uint32_t word0 = 0, word1 = 0, streamMode = 0;
};
// Bytes missing from a short reply read as 0.
LoginReply ReadLoginReply(std::span<const uint8_t> reply);

struct MediaHeader {
    uint32_t length = 0;
    uint32_t frameType = 0;  // 1: key frame
    uint32_t word8 = 0, word12 = 0;
    uint8_t kind = 0;        // 'V' video, 'A' audio
    uint32_t channel = 0;
    uint32_t frameCount = 0;
    bool severalFrames() const { return word8 == 0 && word12 == 0; }
};
MediaHeader ReadMediaHeader(const uint8_t* p);  // needs kMediaHeaderSize bytes

struct Cut {
    enum Kind {
        NeedMore,
        Packet,  // a whole packet of `length` bytes: 20, or 56 + data length for media
        Skip,    // bytes to drop unread: `length` bytes from the front, some maybe still to come
        Lost,    // a media packet whose data no frame can have: sync is lost
    } kind = NeedMore;
    uint64_t length = 0;
};
// Media packets whose kind is neither 'V' nor 'A' are skipped without being
// held. One whose data is over kMaxMediaData is Lost: its length is not a
// packet's, and neither waiting for it nor skipping it would find the next one.
// A 20-byte packet inside which a media head begins means the stream is out of
// step: the bytes before the head are skipped.
Cut CutPacket(std::span<const uint8_t> bytes);
// Lost sync: the offset of the next media head (word 0 is 2, the media header's
// kind is 'V' or 'A' and its data length at most kMaxMediaData); when there is
// none, the bytes that can no longer begin one.
size_t FindMediaHead(std::span<const uint8_t> bytes);

struct Frame {
    bool key = false;
    std::span<const uint8_t> data;
};
// The video frames of a several-frame packet's data: each frame is its own media
// header and data, starting at a multiple of 4 bytes; the walk ends at the frame
// count or where a header or its data would cross the end. Calls fn(Frame) per
// video frame and returns the number of frames walked.
template <class F>
size_t ForEachFrame(std::span<const uint8_t> data, uint32_t count, F&& fn) {
    size_t at = 0, walked = 0;
    while (walked < count && data.size() - at >= kMediaHeaderSize) {
        const MediaHeader h = ReadMediaHeader(data.data() + at);
        const size_t start = at + kMediaHeaderSize;
        if (h.length > data.size() - start) break;
        ++walked;
        if (h.kind == 'V' && h.length > 0) fn(Frame{h.frameType == 1, data.subspan(start, h.length)});
        const size_t next = (start + h.length + 3) & ~size_t(3);
        if (next >= data.size()) break;
        at = next;
    }
    return walked;
}

}  // namespace bxs
