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

#include "TileTestSupport.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/ZsxwFake.h"

namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) { return std::string(VOR_FIXTURE_DIR) + "/" + name; }

// The fixture's picture n as RGB, decoded and converted by the ffmpeg command line.
QImage referencePicture(const std::string& path, int n, int width, int height) {
    const std::string out = "/tmp/vor-zsxw-ref-" + std::to_string(::getpid()) + ".rgb";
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

TEST(PlayerZsxw, FakeDeviceToTilePixels) {
    // Each picture of the fixture in its own program-stream pack, as a device sends it.
    fakes::ZsxwFakeConfig cfg;
    cfg.password = "2468";
    cfg.streamPath = fixture("h264-cif.h264");
    cfg.framesPerSecond = 25;
    fakes::ZsxwFake fake(fakes::FakeOptions{}, cfg);
    std::shared_ptr<OpenDisplay> tile = tiletest::shownTile(354, 290);
    ASSERT_TRUE(tile->isValid());
    NoFeedback delegate;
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

    ASSERT_TRUE(waitFor([&] {
        player->refreshStatus();
        return tile->pictureCount() >= 12;
    }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    EXPECT_EQ(fake.mediaRequests().size(), 1u);

    QTest::qWait(100);
    const QImage shown = tiletest::grab(*tile);
    const QImage last = referencePicture(fixture("h264-cif.h264"), 11, 352, 288);
    const QImage first = referencePicture(fixture("h264-cif.h264"), 0, 352, 288);
    const double toLast = meanDifference(shown, last);
    EXPECT_LT(toLast, 3.0);
    EXPECT_LT(toLast * 3, meanDifference(shown, first));
    shown.save(QString::fromStdString(std::string(::testing::TempDir()) + "player-zsxw.png"));

    player->stop();
    EXPECT_TRUE(tile->isCleared());
}

}  // namespace
