// A worker thread hands pictures and captions to a shown tile while the GUI
// thread repaints and reads the tile back, as a player's threads do. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "TileTestSupport.h"

namespace {

using namespace tiletest;

struct Colour {
    Ycc ycc;
    Rgb rgb;
};
const Colour kColours[] = {
    {{65, 100, 212}, {191, 0, 0}}, {{112, 72, 58}, {0, 191, 0}}, {{35, 212, 114}, {0, 0, 191}}, {{180, 128, 128}, {191, 191, 191}}};

// One whole picture inside the frame: every pixel the same known colour (or
// black before the first picture).
bool onePicture(const QImage& image) {
    const Rgb first = pixel(image, 1, 1);
    if (!near(first, {0, 0, 0}, 1) &&
        std::none_of(std::begin(kColours), std::end(kColours), [&](const Colour& c) { return near(first, c.rgb, 3); }))
        return false;
    for (int y = 1; y < image.height() - 1; ++y)
        for (int x = 1; x < image.width() - 1; ++x)
            if (!near(pixel(image, x, y), first, 2)) return false;
    return true;
}

TEST(TileThreads, WorkerHandsOverWhileGuiRepaints) {
    QWidget grid;
    grid.resize(300, 200);
    OpenDisplay tile(QRectF(0, 0, 130, 66), &grid);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    ASSERT_TRUE(tile.isValid());

    constexpr int kPictures = 400;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    int sent = 0;
    std::thread worker([&] {
        // One buffer, refilled at once after each hand-over: the tile must have
        // copied the picture before displayYUV422 returned. It goes on until the
        // GUI thread has read back a few times, however slow this machine is.
        std::vector<std::uint8_t> buffer;
        for (int i = 0; i < kPictures || reads < 10; ++i, ++sent) {
            // Two shapes of the same byte count.
            const int w = i % 2 ? 128 : 64, h = i % 2 ? 32 : 64;
            buffer = uniform(w, h, kColours[i % std::size(kColours)].ycc);
            tile.displayYUV422(buffer.data(), w, h);
            std::fill(buffer.begin(), buffer.end(), 0);
            if (i % 40 == 0) tile.setSelected(i % 80 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a few pictures per repaint
        }
        tile.setDisplayArea(QRectF(20, 30, 130, 66));
        done = true;
    });

    int torn = 0;
    while (!done) {
        const QImage image = grab(tile);
        ++reads;
        torn += !onePicture(image);
    }
    worker.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " read-backs";

    const QImage last = grab(tile);
    EXPECT_TRUE(onePicture(last));
    EXPECT_TRUE(near(pixel(last, 60, 30), kColours[(sent - 1) % std::size(kColours)].rgb, 2));
    EXPECT_EQ(tile.pictureCount(), std::uint64_t(sent));
    EXPECT_EQ(tile.view()->geometry(), QRect(20, 30, 130, 66));
}

// Players set captions from their own threads while the GUI thread draws them.
TEST(TileThreads, WorkerChangesCaptionsWhileGuiRepaints) {
    QWidget grid;
    grid.resize(300, 200);
    OpenDisplay tile(QRectF(0, 0, 240, 120), &grid);
    tile.setIndex("3");
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    ASSERT_TRUE(tile.isValid());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread worker([&] {
        for (int i = 0; i < 300 || reads < 5; ++i) {
            tile.setTitle("Connecting " + std::to_string(i));
            tile.setDeviceName(i % 3 ? std::optional<std::string>("10.0.0." + std::to_string(i % 250) + "/CH1")
                                     : std::nullopt);
            tile.setRecording(i % 2);
            if (i % 50 == 0) tile.clear();
            tile.setNeedsDisplay();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        tile.setTitle("Connect failed");
        tile.setDeviceName(std::nullopt);
        tile.setRecording(true);
        tile.setNeedsDisplay();
        done = true;
    });
    while (!done) {
        grab(tile);
        ++reads;
    }
    worker.join();

    // The last captions: status top left, recording mark top right, nothing else.
    const QImage last = grab(tile);
    auto count = [&](QRect area, auto test) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) n += test(pixel(last, x, y));
        return n;
    };
    auto white = [](Rgb c) { return c.r > 180 && c.g > 180 && c.b > 180; };
    auto red = [](Rgb c) { return c.r > 150 && c.g < 80 && c.b < 80; };
    EXPECT_GT(count(QRect(2, 2, 110, 30), white), 5) << "status";
    EXPECT_GT(count(QRect(150, 2, 88, 30), red), 5) << "recording mark";
    EXPECT_EQ(count(QRect(2, 40, 236, 78), white), 0) << "device name or number";
}

}  // namespace
