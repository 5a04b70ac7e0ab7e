// The program end to end as "KEST" (player type 13): a device list pointing at
// the fake Kest device on loopback (media on the list's port, commands on the
// command port setting); "Connect" shows the device's video in both tiles of its
// channels, read back in pixels, with a screenshot.
#include <gtest/gtest.h>

#include <QTest>

#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/KestFake.h"

namespace {

TEST(ProgramLiveKest, KestShowsTheDevicesVideo) {
    fakes::FakeOptions o;
    fakes::KestFakeConfig cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.channels = 2;
    fakes::KestFake fake(o, cfg);
    const std::string savedPort = vor::ProtocolSetting(vor::kKestCommandPort);
    vor::SetProtocolSetting(vor::kKestCommandPort, std::to_string(fake.commandPort()));

    apptest::TempHome home("KEST");
    ASSERT_EQ(ConfigParamTool::playerType(), 13);
    guitest::writeOneDeviceList(fake.port());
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
        const bool shown = QTest::qWaitFor([&] { return guitest::showsPicture(tile0) && guitest::showsPicture(tile1); }, 10000);
        if (!shown) guitest::saveScreenshot(guitest::screenGrab(window), "kest-live-failed");
        ASSERT_TRUE(shown) << tile0->title().value_or("(no title)") << " / " << tile1->title().value_or("(no title)");
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::nullopt && tile1->title() == std::nullopt; }, 3000));
        EXPECT_TRUE(guitest::showsPicture(tile0) && guitest::showsPicture(tile1));
        EXPECT_EQ(fake.requests(0x18).size(), 2u);  // one session per channel
        const auto starts = fake.requests(0x05);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_NE(starts[0].bytes[4], starts[1].bytes[4]);  // channels 0 and 1
        QTest::qWait(300);  // the captions' repaint reaches the screen
        guitest::saveScreenshot(guitest::screenGrab(window), "kest-live");
    }
    vor::SetProtocolSetting(vor::kKestCommandPort, savedPort);
}

}  // namespace
