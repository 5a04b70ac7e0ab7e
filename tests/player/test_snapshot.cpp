// Snapshots: the colour conversion, the JPEG read back by djpeg, names and
// failures, and the player's picture at CIF and 1080p.
#include <QDir>
#include <sys/resource.h>

#include <csignal>
#include <regex>
#include <thread>

#include "Mp4TestSupport.h"
#include "VORudero/Snapshot.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/ScriptedParser.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/Wait.h"

namespace {

using namespace mp4test;
using namespace std::chrono_literals;

// Plain ints with a member-by-member comparison, so a whole pixel can be checked with one
// expectation.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0xFF808080 gives 128,
// 128, 128. The top byte is dropped, so the test checks it on its own.
Rgb unpack(uint32_t p) { return {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)}; }

TEST(Snapshot, ConversionOfKnownPixels) {
    struct Case {
        uint8_t y0, u, y1, v;
        Rgb first, second;
    };
    // Luma is used without rescaling: 235 with a neutral u of 128 leaves blue at 235. In the last
    // row the shared chroma adds about 23 to green, so luma 16 gives 39, while luma 235 would give
    // 258 and clamps to 255.
    const Case cases[] = {
        {128, 128, 128, 128, {128, 128, 128}, {128, 128, 128}},  // mid-grey
        {235, 128, 235, 240, {255, 156, 235}, {255, 156, 235}},  // red clamps, green truncates 156.25
        {16, 16, 16, 128, {16, 54, 0}, {16, 54, 0}},             // blue clamps at 0, green 54.5 -> 54
        {16, 200, 235, 60, {0, 39, 140}, {141, 255, 255}},  // the pair's Cb, Cr for both pixels
    };
    for (const Case& c : cases) {
        const uint8_t src[4] = {c.y0, c.u, c.y1, c.v};
        uint32_t out[2] = {};
        snapshot::yuyvToRgb32(src, sizeof src, 2, 1, out);
        EXPECT_EQ(out[0] >> 24, 0xFFu);
        EXPECT_EQ(unpack(out[0]), c.first) << int(c.y0) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(unpack(out[1]), c.second) << int(c.y1) << "," << int(c.u) << "," << int(c.v);
    }
}

// A picture with smooth colours, so JPEG's chroma subsampling stays within a level or two.
std::vector<uint8_t> gradient(int w, int h) {
    // Two bytes a pixel, in groups of four for two neighbours: luma, u, luma, v. The width must be
    // even, or the last group of the last row would run past the end.
    std::vector<uint8_t> p(size_t(w) * h * 2);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; c += 2) {
            uint8_t* q = &p[(size_t(r) * w + c) * 2];
            // Luma climbs from 16 to less than 216 across the row, and u and v stay between 80 and
            // 149, so no value leaves the range of a byte.
            q[0] = uint8_t(16 + (c * 200 / w));
            q[1] = uint8_t(90 + (c * 60 / w));
            q[2] = uint8_t(16 + ((c + 1) * 200 / w));
            q[3] = uint8_t(80 + (r * 60 / h));
        }
    return p;
}

TEST(Snapshot, JpegMatchesTheConversionWithinThreeLevels) {
    TempDir dir;
    const int w = 96, h = 64;
    const std::vector<uint8_t> yuyv = gradient(w, h);
    const QImage image = snapshot::imageFromYuyv(yuyv.data(), yuyv.size(), w, h);
    // The images folder does not exist yet; saving has to create it.
    const auto path = snapshot::saveToFolder(dir.path + "/images", image);
    ASSERT_TRUE(path);
    int jw = 0, jh = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(djpeg(*path, &jw, &jh, &rgb));
    // The sizes must match before the loop, which indexes the decoded bytes by w and h.
    ASSERT_EQ(jw, w);
    ASSERT_EQ(jh, h);
    int worst = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // Clearing the lowest bit finds the pair a pixel belongs to: columns 4 and 5 both
            // start at 4. The odd column takes the second luma, q[2], and both share q[1] and
            // q[3].
            const uint8_t* q = &yuyv[(size_t(r) * w + (c & ~1)) * 2];
            const snapshot::Rgb want = snapshot::yuvToRgb(c & 1 ? q[2] : q[0], q[1], q[3]);
            const uint8_t* got = &rgb[(size_t(r) * w + c) * 3];
            // Keeps the largest difference over all pixels and colours, so one check after the
            // loop covers the picture.
            worst = std::max({worst, std::abs(got[0] - want.r), std::abs(got[1] - want.g), std::abs(got[2] - want.b)});
        }
    EXPECT_LE(worst, 3);
}

TEST(Snapshot, NamesFoldersAndFailures) {
    TempDir dir;
    const std::vector<uint8_t> yuyv = gradient(16, 8);
    const QImage image = snapshot::imageFromYuyv(yuyv.data(), yuyv.size(), 16, 8);
    const auto path = snapshot::saveToFolder(dir.path + "/a/b", image);
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), std::filesystem::path(dir.path + "/a/b"));
    const std::string name = std::filesystem::path(*path).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Image-20\d{6}-\d{6}\.jpeg)"))) << name;

    // The temporary stream closes at the end of the statement, so a regular file stands where the
    // next save needs a folder, and the folder below it cannot be made.
    std::ofstream(dir.path + "/file") << "x";
    EXPECT_EQ(snapshot::saveToFolder(dir.path + "/file/sub", image), std::nullopt);
    EXPECT_EQ(snapshot::saveToFolder(dir.path, QImage()), std::nullopt);
    {
        // The disk fills up in the middle of the picture: none, and no part of it left.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        // A write beyond the size limit raises SIGXFSZ, which by default ends the process.
        // Ignored, it lets the write fail with an error that the save can report.
        auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit goes down to 100 bytes, so the process may raise it again afterwards
        // without special rights.
        small.rlim_cur = 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto cut = snapshot::saveToFolder(dir.path + "/full", image);
        // The limit and the handler are put back before the results are checked, so nothing later
        // in the test writes under them.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(cut, std::nullopt);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/full"));
    }
    // A short buffer fills what it covers; the rest stays black.
    uint32_t out[4] = {1, 1, 1, 1};
    const uint8_t two[4] = {128, 128, 128, 128};
    // Four bytes cover two of the four pixels. The other two must come out as opaque black,
    // 0xFF000000, not as zero.
    snapshot::yuyvToRgb32(two, sizeof two, 4, 1, out);
    EXPECT_EQ(out[1], 0xFF808080u);
    EXPECT_EQ(out[2], 0xFF000000u);
    EXPECT_EQ(out[3], 0xFF000000u);
}

using Quiet = kit::QuietDelegate;

// The player's last picture saved: none before a picture and after the stop; the
// picture's own size otherwise, 1080p included.
TEST(Snapshot, PlayerSavesItsLastPicture) {
    TempDir dir;
    const std::string hd = dir.path + "/hd.h264";
    // Two frames without B-frames, so they leave the decoder in the order they are fed. H.264
    // codes in blocks of 16 lines and 1080 is no multiple of 16, so the size check below also
    // covers the cropping from 1088.
    ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 2 -c:v libx264 "
                  "-pix_fmt yuv420p -bf 0 -x264-params threads=1 -f h264 '" + hd + "'")
                  .first,
              0);
    const kit::Bytes hdFile = readFile(hd);
    const kit::Bytes cifFile = readFile(fixture("h264-cif.h264"));
    const std::pair<const kit::Bytes*, std::pair<int, int>> streams[] = {
        {&cifFile, {352, 288}},
        {&hdFile, {1920, 1080}},
    };
    for (const auto& [file, size] : streams) {
        auto p = std::make_unique<fakes::ScriptedParser>();
        // Keeps a plain pointer before the ownership moves to the player; it is used below to feed
        // the stream while the player is alive.
        fakes::ScriptedParser* parser = p.get();
        auto player = VORudero::create(PLAYER_HZXM, std::move(p));
        Quiet quiet;
        player->setDelegate(&quiet);
        const std::string folder = dir.path + "/img" + std::to_string(size.first);
        // With no picture the save must fail before it creates the folder.
        EXPECT_EQ(player->savePhotosToPath(folder), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(folder));

        DeviceEndpoint e;
        e.address = "10.0.0.5";
        e.playerType = PLAYER_HZXM;
        player->start(e);
        // Nothing is queued until the player reports that it is decoding.
        ASSERT_TRUE(kit::waitFor([&] { return player->isDecoding(); }));
        // Splits the file into access units and queues them one by one, each with its flag for an
        // IDR picture.
        for (const auto& au : fakes::dvrip::CutAccessUnits(*file)) parser->queueVideo(file->data() + au.offset, au.length, au.idr);
        // Decoding runs apart from this thread, so the test waits until a picture is there before
        // it saves.
        ASSERT_TRUE(kit::waitFor([&] { return !player->currentImage().isNull(); }));
        const auto path = player->savePhotosToPath(folder);
        ASSERT_TRUE(path);
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(djpeg(*path, &w, &h, &rgb));
        EXPECT_EQ(std::make_pair(w, h), size);
        // A picture, not a blank: the test pattern has bright and dark parts.
        const auto [lo, hi] = std::minmax_element(rgb.begin(), rgb.end());
        EXPECT_LT(*lo, 40);
        EXPECT_GT(*hi, 200);
        player->stop();
        // Stopping drops the last picture, so a save afterwards has nothing to write.
        EXPECT_TRUE(player->currentImage().isNull());
        EXPECT_EQ(player->savePhotosToPath(folder + "/after"), std::nullopt);
    }
}

}  // namespace
