#pragma once
// The shared list of the latest alarms and its file "Config/Alarm.data". Alarms
// arrive on the players' session threads: every addition (cut to 300, repeat
// test, append) and every write is one step under the manager's lock, and
// readers get a copy taken under the same lock.
#include <QString>
#include <memory>
#include <mutex>

#include "app/QVAlarmItem.h"

class QVAlarmManager {
public:
    // Before each addition the oldest items are dropped while more than this are
    // held, so the list holds at most kMaxHeld + 1 items.
    static constexpr int kMaxHeld = 300;

    // Made once, on the first call from any thread: reads the alarm file.
    static std::shared_ptr<QVAlarmManager> shareManager();
    // Drops the shared manager, so the next use reads the file again (tests).
    static void resetShareManager();

    // Reads the list from the file at path (made empty when missing and its folder exists).
    explicit QVAlarmManager(const QString& filePath);

    // True when the item was added; false for a repeat of a held item.
    bool addAlarm(const QVAlarmItem& item);
    // Writes the whole list to the file; false when the write failed.
    bool save();

    // A copy of the list, oldest first.
    QVAlarmList alarms() const;
    void setAlarms(const QVAlarmList& alarms);
    QString filePath() const { return _path; }

private:
    const QString _path;
    mutable std::mutex _mutex;
    QVAlarmList _alarms;
};
