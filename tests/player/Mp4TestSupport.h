#pragma once
// Reading back our MP4 files in tests: a small box reader, the fixtures cut into
// access units, and the ffmpeg command line as the reference reader (djpeg for
// snapshots).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/DvripWire.h"
#include "tests/kit/Bytes.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t be32(const Bytes& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline uint16_t be16(const Bytes& b, size_t at) {
    if (at + 2 > b.size()) return 0;
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

struct Box {
    std::string type;
    size_t offset = 0;  // of its size field
    size_t size = 0;
    size_t body() const { return offset + 8; }
};

// The boxes between from and to; a box that runs past its parent ends the list.
inline std::vector<Box> children(const Bytes& f, size_t from, size_t to) {
    std::vector<Box> out;
    size_t at = from;
    while (at + 8 <= to) {
        const size_t size = be32(f, at);
        if (size < 8 || at + size > to) break;
        out.push_back({std::string(reinterpret_cast<const char*>(&f[at + 4]), 4), at, size});
        at += size;
    }
    return out;
}

// Boxes with a fixed header before their children.
inline size_t childrenSkip(const std::string& type) {
    if (type == "stsd") return 8;
    if (type == "avc1") return 78;
    return 0;
}

// A box by its path ("moov/trak/mdia/mdhd").
inline std::optional<Box> find(const Bytes& f, const std::string& path) {
    size_t from = 0, to = f.size();
    std::optional<Box> hit;
    std::string rest = path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        hit.reset();
        for (const Box& b : children(f, from, to))
            if (b.type == name) {
                hit = b;
                break;
            }
        if (!hit) return std::nullopt;
        from = hit->body() + childrenSkip(name);
        to = hit->offset + hit->size;
    }
    return hit;
}

// A table of 32-bit entries after a full-box header and a count (stsz has a sample size first).
inline std::vector<uint32_t> table(const Bytes& f, const Box& b) {
    const size_t countAt = b.body() + (b.type == "stsz" ? 8 : 4);
    const uint32_t n = be32(f, countAt);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n && countAt + 4 + 4 * (i + 1) <= b.offset + b.size; ++i) out.push_back(be32(f, countAt + 4 + 4 * i));
    return out;
}

// Output of a command (stdout and stderr together) and its exit status.
inline std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {-1, out};
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// ffprobe's view of the video stream: "nb_read_frames=..\nr_frame_rate=..\nduration=..".
inline std::string probe(const std::string& path) {
    return run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
               "stream=nb_read_frames,r_frame_rate,duration -of default=nw=1 '" + path + "'")
        .second;
}

// Anything ffmpeg says while decoding the whole file (nothing for a sound file).
inline std::string decodeMessages(const std::string& path) {
    return run("ffmpeg -nostdin -v error -i '" + path + "' -f null -").second;
}

// libavcodec's note of pictures missing between two of a file (a frame number
// skipped), one line each.
inline std::string frameNumGaps(const std::string& path) {
    std::string gaps;
    const std::string out = run("ffmpeg -nostdin -v debug -i '" + path + "' -map 0:v -f null -").second;
    for (size_t at = out.find("Frame num gap"); at != std::string::npos; at = out.find("Frame num gap", at + 1))
        gaps += out.substr(at, out.find('\n', at) - at) + "\n";
    return gaps;
}

// MD5 of every decoded picture, in order.
inline std::string decodedMd5(const std::string& path) {
    return run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v -f md5 -").second;
}

// MD5 of each decoded picture, in order and in its own size, none dropped or
// repeated; input options
// (a seek) go before -i.
inline std::vector<std::string> pictureMd5s(const std::string& path, const std::string& inputOptions = "") {
    const std::string out = run("ffmpeg -nostdin -v error " + inputOptions + " -i '" + path +
                                "' -map 0:v -fps_mode passthrough -autoscale 0 -f framemd5 -")
                                .second;
    std::vector<std::string> hashes;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return hashes;
}

// Presentation time of each decoded picture, in the order they come out, in
// units of the stream's time base.
inline std::vector<long> picturePts(const std::string& path) {
    const std::string out = run("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + path + "'").second;
    std::vector<long> pts;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (!line.empty()) pts.push_back(line == "N/A" ? -1 : std::stol(line));
    }
    return pts;
}

// A JPEG decoded by djpeg, as binary PPM pixels.
inline bool djpeg(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
    const auto [status, out] = run("djpeg -pnm '" + path + "'");
    if (status != 0) return false;
    int maxval = 0, used = 0;
    if (std::sscanf(out.c_str(), "P6 %d %d %d%n", w, h, &maxval, &used) != 3 || maxval != 255) return false;
    const size_t start = size_t(used) + 1;
    if (out.size() < start + size_t(*w) * *h * 3) return false;
    rgb->assign(out.begin() + std::ptrdiff_t(start), out.begin() + std::ptrdiff_t(start + size_t(*w) * *h * 3));
    return true;
}

inline std::string fixture(const std::string& name) { return VOR_FIXTURE_DIR "/" + name; }

// A stream the fixture script makes at test time (make-fixtures.sh --recording).
inline std::string recordingStream(const std::string& name) {
    static const bool made = [] {
        return std::system(("'" + fixture("make-fixtures.sh") + "' --recording").c_str()) == 0;
    }();
    EXPECT_TRUE(made);
    return fixture("generated/" + name);
}

// The access units of an Annex B file, each as its own byte copy.
inline std::vector<Bytes> accessUnitsOf(const std::string& path) {
    const kit::Bytes file = readFile(path);
    std::vector<Bytes> out;
    for (const auto& au : fakes::dvrip::CutAccessUnits(file))
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(au.offset),
                         file.begin() + static_cast<std::ptrdiff_t>(au.offset + au.length));
    return out;
}

// The fixture's access units, each as its own byte copy.
inline std::vector<Bytes> accessUnits(const std::string& name) { return accessUnitsOf(fixture(name)); }

// A folder of its own for one test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vor-mp4-XXXXXX").string();
        path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace mp4test
