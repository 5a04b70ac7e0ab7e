// The decoder against the ffmpeg command line: the same streams converted to
// YUYV 4:2:2 with the same scaler flags must match byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "VORudero/FfmpegH264Decoder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

fs::path workDir() {
    static const fs::path dir = [] {
        fs::path d = fs::path(testing::TempDir()) / ("h264-decoder-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y " + args).c_str()) == 0;
}

// What the command line makes of a stream: every picture in its own size, with
// one scaler thread like the decoder (threaded scaling treats the chroma rows at
// slice borders differently).
Bytes reference(const fs::path& stream) {
    const fs::path out = workDir() / (stream.filename().string() + ".yuyv");
    EXPECT_TRUE(ffmpeg("-i '" + stream.string() +
                       "' -autoscale 0 -filter_threads 1 -f rawvideo -pix_fmt yuyv422 -sws_flags fast_bilinear '" +
                       out.string() + "'"));
    return readFile(out);
}

// A small test stream made with libx264, no B-frames, like the devices send.
fs::path encoded(int width, int height, int frames) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const fs::path out = workDir() / ("testsrc-" + size + ".h264");
    if (!fs::exists(out)) {
        EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                           " -c:v libx264 -pix_fmt yuv420p -bf 0 -preset ultrafast -f h264 '" + out.string() + "'"));
    }
    return out;
}

struct Nal {
    std::size_t begin, end;  // start code included
    int type;
};

std::vector<Nal> splitNals(const Bytes& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<Nal> nals;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        const std::size_t header = starts[k] + (s[starts[k] + 2] == 1 ? 3 : 4);
        nals.push_back({starts[k], end, header < end ? s[header] & 0x1f : -1});
    }
    return nals;
}

bool isSlice(int type) { return type == 1 || type == 5; }

// Access units as a device frames them: parameter sets, delimiters and SEI go
// with the picture that follows them.
std::vector<Bytes> accessUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    Bytes pending;
    for (const Nal& n : splitNals(stream)) {
        pending.insert(pending.end(), stream.begin() + long(n.begin), stream.begin() + long(n.end));
        if (isSlice(n.type)) units.push_back(std::move(pending)), pending.clear();
    }
    if (!pending.empty()) units.push_back(std::move(pending));
    return units;
}

constexpr std::uint8_t kCanary = 0xA5;
constexpr int kGuard = 64;

struct Decoded {
    Bytes yuyv;                           // all pictures one after another
    std::vector<std::pair<int, int>> sizes;
};

// Decodes every unit through both entry points: into a raw buffer whose bytes
// past the picture must stay untouched, and into a growing vector.
Decoded decodeAll(const std::vector<Bytes>& units) {
    std::unique_ptr<FfmpegH264Decoder> raw(FfmpegH264Decoder::create());
    std::unique_ptr<FfmpegH264Decoder> grown(FfmpegH264Decoder::create());
    EXPECT_TRUE(raw && grown);
    if (!raw || !grown) return {};
    Decoded d;
    std::vector<char> buffer(2048 * 1152 * 2 + kGuard);
    Bytes vec;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto* data = reinterpret_cast<const char*>(units[i].data());
        const int length = int(units[i].size());
        std::fill(buffer.begin(), buffer.end(), char(kCanary));
        int size = 0, w = 0, h = 0;
        const int rc = raw->decode(data, length, buffer.data(), int(buffer.size()) - kGuard, &size, &w, &h);
        int vsize = 0, vw = 0, vh = 0;
        const int vrc = grown->decode(data, length, vec, &vsize, &vw, &vh);
        EXPECT_EQ(rc, vrc) << "unit " << i;
        if (rc != kH264PictureWritten) continue;
        EXPECT_EQ(size, w * h * 2) << "unit " << i;
        EXPECT_TRUE(std::all_of(buffer.begin() + size, buffer.begin() + size + kGuard,
                                [](char c) { return std::uint8_t(c) == kCanary; }))
            << "written past the picture in unit " << i << " (" << w << "x" << h << ")";
        EXPECT_EQ(std::make_tuple(vsize, vw, vh), std::make_tuple(size, w, h));
        EXPECT_GE(vec.size(), std::size_t(vsize));
        EXPECT_TRUE(std::equal(vec.begin(), vec.begin() + vsize, buffer.begin(),
                               [](std::uint8_t a, char b) { return a == std::uint8_t(b); }))
            << "unit " << i;
        d.yuyv.insert(d.yuyv.end(), buffer.begin(), buffer.begin() + size);
        d.sizes.emplace_back(w, h);
    }
    return d;
}

fs::path fixture(const char* name) { return fs::path(VOR_FIXTURE_DIR) / name; }

// The size-change fixture with its two halves swapped: large pictures first.
fs::path resizeReversed() {
    const std::vector<Bytes> units = accessUnits(readFile(fixture("h264-resize.h264")));
    std::size_t second = 1;
    while (second < units.size()) {
        const Bytes& u = units[second];
        const auto nals = splitNals(u);
        if (std::any_of(nals.begin(), nals.end(), [](const Nal& n) { return n.type == 7; })) break;
        ++second;
    }
    Bytes out;
    for (std::size_t i = second; i < units.size(); ++i) out.insert(out.end(), units[i].begin(), units[i].end());
    for (std::size_t i = 0; i < second; ++i) out.insert(out.end(), units[i].begin(), units[i].end());
    const fs::path path = workDir() / "h264-resize-reversed.h264";
    writeFile(path, out);
    return path;
}

struct StreamCase {
    const char* name;
    fs::path (*make)();
    std::vector<std::pair<int, int>> sizes;  // expected picture sizes in order
};

std::vector<std::pair<int, int>> repeat(int n, int w, int h) { return std::vector<std::pair<int, int>>(n, {w, h}); }
std::vector<std::pair<int, int>> operator+(std::vector<std::pair<int, int>> a, const std::vector<std::pair<int, int>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DecoderMatchesCommandLine : public testing::TestWithParam<StreamCase> {};

TEST_P(DecoderMatchesCommandLine, ByteForByte) {
    const fs::path stream = GetParam().make();
    ASSERT_TRUE(fs::exists(stream)) << stream;
    const Decoded d = decodeAll(accessUnits(readFile(stream)));
    EXPECT_EQ(d.sizes, GetParam().sizes);
    const Bytes expected = reference(stream);
    ASSERT_EQ(d.yuyv.size(), expected.size());
    EXPECT_TRUE(d.yuyv == expected) << "pictures differ from the ffmpeg command line";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderMatchesCommandLine,
    testing::Values(
        StreamCase{"Cif", [] { return fixture("h264-cif.h264"); }, repeat(12, 352, 288)},
        StreamCase{"CifWithDelimiters", [] { return fixture("h264-cif-aud.h264"); }, repeat(12, 352, 288)},
        StreamCase{"GrowsMidStream", [] { return fixture("h264-resize.h264"); },
                   repeat(6, 176, 144) + repeat(6, 320, 240)},
        StreamCase{"ShrinksMidStream", resizeReversed, repeat(6, 320, 240) + repeat(6, 176, 144)},
        // Rows not a multiple of 16 pixels: the converter must not write past the picture.
        StreamCase{"Width200", [] { return encoded(200, 120, 3); }, repeat(3, 200, 120)},
        StreamCase{"D1", [] { return encoded(704, 576, 2); }, repeat(2, 704, 576)},
        // More than the 4 MiB a fixed picture buffer would hold.
        StreamCase{"Larger1080p", [] { return encoded(2048, 1152, 1); }, repeat(1, 2048, 1152)}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The byte size of one picture is its height times its row of 2 x width bytes.
TEST(H264Decoder, D1PictureIs811008Bytes) {
    const std::vector<Bytes> units = accessUnits(readFile(encoded(704, 576, 2)));
    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    ASSERT_TRUE(decoder);
    Bytes out;
    int size = 0, w = 0, h = 0;
    ASSERT_EQ(decoder->decode(reinterpret_cast<const char*>(units[0].data()), int(units[0].size()), out, &size, &w, &h),
              kH264PictureWritten);
    EXPECT_EQ(w, 704);
    EXPECT_EQ(h, 576);
    EXPECT_EQ(size, 811008);
}

// Units that yield no picture write nothing and leave the decoder usable.
TEST(H264Decoder, UnitsWithoutPicture) {
    const Bytes stream = readFile(fixture("h264-cif.h264"));
    const std::vector<Nal> nals = splitNals(stream);
    ASSERT_GE(nals.size(), 4u);
    ASSERT_EQ(nals[0].type, 7);
    ASSERT_EQ(nals[1].type, 8);
    ASSERT_EQ(nals[2].type, 5);
    const Bytes parameterSets(stream.begin() + long(nals[0].begin), stream.begin() + long(nals[2].begin));
    const Bytes idr(stream.begin() + long(nals[2].begin), stream.begin() + long(nals[2].end));
    const std::vector<Bytes> units = accessUnits(stream);

    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    ASSERT_TRUE(decoder);
    std::vector<char> out(352 * 288 * 2, char(kCanary));
    int size = -7, w = -7, h = -7;
    auto decode = [&](const Bytes& unit) {
        return decoder->decode(reinterpret_cast<const char*>(unit.data()), int(unit.size()), out.data(), int(out.size()),
                               &size, &w, &h);
    };
    auto untouched = [&] {
        return size == -7 && w == -7 && h == -7 &&
               std::all_of(out.begin(), out.end(), [](char c) { return std::uint8_t(c) == kCanary; });
    };

    EXPECT_EQ(decode(parameterSets), kH264NoPicture);
    EXPECT_TRUE(decoder->lastAccepted());
    EXPECT_TRUE(untouched());
    EXPECT_EQ(decode(idr), kH264PictureWritten);
    EXPECT_TRUE(decoder->lastAccepted());
    EXPECT_EQ(std::make_tuple(size, w, h), std::make_tuple(202752, 352, 288));

    // Empty and missing input (an empty packet would leave the decoder draining
    // for good), and bytes that are no H.264 at all.
    const Bytes garbage(64, 0xff);
    size = w = h = -7;
    std::fill(out.begin(), out.end(), char(kCanary));
    EXPECT_EQ(decoder->decode(reinterpret_cast<const char*>(units[1].data()), 0, out.data(), int(out.size()), &size,
                              &w, &h),
              kH264NoPicture);
    EXPECT_FALSE(decoder->lastAccepted());
    EXPECT_EQ(decoder->decode(nullptr, 100, out.data(), int(out.size()), &size, &w, &h), kH264NoPicture);
    EXPECT_FALSE(decoder->lastAccepted());
    EXPECT_EQ(decode(garbage), kH264NoPicture);
    EXPECT_FALSE(decoder->lastAccepted());
    EXPECT_TRUE(untouched());

    // The stream goes on.
    for (std::size_t i = 1; i < units.size(); ++i) EXPECT_EQ(decode(units[i]), kH264PictureWritten) << "unit " << i;
}

// The decoder holds pictures back to show them in order: after the last unit,
// drain() gives them one by one, and the whole matches the command line's decode.
TEST(H264Decoder, DrainGivesThePicturesHeldBack) {
    const fs::path stream = workDir() / "testsrc-bframes.h264";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 20 -c:v libx264 -pix_fmt yuv420p "
                       "-x264-params bframes=3:b-pyramid=normal -preset ultrafast -f h264 '" +
                       stream.string() + "'"));
    const std::vector<Bytes> units = accessUnits(readFile(stream));
    ASSERT_EQ(units.size(), 20u);
    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    ASSERT_TRUE(decoder);
    Bytes all, picture;
    int size = 0, w = 0, h = 0, decoded = 0, drained = 0;
    for (const Bytes& u : units)
        if (decoder->decode(reinterpret_cast<const char*>(u.data()), int(u.size()), picture, &size, &w, &h) ==
            kH264PictureWritten) {
            ++decoded;
            all.insert(all.end(), picture.begin(), picture.begin() + size);
        }
    while (decoder->drain(picture, &size, &w, &h) == kH264PictureWritten) {
        ++drained;
        all.insert(all.end(), picture.begin(), picture.begin() + size);
    }
    EXPECT_GT(drained, 0);
    EXPECT_EQ(decoded + drained, 20);
    EXPECT_TRUE(all == reference(stream)) << "pictures differ from the ffmpeg command line";
    // Drained for good: no unit goes in any more.
    EXPECT_EQ(decoder->decode(reinterpret_cast<const char*>(units[0].data()), int(units[0].size()), picture, &size,
                              &w, &h),
              kH264NoPicture);
    EXPECT_FALSE(decoder->lastAccepted());
}

TEST(H264Decoder, BufferTooSmallWritesNothing) {
    const std::vector<Bytes> units = accessUnits(readFile(fixture("h264-cif.h264")));
    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    ASSERT_TRUE(decoder);
    std::vector<char> out(202752, char(kCanary));
    int size = 0, w = 0, h = 0;
    EXPECT_EQ(decoder->decode(reinterpret_cast<const char*>(units[0].data()), int(units[0].size()), out.data(),
                              int(out.size()) - 1, &size, &w, &h),
              kH264BufferTooSmall);
    EXPECT_EQ(std::make_tuple(size, w, h), std::make_tuple(202752, 352, 288));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return std::uint8_t(c) == kCanary; }));
    // With room, the next picture is written.
    EXPECT_EQ(decoder->decode(reinterpret_cast<const char*>(units[1].data()), int(units[1].size()), out.data(),
                              int(out.size()), &size, &w, &h),
              kH264PictureWritten);
}

}  // namespace
