// The movie behind the local recordings page's movie view, over one table of
// files (no B-frames; two B-frames; three in a pyramid; interlaced frames;
// field pictures), on a clock the test moves by hand: every picture is shown
// when its time comes and not before, to the last, and each is ffmpeg's
// picture of that time (MD5 of the bytes); a seek shows the picture of its
// time and playing goes on from it; a pause holds the picture however far the
// clock runs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "MovieTestSupport.h"

namespace {

using namespace movietest;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

class MovieFiles : public testing::TestWithParam<MovieCase> {
protected:
    void SetUp() override {
        path = movieFile(GetParam());
        static std::map<std::string, std::vector<Picture>> references;
        if (!references.count(path)) references[path] = reference(path);
        expected = references[path];
        ASSERT_EQ(expected.size(), std::size_t(kPictures));
        QString error;
        movie = QVMovie::open(QString::fromStdString(path), &error, clock);
        ASSERT_TRUE(movie) << error.toStdString();
        EXPECT_EQ(movie->duration(), 10000);
        movie->start(shown.output(), {});
        ASSERT_TRUE(clock->settle([&] { return shown.count() == 1; }));
        EXPECT_EQ(shown.last(), expected[0]);
    }

    // Moves the clock on to picture i's time: it is shown then.
    void playTo(std::size_t i) {
        const std::size_t before = shown.count();
        clock->advance(milliseconds(expected[i].time - shown.last().time));
        ASSERT_TRUE(clock->settle([&] { return shown.count() == before + 1; })) << "picture " << i;
        ASSERT_EQ(shown.last(), expected[i]);
    }

    std::string path;
    std::vector<Picture> expected;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Shown shown;
    std::unique_ptr<QVMovie> movie;
};

TEST_P(MovieFiles, EveryPictureShownAtItsTimeToTheLast) {
    for (std::size_t i = 1; i < expected.size(); ++i) {
        const std::int64_t gap = expected[i].time - expected[i - 1].time;
        ASSERT_GT(gap, 0);
        clock->advance(milliseconds(gap - 1));
        ASSERT_TRUE(clock->settle());
        ASSERT_EQ(shown.count(), i) << "picture " << i << " shown before its time";
        clock->advance(1ms);
        ASSERT_TRUE(clock->settle([&] { return shown.count() == i + 1; }))
            << "picture " << i << " not shown at its time";
    }
    EXPECT_EQ(shown.pictures(), expected);
    EXPECT_EQ(movie->status().shown, samples(path));
    // The last picture has its time on screen too; then the movie has ended.
    clock->advance(39ms);
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(movie->status().state, QVMovie::State::Playing);
    clock->advance(1ms);
    ASSERT_TRUE(clock->settle([&] { return movie->finished(); }));
    EXPECT_EQ(movie->status().position, movie->duration());
    EXPECT_EQ(shown.count(), expected.size());
}

TEST_P(MovieFiles, SeekShowsThePictureOfThatTimeAndPlaysOn) {
    const std::int64_t half = movie->duration() / 2;
    const struct {
        std::int64_t time;
        const char* what;
    } points[] = {{half, "half way"},
                  {half + 15, "between two pictures"},
                  // With B-frames the key frame after it comes first in the file.
                  {expected[49].time, "the picture before a key frame"},
                  {0, "the start"},
                  {half - 1000, "back a second"},
                  {movie->duration(), "the end"}};
    for (const auto& p : points) {
        const std::size_t n = pictureAt(expected, p.time);
        const std::size_t before = shown.count();
        ASSERT_TRUE(clock->settleAfter([&] { movie->seek(p.time); }, [&] { return shown.count() == before + 1; }))
            << p.what;
        EXPECT_EQ(shown.last(), expected[n]) << p.what;
        EXPECT_EQ(movie->status().position, expected[n].time) << p.what;
        if (n + 1 < expected.size()) playTo(n + 1);
    }
    EXPECT_EQ(pictureAt(expected, half), 125u);
}

TEST_P(MovieFiles, PauseHoldsThePicture) {
    for (std::size_t i = 1; i <= 25; ++i) playTo(i);
    ASSERT_TRUE(clock->settleAfter([&] { movie->pause(); }));
    clock->advance(5s);
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(shown.count(), 26u);
    EXPECT_EQ(movie->status().state, QVMovie::State::Paused);
    EXPECT_EQ(movie->status().position, expected[25].time);
    // A seek while paused shows its picture and holds it.
    ASSERT_TRUE(clock->settleAfter([&] { movie->seek(expected[100].time); }, [&] { return shown.count() == 27; }));
    EXPECT_EQ(shown.last(), expected[100]);
    clock->advance(5s);
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(shown.count(), 27u);
    // On again: the next picture one picture's time later, not at once.
    ASSERT_TRUE(clock->settleAfter([&] { movie->play(); }));
    clock->advance(milliseconds(expected[101].time - expected[100].time - 1));
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(shown.count(), 27u);
    clock->advance(1ms);
    ASSERT_TRUE(clock->settle([&] { return shown.count() == 28; }));
    EXPECT_EQ(shown.last(), expected[101]);
}

INSTANTIATE_TEST_SUITE_P(Movies, MovieFiles, testing::ValuesIn(movieCases()),
                         [](const testing::TestParamInfo<MovieCase>& i) { return std::string(i.param.name); });

// A file that cannot be played says why: a recording the program did not finish
// (no movie box, as a program killed while recording leaves it, or only part of
// one) is told apart from a file that is no movie at all (a note, an empty
// file, a recording's first bytes, its first boxes with noise behind them).
TEST(MovieOpen, UnfinishedRecordingIsToldApartFromOtherFiles) {
    const mp4test::TempDir dir;
    const std::string killed = dir.path + "/01-20240501-101500.mp4";
    {
        MP4Maker maker;
        ASSERT_TRUE(maker.startEx(killed));
        maker.initMP4Ex(25, 352, 288);
        for (const mp4test::Bytes& u : mp4test::accessUnits("h264-cif.h264")) maker.addH264FrameEx(u.data(), u.size());
    }  // never stopped: header and frames only
    auto write = [&](const std::string& name, const mp4test::Bytes& bytes) {
        const std::string path = dir.path + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    };
    const mp4test::Bytes finished = mp4test::readFile(movieFile(movieCases()[0]));
    const auto moov = mp4test::find(finished, "moov");
    ASSERT_TRUE(moov);
    auto cutAt = [&](std::size_t n) { return mp4test::Bytes(finished.begin(), finished.begin() + std::ptrdiff_t(n)); };
    const std::string halfMoov = write("half-moov.mp4", cutAt(moov->offset + moov->size / 2));
    const std::string noMoov = write("no-moov.mp4", cutAt(moov->offset));
    const std::string text = "A recording? No, a note.\n";
    const std::string note = write("note.mp4", mp4test::Bytes(text.begin(), text.end()));
    const std::string empty = write("empty.mp4", {});
    // The program's own first boxes: its file-type box, then "free".
    const mp4test::Bytes recording = mp4test::readFile(killed);
    const auto ftyp = mp4test::find(recording, "ftyp");
    const auto freeBox = mp4test::find(recording, "free");
    ASSERT_TRUE(ftyp && freeBox);
    const mp4test::Bytes start(recording.begin(), recording.begin() + 7);
    const std::string sevenBytes = write("seven-bytes.mp4", start);
    // Those boxes with noise behind them, no media box.
    std::mt19937 noise(7);
    mp4test::Bytes random(4096);
    for (auto& b : random) b = static_cast<uint8_t>(noise());
    const auto headerThen = [&](std::size_t header, const std::string& name) {
        mp4test::Bytes bytes(recording.begin(), recording.begin() + std::ptrdiff_t(header));
        bytes.insert(bytes.end(), random.begin(), random.end());
        return write(name, bytes);
    };
    const std::string ftypNoise = headerThen(ftyp->size, "ftyp-noise.mp4");
    const std::string freeNoise = headerThen(freeBox->offset + freeBox->size, "free-noise.mp4");

    const std::string unfinished =
        "The recording was not finished: the program ended while writing it, so it cannot be played.";
    const std::pair<std::string, std::string> cases[] = {
        {killed, unfinished},
        {halfMoov, unfinished},
        {noMoov, unfinished},
        {note, "The file is not a movie file."},
        {empty, "The file is not a movie file."},
        {sevenBytes, "The file is not a movie file."},
        {ftypNoise, "The file is not a movie file."},
        {freeNoise, "The file is not a movie file."},
    };
    for (const auto& [path, message] : cases) {
        QString error;
        EXPECT_FALSE(QVMovie::open(QString::fromStdString(path), &error)) << path;
        EXPECT_EQ(error.toStdString(), message) << path;
    }
}

}  // namespace
