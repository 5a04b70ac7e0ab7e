// The local recordings page end to end: a recording made by the project's own
// MP4 writer from the CIF fixture is found by device, channel and day, and
// plays in the page's movie view (pixels checked against ffmpeg's decode of the
// same file; a screenshot is saved). A file deleted meanwhile is reported.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "VORudero/recording/MP4Maker.h"
#include "VORudero/OpenDisplay.h"
#include "app/FilePathManager.h"
#include "app/LocalRecordViewController.h"
#include "app/NewDeviceManager.h"
#include "app/QVMovieView.h"
#include "app/RecSearchViewController.h"
#include "host/AlertPresenter.h"
#include "tests/player/Mp4TestSupport.h"

namespace {

struct RecordedAlerts : host::AlertPresenter {
    void present(host::Alert a) override { alerts.push_back(std::move(a)); }
    std::vector<host::Alert> alerts;
};

// Records the fixture as local recording names it, under <record>/<address>/<channel + 1>.
QString record(const QString& address, int channel, const QDate& day, const char* time) {
    const QString folder = FilePathManager::videoFolderPath() + QString("/%1/%2").arg(address).arg(channel + 1);
    QDir().mkpath(folder);
    const QString path = folder + QString("/%1-%2-%3.mp4").arg(channel + 1, 2, 10, QChar('0')).arg(day.toString("yyyyMMdd"), time);
    MP4Maker maker;
    EXPECT_TRUE(maker.startEx(path.toStdString()));
    maker.initMP4Ex(25, 352, 288);
    for (mp4test::Bytes& unit : mp4test::accessUnits("h264-cif.h264"))
        EXPECT_EQ(maker.addH264FrameEx(unit.data(), unit.size()), MP4Maker::AddResult::Written);
    EXPECT_EQ(maker.stopEx(), std::optional<std::string>(path.toStdString()));
    return path;
}

class LocalRecordings : public ::testing::Test {
protected:
    void SetUp() override {
        host::setAlertPresenter(alerts);
        auto gate = std::make_shared<RMPDeviceItem>();
        gate->name = "Gate";
        gate->address = "10.0.0.5";
        gate->port = 34567;
        gate->numChannel = 2;
        NewDeviceManager& devices = NewDeviceManager::shareMananger();
        devices.addDevice(gate);
        QList<DeviceNode> tree = devices.deviceTreeNode();
        tree[0].channels[0]->channelName = QString();
        tree[0].channels[1]->channelName = QString("Porch");
        devices.setDeviceTreeNode(tree);
    }
    void TearDown() override { host::setAlertPresenter(nullptr); }
    apptest::TempHome home;
    std::shared_ptr<RecordedAlerts> alerts = std::make_shared<RecordedAlerts>();
};

TEST_F(LocalRecordings, FindsAndPlaysARecording) {
    const QDate today = QDate::currentDate();
    const QString path = record("10.0.0.5", 0, today, "102030");
    record("10.0.0.5", 1, today.addDays(-1), "090000");  // another day

    LocalRecordViewController page;
    page.resize(1000, 600);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    RecSearchViewController* form = page.fileViewController();
    EXPECT_GE(form->width(), LocalRecordViewController::kFilePaneWidth);
    ASSERT_EQ(form->devicePopUpButton()->count(), 1);
    EXPECT_EQ(form->devicePopUpButton()->itemText(0), "Gate");
    ASSERT_EQ(form->channelPopUpButton()->count(), 3);
    EXPECT_EQ(form->channelPopUpButton()->itemText(0), "All");
    EXPECT_EQ(form->channelPopUpButton()->itemText(1), "Channel 1");
    EXPECT_EQ(form->channelPopUpButton()->itemText(2), "Porch");
    EXPECT_EQ(form->model()->rowCount(), 0);  // nothing searched yet

    QTest::mouseClick(form->searchButton(), Qt::LeftButton);
    ASSERT_EQ(form->model()->rowCount(), 1);
    EXPECT_EQ(form->model()->objectValue("name", 0), QFileInfo(path).fileName());
    EXPECT_EQ(form->model()->objectValue("time", 0), "10:20:30");
    // In the fixed pane the headers and the file's name, time and size read whole.
    guitest::expectColumnsShowTheirTextsWhole(form->recResultTableView());
    // Changing the day searches at once.
    form->searchDatePicker()->setDate(today.addDays(-1));
    ASSERT_EQ(form->model()->rowCount(), 1);
    EXPECT_EQ(form->model()->objectValue("time", 0), "09:00:00");
    form->channelPopUpButton()->setCurrentIndex(1);
    form->onSearch();
    EXPECT_EQ(form->model()->rowCount(), 0);
    form->searchDatePicker()->setDate(today);
    ASSERT_EQ(form->model()->rowCount(), 1);

    // Double click: the movie plays in the view.
    form->recResultTableView()->selectRow(0);
    const QRect cell = form->recResultTableView()->visualRect(form->model()->index(0, 0));
    QTest::mouseClick(form->recResultTableView()->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(form->recResultTableView()->viewport(), Qt::LeftButton, {}, cell.center());
    QVMovieView* view = page.movieView();
    ASSERT_EVENTUALLY(view->movie() && view->movie()->finished())
        << (view->movie() ? view->movie()->picturesShown() : -1) << " alerts " << alerts->alerts.size()
        << (alerts->alerts.empty() ? "" : alerts->alerts[0].informativeText.toStdString());
    EXPECT_EQ(view->movie()->path(), path);
    EXPECT_EQ(view->movie()->picturesShown(), 12);
    EXPECT_TRUE(alerts->alerts.empty());

    // The last picture, as ffmpeg decodes it, in the tile.
    const QString reference = home.path() + "/last.png";
    const auto [status, out] = mp4test::run("ffmpeg -hide_banner -loglevel error -y -i '" + path.toStdString() +
                                            "' -vf \"select=eq(n\\,11)\" -frames:v 1 '" + reference.toStdString() + "'");
    ASSERT_EQ(status, 0) << out;
    const QImage expected = QImage(reference).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(expected.size(), QSize(352, 288));
    QImage shown;
    int matching = 0, samples = 0;
    ASSERT_EVENTUALLY((shown = view->display()->grabFramebuffer().convertToFormat(QImage::Format_RGB32),
                       [&] {
                           matching = samples = 0;
                           // Cell centres of a 12 x 12 grid: never on the edge of a
                           // colour bar, where scaling blends two colours.
                           for (int gy = 0; gy < 12; ++gy)
                               for (int gx = 0; gx < 12; ++gx) {
                                   const int ex = expected.width() * (2 * gx + 1) / 24, ey = expected.height() * (2 * gy + 1) / 24;
                                   const int sx = shown.width() * (2 * gx + 1) / 24, sy = shown.height() * (2 * gy + 1) / 24;
                                   ++samples;
                                   matching += guitest::near(guitest::at(shown, sx, sy), guitest::at(expected, ex, ey), 40);
                               }
                           return matching * 10 >= samples * 8;
                       }()));
    guitest::saveScreenshot(guitest::grab(&page), "local-recordings-playing");

    // Deleted since the search: the open error is presented, the view keeps its movie.
    QFile::remove(path);
    form->onPlayback();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_TRUE(alerts->alerts[0].messageText.contains(QFileInfo(path).fileName()));
    EXPECT_EQ(view->movie()->path(), path);
}

TEST_F(LocalRecordings, NotAMovieIsReported) {
    const QString folder = FilePathManager::videoFolderPath() + "/10.0.0.5/1";
    QDir().mkpath(folder);
    const QString bogus = folder + "/01-" + QDate::currentDate().toString("yyyyMMdd") + "-101010.mp4";
    QFile f(bogus);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a movie at all");
    f.close();
    LocalRecordViewController page;
    page.fileViewController()->onSearch();
    ASSERT_EQ(page.fileViewController()->model()->rowCount(), 1);
    page.fileViewController()->recResultTableView()->selectRow(0);
    page.fileViewController()->onPlayback();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(page.movieView()->movie(), nullptr);
}

}  // namespace
