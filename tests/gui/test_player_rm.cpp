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

#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/RmFake.h"

namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) { return std::string(VOR_FIXTURE_DIR) + "/" + name; }

// The fixture's picture n as RGB, decoded and converted by the ffmpeg command line.
QImage referencePicture(const std::string& path, int n, int width, int height) {
    const std::string out = "/tmp/vor-rm-ref-" + std::to_string(::getpid()) + ".rgb";
    const std::string cmd = "ffmpeg -v error -y -i '" + path + "' -vf 'select=eq(n\\," + std::to_string(n) +
                            ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    QImage img(width, height, QImage::Format_RGB888);
    FILE* f = std::fopen(out.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f) {
        for (int y = 0; y < height; ++y) EXPECT_EQ(std::fread(img.scanLine(y), 3, width, f), size_t(width));
        std::fclose(f);
    }
    std::remove(out.c_str());
    return img.convertToFormat(QImage::Format_RGB32);
}

double meanDifference(const QImage& tile, const QImage& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb a = tile.pixel(x + 1, y + 1), b = picture.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    return sum / (3.0 * picture.width() * picture.height());
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(20);
    }
    return true;
}

class NoFeedback : public VORuderoDelegate {
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}
};

// The tile shows the fixture's last picture (12 in all), not its first.
void expectLastPicture(OpenDisplay& tile, const char* shot) {
    QTest::qWait(100);
    const QImage shown = tiletest::grab(tile);
    const QImage last = referencePicture(fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = referencePicture(fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, meanDifference(shown, first));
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
    cfg.streamPath = fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::RmFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    NoFeedback delegate;
    auto player = VORudero::create(PLAYER_RM);
    ASSERT_NE(player->parser(), nullptr);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    player->start(endpoint(fake));

    ASSERT_TRUE(waitFor([&] {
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
    cfg.streamPath = fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::RmFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    NoFeedback delegate;
    auto player = VORudero::create(PLAYER_RM);
    player->setOpenDisplay(tile);
    player->setDelegate(&delegate);
    VideoFileInfo file{};
    file.Channel = 1;
    file.nFileSize = 1 << 20;
    file.StartTime = TimeInfo{2013, 5, 7, 10, 20, 30, 0};
    file.EndTime = TimeInfo{2013, 5, 7, 10, 25, 0, 0};
    player->playFile(endpoint(fake), file);

    ASSERT_TRUE(waitFor([&] { return tile->pictureCount() >= 12; }));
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
