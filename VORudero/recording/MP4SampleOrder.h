#pragma once
// The samples of a recording and their times: which frames from a device become
// a sample (one frame, or the two fields of one), and when each sample is shown.
// Samples are kept in decoding order, each lasting one frame; a sample shown
// later than its place (B-frames) gets a composition offset. Display order comes
// from the pictures' order counts as libavcodec's H.264 parser reads them: it
// starts afresh at every IDR picture, and a picture whose order cannot be read is
// shown in its place.
//
// Threading: one object belongs to one recorder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/ParameterSets.h"
#include "VORudero/recording/PictureReader.h"

// What one frame holds, as far as samples are concerned.
struct FrameReading {
    bool picture = false;      // it holds a slice; without one it is no sample of its own
    bool known = false;        // its picture was read: order and size below
    bool secondField = false;  // it completes the field pair the last picture began
    bool idr = false;          // its picture is an IDR picture
    bool restart = false;      // its picture begins a new display order
    int64_t order = 0;         // its picture's order count
    uint32_t width = 0;        // its picture's size (0: unknown)
    uint32_t height = 0;
};

class MP4SampleOrder {
public:
    // Reads a frame in start-code form, as far as its first slice's header, with
    // what the start-code pass found in it (its units). The reading moves on with
    // it: its parameter sets are kept, and the next frame counts on from it,
    // whether or not it becomes a sample.
    FrameReading read(const uint8_t* annexB, std::size_t size, const FrameUnits& units);
    // The frame goes into the file (as a new sample, or into the last one when it
    // is that sample's second field); or, with inFile false, into none.
    void commit(const FrameReading& frame, bool inFile);
    // True when the frame would go into the file's last sample.
    bool joinsLastSample(const FrameReading& frame) const { return frame.secondField && !m_orders.empty(); }
    // A new file: no samples yet.
    void startFile();
    std::size_t samples() const { return m_orders.size(); }

    // Composition offsets of the file's samples, or false when every sample is shown
    // in decoding order (then no offsets are needed). shift: the decoding time by
    // which the first sample shown is late (its edit); offsets then make every
    // sample's presentation time its place in display order plus shift.
    bool compositionOffsets(std::vector<uint32_t>& offsets, uint32_t& shift) const;

    // The parameter sets read so far, the latest of each id.
    const ParameterSets& parameterSets() const { return m_sets; }

private:
    PictureReader m_reader;
    ParameterSets m_sets;
    bool m_lastIsFirstField = false;  // the last picture read is a field waiting for its pair
    std::vector<int64_t> m_orders;    // per sample
    std::vector<uint8_t> m_restarts;  // per sample: 1 where a new display order begins
    bool m_nextRestarts = false;
};
