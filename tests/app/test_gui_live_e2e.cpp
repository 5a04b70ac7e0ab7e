// The program end to end: the vZavikSuper window with a device list that points
// at the fake DVRIP device on loopback. "Connect" shows live video in the grid;
// when the device goes away the caption says so, and once it is back the restart
// rule brings the video back.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeView>

#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "app/DisplayManager.h"
#include "tests/fakes/DvripFake.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<fakes::DvripFake> device(uint16_t port) {
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = "pw";
    o.port = port;
    fakes::DvripFakeConfig cfg;
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.channels = 2;
    return std::make_unique<fakes::DvripFake>(o, cfg);
}

TEST(ProgramLive, ConnectShowsVideoAndTheRestartRuleBringsItBack) {
    auto fake = device(0);
    const uint16_t port = fake->port();

    apptest::TempHome home("vZavikSuper");
    guitest::writeOneDeviceList(port);
    {
        guitest::ProgramRun program;
        QMainWindow* window = program.window();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* live = window->findChild<LiveViewController*>();
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(guitest::connectFirstDevice(live));

        OpenDisplay* tile0 = live->displayManager()->displayAtChannel(0);
        OpenDisplay* tile1 = live->displayManager()->displayAtChannel(1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return guitest::showsPicture(tile0) && guitest::showsPicture(tile1); }, 10000));
        EXPECT_EQ(tile0->deviceName(), std::optional<std::string>("127.0.0.1/CH1"));
        EXPECT_EQ(tile1->deviceName(), std::optional<std::string>("127.0.0.1/CH2"));
        EXPECT_EQ(fake->logins(), 2);
        guitest::saveScreenshot(guitest::screenGrab(window), "live-two-channels");

        // The device goes away: the caption says so.
        fake.reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::optional<std::string>("Network error"); }, 5000));
        guitest::saveScreenshot(guitest::screenGrab(window), "live-network-error");
        // It comes back on the same port; the 21st failing poll restarts the players.
        fake = device(port);
        const auto restartedBy = std::chrono::steady_clock::now() + 15s;
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->logins() >= 2 && guitest::showsPicture(tile0); }, 15000));
        EXPECT_LT(std::chrono::steady_clock::now(), restartedBy);
        // Playing again: the next status poll takes the caption away.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::nullopt; }, 2000));
        guitest::saveScreenshot(guitest::screenGrab(window), "live-back");
    }
}

}  // namespace
