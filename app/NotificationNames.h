#pragma once
// The names of the notifications the pages post and observe, spelt as the
// observers (and the pages of other editions) expect them, misspellings included.
// Posters and observers both use these constants.
namespace notification {

inline constexpr char kWindowDidResize[] = "WindowDidResizeNotification";
// Device outline page -> live page.
inline constexpr char kNewDeviceStartLive[] = "NewDeviceStartLiveNotification";
inline constexpr char kNewPlayerStartLive[] = "NewPlayerStartLiveNotificatinn";
inline constexpr char kStopDeviceLive[] = "StopDeviceLiveNotification";
inline constexpr char kStopChannelLive[] = "StopChannelLiveNotification";
inline constexpr char kDeviceDidChange[] = "DeviceDidChanngeNotification";
// PTZ and layout panel -> live page.
inline constexpr char kChangeScreenMode[] = "ChanngeScreemModeNodtifiaciton";
inline constexpr char kCaptureImage[] = "CaptureImageNotifiaction";
inline constexpr char kCaptureRecord[] = "CaptureRecordNotification";
inline constexpr char kPTZController[] = "PTZControllerNotification";
// Settings page -> live page.
inline constexpr char kChangeShowTitle[] = "ChangeShowTitleNotification";
inline constexpr char kChangePriority[] = "ChangePriorityNotification";
// Live page -> alarm page.
inline constexpr char kRemoteAlertChange[] = "RemoteAlertChanngeNotification";
// Settings page and main window -> main window: the local password switched on (1) or off (0).
inline constexpr char kChangeUserLoginCheck[] = "ChanngeUserLoginCheck";
// Local recordings search form -> its page: play this file.
inline constexpr char kStartLocalRecord[] = "StartLocalRecordNotification";
// Record search page -> playback page.
inline constexpr char kStartRemoteRecord[] = "StartRemoteRecordNotificaiton";

}  // namespace notification
