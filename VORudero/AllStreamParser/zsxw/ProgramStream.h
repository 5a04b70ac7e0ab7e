#pragma once
// MPEG-2 program-stream demultiplexer for the ZSXW media connection, one path:
// the packet walker finds the packets in the received bytes, in whatever pieces
// they come; the payload of the video stream's PES packets goes into the picture
// assembler as it arrives, and each whole picture into the frame list. Every
// other packet is passed over by its length. No sockets here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "VORudero/AllStreamParser/FrameList.h"
#include "base/ByteBuffer.h"

namespace ps {

constexpr size_t kCarryMax = 14;             // bytes a packet head needs before it can be read
constexpr size_t kWorkArea = 102400;         // the carry and the chunk walked behind it
// A picture growing beyond this (about 4 MiB, far above any a camera sends) is dropped.
constexpr size_t kMaxPicture = 49152 + 63 * 65536;
constexpr uint64_t kFrameStepUs = 40000;  // one frame at 25 frames per second

constexpr uint8_t kPackHeader = 0xBA;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr uint8_t kStreamMap = 0xBC;

inline bool IsPesId(uint8_t id) { return id >= 0xC0 && id <= 0xEF; }
inline bool IsAudioId(uint8_t id) { return id >= 0xC0 && id <= 0xDF; }
inline bool IsSystemId(uint8_t id) { return id == kPackHeader || id == kSystemHeader || id == kStreamMap; }
// Streams nothing here reads (private streams, padding and the ids above video):
// their packets are passed over by their length, never searched, so bytes inside
// them that look like a start code cannot cut into the packets that follow.
inline bool IsOtherStreamId(uint8_t id) { return id >= 0xBD && !IsPesId(id); }
inline bool IsRecognisedId(uint8_t id) { return IsSystemId(id) || IsPesId(id) || IsOtherStreamId(id); }

// Bytes of the packet head that must be present to know its length: 14 for a
// pack header (its stuffing count is in byte 13), 6 for the others.
size_t PsHeadNeeded(uint8_t id);
// Length of the recognised packet at p (p[0..PsHeadNeeded) readable).
size_t PsPacketLength(const uint8_t* p);
// The 33-bit PTS of a PES packet (p[0..14) readable).
uint64_t PesPts(const uint8_t* p);

struct PsStart {
    size_t position = annexb::kNone;
    size_t length = 0;
    uint8_t id = 0;
    bool found() const { return position != annexb::kNone; }
};
// The first recognised start code at one of the first `positions` offsets of
// bytes whose head lies wholly within bytes.
PsStart FindPsStartCode(std::span<const uint8_t> bytes, size_t positions);

// Walks a program stream fed in any pieces: finds each recognised packet's start
// and hands the bytes of the packets its reader takes to that reader, piece by
// piece. Up to kCarryMax bytes at the end of one piece (a head not yet whole) are
// put in front of the next. A reader has
//   bool Packet(const uint8_t* head, const PsStart& s): a packet begins at head
//       (kCarryMax + 1 bytes readable, a PES header's PTS among them); whether
//       its bytes are wanted;
//   void Bytes(const uint8_t* p, size_t n, bool ended): bytes of a wanted packet,
//       from its first byte on; ended: its last is among them.
class PsPacketWalker {
public:
    template <class Reader>
    void Input(const uint8_t* bytes, size_t count, Reader& reader);
    // Back to a search for the next start code, nothing carried.
    void Reset();
    size_t Carried() const { return m_carry.size(); }

private:
    // Walks bytes (the carry and a chunk, or a chunk alone); returns how many at
    // the end are left unwalked (at most kCarryMax).
    template <class Reader>
    size_t walk(const uint8_t* bytes, size_t count, Reader& reader);
    // A start code begins with a zero: bytes without one are never a head.
    static bool anyZero(const uint8_t* p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

    int64_t m_remaining = -1;  // bytes of the current packet still to come; <= 0: a search
    bool m_wanted = false;     // the reader takes the current packet
    vor::ByteBuffer m_carry{kWorkArea};
};

// The ZSXW media path: the walker, and the first video stream's payload into the
// picture assembler, which pushes each whole picture into the list.
struct PsDemuxContext {
    PsDemuxContext(CFrameList* list, size_t maxPicture);

    PsPacketWalker walker;
    annexb::PictureAssembler pictures;
    uint8_t videoId = 0;       // the video stream read (the first one seen)
    size_t headLeft = 0;       // header bytes of its packet still to pass before the payload
    uint64_t videoFrames = 0;  // pushed into the list so far
    CFrameList* videoList;     // receives the pictures
};

// A new context pushing into list; null when memory runs out.
std::unique_ptr<PsDemuxContext> CreatePsDemux(CFrameList* list, size_t maxPicture = kMaxPicture);
// Back to the initial walk state (a new session).
void ResetPsDemux(PsDemuxContext* ctx);
// Feeds one received chunk (any size). Returns 0: what cannot be held (a picture
// beyond the bound, bytes before the first picture) is dropped and the walk goes on.
int InputPsData(PsDemuxContext* ctx, const uint8_t* bytes, size_t count);
// Hands one video frame to the list as a record of its own copy of the bytes,
// marked as key frame, its time in microseconds; false when there is nothing to
// push or no memory for it.
bool PushPsFrame(CFrameList* list, std::span<const uint8_t> frame, uint64_t timeStampUs);

template <class Reader>
void PsPacketWalker::Input(const uint8_t* bytes, size_t count, Reader& reader) {
    if (bytes == nullptr) return;
    while (count > 0) {
        if (m_carry.empty()) {
            // The chunk is walked where it lies; only its tail is kept.
            const size_t left = walk(bytes, count, reader);
            const uint8_t* tail = bytes + count - left;
            if (left > 0 && anyZero(tail, left)) m_carry.append(tail, left);
            return;
        }
        const size_t n = std::min(count, m_carry.space());
        m_carry.append(bytes, n);
        bytes += n;
        count -= n;
        const auto v = m_carry.view();
        m_carry.consume(v.size() - walk(v.data(), v.size(), reader));
        const auto t = m_carry.view();
        if (!t.empty() && !anyZero(t.data(), t.size())) m_carry.clear();
    }
}

template <class Reader>
size_t PsPacketWalker::walk(const uint8_t* bytes, size_t count, Reader& reader) {
    const uint8_t* p = bytes;
    size_t avail = count;
    while (avail > kCarryMax || (m_remaining > 0 && avail > 0)) {
        size_t take = 0;
        if (m_remaining > 0) {
            take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(avail), m_remaining));
            m_remaining -= static_cast<int64_t>(take);
        } else {
            // Searching, or a start code expected here: the search finds it at 0.
            const PsStart s = FindPsStartCode({p, avail}, avail - kCarryMax);
            if (!s.found()) {
                p += avail - kCarryMax;
                avail = kCarryMax;
                m_remaining = -1;
                break;
            }
            p += s.position;
            avail -= s.position;
            m_wanted = reader.Packet(p, s);
            take = std::min(s.length, avail);
            m_remaining = static_cast<int64_t>(s.length - take);
        }
        if (m_wanted) reader.Bytes(p, take, m_remaining == 0);
        p += take;
        avail -= take;
    }
    return avail;
}

}  // namespace ps
