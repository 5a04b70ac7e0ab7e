/*
 * Builds the bytes around the H.264 frames of an MP4 file in a fixed memory buffer, and rewrites
 * start-code frames into length-prefixed units. The box writers append at one shared cursor,
 * _bufIndex, and a write that does not fit sets overflowed instead of growing the buffer. setUp()
 * comes first, then writeHeader(), which records the frame count and the place of the mdat size
 * that writeTail() needs. enterFrame() fills the size, offset and sync tables, from which
 * writeMoov() makes the sample index. The start-code functions at the end keep no state of their
 * own.
 */
#include "MP4Chunk.h"

#include <cstring>

#include "base/Log.h"

namespace {

constexpr uint32_t kMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// Position of the next 00 00 01 at or after from, or length when there is none. A
// four-byte start code is found at its second byte.
std::size_t nextStartCode(const uint8_t* d, std::size_t from, std::size_t length) {
    std::size_t q = from;
    while (q + 3 <= length) {
        // A byte above 1 cannot be part of a start code, so the three positions that would include
        // it are ruled out at once.
        if (d[q + 2] > 1) {
            q += 3;  // no start code begins at q, q + 1 or q + 2
        } else if (d[q + 2] == 1 && d[q + 1] == 0 && d[q] == 0) {
            return q;
        } else {
            ++q;
        }
    }
    return length;
}

}  // namespace

void MP4Chunk::setUp(std::size_t frameCapacity, std::size_t bufferCapacity) {
    m_frameCapacity = frameCapacity;
    _frameSize.clear();
    _frameIndex.clear();
    _frameSync.clear();
    // This fixes the buffer's size; the writers below never enlarge it.
    _chunkBuf.assign(bufferCapacity, 0);
    _mdatSize = 0;
    _frmIndex = 0;
    _bufIndex = 0;
    overflowed = false;
}

void MP4Chunk::clear() {
    // The frame tables keep their entries; enterFrame() overwrites them from slot 0 again.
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

void MP4Chunk::setParameterSets(const uint8_t* sps, int spsLen, const uint8_t* pps, int ppsLen) {
    // Only the pointers are kept: the bytes must stay alive and unmoved until writeMoov() has
    // copied them.
    SPS = sps;
    SPSlen = spsLen;
    PPS = pps;
    PPSlen = ppsLen;
}

void MP4Chunk::enterFrame(uint32_t fileOffset, uint32_t size, bool sync) {
    if (_frmIndex > kMP4MaxIndexedFrames - 1) clear();
    const auto i = static_cast<std::size_t>(_frmIndex);
    // A frame beyond the capacity is dropped and _frmIndex stays put, so the three tables remain
    // in step.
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
    // Subtracting from the size, after checking n against it, avoids an overflow in at + n. A
    // write is done whole or not at all, and the cursor stays where it was on failure.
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
    // The limit is the buffer's size, not the cursor, and the cursor does not move.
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
    // The size is unknown until the contents are written, so a zero holds its place. The returned
    // position goes to endBox(), inner boxes before outer ones.
    const int32_t start = _bufIndex;
    put32(0);
    putText(type);
    return start;
}

// The size counts the box's own 8-byte header: the hdlr box below has 37 bytes of contents and
// gets 45.
void MP4Chunk::endBox(int32_t start) { patch32(start, static_cast<uint32_t>(_bufIndex - start)); }

void MP4Chunk::writeMatrix() {
    for (uint32_t v : kMatrix) put32(v);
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
    // In an empty buffer this is 28, after 20 bytes of ftyp and 8 of free; the header then ends at
    // 36.
    _mdatSizePos = _bufIndex;
    put32(0);
    putText("mdat");
}

void MP4Chunk::writeTail() {
    // The 8 added bytes are the mdat box's own size and type fields.
    patch32(_mdatSizePos, static_cast<uint32_t>(_mdatSize) + 8);
    VOR_LOG_DEBUG("mdatsize %d", _mdatSizePos);
    VOR_LOG_DEBUG("curPos %d", _bufIndex);
    VOR_LOG_INFO("MP4 FRAMERATE %d", IFps);
    writeMoov();
}

void MP4Chunk::writeMoov() {
    // A negative count is written as no frames.
    const uint32_t n = static_cast<uint32_t>(_gopsize < 0 ? 0 : _gopsize);
    const uint32_t f = static_cast<uint32_t>(IFps);
    const uint32_t w = static_cast<uint32_t>(iWidth);
    const uint32_t h = static_cast<uint32_t>(iHeight);

    const int32_t moov = beginBox("moov");

    // Boxes with a literal size are not patched: adding or removing a field in one means changing
    // its number too.
    put32(108);  // mvhd
    putText("mvhd");
    put8(0);
    put24(0);
    put32(0);
    put32(0);
    // Time scale, then duration: 150 frames at 25 per second last 150 / 25 = 6 seconds. The track
    // and media headers can repeat n because they use the same scale.
    put32(f);
    put32(n);
    put32(0x10000);
    put16(0x0100);
    put16(0);
    put32(0);
    put32(0);
    writeMatrix();
    putZeros(24);
    put32(2);

    const int32_t trak = beginBox("trak");
    put32(92);  // tkhd
    putText("tkhd");
    put8(0);
    put24(0xF);
    put32(0);
    put32(0);
    put32(1);
    put32(0);
    put32(n);
    put32(0);
    put32(0);
    put16(0);
    put16(0);
    put16(0);
    put16(0);
    writeMatrix();
    // Width and height are 16.16 fixed point: 352 becomes 0x01600000.
    put32(w * 65536);
    put32(h * 65536);

    const int32_t mdia = beginBox("mdia");
    put32(32);  // mdhd
    putText("mdhd");
    put8(0);
    put24(0);
    put32(0);
    put32(0);
    // One sample lasts one unit: the media time scale is the frame rate itself.
    put32(f);
    put32(n);
    put16(0);
    put16(0);

    const int32_t hdlr = beginBox("hdlr");
    put32(0);
    put32(0);
    putText("vide");
    putZeros(12);
    putText("VideoHandler");
    // putText() leaves out the terminating zero, which the handler name needs.
    put8(0);
    endBox(hdlr);

    const int32_t minf = beginBox("minf");
    put32(20);  // vmhd
    putText("vmhd");
    put32(1);
    put32(0);
    put32(0);

    const int32_t dinf = beginBox("dinf");
    put32(28);  // dref
    putText("dref");
    put32(0);
    put32(1);
    put32(12);
    putText("url ");
    // Flag 1 says the media data is in this same file, so no location follows.
    put32(1);
    endBox(dinf);

    const int32_t stbl = beginBox("stbl");
    const int32_t stsd = beginBox("stsd");
    put32(0);
    put32(1);
    const int32_t avc1 = beginBox("avc1");
    put32(0);
    put16(0);
    put16(1);
    put16(0);
    put16(0);
    put32(0);
    put32(0);
    put32(0);
    put16(w & 0xFFFF);
    put16(h & 0xFFFF);
    put32(0x00480000);
    put32(0x00480000);
    put32(0);
    put16(1);
    putZeros(32);
    put16(0x0018);
    put16(0xFFFF);

    const int32_t avcC = beginBox("avcC");
    put8(1);
    // Profile, compatibility and level as the stream's own SPS states them.
    const bool haveSps = SPS && SPSlen >= 4;
    put8(haveSps ? SPS[1] : 0x42);
    put8(haveSps ? SPS[2] : 0xE0);
    put8(haveSps ? SPS[3] : 0x14);
    // The low two bits hold the length size minus one: 3 means the 4-byte lengths that
    // ConvertStartCodesToLengths() writes. The two must change together.
    put8(0xFF);
    // The low five bits count the SPS units that follow: one.
    put8(0xE1);
    const int32_t spsLen = SPS && SPSlen > 0 ? SPSlen : 0;
    const int32_t ppsLen = PPS && PPSlen > 0 ? PPSlen : 0;
    put16(static_cast<uint32_t>(spsLen));
    if (spsLen) putBytes(SPS, static_cast<std::size_t>(spsLen));
    put8(1);
    put16(static_cast<uint32_t>(ppsLen));
    if (ppsLen) putBytes(PPS, static_cast<std::size_t>(ppsLen));
    endBox(avcC);
    endBox(avc1);
    endBox(stsd);

    const int32_t stts = beginBox("stts");
    // One run covers the whole track: n samples, each lasting one unit.
    put32(0);
    put32(1);
    put32(n);
    put32(1);
    endBox(stts);

    // The count given to writeHeader() may exceed the frames entered; samples without an entry get
    // size and offset 0.
    const std::size_t entries = n <= _frameSize.size() ? n : _frameSize.size();

    // Every IDR picture is a sync sample, so a player seeks to the nearest one
    // instead of decoding from the start. The first frame always is one: files
    // start at a key frame.
    const int32_t stss = beginBox("stss");
    put32(0);
    // The number of sync samples is known only after the loop, so its place is kept for patching.
    // Sample numbers start at 1: sync frames 0 and 30 are stored as 1 and 31.
    const int32_t syncCount = _bufIndex;
    put32(0);
    uint32_t syncs = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || (i < entries && _frameSync[i])) {
            put32(static_cast<uint32_t>(i + 1));
            ++syncs;
        }
    patch32(syncCount, syncs);
    endBox(stss);

    const int32_t stsc = beginBox("stsc");
    // A single entry says that, from chunk 1 on, each chunk holds one sample. That is why stco
    // below lists one offset per frame.
    put32(0);
    put32(1);
    put32(1);
    put32(1);
    put32(1);
    endBox(stsc);

    const int32_t stsz = beginBox("stsz");
    put32(0);
    // A common sample size of 0 means that sizes differ and a table follows.
    put32(0);
    put32(n);
    for (std::size_t i = 0; i < n; ++i) put32(i < entries ? _frameSize[i] : 0);
    endBox(stsz);

    const int32_t stco = beginBox("stco");
    put32(0);
    put32(n);
    for (std::size_t i = 0; i < n; ++i) put32(i < entries ? _frameIndex[i] : 0);
    endBox(stco);
    endBox(stbl);
    endBox(minf);
    endBox(mdia);

    const int32_t udta = beginBox("udta");
    put32(12);
    putText("name");
    put32(0);
    endBox(udta);
    endBox(trak);
    endBox(moov);
}

// ---- start codes ----

bool BeginsWithStartCode(const uint8_t* data, std::size_t length) {
    if (!data) return false;
    std::size_t i = 0;
    while (i < length && data[i] == 0) ++i;
    // Two or more zeros may precede the 1, so three-byte and four-byte codes both pass.
    return i >= 2 && i < length && data[i] == 1;
}

bool ConvertStartCodesToLengths(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out,
                                H264ParameterSets* sets, bool* idr) {
    out.clear();
    if (idr) *idr = false;
    if (!BeginsWithStartCode(data, length)) return false;
    std::size_t code = nextStartCode(data, 0, length);
    while (code < length) {
        const std::size_t unit = code + 3;
        const std::size_t next = nextStartCode(data, unit, length);
        // Zeros before the next start code are the first byte of a four-byte one or
        // padding between units (a unit never ends in a zero byte); the last unit is
        // the rest of the frame.
        std::size_t end = next;
        // For 00 00 00 01 67 AA 00 00 00 01 the next code is found at 7 and end moves back to 6,
        // so the output is 00 00 00 02 67 AA.
        if (next < length)
            while (end > unit && data[end - 1] == 0) --end;
        code = next;
        // Two start codes with nothing but zeros between them yield no unit.
        if (end == unit) continue;
        const std::size_t n = end - unit;
        const unsigned type = data[unit] & 0x1F;
        // avcC stores a parameter set's length in 16 bits: a longer one is not a parameter set.
        if (sets && n <= 0xFFFF) {
            // The taken flags outlast the call, so the first set of each kind is kept across
            // frames. Later ones still go into out.
            if (type == 7 && !sets->spsTaken) {
                sets->sps.assign(data + unit, data + end);
                sets->spsTaken = true;
            } else if (type == 8 && !sets->ppsTaken) {
                sets->pps.assign(data + unit, data + end);
                sets->ppsTaken = true;
            }
        }
        if (idr && type == 5) *idr = true;
        const auto n32 = static_cast<uint32_t>(n);
        const uint8_t len[4] = {static_cast<uint8_t>(n32 >> 24), static_cast<uint8_t>(n32 >> 16),
                                static_cast<uint8_t>(n32 >> 8), static_cast<uint8_t>(n32)};
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), data + unit, data + end);
    }
    // A frame of start codes without any unit also counts as not converted.
    return !out.empty();
}

bool HasIdrPicture(const uint8_t* data, std::size_t length) {
    if (!data) return false;
    // The bound makes sure the header byte after the code exists, and also ends the loop when
    // nextStartCode() returns length.
    for (std::size_t code = nextStartCode(data, 0, length); code + 3 < length;
         code = nextStartCode(data, code + 3, length))
        if ((data[code + 3] & 0x1F) == 5) return true;
    return false;
}
