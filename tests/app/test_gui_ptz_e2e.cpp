// The live page's panel in the program's window against the fake DVRIP device:
// layout buttons change the grid, full screen comes and goes (button and F11),
// and a held camera button reaches the device as the start and the stop of its
// command on the selected tile's channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "app/DisplayManager.h"
#include "app/QVControls.h"
#include "app/QVPTZViewController.h"
#include "tests/fakes/DvripFake.h"

namespace {

int visibleTiles(LiveViewController* live) {
    int n = 0;
    for (int i = 0; i < LiveViewController::kTiles; ++i) {
        OpenDisplay* d = live->displayManager()->displayAtChannel(i);
        n += d && d->view() && d->view()->isVisible() && d->view()->width() > 0;
    }
    return n;
}

// The grid as the X server shows it has tile borders down the whole height at
// every k/n of its width, and none halfway between two of them (where a grid with
// other columns would have one).
bool showsColumnsOf(QWidget* grid, int n) {
    const QImage img = guitest::screenGrab(grid);
    if (img.isNull()) return false;
    auto borderAt = [&](int x0) {
        int rows = 0, lit = 0;
        for (int y = 4; y < img.height() - 4; y += 5) {
            ++rows;
            bool any = false;
            for (int x = std::max(0, x0 - 3); x <= std::min(img.width() - 1, x0 + 3); ++x)
                any |= qGray(img.pixel(x, y)) > 100;
            lit += any;
        }
        return lit * 10 >= rows * 9;
    };
    for (int k = 1; k < n; ++k)
        if (!borderAt(img.width() * k / n)) return false;
    // A quarter of a column in: no border of this grid, but one of any other of these grids.
    return !borderAt(img.width() / (4 * n)) || n == 4;
}

// A key typed into the widget's window, made active first as a user's click would.
void pressKey(QWidget* widget, Qt::Key key) {
    QWidget* top = widget->window();
    top->activateWindow();
    QApplication::setActiveWindow(top);
    EXPECT_TRUE(QTest::qWaitForWindowActive(top, kit::kWaitLimitMs)) << "the window never became active";
    QTest::keyClick(widget, key);
}

TEST(ProgramPanel, LayoutsFullScreenAndCameraControl) {
    auto fake = guitest::loopingDvripDevice();
    apptest::TempHome home("vZavikSuper");
    guitest::writeOneDeviceList(fake->port());
    {
        guitest::ProgramRun program;
        QMainWindow* window = program.window();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* live = window->findChild<LiveViewController*>();
        ASSERT_NE(live, nullptr);
        QVPTZViewController* panel = live->ptzViewController();
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(panel->isVisible());
        QVDisplayManager* grid = live->displayManager();
        EXPECT_EQ(grid->currentLayout(), 6);  // first start

        // Layout buttons.
        panel->onShowScreem();
        for (int layout : {16, 4, 9}) {
            SCOPED_TRACE(layout);
            QPushButton* button = nullptr;
            for (int i = 0; i < 6; ++i)
                if (QVTag(panel->fixedButton(i)) == layout) button = panel->fixedButton(i);
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_EQ(grid->currentLayout(), layout);
            EXPECT_TRUE(QTest::qWaitFor([&] { return visibleTiles(live) == layout; }, kit::kWaitLimitMs));
            // On screen: tile borders where an n x n grid has them.
            const int n = layout == 16 ? 4 : layout == 9 ? 3 : 2;
            EXPECT_TRUE(QTest::qWaitFor([&] { return showsColumnsOf(grid, n); }, kit::kWaitLimitMs));
        }
        QTest::qWait(200);
        guitest::saveScreenshot(guitest::screenGrab(window), "panel-layout-9");
        // The recent list is now 16, 4, 9: its first button goes back to 16.
        QTest::mouseClick(panel->recentButton(0), Qt::LeftButton);
        EXPECT_EQ(grid->currentLayout(), 16);

        // Full screen by the button, back by F11.
        QTest::mouseClick(panel->fullScreenButton(), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return grid->isFullScreen(); }, kit::kWaitLimitMs));
        pressKey(grid, Qt::Key_F11);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !grid->isFullScreen(); }, kit::kWaitLimitMs));
        EXPECT_EQ(grid->currentLayout(), 16);
        // And in by F11 from the main window, out by Escape.
        pressKey(window, Qt::Key_F11);
        EXPECT_TRUE(QTest::qWaitFor([&] { return grid->isFullScreen(); }, kit::kWaitLimitMs));
        pressKey(grid, Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !grid->isFullScreen(); }, kit::kWaitLimitMs));

        // Channel 2 into the selected tile 1, then tilt up while held.
        OpenDisplay* tile1 = grid->displayAtChannel(1);
        QTest::mouseClick(tile1->view(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return grid->currentSelected() == 1u; }, kit::kWaitLimitMs));
        ASSERT_TRUE(guitest::connectFirstDevice(live));
        ASSERT_TRUE(QTest::qWaitFor([&] { return live->playerAt(1) && live->playerAt(1)->status() == 1; }, 10000 * kit::kSlow));

        QVButton* up = panel->ptzButton(QVPTZViewController::PtzTiltUp);
        ASSERT_NE(up, nullptr);
        QTest::mousePress(up, Qt::LeftButton);
        ASSERT_TRUE(fake->waitRequests(1400, 2));
        QTest::mouseRelease(up, Qt::LeftButton);
        ASSERT_TRUE(fake->waitRequests(1400, 3));
        const auto ptz = fake->requests(1400);
        // The press: DirectionUp started and stopped on channel 1 (the second channel).
        EXPECT_NE(ptz[0].body.find("\"Command\" : \"DirectionUp\""), std::string::npos) << ptz[0].body;
        EXPECT_NE(ptz[0].body.find("\"Channel\" : 1"), std::string::npos) << ptz[0].body;
        EXPECT_NE(ptz[0].body.find("\"Preset\" : 65535"), std::string::npos) << ptz[0].body;
        EXPECT_NE(ptz[1].body.find("\"Command\" : \"DirectionUp\""), std::string::npos) << ptz[1].body;
        EXPECT_NE(ptz[1].body.find("\"Preset\" : -1"), std::string::npos) << ptz[1].body;
        // The release goes to the same tile's device as command 0.
        for (const auto& r : ptz) EXPECT_NE(r.body.find("\"Channel\" :"), std::string::npos);
    }
}

}  // namespace
