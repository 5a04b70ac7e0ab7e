// DVRIP over P2P links end to end: the fake rendezvous server and device peer,
// the protocol class of player type 11, the player's threads, the decoder and a
// real tile, read back in pixels.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <QTest>
#include <string>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "base/ProtocolSettings.h"
#include "VORudero/VORudero.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/kit/ScopedLimits.h"

namespace {

using namespace std::chrono_literals;

// Tests the condition before the clock, so it runs at least once and a success found late still
// counts. QTest::qWait keeps Qt events running between polls, which a plain sleep on this thread
// would hold up.
template <class F>
bool waitFor(F done, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(20);
    }
    return true;
}

TEST(PlayerHzxmNet, PeerToTilePixels) {
    kit::ScopedLimits limits{{15000, 15000, 15000, 20}};
    // One set of values serves both ends: the process-wide copy for the player's side and c.nat
    // for the fake device.
    p2p::NatConfig nat;
    nat.timeScale = 0.2;
    nat.lanInterfaces = {};
    nat.localIpInterfaces = {"lo"};
    nat.bindAddress = htonl(INADDR_LOOPBACK);
    p2p::SetProcessNatConfig(nat);
    fakes::P2pServerFake server;
    vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
    // The port is known only once the fake server exists, so the settings follow it and come
    // before the player starts.
    vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server.port()));
    fakes::HzxmNetFakeConfig c;
    c.serverPort = server.port();
    c.password = "pw";
    c.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    c.nat = nat;
    fakes::HzxmNetFake device({}, c);

    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    // Declared before the player, which is given its bare address, so it is destroyed after the
    // player.
    tiletest::NoFeedback delegate;
    auto player = VORudero::create(PLAYER_HZXM_NET);
    ASSERT_NE(player, nullptr);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    DeviceEndpoint endpoint;
    // The address is the device's serial, not an IP, and no port is set here.
    endpoint.address = device.serial();
    endpoint.user = "admin";
    endpoint.password = "pw";
    player->start(endpoint);
    ASSERT_TRUE(waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= 12;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    // A real picture: the fixture's test pattern is far from one flat colour.
    const QImage shown = tiletest::grab(*tile);
    int distinct = 0;
    const QRgb corner = shown.pixel(10, 10);
    // Samples 11 points along row 140, x = 10, 40 up to 310, adding 1 for each that differs from
    // the corner; a tile of one flat colour gives 0.
    for (int x = 10; x < 340; x += 30) distinct += shown.pixel(x, 140) != corner;
    EXPECT_GE(distinct, 5);
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + "player-hzxmnet.png"));
    player->stop();
    EXPECT_EQ(player->status(), Statue_STOPPED);
    // Read at once, without waiting: the player must have given up its use of the shared NAT by
    // the time stop() returns.
    EXPECT_EQ(p2p::ProcessNatUsers(), 0);
    vor::SetProtocolSetting(p2p::kP2pServerHost, "");
}

}  // namespace
