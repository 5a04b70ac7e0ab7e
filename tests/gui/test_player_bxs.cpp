// BXS and QQZM live video end to end: the fake login and registration servers
// and the fake QQZM device on loopback, each class made by the factory for its
// player type (15, 16), the player's threads, the decoder and a real tile, read
// back in pixels.
#include <gtest/gtest.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/BxsFake.h"
#include "tests/fakes/QqzmFake.h"

namespace {

using namespace std::chrono_literals;

struct Setting {
    Setting(const char* key, const std::string& value) : key(key), saved(vor::ProtocolSetting(key)) {
        vor::SetProtocolSetting(key, value);
    }
    ~Setting() { vor::SetProtocolSetting(key, saved); }
    const char* key;
    std::string saved;
};

// Plays the device into a tile until `pictures` are shown, then compares the
// tile with the fixture's picture `last` (and, as a control, its first).
void playIntoTile(int playerType, const DeviceEndpoint& device, uint64_t pictures, int last, const char* screenshot) {
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(playerType);
    ASSERT_NE(player->parser(), nullptr);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    player->start(device);

    ASSERT_TRUE(tiletest::waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= pictures;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    QTest::qWait(100);
    const QImage shown = tiletest::grab(*tile);
    const QImage wanted = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), last, 352, 288);
    const QImage first = tiletest::referencePicture(tiletest::fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = tiletest::meanDifference(shown, wanted);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + screenshot));

    player->stop();
    EXPECT_TRUE(tile->isCleared());
}

TEST(PlayerBxs, RelayLookupLoginAndVideoToTilePixels) {
    // Several frames per media packet, on channel 2 of the device found by its ID.
    fakes::BxsFakeConfig cfg;
    cfg.password = "pw";
    cfg.streamPath = tiletest::fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    cfg.framesPerPacket = 2;
    fakes::BxsFake fake(fakes::FakeOptions{}, cfg);
    Setting relay(vor::kBxsRelayHostName, "relay.test");
    Setting regHost(vor::kBxsRegistrationHost, "127.0.0.1");
    Setting regPort(vor::kBxsRegistrationPort, std::to_string(fake.registrationPort()));
    Setting loginHost(vor::kBxsLoginHost, "127.0.0.1");
    Setting loginPort(vor::kBxsLoginPort, std::to_string(fake.port()));
    DeviceEndpoint device;
    device.address = "relay.test:BX0001";
    device.port = 80;
    device.user = "admin";
    device.password = "pw";
    device.channel = 2;
    playIntoTile(PLAYER_BXS, device, 12, 11, "player-bxs.png");
    EXPECT_EQ(fake.lookups().size(), 1u);
    EXPECT_EQ(fake.packets(15).size(), 1u);  // stream mode 2: the parameter block came first
}

TEST(PlayerQqzm, LoginAndFragmentedVideoToTilePixels) {
    fakes::QqzmFakeConfig cfg;
    cfg.password = "pw";
    cfg.streamPath = tiletest::fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    cfg.fragment = 1400;
    fakes::QqzmFake fake(fakes::FakeOptions{}, cfg);
    Setting key(vor::kQqzmLoginKey, cfg.keyHex);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "pw";
    // A frame is complete when the next one begins: the last of the 12 never is.
    playIntoTile(PLAYER_QQZM, device, 11, 10, "player-qqzm.png");
    ASSERT_FALSE(fake.loginBlocks().empty());
    EXPECT_EQ(fake.loginBlocks()[0], (kit::Bytes{'p', 'w', 0, 0, 0, 0, 0, 0}));
}

}  // namespace
