/*
 * Holds a list of alarms that is read from its file on construction and goes back to disk only
 * through save(). One lock guards the shared instance, another the list inside each manager. A
 * caller's pointer keeps its manager alive after resetShareManager().
 */
#include "QVAlarmManager.h"

#include "app/FilePathManager.h"

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<QVAlarmManager> g_shared;

}  // namespace

std::shared_ptr<QVAlarmManager> QVAlarmManager::shareManager() {
    // Held across the test and the file read, so two first callers cannot build two managers.
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) g_shared = std::make_shared<QVAlarmManager>(FilePathManager::alarmFilePath());
    return g_shared;
}

void QVAlarmManager::resetShareManager() {
    std::lock_guard lock(g_sharedMutex);
    g_shared.reset();
}

QVAlarmManager::QVAlarmManager(const QString& filePath) : _path(filePath), _alarms(readAlarmListFromFile(filePath)) {}

bool QVAlarmManager::addAlarm(const QVAlarmItem& item) {
    std::lock_guard lock(_mutex);
    // The cut comes first, also for an item that turns out to be a repeat.
    while (_alarms.size() > kMaxHeld) _alarms.removeFirst();
    for (const QVAlarmItem& held : _alarms)
        if (held.isSameAlarm(item)) return false;
    _alarms.append(item);
    return true;
}

bool QVAlarmManager::save() {
    // Held through the write, so addAlarm() waits until it ends.
    std::lock_guard lock(_mutex);
    return writeAlarmListToFile(_alarms, _path);
}

QVAlarmList QVAlarmManager::alarms() const {
    std::lock_guard lock(_mutex);
    return _alarms;
}

void QVAlarmManager::setAlarms(const QVAlarmList& alarms) {
    std::lock_guard lock(_mutex);
    _alarms = alarms;
}
