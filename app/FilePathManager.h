#pragma once
// Names the application's files and media folders. The application folder is
// <XDG data>/<edition>; it is not made here: each file's writer makes what it
// needs. Any thread.
#include <QString>
#include <cstdint>

class FilePathManager {
public:
    static QString appHomeDirectory();
    static QString deviceFilePath();
    static QString userFilePath();
    static QString alarmFilePath();

    // "kImagePath" as stored (neither tested nor made); else
    // <Downloads>/<edition>/Image, made with its parents when missing (a failure
    // is not reported; the writer that uses the folder reports it).
    static QString imageFolderPath();
    // The same with "kRecordPath" and "Record".
    static QString videoFolderPath();
    static void saveImageFolderPath(const QString& path);
    static void saveVideoFolderPath(const QString& path);

    // The path less its extension; a path without one comes back unchanged.
    static QString folderPathWithNoExtension(const QString& path);
};

// Sizes of the volume that holds the record folder.
class FFDeviceInfo {
public:
    static std::uint64_t freeBytes();
    static std::uint64_t totalBytes();
};
