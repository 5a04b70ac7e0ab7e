#pragma once
// A camera that the monitoring platform serves itself. It opens its own
// transaction-protocol connection (primary server, then the backup), logs the
// camera in, and asks the platform by request for live and back play, play
// control, PTZ, recording, record-file search and alarm delivery; the platform
// pushes media and alarms, which go to the frame and alarm lists or to the
// user's callbacks. A one-second timer drops the connection state when media
// stays away too long.
#include "plq/PLQ_MPI_MON_CAMERA.h"
#include "plq/PLQ_SMP_COM_TRANS.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class PLQ_C_VPI_KTPW_Camera : public PLQ_I_MPI_MON_Camera {
public:
    // The backup address may be empty and the backup port 0 (no backup).
    PLQ_C_VPI_KTPW_Camera(const char* in_pAddr, uint16_t in_usPort, const char* in_pBackupAddr,
                          uint16_t in_usBackupPort);
    ~PLQ_C_VPI_KTPW_Camera() override;

    int Connect(int in_iTimeoutMs) override;
    void Disconnect() override;
    int GetConnectState() override { return m_iConnState.load(); }
    int IsBackplay() override { return m_iBackplay.load(); }
    int GetPlayState() override { return m_iPlayState.load(); }
    int GetLastError(int in_iTextSize, char* out_pText) override;
    PLQ_S_TOOLS_LIST* SearchRecordFile(const PLQ_S_VPI_TIME* in_pStart, const PLQ_S_VPI_TIME* in_pEnd,
                                       int in_iRecordType) override;
    void ReleaseRecordFileList(PLQ_S_TOOLS_LIST* in_pList) override;
    int RecordFileList_MoveFirst(PLQ_S_TOOLS_LIST* in_pList) override;
    int RecordFileList_GetNext(PLQ_S_TOOLS_LIST* in_pList, PLQ_S_VPI_RECORD_FILE* out_pRecordFile) override;
    int Realplay(int in_iStream) override;
    int RealplayEx(int in_iStream, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) override;
    int Backplay(const char* in_pFileName) override;
    int BackplayEx(const char* in_pFileName, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) override;
    int StopPlay() override;
    int PlayControl(int in_iCommand, int in_iValue) override;
    PLQ_S_VPI_FRAME* GetFrame(int in_iTimeoutMs) override;
    void ReleaseFrame(PLQ_S_VPI_FRAME* in_pFrame) override;
    int GetFrameNum() override;
    int PtzControl(int in_iParam1, int in_iParam2, int in_iParam3, int in_iParam4) override;
    int StartRecord() override;
    int StopRecord() override;
    int GetRecordState() override { return m_iRecording.load(); }
    int StartGetAlarmInfo() override;
    int StopGetAlarmInfo() override;
    int GetAlarmState() override { return m_iAlarmOn.load(); }
    PLQ_S_VPI_ALARM* GetAlarmInfo(int in_iTimeoutMs) override;
    int SetAlarmCallback(PLQ_F_VPI_ALARM_CALLBACK in_pCallBack, uint32_t in_dwUser) override;
    void ReleaseAlarmInfo(PLQ_S_VPI_ALARM* in_pAlarm) override;

    void SetLastError(int in_iCode, const char* in_pText);

    // Called on the transaction client's thread.
    void OnRecvData(const char* in_pMsg, int in_iMsgLen);
    void OnTimer();
    void OnConnState(int in_iState);

private:
    // One request: 0 with the reply body, or the code it failed with (10, or 11
    // for a non-zero result), the last error set with the operation's texts.
    int Call(uint32_t in_dwMsgId, const std::vector<uint8_t>& in_body, const char* in_pName,
             const char* in_pRetFormat, int in_iTimeoutMs, std::vector<uint8_t>* out_pReply,
             uint32_t* out_pdwResult = nullptr);
    int DoBackplay(const char* in_pFileName);
    int DoSubscribe(bool in_bStart);
    void DoDisconnected(const char* in_pWhy);
    void StopTransClient();
    void SetMediaCallback(PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser);

    std::atomic<int32_t> m_iConnState{0};
    std::atomic<int32_t> m_iBackplay{0};
    std::atomic<int32_t> m_iPlayState{0};
    int32_t m_iLastErrorCode = 0;
    char m_szLastError[PLQ_MPI_MON_CAMERA_ERROR_TEXT_SIZE] = {};
    char m_szAddr[128] = {};
    uint16_t m_usPort = 0;
    char m_szBackupAddr[128] = {};
    uint16_t m_usBackupPort = 0;
    std::atomic<PLQ_S_VPI_TOOLS_MFL_FRAMELIST*> m_pFrameList{nullptr};
    std::atomic<PLQ_S_VPI_TOOLS_MFL_ALARMLIST*> m_pAlarmList{nullptr};
    PLQ_H_SMP_COM_TRANS_CLIENT m_hTransClient = nullptr;
    uint32_t m_dwLoginHandle = 0;
    std::atomic<int32_t> m_iRecording{0};
    std::atomic<int32_t> m_iAlarmOn{0};
    uint32_t m_dwPlaybackId = 0;
    // Each callback and its user value change together; the client thread reads
    // them under the same lock.
    std::mutex m_callbackMutex;
    PLQ_F_VPI_MEDIA_CALLBACK m_pMediaCallBack = nullptr;
    uint32_t m_dwMediaUser = 0;
    PLQ_F_VPI_ALARM_CALLBACK m_pAlarmCallBack = nullptr;
    uint32_t m_dwAlarmUser = 0;
    // Seconds on a steady clock; 0 = no media noted.
    std::atomic<int64_t> m_llLastMediaTime{0};
};
