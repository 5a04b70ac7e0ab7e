// The movie view's controls under X, in the local recordings page, on a clock
// the test moves by hand, with a file of B-frames: the elapsed time and the length, play and pause from the
// button and from Space (also with the slider focused), a click on the slider's
// groove and a drag of its handle seek there, and the tile shows the picture of
// that time (pixels against ffmpeg's decode); paused, the tile keeps its
// picture however far the clock runs. Screenshots of playing, paused and after
// a seek are saved.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QStyleOptionSlider>
#include <QTest>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "MovieTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/LocalRecordViewController.h"
#include "app/QVControls.h"
#include "app/QVMovieView.h"
#include "VORudero/AllStreamParser/StreamRecords.h"
#include "tests/gui/PlayerTestSupport.h"

namespace {

using namespace movietest;
using namespace std::chrono_literals;

// Mean difference per channel between the tile's inside and ffmpeg's picture n
// stretched over it as the tile stretches it.
double tileDifference(OpenDisplay* tile, const std::string& path, std::size_t n, int width, int height) {
    const QImage shown = tile->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    if (shown.width() < 3 || shown.height() < 3) return 255;
    const QImage picture = tiletest::referencePicture(path, int(n), width, height)
                               .scaled(shown.width() - 2, shown.height() - 2, Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation);
    return tiletest::meanDifference(shown, picture);
}

QPoint handleCentre(QSlider* slider) {
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    return slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider).center();
}

TEST(MovieView, PlaysPausesAndSeeksFromItsControls) {
    const std::string path = movieFile(movieCases()[2]);  // three B-frames in a pyramid
    const std::vector<Picture> expected = reference(path);
    ASSERT_EQ(expected.size(), std::size_t(kPictures));
    auto clock = std::make_shared<ManualClock>();
    apptest::TempHome home;
    LocalRecordViewController page;
    QVMovieView& view = *page.movieView();
    view.setClock(clock);
    page.resize(1000, 520);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(view.playButton()->isEnabled());
    EXPECT_FALSE(view.positionSlider()->isEnabled());

    // The page plays the record it is asked for.
    std::string name = path;
    VideoFileInfo record{};
    record.pFileName = name.data();
    record.nFileNameLength = std::uint32_t(name.size());
    page.startRecord(record);
    QVMovie* movie = view.movie();
    ASSERT_TRUE(movie);
    OpenDisplay* tile = view.display();
    QVSlider* slider = view.positionSlider();
    // What the user's moves of the slider asked for (the view's own updates are silent).
    int sought = -1;
    QObject::connect(slider, &QSlider::valueChanged, [&](int v) { sought = v; });
    ASSERT_TRUE(clock->settle([&] { return movie->picturesShown() == 1; }));
    EXPECT_EVENTUALLY(view.durationLabel()->text() == "00:10");
    EXPECT_EQ(view.elapsedLabel()->text(), "00:00");
    EXPECT_EQ(view.playButton()->text(), "Pause");
    EXPECT_EQ(slider->maximum(), 10000);

    // A second of pictures, each at its time.
    for (std::int64_t i = 1; i <= 25; ++i) {
        clock->advance(40ms);
        ASSERT_TRUE(clock->settle([&] { return movie->picturesShown() == i + 1; }));
    }
    EXPECT_EVENTUALLY(view.elapsedLabel()->text() == "00:01");
    EXPECT_EVENTUALLY(slider->value() == 1000);
    EXPECT_EVENTUALLY(tileDifference(tile, path, 25, 176, 144) < 6);
    guitest::saveScreenshot(guitest::grab(&page), "local-recordings-movie-playing");

    // A click on the picture gives the view the keys; Space pauses, and the
    // picture stays however far the clock runs.
    QTest::mouseClick(tile->view(), Qt::LeftButton);
    EXPECT_EQ(page.focusWidget(), &view);
    ASSERT_TRUE(clock->settleAfter([&] { QTest::keyClick(&view, Qt::Key_Space); }));
    EXPECT_EQ(movie->status().state, QVMovie::State::Paused);
    EXPECT_EQ(view.playButton()->text(), "Play");
    const std::uint64_t handed = tile->pictureCount();
    const QImage held = tile->grabFramebuffer();
    clock->advance(5s);
    ASSERT_TRUE(clock->settle());
    QTest::qWait(0);
    EXPECT_EQ(movie->picturesShown(), 26);
    EXPECT_EQ(tile->pictureCount(), handed);
    EXPECT_EQ(tile->grabFramebuffer(), held);
    EXPECT_EQ(view.elapsedLabel()->text(), "00:01");
    guitest::saveScreenshot(guitest::grab(&page), "local-recordings-movie-paused");

    // A click on the groove seeks there: the picture of that time shows, held.
    std::size_t n = 0;
    ASSERT_TRUE(clock->settleAfter(
        [&] {
            QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, slider->height() / 2));
            n = pictureAt(expected, sought);
        },
        [&] { return movie->status().position == expected[n].time; }));
    EXPECT_NEAR(sought, 5000, 500);
    EXPECT_EQ(movie->picturesShown(), 27);
    EXPECT_EQ(movie->status().state, QVMovie::State::Paused);
    EXPECT_EVENTUALLY(view.elapsedLabel()->text() == movieTimeText(expected[n].time));
    EXPECT_EVENTUALLY(slider->value() == expected[n].time);
    EXPECT_EVENTUALLY(tileDifference(tile, path, n, 176, 144) < 6);
    guitest::saveScreenshot(guitest::grab(&page), "local-recordings-movie-after-seek");

    // Dragging the handle seeks as it goes; where it is let go is what shows.
    const QPoint from = handleCentre(slider);
    QTest::mousePress(slider, Qt::LeftButton, {}, from);
    QTest::mouseMove(slider, QPoint(from.x() - slider->width() / 8, from.y()));
    QTest::mouseMove(slider, QPoint(from.x() - slider->width() / 4, from.y()));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(from.x() - slider->width() / 4, from.y()));
    EXPECT_NEAR(sought, 2500, 500);
    n = pictureAt(expected, sought);
    ASSERT_TRUE(clock->settle([&] { return movie->status().position == expected[n].time; }));
    EXPECT_EVENTUALLY(tileDifference(tile, path, n, 176, 144) < 6);

    // The button plays on from there, one picture's time later.
    ASSERT_TRUE(clock->settleAfter([&] { QTest::mouseClick(view.playButton(), Qt::LeftButton); }));
    EXPECT_EQ(view.playButton()->text(), "Pause");
    const std::int64_t shown = movie->picturesShown();
    clock->advance(std::chrono::milliseconds(expected[n + 1].time - expected[n].time));
    ASSERT_TRUE(clock->settle([&] { return movie->picturesShown() == shown + 1; }));
    EXPECT_EQ(movie->status().position, expected[n + 1].time);
    // Space also with the slider focused (the slider has no use for it).
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Space);
    EXPECT_EQ(movie->status().state, QVMovie::State::Paused);
    QTest::keyClick(slider, Qt::Key_Space);
    EXPECT_EQ(movie->status().state, QVMovie::State::Playing);

    // To the end: the last picture stays, the button offers to play again.
    slider->setValue(expected.back().time);
    ASSERT_TRUE(clock->settle([&] { return movie->status().position == expected.back().time; }));
    clock->advance(40ms);
    ASSERT_TRUE(clock->settle([&] { return movie->finished(); }));
    EXPECT_EVENTUALLY(view.playButton()->text() == "Play");
    EXPECT_EVENTUALLY(view.elapsedLabel()->text() == "00:10");
    EXPECT_EVENTUALLY(tileDifference(tile, path, expected.size() - 1, 176, 144) < 6);
    // Play from the end starts again from the first picture.
    ASSERT_TRUE(clock->settleAfter([&] { QTest::mouseClick(view.playButton(), Qt::LeftButton); },
                                   [&] { return movie->status().position == 0 && !movie->finished(); }));
    EXPECT_EVENTUALLY(view.elapsedLabel()->text() == "00:00");
}

TEST(MovieView, TimesAsTheControlsShowThem) {
    EXPECT_EQ(movieTimeText(0), "00:00");
    EXPECT_EQ(movieTimeText(9999), "00:09");
    EXPECT_EQ(movieTimeText(65000), "01:05");
    EXPECT_EQ(movieTimeText(3599999), "59:59");
    EXPECT_EQ(movieTimeText(3723000), "1:02:03");
}

}  // namespace
