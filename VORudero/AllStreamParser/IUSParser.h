#pragma once
// The device-session interface between the player and every protocol class.
// The order of the operations is fixed; the first 16 listed without a body in
// the comment below are pure, the rest have the defaults the player relies on.
#include "VORudero/AllStreamParser/ConfigRecords.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

class IUSParser {
public:
    IUSParser() = default;
    IUSParser(const IUSParser&) = delete;
    IUSParser& operator=(const IUSParser&) = delete;

    virtual int InitConnect(char* address, int port) = 0;
    virtual int Prepare(char* address, int port, char* user, char* password, int channel, int streamType) = 0;
    virtual int StartStream() = 0;
    virtual void InitSetupPort(int /*settingPort*/) {}
    virtual int GetChannelNum() { return 16; }
    // Ends whatever the object runs and cuts the calls under way on its other
    // threads. Safe to give again at any time and from any thread: on an idle
    // object (never prepared, or stopped already) it does nothing, sends
    // nothing and returns at once, however often it comes (a caller gives it
    // again, up to fifty times a second, while a call of its own is on its way
    // to the object).
    virtual void StopStream() = 0;
    virtual int GetStatus() = 0;
    virtual void SetStatus(int status) = 0;
    virtual int ClearAllList() = 0;
    virtual int DoPtzControl(int cmd, int data, int channel) = 0;
    virtual int DoPtzControlEx(int /*cmd*/, int /*data*/, int /*channel*/) { return 0; }
    virtual int SetDeviceChanelInfo(_ChannelInfoSetting setting) = 0;
    virtual int SetDeviceChannelInfoEx(_ChannelInfoSetting* /*settings*/) { return 0; }
    virtual int GetDeviceChanelInfo() = 0;
    virtual int SetNetwork(_NetworkSetting /*setting*/, int /*type*/) { return 1; }
    virtual int GetNetwork(int /*type*/) { return 1; }
    virtual int PlayVideoFile(VideoFileInfo file) = 0;
    virtual int SeekPlayBack(TimeInfo time) = 0;
    virtual int PausePlayBack() = 0;
    virtual int ResumePlayBack() = 0;
    virtual int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int fileType) = 0;
    virtual FrameInfo* GetNextFrame() { return nullptr; }
    virtual FrameInfo* GetNextKeyFrame() { return nullptr; }
    virtual int GetVideoFrameLeft() = 0;
    virtual int GetAudioFrameLeft() { return 0; }
    virtual FrameInfo* GetNextAudioFrame() { return nullptr; }
    virtual VideoFileInfo* GetNextVideoFile() { return nullptr; }
    virtual AlarmInfo* GetNextAlarm() { return nullptr; }
    virtual _ChannelInfoSetting* GetNextChanelInfo() { return nullptr; }
    virtual _NetworkSetting* GetNextNetwork() { return nullptr; }
    virtual int GetRecordSet(_RecordSet_* /*out*/) { return 0; }
    virtual int SetRecordSet(_RecordSet_ /*in*/) { return 0; }
    virtual int GetSystemInfo(_SystemInfo_* /*out*/) { return 0; }
    virtual int GetUserInfo(_UserManage_* /*out*/) { return 0; }
    virtual int SetUserInfo(_UserManage_ /*in*/) { return 0; }
    virtual int AddUserInfo(_AddUser_ /*in*/) { return 0; }
    virtual int DelUserInfo(_DelUser_ /*in*/) { return 0; }
    virtual int GetUserPrewPri(_USERPREWPRI_* /*out*/) { return 0; }
    virtual int SetUserPrewPri(_USERPREWPRI_ /*in*/) { return 0; }
    virtual int GetHDDInfo(hiCFG_HDD_INFO_S* /*out*/) { return 0; }
    virtual int GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S* /*out*/, hiCFG_ALARM_IN_ATTR_S* /*in*/, _QV_ZSLB_MOTION* /*motion*/) {
        return 0;
    }
    virtual int SetDeviceAlarm(int /*count*/, hiCFG_ALARM_OUT_ATTR_S /*out*/, hiCFG_ALARM_IN_ATTR_S /*in*/,
                               _QV_ZSLB_MOTION /*motion*/) {
        return 0;
    }
    virtual int GetTVMode() { return 0; }
    virtual int GetDeviceType() { return 0; }
    virtual int DoLogin() { return 1; }

    // After the operations, as every protocol class declares it.
    virtual ~IUSParser() = default;
};

// Player types with a protocol class.
enum PlayerType : int {
    PLAYER_OWSP = 0,
    PLAYER_ZSLB = 1,
    PLAYER_HB = 2,
    PLAYER_RM = 3,
    PLAYER_HZXM = 4,
    PLAYER_ZSXW = 6,
    PLAYER_HZZL = 8,
    PLAYER_HZXM_NET = 11,
    PLAYER_KEST = 13,
    PLAYER_QHKJ = 14,
    PLAYER_BXS = 15,
    PLAYER_QQZM = 16,
};

// A new protocol object for the player type, or null for a type without a class.
IUSParser* CreateStreamParser(int playerType);
// Deletes a parser made for the player type; does nothing for a null pointer or a
// type the factory makes nothing for.
void DestroyStreamParser(IUSParser* parser, int playerType);
