// SDVR live video end to end: the fake SDVR device on loopback, the protocol
// class made by the factory for player type 2, the player's threads, the decoder
// and a real tile, read back in pixels.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/SdvrFake.h"

namespace {

using namespace std::chrono_literals;

TEST(PlayerHb, FakeDeviceToTilePixels) {
    // Both packet kinds in turn; the login digest is checked by the device.
    fakes::SdvrFakeConfig cfg;
    cfg.password = "pw";
    cfg.streamPath = tiletest::fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::SdvrFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_HB);
    ASSERT_NE(player->parser(), nullptr);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "pw";
    player->start(device);

    ASSERT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= 12;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    EXPECT_EQ(fake.requests(0).size(), 1u);  // one login

    QTest::qWait(100);
    const QImage shown = tiletest::grab(*tile);
    const QImage last = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = tiletest::meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + "player-hb.png"));

    player->stop();
    EXPECT_TRUE(tile->isCleared());
    EXPECT_EQ(player->status(), Statue_STOPPED);
    EXPECT_TRUE(fake.waitRequests(3, 1));  // the live stream stopped on the control connection
}

}  // namespace
