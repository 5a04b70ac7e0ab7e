/*
 * Cuts a byte stream into video and audio chunks, each found by the ASCII id that opens its
 * header. NextChunk looks at the bytes held, reports how many to drop and what follows them, and
 * keeps no state between calls, so the caller does the dropping and calls again.
 */
#include "VORudero/AllStreamParser/common/ChunkedH264.h"

namespace chunked {
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Matches eight bytes, such as "00dcH264" for a key frame or "01dcH264" for another frame.
bool isVideoId(const uint8_t* p) {
    return p[0] >= 0x30 && p[0] <= 0x40 && (p[1] == '0' || p[1] == '1') && p[2] == 'd' && p[3] == 'c' && p[4] == 'H' &&
           p[5] == '2' && p[6] == '6' && p[7] == '4';
}
bool isAudioId(const uint8_t* p) {
    return p[0] >= 0x30 && p[0] <= 0x40 && (p[1] == '3' || p[1] == '5') && p[2] == 'w' && p[3] == 'b';
}

}  // namespace

long FindChunk(std::span<const uint8_t> bytes) {
    if (bytes.size() < kScanTail) return -1;
    const uint8_t* p = bytes.data();
    // A match needs more than kScanTail bytes from its start, which lets NextChunk read header
    // fields without further bounds checks.
    for (size_t i = 0; i + kScanTail < bytes.size(); ++i)
        if (isVideoId(p + i) || isAudioId(p + i)) return static_cast<long>(i);
    return -1;
}

Cut NextChunk(std::span<const uint8_t> bytes, size_t capacity) {
    Cut c;
    const long found = FindChunk(bytes);
    if (found < 0) {
        // The last kScanTail bytes stay, since an id may have begun in them.
        c.skip = bytes.size() > kScanTail ? bytes.size() - kScanTail : 0;
        return c;
    }
    const size_t p = static_cast<size_t>(found);
    const uint8_t* h = bytes.data() + p;
    const size_t avail = bytes.size() - p;  // more than kScanTail, so every header is in
    // 64 bits wide, so a payload length near the 32-bit limit cannot wrap and pass the capacity
    // check.
    uint64_t total;
    if (h[2] == 'd') {
        c.key = h[1] == '0';
        c.headerSize = c.key ? kKeyHeaderSize : kFrameHeaderSize;
        c.payloadLength = le32(h + 8);
        c.deviceTimeUs = le64(h + 16);
        if (c.key) {
            c.hour = h[27];
            c.minute = h[28];
            c.second = h[29];
            c.frameRate = le32(h + 32);
            c.width = static_cast<int16_t>(le16(h + 36));
            c.height = static_cast<int16_t>(le16(h + 38));
        }
        total = uint64_t(c.headerSize) + c.payloadLength;
        c.kind = Cut::Kind::Video;
    } else {
        total = kAudioHeaderSize + uint64_t(le16(h + 6));
        c.kind = Cut::Kind::Audio;
    }
    if (total > capacity) {  // can never be held whole: not a chunk
        c = Cut{};
        c.kind = Cut::Kind::Retry;
        // One byte past the false id, or the next search would stop at it again.
        c.skip = p + 1;
        return c;
    }
    c.skip = p;
    if (total > avail) {
        c.kind = Cut::Kind::NeedMore;
        return c;
    }
    c.size = static_cast<size_t>(total);
    return c;
}

// Only the part of deviceTimeUs below a second counts: 01:02:03 with 5250000 gives 3723000 + 250 =
// 3723250.
uint32_t KeyFrameTimeMs(uint8_t hour, uint8_t minute, uint8_t second, uint64_t deviceTimeUs) {
    return (uint32_t(hour) * 3600u + uint32_t(minute) * 60u + second) * 1000u +
           static_cast<uint32_t>((deviceTimeUs % 1000000u) / 1000u);
}

}  // namespace chunked
