#pragma once
// MPEG-2 program-stream demultiplexer for the ZSXW media connection: walks the
// received bytes in whatever pieces they come and pushes video into a frame list.
// Records of one picture each (what the class hands the player) take the payload
// of the video stream's PES packets as it arrives into the picture assembler, and
// pass every other packet over by its length. Records of the packets of a frame
// collect pack headers, system headers, maps and PES packets in a bounded
// assembly buffer and strip the headers; audio is collected and dropped. No
// sockets here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "base/ByteBuffer.h"
#include "VORudero/AllStreamParser/FrameList.h"

namespace ps {

constexpr size_t kCarryMax = 14;             // bytes a packet head needs before it can be read
constexpr size_t kWorkArea = 102400;
constexpr size_t kMaxChunk = kWorkArea - 64;  // 102336
constexpr size_t kInitialAssembly = 49152;
constexpr size_t kGrowStep = 65536;
// A run of continued packets stops growing the assembly buffer here (about 4 MiB,
// far above any picture a camera sends); the frame is then dropped.
constexpr size_t kMaxAssembly = kInitialAssembly + 63 * kGrowStep;
constexpr uint32_t kFrameComplete = 1u << 30;
constexpr int kContinuedLength = 65499;  // PES_packet_length above this: the frame goes on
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
// PES payload bytes (PES_packet_length - 3 - PES_header_data_length); may be
// zero or negative for damaged packets. p[0..9) readable.
int64_t PesPayloadSize(const uint8_t* p);
// The 33-bit PTS of a PES packet (p[0..14) readable).
uint64_t PesPts(const uint8_t* p);

struct PsStart {
    size_t position = static_cast<size_t>(-1);  // none found
    size_t length = 0;
    uint8_t id = 0;
    bool found() const { return position != static_cast<size_t>(-1); }
};
// The first recognised start code at one of the first `positions` offsets of
// bytes whose head lies wholly within bytes.
PsStart FindPsStartCode(std::span<const uint8_t> bytes, size_t positions);

struct PsRange {
    size_t offset = 0;
    size_t length = 0;
};
struct PsStripped {
    bool pes = false;         // a PES packet follows the system headers
    uint8_t streamId = 0;
    bool hasPts = false;
    uint64_t pts = 0;         // 90 kHz, 33 bits
    std::vector<PsRange> ranges;  // the elementary-stream bytes, in order
    size_t total() const;
};
// Elementary-stream bytes of one collected frame: system packets are passed
// over wherever they stand, the first PES packet gives stream and time, and
// every following PES packet of the same stream adds its payload.
void StripPesHeader(std::span<const uint8_t> collected, PsStripped* out);

// What a video record holds: the elementary-stream bytes of the packets that
// make one frame as the walk cuts it, or one coded picture each, wherever the
// muxer cut its packets (several small pictures in one packet, a picture over
// several packets).
enum class PsRecords { Packets, Pictures };

struct PsDemuxContext {
    PsDemuxContext(CFrameList* list, size_t maxAssembly, PsRecords records);

    int64_t remaining = -1;  // -1 searching, 0 a start code expected, >0 bytes of the packet still to come
    uint32_t frameFlags = 0;
    bool collecting = false;
    bool payload = false;
    bool continued = false;
    uint8_t continuedId = 0;   // stream of the continued frame
    bool passing = false;      // the packet being walked belongs to another stream: not collected
    uint8_t videoId = 0;       // PsRecords::Pictures: the video stream read (the first one seen)
    size_t headLeft = 0;       // and header bytes of its packet still to pass before the payload
    bool dropping = false;     // the frame being collected outgrew the buffer: discarded at its end
    uint64_t timeStampUs = 0;  // of the last emitted frame
    uint64_t videoFrames = 0;  // pushed into the list so far
    vor::ByteBuffer carry{kWorkArea};  // bytes of one chunk put in front of the next
    std::unique_ptr<vor::ByteBuffer> assembly;
    size_t maxAssembly;
    PsStripped strip;          // reused at every frame
    CFrameList* videoList;     // receives the video frames
    std::unique_ptr<annexb::PictureAssembler> pictures;  // PsRecords::Pictures
};

// A new context pushing into list; null when memory runs out.
std::unique_ptr<PsDemuxContext> CreatePsDemux(CFrameList* list, size_t maxAssembly = kMaxAssembly,
                                              PsRecords records = PsRecords::Pictures);
// Back to the initial walk state (a new session); the grown buffer stays.
void ResetPsDemux(PsDemuxContext* ctx);
// Feeds one received chunk (any size): 0, or -1 when a frame outgrew the
// assembly buffer and was dropped (PsRecords::Packets).
int InputPsData(PsDemuxContext* ctx, const uint8_t* bytes, size_t count);
// Hands one frame, the given ranges of base, to the video list; audio is dropped.
void PushPsFrame(PsDemuxContext* ctx, const uint8_t* base, std::span<const PsRange> ranges, bool audio,
                 uint64_t timeStampUs);

}  // namespace ps
