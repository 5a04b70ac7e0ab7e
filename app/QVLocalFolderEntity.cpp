/*
 * Finds media files on disk and turns them into records, under one lock that also guards the
 * folder, filters and day. Recordings are searched for through the whole folder tree and matched
 * by extension and by the day written in their names; childrenWithStart() sets that day and then
 * runs the same scan as children(). Images come from one folder level, and their list is kept
 * after the first successful listing. Filters have to be set before either scan, as an empty
 * filter list matches no file.
 */
#include "QVLocalFolderEntity.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <cstdlib>
#include <cstring>

QString LocalFileItem::imageTitle() const { return _fileName.section(QLatin1Char('/'), -1); }

BoxedVideoFileInfo::BoxedVideoFileInfo() : BoxedVideoFileInfo(VideoFileInfo{}, QByteArray()) {}

BoxedVideoFileInfo::BoxedVideoFileInfo(const VideoFileInfo& record, const QByteArray& fileName)
    : _name(std::make_shared<const QByteArray>(fileName)), _record(record) {
    // Both name fields of the copied record are replaced, so whatever pointer the caller's record
    // carried is not kept.
    _record.pFileName = const_cast<char*>(_name->constData());
    _record.nFileNameLength = uint32_t(_name->size());
}

QString BoxedVideoFileInfo::path() const {
    if (!_record.pFileName) return {};
    return QString::fromUtf8(_record.pFileName, qsizetype(_record.nFileNameLength));
}

namespace {

// A field of the file name read as a text-to-integer conversion reads it:
// leading blanks and a sign, then digits; 0 when there are none.
int field(const QString& name, int from, int length) {
    // Conversion stops at the first character that is not a digit, so "1a" reads as 1.
    const QByteArray b = name.mid(from, length).toLatin1();
    return int(std::strtol(b.constData(), nullptr, 10));
}

// The extension as the file name's last dot gives it ("" without one).
QString extensionOf(const QString& name) {
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    // A name whose only dot is its first character, such as ".mp4", counts as having no extension.
    return dot <= 0 ? QString() : name.mid(dot + 1);
}

// The seconds, the last field read, start at position 16 and take two characters, so a name needs
// 18, as in "03-20240315-101530".
constexpr int kMinNameLength = 18;

}  // namespace

QVLocalFolderEntity::QVLocalFolderEntity(const QString& folderPath) : _folerURL(folderPath) {}

std::unique_ptr<QVLocalFolderEntity> QVLocalFolderEntity::fromUrl(const QUrl& url) {
    return std::make_unique<QVLocalFolderEntity>(url.toLocalFile());
}

QStringList QVLocalFolderEntity::filters() const {
    std::lock_guard l(_mutex);
    return _filters;
}

void QVLocalFolderEntity::setFilters(const QStringList& filters) {
    std::lock_guard l(_mutex);
    _filters = filters;
}

QList<BoxedVideoFileInfo> QVLocalFolderEntity::childrenWithStart(const TimeInfo& start, const TimeInfo&, int channel) {
    {
        std::lock_guard l(_mutex);
        // Stays set, so later calls of children() or childrenOf() look for the same day.
        _currentTime = start;
        if (channel > 0) _folerURL += QStringLiteral("/%1").arg(channel);
    }
    return children();
}

QList<BoxedVideoFileInfo> QVLocalFolderEntity::children() {
    QString folder;
    {
        // Released again before childrenOf(), which takes this same non-recursive mutex; holding
        // it across the call would deadlock.
        std::lock_guard l(_mutex);
        folder = _folerURL;
    }
    return childrenOf(folder);
}

QList<BoxedVideoFileInfo> QVLocalFolderEntity::childrenOf(const QString& folderPath) {
    std::lock_guard l(_mutex);
    QList<BoxedVideoFileInfo> out;
    if (folderPath.isEmpty()) return out;
    // Links are not followed: a link to a folder above would scan forever.
    QDirIterator it(folderPath, QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QString prefix = folderPath.endsWith(QLatin1Char('/')) ? folderPath : folderPath + QLatin1Char('/');
    while (it.hasNext()) {
        const QString full = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) continue;
        const QString name = info.fileName();
        // The comparison is case-sensitive: a filter "mp4" does not match "MP4".
        if (!_filters.contains(extensionOf(name))) continue;
        if (name.size() < kMinNameLength) continue;
        // Only the date is compared; the time of day in the start time plays no part.
        if (field(name, 3, 4) != _currentTime.year || field(name, 7, 2) != _currentTime.month ||
            field(name, 9, 2) != _currentTime.day)
            continue;
        VideoFileInfo r;
        std::memset(&r, 0, sizeof r);
        r.nFileSize = uint32_t(info.size());
        r.nFileType = 1;
        r.nParam1 = 1;
        // Names count channels from 1, records from 0: "03-20240315-101530.mp4" gives channel 2
        // and a start of 10:15:30 on 15 March 2024.
        r.Channel = int16_t(field(name, 0, 2) - 1);
        r.StartTime.year = int16_t(field(name, 3, 4));
        r.StartTime.month = int16_t(field(name, 7, 2));
        r.StartTime.day = uint8_t(field(name, 9, 2));
        r.StartTime.hour = uint8_t(field(name, 12, 2));
        r.StartTime.minute = uint8_t(field(name, 14, 2));
        r.StartTime.second = uint8_t(field(name, 16, 2));
        // The folder's path, then the entry's path below it.
        const QString path = full.startsWith(prefix) ? prefix + full.mid(prefix.size()) : full;
        out.append(BoxedVideoFileInfo(r, path.toUtf8()));
    }
    return out;
}

std::optional<QList<LocalFileItem>> QVLocalFolderEntity::childrenImage() {
    std::lock_guard l(_mutex);
    // A folder without matching images is kept as an empty list and not read again, while a folder
    // that cannot be listed leaves the cache unset, so the next call tries once more.
    if (!_children && !_folerURL.isEmpty()) {
        QDir dir(_folerURL);
        if (!dir.exists() || !QFileInfo(_folerURL).isReadable()) return std::nullopt;
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
        QList<LocalFileItem> items;
        for (const QFileInfo& e : entries) {
            if (!_filters.contains(extensionOf(e.fileName()))) continue;
            LocalFileItem item;
            item.setFileName(_folerURL + QLatin1Char('/') + e.fileName());
            item.setFileNameLength(int(e.fileName().size()));
            item.setFileSize(int(e.size()));
            items.append(item);
        }
        _children = items;
    }
    return _children;
}
