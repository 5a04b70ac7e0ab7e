#pragma once
// H.264 Annex B byte streams: start codes of three or four bytes, NAL units,
// and where one coded picture (access unit) ends and the next begins. Pure
// functions over byte spans that allocate nothing, and the picture assembler,
// whose one buffer is allocated when it is made.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <type_traits>
#include <utility>

#include "base/ByteBuffer.h"

namespace annexb {

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalPartitionA = 2;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;
// Prefix units, subset parameter sets, depth parameter sets and two reserved
// types: like the parameter sets, they come before the slices of their picture.
constexpr uint8_t kNalBeforeSlicesFirst = 14;
constexpr uint8_t kNalBeforeSlicesLast = 18;

// No position: nothing found, or nothing pending.
constexpr size_t kNone = static_cast<size_t>(-1);

inline uint8_t NalType(uint8_t header) { return header & 0x1F; }
// A slice of a coded picture (what the decoder turns into pixels).
inline bool IsVcl(uint8_t type) { return type == kNalSlice || type == kNalPartitionA || type == kNalIdr; }
// A unit that belongs to the picture whose slices follow it, so after slices it
// begins the next picture.
inline bool BeginsAfterSlices(uint8_t type) {
    return type == kNalSei || type == kNalSps || type == kNalPps || type == kNalDelimiter ||
           (type >= kNalBeforeSlicesFirst && type <= kNalBeforeSlicesLast);
}

struct StartCode {
    size_t position = kNone;  // first byte of the code
    size_t length = 0;        // 3 (00 00 01) or 4 (00 00 00 01)
    bool found() const { return position != kNone; }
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

// Gathers whole coded pictures from an elementary stream that comes in the
// packets of a container, each packet in pieces cut anywhere: one packet may hold
// several pictures, and one picture may run over several packets. A picture goes
// out only once it is whole, and nothing in the bytes says so before the next
// picture begins (its first unit: a delimiter, parameter set or SEI after the
// picture's slices, or another first slice), so each waits for that. The bytes
// are scanned once, as they come.
class PictureAssembler {
public:
    struct Picture {
        std::span<const uint8_t> bytes;
        uint64_t timeUs = 0;
        uint64_t streamOffset = 0;  // of its first byte among all the bytes given since the start
    };

    // maxPicture: a picture growing beyond it is dropped. stepUs: the time
    // between pictures until the stream's own times show another.
    PictureAssembler(size_t maxPicture, uint64_t stepUs);

    // A packet begins: the bytes given next are its own. hasTime: it carries the
    // time of the first picture that begins in it (at its first byte); without, that
    // picture follows the last by noTimeStepUs. Later pictures of the packet follow
    // at the stream's rate.
    void BeginPacket(bool hasTime, uint64_t timeUs, uint64_t noTimeStepUs);
    // Bytes of the current packet, any piece of it. onPicture(const Picture&) is called
    // for each picture that became whole, in order; its bytes last until it
    // returns. Returns false when bytes were dropped: before the first picture, or
    // of a picture beyond maxPicture.
    template <class Emit>
    bool Add(std::span<const uint8_t> bytes, Emit&& onPicture) {
        using E = std::remove_reference_t<Emit>;
        return AddBytes(bytes, [](void* e, const Picture& p) { (*static_cast<E*>(e))(p); }, &onPicture);
    }
    // One chunk that is a packet of its own.
    template <class Emit>
    bool Feed(std::span<const uint8_t> chunk, bool hasTime, uint64_t timeUs, uint64_t noTimeStepUs, Emit&& onPicture) {
        BeginPacket(hasTime, timeUs, noTimeStepUs);
        return Add(chunk, std::forward<Emit>(onPicture));
    }
    // Back to the start of a stream (a new session).
    void Reset();
    // Bytes held: the picture begun and not yet whole, or the tail a search keeps.
    size_t Held() const { return m_held.size(); }

private:
    using EmitFn = void (*)(void*, const Picture&);
    bool AddBytes(std::span<const uint8_t> bytes, EmitFn emit, void* target);
    void Scan(EmitFn emit, void* target);
    void Boundary(size_t at, EmitFn emit, void* target);
    void Overflow();
    void Discard(size_t n);
    uint64_t TimeOfPictureAt(uint64_t streamPos);
    void PruneMarks();

    struct Mark {  // where a packet begins in the stream
        uint64_t at, timeUs, noTimeStepUs;
        bool hasTime, used;  // used: a picture began in it
    };

    size_t m_max;
    vor::ByteBuffer m_held;      // from the picture's start (collecting), else the tail a search needs
    uint64_t m_heldAt = 0;       // stream position of the first held byte
    // Until a picture begins, any unit that opens one begins it (a stream's start);
    // after, only one that follows slices does.
    bool m_begun = false;
    // The held bytes are a picture that goes out when the next begins. Not before
    // the first, nor once the picture outgrew the bound: its bytes then go until the
    // next begins (after slices, so its own parameter sets never pass for a picture).
    bool m_collecting = false;
    size_t m_scan = 0;           // next offset to search for a start code
    size_t m_floor = 0;          // a code's fourth zero stands here at the earliest (after the last header)
    size_t m_unit = kNone;       // a unit found and not yet read: its first byte
    size_t m_header = 0;         // and its header byte
    bool m_slices = false;       // the picture held has slices
    uint64_t m_pictureTimeUs = 0;
    bool m_dropped = false;
    std::deque<Mark> m_marks;
    uint64_t m_lastTimeUs = 0;   // of the last picture begun
    uint64_t m_defaultStepUs;
    uint64_t m_stepUs;
    uint64_t m_timedUs = 0;      // the last time the stream gave
    size_t m_sinceTimed = 0;     // pictures begun since then
    bool m_timed = false;
};

}  // namespace annexb
