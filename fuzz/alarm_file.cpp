// "Config/Alarm.data" as the alarm manager reads it: any bytes give a list or
// nothing, never a crash; a list read back is archived again and reads the same.
#include <QByteArray>

#include "FuzzCheck.h"
#include "app/QVAlarmItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QVAlarmList> list = unarchiveAlarmList(bytes);
    if (!list) return 0;
    for (const QVAlarmItem& item : *list) {
        (void)item.type();
        (void)item.description();
        VOR_FUZZ_CHECK(item.isSameAlarm(item) == bool(item.type()));
    }
    const std::optional<QByteArray> again = archiveAlarmList(*list);
    VOR_FUZZ_CHECK(again);
    const std::optional<QVAlarmList> back = unarchiveAlarmList(*again);
    VOR_FUZZ_CHECK(back && *back == *list);
    return 0;
}
