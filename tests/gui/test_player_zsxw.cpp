// ZSXW live video end to end: the fake ZSXW device (control and program-stream
// media ports) on loopback, the protocol class made by the factory for player
// type 6, the player's threads, the decoder and a real tile, read back in
// pixels. Type 6 shows pictures from the first frame on.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/ZsxwFake.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;

TEST(PlayerZsxw, FakeDeviceToTilePixels) {
    // Each picture of the fixture in its own program-stream pack, as a device sends it.
    fakes::ZsxwFakeConfig cfg;
    cfg.password = "2468";
    cfg.streamPath = tiletest::fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::ZsxwFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_ZSXW);
    ASSERT_NE(player->parser(), nullptr);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "2468";
    player->start(device);

    ASSERT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= 12;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    EXPECT_EQ(fake.mediaRequests().size(), 1u);

    QTest::qWait(100);
    const QImage shown = tiletest::grab(*tile);
    const QImage last = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = tiletest::meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + "player-zsxw.png"));

    player->stop();
    EXPECT_TRUE(tile->isCleared());
}

// A program stream muxed the common way (2 KiB packs): one packet holds several
// small pictures and pictures run on into the next packet. Every picture is
// decoded, and the decoder never complains of a packet that holds more or less
// than one picture.
TEST(PlayerZsxw, EveryPictureOfPacketsHoldingSeveral) {
    const std::string vob = tiletest::fixture("ps-small.vob");
    const std::string count = "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                              "-of csv=p=0 '" + vob + "'";
    FILE* probe = ::popen(count.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    unsigned pictures = 0;
    EXPECT_EQ(std::fscanf(probe, "%u", &pictures), 1);
    ::pclose(probe);
    ASSERT_EQ(pictures, 50u);

    testlog::LogCapture log;  // the decoder library's lines come through the log
    fakes::ZsxwFakeConfig cfg;
    cfg.streamPath = vob;
    cfg.framesPerSecond = 25;  // 4 KiB pieces of the file
    cfg.loop = true;           // the last picture is complete once the next begins
    fakes::ZsxwFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(130, 98);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_ZSXW);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "1234";
    player->start(device);
    EXPECT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= pictures;
    })) << tile->pictureCount() << " of " << pictures;
    player->stop();
    size_t complaints = 0;
    std::string first;
    for (const auto& line : log.lines())
        if (line.text.find("[h264 @") != std::string::npos && complaints++ == 0) first = line.text;
    EXPECT_EQ(complaints, 0u) << first;
}

}  // namespace
