#pragma once
// Pooled queues of alarms, record files, channel settings and network settings.
//
// Bounds on what may wait unread (kMaxQueued): far above what normal use
// queues, low enough that a device flooding replies costs a few megabytes.
//   alarms           1,000  (drained every 500 ms once the stream runs; 24 bytes each)
//   record files    20,000  (one search of a busy recorder lists a few thousand)
//   channel settings   256  (one per channel, at most 32 channels a device)
//   network settings    64  (one per request)
#include "VORudero/AllStreamParser/ConfigRecords.h"
#include "base/PooledList.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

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
    static constexpr int kMaxQueued = 1000;
    explicit CAlarmList(int preallocated = 100, int maxQueued = kMaxQueued)
        : PooledList(preallocated, maxQueued, "alarm list") {}
    ~CAlarmList() override = default;
};

class CVideoFileList : public vor::PooledList<VideoFileInfo, vor::VideoFilePolicy> {
public:
    static constexpr int kMaxQueued = 20000;
    explicit CVideoFileList(int preallocated = 100, int maxQueued = kMaxQueued)
        : PooledList(preallocated, maxQueued, "record file list") {}
    ~CVideoFileList() override = default;
};

class CDeviceInfoList : public vor::PooledList<_ChannelInfoSetting, vor::KeepContents<_ChannelInfoSetting>> {
public:
    static constexpr int kMaxQueued = 256;
    explicit CDeviceInfoList(int preallocated = 32, int maxQueued = kMaxQueued)
        : PooledList(preallocated, maxQueued, "channel settings list") {}
    ~CDeviceInfoList() override = default;
};

class CNetworkList : public vor::PooledList<_NetworkSetting, vor::KeepContents<_NetworkSetting>> {
public:
    static constexpr int kMaxQueued = 64;
    explicit CNetworkList(int preallocated = 32, int maxQueued = kMaxQueued)
        : PooledList(preallocated, maxQueued, "network settings list") {}
    ~CNetworkList() override = default;
};
