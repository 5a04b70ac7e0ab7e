/*
 * Turns search results into display text and converts between clock times and seconds of the day
 * for the playback slider. A record's cells come from cellText, which the table model calls for
 * each displayed cell, so no text is stored. sliderState and seekPosition are two halves of one
 * conversion: the first maps a file's times to slider seconds, the second maps a slider value back
 * to a time on that file's day.
 */
#include "QVVodModel.h"

#include <cstdint>

#include "host/Localized.h"

namespace vod {

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

}  // namespace

QString recordTypeName(int code) {
    switch (code) {
        case 1: return tr_("Common video");
        case 2: return tr_("Alarm video");
        case 3: return tr_("All video");
        case 4: return tr_("Manual video");
        case 5: return tr_("Timing video");
        case 6: return tr_("Motion detection video");
        case 7: return tr_("I/O alarm video");
        default: return QString();
    }
}

// Built on first use and kept for the whole run. The order is that of the pop-up, and the first
// entry also serves as the fallback for an unknown title, so "ALL TYPE" should stay first.
const SearchTypeTable& commonSearchTypes() {
    static const SearchTypeTable t = {
        {"ALL TYPE", 3}, {"COMMON ALARM", 2}, {"MOTION ALARM", 6}, {"I/O ALARM", 7}};
    return t;
}

const SearchTypeTable& pellorSearchTypes() {
    static const SearchTypeTable t = {
        {"ALL TYPE", 3}, {"I/O ALARM", 7}, {"MOTION ALARM", 6}, {"ALL ALARM", 2}};
    return t;
}

namespace {

// The parts are narrowed without a check, so the caller passes a valid date and clock values in
// range.
TimeInfo dayTime(const QDate& day, int hour, int minute, int second) {
    TimeInfo t{};
    t.year = static_cast<int16_t>(day.year());
    t.month = static_cast<int16_t>(day.month());
    t.day = static_cast<uint8_t>(day.day());
    t.hour = static_cast<uint8_t>(hour);
    t.minute = static_cast<uint8_t>(minute);
    t.second = static_cast<uint8_t>(second);
    t.minsecond = 0;
    return t;
}

}  // namespace

TimeInfo dayStart(const QDate& day) { return dayTime(day, 0, 0, 0); }

// To the last second, so files that start in the day's last minute are found.
TimeInfo dayEnd(const QDate& day) { return dayTime(day, 23, 59, 59); }

QString cellText(const VideoFileInfo& r, const QString& column) {
    if (column == QLatin1String("time")) {
        const TimeInfo& s = r.StartTime;
        const TimeInfo& e = r.EndTime;
        // With nParam1 at 1 the cell shows date and start only, as in 2000-12-28-23:58:58;
        // otherwise start and end without a date, as in 23:58:58-23:59:59.
        if (r.nParam1 == 1)
            return QString::asprintf("%4d-%02d-%02d-%02d:%02d:%02d", s.year, s.month, s.day, s.hour, s.minute, s.second);
        return QString::asprintf("%02d:%02d:%02d-%02d:%02d:%02d", s.hour, s.minute, s.second, e.hour, e.minute, e.second);
    }
    // Channels count from 0 in the record and from 1 on screen.
    if (column == QLatin1String("channel")) return QString::asprintf("%d", r.Channel + 1);
    if (column == QLatin1String("size")) {
        // Mebibytes, the last partial kibibyte dropped.
        const uint32_t kib = r.nFileSize / 1024;
        return QString::asprintf("%.2f", double(kib) / 1024.0);
    }
    return recordTypeName(r.nFileType);
}

std::vector<VideoFileInfo> widestRecords() {
    std::vector<VideoFileInfo> rows;
    for (int type = 1; type <= 7; ++type) {
        VideoFileInfo r{};
        r.StartTime = dayTime(QDate(2000, 12, 28), 23, 58, 58);
        r.EndTime = dayTime(QDate(2000, 12, 28), 23, 59, 59);
        // Odd types get the dated form and even types the range.
        r.nParam1 = type % 2;  // both forms of the time
        r.Channel = 31;
        // Comes out as 4096.00, the longest size a 32-bit count can give.
        r.nFileSize = UINT32_MAX;
        r.nFileType = int16_t(type);
        rows.push_back(r);
    }
    return rows;
}

int time2Second(const TimeInfo& t) { return int(t.hour) * 3600 + int(t.minute) * 60 + int(t.second); }

// 3725 seconds become 01:02:05: one hour, then 125 seconds left, which are 2 minutes and 5
// seconds.
QString stringFromSecond(int seconds) {
    return QString::asprintf("%02d:%02d:%02d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

QString stringFromTime(const TimeInfo& t) { return QString::asprintf("%02d:%02d:%02d", t.hour, t.minute, t.second); }

SliderState sliderState(const VideoFileInfo& file, int position) {
    SliderState s;
    s.minimum = time2Second(file.StartTime);
    s.maximum = time2Second(file.EndTime);
    s.value = position;
    // The start label follows the playing position, not the file's start; the end label stays
    // fixed.
    s.startLabel = stringFromSecond(position);
    s.endLabel = stringFromTime(file.EndTime);
    return s;
}

// The inverse of time2Second: 3725 gives 1:02:05. The value must lie between 0 and 86399 to be a
// time of day.
TimeInfo seekPosition(const VideoFileInfo& file, int v) {
    TimeInfo t{};
    t.year = file.StartTime.year;
    t.month = file.StartTime.month;
    t.day = file.StartTime.day;
    t.hour = static_cast<uint8_t>(v / 3600);
    t.minute = static_cast<uint8_t>(v % 3600 / 60);
    t.second = static_cast<uint8_t>(v % 60);
    t.minsecond = 0;
    return t;
}

VideoFileInfo detached(const VideoFileInfo& record) {
    VideoFileInfo r = record;
    // The name belongs to the search's own lists, so keeping the pointer would leave it dangling
    // once they are freed.
    r.pFileName = nullptr;
    return r;
}

// ---- the result table ----

ResultTableModel::ResultTableModel(QObject* parent) : QAbstractTableModel(parent) {}

const QStringList& ResultTableModel::columnIdentifiers() {
    static const QStringList ids = {"time", "channel", "type", "size"};
    return ids;
}

void ResultTableModel::setRecords(std::vector<VideoFileInfo> records) {
    // The reset calls must enclose the swap, so that attached views drop their old indexes and
    // selection.
    beginResetModel();
    _records = std::move(records);
    endResetModel();
}

int ResultTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: Qt asks for children of a cell too, and those must count as none.
    return parent.isValid() ? 0 : int(_records.size());
}

int ResultTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columnIdentifiers().size());
}

QVariant ResultTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    // Guards against an index that a caller kept from a longer result list.
    if (index.row() < 0 || size_t(index.row()) >= _records.size()) return {};
    if (index.column() < 0 || index.column() >= columnIdentifiers().size()) return {};
    return cellText(_records[size_t(index.row())], columnIdentifiers()[index.column()]);
}

QVariant ResultTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= columnIdentifiers().size()) return {};
    const QString& id = columnIdentifiers()[section];
    if (id == QLatin1String("time")) return tr_("Time");
    if (id == QLatin1String("channel")) return tr_("Channel");
    if (id == QLatin1String("type")) return tr_("Type");
    return QStringLiteral("%1(M)").arg(tr_("Size"));
}

}  // namespace vod
