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

bool anyZero(const uint8_t* p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

void emit(PsDemuxContext* ctx);

bool append(PsDemuxContext* ctx, const uint8_t* p, size_t n) {
    vor::ByteBuffer* a = ctx->assembly.get();
    if (n <= a->space()) return a->append(p, n);
    size_t capacity = a->capacity();
    while (capacity - a->size() < n) {
        if (capacity + kGrowStep > ctx->maxAssembly) return false;
        capacity += kGrowStep;
    }
    std::unique_ptr<vor::ByteBuffer> grown;
    try {
        grown = std::make_unique<vor::ByteBuffer>(capacity);
    } catch (const std::bad_alloc&) {
        return false;
    }
    grown->append(a->view());
    grown->append(p, n);
    ctx->assembly = std::move(grown);
    return true;
}

// A packet begins at p (its head readable): decides what becomes of its bytes.
void beginPacket(PsDemuxContext* ctx, const uint8_t* p, const PsStart& s) {
    const bool pes = IsPesId(s.id);
    if (ctx->pictures) {
        // One video stream is read; everything else goes by its length.
        const bool video = pes && !IsAudioId(s.id) && (ctx->videoId == 0 || s.id == ctx->videoId);
        ctx->passing = !video;
        if (video) {
            ctx->videoId = s.id;
            ctx->headLeft = std::min<size_t>(s.length, 9u + p[8]);
            const bool hasPts = s.length >= 14 && (p[7] & 0x80) != 0;
            ctx->pictures->BeginPacket(hasPts, hasPts ? PesPts(p) * 100 / 9 : 0, kFrameStepUs);
        }
        return;
    }
    // A frame goes on across the packets of other streams (audio between the
    // pieces of a picture): they are passed over. Only a picture ends a continued
    // audio frame, which is dropped anyway.
    ctx->passing = IsOtherStreamId(s.id) || (pes && ctx->continued && s.id != ctx->continuedId &&
                                             (IsAudioId(s.id) || !IsAudioId(ctx->continuedId)));
    if (ctx->passing) return;
    // Only a PES packet's PTS/DTS flags begin a new frame; system packets between a
    // continued packet and its continuation belong to the frame.
    if (pes && ctx->continued && (s.id != ctx->continuedId || (p[7] & 0xC0) != 0)) emit(ctx);
    if (pes) {
        ctx->continued = s.length > static_cast<size_t>(kContinuedLength) + 6;
        ctx->continuedId = s.id;
    }
    ctx->frameFlags = 0;
    ctx->payload = pes && PesPayloadSize(p) > 0;
    ctx->collecting = true;
}

// Bytes of the video stream's packet: past its header, the payload goes to the
// picture assembler as it comes, which pushes each picture once it is whole.
void readVideo(PsDemuxContext* ctx, const uint8_t* p, size_t n) {
    const size_t head = std::min(n, ctx->headLeft);
    ctx->headLeft -= head;
    if (head == n) return;
    const bool whole = ctx->pictures->Add({p + head, n - head}, [ctx](const annexb::PictureAssembler::Picture& pic) {
        const PsRange all{0, pic.bytes.size()};
        ctx->timeStampUs = pic.timeUs;
        PushPsFrame(ctx, pic.bytes.data(), std::span(&all, 1), false, pic.timeUs);
    });
    if (!whole) VOR_LOG_DEBUG("program stream: bytes of a picture not held were dropped");
}

// Walks bytes (the carry and a chunk, or a chunk alone); returns what is left
// unwalked at the end (at most kCarryMax bytes) through *left.
int walk(PsDemuxContext* ctx, const uint8_t* bytes, size_t count, size_t* left) {
    int result = 0;
    const uint8_t* p = bytes;
    size_t avail = count;
    while (avail > kCarryMax || (ctx->remaining > 0 && avail > 0)) {
        size_t take = 0;
        if (ctx->remaining > 0) {
            take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(avail), ctx->remaining));
            ctx->remaining -= static_cast<int64_t>(take);
            if (ctx->remaining == 0 && ctx->payload) ctx->frameFlags |= kFrameComplete;
        } else {
            // Searching, or a start code expected here: the search finds it at 0.
            const PsStart s = FindPsStartCode({p, avail}, avail - kCarryMax);
            if (!s.found()) {
                p += avail - kCarryMax;
                avail = kCarryMax;
                ctx->remaining = -1;
                break;
            }
            p += s.position;
            avail -= s.position;
            beginPacket(ctx, p, s);
            take = std::min(s.length, avail);
            ctx->remaining = static_cast<int64_t>(s.length - take);
            if (!ctx->passing && ctx->remaining == 0 && ctx->payload) ctx->frameFlags |= kFrameComplete;
        }
        if (!ctx->passing) {
            if (ctx->pictures) {
                readVideo(ctx, p, take);
            } else {
                if (ctx->collecting && take > 0 && !ctx->dropping && !append(ctx, p, take)) {
                    VOR_LOG_DEBUG("program stream: frame beyond %zu bytes dropped", ctx->maxAssembly);
                    ctx->assembly->clear();
                    ctx->dropping = true;
                    result = -1;
                }
                if ((ctx->frameFlags & kFrameComplete) && !ctx->continued) emit(ctx);
            }
        }
        p += take;
        avail -= take;
    }
    *left = avail;
    return result;
}

void emit(PsDemuxContext* ctx) {
    vor::ByteBuffer& a = *ctx->assembly;
    const bool dropped = ctx->dropping;
    ctx->dropping = false;
    if (dropped || a.empty()) {
        a.clear();
        return;
    }
    PsStripped& s = ctx->strip;
    StripPesHeader(a.view(), &s);
    if (s.pes && s.hasPts)
        ctx->timeStampUs = s.pts * 100 / 9;
    else
        ctx->timeStampUs += kFrameStepUs;
    if (s.pes) {
        const PsRange whole{0, a.size()};
        // Nothing behind the headers: the collected bytes go as they stand.
        const std::span<const PsRange> ranges = s.total() > 0 ? std::span<const PsRange>(s.ranges) : std::span(&whole, 1);
        PushPsFrame(ctx, a.data(), ranges, IsAudioId(s.streamId), ctx->timeStampUs);
    }
    // Without a PES packet nothing tells audio from video: the bytes are dropped.
    a.clear();
}

}  // namespace

size_t PsHeadNeeded(uint8_t id) { return id == kPackHeader ? 14 : 6; }

size_t PsPacketLength(const uint8_t* p) {
    if (p[3] == kPackHeader) return 14 + (p[13] & 7);
    return 6 + be16(p + 4);
}

int64_t PesPayloadSize(const uint8_t* p) { return int64_t(be16(p + 4)) - 3 - p[8]; }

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

size_t PsStripped::total() const {
    size_t t = 0;
    for (const PsRange& r : ranges) t += r.length;
    return t;
}

void StripPesHeader(std::span<const uint8_t> collected, PsStripped* out) {
    out->pes = false;
    out->streamId = 0;
    out->hasPts = false;
    out->pts = 0;
    out->ranges.clear();
    const uint8_t* b = collected.data();
    const size_t n = collected.size();
    size_t at = 0;
    while (at + 4 <= n && startCodeAt(b + at)) {
        const uint8_t id = b[at + 3];
        if (IsSystemId(id)) {
            // More than the head's bytes from its first byte on, as for a whole packet.
            if (n - at <= (id == kPackHeader ? 14u : 6u)) break;
            at += PsPacketLength(b + at);
            continue;
        }
        if (!IsPesId(id) || n - at < 9) break;
        const size_t length = PsPacketLength(b + at);
        const size_t end = std::min(n, at + length);
        const size_t begin = at + 9 + b[at + 8];
        if (!out->pes) {
            if (n - at <= 14) break;  // too short to read its flags and time
            out->pes = true;
            out->streamId = id;
            if (b[at + 7] & 0x80) {
                out->hasPts = true;
                out->pts = PesPts(b + at);
            }
        } else if (begin > n) {
            break;  // a continuation whose header is not all here: the frame ends before it
        }
        if (id == out->streamId && begin < end) {
            if (!out->ranges.empty() && out->ranges.back().offset + out->ranges.back().length == begin)
                out->ranges.back().length += end - begin;
            else
                out->ranges.push_back({begin, end - begin});
        }
        at += length;
    }
}

PsDemuxContext::PsDemuxContext(CFrameList* list, size_t max, PsRecords records)
    : assembly(std::make_unique<vor::ByteBuffer>(std::min(kInitialAssembly, max))), maxAssembly(max), videoList(list) {
    strip.ranges.reserve(64);
    if (records == PsRecords::Pictures) pictures = std::make_unique<annexb::PictureAssembler>(max, kFrameStepUs);
}

std::unique_ptr<PsDemuxContext> CreatePsDemux(CFrameList* list, size_t maxAssembly, PsRecords records) {
    try {
        return std::make_unique<PsDemuxContext>(list, maxAssembly, records);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ResetPsDemux(PsDemuxContext* ctx) {
    ctx->remaining = -1;
    ctx->frameFlags = 0;
    ctx->collecting = false;
    ctx->payload = false;
    ctx->continued = false;
    ctx->continuedId = 0;
    ctx->passing = false;
    ctx->videoId = 0;
    ctx->headLeft = 0;
    ctx->dropping = false;
    ctx->timeStampUs = 0;
    ctx->carry.clear();
    ctx->assembly->clear();
    if (ctx->pictures) ctx->pictures->Reset();
}

int InputPsData(PsDemuxContext* ctx, const uint8_t* bytes, size_t count) {
    if (ctx == nullptr || bytes == nullptr) return 0;
    int result = 0;
    while (count > 0) {
        size_t left = 0;
        if (ctx->carry.empty()) {
            // The chunk is walked where it lies; only its tail is kept.
            if (walk(ctx, bytes, count, &left) < 0) result = -1;
            const uint8_t* tail = bytes + count - left;
            if (left > 0 && anyZero(tail, left)) ctx->carry.append(tail, left);
            return result;
        }
        const size_t n = std::min(count, ctx->carry.space());
        ctx->carry.append(bytes, n);
        bytes += n;
        count -= n;
        const auto v = ctx->carry.view();
        if (walk(ctx, v.data(), v.size(), &left) < 0) result = -1;
        ctx->carry.consume(v.size() - left);
        const auto t = ctx->carry.view();
        if (!t.empty() && !anyZero(t.data(), t.size())) ctx->carry.clear();
    }
    return result;
}

void PushPsFrame(PsDemuxContext* ctx, const uint8_t* base, std::span<const PsRange> ranges, bool audio,
                 uint64_t timeStampUs) {
    if (audio || ctx->videoList == nullptr) return;
    size_t length = 0;
    for (const PsRange& r : ranges) length += r.length;
    if (length == 0) return;
    char* payload = static_cast<char*>(std::malloc(length));
    if (payload == nullptr) return;
    size_t at = 0;
    for (const PsRange& r : ranges) {
        std::memcpy(payload + at, base + r.offset, r.length);
        at += r.length;
    }
    FrameInfo* f = ctx->videoList->GetFreeNote();
    std::memset(f, 0, sizeof *f);
    f->pContent = payload;
    f->nLength = static_cast<uint32_t>(length);
    f->nCodecType = CODEC_H264;
    // The field holds microseconds; it wraps after about 71 minutes.
    f->nTimeStamp = static_cast<uint32_t>(timeStampUs);
    f->nFrameType = 1;
    ctx->videoList->AddDataNote(f);
    ++ctx->videoFrames;
}

}  // namespace ps
