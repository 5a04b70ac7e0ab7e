// The program end to end as "KEST" (player type 13): a device list pointing at
// the fake Kest device on loopback (media on the list's port, commands on the
// command port setting); "Connect" shows the device's video in both tiles of its
// channels, read back in pixels, with a screenshot.
#include <gtest/gtest.h>

#include <QDir>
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
#include "VORudero/AllStreamParser/ProtocolSettings.h"
#include "tests/fakes/KestFake.h"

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
        const bool shown = QTest::qWaitFor([&] { return showsPicture(tile0) && showsPicture(tile1); }, 10000);
        if (!shown) guitest::saveScreenshot(guitest::screenGrab(window), "kest-live-failed");
        ASSERT_TRUE(shown) << tile0->title().value_or("(no title)") << " / " << tile1->title().value_or("(no title)");
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile0->title() == std::nullopt && tile1->title() == std::nullopt; }, 3000));
        EXPECT_TRUE(showsPicture(tile0) && showsPicture(tile1));
        EXPECT_EQ(fake.requests(0x18).size(), 2u);  // one session per channel
        const auto starts = fake.requests(0x05);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_NE(starts[0].bytes[4], starts[1].bytes[4]);  // channels 0 and 1
        QTest::qWait(300);  // the captions' repaint reaches the screen
        guitest::saveScreenshot(guitest::screenGrab(window), "kest-live");
        window->close();
    }
    host::setExitHandler(nullptr);
    host::runExitTasks();
    vor::SetProtocolSetting(vor::kKestCommandPort, savedPort);
}

}  // namespace
