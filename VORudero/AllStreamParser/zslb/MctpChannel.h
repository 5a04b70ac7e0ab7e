#pragma once
// Per-channel settings between the device's MCTP records (video attributes per
// stream, PTZ attributes, motion, alarm input and alarm output) and the player's
// _ChannelInfoSetting. Pure functions over the device's byte records: fields
// the translation does not touch keep the device's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VORudero/AllStreamParser/ConfigRecords.h"

namespace mctp {

inline constexpr size_t kVideoAttrSize = 72;
inline constexpr size_t kPtzAttrSize = 48;
inline constexpr size_t kMotionSize = sizeof(hiCFG_MD_ATTR_S);          // 112
inline constexpr size_t kAlarmInSize = sizeof(hiCFG_ALARM_IN_ATTR_S);   // 88
inline constexpr size_t kAlarmOutSize = sizeof(hiCFG_ALARM_OUT_ATTR_S); // 240
inline constexpr int kMaxChannels = 16;
inline constexpr size_t kRecordAttrSize = sizeof(hiCFG_RECORDCHNATTR_S);      // 56
inline constexpr size_t kScheduleSize = sizeof(hiCFG_RECORDCHNSCHEDULE_S);   // 208

// The most bytes a device reply may fill into each cached area.
inline constexpr size_t kVideoCacheSize = 4096;
inline constexpr size_t kAlarmInCacheSize = 128;
inline constexpr size_t kAlarmOutCacheSize = 256;
inline constexpr size_t kMotionCacheSize = 4096;
inline constexpr size_t kPtzCacheSize = 1024;

// The device's channel records as last read.
struct ChannelAttr {
    std::vector<uint8_t> main, sub, alarmIn, alarmOut, motion, ptz;
    uint32_t videoSystem = 0;
};

// Whole records in an area, never more than the 16 channels a record set holds.
int RecordCount(const std::vector<uint8_t>& area, size_t recordSize);

// Device -> setting. A main rate above 1536 reads as level 6 whatever the format.
void MainToSetting(const uint8_t* record, uint32_t videoSystem, _VideoSetting* out);
void SubToSetting(const uint8_t* record, uint32_t videoSystem, _VideoSetting* out);
void PtzToSetting(const uint8_t* record, _PTZInfoSetting* out);
// a6 to a11 of channel i from the alarm records (motion may be null when the
// device sent no record for the channel); a0 to a5 are cleared.
void AlarmToSetting(const uint8_t* alarmIn, const uint8_t* alarmOut, const uint8_t* motion, int channel,
                    _DvrAlarmSetting* out);

// Setting -> device, in place.
void SettingToMain(const _VideoSetting& s, uint8_t* record);
void SettingToSub(const _VideoSetting& s, uint8_t* record);
void SettingToPtz(const _PTZInfoSetting& s, uint8_t* record);
// The alarm flags of one channel into its bytes of the alarm records and its
// motion record. `single`: the write names one channel, whose a7 then sets the
// alarm-input bytes 32-47 of every channel.
void AlarmChannelToDevice(const _DvrAlarmSetting& a, int channel, bool single, uint8_t* alarmIn, uint8_t* alarmOut,
                          uint8_t* motion);
// The flags every channel shares (a6, a9, a10).
void AlarmCommonToDevice(const _DvrAlarmSetting& a, uint8_t* alarmIn, uint8_t* alarmOut);

// One setting per channel from the device's records; none when the video and
// PTZ record counts differ. Without whole alarm records the alarm flags stay cleared.
std::vector<_ChannelInfoSetting> SettingsFromDevice(const ChannelAttr& a);
// A setting for channel s.nChannel (0..15) or every channel (255) into the
// records, cut to the channel count. False, records untouched, when a record
// is missing for a channel or the channel is not on the device.
bool ApplySetting(const _ChannelInfoSetting& s, ChannelAttr* a);

}  // namespace mctp
