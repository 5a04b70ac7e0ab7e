#pragma once
// H.264 Annex B byte streams: start codes of three or four bytes, NAL units,
// and where one coded picture (access unit) ends and the next begins. Pure
// functions over byte spans; nothing here allocates but the caller's vector.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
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

// Gathers whole coded pictures from an elementary stream that comes in chunks
// (a container's packets) cut anywhere: one chunk may hold several pictures, and
// one picture may run over several chunks. A picture is complete once the next
// one begins. A stream whose chunks each begin at a picture start is taken to
// hold whole pictures per chunk, so its last picture goes out with its chunk
// instead of waiting for the next one.
class PictureAssembler {
public:
    struct Picture {
        size_t offset = 0;  // in the bytes given to the emitter
        size_t length = 0;
        uint64_t timeUs = 0;
    };

    // maxPicture: a picture growing beyond it is dropped. stepUs: the time
    // between pictures until the stream's own times show another.
    PictureAssembler(size_t maxPicture, uint64_t stepUs);

    // One chunk of the stream. hasTime: the chunk gives the time of the first
    // picture that begins in it; otherwise that picture follows the last one by
    // noTimeStepUs. Later pictures of the chunk follow at the stream's rate.
    // emit(std::span<const uint8_t> picture, uint64_t timeUs) is called for each
    // complete picture, in order. Returns false when a picture was dropped.
    template <class Emit>
    bool Feed(std::span<const uint8_t> chunk, bool hasTime, uint64_t timeUs, uint64_t noTimeStepUs, Emit&& emit) {
        const std::span<const uint8_t> bytes = Gather(chunk, hasTime, timeUs, noTimeStepUs);
        for (const Picture& p : m_out) emit(bytes.subspan(p.offset, p.length), p.timeUs);
        return Keep();
    }
    // Back to the start of a stream (a new session).
    void Reset();
    uint64_t StepUs() const { return m_stepUs; }

private:
    std::span<const uint8_t> Gather(std::span<const uint8_t> chunk, bool hasTime, uint64_t timeUs, uint64_t noTimeStepUs);
    bool Keep();

    struct Mark {  // one chunk's place in the stream
        uint64_t begin, end, timeUs;
        bool hasTime, used;  // used: a picture began in it
    };

    vor::ByteBuffer m_pending;       // the picture begun and not yet complete
    bool m_pendingTimed = false;     // it has its time already
    std::deque<Mark> m_marks;
    uint64_t m_streamPos = 0;        // bytes fed since the start
    uint64_t m_pendingTimeUs = 0;
    uint64_t m_lastTimeUs = 0;       // of the last picture begun
    bool m_synced = false;           // the held bytes begin at a picture's start
    bool m_lastChunkAligned = false;  // the previous chunk began at a picture start
    uint64_t m_defaultStepUs;
    uint64_t m_stepUs;
    uint64_t m_timedUs = 0;          // the last time the stream gave
    size_t m_sinceTimed = 0;         // pictures begun since then
    bool m_timed = false;
    std::vector<Picture> m_out;      // complete pictures of the current chunk
    std::span<const uint8_t> m_gathered;  // the held bytes and the chunk, or the chunk alone
    size_t m_keepFrom = 0;           // where the unfinished picture begins in them
    bool m_dropped = false;
    std::vector<size_t> m_starts;
    std::vector<uint8_t> m_sliceFlags;
    std::vector<uint64_t> m_times;
};

}  // namespace annexb
