// The program end to end with the fake DVRIP device: the live page's record action
// makes a valid MP4 of the selected channel in the record folder while the tile
// shows its REC mark, the snapshot action a JPEG with its alert, and closing the
// window in the middle of a recording still leaves a complete file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include "Mp4TestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "tests/app/AppTestSupport.h"
#include "app/DeviceManagerViewController.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "tests/app/GuiTestSupport.h"
#include "tests/app/ProgramTestSupport.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/AlertPresenter.h"
#include "host/ExitHook.h"
#include "host/NotificationCenter.h"
#include "tests/fakes/DvripFake.h"

namespace {

using namespace mp4test;

class Alerts : public host::AlertPresenter {
public:
    void present(host::Alert a) override {
        std::lock_guard<std::mutex> l(m);
        shown.push_back(std::move(a));
    }
    std::vector<host::Alert> all() {
        std::lock_guard<std::mutex> l(m);
        return shown;
    }
    std::mutex m;
    std::vector<host::Alert> shown;
};

// The panel's button when the window has one, else what it posts.
void press(QWidget* window, const char* caption, const char* notification) {
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->isVisible() && b->text() == caption) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification));
}

std::vector<QString> mp4Files(const QString& folder) {
    std::vector<QString> out;
    for (const QFileInfo& f : QDir(folder).entryInfoList({"*.mp4"}, QDir::Files, QDir::Name)) out.push_back(f.filePath());
    return out;
}

TEST(ProgramRecording, RecordAndSnapshotOfTheSelectedChannel) {
    const auto fake = guitest::loopingDvripDevice();
    apptest::TempHome home("vZavikSuper");
    guitest::writeOneDeviceList(fake->port());
    auto alerts = std::make_shared<Alerts>();
    host::setAlertPresenter(alerts);
    host::setExitHandler([](int) {});
    registerLivePages();
    const QString folder = FilePathManager::videoFolderPath() + "/127.0.0.1/2";
    {
        QVSAppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        QMainWindow* window = delegate.windowController();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* live = window->findChild<LiveViewController*>();
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(guitest::connectFirstDevice(live));
        OpenDisplay* tile1 = live->displayManager()->displayAtChannel(1);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            auto p = live->playerAt(1);
            return p && p->status() == Statue_PLAYING && !p->currentImage().isNull();
        }, 10000 * kit::kSlow));
        QWidget* view = tile1->view();
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, view->mapTo(window, view->rect().center()));
        ASSERT_EQ(live->displayManager()->currentSelected(), 1u);

        // Record two seconds of channel 2.
        press(window, "Record", "CaptureRecordNotification");
        EXPECT_TRUE(tile1->isRecording());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !mp4Files(folder).empty(); }, kit::kWaitLimitMs));
        // Two seconds of pictures (25 a second) recorded after the file began.
        const uint64_t shownAtStart = tile1->pictureCount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tile1->pictureCount() >= shownAtStart + 50; }, 20000 * kit::kSlow));
        guitest::saveScreenshot(guitest::screenGrab(window), "recording");
        press(window, "Record", "CaptureRecordNotification");
        EXPECT_FALSE(tile1->isRecording());
        // One file, or more where a busy machine made the frame list drop frames
        // meanwhile: each drop ends a file and the next begins at an IDR picture.
        const size_t firstRecording = mp4Files(folder).size();
        ASSERT_GE(firstRecording, 1u);
        int recordedFrames = 0;
        for (const QString& file : mp4Files(folder)) {
            const std::string recorded = file.toStdString();
            EXPECT_EQ(decodeMessages(recorded), "") << recorded;
            const std::string probed = probe(recorded);
            const size_t at = probed.find("nb_read_frames=");
            ASSERT_NE(at, std::string::npos) << probed;
            recordedFrames += std::atoi(probed.c_str() + at + 15);
        }
        EXPECT_GE(recordedFrames, 25);

        // A snapshot, announced with its file name.
        press(window, "Snapshot", "CaptureImageNotifiaction");
        ASSERT_EQ(alerts->all().size(), 1u);
        const QString image = FilePathManager::imageFolderPath() + "/" + alerts->all()[0].informativeText;
        EXPECT_EQ(alerts->all()[0].messageText, "Image save");
        const auto [status, ppm] = run("djpeg -pnm '" + image.toStdString() + "'");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ppm.rfind("P6\n352 288\n255\n", 0), 0u) << image.toStdString();

        // Recording again, then the window closes: the exit hook finishes the file.
        QTest::qWait(1100);  // a new second, a new file name
        press(window, "Record", "CaptureRecordNotification");
        ASSERT_TRUE(QTest::qWaitFor([&] { return mp4Files(folder).size() > firstRecording; }, kit::kWaitLimitMs));
        const uint64_t shownAtSecond = tile1->pictureCount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tile1->pictureCount() >= shownAtSecond + 25; }, 20000 * kit::kSlow));
        window->close();
        const std::vector<QString> files = mp4Files(folder);
        for (size_t i = firstRecording; i + 1 < files.size(); ++i)
            EXPECT_EQ(decodeMessages(files[i].toStdString()), "") << files[i].toStdString();
        const std::string cut = files.back().toStdString();
        EXPECT_EQ(decodeMessages(cut), "");
        EXPECT_NE(probe(cut).find("nb_read_frames="), std::string::npos);
        const Bytes f = readFile(cut);
        const auto moov = find(f, "moov");
        ASSERT_TRUE(moov);
        EXPECT_EQ(be32(f, 28), moov->offset - 28);  // the mdat box reaches the movie box
    }
    host::setAlertPresenter(nullptr);
    host::setExitHandler(nullptr);
    host::runExitTasks();
}

}  // namespace
