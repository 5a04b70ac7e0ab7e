#pragma once
// A camera of the monitoring platform's device tree behind one interface:
// connect, live and back play with play control, a frame list the user takes
// media from, PTZ, recording on the platform, record-file search and alarms.
// PLQ_F_MPI_MON_CreateCamera makes a PLQ_C_VPI_KTPW_Camera (reached through
// the platform's transaction protocol, plq/PLQ_VPI_KTPW.h) or, for vendor 1005
// reached directly, a PLQ_C_VPI_QVSP_Camera (live media from a QVSP media
// server); PLQ_F_MPI_MON_DestroyCamera deletes it through the interface.
#include "plq/PLQ_MPI_MON_CLT.h"
#include "plq/PLQ_TOOLS.h"
#include "plq/PLQ_VPI_TOOLS.h"
#include "plq/PLQ_VP_COM.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// One entry of a record-file search, as the list hands it out (zero-filled).
struct PLQ_S_VPI_RECORD_FILE {
    char szFileName[128];  // at most 127 characters, terminated
    uint32_t dwAt132;      // the entry's words, named by their wire offset
    uint32_t dwAt136;
    PLQ_S_VPI_TIME stFirstTime;
    PLQ_S_VPI_TIME stSecondTime;
    uint32_t dwAt128;
    uint32_t dwAt164;
    uint32_t dwAt168;
};
static_assert(sizeof(PLQ_S_VPI_RECORD_FILE) == 172);
static_assert(offsetof(PLQ_S_VPI_RECORD_FILE, dwAt132) == 128);
static_assert(offsetof(PLQ_S_VPI_RECORD_FILE, stFirstTime) == 136);
static_assert(offsetof(PLQ_S_VPI_RECORD_FILE, stSecondTime) == 148);
static_assert(offsetof(PLQ_S_VPI_RECORD_FILE, dwAt128) == 160);
static_assert(offsetof(PLQ_S_VPI_RECORD_FILE, dwAt168) == 168);

// Media callback: user value, frame head, payload, payload length.
typedef void (*PLQ_F_VPI_MEDIA_CALLBACK)(uint32_t in_dwUser, const PLQ_S_VPI_FRAME_HEAD* in_pHead,
                                         const char* in_pData, int in_iDataLen);
// Alarm callback: user value, alarm head, text, text length including its NUL.
typedef void (*PLQ_F_VPI_ALARM_CALLBACK)(uint32_t in_dwUser, const PLQ_S_VPI_ALARM_HEAD* in_pHead,
                                         const char* in_pText, int in_iTextLen);

// Result codes kept as the camera's last error.
enum {
    PLQ_MPI_MON_CAMERA_OK = 0,
    PLQ_MPI_MON_CAMERA_ERR_MISSING = 1,        // QVSP: handle, list, parameters or channel missing
    PLQ_MPI_MON_CAMERA_ERR_CONNECT = 2,
    PLQ_MPI_MON_CAMERA_ERR_USER_ID = 3,
    PLQ_MPI_MON_CAMERA_ERR_PWD = 4,
    PLQ_MPI_MON_CAMERA_ERR_USER_OR_PWD = 5,
    PLQ_MPI_MON_CAMERA_ERR_CONNECTING = 6,
    PLQ_MPI_MON_CAMERA_ERR_CONNECTED = 7,
    PLQ_MPI_MON_CAMERA_ERR_PLAY = 8,           // QVSP: live play did not start
    PLQ_MPI_MON_CAMERA_ERR_CALL = 10,
    PLQ_MPI_MON_CAMERA_ERR_RESULT = 11,
    PLQ_MPI_MON_CAMERA_ERR_CREATE_LIST = 12,
    PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED = 13,
    PLQ_MPI_MON_CAMERA_ERR_FILL_LIST = 14,
    PLQ_MPI_MON_CAMERA_ERR_PLAYING = 15,       // or, for play control, not playing
    PLQ_MPI_MON_CAMERA_ERR_NO_PLAY = 16,
    PLQ_MPI_MON_CAMERA_ERR_LOGGED_ELSEWHERE = 20,
};

enum {
    PLQ_MPI_MON_CAMERA_STATE_NONE = 0,
    PLQ_MPI_MON_CAMERA_STATE_CONNECTING = 1,
    PLQ_MPI_MON_CAMERA_STATE_CONNECTED = 2,
};
enum {
    PLQ_MPI_MON_CAMERA_PLAY_STOPPED = 0,
    PLQ_MPI_MON_CAMERA_PLAY_PLAYING = 1,
    PLQ_MPI_MON_CAMERA_PLAY_PAUSED = 2,
};

enum {
    PLQ_MPI_MON_CAMERA_LIST_CAPACITY = 1024,
    PLQ_MPI_MON_CAMERA_ERROR_TEXT_SIZE = 512,
};

struct PLQ_S_VPI_QVSP_CHANNEL;

// The camera interface. Operations run on the user's thread; the base fields
// are written by PLQ_F_MPI_MON_CreateCamera after construction.
class PLQ_I_MPI_MON_Camera {
public:
    PLQ_I_MPI_MON_Camera() = default;
    PLQ_I_MPI_MON_Camera(const PLQ_I_MPI_MON_Camera&) = delete;
    PLQ_I_MPI_MON_Camera& operator=(const PLQ_I_MPI_MON_Camera&) = delete;

    // 0 on success, else the code kept as the last error.
    virtual int Connect(int in_iTimeoutMs) = 0;
    virtual void Disconnect() = 0;
    // 0 not connected, 1 connecting, 2 connected.
    virtual int GetConnectState() = 0;
    virtual int IsBackplay() = 0;
    // 0 stopped, 1 playing, 2 paused.
    virtual int GetPlayState() = 0;
    // The last code; the text gets at most in_iTextSize - 1 characters and a
    // terminator (nothing for a null buffer or a size of 0 or less).
    virtual int GetLastError(int in_iTextSize, char* out_pText) = 0;
    // A list of PLQ_S_VPI_RECORD_FILE records, or null.
    virtual PLQ_S_TOOLS_LIST* SearchRecordFile(const PLQ_S_VPI_TIME* in_pStart, const PLQ_S_VPI_TIME* in_pEnd,
                                               int in_iRecordType) = 0;
    virtual void ReleaseRecordFileList(PLQ_S_TOOLS_LIST* in_pList) = 0;
    virtual int RecordFileList_MoveFirst(PLQ_S_TOOLS_LIST* in_pList) = 0;
    // 1 with the next record copied out, 0 at the end (or with nothing to give).
    virtual int RecordFileList_GetNext(PLQ_S_TOOLS_LIST* in_pList, PLQ_S_VPI_RECORD_FILE* out_pRecordFile) = 0;
    virtual int Realplay(int in_iStream) = 0;
    virtual int RealplayEx(int in_iStream, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) = 0;
    virtual int Backplay(const char* in_pFileName) = 0;
    virtual int BackplayEx(const char* in_pFileName, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) = 0;
    virtual int StopPlay() = 0;
    virtual int PlayControl(int in_iCommand, int in_iValue) = 0;
    // A frame taken from the frame list (the caller's until ReleaseFrame), or null.
    virtual PLQ_S_VPI_FRAME* GetFrame(int in_iTimeoutMs) = 0;
    virtual void ReleaseFrame(PLQ_S_VPI_FRAME* in_pFrame) = 0;
    virtual int GetFrameNum() = 0;
    virtual int PtzControl(int in_iParam1, int in_iParam2, int in_iParam3, int in_iParam4) = 0;
    virtual int StartRecord() = 0;
    virtual int StopRecord() = 0;
    virtual int GetRecordState() = 0;
    // 1 done, 0 failed.
    virtual int StartGetAlarmInfo() = 0;
    virtual int StopGetAlarmInfo() = 0;
    virtual int GetAlarmState() = 0;
    virtual PLQ_S_VPI_ALARM* GetAlarmInfo(int in_iTimeoutMs) = 0;
    virtual int SetAlarmCallback(PLQ_F_VPI_ALARM_CALLBACK in_pCallBack, uint32_t in_dwUser) = 0;
    virtual void ReleaseAlarmInfo(PLQ_S_VPI_ALARM* in_pAlarm) = 0;

    // Deleting a camera through the interface runs its own teardown.
    virtual ~PLQ_I_MPI_MON_Camera() = default;

    int32_t m_iAccessKind = 0;  // 0 direct (QVSP), else through the platform (KTPW)
    uint32_t m_dwVendorId = 0;
    PLQ_H_MPI_MON_CLIENT m_hMonClient = nullptr;
    PLQ_H_VP_COM_SERVER m_hVpComSrv = nullptr;
    char m_szCameraId[32] = {};     // at most 31 characters
    char m_szConnParam[1024] = {};  // at most 1023 characters
};

// Copies the last error out as GetLastError describes.
int PLQ_F_MPI_MON_Camera_PR_CopyError(int in_iCode, const char* in_pText, int in_iTextSize, char* out_pText);

// A camera of vendor 1005 reached directly: live video and audio from a QVSP
// media server into its frame list or the user's media callback; nothing else.
class PLQ_C_VPI_QVSP_Camera : public PLQ_I_MPI_MON_Camera {
public:
    PLQ_C_VPI_QVSP_Camera() = default;
    ~PLQ_C_VPI_QVSP_Camera() override;

    int Connect(int in_iTimeoutMs) override;
    void Disconnect() override;
    int GetConnectState() override { return m_iConnState.load(); }
    int IsBackplay() override { return 0; }
    int GetPlayState() override { return m_iPlaying.load(); }
    int GetLastError(int in_iTextSize, char* out_pText) override;
    PLQ_S_TOOLS_LIST* SearchRecordFile(const PLQ_S_VPI_TIME*, const PLQ_S_VPI_TIME*, int) override { return nullptr; }
    void ReleaseRecordFileList(PLQ_S_TOOLS_LIST*) override {}
    int RecordFileList_MoveFirst(PLQ_S_TOOLS_LIST*) override { return 1; }
    // This camera has no record files: 0, nothing written.
    int RecordFileList_GetNext(PLQ_S_TOOLS_LIST*, PLQ_S_VPI_RECORD_FILE*) override { return 0; }
    int Realplay(int in_iStream) override;
    int RealplayEx(int in_iStream, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) override;
    int Backplay(const char*) override { return 0; }
    int BackplayEx(const char*, PLQ_F_VPI_MEDIA_CALLBACK, uint32_t) override { return 0; }
    int StopPlay() override;
    int PlayControl(int, int) override { return 0; }
    PLQ_S_VPI_FRAME* GetFrame(int in_iTimeoutMs) override;
    void ReleaseFrame(PLQ_S_VPI_FRAME* in_pFrame) override;
    int GetFrameNum() override;
    int PtzControl(int, int, int, int) override { return 0; }
    int StartRecord() override { return 0; }
    int StopRecord() override { return 0; }
    int GetRecordState() override { return 1; }
    int StartGetAlarmInfo() override { return 1; }
    int StopGetAlarmInfo() override { return 1; }
    int GetAlarmState() override { return 1; }
    PLQ_S_VPI_ALARM* GetAlarmInfo(int) override { return nullptr; }
    int SetAlarmCallback(PLQ_F_VPI_ALARM_CALLBACK, uint32_t) override { return 1; }
    void ReleaseAlarmInfo(PLQ_S_VPI_ALARM* in_pAlarm) override;

    void SetLastError(int in_iCode, const char* in_pText);

    // Called by the media channel on its thread.
    void OnMediaData(int in_iMediaKind, int in_iFrameKind, uint32_t in_dwTimeStamp, const char* in_pBlock,
                     int in_iBlockLen);
    void OnConnState(int in_iState);

private:
    std::atomic<int32_t> m_iConnState{0};
    std::atomic<int32_t> m_iPlaying{0};
    int32_t m_iLastErrorCode = 0;
    char m_szLastError[PLQ_MPI_MON_CAMERA_ERROR_TEXT_SIZE] = {};
    // Written by the user's thread, read by the channel's; the frame list
    // itself locks.
    std::atomic<PLQ_S_VPI_TOOLS_MFL_FRAMELIST*> m_pFrameList{nullptr};
    PLQ_S_VPI_QVSP_CHANNEL* m_hTcpConnect = nullptr;
    // The media callback and its user value change together.
    std::mutex m_callbackMutex;
    PLQ_F_VPI_MEDIA_CALLBACK m_pMediaCallBack = nullptr;
    uint32_t m_dwMediaUser = 0;
};
