// The program end to end: the vZavikSuper window's playback page against the
// fake DVRIP device on loopback. Search a day, see the device's file in the
// table, double-click it, and the selected tile shows its video; pause, resume
// and a seek from the slider reach the device in that order.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "ProgramTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/PlaybackViewController.h"
#include "app/QVControls.h"
#include "app/QVSAppDelegate.h"
#include "app/QVVodModel.h"
#include "app/QVVodViewController.h"
#include "host/ExitHook.h"
#include "tests/fakes/DvripFake.h"

namespace {

// The "Action" of each playback request (1420) the device received, in order.
std::vector<std::string> playbackActions(const fakes::DvripFake& fake) {
    std::vector<std::string> actions;
    static const QRegularExpression re("\"Action\"\\s*:\\s*\"(\\w+)\"");
    for (const fakes::DvripRequest& r : fake.requests(1420)) {
        const auto m = re.match(QString::fromStdString(r.body));
        actions.push_back(m.hasMatch() ? m.captured(1).toStdString() : "?");
    }
    return actions;
}

TEST(ProgramPlayback, SearchPlayPauseResumeAndSeekAgainstTheFakeDevice) {
    const auto device = guitest::loopingDvripDevice([](fakes::DvripFakeConfig& cfg) {
        cfg.startYear = 2013, cfg.startMonth = 5, cfg.startDay = 7, cfg.startHour = 8, cfg.startMinute = 0;
        cfg.fileEntries = {
            "{ \"BeginTime\" : \"2013-05-07 08:00:00\", \"DiskNo\" : 0, \"EndTime\" : \"2013-05-07 08:30:00\", "
            "\"FileLength\" : \"0x600\", \"FileName\" : \"/idea0/2013-05-07/002/08.00.00-08.30.00[R][@1][0].h264\", "
            "\"SerialNo\" : 0 }"};
    });
    fakes::DvripFake& fake = *device;

    apptest::TempHome home("vZavikSuper");
    guitest::writeOneDeviceList(fake.port());
    host::setExitHandler([](int) {});
    registerLivePages();
    registerPlaybackPages();
    {
        QVSAppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        QMainWindow* window = delegate.windowController();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QAction* item = window->findChild<QAction*>("playback");
        ASSERT_NE(item, nullptr);
        item->trigger();
        auto* page = window->findChild<PlaybackViewController*>();
        ASSERT_NE(page, nullptr);
        ASSERT_EVENTUALLY(page->isVisible());
        QVVodViewController* search = page->searchViewController();

        // Search the second channel on the day of the fixture.
        search->dayPicker()->setDate(QDate(2013, 5, 7));
        search->channelsPopUp()->setCurrentIndex(1);
        QTest::mouseClick(search->searchButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return search->results().size() == 1; }, 15000 * kit::kSlow));
        ASSERT_EQ(fake.requests(1440).size(), 1u);
        const std::string query = fake.requests(1440)[0].body;
        EXPECT_NE(query.find("2013-05-07 00:00:00"), std::string::npos) << query;
        EXPECT_NE(query.find("2013-05-07 23:59:59"), std::string::npos) << query;
        QTableView* table = search->resultTable();
        EXPECT_EQ(table->model()->index(0, 0).data().toString(), "08:00:00-08:30:00");
        EXPECT_EQ(table->model()->index(0, 1).data().toString(), "2");
        EXPECT_EQ(table->model()->index(0, 3).data().toString(), "1.50");
        // In the program's window the row reads whole, no column cut at the table's edge.
        guitest::expectColumnsShowTheirTextsWhole(table);
        const QRect firstRow = table->visualRect(table->model()->index(0, 0)).united(
            table->visualRect(table->model()->index(0, table->model()->columnCount() - 1)));
        EXPECT_EVENTUALLY(guitest::countNear(guitest::screenGrab(table->viewport()).copy(firstRow), guitest::kBlack, 60) > 0);
        guitest::saveScreenshot(guitest::screenGrab(window), "playback-search");

        // A double click plays it in the selected tile.
        const int selected = int(page->displayManager()->currentSelected());
        const QRect row = table->visualRect(table->model()->index(0, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
        OpenDisplay* tile = page->displayManager()->displayAtChannel(selected);
        ASSERT_TRUE(QTest::qWaitFor([&] { return guitest::showsPicture(tile); }, 10000 * kit::kSlow));
        EXPECT_EQ(page->endTimeLabel()->text(), "08:30:00");
        EXPECT_EQ(page->timeSlider()->minimum(), 28800);
        EXPECT_EQ(page->timeSlider()->maximum(), 30600);
        // And on the screen, as the user sees it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return guitest::isPicture(guitest::screenGrab(tile->view())); }, kit::kWaitLimitMs));
        guitest::saveScreenshot(guitest::screenGrab(window), "playback-playing");
        ASSERT_EQ(playbackActions(fake), std::vector<std::string>({"Start"}));

        // Pause, then play again.
        QTest::mouseClick(page->pauseButton(), Qt::LeftButton);
        ASSERT_TRUE(fake.waitRequests(1420, 2));
        QTest::mouseClick(page->playButton(), Qt::LeftButton);
        ASSERT_TRUE(fake.waitRequests(1420, 4));

        // A seek from the slider: a press on its groove and the release there.
        QVSlider* slider = page->timeSlider();
        const QPoint groove(slider->width() * 3 / 4, slider->height() / 2);
        QTest::mousePress(slider, Qt::LeftButton, {}, groove);
        EXPECT_TRUE(page->isUserSeeking());
        QTest::mouseRelease(slider, Qt::LeftButton, {}, groove);
        const int target = slider->value();
        EXPECT_FALSE(page->isUserSeeking());
        ASSERT_TRUE(fake.waitRequests(1420, 7));
        EXPECT_EQ(playbackActions(fake),
                  std::vector<std::string>({"Start", "Pause", "Fast", "Continue", "Pause", "Locate", "Continue"}));
        const std::string locate = fake.requests(1420)[5].body;
        const std::string at = "2013-05-07 " + vod::stringFromSecond(target).toStdString();
        EXPECT_NE(locate.find(at), std::string::npos) << at << " in " << locate;
        // Still playing afterwards.
        EXPECT_TRUE(QTest::qWaitFor([&] { return guitest::showsPicture(tile); }, kit::kWaitLimitMs));
        window->close();
    }
    host::setExitHandler(nullptr);
    host::runExitTasks();
}

}  // namespace
