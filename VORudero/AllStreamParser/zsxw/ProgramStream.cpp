/*
 * Turns a program stream arriving in chunks of any size into whole video pictures in a frame list.
 * InputPsData has the walker cut each chunk into packets, and a VideoReader built for that call
 * picks the video ones, strips their headers and feeds the payload to the picture assembler. What
 * must outlast a chunk (stream id, header bytes left, walk position) lives in PsDemuxContext, so
 * ResetPsDemux has to run before an unrelated stream is fed in.
 */
#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Log.h"

namespace ps {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool startCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// A head wholly present at offset `at` of n bytes.
bool headFits(size_t at, size_t n, uint8_t id) { return at <= n && n - at >= PsHeadNeeded(id); }

// Reads one video stream (the first seen) into the picture assembler; every other
// packet goes by its length.
class VideoReader {
public:
    explicit VideoReader(PsDemuxContext* ctx) : m_ctx(ctx) {}

    bool Packet(const uint8_t* p, const PsStart& s) {
        PsDemuxContext* ctx = m_ctx;
        if (!IsPesId(s.id) || IsAudioId(s.id) || (ctx->videoId != 0 && s.id != ctx->videoId)) return false;
        ctx->videoId = s.id;
        // Nine fixed bytes plus the count in p[8]: with p[8] = 5 the payload starts at byte 14.
        // The cap at s.length keeps a larger count from swallowing bytes of the next packet.
        ctx->headLeft = std::min<size_t>(s.length, 9u + p[8]);
        // The PTS bytes, 9 to 13, must lie inside this packet.
        const bool hasPts = s.length >= 14 && (p[7] & 0x80) != 0;
        // PTS ticks run at 90 kHz, so 90000 * 100 / 9 gives 1000000 us.
        ctx->pictures.BeginPacket(hasPts, hasPts ? PesPts(p) * 100 / 9 : 0, kFrameStepUs);
        return true;
    }

    // Past the header, the payload goes to the picture assembler as it comes,
    // which pushes each picture once it is whole.
    void Bytes(const uint8_t* p, size_t n, bool /*ended*/) {
        PsDemuxContext* ctx = m_ctx;
        // A header can be split between pieces: with 14 left, a piece of 10 is all header and the
        // next of 20 loses 4.
        const size_t head = std::min(n, ctx->headLeft);
        ctx->headLeft -= head;
        if (head == n) return;
        const bool whole = ctx->pictures.Add({p + head, n - head}, [ctx](const annexb::PictureAssembler::Picture& pic) {
            if (PushPsFrame(ctx->videoList, pic.bytes, pic.timeUs)) ++ctx->videoFrames;
        });
        if (!whole) VOR_LOG_DEBUG("program stream: bytes of a picture not held were dropped");
    }

private:
    PsDemuxContext* m_ctx;
};

}  // namespace

size_t PsHeadNeeded(uint8_t id) { return id == kPackHeader ? 14 : 6; }

size_t PsPacketLength(const uint8_t* p) {
    if (p[3] == kPackHeader) return 14 + (p[13] & 7);
    return 6 + be16(p + 4);
}

// The 33 bits lie in groups of 3, 8, 7, 8 and 7, and the shifts drop the marker bits: 21 00 05 BF
// 21 gives 65536 + 24448 + 16 = 90000.
uint64_t PesPts(const uint8_t* p) {
    return uint64_t((p[9] >> 1) & 7) << 30 | uint64_t(p[10]) << 22 | uint64_t(p[11] >> 1) << 15 |
           uint64_t(p[12]) << 7 | uint64_t(p[13] >> 1);
}

PsStart FindPsStartCode(std::span<const uint8_t> bytes, size_t positions) {
    const uint8_t* b = bytes.data();
    const size_t n = bytes.size();
    positions = std::min(positions, n);
    size_t i = 0;
    while (i < positions) {
        // The 01 of a start code stands two bytes on.
        if (i + 2 >= n) break;
        // In 00 00 00 01 BA the first 01 is at offset 3, so i becomes 1, where the start code
        // begins.
        const void* one = std::memchr(b + i + 2, 1, n - i - 2);
        if (one == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(one) - b) - 2;
        if (i >= positions) break;
        if (i + 3 < n && startCodeAt(b + i) && IsRecognisedId(b[i + 3]) && headFits(i, n, b[i + 3])) {
            PsStart s;
            s.position = i;
            s.id = b[i + 3];
            s.length = PsPacketLength(b + i);
            return s;
        }
        ++i;
    }
    return {};
}

void PsPacketWalker::Reset() {
    m_remaining = -1;
    m_wanted = false;
    m_carry.clear();
}

PsDemuxContext::PsDemuxContext(CFrameList* list, size_t maxPicture)
    : pictures(maxPicture, kFrameStepUs), videoList(list) {}

std::unique_ptr<PsDemuxContext> CreatePsDemux(CFrameList* list, size_t maxPicture) {
    try {
        return std::make_unique<PsDemuxContext>(list, maxPicture);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// videoFrames runs on, since OnMediaData uses only its growth during one call.
void ResetPsDemux(PsDemuxContext* ctx) {
    ctx->walker.Reset();
    ctx->videoId = 0;
    ctx->headLeft = 0;
    ctx->pictures.Reset();
}

int InputPsData(PsDemuxContext* ctx, const uint8_t* bytes, size_t count) {
    if (ctx == nullptr) return 0;
    VideoReader reader(ctx);
    ctx->walker.Input(bytes, count, reader);
    return 0;
}

bool PushPsFrame(CFrameList* list, std::span<const uint8_t> frame, uint64_t timeStampUs) {
    if (list == nullptr || frame.empty()) return false;
    // Allocated before a record is taken, so a failure here leaves the list untouched.
    char* payload = static_cast<char*>(std::malloc(frame.size()));
    if (payload == nullptr) return false;
    std::memcpy(payload, frame.data(), frame.size());
    FrameInfo* f = list->GetFreeNote();
    std::memset(f, 0, sizeof *f);
    f->pContent = payload;
    f->nLength = static_cast<uint32_t>(frame.size());
    f->nCodecType = CODEC_H264;
    // The field holds microseconds; it wraps after about 71 minutes.
    f->nTimeStamp = static_cast<uint32_t>(timeStampUs);
    f->nFrameType = 1;
    list->AddDataNote(f);
    return true;
}

}  // namespace ps
