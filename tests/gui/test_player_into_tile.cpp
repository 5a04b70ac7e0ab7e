// Live video end to end, one row per protocol class: the fake device on
// loopback, the protocol class made by the factory for its player type (those
// of types 1, 2, 3, 6, 11, 14, 15 and 16 are used by no edition), the player's
// threads, the decoder and a real tile, read back in pixels against ffmpeg's
// own decode of the fixture, with a screenshot. Beside the table, the cases
// special to one class.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <QTest>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlayerTestSupport.h"
#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "base/ProtocolSettings.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/BxsFake.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/fakes/QhkjFake.h"
#include "tests/fakes/QqzmFake.h"
#include "tests/fakes/RmFake.h"
#include "tests/fakes/SdvrFake.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/fakes/ZsxwFake.h"
#include "tests/kit/Held.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;

const std::string kCif = tiletest::fixture("h264-cif.h264");  // 12 pictures of 352 x 288

// A player at work on a shown tile, and what the page saw of it: each change
// of status with the caption it gave the tile.
struct Play {
    std::shared_ptr<OpenDisplay> tile;
    std::shared_ptr<VORudero> player;
    DeviceEndpoint endpoint;
    std::vector<int> statuses;
    std::vector<std::optional<std::string>> captions;

    // Polls the status as the live page does, noting each change.
    void poll() {
        const int s = player->refreshStatus();
        if (statuses.empty() || statuses.back() != s) {
            statuses.push_back(s);
            captions.push_back(tile->title());
        }
    }
    bool waitPictures(uint64_t n, std::chrono::milliseconds timeout = 10s * kit::kSlow) {
        return kit::waitForEvents([&] {
            poll();
            return tile->pictureCount() >= n;
        }, timeout);
    }
};

// A fresh tile and a player of the type on it, not yet started.
Play newPlay(int playerType, int width = 354, int height = 290) {
    Play p;
    p.tile = tiletest::shownTile(width, height);
    EXPECT_TRUE(p.tile->isValid());
    p.player = VORudero::create(playerType);
    p.player->setOpenDisplay(p.tile);
    static tiletest::NoFeedback delegate;
    p.player->setDelegate(&delegate);
    return p;
}

// The tile shows the fixture's picture `last` (drawn, not only staged), closer
// to it than to the first: really that picture, not any.
void expectShows(OpenDisplay& tile, int last, const char* screenshot) {
    const QImage wanted = tiletest::referencePicture(kCif, last, 352, 288);
    const QImage first = tiletest::referencePicture(kCif, 0, 352, 288);
    QImage shown;
    // Until it is drawn (or the wait gives up: the checks below say how far off it is).
    kit::waitForEvents([&] {
        shown = tiletest::grab(tile);
        const double d = tiletest::meanDifference(shown, wanted);
        return d < 3.0 && d * 3 < tiletest::meanDifference(shown, first);
    });
    const double toLast = tiletest::meanDifference(shown, wanted);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, tiletest::meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + screenshot));
}

// A real picture without a reference to compare with: the fixture's test
// pattern is far from one flat colour.
void expectNotFlat(OpenDisplay& tile, const char* screenshot) {
    const QImage shown = tiletest::grab(tile);
    int distinct = 0;
    const QRgb corner = shown.pixel(10, 10);
    for (int x = 10; x < 340; x += 30) distinct += shown.pixel(x, 140) != corner;
    EXPECT_GE(distinct, 5);
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + screenshot));
}

// A fake's configuration streaming the fixture at 25 pictures a second, with
// the device's password.
template <class Config>
Config streaming(const std::string& password = "pw") {
    Config c;
    c.password = password;
    c.streamPath = kCif;
    c.framesPerSecond = 25;
    return c;
}

DeviceEndpoint loopback(int port, const std::string& password = "pw", int channel = 0) {
    DeviceEndpoint d;
    d.address = "127.0.0.1";
    d.port = port;
    d.user = "admin";
    d.password = password;
    d.channel = channel;
    return d;
}

// One protocol's device, ready to be played, with the row's own checks.
struct Device {
    std::unique_ptr<kit::Held> held = std::make_unique<kit::Held>();
    DeviceEndpoint endpoint;
    std::function<void(VORudero&)> prepare;  // before the start
    std::function<void(Play&)> started;      // just after the start
    std::function<void(Play&)> playing;      // once the pictures are shown
    std::function<void(Play&)> stopped;      // after the stop
};

enum class Pixels { LastPicture, NotFlat };

struct Row {
    const char* name;
    int playerType;
    std::function<Device()> device;
    const char* screenshot;
    uint64_t pictures = 12;  // shown before the tile is read
    int last = 11;           // the fixture's picture the tile shows then
    Pixels pixels = Pixels::LastPicture;
    std::chrono::milliseconds wait = 10s;
    bool stopSetsStopped = true;  // RM, ZSXW and BXS leave the session's status as it was
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PlayerIntoTile : public ::testing::TestWithParam<Row> {};

TEST_P(PlayerIntoTile, FakeDeviceToTilePixels) {
    const Row& row = GetParam();
    Device device = row.device();
    Play play = newPlay(row.playerType);
    ASSERT_NE(play.player->parser(), nullptr);
    if (device.prepare) device.prepare(*play.player);
    play.endpoint = device.endpoint;
    play.player->start(device.endpoint);
    if (device.started) device.started(play);

    ASSERT_TRUE(play.waitPictures(row.pictures, row.wait)) << play.tile->pictureCount() << " of " << row.pictures;
    EXPECT_EQ(play.player->refreshStatus(), Statue_PLAYING);
    if (device.playing) device.playing(play);
    if (row.pixels == Pixels::LastPicture) expectShows(*play.tile, row.last, row.screenshot);
    else expectNotFlat(*play.tile, row.screenshot);

    play.player->stop();
    EXPECT_TRUE(play.tile->isCleared());
    if (row.stopSetsStopped) {
        EXPECT_EQ(play.player->status(), Statue_STOPPED);
    }
    if (device.stopped) device.stopped(play);
}

Device dvrip() {
    Device d;
    fakes::FakeOptions o;
    o.password = "pw";
    auto& fake = d.held->make<fakes::DvripFake>(o, fakes::DvripFakeConfig{.streamPath = kCif, .framesPerSecond = 25});
    d.endpoint = loopback(fake.port());
    d.started = [](Play& p) { EXPECT_EQ(p.tile->deviceName(), std::optional<std::string>("127.0.0.1/CH1")); };
    // The page polls the status; each change becomes the caption, and none while playing.
    d.playing = [](Play& p) {
        ASSERT_GE(p.statuses.size(), 1u);
        EXPECT_EQ(p.statuses.back(), Statue_PLAYING);
        EXPECT_EQ(p.captions.back(), std::nullopt);
        for (size_t i = 0; i + 1 < p.statuses.size(); ++i) {
            EXPECT_TRUE(p.statuses[i] == 0 || p.statuses[i] == Statue_CONNECTING || p.statuses[i] == Statue_CONNECTED)
                << p.statuses[i];
            if (p.statuses[i] == Statue_CONNECTING) {
                EXPECT_EQ(p.captions[i], std::optional<std::string>("Connect to server..."));
            }
        }
    };
    // Started again after the stop, pictures come back.
    d.stopped = [&fake](Play& p) {
        const uint64_t before = p.tile->pictureCount();
        p.player->start(p.endpoint);
        EXPECT_TRUE(p.waitPictures(before + 12));
        EXPECT_EQ(fake.logins(), 2);
        p.player->stop();
    };
    return d;
}

Device zslb() {
    // A user with the preview right: the login and the rights check run over MCTP first.
    Device d;
    auto& fake = d.held->make<fakes::ZslbFake>(
        fakes::FakeOptions{},
        fakes::ZslbFakeConfig{.users = {{"viewer"}}, .loginError = 9, .streamPath = kCif, .framesPerSecond = 25});
    d.endpoint = loopback(fake.port());
    d.endpoint.user = "viewer";
    d.prepare = [&fake](VORudero& player) { player.parser()->InitSetupPort(fake.mctpPort()); };
    d.playing = [&fake](Play&) { EXPECT_EQ(fake.binaryRequests(25).size(), 1u); };  // logged in before the stream
    d.stopped = [&fake](Play&) { EXPECT_TRUE(fake.waitBinary(4, 2)); };  // subscribed at the start, unsubscribed at the stop
    return d;
}

Device zsxw() {
    // Each picture of the fixture in its own program-stream pack, as a device sends it.
    Device d;
    auto& fake = d.held->make<fakes::ZsxwFake>(fakes::FakeOptions{}, streaming<fakes::ZsxwFakeConfig>("2468"));
    d.endpoint = loopback(fake.port(), "2468");
    d.playing = [&fake](Play&) { EXPECT_EQ(fake.mediaRequests().size(), 1u); };
    return d;
}

Device sdvr() {
    // Both packet kinds in turn; the login digest is checked by the device.
    Device d;
    auto& fake = d.held->make<fakes::SdvrFake>(fakes::FakeOptions{}, streaming<fakes::SdvrFakeConfig>());
    d.endpoint = loopback(fake.port());
    d.playing = [&fake](Play&) { EXPECT_EQ(fake.requests(0).size(), 1u); };  // one login
    d.stopped = [&fake](Play&) { EXPECT_TRUE(fake.waitRequests(3, 1)); };  // the live stream stopped on the control connection
    return d;
}

fakes::RmFake& rmFake(Device& d) {
    fakes::RmFakeConfig cfg;
    cfg.streamPath = kCif;
    cfg.framesPerSecond = 25;
    auto& fake = d.held->make<fakes::RmFake>(fakes::FakeOptions{}, cfg);
    d.endpoint = loopback(fake.port(), "pw", 1);
    return fake;
}

Device rm() {
    Device d;
    auto& fake = rmFake(d);
    d.playing = [&fake](Play&) {
        EXPECT_EQ(fake.requests(0x30).size(), 1u);  // control login, then the media login
        EXPECT_EQ(fake.requests(3).size(), 1u);
    };
    // The stop closes both kept connections (and leaves the session status as it was).
    d.stopped = [&fake](Play&) {
        EXPECT_TRUE(fake.connection(fake.requests(3)[0].connection)->waitPeerClosed());
        EXPECT_TRUE(fake.connection(fake.requests(0x30)[0].connection)->waitPeerClosed());
    };
    return d;
}

Device bxs() {
    // Several frames per media packet, on channel 2 of the device found by its ID.
    Device d;
    auto cfg = streaming<fakes::BxsFakeConfig>();
    cfg.framesPerPacket = 2;
    auto& fake = d.held->make<fakes::BxsFake>(fakes::FakeOptions{}, cfg);
    d.held->make<kit::ScopedSetting>(vor::kBxsRelayHostName, "relay.test");
    d.held->make<kit::ScopedSetting>(vor::kBxsRegistrationHost, "127.0.0.1");
    d.held->make<kit::ScopedSetting>(vor::kBxsRegistrationPort, std::to_string(fake.registrationPort()));
    d.held->make<kit::ScopedSetting>(vor::kBxsLoginHost, "127.0.0.1");
    d.held->make<kit::ScopedSetting>(vor::kBxsLoginPort, std::to_string(fake.port()));
    d.endpoint.address = "relay.test:BX0001";
    d.endpoint.port = 80;
    d.endpoint.user = "admin";
    d.endpoint.password = "pw";
    d.endpoint.channel = 2;
    d.stopped = [&fake](Play&) {
        EXPECT_EQ(fake.lookups().size(), 1u);
        EXPECT_EQ(fake.packets(15).size(), 1u);  // stream mode 2: the parameter block came first
    };
    return d;
}

Device qqzm() {
    Device d;
    auto cfg = streaming<fakes::QqzmFakeConfig>();
    cfg.fragment = 1400;
    auto& fake = d.held->make<fakes::QqzmFake>(fakes::FakeOptions{}, cfg);
    d.held->make<kit::ScopedSetting>(vor::kQqzmLoginKey, cfg.keyHex);
    d.endpoint = loopback(fake.port());
    d.stopped = [&fake](Play&) {
        ASSERT_FALSE(fake.loginBlocks().empty());
        EXPECT_EQ(fake.loginBlocks()[0], (kit::Bytes{'p', 'w', 0, 0, 0, 0, 0, 0}));
    };
    return d;
}

Device qhkj() {
    Device d;
    auto cfg = streaming<fakes::QhkjFakeConfig>();
    cfg.audioCodes = kit::ReadFixture("tone-440.ima");
    auto& fake = d.held->make<fakes::QhkjFake>(fakes::FakeOptions{}, cfg);
    d.endpoint = loopback(fake.port());
    d.playing = [&fake](Play&) {
        EXPECT_EQ(fake.requests(0x1101).size(), 1u);
        EXPECT_GE(fake.requests(0x150B).size(), 2u);  // the key frame and the eighth P frame acknowledged
    };
    return d;
}

// DVRIP over P2P links: the fake rendezvous server and device peer.
Device hzxmNet() {
    Device d;
    d.held->make<kit::ScopedLimits>(kit::ScopedLimits::Values{15000, 15000, 15000, 20});
    p2p::NatConfig nat;
    nat.timeScale = 0.2;
    nat.lanInterfaces = {};
    nat.localIpInterfaces = {"lo"};
    nat.bindAddress = htonl(INADDR_LOOPBACK);
    p2p::SetProcessNatConfig(nat);
    auto& server = d.held->make<fakes::P2pServerFake>();
    d.held->make<kit::ScopedSetting>(p2p::kP2pServerHost, "127.0.0.1");
    d.held->make<kit::ScopedSetting>(p2p::kP2pServerPort, std::to_string(server.port()));
    fakes::HzxmNetFakeConfig c;
    c.serverPort = server.port();
    c.password = "pw";
    c.streamPath = kCif;
    c.nat = nat;
    auto& device = d.held->make<fakes::HzxmNetFake>(fakes::FakeOptions{}, c);
    d.endpoint.address = device.serial();
    d.endpoint.user = "admin";
    d.endpoint.password = "pw";
    d.stopped = [](Play&) { EXPECT_EQ(p2p::ProcessNatUsers(), 0); };
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, PlayerIntoTile,
    ::testing::Values(Row{"Dvrip", PLAYER_HZXM, dvrip, "player-live.png"},
                      Row{"Zslb", PLAYER_ZSLB, zslb, "player-zslb.png"},
                      // A picture goes out when the next one begins: the last of the 12 never does.
                      Row{.name = "Zsxw", .playerType = PLAYER_ZSXW, .device = zsxw, .screenshot = "player-zsxw.png",
                          .pictures = 11, .last = 10, .stopSetsStopped = false},
                      Row{"Sdvr", PLAYER_HB, sdvr, "player-hb.png"},
                      Row{.name = "Rm", .playerType = PLAYER_RM, .device = rm, .screenshot = "player-rm-live.png",
                          .stopSetsStopped = false},
                      Row{.name = "Bxs", .playerType = PLAYER_BXS, .device = bxs, .screenshot = "player-bxs.png",
                          .stopSetsStopped = false},
                      // A frame is complete when the next one begins: the last of the 12 never is.
                      Row{.name = "Qqzm", .playerType = PLAYER_QQZM, .device = qqzm, .screenshot = "player-qqzm.png",
                          .pictures = 11, .last = 10},
                      Row{"Qhkj", PLAYER_QHKJ, qhkj, "player-qhkj.png"},
                      Row{.name = "HzxmNet", .playerType = PLAYER_HZXM_NET, .device = hzxmNet,
                          .screenshot = "player-hzxmnet.png", .pixels = Pixels::NotFlat, .wait = 15s}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(PlayerLive, DroppedConnectionShowsNetworkError) {
    fakes::FakeOptions o;
    o.password = "pw";
    fakes::DvripFake fake(o, {.streamPath = kCif, .framesPerSecond = 25, .loop = true});
    Play play = newPlay(PLAYER_HZXM);
    play.player->start(loopback(fake.port()));
    ASSERT_TRUE(kit::waitForEvents(
        [&] { return play.player->refreshStatus() == Statue_PLAYING && play.tile->pictureCount() > 3; }));
    fake.dropConnections();
    ASSERT_TRUE(kit::waitForEvents([&] { return play.player->refreshStatus() == Statue_NET_ERROR; }));
    EXPECT_EQ(play.tile->title(), std::optional<std::string>("Network error"));
    QTest::qWait(50);
    tiletest::grab(*play.tile).save(QString::fromStdString(std::string(::testing::TempDir()) + "player-network-error.png"));
    play.player->stop();
    EXPECT_EQ(play.player->status(), Statue_STOPPED);
}

// Remote playback of a record file through the same path (RM, type 3).
TEST(PlayerRm, RemotePlaybackReachesTheTile) {
    Device d;
    auto& fake = rmFake(d);
    Play play = newPlay(PLAYER_RM);
    VideoFileInfo file{};
    file.Channel = 1;
    file.nFileSize = 1 << 20;
    file.StartTime = TimeInfo{2013, 5, 7, 10, 20, 30, 0};
    file.EndTime = TimeInfo{2013, 5, 7, 10, 25, 0, 0};
    play.player->playFile(d.endpoint, file);

    ASSERT_TRUE(kit::waitForEvents([&] { return play.tile->pictureCount() >= 12; }));
    const auto request = fake.requests(0x34);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].bytes[21], 0);
    EXPECT_TRUE(fake.requests(0x30).empty());  // a playback needs no control login
    expectShows(*play.tile, 11, "player-rm-playback.png");

    play.player->stop();
    EXPECT_TRUE(play.tile->isCleared());
    EXPECT_TRUE(fake.connection(request[0].connection)->waitPeerClosed());
}

// A program stream muxed the common way (2 KiB packs, ZSXW): one packet holds
// several small pictures and pictures run on into the next packet. Every
// picture is decoded, and the decoder never complains of a packet that holds
// more or less than one picture.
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
    Play play = newPlay(PLAYER_ZSXW, 130, 98);
    play.player->start(loopback(fake.port(), "1234"));
    EXPECT_TRUE(play.waitPictures(pictures)) << play.tile->pictureCount() << " of " << pictures;
    play.player->stop();
    size_t complaints = 0;
    std::string first;
    for (const auto& line : log.lines())
        if (line.text.find("[h264 @") != std::string::npos && complaints++ == 0) first = line.text;
    EXPECT_EQ(complaints, 0u) << first;
}

}  // namespace
