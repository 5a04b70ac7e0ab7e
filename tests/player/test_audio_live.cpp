// Sound end to end: the vZavikSuper window with a device list pointing at the
// fake DVRIP device, whose media carry G.711 A-law audio beside the video. The
// selected tile's player plays it through the real audio output into SDL's disk
// driver at a sound card's pace; the file holds the device's tone, frame by
// frame. Selecting another tile silences it, selecting it again brings it back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include "AudioTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/DeviceManagerViewController.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/AudioQueue.h"
#include "host/ExitHook.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/ProgramTestSupport.h"
#include "tests/fakes/DvripFake.h"

namespace {

using namespace audiotest;

// The played tone as the index of each 320-sample frame of the device's
// one-second tone (25 frames), -1 for a frame that is no frame of it. Samples
// past the last whole frame are left out.
std::vector<int> toneFrames(const std::vector<int16_t>& played) {
    std::vector<std::vector<int16_t>> tone;
    for (const auto& f : alawTone(25)) tone.push_back(decodeAlaw(f));
    const std::vector<int16_t> sound = nonZero(played);
    std::vector<int> frames;
    for (size_t at = 0; at + 320 <= sound.size(); at += 320) {
        int k = -1;
        for (int i = 0; i < 25 && k < 0; ++i)
            if (std::equal(tone[i].begin(), tone[i].end(), sound.begin() + std::ptrdiff_t(at))) k = i;
        frames.push_back(k);
    }
    return frames;
}

void clickTile(LiveViewController& live, int index) {
    DisplayManager* grid = live.displayManager();
    const QPoint center = grid->displayAtChannel(index)->view()->geometry().center();
    QTest::mouseClick(grid->window()->windowHandle(), Qt::LeftButton, {}, grid->mapTo(grid->window(), center));
}

TEST(ProgramSound, TheSelectedTileIsHeardAndAnotherSelectionSilencesIt) {
    // 25 pictures a second and as many 40 ms audio frames: sound in real time.
    const auto fake = guitest::loopingDvripDevice([](fakes::DvripFakeConfig& cfg) { cfg.channels = 1; });
    DiskAudio disk("");  // the driver's own pace: one device buffer per its duration

    apptest::TempHome home("vZavikSuper");
    guitest::writeOneDeviceList(fake->port(), 1);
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
        ASSERT_EQ(live->displayManager()->currentSelected(), 0u);
        ASSERT_TRUE(guitest::connectFirstDevice(live));

        // Tile 0 is selected: its sound reaches the device file, frame after frame of the tone.
        ASSERT_TRUE(QTest::qWaitFor([&] { return toneFrames(disk.samples()).size() >= 30; }, 15000 * kit::kSlow))
            << "the device's audio never played";
        EXPECT_EQ(host::AudioQueue::openDevices(), 1);
        const std::vector<int> heard = toneFrames(disk.samples());
        size_t inOrder = 0;
        for (size_t i = 0; i < heard.size(); ++i) {
            EXPECT_GE(heard[i], 0) << "frame " << i << " of the sound is not the device's";
            // 440 Hz repeats every 1600 samples: frames five apart look the same.
            if (i > 0 && heard[i] % 5 == (heard[i - 1] + 1) % 5) ++inOrder;
        }
        // The frame list may drop a frame now and then; the rest follow each other.
        EXPECT_GE(inOrder, (heard.size() - 1) * 9 / 10) << ::testing::PrintToString(heard);

        // Another tile selected: the player is muted and its output plays silence.
        clickTile(*live, 1);
        ASSERT_EQ(live->displayManager()->currentSelected(), 1u);
        EXPECT_TRUE(live->playerAt(0)->isMuted());
        // What was queued plays out (a few 40 ms buffers) within the device's next second.
        const size_t mutedAt = disk.samples().size();
        ASSERT_TRUE(QTest::qWaitFor([&] { return disk.samples().size() >= mutedAt + 8000; }, 10000 * kit::kSlow));
        const size_t silencedAt = nonZero(disk.samples()).size();
        const size_t lengthAt = disk.samples().size();
        EXPECT_TRUE(QTest::qWaitFor([&] { return disk.samples().size() > lengthAt + 8000; }, 10000 * kit::kSlow))
            << "the output goes on, silent";
        EXPECT_EQ(nonZero(disk.samples()).size(), silencedAt) << "sound after another tile was selected";

        // Selected again: heard again.
        QTest::qWait(QApplication::doubleClickInterval());
        clickTile(*live, 0);
        ASSERT_EQ(live->displayManager()->currentSelected(), 0u);
        EXPECT_TRUE(QTest::qWaitFor([&] { return nonZero(disk.samples()).size() >= silencedAt + 10 * 320; }, kit::kWaitLimitMs));
        window->close();
    }
    host::setExitHandler(nullptr);
    host::runExitTasks();
    EXPECT_EQ(host::AudioQueue::openDevices(), 0);
}

}  // namespace
