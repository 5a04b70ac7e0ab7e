/*
 * Keeps one INI file behind a mutex and gives it typed reads and writes. Setters change the
 * QSettings object in memory and return the result of flushLocked(), which pushes the change to
 * disk; setIntegerLater() skips that step, so its value waits for a later sync. Public instance
 * methods take the mutex themselves, and flushLocked() relies on them having done so.
 */
#include "Settings.h"

#include <QStandardPaths>
#include <cstdio>

#include "base/Log.h"

namespace host {

Settings::Settings(const QString& filePath) : _store(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

QString Settings::defaultFilePath(const QString& organisation, const QString& application) {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + organisation + "/" +
           application + ".conf";
}

QString Settings::fileName() const {
    std::lock_guard lock(_mutex);
    return _store->fileName();
}

bool Settings::contains(const QString& key) const {
    std::lock_guard lock(_mutex);
    return _store->contains(key);
}

std::optional<qint64> Settings::integer(const QString& key) const {
    std::lock_guard lock(_mutex);
    // The test and the read share one lock, so the key cannot disappear between them.
    if (!_store->contains(key)) return std::nullopt;
    bool ok = false;
    const qint64 v = _store->value(key).toLongLong(&ok);
    // Stored text such as "abc" fails the conversion and reads as 0, while an absent key has
    // already returned no value.
    return ok ? v : 0;
}

std::optional<QString> Settings::text(const QString& key) const {
    std::lock_guard lock(_mutex);
    if (!_store->contains(key)) return std::nullopt;
    return _store->value(key).toString();
}

std::optional<QByteArray> Settings::data(const QString& key) const {
    std::lock_guard lock(_mutex);
    if (!_store->contains(key)) return std::nullopt;
    return _store->value(key).toByteArray();
}

bool Settings::setInteger(const QString& key, qint64 value) {
    std::lock_guard lock(_mutex);
    _store->setValue(key, value);
    return flushLocked();
}

bool Settings::setText(const QString& key, const QString& value) {
    std::lock_guard lock(_mutex);
    _store->setValue(key, value);
    return flushLocked();
}

bool Settings::setData(const QString& key, const QByteArray& value) {
    std::lock_guard lock(_mutex);
    _store->setValue(key, value);
    return flushLocked();
}

bool Settings::remove(const QString& key) {
    std::lock_guard lock(_mutex);
    // QSettings also removes the keys below this one: removing "a" takes "a/b" with it.
    _store->remove(key);
    return flushLocked();
}

void Settings::setIntegerLater(const QString& key, qint64 value) {
    std::lock_guard lock(_mutex);
    _store->setValue(key, value);
}

bool Settings::sync() {
    std::lock_guard lock(_mutex);
    return flushLocked();
}

// The caller holds _mutex. It is not recursive, so locking it again here would deadlock.
bool Settings::flushLocked() {
    _store->sync();
    if (_store->status() == QSettings::NoError) return true;
    VOR_LOG_ERROR("settings: could not write %s", qPrintable(_store->fileName()));
    return false;
}

}  // namespace host
