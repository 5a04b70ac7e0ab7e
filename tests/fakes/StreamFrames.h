#pragma once
// The H.264 a fake streams, one access unit at a time: the units of the Annex B
// file it was given, or, without one, frames the fake makes up itself.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/DvripWire.h"
#include "tests/kit/Bytes.h"

namespace fakes {

struct StreamFrame {
    kit::Bytes bytes;
    bool idr = false;
};

// Frame k of a made-up stream: a 4-byte start code, the header of an IDR slice
// every 25th frame (of another slice otherwise), then n bytes counting up from
// k * step.
StreamFrame MadeUpFrame(size_t k, size_t n, unsigned step = 1);

class StreamFrames {
public:
    // path: an Annex B file, or empty. Where it is empty or cannot be read,
    // `count` frames come from make.
    StreamFrames(const std::string& path, size_t count, std::function<StreamFrame(size_t k)> make);
    size_t size() const { return m_file.empty() ? m_count : m_units.size(); }
    StreamFrame operator[](size_t k) const;

private:
    kit::Bytes m_file;
    std::vector<dvrip::AccessUnit> m_units;
    size_t m_count;
    std::function<StreamFrame(size_t)> m_make;
};

}  // namespace fakes
