#pragma once
// H.264 Annex B byte streams: start codes of three or four bytes, NAL units,
// and where one coded picture (access unit) ends and the next begins. Pure
// functions over byte spans that allocate nothing but the caller's vector, and
// the picture assembler, whose one buffer is allocated when it is made.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ByteBuffer.h"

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
    // Bytes of the current packet, any piece of it. emit(const Picture&) is called
    // for each picture that became whole, in order; its bytes last until it
    // returns. Returns false when bytes were dropped: before the first picture, or
    // of a picture beyond maxPicture.
    template <class Emit>
    bool Add(std::span<const uint8_t> bytes, Emit&& emit) {
        using E = std::remove_reference_t<Emit>;
        return AddBytes(bytes, [](void* e, const Picture& p) { (*static_cast<E*>(e))(p); }, &emit);
    }
    // One chunk that is a packet of its own.
    template <class Emit>
    bool Feed(std::span<const uint8_t> chunk, bool hasTime, uint64_t timeUs, uint64_t noTimeStepUs, Emit&& emit) {
        BeginPacket(hasTime, timeUs, noTimeStepUs);
        return Add(chunk, std::forward<Emit>(emit));
    }
    // Back to the start of a stream (a new session).
    void Reset();
    uint64_t StepUs() const { return m_stepUs; }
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

    enum class State : uint8_t {
        Seeking,     // for the first unit that opens a picture (a stream's start)
        Collecting,  // the held bytes begin at a picture's start
        Dropping,    // the picture begun outgrew the bound: its bytes go until the next begins
    };
    struct Mark {  // where a packet begins in the stream
        uint64_t at, timeUs, noTimeStepUs;
        bool hasTime, used;  // used: a picture began in it
    };
    static constexpr size_t kNone = static_cast<size_t>(-1);

    size_t m_max;
    vor::ByteBuffer m_held;      // from the picture's start (Collecting), else the tail a search needs
    uint64_t m_heldAt = 0;       // stream position of the first held byte
    State m_state = State::Seeking;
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
