// RM (player type 3, used by no edition) end to end: the fake RM device on
// loopback, the protocol class made by the factory, the player's threads, the
// decoder and a real tile, read back in pixels; live view, then remote playback
// of a record file through the same path.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/RmFake.h"

namespace {

using namespace std::chrono_literals;

// The tile shows the fixture's last picture (12 in all), not its first.
void expectLastPicture(OpenDisplay& tile, const char* shot) {
    QTest::qWait(100);
    const QImage shown = tiletest::grab(tile);
    const QImage last = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = tiletest::meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + shot));
}

DeviceEndpoint endpoint(const fakes::RmFake& fake) {
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "pw";
    device.channel = 1;
    return device;
}

TEST(PlayerRm, LiveFromFakeDeviceToTilePixels) {
    fakes::RmFakeConfig cfg;
    cfg.streamPath = tiletest::fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::RmFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_RM);
    ASSERT_NE(player->parser(), nullptr);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    player->start(endpoint(fake));

    ASSERT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= 12;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    EXPECT_EQ(fake.requests(0x30).size(), 1u);  // control login, then the media login
    EXPECT_EQ(fake.requests(3).size(), 1u);
    expectLastPicture(*tile, "player-rm-live.png");

    player->stop();
    EXPECT_TRUE(tile->isCleared());
    // The stop closes both kept connections (and leaves the session status as it was).
    EXPECT_TRUE(fake.connection(fake.requests(3)[0].connection)->waitPeerClosed(2s));
    EXPECT_TRUE(fake.connection(fake.requests(0x30)[0].connection)->waitPeerClosed(2s));
}

TEST(PlayerRm, RemotePlaybackReachesTheTile) {
    fakes::RmFakeConfig cfg;
    cfg.streamPath = tiletest::fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::RmFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_RM);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    VideoFileInfo file{};
    file.Channel = 1;
    file.nFileSize = 1 << 20;
    file.StartTime = TimeInfo{2013, 5, 7, 10, 20, 30, 0};
    file.EndTime = TimeInfo{2013, 5, 7, 10, 25, 0, 0};
    player->playFile(endpoint(fake), file);

    ASSERT_TRUE(tiletest::waitFor([&] { return tile->pictureCount() >= 12; }));
    const auto play = fake.requests(0x34);
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(play[0].bytes[21], 0);
    EXPECT_TRUE(fake.requests(0x30).empty());  // a playback needs no control login
    expectLastPicture(*tile, "player-rm-playback.png");

    player->stop();
    EXPECT_TRUE(tile->isCleared());
    EXPECT_TRUE(fake.connection(play[0].connection)->waitPeerClosed(2s));
}

}  // namespace
