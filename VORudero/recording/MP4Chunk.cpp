#include "MP4Chunk.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"

namespace {

// Field values of the movie box. Fixed-point numbers: 16.16 unless named otherwise.
constexpr uint8_t kVersion0 = 0;
constexpr uint32_t kNoFlags = 0;
constexpr uint32_t kNoTime = 0;                 // creation and modification times
constexpr uint32_t kUnityMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};  // last column 2.30
constexpr uint32_t kNormalRate = 0x10000;       // 1.0
constexpr uint16_t kFullVolume = 0x0100;        // 1.0 in 8.8
constexpr uint16_t kSilent = 0;                 // a video track's volume
constexpr uint32_t kTrackId = 1;
constexpr uint32_t kNextTrackId = 2;
constexpr uint32_t kTrackEnabledInMovieInPreviewInPoster = 0xF;
constexpr uint16_t kNoLanguage = 0;
constexpr char kHandlerType[] = "vide";
constexpr char kHandlerName[] = "VideoHandler";  // written with its terminating zero
constexpr uint32_t kNoLeanAhead = 1;             // vmhd's flags
constexpr uint16_t kCopyMode = 0;                // vmhd graphics mode
constexpr uint32_t kSelfContained = 1;           // url flags: the media are in this file
constexpr uint32_t kOneEntry = 1;
constexpr uint16_t kDataReferenceIndex = 1;
constexpr uint32_t k72Dpi = 0x00480000;
constexpr uint16_t kOneFramePerSample = 1;
constexpr std::size_t kCompressorNameSize = 32;  // left empty
constexpr uint16_t kDepthColour = 0x0018;
constexpr uint16_t kNoColourTable = 0xFFFF;      // pre-defined -1
constexpr uint8_t kAvcConfigurationVersion = 1;
constexpr uint8_t kLengthSizeFour = 0xFF;        // reserved bits, then length size - 1 = 3
constexpr uint8_t kSequenceSetCountBits = 0xE0;  // reserved bits before the 5-bit count
constexpr std::size_t kMaxSequenceSets = 31, kMaxPictureSets = 255;
// Profile, compatibility and level for a stream whose SPS is missing: Baseline at level 2.0.
constexpr uint8_t kBaselineProfile = 0x42, kBaselineCompatibility = 0xE0, kLevel20 = 0x14;
constexpr uint32_t kOneUnitPerSample = 1;        // stts delta: the media time scale is the frame rate
constexpr uint16_t kNormalMediaRate = 1;         // elst: integer part, then a fraction of 0
constexpr uint32_t kEachItsOwnSize = 0;          // stsz: no common sample size
constexpr uint32_t kOneSamplePerChunk = 1;
constexpr uint32_t kFirstChunk = 1;
constexpr uint32_t kFirstDescription = 1;
// Sizes of the boxes whose size is fixed.
constexpr uint32_t kMvhdSize = 108, kTkhdSize = 92, kMdhdSize = 32, kVmhdSize = 20, kDrefSize = 28, kUrlSize = 12,
                   kNameSize = 12, kElstSize = 28;

}  // namespace

void MP4Chunk::setUp(std::size_t frameCapacity, std::size_t bufferCapacity) {
    m_frameCapacity = frameCapacity;
    _frameSize.clear();
    _frameIndex.clear();
    _frameSync.clear();
    _chunkBuf.assign(bufferCapacity, 0);
    _mdatSize = 0;
    _frmIndex = 0;
    _bufIndex = 0;
    overflowed = false;
}

void MP4Chunk::growLastFrame(uint32_t size) {
    if (_frmIndex <= 0 || static_cast<std::size_t>(_frmIndex) > _frameSize.size()) return;
    _frameSize[static_cast<std::size_t>(_frmIndex) - 1] += size;
}

void MP4Chunk::setComposition(const std::vector<uint32_t>* offsets, uint32_t shift) {
    composition = offsets;
    compositionShift = shift;
}

void MP4Chunk::clear() {
    _mdatSize = 0;
    _bufIndex = 0;
    _frmIndex = 0;
    overflowed = false;
}

void MP4Chunk::setVideo(int fps, int width, int height) {
    IFps = fps;
    iWidth = width;
    iHeight = height;
}

void MP4Chunk::setParameterSets(const H264ParameterSets* parameterSets) { sets = parameterSets; }

void MP4Chunk::enterFrame(uint32_t fileOffset, uint32_t size, bool sync) {
    if (_frmIndex > kMP4MaxIndexedFrames - 1) clear();
    const auto i = static_cast<std::size_t>(_frmIndex);
    if (i >= m_frameCapacity) return;
    if (_frameSize.size() <= i) {
        _frameSize.resize(i + 1);
        _frameIndex.resize(i + 1);
        _frameSync.resize(i + 1);
    }
    _frameSize[i] = size;
    _frameIndex[i] = fileOffset;
    _frameSync[i] = sync ? 1 : 0;
    VOR_LOG_DEBUG("frameIndex %d", _frmIndex);
    ++_frmIndex;
}

// ---- byte writers ----

void MP4Chunk::putBytes(const uint8_t* p, std::size_t n) {
    const auto at = static_cast<std::size_t>(_bufIndex);
    if (n > _chunkBuf.size() || at > _chunkBuf.size() - n) {
        overflowed = true;
        return;
    }
    if (n) std::memcpy(_chunkBuf.data() + at, p, n);
    _bufIndex += static_cast<int32_t>(n);
}

void MP4Chunk::putZeros(std::size_t n) {
    static const uint8_t zeros[64] = {};
    while (n > 0) {
        const std::size_t k = n < sizeof zeros ? n : sizeof zeros;
        putBytes(zeros, k);
        n -= k;
    }
}

void MP4Chunk::put8(uint32_t v) {
    const uint8_t b[1] = {static_cast<uint8_t>(v)};
    putBytes(b, 1);
}

void MP4Chunk::put16(uint32_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    putBytes(b, 2);
}

void MP4Chunk::put24(uint32_t v) {
    const uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    putBytes(b, 3);
}

void MP4Chunk::put32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    putBytes(b, 4);
}

void MP4Chunk::putText(const char* text) { putBytes(reinterpret_cast<const uint8_t*>(text), std::strlen(text)); }

void MP4Chunk::patch32(int32_t pos, uint32_t v) {
    if (pos < 0 || static_cast<std::size_t>(pos) + 4 > _chunkBuf.size()) {
        overflowed = true;
        return;
    }
    uint8_t* p = _chunkBuf.data() + pos;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

int32_t MP4Chunk::beginBox(const char* type) {
    const int32_t start = _bufIndex;
    put32(0);
    putText(type);
    return start;
}

void MP4Chunk::endBox(int32_t start) { patch32(start, static_cast<uint32_t>(_bufIndex - start)); }

void MP4Chunk::fixedBox(uint32_t size, const char* type) {
    put32(size);
    putText(type);
}

void MP4Chunk::putVersionFlags(uint8_t version, uint32_t flags) {
    put8(version);
    put24(flags);
}

template <class Body>
void MP4Chunk::fullBox(const char* type, Body&& body) {
    box(type, [&] {
        putVersionFlags(kVersion0, kNoFlags);
        body();
    });
}

template <class Body>
void MP4Chunk::countedBox(const char* type, Body&& body) {
    fullBox(type, [&] {
        const int32_t count = _bufIndex;
        put32(0);
        patch32(count, body());
    });
}

void MP4Chunk::writeMatrix() {
    for (uint32_t v : kUnityMatrix) put32(v);
}

// ---- file header and movie box ----

void MP4Chunk::writeHeader(int frameCount) {
    _gopsize = frameCount;
    put32(20);
    putText("ftyp");
    putText("isom");
    put32(512);
    putText("mp41");
    put32(8);
    putText("free");
    _mdatSizePos = _bufIndex;
    put32(0);
    putText("mdat");
}

void MP4Chunk::writeTail() {
    patch32(_mdatSizePos, static_cast<uint32_t>(_mdatSize) + 8);
    VOR_LOG_DEBUG("mdatsize %d", _mdatSizePos);
    VOR_LOG_DEBUG("curPos %d", _bufIndex);
    VOR_LOG_INFO("MP4 FRAMERATE %d", IFps);
    writeMoov();
}

std::size_t MP4Chunk::tailRoom(uint32_t frames, const H264ParameterSets& sets) {
    // The boxes of a file without frames, the optional ones included, as written.
    static const std::size_t empty = [] {
        static const std::vector<uint32_t> none;
        MP4Chunk c;
        c.setUp(0, 4096);
        c.setComposition(&none, 0);
        c.writeMoov();
        return c.length();
    }();
    // Per frame: its size (stsz), offset (stco), sync entry (stss) and run of
    // composition offsets (ctts, count and offset).
    constexpr std::size_t kPerFrame = 4 + 4 + 4 + 8;
    std::size_t room = empty + kPerFrame * frames;
    // Each set with its 16-bit length.
    for (const auto* list : {&sets.sps, &sets.pps})
        for (const auto& set : *list) room += 2 + set.size();
    return room;
}

uint32_t MP4Chunk::movieFrames() const { return static_cast<uint32_t>(_gopsize < 0 ? 0 : _gopsize); }

std::size_t MP4Chunk::indexedFrames() const {
    const std::size_t n = movieFrames();
    return n <= _frameSize.size() ? n : _frameSize.size();
}

void MP4Chunk::writeMoov() { box("moov", [&] { writeMvhd(); writeTrak(); }); }

void MP4Chunk::writeMvhd() {
    fixedBox(kMvhdSize, "mvhd");
    putVersionFlags(kVersion0, kNoFlags);
    put32(kNoTime);
    put32(kNoTime);
    put32(static_cast<uint32_t>(IFps));  // time scale
    put32(movieFrames());                // duration
    put32(kNormalRate);
    put16(kFullVolume);
    put16(0);
    putZeros(8);  // reserved
    writeMatrix();
    putZeros(24);  // pre-defined
    put32(kNextTrackId);
}

void MP4Chunk::writeTrak() {
    box("trak", [&] {
        writeTkhd();
        if (composition) writeEdts();
        writeMdia();
        writeUdta();
    });
}

void MP4Chunk::writeTkhd() {
    fixedBox(kTkhdSize, "tkhd");
    putVersionFlags(kVersion0, kTrackEnabledInMovieInPreviewInPoster);
    put32(kNoTime);
    put32(kNoTime);
    put32(kTrackId);
    put32(0);
    put32(movieFrames());  // duration
    putZeros(8);           // reserved
    put16(0);              // layer
    put16(0);              // alternate group
    put16(kSilent);
    put16(0);
    writeMatrix();
    put32(static_cast<uint32_t>(iWidth) * 65536);
    put32(static_cast<uint32_t>(iHeight) * 65536);
}

void MP4Chunk::writeMdia() { box("mdia", [&] { writeMdhd(); writeHdlr(); writeMinf(); }); }

void MP4Chunk::writeMdhd() {
    fixedBox(kMdhdSize, "mdhd");
    putVersionFlags(kVersion0, kNoFlags);
    put32(kNoTime);
    put32(kNoTime);
    // One sample lasts one unit: the media time scale is the frame rate itself.
    put32(static_cast<uint32_t>(IFps));
    put32(movieFrames());
    put16(kNoLanguage);
    put16(0);
}

void MP4Chunk::writeHdlr() {
    fullBox("hdlr", [&] {
        put32(0);  // pre-defined
        putText(kHandlerType);
        putZeros(12);  // reserved
        putBytes(reinterpret_cast<const uint8_t*>(kHandlerName), sizeof kHandlerName);
    });
}

void MP4Chunk::writeMinf() { box("minf", [&] { writeVmhd(); writeDinf(); writeStbl(); }); }

void MP4Chunk::writeVmhd() {
    fixedBox(kVmhdSize, "vmhd");
    putVersionFlags(kVersion0, kNoLeanAhead);
    put16(kCopyMode);
    putZeros(6);  // colour for the mode
}

void MP4Chunk::writeDinf() {
    const int32_t dinf = beginBox("dinf");
    fixedBox(kDrefSize, "dref");
    putVersionFlags(kVersion0, kNoFlags);
    put32(kOneEntry);
    fixedBox(kUrlSize, "url ");
    putVersionFlags(kVersion0, kSelfContained);
    endBox(dinf);
}

void MP4Chunk::writeStbl() {
    box("stbl", [&] {
        writeStsd();
        writeStts();
        if (composition) writeCtts();
        writeStss();
        writeStsc();
        writeStsz();
        writeStco();
    });
}

void MP4Chunk::writeStsd() {
    fullBox("stsd", [&] {
        put32(kOneEntry);
        writeAvc1();
    });
}

void MP4Chunk::writeAvc1() {
    const int32_t avc1 = beginBox("avc1");
    putZeros(6);  // reserved
    put16(kDataReferenceIndex);
    put16(0);      // pre-defined
    put16(0);      // reserved
    putZeros(12);  // pre-defined
    put16(static_cast<uint32_t>(iWidth) & 0xFFFF);
    put16(static_cast<uint32_t>(iHeight) & 0xFFFF);
    put32(k72Dpi);
    put32(k72Dpi);
    put32(0);  // reserved
    put16(kOneFramePerSample);
    putZeros(kCompressorNameSize);
    put16(kDepthColour);
    put16(kNoColourTable);
    writeAvcC();
    endBox(avc1);
}

void MP4Chunk::writeAvcC() {
    static const std::vector<std::vector<uint8_t>> kNone;
    const auto& sps = sets ? sets->sps : kNone;
    const auto& pps = sets ? sets->pps : kNone;
    const int32_t avcC = beginBox("avcC");
    put8(kAvcConfigurationVersion);
    // Profile, compatibility and level as the stream's own (first) SPS states them.
    const bool haveSps = !sps.empty() && sps.front().size() >= 4;
    put8(haveSps ? sps.front()[1] : kBaselineProfile);
    put8(haveSps ? sps.front()[2] : kBaselineCompatibility);
    put8(haveSps ? sps.front()[3] : kLevel20);
    put8(kLengthSizeFour);
    // Without a set, one of length 0 of each kind, as files have always had.
    auto writeSets = [&](const std::vector<std::vector<uint8_t>>& list, std::size_t max, uint8_t countBits) {
        const std::size_t n = list.empty() ? 1 : std::min(list.size(), max);
        put8(countBits | static_cast<uint8_t>(n));
        if (list.empty()) put16(0);
        for (std::size_t i = 0; i < n && i < list.size(); ++i) {
            put16(static_cast<uint32_t>(list[i].size()));
            putBytes(list[i].data(), list[i].size());
        }
    };
    writeSets(sps, kMaxSequenceSets, kSequenceSetCountBits);
    writeSets(pps, kMaxPictureSets, 0);
    endBox(avcC);
}

void MP4Chunk::writeStts() {
    fullBox("stts", [&] {
        put32(kOneEntry);
        put32(movieFrames());
        put32(kOneUnitPerSample);
    });
}

void MP4Chunk::writeCtts() {
    // Runs of equal offsets, each frame's presentation time its decoding time plus the offset.
    countedBox("ctts", [&] {
        const std::size_t n = movieFrames();
        uint32_t runs = 0;
        for (std::size_t i = 0; i < n; ++runs) {
            const uint32_t offset = i < composition->size() ? (*composition)[i] : 0;
            std::size_t run = 1;
            while (i + run < n && (i + run < composition->size() ? (*composition)[i + run] : 0) == offset) ++run;
            put32(static_cast<uint32_t>(run));
            put32(offset);
            i += run;
        }
        return runs;
    });
}

void MP4Chunk::writeEdts() {
    // One edit: the whole media from the first frame shown, so presentation starts at 0.
    const int32_t edts = beginBox("edts");
    fixedBox(kElstSize, "elst");
    putVersionFlags(kVersion0, kNoFlags);
    put32(kOneEntry);
    put32(movieFrames());  // segment duration, in the movie time scale (the frame rate, as the media's)
    put32(compositionShift);  // media time
    put16(kNormalMediaRate);
    put16(0);
    endBox(edts);
}

void MP4Chunk::writeStss() {
    // Every IDR picture is a sync sample, so a player seeks to the nearest one
    // instead of decoding from the start. The first frame always is one: files
    // start at a key frame.
    countedBox("stss", [&] {
        const std::size_t n = movieFrames(), entries = indexedFrames();
        uint32_t syncs = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (i == 0 || (i < entries && _frameSync[i])) {
                put32(static_cast<uint32_t>(i + 1));
                ++syncs;
            }
        return syncs;
    });
}

void MP4Chunk::writeStsc() {
    fullBox("stsc", [&] {
        put32(kOneEntry);
        put32(kFirstChunk);
        put32(kOneSamplePerChunk);
        put32(kFirstDescription);
    });
}

void MP4Chunk::writeStsz() {
    fullBox("stsz", [&] {
        put32(kEachItsOwnSize);
        writeIndex(_frameSize);
    });
}

void MP4Chunk::writeStco() {
    // Every frame is its own chunk, at its absolute file offset.
    fullBox("stco", [&] { writeIndex(_frameIndex); });
}

void MP4Chunk::writeIndex(const std::vector<uint32_t>& perFrame) {
    const std::size_t n = movieFrames(), entries = indexedFrames();
    put32(static_cast<uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) put32(i < entries ? perFrame[i] : 0);
}

void MP4Chunk::writeUdta() {
    const int32_t udta = beginBox("udta");
    fixedBox(kNameSize, "name");
    put32(0);  // empty
    endBox(udta);
}
