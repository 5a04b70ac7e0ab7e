#pragma once
// The scanner of the application's own media folders: recordings of one day,
// read by the positions of their file names ("%02d-yyyyMMdd-HHmmss.mp4", the
// channel counted from 1), as VideoFileInfo records; and the image files of
// the snapshot folder as LocalFileItem objects. Both scans run under the
// scanner's lock. Symbolic links are neither listed nor followed.
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <mutex>
#include <optional>

#include "VORudero/AllStreamParser/StreamRecords.h"

// A calendar time with the fields of TimeInfo.
class DateTime {
public:
    int16_t year() const { return _t.year; }
    void setYear(int16_t v) { _t.year = v; }
    int16_t month() const { return _t.month; }
    void setMonth(int16_t v) { _t.month = v; }
    uint8_t day() const { return _t.day; }
    void setDay(uint8_t v) { _t.day = v; }
    uint8_t hour() const { return _t.hour; }
    void setHour(uint8_t v) { _t.hour = v; }
    uint8_t minute() const { return _t.minute; }
    void setMinute(uint8_t v) { _t.minute = v; }
    uint8_t second() const { return _t.second; }
    void setSecond(uint8_t v) { _t.second = v; }
    int32_t minsecond() const { return _t.minsecond; }
    void setMinsecond(int32_t v) { _t.minsecond = v; }

private:
    TimeInfo _t{};
};

// One image file, as the snapshot browser shows it.
class LocalFileItem {
public:
    QString fileName() const { return _fileName; }
    void setFileName(const QString& v) { _fileName = v; }
    int fileNameLength() const { return _fileNameLength; }
    void setFileNameLength(int v) { _fileNameLength = v; }
    int fileSize() const { return _fileSize; }
    void setFileSize(int v) { _fileSize = v; }
    int fileType() const { return _fileType; }
    void setFileType(int v) { _fileType = v; }
    int channel() const { return _channel; }
    void setChannel(int v) { _channel = v; }
    DateTime startTime() const { return _startTime; }
    void setStartTime(const DateTime& v) { _startTime = v; }
    DateTime endTime() const { return _endTime; }
    void setEndTime(const DateTime& v) { _endTime = v; }
    uint32_t nParam1 = 0;
    uint32_t nParam2 = 0;

    // The browser's questions: identifier and image are the path, title its last component.
    QString imageUID() const { return _fileName; }
    QString imageRepresentationType() const { return QStringLiteral("path"); }
    QString imageRepresentation() const { return _fileName; }
    QString imageTitle() const;

private:
    QString _fileName;
    int _fileNameLength = 0;
    int _fileSize = 0;
    int _fileType = 0;
    int _channel = 0;
    DateTime _startTime;
    DateTime _endTime;
};

// A VideoFileInfo record that owns its file-name bytes (UTF-8, no terminating
// zero); copies share them, so pFileName stays valid as long as any copy lives.
class BoxedVideoFileInfo {
public:
    BoxedVideoFileInfo();
    BoxedVideoFileInfo(const VideoFileInfo& record, const QByteArray& fileName);
    const VideoFileInfo& record() const { return _record; }
    // The nFileNameLength bytes at pFileName, decoded as UTF-8.
    QString path() const;

private:
    std::shared_ptr<const QByteArray> _name;
    VideoFileInfo _record;
};

Q_DECLARE_METATYPE(BoxedVideoFileInfo)

class QVLocalFolderEntity {
public:
    // initWithFile: the scanner over that folder.
    explicit QVLocalFolderEntity(const QString& folderPath);
    // initWithURL: the same from a folder reference.
    static std::unique_ptr<QVLocalFolderEntity> fromUrl(const QUrl& url);

    QStringList filters() const;
    void setFilters(const QStringList& filters);

    // The recordings of start's day (the end is not used); a channel above 0
    // scans only the folder named by it.
    QList<BoxedVideoFileInfo> childrenWithStart(const TimeInfo& start, const TimeInfo& end, int channel);
    // The recording scan of the scanner's folder.
    QList<BoxedVideoFileInfo> children();
    // The recording scan of a folder (everything below it); empty for no path.
    QList<BoxedVideoFileInfo> childrenOf(const QString& folderPath);
    // The image files of the folder (not below it), cached after the first
    // listing; none when the folder cannot be listed.
    std::optional<QList<LocalFileItem>> childrenImage();

    QString folderPath() const { return _folerURL; }

private:
    QString _folerURL;
    std::optional<QList<LocalFileItem>> _children;
    QStringList _filters;
    TimeInfo _currentTime{};
    mutable std::mutex _mutex;
};
