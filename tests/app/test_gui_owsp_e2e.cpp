// The program end to end with the OWSP protocol: the ZavikPro window (player type
// 0) with a device list that points at the fake OWSP device on loopback.
// "Connect" shows the device's live video in the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <QTest>

#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "tests/fakes/OwspFake.h"

namespace {

TEST(ProgramLiveOwsp, ZavikProShowsOwspVideo) {
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = "pw";
    fakes::OwspFakeConfig cfg;
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.deviceChannels = 4;
    fakes::OwspFake fake(o, cfg);

    apptest::TempHome home("ZavikPro");
    ASSERT_EQ(ConfigParamTool::playerType(), 0);
    guitest::writeOneDeviceList(fake.port());
    {
        guitest::ProgramRun program;
        QMainWindow* window = program.window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->objectName(), "QVP2PWindow");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* live = window->findChild<LiveViewController*>();
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(guitest::connectFirstDevice(live));

        OpenDisplay* tile0 = live->displayManager()->displayAtChannel(0);
        OpenDisplay* tile1 = live->displayManager()->displayAtChannel(1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return guitest::showsPicture(tile0) && guitest::showsPicture(tile1); }, 10000));
        EXPECT_EQ(tile0->deviceName(), std::optional<std::string>("127.0.0.1/CH1"));
        EXPECT_EQ(tile1->deviceName(), std::optional<std::string>("127.0.0.1/CH2"));
        // One session per channel, each logging in for its own channel.
        EXPECT_EQ(fake.logins(), 2);
        std::vector<int> channels;
        for (const fakes::OwspRequest& r : fake.requests(41)) channels.push_back(r.packet.at(73));
        std::sort(channels.begin(), channels.end());
        EXPECT_EQ(channels, (std::vector<int>{0, 1}));
        // Playing: no caption over the picture.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::nullopt && tile1->title() == std::nullopt; }, 2000));
        QTest::qWait(300);  // the tiles redraw without it
        guitest::saveScreenshot(guitest::screenGrab(window), "owsp-live-two-channels");
    }
}

}  // namespace
