#pragma once
// Pooled queues of alarms, record files, channel settings and network settings.
#include "ConfigRecords.h"
#include "PooledList.h"
#include "StreamRecords.h"

namespace vor {
struct VideoFilePolicy {
    // The old file-name text is freed and the record cleared, so a producer that
    // fills only some fields leaves the others zero.
    static void Recycle(VideoFileInfo* r);
    static void Release(VideoFileInfo* r);
};
}  // namespace vor

class CAlarmList : public vor::PooledList<AlarmInfo, vor::KeepContents<AlarmInfo>> {
public:
    explicit CAlarmList(int preallocated = 100) : PooledList(preallocated) {}
    ~CAlarmList() override = default;
};

class CVideoFileList : public vor::PooledList<VideoFileInfo, vor::VideoFilePolicy> {
public:
    explicit CVideoFileList(int preallocated = 100) : PooledList(preallocated) {}
    ~CVideoFileList() override = default;
};

class CDeviceInfoList : public vor::PooledList<_ChannelInfoSetting, vor::KeepContents<_ChannelInfoSetting>> {
public:
    explicit CDeviceInfoList(int preallocated = 32) : PooledList(preallocated) {}
    ~CDeviceInfoList() override = default;
};

class CNetworkList : public vor::PooledList<_NetworkSetting, vor::KeepContents<_NetworkSetting>> {
public:
    explicit CNetworkList(int preallocated = 32) : PooledList(preallocated) {}
    ~CNetworkList() override = default;
};
