#pragma once
// The whole program in-process for the end-to-end suites: a device list pointing
// at a fake device, the window as main() starts it, "Connect" on the outline, and
// a tile that shows a picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "AppTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/DeviceManagerViewController.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/ExitHook.h"
#include "tests/fakes/DvripFake.h"

namespace guitest {

// Pixels that show a picture: neither the black of an empty tile nor one colour.
inline bool isPicture(const QImage& img) {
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

inline bool showsPicture(OpenDisplay* tile) {
    return isPicture(tile->grabFramebuffer().convertToFormat(QImage::Format_RGB32));
}

// The DVRIP device the program's tests play: the CIF fixture looped at 25
// pictures a second on two channels, for admin with "pw"; `more` changes the
// rest of its configuration.
inline std::unique_ptr<fakes::DvripFake> loopingDvripDevice(const std::function<void(fakes::DvripFakeConfig&)>& more = {}) {
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = "pw";
    fakes::DvripFakeConfig cfg;
    cfg.streamPath = VOR_FIXTURE_DIR "/h264-cif.h264";
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    cfg.channels = 2;
    if (more) more(cfg);
    return std::make_unique<fakes::DvripFake>(o, cfg);
}

// The edition's device list with one device, "Fake" on 127.0.0.1:port (or on
// `address`) as admin/pw, with its cameras "One" and "Two" (or "One" alone),
// written by plistlib as a user's file would be.
inline void writeOneDeviceList(uint16_t port, int cameras = 2, const QString& address = "127.0.0.1") {
    const QString file = FilePathManager::deviceFilePath();
    QDir().mkpath(QFileInfo(file).absolutePath());
    apptest::python("cams = [{'kCamName': 'One', 'kCamNumber': 0}, {'kCamName': 'Two', 'kCamNumber': 1}][:int(sys.argv[3])]\n"
                    "plistlib.dump({'kDeviceDvr': [{'kName': 'Fake', 'kAddress': sys.argv[4], 'kPort': int(sys.argv[2]),"
                    " 'kUserName': 'admin', 'kPassword': 'pw', 'kMaxChannelNumber': len(cams), 'kStreamType': 0,"
                    " 'kDeviceCam': cams}]}, open(sys.argv[1], 'wb'))\n",
                    {file, QString::number(port), QString::number(cameras), address});
}

// The program as main() starts it, with exits caught; on leaving, the window
// closes and the exit tasks run as at a real quit.
class ProgramRun {
public:
    ProgramRun() {
        host::setExitHandler([](int) {});
        registerLivePages();
        _delegate = std::make_unique<QVSAppDelegate>();
        _delegate->applicationDidFinishLaunching();
    }
    ~ProgramRun() {
        if (QMainWindow* w = window()) w->close();
        _delegate.reset();
        host::setExitHandler(nullptr);
        host::runExitTasks();
    }
    QMainWindow* window() const { return _delegate->windowController(); }
    LiveViewController* live() const { return window() ? window()->findChild<LiveViewController*>() : nullptr; }

private:
    std::unique_ptr<QVSAppDelegate> _delegate;
};

// Selects the outline's first device and presses its "Connect" button; false
// when there is no such button.
inline bool connectFirstDevice(LiveViewController* live) {
    DeviceManagerViewController* outline = live->deviceViewController();
    outline->selectRow(0);
    for (QPushButton* b : outline->findChildren<QPushButton*>())
        if (b->toolTip() == "Connect") {
            QTest::mouseClick(b, Qt::LeftButton);
            return true;
        }
    return false;
}

}  // namespace guitest
