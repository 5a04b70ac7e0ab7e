/*
 * Builds the application's file paths from the standard locations and the application name. Both
 * media folders come from mediaFolder, where a stored setting wins over the default under the
 * download folder. FFDeviceInfo measures the record folder's volume through the same lookup, so it
 * follows a changed setting.
 */
#include "FilePathManager.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>

#include "app/ConfigParamTool.h"

namespace {

QString mediaFolder(const char* key, const char* leaf) {
    if (auto stored = ConfigParamTool::settings()->text(key)) return *stored;
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + "/" +
                         ConfigParamTool::appName() + "/" + leaf;
    if (!QFileInfo::exists(path)) QDir().mkpath(path);
    return path;
}

}  // namespace

QString FilePathManager::appHomeDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + ConfigParamTool::appName();
}

QString FilePathManager::deviceFilePath() { return appHomeDirectory() + "/Config/Device.data"; }

QString FilePathManager::userFilePath() { return appHomeDirectory() + "/Config/user.data"; }

QString FilePathManager::alarmFilePath() { return appHomeDirectory() + "/Config/Alarm.data"; }

QString FilePathManager::imageFolderPath() { return mediaFolder(kImagePath, "Image"); }

QString FilePathManager::videoFolderPath() { return mediaFolder(kRecordPath, "Record"); }

void FilePathManager::saveImageFolderPath(const QString& path) { ConfigParamTool::settings()->setText(kImagePath, path); }

void FilePathManager::saveVideoFolderPath(const QString& path) {
    ConfigParamTool::settings()->setText(kRecordPath, path);
}

QString FilePathManager::folderPathWithNoExtension(const QString& path) {
    const int slash = int(path.lastIndexOf('/'));
    const int dot = int(path.lastIndexOf('.'));
    // An extension is a dot in the last component, not at its start.
    if (dot <= slash + 1 || dot == path.size() - 1) return path;
    return path.left(dot);
}

// Asking for the record folder may create the default one. A result of 0 can mean a full volume or
// one that could not be determined.
std::uint64_t FFDeviceInfo::freeBytes() {
    const QStorageInfo info(FilePathManager::videoFolderPath());
    return info.isValid() ? std::uint64_t(info.bytesFree()) : 0;
}

std::uint64_t FFDeviceInfo::totalBytes() {
    const QStorageInfo info(FilePathManager::videoFolderPath());
    return info.isValid() ? std::uint64_t(info.bytesTotal()) : 0;
}
