/*
 * Replaces a file's content in one step and makes the folder it needs. writeFileAtomically() first
 * has makeFolder() provide the folder, then writes through a QSaveFile, whose commit() renames the
 * finished temporary file over path. A failure returns false and puts the reason in *error if the
 * caller passed one.
 */
#include "AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace host {

bool makeFolder(const QString& path, mode_t mode, QString* error) {
    const QFileInfo info(path);
    if (info.isDir()) return true;
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) {
        if (error) *error = QString("cannot create the folder %1").arg(parent);
        return false;
    }
    // The last folder is made with mkdir() because that sets mode (less the umask) as it creates
    // it. EEXIST passes, since another process may have made the folder after the check above;
    // isDir() below then tells a folder from a file.
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST) {
        if (error) *error = QString("cannot create the folder %1: %2").arg(info.absoluteFilePath(), std::strerror(errno));
        return false;
    }
    if (!QFileInfo(path).isDir()) {
        if (error) *error = QString("%1 exists and is not a folder").arg(info.absoluteFilePath());
        return false;
    }
    return true;
}

bool writeFileAtomically(const QString& path, const QByteArray& data, mode_t fileMode, mode_t folderMode,
                         QString* error) {
    if (!makeFolder(QFileInfo(path).absolutePath(), folderMode, error)) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = QString("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The temporary file becomes the file: give it its mode before any data.
    if (::fchmod(file.handle(), fileMode) != 0) {
        if (error) *error = QString("cannot set the mode of %1: %2").arg(path, std::strerror(errno));
        file.cancelWriting();
        return false;
    }
    if (file.write(data) != data.size()) {
        if (error) *error = QString("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    // Data that write() only buffered is flushed here, so an error such as a full disk may first
    // show now.
    if (!file.commit()) {
        if (error) *error = QString("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace host
