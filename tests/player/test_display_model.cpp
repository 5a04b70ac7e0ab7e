// The tile's state without any display: what a redraw would show, how pictures
// are copied, and the hand-over between a decode thread and the drawing thread.
// Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/OpenDisplay.h"
#include "VORudero/OpenDisplayModel.h"
#include "VORudero/VORuderoDescription.h"
#include "host/Localized.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Shown {
    std::optional<std::string> status, deviceName, index;
    bool mark;
    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const std::optional<std::string>& s) { return os << (s ? *s : "none"); }
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "{status " << s.status << ", device " << s.deviceName << ", index " << s.index << ", mark " << s.mark
              << "}";
}

Shown shown(OpenDisplayModel& m) {
    SharedPicture scratch;
    const auto f = m.takeFrame(scratch);
    return {f.status, f.deviceName, f.index, f.recordingMark};
}

struct RuleCase {
    const char* name;
    std::function<void(OpenDisplayModel&)> act;
    Shown expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class CaptionRules : public testing::TestWithParam<RuleCase> {};

TEST_P(CaptionRules, Apply) {
    OpenDisplayModel m;
    m.setIndex("3");
    GetParam().act(m);
    EXPECT_EQ(shown(m), GetParam().expected);
}

const Bytes kPicture(8 * 2 * 2, 0x80);
const std::string kName = "10.0.0.2/CH4";

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptionRules,
    testing::Values(
        RuleCase{"NumberOnly", [](OpenDisplayModel&) {}, {{}, {}, "3", false}},
        RuleCase{"NoIndexTextKeepsNumber", [](OpenDisplayModel& m) { m.setIndex(std::nullopt); }, {{}, {}, "3", false}},
        RuleCase{"NewIndex", [](OpenDisplayModel& m) { m.setIndex("12"); }, {{}, {}, "12", false}},
        RuleCase{"Connecting", [](OpenDisplayModel& m) { m.setTitle("Connect to server..."); },
                 {"Connect to server...", {}, {}, false}},
        // An empty status text (codes without a text) is still a caption.
        RuleCase{"EmptyStatusText", [](OpenDisplayModel& m) { m.setTitle(""); }, {"", {}, {}, false}},
        RuleCase{"ReadyRemovesStatus",
                 [](OpenDisplayModel& m) {
                     m.setTitle("Stopped");
                     m.setTitle("Player Ready");
                 },
                 {{}, {}, "3", false}},
        RuleCase{"PlayingRemovesStatus",
                 [](OpenDisplayModel& m) {
                     m.setTitle("Stopped");
                     m.setTitle("Playing");
                 },
                 {{}, {}, "3", false}},
        RuleCase{"DeviceName", [](OpenDisplayModel& m) { m.setDeviceName(kName); }, {{}, kName, {}, false}},
        RuleCase{"HiddenDeviceNameHidesNumber",
                 [](OpenDisplayModel& m) {
                     m.setDeviceName(kName);
                     m.setShowTitle(false);
                 },
                 {{}, {}, {}, false}},
        RuleCase{"NoDeviceText",
                 [](OpenDisplayModel& m) {
                     m.setDeviceName(kName);
                     m.setDeviceName(std::nullopt);
                 },
                 {{}, {}, "3", false}},
        RuleCase{"Recording", [](OpenDisplayModel& m) { m.setRecording(true); }, {{}, {}, "3", true}},
        RuleCase{"PictureHidesNumber", [](OpenDisplayModel& m) { m.displayYUV422(kPicture.data(), 8, 2); },
                 {{}, {}, {}, false}},
        RuleCase{"ClearKeepsNumberMarkAndSelection",
                 [](OpenDisplayModel& m) {
                     m.setTitle("No response");
                     m.setDeviceName(kName);
                     m.setRecording(true);
                     m.displayYUV422(kPicture.data(), 8, 2);
                     m.clear();
                 },
                 {{}, {}, "3", true}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The texts that hide the status are the localised ones.
TEST(CaptionRules, ReadyAndPlayingAsLocalised) {
    host::InstallLocalizationTable("DesStrings", {{"Playing", "Wiedergabe"}});
    OpenDisplayModel m;
    m.setTitle("Wiedergabe");
    EXPECT_EQ(m.title(), std::nullopt);
    m.setTitle("Playing");
    EXPECT_EQ(m.title(), "Playing");
    host::InstallLocalizationTable("DesStrings", {});
}

TEST(TilePictures, CopiesExactlyTheTextureSize) {
    OpenDisplayModel m;
    SharedPicture taken;

    // Before any size: nothing is read, nothing drawn, but the tile is no longer cleared.
    m.displayYUV422(kPicture.data());
    auto f = m.takeFrame(taken);
    EXPECT_TRUE(f.newPicture);
    EXPECT_EQ(f.pictureWidth * f.pictureHeight, 0);
    EXPECT_TRUE(taken->bytes.empty());
    EXPECT_FALSE(f.drawPicture);
    EXPECT_FALSE(m.isCleared());

    // Sizes are truncated to whole pixels; exactly w x h x 2 bytes are read (a
    // heap buffer of that size, so an over-read shows under AddressSanitizer).
    m.resizeTexture(6.9f, 3.5f);
    auto exact = std::make_unique<std::uint8_t[]>(6 * 3 * 2);
    for (int i = 0; i < 36; ++i) exact[i] = std::uint8_t(i);
    m.displayYUV422(exact.get());
    exact[0] = 0xff;  // the tile holds its own copy
    f = m.takeFrame(taken);
    ASSERT_TRUE(f.newPicture);
    EXPECT_EQ(std::make_pair(f.pictureWidth, f.pictureHeight), std::make_pair(6, 3));
    ASSERT_EQ(taken->bytes.size(), 36u);
    EXPECT_EQ(taken->bytes[0], 0);
    EXPECT_EQ(taken->bytes[35], 35);
    EXPECT_TRUE(f.drawPicture);

    // Nothing new: the drawing side keeps what it has.
    f = m.takeFrame(taken);
    EXPECT_FALSE(f.newPicture);
    EXPECT_EQ(taken->bytes.size(), 36u);

    // The sized form sets the texture size.
    m.displayYUV422(kPicture.data(), 4, 4);
    EXPECT_EQ(m.texSize(), (TextureSize{4, 4}));
    f = m.takeFrame(taken);
    EXPECT_EQ(taken->bytes.size(), 32u);

    m.clear();
    EXPECT_FALSE(m.takeFrame(taken).drawPicture);
    m.resizeTexture(0, 4);
    m.displayYUV422(kPicture.data());
    EXPECT_FALSE(m.takeFrame(taken).drawPicture);
}

TEST(TilePictures, SharedPicturesAreHandedOnAndTheirStorageComesBack) {
    PicturePool pool;
    OpenDisplayModel m;
    SharedPicture taken;

    auto first = pool.take();
    first->bytes.assign(4 * 2 * 2, 7);
    first->width = 4;
    first->height = 2;
    const YuyvPicture* firstAddress = first.get();
    m.displayPicture(std::move(first));
    EXPECT_EQ(m.texSize(), (TextureSize{4, 2}));
    auto f = m.takeFrame(taken);
    ASSERT_TRUE(f.newPicture);
    EXPECT_TRUE(f.drawPicture);
    EXPECT_EQ(taken.get(), firstAddress);  // the same picture, not a copy
    EXPECT_EQ(std::make_pair(f.pictureWidth, f.pictureHeight), std::make_pair(4, 2));

    // While the drawing side holds it, the pool hands out other storage.
    auto second = pool.take();
    EXPECT_NE(second.get(), firstAddress);
    second->width = 2;
    second->height = 2;
    second->bytes.assign(8, 9);
    m.displayPicture(std::move(second));
    EXPECT_EQ(pool.kept(), 0u);
    m.takeFrame(taken);  // lets go of the first
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(pool.take().get(), firstAddress);

    // A newer picture replaces one nobody took; a null picture draws nothing.
    m.displayPicture(pool.take());
    m.displayPicture(nullptr);
    EXPECT_EQ(pool.kept(), 1u);
    f = m.takeFrame(taken);
    EXPECT_TRUE(f.newPicture);
    EXPECT_FALSE(f.drawPicture);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(pool.kept(), 2u);
}

TEST(TilePictures, PoolKeepsItsBoundAndPicturesMayOutliveIt) {
    SharedPicture survivor;
    {
        PicturePool pool(1);
        std::vector<std::shared_ptr<YuyvPicture>> held;
        for (int i = 0; i < 3; ++i) held.push_back(pool.take());
        held.back()->bytes.assign(64, 1);
        survivor = held.back();
        held.clear();
        EXPECT_EQ(pool.kept(), 1u);
    }
    // Freed by its last holder once the pool is gone (AddressSanitizer checks that).
    EXPECT_EQ(survivor->bytes.size(), 64u);
    survivor.reset();
}

// No widget application: the tile keeps its state and draws nothing.
TEST(TileWithoutDisplay, KeepsStateAndIsInvalid) {
    OpenDisplay tile(QRectF(0, 0, 320, 240));
    EXPECT_EQ(tile.view(), nullptr);
    EXPECT_FALSE(tile.isValid());
    EXPECT_FALSE(tile.usesYcbcrTexture());
    EXPECT_TRUE(tile.grabFramebuffer().isNull());
    EXPECT_TRUE(tile.isCleared());
    EXPECT_TRUE(tile.showTitle());
    EXPECT_FALSE(tile.isSelected());
    tile.setDisplayArea(QRectF(10, 10, 100, 80));
    EXPECT_EQ(tile.displayArea(), QRectF(10, 10, 100, 80));
    tile.setSelected(true);
    tile.setDeviceName(kName);
    tile.setTitle(VORuderoDescription::localizedDescriptionWithCode(4));
    tile.resizeTexture(8, 2);
    tile.displayYUV422(kPicture.data());
    tile.setNeedsDisplay();
    EXPECT_FALSE(tile.isCleared());
    EXPECT_EQ(tile.pictureCount(), 1u);
    tile.clear();
    EXPECT_TRUE(tile.isCleared());
    EXPECT_EQ(tile.title(), std::nullopt);
    EXPECT_EQ(tile.deviceName(), std::nullopt);
    EXPECT_TRUE(tile.isSelected());
}

// A decode thread hands over pictures of changing size, copied and shared, while
// another thread changes captions and clears, and a drawing thread takes frames:
// every picture taken is one whole picture of its stated size, and the last one
// arrives.
TEST(TileThreads, HandOverWithoutTearing) {
    OpenDisplayModel m;
    constexpr int kPictures = 3000;
    std::atomic<bool> done{false};

    std::thread decode([&] {
        Bytes buffer;
        PicturePool pool;
        for (int i = 1; i <= kPictures; ++i) {
            const int w = 16 + 2 * (i % 7), h = 8 + i % 5;
            buffer.assign(std::size_t(w) * h * 2, std::uint8_t(i));
            if (i % 4 == 0) {
                // Shared as the player does: storage the drawing side still holds is never rewritten.
                auto picture = pool.take();
                picture->bytes = buffer;
                picture->width = w;
                picture->height = h;
                m.displayPicture(std::move(picture));
            } else if (i % 3) {
                m.resizeTexture(float(w), float(h));
                m.displayYUV422(buffer.data());
            } else {
                m.displayYUV422(buffer.data(), w, h);
            }
        }
        done = true;
    });
    std::thread page([&] {
        for (int i = 0; !done; ++i) {
            m.setTitle(i % 2 ? "Connect to server..." : "Playing");
            m.setDeviceName(kName);
            m.setSelected(i % 2);
            m.setRecording(i % 3 == 0);
            if (i % 50 == 0) m.clear();
            (void)m.isCleared();
            (void)m.title();
        }
    });

    SharedPicture taken;
    int pictures = 0, torn = 0, last = 0;
    auto check = [&] {
        const auto f = m.takeFrame(taken);
        if (!f.newPicture) return;
        ++pictures;
        const bool whole =
            taken->bytes.size() == std::size_t(f.pictureWidth) * f.pictureHeight * 2 && !taken->bytes.empty() &&
            std::all_of(taken->bytes.begin(), taken->bytes.end(), [&](std::uint8_t b) { return b == taken->bytes[0]; });
        torn += !whole;
        if (whole) last = taken->bytes[0];
    };
    while (!done) check();
    decode.join();
    page.join();
    check();
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(last, kPictures & 0xff);
    EXPECT_EQ(m.pictureCount(), std::uint64_t(kPictures));
}

}  // namespace
