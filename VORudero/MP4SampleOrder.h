#pragma once
// The samples of a recording and their times: which frames from a device become
// a sample (one frame, or the two fields of one), and when each sample is shown.
// Samples are kept in decoding order, each lasting one frame; a sample shown
// later than its place (B-frames) gets a composition offset. Display order comes
// from the pictures' order counts: it starts afresh at every IDR picture and at
// every restart of the count, and a picture whose order cannot be read is shown
// in its place.
//
// Threading: one object belongs to one recorder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VORudero/H264PictureOrder.h"

// What one frame in length-prefixed form holds, as far as samples are concerned.
struct FrameReading {
    bool picture = false;       // it holds a slice; without one it is no sample of its own
    bool secondField = false;   // it completes the field pair the last picture began
    bool idr = false;           // it holds an IDR slice
    bool restart = false;       // its picture begins a new display order
    bool restartAfter = false;  // a later picture in it does: the next sample begins one
    int64_t order = 0;          // its picture's order count
    bool setsKnown = false;     // the parameter sets its first picture uses were read
    uint8_t spsId = 0;
    uint8_t ppsId = 0;
    uint32_t width = 0;         // the picture size that SPS gives (0: unknown)
    uint32_t height = 0;
    h264::OrderState after;     // the order state once the frame is decoded
};

class MP4SampleOrder {
public:
    // Reads a frame of length-prefixed units (a unit that runs past the end ends the
    // reading). Its parameter sets are kept at once; the order state moves on only
    // with commit().
    FrameReading read(const uint8_t* units, std::size_t size);
    // The frame is decoded. inFile: it went into the file (as a new sample, or into
    // the last one when it is that sample's second field).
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

    const h264::PictureOrder& pictures() const { return m_pictures; }

private:
    h264::PictureOrder m_pictures;
    std::vector<int64_t> m_orders;    // per sample
    std::vector<uint8_t> m_restarts;  // per sample: 1 where a new display order begins
    bool m_nextRestarts = false;
};
