#pragma once
// MPEG program-stream bytes for fakes and tests, built from the standard's
// layouts: a 14-byte pack header, a system header, a program stream map for one
// H.264 stream, PES packets, and a muxer that lays coded pictures out in packets
// the ways cameras do.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Bytes.h"

namespace kit {

Bytes PsPackHeader(uint64_t scr);
Bytes PsSystemHeader();
Bytes PsStreamMap();
// A PES packet; a DTS is written when given and unlike the PTS.
Bytes PsPes(uint8_t streamId, const uint8_t* payload, size_t n, bool withPts, uint64_t pts,
            std::optional<uint64_t> dts = std::nullopt);
// One picture as pack header (plus system header and map when first) and PES
// packets of at most limit payload bytes; the first carries the PTS.
Bytes PsPicture(const Bytes& picture, uint64_t pts, bool first, size_t limit, bool packBetween);

// One coded picture with its times (90 kHz).
struct PsAccessUnit {
    Bytes bytes;
    uint64_t pts = 0, dts = 0;
};
struct PsLayout {
    size_t packetLength = 65535;  // the most PES_packet_length of a video packet
    bool unitPerPacket = false;   // each NAL unit begins a packet of its own
    // Between the video packets: an MPEG audio packet after each, and a 64 KiB
    // private-stream packet after every fourth. Both hold bytes that read as the
    // head of a packet (of video, of audio running over what follows).
    bool audio = false;
};
// The pictures as a program stream: a pack header before each, whose first
// packet carries its PTS (and DTS); its other packets carry none.
Bytes PsMux(const std::vector<PsAccessUnit>& units, const PsLayout& layout);

}  // namespace kit
