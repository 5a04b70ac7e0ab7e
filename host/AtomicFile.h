#pragma once
// Configuration files are replaced whole: the new content goes to a temporary
// file beside the old one, which is renamed over it only once everything is
// written, so a crash or a full disk never leaves a half-written file.
#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace host {

// Writes data to path atomically. Missing parent folders are made; the file's
// own folder, when it has to be made, gets folderMode. The file gets fileMode.
// On failure the old file (if any) is untouched and *error says why.
bool writeFileAtomically(const QString& path, const QByteArray& data, mode_t fileMode, mode_t folderMode,
                         QString* error = nullptr);

// Makes path and any missing parents; the last folder gets mode when it is new.
bool makeFolder(const QString& path, mode_t mode, QString* error = nullptr);

}  // namespace host
