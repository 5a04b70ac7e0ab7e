#pragma once
// The per-user preferences store of one edition: a QSettings file with typed
// reads that keep an absent key apart from a stored 0 or empty text. Every
// write through set...() is flushed to disk at once.
//
// Threading: one object may be used from any thread; calls are serialised.
#include <QByteArray>
#include <QSettings>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace host {

class Settings {
public:
    // The store in the given file (INI format; created on the first write).
    explicit Settings(const QString& filePath);
    // The file QSettings itself would use for (organisation, application) in the
    // user scope: <XDG config>/<organisation>/<application>.conf.
    static QString defaultFilePath(const QString& organisation, const QString& application);

    QString fileName() const;
    bool contains(const QString& key) const;

    // Absent: no value. An integer key holding a non-number reads as 0.
    std::optional<qint64> integer(const QString& key) const;
    std::optional<QString> text(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;

    // Store and flush; false when the flush failed (the value stays in memory
    // and goes with the next successful flush).
    bool setInteger(const QString& key, qint64 value);
    bool setText(const QString& key, const QString& value);
    bool setData(const QString& key, const QByteArray& value);
    bool remove(const QString& key);

    // Store without an explicit flush: the value reaches the disk with the next
    // flush (any write above, sync(), or the exit hook).
    void setIntegerLater(const QString& key, qint64 value);

    // Writes pending changes; false when the file could not be written.
    bool sync();

private:
    bool flushLocked();

    mutable std::mutex _mutex;
    std::unique_ptr<QSettings> _store;
};

}  // namespace host
