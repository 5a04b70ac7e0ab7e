#pragma once
// SDL's disk audio driver for tests: the played samples land in a temporary file
// that the test reads back. Frames of the committed 440 Hz tone, A-law and IMA
// ADPCM.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VORudero/G711.h"

namespace audiotest {

namespace fs = std::filesystem;

inline std::vector<uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples in the file, 16-bit in the host's byte order.
inline std::vector<int16_t> readSamples(const fs::path& p) {
    const std::vector<uint8_t> b = readBytes(p);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(b[2 * i]) | uint16_t(b[2 * i + 1]) << 8);
    return s;
}

inline std::vector<int16_t> nonZero(const std::vector<int16_t>& s) {
    std::vector<int16_t> out;
    for (int16_t v : s)
        if (v != 0) out.push_back(v);
    return out;
}

// Points SDL at its disk driver for the life of the object. The delay is the
// driver's wait per device buffer in milliseconds ("0": as fast as it goes,
// empty: the buffer's own duration); both are read when a device opens.
class DiskAudio {
public:
    explicit DiskAudio(const std::string& delayMs = "0") {
        char t[] = "/tmp/vor-disk-audio-XXXXXX";
        m_dir = mkdtemp(t);
        m_file = m_dir / "played.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_file.c_str(), 1);
        if (delayMs.empty()) unsetenv("SDL_DISKAUDIODELAY");
        else setenv("SDL_DISKAUDIODELAY", delayMs.c_str(), 1);
    }
    ~DiskAudio() {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    const fs::path& file() const { return m_file; }
    std::vector<int16_t> samples() const { return readSamples(m_file); }

private:
    fs::path m_dir;
    fs::path m_file;
};

// The committed one-second tone, A-law, cut into frames of `bytes` from frame `first` on (cyclic).
inline std::vector<std::vector<uint8_t>> alawTone(size_t count, size_t bytes = 320, size_t first = 0) {
    const std::vector<uint8_t> tone = readBytes(fs::path(VOR_FIXTURE_DIR) / "tone-440.alaw");
    std::vector<std::vector<uint8_t>> frames;
    for (size_t f = first; f < first + count; ++f) {
        std::vector<uint8_t> fr(bytes);
        for (size_t i = 0; i < bytes; ++i) fr[i] = tone[(f * bytes + i) % tone.size()];
        frames.push_back(fr);
    }
    return frames;
}

inline std::vector<int16_t> decodeAlaw(const std::vector<uint8_t>& frame) {
    std::vector<int16_t> s(frame.size());
    G711ADecode(frame.data(), frame.size(), s.data());
    return s;
}

}  // namespace audiotest
