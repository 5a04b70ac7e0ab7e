#pragma once
// Reader of the chunked H.264 stream: four-character chunk ids ("0dcH264" style
// for video, "03wb" style for audio), little-endian chunk headers, the H.264
// access unit or audio samples after them. Pure functions over a byte span, so
// every protocol that carries this stream cuts it the same way and keeps its own
// time-stamp rules.
#include <cstddef>
#include <cstdint>
#include <span>

namespace chunked {

inline constexpr size_t kScanTail = 40;          // an id is looked for only with this many bytes after it
inline constexpr size_t kKeyHeaderSize = 40;
inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kAudioHeaderSize = 8;

// Position of the first chunk id with more than kScanTail bytes from it, or -1.
long FindChunk(std::span<const uint8_t> bytes);

struct Cut {
    enum class Kind {
        NeedMore,  // drop `skip` bytes, then wait for more data
        Retry,     // drop `skip` bytes (a false id) and look again
        Video,     // drop `skip` bytes; the chunk is the next `size` bytes
        Audio,
    };
    Kind kind = Kind::NeedMore;
    size_t skip = 0;
    size_t size = 0;
    // Video chunks.
    bool key = false;
    size_t headerSize = 0;
    uint32_t payloadLength = 0;
    uint64_t deviceTimeUs = 0;
    uint8_t hour = 0, minute = 0, second = 0;  // key frames
    uint32_t frameRate = 0;
    int16_t width = 0, height = 0;
};

// The next step over the held bytes. A chunk longer than `capacity` (the most the
// caller can ever hold) is a false id; bytes that can no longer begin an id are
// reported in `skip`, so at most kScanTail bytes without an id stay held.
Cut NextChunk(std::span<const uint8_t> bytes, size_t capacity);

// Time stamp in milliseconds of a key frame: its time of day plus the
// sub-second part of its device time.
uint32_t KeyFrameTimeMs(uint8_t hour, uint8_t minute, uint8_t second, uint64_t deviceTimeUs);

}  // namespace chunked
