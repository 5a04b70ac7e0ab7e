#pragma once
// The pass over a frame's NAL units that converts it for an MP4 sample and tells
// what it holds.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Annex B as devices and encoders send it: NAL units behind start codes of three
// (00 00 01) or four (00 00 00 01) bytes, both lengths mixed in one frame.

// What a frame holds, as the conversion's pass over its units finds it.
struct FrameUnits {
    static constexpr std::size_t kNoSlice = static_cast<std::size_t>(-1);
    bool idr = false;                   // one of its units is an IDR slice
    std::size_t firstSlice = kNoSlice;  // the first slice's header byte
    uint8_t firstSliceType = 0;
    // Its SPS and PPS units (header byte first, no zeros after it): where each
    // begins in the frame and its size.
    std::vector<std::pair<std::size_t, std::size_t>> sets;
    bool picture() const { return firstSlice != kNoSlice; }
};

// Converts an Annex B frame into length-prefixed NAL units in out (replaced): each
// unit gets its 32-bit big-endian length in place of its start code; the last unit
// is the rest of the frame. Zero bytes before a start code (the first byte of a
// long one, padding) belong to no unit and are dropped, as are empty units, so the
// result may be longer or shorter than the frame. False, with out empty, when the
// frame does not begin with a start code or holds no unit: such bytes cannot be
// written as a sample. *units (when given) tells what the frame holds, read in the
// same pass, also when it cannot be converted.
bool ConvertStartCodesToLengths(const uint8_t* data, std::size_t length, std::vector<uint8_t>& out,
                                FrameUnits* units = nullptr);

// True when the frame begins with a start code (after any zero bytes).
bool BeginsWithStartCode(const uint8_t* data, std::size_t length);
