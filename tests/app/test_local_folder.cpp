// The local folder scanner on a fixture tree: recordings of a day read by the
// positions of their names, channel folders, filters, symbolic links (a loop
// included); the image listing; and the result table's texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <unistd.h>

#include "app/QVLocalFolderEntity.h"
#include "app/RecSearchViewController.h"
#include "tests/kit/Times.h"

namespace {

// Creates the file and its missing folders. The assertion leaves just this helper, not the calling
// test, so a file that could not be made shows up as a failure here and the test goes on.
void touch(const QString& path, int bytes = 10) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

using kit::Time;

// Lists both spellings, so finding a .MP4 file does not show whether the scanner's own comparison
// ignores case.
const QStringList kMovies{"mp4", "mov", "MOV", "MP4"};

// <record>/<address>/<channel>/..., as local recording writes it.
class RecordingScan : public ::testing::Test {
protected:
    void SetUp() override {
        device = dir.path() + "/10.0.0.5";
        // The positions count from 0: the date is at 3 to 10 and the time at 12 to 17, here
        // 10:20:30. The two digits in front differ from the folder number, which is what selects
        // the channel.
        touch(device + "/3/01-20130501-102030.mp4", 5000);
        touch(device + "/3/01-20130501-235959.MP4");
        touch(device + "/1/02-20130501-080000.mov");
        touch(device + "/1/02-20130502-080000.mp4");  // another day
        touch(device + "/1/01-20130501-102030.avi");  // another extension
        touch(device + "/1/x.mp4");                   // too short
        touch(device + "/1/01-20130501-10.mp4");      // 18 characters: read, time fields short
        // A recording in a folder below the channel folder has to be found as well.
        touch(device + "/2/deeper/03-20130501-120000.mp4");
        // Links: a loop back to the device folder and a linked recording; neither is followed.
        ASSERT_EQ(::symlink(qPrintable(device), qPrintable(device + "/2/loop")), 0);
        ASSERT_EQ(::symlink(qPrintable(device + "/3/01-20130501-102030.mp4"), qPrintable(device + "/2/04-20130501-102030.mp4")), 0);
    }
    // Cuts off the device folder and its slash and sorts the rest, so the expectations do not
    // depend on the order in which the folder was read.
    QStringList names(const QList<BoxedVideoFileInfo>& list) {
        QStringList out;
        for (const auto& r : list) out << r.path().mid(device.size() + 1);
        out.sort();
        return out;
    }
    QList<BoxedVideoFileInfo> scan(const TimeInfo& when, int channel) {
        QVLocalFolderEntity scanner(device);
        scanner.setFilters(kMovies);
        // The same time serves as start and end, which asks for a single day. Channel 0 asks for
        // all channel folders.
        return scanner.childrenWithStart(when, when, channel);
    }
    QTemporaryDir dir;
    QString device;
};

TEST_F(RecordingScan, AllChannelsOfADay) {
    const auto found = scan(Time(2013, 5, 1), 0);
    // Five of the eight files remain: the other day, the .avi and the short x.mp4 drop out, and
    // the two links add nothing.
    EXPECT_EQ(names(found), (QStringList{"1/01-20130501-10.mp4", "1/02-20130501-080000.mov",
                                         "2/deeper/03-20130501-120000.mp4", "3/01-20130501-102030.mp4",
                                         "3/01-20130501-235959.MP4"}));
    const auto it = std::find_if(found.begin(), found.end(),
                                 [](const BoxedVideoFileInfo& r) { return r.path().endsWith("3/01-20130501-102030.mp4"); });
    ASSERT_NE(it, found.end());
    const VideoFileInfo& r = it->record();
    EXPECT_EQ(it->path(), device + "/3/01-20130501-102030.mp4");
    // Counts the bytes of the whole path in UTF-8, not its characters.
    EXPECT_EQ(r.nFileNameLength, uint32_t(it->path().toUtf8().size()));
    EXPECT_EQ(r.nFileSize, 5000u);
    EXPECT_EQ(r.nFileType, 1);
    EXPECT_EQ(r.nParam1, 1u);
    EXPECT_EQ(r.nParam2, 0u);
    // Zero although the file lies in folder 3, so the folder number cannot be read back from this
    // field.
    EXPECT_EQ(r.Channel, 0);
    EXPECT_EQ(r.StartTime.year, 2013);
    EXPECT_EQ(r.StartTime.month, 5);
    EXPECT_EQ(r.StartTime.day, 1);
    EXPECT_EQ(r.StartTime.hour, 10);
    EXPECT_EQ(r.StartTime.minute, 20);
    EXPECT_EQ(r.StartTime.second, 30);
    EXPECT_EQ(r.StartTime.minsecond, 0);
    // The name holds just a start time, so the end is left at zero.
    EXPECT_EQ(r.EndTime.year, 0);
    // The fixed name buffer stays empty; the path is reached through path().
    EXPECT_EQ(r.VideoFileName[0], 0);
    // The short name's fields read as far as they go.
    const auto shortName = std::find_if(found.begin(), found.end(),
                                        [](const BoxedVideoFileInfo& r) { return r.path().endsWith("01-20130501-10.mp4"); });
    ASSERT_NE(shortName, found.end());
    EXPECT_EQ(shortName->record().StartTime.hour, 10);
    EXPECT_EQ(shortName->record().StartTime.minute, 0);  // ".m": no digits
}

TEST_F(RecordingScan, OneChannelOtherDaysAndNoFolder) {
    EXPECT_EQ(names(scan(Time(2013, 5, 1), 3)), (QStringList{"3/01-20130501-102030.mp4", "3/01-20130501-235959.MP4"}));
    EXPECT_EQ(names(scan(Time(2013, 5, 2), 0)), QStringList{"1/02-20130502-080000.mp4"});
    EXPECT_TRUE(scan(Time(2013, 5, 3), 0).isEmpty());
    EXPECT_TRUE(scan(Time(2013, 5, 1), 9).isEmpty());  // no such channel folder
    // A missing folder and an empty path both give an empty list, not an error.
    QVLocalFolderEntity nowhere(dir.path() + "/missing");
    nowhere.setFilters(kMovies);
    EXPECT_TRUE(nowhere.children().isEmpty());
    EXPECT_TRUE(QVLocalFolderEntity("").children().isEmpty());
}

TEST_F(RecordingScan, RecordsOwnTheirNamesAcrossCopies) {
    QList<BoxedVideoFileInfo> copy;
    {
        // The scanner and its first list are gone when this scope ends, so the copies must hold
        // their path text themselves.
        const auto found = scan(Time(2013, 5, 1), 3);
        ASSERT_EQ(found.size(), 2);
        copy = found;
    }
    for (const auto& r : copy) EXPECT_TRUE(r.path().startsWith(device + "/3/"));
    const QVariant boxed = QVariant::fromValue(copy.first());
    EXPECT_EQ(boxed.value<BoxedVideoFileInfo>().path(), copy.first().path());
}

TEST(ImageListing, ListsTheFolderByExtension) {
    QTemporaryDir dir;
    touch(dir.path() + "/Image-20130501-102030.jpeg", 321);
    touch(dir.path() + "/notes.txt");
    // Close to a listed extension but not equal to one, so it is left out.
    touch(dir.path() + "/old.jpg");
    touch(dir.path() + "/sub/Image-20130501-102031.jpeg");  // not below the folder
    QVLocalFolderEntity scanner(dir.path());
    scanner.setFilters({"jpeg", "png", "bmp"});
    const auto items = scanner.childrenImage();
    // The result can be absent, so it is tested before it is used.
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1);
    const LocalFileItem& item = items->first();
    EXPECT_EQ(item.fileName(), dir.path() + "/Image-20130501-102030.jpeg");
    // The length of the name without its folder, although fileName() gives the full path.
    EXPECT_EQ(item.fileNameLength(), 26);
    EXPECT_EQ(item.fileSize(), 321);
    EXPECT_EQ(item.imageTitle(), "Image-20130501-102030.jpeg");
    EXPECT_EQ(item.imageUID(), item.fileName());
    EXPECT_EQ(item.imageRepresentation(), item.fileName());
    EXPECT_EQ(item.channel(), 0);
    // Cached: a second listing of the same scanner does not look again.
    touch(dir.path() + "/Image-2.png");
    EXPECT_EQ(scanner.childrenImage()->size(), 1);
    // A new scanner has no stored listing and therefore sees the picture added above.
    QVLocalFolderEntity fresh(dir.path());
    fresh.setFilters({"jpeg", "png", "bmp"});
    EXPECT_EQ(fresh.childrenImage()->size(), 2);

    QVLocalFolderEntity missing(dir.path() + "/none");
    missing.setFilters({"jpeg"});
    // A missing folder gives no list at all here, unlike children(), which returns an empty one.
    EXPECT_FALSE(missing.childrenImage());
}

TEST(RecResults, CellTexts) {
    VideoFileInfo a{}, b{};
    a.nFileSize = 524288;
    a.StartTime.hour = 9, a.StartTime.minute = 5, a.StartTime.second = 7;
    b.nFileSize = 1048576;
    RecResultModel model;
    model.setResults({BoxedVideoFileInfo(a, "/r/10.0.0.5/1/01-20130501-090507.mp4"), BoxedVideoFileInfo(b, "/r/x/y.mp4")});
    EXPECT_EQ(model.objectValue("name", 0), "01-20130501-090507.mp4");
    EXPECT_EQ(model.objectValue("time", 0), "09:05:07");
    // 524288 bytes divided by 1024 is 512.
    EXPECT_EQ(model.objectValue("size", 0), "512.0KB");
    // 1048576 bytes is 1024 times 1024, the first size shown in M.
    EXPECT_EQ(model.objectValue("size", 1), "1.0M");
    // An unknown column gives an empty text.
    EXPECT_EQ(model.objectValue("other", 0), "");
    // One byte short of the change to M. The unit follows from the byte count, and 1023.999 is
    // rounded afterwards, which gives 1024.0KB rather than 1.0M.
    EXPECT_EQ(RecResultModel::sizeText(1048575), "1024.0KB");
    EXPECT_EQ(RecResultModel::sizeText(0), "0.0KB");
}

}  // namespace
