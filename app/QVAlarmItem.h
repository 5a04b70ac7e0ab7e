#pragma once
// One alarm a device reported, as the alarm list keeps and shows it, and the
// list's file format: a keyed archive (binary property list) whose root object
// is the list, each item archived with "devname", "time", "channel" and "type".
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "VORudero/AllStreamParser/StreamRecords.h"

class QVAlarmItem {
public:
    QVAlarmItem() = default;
    // time, type code and channel (counted from 1) from the record; no device name.
    explicit QVAlarmItem(const AlarmInfo& alarm);

    QString devName() const { return _devName; }
    void setDevName(const QString& name) { _devName = name; }
    QString time() const { return _time; }
    void setTime(const QString& time) { _time = time; }
    // The stored type code as decimal text.
    QString typeCode() const { return _type; }
    void setType(const QString& code) { _type = code; }
    // The name of the stored code; none for a code without a name.
    std::optional<QString> type() const;
    int channel() const { return _channel; }
    void setChannel(int channel) { _channel = channel; }

    // The fixed name of an alarm type code; none for other codes.
    static std::optional<QString> converWithType(int code);

    // Same device, same named type, same channel, times at most 10 s apart.
    bool isSameAlarm(const QVAlarmItem& other) const;

    QString description() const;

    bool operator==(const QVAlarmItem& o) const {
        return _devName == o._devName && _time == o._time && _type == o._type && _channel == o._channel;
    }

private:
    QString _devName;
    QString _time;
    QString _type;
    int _channel = 0;
};

using QVAlarmList = QList<QVAlarmItem>;

// The list as keyed-archive bytes (binary property list); none when it cannot be encoded.
std::optional<QByteArray> archiveAlarmList(const QVAlarmList& list);
// The list from keyed-archive bytes; none for anything that is not such an archive
// of alarm items (empty, truncated, foreign, references out of range).
std::optional<QVAlarmList> unarchiveAlarmList(const QByteArray& bytes);

// Writes the list to path, replacing the file whole (mode 0600). The folder
// must exist; it is not made. False when the write failed.
bool writeAlarmListToFile(const QVAlarmList& list, const QString& path);
// Creates an empty file at path when nothing is there (its folder is not made),
// then reads it; an empty, unreadable or foreign file gives an empty list.
QVAlarmList readAlarmListFromFile(const QString& path);
