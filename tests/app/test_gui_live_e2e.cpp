// The program end to end: the vZavikSuper window with a device list that points
// at the fake DVRIP device on loopback. "Connect" shows live video in the grid;
// when the device goes away the caption says so, and once it is back the restart
// rule brings the video back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/DeviceManagerViewController.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/ExitHook.h"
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

// Pixels of a tile that show a picture: neither the black of an empty tile nor one colour.
bool showsPicture(OpenDisplay* tile) {
    const QImage img = tile->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    if (img.isNull()) return false;
    int bright = 0, dark = 0;
    for (int y = 2; y < img.height() - 2; y += 7)
        for (int x = 2; x < img.width() - 2; x += 7) {
            const int v = qGray(img.pixel(x, y));
            bright += v > 160;
            dark += v < 60;
        }
    return bright > 20 && dark > 20;
}

TEST(ProgramLive, ConnectShowsVideoAndTheRestartRuleBringsItBack) {
    auto fake = device(0);
    const uint16_t port = fake->port();

    apptest::TempHome home("vZavikSuper");
    const QString file = FilePathManager::deviceFilePath();
    QDir().mkpath(QFileInfo(file).absolutePath());
    apptest::python("plistlib.dump({'kDeviceDvr': [{'kName': 'Fake', 'kAddress': '127.0.0.1', 'kPort': int(sys.argv[2]),"
                    " 'kUserName': 'admin', 'kPassword': 'pw', 'kMaxChannelNumber': 2, 'kStreamType': 0,"
                    " 'kDeviceCam': [{'kCamName': 'One', 'kCamNumber': 0}, {'kCamName': 'Two', 'kCamNumber': 1}]}]},"
                    " open(sys.argv[1], 'wb'))\n",
                    {file, QString::number(port)});
    host::setExitHandler([](int) {});
    registerLivePages();
    {
        QVSAppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        QMainWindow* window = delegate.windowController();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* live = window->findChild<LiveViewController*>();
        ASSERT_NE(live, nullptr);
        DeviceManagerViewController* outline = live->deviceViewController();
        outline->selectRow(0);
        QPushButton* connect = nullptr;
        for (QPushButton* b : outline->findChildren<QPushButton*>())
            if (b->toolTip() == "Connect") connect = b;
        ASSERT_NE(connect, nullptr);
        QTest::mouseClick(connect, Qt::LeftButton);

        OpenDisplay* tile0 = live->displayManager()->displayAtChannel(0);
        OpenDisplay* tile1 = live->displayManager()->displayAtChannel(1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return showsPicture(tile0) && showsPicture(tile1); }, 10000));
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->logins() >= 2 && showsPicture(tile0); }, 15000));
        EXPECT_LT(std::chrono::steady_clock::now(), restartedBy);
        // Playing again: the next status poll takes the caption away.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::nullopt; }, 2000));
        guitest::saveScreenshot(guitest::screenGrab(window), "live-back");
        window->close();
    }
    host::setExitHandler(nullptr);
    host::runExitTasks();
}

}  // namespace
