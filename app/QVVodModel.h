#pragma once
// What the record search and playback pages show and send, apart from their
// widgets: the record-type tables, the result table's cells, the day's search
// range, the playback slider and the seek position built from it. Plain
// functions and a table model, usable without a display.
#include <QAbstractTableModel>
#include <QDate>
#include <QString>
#include <QStringList>
#include <vector>

#include "VORudero/AllStreamParser/StreamRecords.h"

namespace vod {

// The localised name of a record type code ("Common video" .. "I/O alarm video"),
// empty for an unknown code.
QString recordTypeName(int code);

// One entry of the record-type pop-up: its title (a localisation key) and the
// file type it searches for.
struct SearchType {
    const char* title;
    int fileType;
};
using SearchTypeTable = std::vector<SearchType>;
// Each entry searches for the type its title names.
const SearchTypeTable& commonSearchTypes();
// The "Pellor" edition's list.
const SearchTypeTable& pellorSearchTypes();

// The whole day: 00:00:00 to 23:59:59, milliseconds 0.
TimeInfo dayStart(const QDate& day);
TimeInfo dayEnd(const QDate& day);

// A result cell by column identifier: "time", "channel", "size", any other the
// record type's name.
QString cellText(const VideoFileInfo& record, const QString& column);

// Records whose cells are the widest each column shows: every record type, the
// dated and the undated time, channel 32 and the largest size.
std::vector<VideoFileInfo> widestRecords();

// Seconds since the start of the day (the date is ignored).
int time2Second(const TimeInfo& t);
// "%02d:%02d:%02d".
QString stringFromSecond(int seconds);
QString stringFromTime(const TimeInfo& t);

// The playback controls for one tile: slider range and value, and the labels.
struct SliderState {
    int minimum = 0;
    int maximum = 0;
    int value = 0;
    QString startLabel;
    QString endLabel;
};
SliderState sliderState(const VideoFileInfo& file, int position);

// The seek position of a slider value (seconds of the day) within the file's day.
TimeInfo seekPosition(const VideoFileInfo& file, int sliderValue);

// A copy of a search result that can outlive the search (no pointer into the
// search's lists).
VideoFileInfo detached(const VideoFileInfo& record);

// The result table: the columns "time", "channel", "type", "size" with their
// localised headers.
class ResultTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ResultTableModel(QObject* parent = nullptr);

    static const QStringList& columnIdentifiers();

    void setRecords(std::vector<VideoFileInfo> records);
    const std::vector<VideoFileInfo>& records() const { return _records; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<VideoFileInfo> _records;
};

}  // namespace vod
