#pragma once
// H.264 Annex B byte streams: start codes of three or four bytes, NAL units,
// and where one coded picture (access unit) ends and the next begins. Pure
// functions over byte spans; nothing here allocates but the caller's vector.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace annexb {

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalPartitionA = 2;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;

inline uint8_t NalType(uint8_t header) { return header & 0x1F; }
// A slice of a coded picture (what the decoder turns into pixels).
inline bool IsVcl(uint8_t type) { return type == kNalSlice || type == kNalPartitionA || type == kNalIdr; }

struct StartCode {
    size_t position = static_cast<size_t>(-1);  // first byte of the code; none found
    size_t length = 0;                          // 3 (00 00 01) or 4 (00 00 00 01)
    bool found() const { return position != static_cast<size_t>(-1); }
    size_t payload() const { return position + length; }  // the NAL header byte
};

// The first start code at or after `from`.
StartCode FindStartCode(std::span<const uint8_t> bytes, size_t from = 0);

struct Nal {
    size_t begin = 0;   // its start code
    size_t header = 0;  // its header byte
    size_t end = 0;     // the next unit's start code, or the end of the bytes
    uint8_t type = 0;
};

// Calls f(const Nal&) for every NAL unit, in order; bytes before the first
// start code belong to no unit. An empty unit (a code right at the end) is left out.
template <class F>
void ForEachNal(std::span<const uint8_t> bytes, F&& f) {
    StartCode s = FindStartCode(bytes);
    while (s.found()) {
        const StartCode next = FindStartCode(bytes, s.payload());
        Nal n;
        n.begin = s.position;
        n.header = s.payload();
        n.end = next.found() ? next.position : bytes.size();
        if (n.header < n.end) {
            n.type = NalType(bytes[n.header]);
            f(static_cast<const Nal&>(n));
        }
        s = next;
    }
}

// Offsets at which the coded pictures of bytes begin, the first always 0: a
// delimiter, parameter set or SEI after a picture's slices begins the next
// picture, and so does a slice whose first_mb_in_slice is 0 after slices.
void AccessUnitStarts(std::span<const uint8_t> bytes, std::vector<size_t>* starts);

}  // namespace annexb
