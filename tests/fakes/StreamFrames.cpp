/*
 * Gives a fake its video one frame at a time: a file is read whole and cut into units once, at
 * construction, and each index then copies one out.
 */
#include "StreamFrames.h"

#include <fstream>
#include <iterator>

namespace fakes {

StreamFrame MadeUpFrame(size_t k, size_t n, unsigned step) {
    StreamFrame f;
    f.idr = k % 25 == 0;
    f.bytes = {0, 0, 0, 1, static_cast<uint8_t>(f.idr ? 0x65 : 0x41)};
    for (size_t b = 0; b < n; ++b) f.bytes.push_back(static_cast<uint8_t>(k * step + b));
    return f;
}

StreamFrames::StreamFrames(const std::string& path, size_t count, std::function<StreamFrame(size_t k)> make)
    : m_count(count), m_make(std::move(make)) {
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        m_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    m_units = dvrip::CutAccessUnits(m_file);
}

StreamFrame StreamFrames::operator[](size_t k) const {
    // An empty or unreadable file leaves m_file empty, so m_make supplies the frame; with a file,
    // k must be below size().
    if (m_file.empty()) return m_make(k);
    const dvrip::AccessUnit& u = m_units[k];
    const auto from = m_file.begin() + static_cast<long>(u.offset);
    return {kit::Bytes(from, from + static_cast<long>(u.length)), u.idr};
}

}  // namespace fakes
