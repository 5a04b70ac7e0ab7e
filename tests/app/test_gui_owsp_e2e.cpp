// The program end to end with the OWSP protocol: the ZavikPro window (player type
// 0) with a device list that points at the fake OWSP device on loopback.
// "Connect" shows the device's live video in the grid.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/ConfigParamTool.h"
#include "app/DeviceManagerViewController.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/ExitHook.h"
#include "tests/fakes/OwspFake.h"

namespace {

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
    const QString file = FilePathManager::deviceFilePath();
    QDir().mkpath(QFileInfo(file).absolutePath());
    apptest::python("plistlib.dump({'kDeviceDvr': [{'kName': 'Fake', 'kAddress': '127.0.0.1', 'kPort': int(sys.argv[2]),"
                    " 'kUserName': 'admin', 'kPassword': 'pw', 'kMaxChannelNumber': 2, 'kStreamType': 0,"
                    " 'kDeviceCam': [{'kCamName': 'One', 'kCamNumber': 0}, {'kCamName': 'Two', 'kCamNumber': 1}]}]},"
                    " open(sys.argv[1], 'wb'))\n",
                    {file, QString::number(fake.port())});
    host::setExitHandler([](int) {});
    registerLivePages();
    {
        QVSAppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        QMainWindow* window = delegate.windowController();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->objectName(), "QVP2PWindow");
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
        window->close();
    }
    host::setExitHandler(nullptr);
    host::runExitTasks();
}

}  // namespace
