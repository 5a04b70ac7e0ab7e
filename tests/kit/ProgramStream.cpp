/*
 * Builds program-stream bytes from the small pieces up: pack header, system header, stream map and
 * PES packets, which PsPicture and PsMux string together. PsPicture cuts one picture by size
 * alone, while PsMux lays out a list of them and can also cut at start codes and put other streams
 * between. The output depends only on the arguments, as even the filler noise starts from a fixed
 * seed.
 */
#include "ProgramStream.h"

#include <algorithm>

namespace kit {

namespace {

// A time stamp's 5 bytes: the 4-bit prefix, 33 bits and marker bits.
void putTime(ByteWriter& w, uint8_t prefix, uint64_t t) {
    // For prefix 2 and t = 90000 the bytes are 21 00 05 BF 21: the low bit of the first, third and
    // fifth is a marker.
    w.u8(static_cast<uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1));
    w.be16(static_cast<uint16_t>(((t >> 14) & 0xFFFE) | 1));
    w.be16(static_cast<uint16_t>(((t << 1) & 0xFFFE) | 1));
}

}  // namespace

Bytes PsPackHeader(uint64_t scr) {
    ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xBA);
    // The 33 clock bits are spread over five bytes around marker bits, 0x44 and 0x04 here; the
    // clock's extension stays zero.
    w.u8(static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
    w.u8(static_cast<uint8_t>(scr >> 20));
    w.u8(static_cast<uint8_t>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)));
    w.u8(static_cast<uint8_t>(scr >> 5));
    w.u8(static_cast<uint8_t>(((scr << 3) & 0xF8) | 0x04));
    w.u8(0x01);
    const uint32_t rate = 25200;  // 50-byte units per second
    // The rate takes 22 bits followed by two set marker bits: 25200 becomes 01 89 C3.
    w.u8(static_cast<uint8_t>(rate >> 14)).u8(static_cast<uint8_t>(rate >> 6)).u8(static_cast<uint8_t>(((rate & 0x3F) << 2) | 3));
    w.u8(0xF8);  // no stuffing
    return w;
}

Bytes PsSystemHeader() {
    ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xBB).be16(9);
    w.u8(0x80).u8(0x62).u8(0x81).u8(0x04).u8(0xE1).u8(0xFF);
    w.u8(0xE0).u8(0xE0).u8(0xE8);  // video stream 0, buffer bound
    return w;
}

Bytes PsStreamMap() {
    ByteWriter body;
    body.u8(0x80).u8(0x01).be16(0);  // current, version 0, marker; no program info
    body.be16(4).u8(0x1B).u8(0xE0).be16(0);  // H.264 as stream E0
    ByteWriter w;
    // The length counts the four closing bytes too: 10 of body + 4 = 14.
    w.u8(0).u8(0).u8(1).u8(0xBC).be16(static_cast<uint16_t>(body.size() + 4)).bytes(body).le32(0);
    return w;
}

Bytes PsPes(uint8_t streamId, const uint8_t* payload, size_t n, bool withPts, uint64_t pts, std::optional<uint64_t> dts) {
    ByteWriter w;
    const bool withDts = withPts && dts && *dts != pts;
    const size_t header = withDts ? 10 : withPts ? 5 : 0;
    // The length field has 16 bits, so the caller must keep 3 + header + n within 65535.
    w.u8(0).u8(0).u8(1).u8(streamId).be16(static_cast<uint16_t>(3 + header + n));
    w.u8(0x80).u8(withDts ? 0xC0 : withPts ? 0x80 : 0x00).u8(static_cast<uint8_t>(header));
    if (withPts) putTime(w, withDts ? 3 : 2, pts);
    if (withDts) putTime(w, 1, *dts);
    w.bytes(payload, n);
    return w;
}

Bytes PsPicture(const Bytes& picture, uint64_t pts, bool first, size_t limit, bool packBetween) {
    ByteWriter w;
    w.bytes(PsPackHeader(pts));
    if (first) w.bytes(PsSystemHeader()).bytes(PsStreamMap());
    size_t at = 0;
    bool head = true;
    // The body runs once even for an empty picture. A limit of 0 would never advance at.
    do {
        // 65535 is the most a PES length field holds: 3 + 5 + 65527 with the PTS.
        const size_t most = std::min(limit, head ? size_t(65527) : size_t(65532));
        const size_t n = std::min(most, picture.size() - at);
        // The byte offset serves as clock ticks, so these headers' times rise within the picture.
        if (!head && packBetween) w.bytes(PsPackHeader(pts + at));
        w.bytes(PsPes(0xE0, picture.data() + at, n, head, pts));
        at += n;
        head = false;
    } while (at < picture.size());
    return w;
}

Bytes PsMux(const std::vector<PsAccessUnit>& units, const PsLayout& layout) {
    ByteWriter w;
    w.bytes(PsPackHeader(0)).bytes(PsSystemHeader()).bytes(PsStreamMap());
    uint32_t seed = 1;
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        return b;
    };
    size_t videoPackets = 0;
    auto audio = [&](uint64_t t) {
        Bytes a = noise(320);
        const Bytes video = {0, 0, 1, 0xE0, 0x00, 0x20, 0x80, 0x80, 0x05};
        std::copy(video.begin(), video.end(), a.begin() + 200);
        w.bytes(PsPes(0xC0, a.data(), a.size(), true, t));
        if (++videoPackets % 4 != 0) return;
        Bytes priv = noise(65535 - 3 - 5);
        const Bytes head = {0, 0, 1, 0xC0, 0x01, 0x80};  // 384 bytes, past this packet's end
        // The false head claims 6 + 384 bytes but starts 100 before the end, so a reader taken in
        // by it would run 290 bytes too far.
        std::copy(head.begin(), head.end(), priv.end() - 100);
        w.bytes(PsPes(0xBD, priv.data(), priv.size(), true, t));
    };
    for (const PsAccessUnit& u : units) {
        w.bytes(PsPackHeader(u.dts));
        const Bytes& b = u.bytes;
        std::vector<size_t> cuts = {0};
        // A four-byte start code is cut at its leading zero. One at the very front yields a second
        // 0, which unique removes.
        for (size_t i = 1; layout.unitPerPacket && i + 2 < b.size(); ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) cuts.push_back(b[i - 1] == 0 ? i - 1 : i);
        cuts.push_back(b.size());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        bool first = true;
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            for (size_t at = cuts[k]; at < cuts[k + 1];) {
                // Ten bytes are set aside for both times even if only the PTS is written, so
                // packetLength must exceed 13. At 65535 the first packet holds up to 65522 bytes,
                // later ones 65532.
                const size_t n = std::min(cuts[k + 1] - at, layout.packetLength - 3 - (first ? 10 : 0));
                w.bytes(PsPes(0xE0, b.data() + at, n, first, u.pts, u.dts));
                if (layout.audio) audio(u.pts);
                at += n;
                first = false;
            }
        }
    }
    return w;
}

}  // namespace kit
