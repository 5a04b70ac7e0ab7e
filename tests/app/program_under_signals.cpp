// The program as main() runs it ("vZavikSuper", its device list and home from
// the environment), driven from inside up to a recording: "Connect" on the
// listed device, the selected channel playing with its sound (SDL's audio is
// up), "Record", and the file holding pictures. Then it says "recording <path>"
// on its standard output and runs its event loop until something ends it; the
// test sends it signals. A step that does not happen ends it with status 3.
// With VOR_PROGRAM_EDITION set, the program runs under that name instead and is
// driven only until the listed device's first channel plays; then it says
// "playing". With VOR_PROGRAM_HELD_NAME set, the listed device is given by that
// name and the program's name server holds every question (kit::HeldNames):
// it is driven to "Connect" on the live page (or, with VOR_PROGRAM_HELD_STEP
// "search", to "Search" on the playback page) and says "looking up" once the
// name is asked for.
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "VORudero/AllStreamParser/StatusCodes.h"
#include "app/NotificationNames.h"
#include "app/PlaybackViewController.h"
#include "app/QVVodViewController.h"
#include "app/Program.h"
#include "host/AudioQueue.h"
#include "host/NotificationCenter.h"
#include "tests/app/ProgramTestSupport.h"
#include "tests/kit/HeldNames.h"

namespace {

[[noreturn]] void fail(const char* step) {
    std::printf("failed: %s\n", step);
    std::fflush(stdout);
    std::_Exit(3);
}

// "Connect" on the listed device, until its first channel plays (with its sound
// when asked).
void connectToPlaying(QVSAppDelegate& delegate, bool withSound) {
    QMainWindow* window = delegate.windowController();
    if (!window || !QTest::qWaitForWindowExposed(window)) fail("no window");
    auto* live = window->findChild<LiveViewController*>();
    if (!live || !guitest::connectFirstDevice(live)) fail("no Connect");
    const bool playing = QTest::qWaitFor([&] {
        const auto p = live->playerAt(0);
        return p && p->status() == Statue_PLAYING && (!withSound || host::AudioQueue::openDevices() > 0);
    }, 30000 * kit::kSlow);
    if (!playing) fail(withSound ? "channel 1 never played with its sound" : "channel 1 never played");
}

void driveToARecording(QVSAppDelegate& delegate) {
    connectToPlaying(delegate, true);
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kCaptureRecord));
    const QString folder = FilePathManager::videoFolderPath() + "/127.0.0.1/1";
    QString file;
    // The header is 36 bytes: beyond it, pictures.
    const bool writing = QTest::qWaitFor([&] {
        const QFileInfoList files = QDir(folder).entryInfoList({"*.mp4"}, QDir::Files);
        if (files.isEmpty() || files[0].size() <= 36) return false;
        file = files[0].filePath();
        return true;
    }, 30000 * kit::kSlow);
    if (!writing) fail("no recording");
    std::printf("recording %s\n", qPrintable(file));
    std::fflush(stdout);
}

void driveToPlaying(QVSAppDelegate& delegate) {
    connectToPlaying(delegate, false);
    std::printf("playing\n");
    std::fflush(stdout);
}

// Never let go: the program ends with the question held.
const kit::ScopedHeldLookup* heldLookup = nullptr;

void driveToALookup(QVSAppDelegate& delegate, const std::string& host, bool search) {
    QMainWindow* window = delegate.windowController();
    if (!window || !QTest::qWaitForWindowExposed(window)) fail("no window");
    if (search) {
        QAction* item = window->findChild<QAction*>("playback");
        if (!item) fail("no playback page");
        item->trigger();
        auto* page = window->findChild<PlaybackViewController*>();
        if (!page || !QTest::qWaitFor([&] { return page->isVisible(); }, 5000 * kit::kSlow)) fail("no playback page");
        QTest::mouseClick(page->searchViewController()->searchButton(), Qt::LeftButton);
    } else {
        auto* live = window->findChild<LiveViewController*>();
        if (!live || !guitest::connectFirstDevice(live)) fail("no Connect");
    }
    if (!(*heldLookup)->awaitAsked(host)) fail("the name was never looked up");
    std::printf("looking up\n");
    std::fflush(stdout);
}

}  // namespace

int main() {
    const char* edition = std::getenv("VOR_PROGRAM_EDITION");
    std::string name = edition ? edition : "vZavikSuper";
    char* argv[] = {name.data(), nullptr};
    if (const char* held = std::getenv("VOR_PROGRAM_HELD_NAME")) {
        heldLookup = new kit::ScopedHeldLookup;
        const std::string host = held;
        const char* step = std::getenv("VOR_PROGRAM_HELD_STEP");
        const bool search = step && std::string(step) == "search";
        return runProgram(1, argv, [host, search](QVSAppDelegate& d) { driveToALookup(d, host, search); });
    }
    return runProgram(1, argv, edition ? driveToPlaying : driveToARecording);
}
