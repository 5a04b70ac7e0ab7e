// ZSLB live video end to end: the fake ZSLB device (binary and MCTP ports) on
// loopback, the protocol class made by the factory for player type 1, the
// player's threads, the decoder and a real tile, read back in pixels.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/ZslbFake.h"

namespace {

using namespace std::chrono_literals;

TEST(PlayerZslb, FakeDeviceToTilePixels) {
    // A user with the preview right: the login and the rights check run over MCTP first.
    fakes::ZslbFake fake(fakes::FakeOptions{}, {.users = {{"viewer"}},
                                                .loginError = 9,
                                                .streamPath = tiletest::fixture("h264-cif.h264"),
                                                .framesPerSecond = 25});
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_ZSLB);
    ASSERT_NE(player->parser(), nullptr);
    player->parser()->InitSetupPort(fake.mctpPort());
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "viewer";
    device.password = "pw";
    player->start(device);

    ASSERT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= 12;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    EXPECT_EQ(fake.binaryRequests(25).size(), 1u);  // logged in before the stream

    QTest::qWait(100);
    const QImage shown = tiletest::grab(*tile);
    const QImage last = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = tiletest::meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + "player-zslb.png"));

    player->stop();
    EXPECT_TRUE(tile->isCleared());
    EXPECT_EQ(player->status(), Statue_STOPPED);
    EXPECT_TRUE(fake.waitBinary(4, 2));  // subscribed at the start, unsubscribed at the stop
}

}  // namespace
