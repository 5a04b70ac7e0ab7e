// Live video end to end: the fake DVRIP device on loopback, the DVRIP protocol
// class, the player's threads, the decoder and a real tile, read back in pixels.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/DvripFake.h"

namespace {

using namespace std::chrono_literals;

// Runs one player through a whole session and then a second one on the same tile and fake device,
// so the restart is tested with the state the first stop left behind. The calls to refreshStatus
// inside the waits let the test follow the status.
TEST(PlayerLive, FakeDeviceToTilePixels) {
    fakes::FakeOptions o;
    o.password = "pw";
    fakes::DvripFake fake(o, {.streamPath = tiletest::fixture("h264-cif.h264"), .framesPerSecond = 25});
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_HZXM);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "pw";
    player->start(device);
    // Read straight after start, with no wait: the name has to be on the tile by the time start
    // returns, not once the connection is up.
    EXPECT_EQ(tile->deviceName(), std::optional<std::string>("127.0.0.1/CH1"));

    // The page polls the status; each change becomes the caption.
    std::vector<int> statuses;
    std::vector<std::optional<std::string>> captions;
    ASSERT_TRUE(tiletest::waitFor([&] {
        const int s = player->refreshStatus();
        // Only changes are recorded, and both lists grow together, so captions[i] belongs to
        // statuses[i]. A status that comes and goes between two polls is not seen.
        if (statuses.empty() || statuses.back() != s) {
            statuses.push_back(s);
            captions.push_back(tile->title());
        }
        // The fixture holds 12 pictures, so the wait ends when the whole stream has reached the
        // tile.
        return tile->pictureCount() >= 12;
    }));
    ASSERT_GE(statuses.size(), 1u);
    EXPECT_EQ(statuses.back(), Statue_PLAYING);
    EXPECT_EQ(captions.back(), std::nullopt);  // no caption while playing
    // Leaves out the last entry, checked above. With a single entry the body never runs, which is
    // right when the first poll already found the player playing.
    for (size_t i = 0; i + 1 < statuses.size(); ++i) {
        EXPECT_TRUE(statuses[i] == 0 || statuses[i] == Statue_CONNECTING || statuses[i] == Statue_CONNECTED)
            << statuses[i];
        if (statuses[i] == Statue_CONNECTING) {
            EXPECT_EQ(captions[i], std::optional<std::string>("Connect to server..."));
        }
    }

    // The last picture of the stream, as drawn.
    QTest::qWait(100);
    const QImage shown = tiletest::grab(*tile);
    const QImage last = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = tiletest::meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    // With a difference of 2 to the last picture, the first picture must differ by more than 6.
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));  // really the last picture, not any
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + "player-live.png"));

    // Stopped: the tile is cleared and the session gone; started again, pictures come back.
    player->stop();
    EXPECT_TRUE(tile->isCleared());
    EXPECT_EQ(player->status(), Statue_STOPPED);
    // Counting on from here keeps the first session's pictures from satisfying the wait: with 12
    // before, it ends at 24.
    const uint64_t before = tile->pictureCount();
    player->start(device);
    EXPECT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= before + 12;
    }));
    // One login for each start, so the restart did not reuse the first session.
    EXPECT_EQ(fake.logins(), 2);
    player->stop();
}

TEST(PlayerLive, DroppedConnectionShowsNetworkError) {
    fakes::FakeOptions o;
    o.password = "pw";
    // Looping keeps the stream from running out, so the error below comes from the dropped
    // connection.
    fakes::DvripFake fake(o, {.streamPath = tiletest::fixture("h264-cif.h264"), .framesPerSecond = 25, .loop = true});
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_HZXM);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    player->start({.address = "127.0.0.1", .port = fake.port(), .user = "admin", .password = "pw"});
    // Waits for running video, so the drop hits an established stream and not a connection
    // attempt.
    ASSERT_TRUE(tiletest::waitFor([&] { return player->refreshStatus() == Statue_PLAYING && tile->pictureCount() > 3; }));
    fake.dropConnections();
    ASSERT_TRUE(tiletest::waitFor([&] { return player->refreshStatus() == Statue_NET_ERROR; }));
    EXPECT_EQ(tile->title(), std::optional<std::string>("Network error"));
    QTest::qWait(50);
    tiletest::grab(*tile).save(QString::fromStdString(std::string(::testing::TempDir()) + "player-network-error.png"));
    player->stop();
    // A stop after the failure replaces the error status.
    EXPECT_EQ(player->status(), Statue_STOPPED);
}

}  // namespace
