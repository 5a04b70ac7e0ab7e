// The record pages without a display: the result table's cells, the record-type
// lists of both search pages, the day's search range, the playback slider and
// the seek position built from it.
#include <gtest/gtest.h>

#include <cstring>

#include "app/QVVodModel.h"
#include "tests/kit/Times.h"

namespace {

using kit::Time;

VideoFileInfo record(TimeInfo start, TimeInfo end, uint32_t size = 0, int16_t channel = 0, int16_t type = 0,
                     uint32_t param1 = 0) {
    // Value-initialised, so the fields that get no argument stay zero and a test can leave out
    // what its cell does not depend on.
    VideoFileInfo r{};
    r.StartTime = start;
    r.EndTime = end;
    r.nFileSize = size;
    r.Channel = channel;
    r.nFileType = type;
    r.nParam1 = param1;
    return r;
}

QString cell(const VideoFileInfo& r, const char* column) { return vod::cellText(r, column); }

// The record with nParam1 1 shows its date and start time, the one with 0 its start and end
// without a date. Stored channels count from zero, so 0 reads "1" and 3 reads "4". A column name
// that is not known gives the type text, here that of type 6.
TEST(VodTable, CellsByColumn) {
    const VideoFileInfo stamped = record(Time(2013, 5, 7, 8, 3, 9), Time(2013, 5, 7, 8, 33, 10), 0, 0, 1, 1);
    const VideoFileInfo ranged = record(Time(2013, 5, 7, 8, 3, 9), Time(2013, 5, 7, 8, 33, 10), 0, 3, 6, 0);
    EXPECT_EQ(cell(stamped, "time"), "2013-05-07-08:03:09");
    EXPECT_EQ(cell(ranged, "time"), "08:03:09-08:33:10");
    EXPECT_EQ(cell(stamped, "channel"), "1");
    EXPECT_EQ(cell(ranged, "channel"), "4");
    EXPECT_EQ(cell(stamped, "type"), "Common video");
    EXPECT_EQ(cell(ranged, "somethingelse"), "Motion detection video");

    // Sizes are cut to whole kibibytes, then divided by 1024 and rounded to two places. 1048575
    // bytes are 1023 KiB, 0.999 MiB, shown as "1.00", while 1023 bytes are 0 KiB. The largest
    // 32-bit size gives 4194303 KiB and must come out as "4096.00" without overflowing.
    const struct {
        uint32_t size;
        const char* text;
    } sizes[] = {{1572864, "1.50"}, {1048575, "1.00"}, {1023, "0.00"}, {0, "0.00"}, {1048576, "1.00"},
                 // The partial kibibyte goes before rounding (whole bytes would give "1.01").
                 {1029 * 1024 + 1023, "1.00"}, {0xFFFFFFFFu, "4096.00"}};
    for (const auto& s : sizes) EXPECT_EQ(cell(record({}, {}, s.size), "size"), s.text) << s.size;
}

TEST(VodTable, RecordTypeNames) {
    const char* names[] = {"", "Common video", "Alarm video", "All video", "Manual video", "Timing video",
                           "Motion detection video", "I/O alarm video", ""};
    // Codes 0 and 8 lie just outside the named range of 1 to 7 and, like -1 below, must give an
    // empty name.
    for (int code = 0; code <= 8; ++code) EXPECT_EQ(vod::recordTypeName(code), names[code]) << code;
    EXPECT_EQ(vod::recordTypeName(-1), "");
}

TEST(VodTable, ModelRowsHeadersAndRowsBeyondTheList) {
    vod::ResultTableModel model;
    EXPECT_EQ(model.columnCount(), 4);
    EXPECT_EQ(model.rowCount(), 0);
    const QStringList headers = {"Time", "Channel", "Type", "Size(M)"};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), headers[c]);
    model.setRecords({record(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 8, 30, 0), 1572864, 1, 3)});
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "08:00:00-08:30:00");
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "2");
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), "All video");
    EXPECT_EQ(model.data(model.index(0, 3)).toString(), "1.50");
    // With one record loaded, row 1 is already past the end. The model must answer with an invalid
    // QVariant and not read beyond its list.
    EXPECT_FALSE(model.data(model.index(1, 0)).isValid());
}

// Each entry of the common list searches for the type its title names; the
// "Pellor" list keeps its own order.
TEST(VodSearchTypes, BothListsMapTitlesToTheirTypes) {
    const struct {
        const vod::SearchTypeTable& table;
        std::vector<std::pair<std::string, int>> expected;
    } lists[] = {
        {vod::commonSearchTypes(), {{"ALL TYPE", 3}, {"COMMON ALARM", 2}, {"MOTION ALARM", 6}, {"I/O ALARM", 7}}},
        {vod::pellorSearchTypes(), {{"ALL TYPE", 3}, {"I/O ALARM", 7}, {"MOTION ALARM", 6}, {"ALL ALARM", 2}}},
    };
    for (const auto& l : lists) {
        // Stops the test on a size mismatch, because the loop below indexes the table by the
        // expected count.
        ASSERT_EQ(l.table.size(), l.expected.size());
        for (size_t i = 0; i < l.expected.size(); ++i) {
            EXPECT_EQ(l.table[i].title, l.expected[i].first) << i;
            EXPECT_EQ(l.table[i].fileType, l.expected[i].second) << l.table[i].title;
        }
    }
    // The common list's types are the ones whose names say the same.
    EXPECT_EQ(vod::recordTypeName(vod::commonSearchTypes()[0].fileType), "All video");
    EXPECT_EQ(vod::recordTypeName(vod::commonSearchTypes()[1].fileType), "Alarm video");
    EXPECT_EQ(vod::recordTypeName(vod::commonSearchTypes()[2].fileType), "Motion detection video");
    EXPECT_EQ(vod::recordTypeName(vod::commonSearchTypes()[3].fileType), "I/O alarm video");
}

// The range ends at 23:59:59 of the same day, not at the next midnight. memcmp compares whole
// structures, so any field left unset by dayStart or dayEnd would also fail the test.
TEST(VodSearchTypes, SearchCoversTheWholeDay) {
    const TimeInfo s = vod::dayStart(QDate(2013, 5, 7));
    const TimeInfo e = vod::dayEnd(QDate(2013, 5, 7));
    const TimeInfo ws = Time(2013, 5, 7, 0, 0, 0), we = Time(2013, 5, 7, 23, 59, 59);
    EXPECT_EQ(std::memcmp(&s, &ws, sizeof s), 0);
    EXPECT_EQ(std::memcmp(&e, &we, sizeof e), 0);
}

// The slider counts seconds since midnight: 08:00:00 is 8 * 3600 = 28800 and 08:30:00 is 30600.
// The start label follows the current position, while the end label stays at the end of the
// record.
TEST(VodSlider, RangeLabelsAndSeekOfAHalfHourRecord) {
    const VideoFileInfo file = record(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 8, 30, 0));
    const vod::SliderState start = vod::sliderState(file, vod::time2Second(file.StartTime));
    EXPECT_EQ(start.minimum, 28800);
    EXPECT_EQ(start.maximum, 30600);
    EXPECT_EQ(start.value, 28800);
    EXPECT_EQ(start.startLabel, "08:00:00");
    EXPECT_EQ(start.endLabel, "08:30:00");
    // A frame time of 28815500 ms is position 28815.
    const vod::SliderState later = vod::sliderState(file, int(28815500L / 1000));
    EXPECT_EQ(later.value, 28815);
    EXPECT_EQ(later.startLabel, "08:00:15");

    // Position 29000 is 200 seconds after 28800, so 08:03:20. The slider value holds no date, so
    // the date has to come from the record.
    const TimeInfo p = vod::seekPosition(file, 29000);
    const TimeInfo want = Time(2013, 5, 7, 8, 3, 20);
    EXPECT_EQ(std::memcmp(&p, &want, sizeof p), 0);
    // 86399 is 24 * 3600 - 1, the last second of a day.
    EXPECT_EQ(vod::stringFromSecond(86399), "23:59:59");
    EXPECT_EQ(vod::stringFromTime(Time(0, 0, 0, 7, 5, 3)), "07:05:03");
}

// A record holds a name both as a pointer and as an array inside the structure. The detached copy
// drops the pointer, which here leads to a local buffer, and keeps the array, so it can outlive
// whatever owned the pointed-to text.
TEST(VodSlider, DetachedCopyCarriesNoPointer) {
    char name[] = "x";
    VideoFileInfo r = record(Time(2013, 5, 7, 8, 0, 0), Time(2013, 5, 7, 8, 30, 0), 5);
    r.pFileName = name;
    std::memcpy(r.VideoFileName, "abc", 4);
    const VideoFileInfo c = vod::detached(r);
    EXPECT_EQ(c.pFileName, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(c.VideoFileName), "abc");
    EXPECT_EQ(c.nFileSize, 5u);
}

}  // namespace
