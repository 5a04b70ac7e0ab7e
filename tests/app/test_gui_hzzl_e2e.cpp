// The program end to end as "Pellor" (player type 8): a device list pointing at
// the fake HzZl device on loopback; "Connect" shows the device's video in both
// tiles of its channels, read back in pixels, with a screenshot.
#include <gtest/gtest.h>

#include <QTest>

#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "tests/fakes/HzZlFake.h"

namespace {

TEST(ProgramLiveHzZl, PellorShowsTheDevicesVideo) {
    fakes::FakeOptions o;
    fakes::HzZlFakeConfig cfg;
    cfg.user = "admin";
    cfg.password = "pw";
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.channels = 2;
    fakes::HzZlFake fake(o, cfg);

    apptest::TempHome home("Pellor");
    ASSERT_EQ(ConfigParamTool::playerType(), 8);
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
        if (!shown) guitest::saveScreenshot(guitest::screenGrab(window), "pellor-live-hzzl-failed");
        ASSERT_TRUE(shown) << tile0->title().value_or("(no title)") << " / " << tile1->title().value_or("(no title)");
        // Playing: the next status poll takes the "Connect to server..." captions away.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::nullopt && tile1->title() == std::nullopt; }, 3000));
        EXPECT_TRUE(guitest::showsPicture(tile0) && guitest::showsPicture(tile1));
        EXPECT_EQ(fake.requests(0xD2).size(), 2u);  // one session per channel
        const auto binds = fake.requests(0xF1);
        ASSERT_EQ(binds.size(), 2u);
        EXPECT_NE(binds[0].header[13], binds[1].header[13]);  // channels 1 and 2
        QTest::qWait(300);  // the captions' repaint reaches the screen
        guitest::saveScreenshot(guitest::screenGrab(window), "pellor-live-hzzl");
    }
}

}  // namespace
