// The program end to end, one row per edition that plays live video: the
// edition's window with a device list that points at the fake device of its
// protocol on loopback; "Connect" shows the device's video in both tiles of its
// channels, read back in pixels, one session per channel, with a screenshot.
// Beside the table, the DVRIP edition's loss and restart: when the device goes
// away the caption says so, and once it is back the restart rule brings the
// video back.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/HzZlFake.h"
#include "tests/fakes/KestFake.h"
#include "tests/fakes/OwspFake.h"
#include "tests/kit/Held.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/ScopedLimits.h"

namespace {

using namespace std::chrono_literals;

const std::string kCif = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";

// A fake's configuration looping the fixture at 25 pictures a second on two
// channels, for admin with "pw".
template <class Config>
Config looping() {
    Config c;
    c.user = "admin";
    c.password = "pw";
    c.streamPath = kCif;
    c.framesPerSecond = 25;
    c.loop = true;
    c.channels = 2;
    return c;
}

struct Connected {
    QMainWindow* window = nullptr;
    OpenDisplay* tile0 = nullptr;
    OpenDisplay* tile1 = nullptr;
};

// In the running program: "Connect" on the listed device, and both channels'
// tiles show a picture (a screenshot "<shot>-failed" when they never do).
void connectAndSee(guitest::ProgramRun& program, const QString& shot, Connected* out) {
    QMainWindow* window = program.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->objectName(), "QVP2PWindow");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* live = window->findChild<LiveViewController*>();
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(guitest::connectFirstDevice(live));

    OpenDisplay* tile0 = live->displayManager()->displayAtChannel(0);
    OpenDisplay* tile1 = live->displayManager()->displayAtChannel(1);
    const bool shown = QTest::qWaitFor([&] { return guitest::showsPicture(tile0) && guitest::showsPicture(tile1); }, 10000 * kit::kSlow);
    if (!shown) guitest::saveScreenshot(guitest::screenGrab(window), shot + "-failed");
    ASSERT_TRUE(shown) << tile0->title().value_or("(no title)") << " / " << tile1->title().value_or("(no title)");
    EXPECT_EQ(tile0->deviceName(), std::optional<std::string>("127.0.0.1/CH1"));
    EXPECT_EQ(tile1->deviceName(), std::optional<std::string>("127.0.0.1/CH2"));
    *out = {window, tile0, tile1};
}

// An edition's device, with the row's check that each channel had its session.
struct Device {
    std::unique_ptr<kit::Held> held = std::make_unique<kit::Held>();
    uint16_t port = 0;
    std::function<void()> oneSessionPerChannel;
};

struct Row {
    const char* edition;
    int playerType;
    std::function<Device()> device;
    const char* screenshot;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.edition; }

class Editions : public ::testing::TestWithParam<Row> {};

TEST_P(Editions, ConnectShowsTheDevicesVideo) {
    const Row& row = GetParam();
    Device device = row.device();
    apptest::TempHome home(row.edition);
    ASSERT_EQ(ConfigParamTool::playerType(), row.playerType);
    guitest::writeOneDeviceList(device.port);
    {
        guitest::ProgramRun program;
        Connected c;
        ASSERT_NO_FATAL_FAILURE(connectAndSee(program, row.screenshot, &c));
        // Playing: the next status poll takes the "Connect to server..." captions away.
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.tile0->title() == std::nullopt && c.tile1->title() == std::nullopt; }, kit::kWaitLimitMs));
        EXPECT_TRUE(guitest::showsPicture(c.tile0) && guitest::showsPicture(c.tile1));
        device.oneSessionPerChannel();
        QTest::qWait(300);  // the tiles redraw without the captions
        guitest::saveScreenshot(guitest::screenGrab(c.window), row.screenshot);
    }
}

Device owsp() {
    Device d;
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = "pw";
    fakes::OwspFakeConfig cfg;
    cfg.streamPath = kCif;
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.deviceChannels = 4;
    auto& fake = d.held->make<fakes::OwspFake>(o, cfg);
    d.port = fake.port();
    // Each session logs in for its own channel.
    d.oneSessionPerChannel = [&fake] {
        EXPECT_EQ(fake.logins(), 2);
        std::vector<int> channels;
        for (const fakes::OwspRequest& r : fake.requests(41)) channels.push_back(r.packet.at(73));
        std::sort(channels.begin(), channels.end());
        EXPECT_EQ(channels, (std::vector<int>{0, 1}));
    };
    return d;
}

Device hzzl() {
    Device d;
    auto& fake = d.held->make<fakes::HzZlFake>(fakes::FakeOptions{}, looping<fakes::HzZlFakeConfig>());
    d.port = fake.port();
    d.oneSessionPerChannel = [&fake] {
        EXPECT_EQ(fake.requests(0xD2).size(), 2u);
        const auto binds = fake.requests(0xF1);
        ASSERT_EQ(binds.size(), 2u);
        EXPECT_NE(binds[0].header[13], binds[1].header[13]);  // channels 1 and 2
    };
    return d;
}

// Media on the list's port, commands on the command port setting.
Device kest() {
    Device d;
    auto& fake = d.held->make<fakes::KestFake>(fakes::FakeOptions{}, looping<fakes::KestFakeConfig>());
    d.held->make<kit::ScopedSetting>(vor::kKestCommandPort, std::to_string(fake.commandPort()));
    d.port = fake.port();
    d.oneSessionPerChannel = [&fake] {
        EXPECT_EQ(fake.requests(0x18).size(), 2u);
        const auto starts = fake.requests(0x05);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_NE(starts[0].bytes[4], starts[1].bytes[4]);  // channels 0 and 1
    };
    return d;
}

// The test names begin with "Program": each reads the screen, so they run one at a time.
INSTANTIATE_TEST_SUITE_P(ProgramLive, Editions,
                         ::testing::Values(Row{"ZavikPro", 0, owsp, "owsp-live-two-channels"},
                                           Row{"Pellor", 8, hzzl, "pellor-live-hzzl"},
                                           Row{"KEST", 13, kest, "kest-live"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.edition); });

std::unique_ptr<fakes::DvripFake> dvripDevice(uint16_t port) {
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = "pw";
    o.port = port;
    fakes::DvripFakeConfig cfg;
    cfg.streamPath = kCif;
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.channels = 2;
    return std::make_unique<fakes::DvripFake>(o, cfg);
}

TEST(ProgramLive, ConnectShowsVideoAndTheRestartRuleBringsItBack) {
    auto fake = dvripDevice(0);
    const uint16_t port = fake->port();

    apptest::TempHome home("vZavikSuper");
    guitest::writeOneDeviceList(port);
    {
        guitest::ProgramRun program;
        Connected c;
        ASSERT_NO_FATAL_FAILURE(connectAndSee(program, "live-two-channels", &c));
        EXPECT_EQ(fake->logins(), 2);
        guitest::saveScreenshot(guitest::screenGrab(c.window), "live-two-channels");

        // The device goes away: the caption says so.
        fake.reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.tile0->title() == std::optional<std::string>("Network error"); }, kit::kWaitLimitMs));
        guitest::saveScreenshot(guitest::screenGrab(c.window), "live-network-error");
        // It comes back on the same port; the 21st failing poll restarts the players.
        fake = dvripDevice(port);
        kit::Lateness lateness;
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->logins() >= 2 && guitest::showsPicture(c.tile0); }, 15000 * kit::kSlow));
        EXPECT_LT(std::chrono::steady_clock::now() - back, lateness.stretch(15s)) << lateness.told();
        // Playing again: the next status poll takes the caption away.
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.tile0->title() == std::nullopt; }, kit::kWaitLimitMs));
        guitest::saveScreenshot(guitest::screenGrab(c.window), "live-back");
    }
}

}  // namespace
