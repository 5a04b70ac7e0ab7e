#pragma once
// The keys of the device dictionary and of the device and channel entries in
// "Config/Device.data", spelt as stored files hold them. Writers and readers
// both use these constants. (Setting keys are in ConfigParamTool.h.)
namespace key {

// Device dictionary and device entries.
inline constexpr char kName[] = "kName";
inline constexpr char kAddress[] = "kAddress";
inline constexpr char kPort[] = "kPort";
inline constexpr char kUserName[] = "kUserName";
inline constexpr char kPassword[] = "kPassword";
inline constexpr char kMaxChannelNumber[] = "kMaxChannelNumber";
inline constexpr char kStreamType[] = "kStreamType";
inline constexpr char kSettingPort[] = "kSettingPort";
// Added by a page that works on one channel (counted from 0).
inline constexpr char kChannelNumber[] = "kChannelNumber";
// The device file: the list of devices, and each device's list of channels.
inline constexpr char kDeviceDvr[] = "kDeviceDvr";
inline constexpr char kDeviceCam[] = "kDeviceCam";
// Channel entries.
inline constexpr char kCamName[] = "kCamName";
inline constexpr char kCamNumber[] = "kCamNumber";

}  // namespace key
