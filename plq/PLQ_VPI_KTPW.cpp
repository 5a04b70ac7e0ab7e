/*
 * Drives one camera through a remote-call client: it logs in, starts and stops live or recorded
 * playback, searches recordings, and sends movement, recording and alarm requests. Requests go
 * through Call, which turns transport errors and non-zero results into a stored last error. Pushed
 * media and alarms come back through OnRecvData, which hands them to a registered callback or
 * queues them in the frame and alarm lists for polling. Connection, play and alarm states are
 * atomics shared by the calling side and the client's callbacks, while the callback pointers have
 * their own mutex. Connect has to succeed before the requests are of use, and Disconnect stops the
 * client before it destroys the lists.
 */
#include "plq/PLQ_VPI_KTPW.h"

#include "plq/PLQ_LOG.h"
#include "plq/PLQ_VPI_KTPW_MSG.h"
#include "plq/PlqLimits.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace ktpw = plq::ktpw;

// A reply too short for the word the operation needs is reported like a failed
// call with this code ("Other error").
constexpr int kShortReply = -7;

// A steady clock is used because only differences between two readings matter, and changes to the
// system time must not make media look late or fresh.
int64_t NowMs() {
    using namespace std::chrono;
    // +1 keeps 0 free for "no media noted".
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

// Truncates to fit and always terminates: with a size of 4, "abcdef" becomes "abc". The size must
// be at least 1, and a null input is copied as an empty text.
void CopyText(char* out, size_t size, const char* in) {
    if (!in) in = "";
    const size_t n = strnlen(in, size - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

void Info(const char* text) { PLQ_F_LOG_PrintInfo(text); }

}  // namespace

// The client knows only plain functions, so the camera object travels as the user pointer and is
// cast back here and in the two functions below.
int PLQ_F_MPI_MON_Camera_PR_OnRecvData(void* in_pUser, const char* in_pMsg, int in_iMsgLen) {
    if (in_pUser) static_cast<PLQ_C_VPI_KTPW_Camera*>(in_pUser)->OnRecvData(in_pMsg, in_iMsgLen);
    return 0;
}

void PLQ_F_MPI_MON_Camera_PR_OnConnState(void* in_pUser, int in_iState) {
    if (in_pUser) static_cast<PLQ_C_VPI_KTPW_Camera*>(in_pUser)->OnConnState(in_iState);
}

void PLQ_F_MPI_MON_Camera_PR_OnTimer(int /*in_iTimerId*/, void* in_pUser) {
    if (in_pUser) static_cast<PLQ_C_VPI_KTPW_Camera*>(in_pUser)->OnTimer();
}

PLQ_C_VPI_KTPW_Camera::PLQ_C_VPI_KTPW_Camera(const char* in_pAddr, uint16_t in_usPort, const char* in_pBackupAddr,
                                             uint16_t in_usBackupPort)
    : m_usPort(in_usPort), m_usBackupPort(in_usBackupPort) {
    CopyText(m_szAddr, sizeof m_szAddr, in_pAddr);
    CopyText(m_szBackupAddr, sizeof m_szBackupAddr, in_pBackupAddr);
}

// The client calls back into this object, so it has to be stopped before the members go away.
PLQ_C_VPI_KTPW_Camera::~PLQ_C_VPI_KTPW_Camera() { Disconnect(); }

// Keeps the code and text for GetLastError and logs both on one line; code -7 with text "x" is
// logged as "[-7]x".
void PLQ_C_VPI_KTPW_Camera::SetLastError(int in_iCode, const char* in_pText) {
    m_iLastErrorCode = in_iCode;
    CopyText(m_szLastError, sizeof m_szLastError, in_pText);
    char line[600];
    std::snprintf(line, sizeof line, "[%d]%s", in_iCode, m_szLastError);
    PLQ_F_LOG_Print(line, 2);
}

int PLQ_C_VPI_KTPW_Camera::GetLastError(int in_iTextSize, char* out_pText) {
    return PLQ_F_MPI_MON_Camera_PR_CopyError(m_iLastErrorCode, m_szLastError, in_iTextSize, out_pText);
}

void PLQ_C_VPI_KTPW_Camera::StopTransClient() {
    if (!m_hTransClient) return;
    PLQ_H_SMP_COM_TRANS_CLIENT client = m_hTransClient;
    // The member is cleared before the stop, so a further call finds null and does not stop the
    // same client twice.
    m_hTransClient = nullptr;
    PLQ_F_SMP_COM_TRANS_StopClient(client);
}

// Sends one request and waits for its answer. With out_pdwResult the caller judges the remote
// result itself and OK means only that the call went through. Without it, a non-zero result
// becomes ERR_RESULT, and in_pRetFormat must then be a format taking exactly one long.
int PLQ_C_VPI_KTPW_Camera::Call(uint32_t in_dwMsgId, const std::vector<uint8_t>& in_body, const char* in_pName,
                                const char* in_pRetFormat, int in_iTimeoutMs, std::vector<uint8_t>* out_pReply,
                                uint32_t* out_pdwResult) {
    char* buf = nullptr;
    int cap = 0, len = 0, result = 0;
    const int rc = PLQ_F_SMP_COM_TRANS_CallRemoteProcess(m_hTransClient, in_dwMsgId,
                                                         reinterpret_cast<const char*>(in_body.data()),
                                                         static_cast<int>(in_body.size()), &result, &buf, &cap,
                                                         &len, in_iTimeoutMs);
    if (rc != PLQ_SMP_COM_TRANS_OK) {
        // The transport allocates the buffer, so it is freed on the failure path as well as after
        // the copy below.
        PLQ_F_SMP_COM_TRANS_FreeBuf(buf);
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_CALL, PLQ_F_MPI_MON_CLT_FormatCallError(in_pName, rc).c_str());
        return PLQ_MPI_MON_CAMERA_ERR_CALL;
    }
    if (out_pReply) {
        // The reply is filled before the result is judged, so it can hold data even when the call
        // ends in ERR_RESULT. An empty answer leaves it empty rather than with old content.
        out_pReply->clear();
        if (buf && len > 0) out_pReply->assign(buf, buf + len);
    }
    PLQ_F_SMP_COM_TRANS_FreeBuf(buf);
    if (out_pdwResult) {
        *out_pdwResult = static_cast<uint32_t>(result);
        return PLQ_MPI_MON_CAMERA_OK;
    }
    if (result != 0) {
        char text[256];
        std::snprintf(text, sizeof text, in_pRetFormat, static_cast<long>(result));
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_RESULT, text);
        return PLQ_MPI_MON_CAMERA_ERR_RESULT;
    }
    return PLQ_MPI_MON_CAMERA_OK;
}

// Builds the connection in a fixed order: lists, client, state callback, timer, login request. The
// state is CONNECTED only after all of them worked; a failure on the way undoes the earlier steps
// through Disconnect. The time limit is handed to each attempt anew and not shared: with 3000, the
// main address, the backup address and the login request each get 3000.
int PLQ_C_VPI_KTPW_Camera::Connect(int in_iTimeoutMs) {
    const int state = m_iConnState.load();
    if (state == PLQ_MPI_MON_CAMERA_STATE_CONNECTING) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_CONNECTING, "Connecting.");
        return PLQ_MPI_MON_CAMERA_ERR_CONNECTING;
    }
    if (state == PLQ_MPI_MON_CAMERA_STATE_CONNECTED) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_CONNECTED, "Connected.");
        return PLQ_MPI_MON_CAMERA_ERR_CONNECTED;
    }

    // The error is recorded first and everything built so far is torn down after it. A null text
    // means Call has already stored its own, more exact error, which must not be overwritten.
    auto fail = [this](int code, const char* text) {
        if (text) SetLastError(code, text);
        Disconnect();
        return code;
    };

    // The lists must exist before the client starts, because pushed messages can arrive from then
    // on. After a lost connection they are still there, so they are emptied and used again.
    if (PLQ_S_VPI_TOOLS_MFL_FRAMELIST* frames = m_pFrameList.load()) {
        PLQ_F_VPI_TOOLS_MFL_ClearFrameList(frames);
    } else {
        frames = PLQ_F_VPI_TOOLS_MFL_CreateFrameList(PLQ_MPI_MON_CAMERA_LIST_CAPACITY);
        if (!frames) return fail(PLQ_MPI_MON_CAMERA_ERR_CREATE_LIST, "Create frame list fail.");
        m_pFrameList.store(frames);
    }
    if (PLQ_S_VPI_TOOLS_MFL_ALARMLIST* alarms = m_pAlarmList.load()) {
        PLQ_F_VPI_TOOLS_MFL_ClearAlarmList(alarms);
    } else {
        alarms = PLQ_F_VPI_TOOLS_MFL_CreateAlarmList(PLQ_MPI_MON_CAMERA_LIST_CAPACITY);
        if (!alarms) return fail(PLQ_MPI_MON_CAMERA_ERR_CREATE_LIST, "Create alarm list fail.");
        m_pAlarmList.store(alarms);
    }

    m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_CONNECTING);
    // A connection reported lost only resets the state; the old client is still held and is ended
    // here before a new one replaces it.
    StopTransClient();

    m_hTransClient = PLQ_F_SMP_COM_TRANS_StartClient(m_szAddr, m_usPort, PLQ_F_MPI_MON_Camera_PR_OnRecvData, this,
                                                     in_iTimeoutMs);
    // The backup is tried only when the main address failed and both a backup address and a
    // non-zero backup port were given.
    if (!m_hTransClient && m_szBackupAddr[0] != '\0' && m_usBackupPort != 0) {
        m_hTransClient = PLQ_F_SMP_COM_TRANS_StartClient(m_szBackupAddr, m_usBackupPort,
                                                         PLQ_F_MPI_MON_Camera_PR_OnRecvData, this, in_iTimeoutMs);
    }
    if (!m_hTransClient) return fail(PLQ_MPI_MON_CAMERA_ERR_CONNECT, "Connect camera fail.");

    PLQ_F_SMP_COM_TRANS_SetStateCallBack(m_hTransClient, PLQ_F_MPI_MON_Camera_PR_OnConnState, this);
    // Without its timer the camera would never notice missing media: fail the
    // connect with the code the text is kept under.
    if (!PLQ_F_SMP_COM_TRANS_AddTimer(m_hTransClient, 1, 1, PLQ_F_MPI_MON_Camera_PR_OnTimer, this))
        return fail(PLQ_MPI_MON_CAMERA_ERR_CONNECT, "Start timer fail.");

    std::vector<uint8_t> reply;
    uint32_t result = 0;
    // The raw result is requested, so Call never uses the null format and the switch below can
    // give each login refusal its own error code.
    const int rc = Call(ktpw::kMsgConnectCamera, ktpw::BuildConnectCamera(m_szCameraId, m_dwVendorId, m_szConnParam),
                        "Connect camera", nullptr, in_iTimeoutMs, &reply, &result);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return fail(rc, nullptr);
    switch (result) {
        case 0:
            break;
        case 3:
            return fail(PLQ_MPI_MON_CAMERA_ERR_USER_ID, "Connect camera fail, userid error.");
        case 4:
            return fail(PLQ_MPI_MON_CAMERA_ERR_PWD, "Connect camera fail, pwd error.");
        case 5:
            return fail(PLQ_MPI_MON_CAMERA_ERR_USER_OR_PWD, "Connect camera fail, user or pwd error.");
        case 33:
            return fail(PLQ_MPI_MON_CAMERA_ERR_LOGGED_ELSEWHERE, "Connect camera fail, Account has been logged.");
        default: {
            char text[128];
            // The result passes through a signed 32-bit type so that negative codes read as such:
            // 0xFFFFFFFF is shown as -1, not as 4294967295.
            std::snprintf(text, sizeof text, "Connect camera fail, ret is %ld.",
                          static_cast<long>(static_cast<int32_t>(result)));
            return fail(PLQ_MPI_MON_CAMERA_ERR_RESULT, text);
        }
    }
    uint32_t handle = 0;
    // A result of 0 is not enough: without the login handle no later request could be built, so a
    // reply too short to hold it fails the connect.
    if (!ktpw::ReadLoginHandle(reply, &handle))
        return fail(PLQ_MPI_MON_CAMERA_ERR_CALL, PLQ_F_MPI_MON_CLT_FormatCallError("Connect camera", kShortReply).c_str());
    // The handle is stored before the state turns CONNECTED, and the later requests carry it to
    // name this login.
    m_dwLoginHandle = handle;
    m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_CONNECTED);
    Info("Connect camera success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

// Can be called repeatedly and on a camera that never connected: each resource is skipped when it
// is already gone.
void PLQ_C_VPI_KTPW_Camera::Disconnect() {
    // The client thread ends first, so no pushed message still reaches the lists.
    StopTransClient();
    // The exchange takes the pointer out of the member in one step, so the list is destroyed once
    // and later loads see null.
    if (PLQ_S_VPI_TOOLS_MFL_FRAMELIST* frames = m_pFrameList.exchange(nullptr))
        PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(frames);
    if (PLQ_S_VPI_TOOLS_MFL_ALARMLIST* alarms = m_pAlarmList.exchange(nullptr))
        PLQ_F_VPI_TOOLS_MFL_DestroyAlarmList(alarms);
    // The message is logged only when there was a state to leave, so a second Disconnect stays
    // silent.
    if (m_iConnState.exchange(PLQ_MPI_MON_CAMERA_STATE_NONE) != PLQ_MPI_MON_CAMERA_STATE_NONE)
        Info("Disconnect camera over!");
}

// Returns a new list that the caller must hand to ReleaseRecordFileList. Null means failure, with
// the reason in the last error; a search that yields no records gives an empty list instead.
PLQ_S_TOOLS_LIST* PLQ_C_VPI_KTPW_Camera::SearchRecordFile(const PLQ_S_VPI_TIME* in_pStart,
                                                          const PLQ_S_VPI_TIME* in_pEnd, int in_iRecordType) {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Search record file no connect camera.");
        return nullptr;
    }
    // A missing start or end is sent as an all-zero time.
    const PLQ_S_VPI_TIME none{};
    std::vector<uint8_t> reply;
    const int rc = Call(ktpw::kMsgSearchRecordFile,
                        ktpw::BuildSearchRecordFile(m_dwLoginHandle, in_pStart ? *in_pStart : none,
                                                    in_pEnd ? *in_pEnd : none, in_iRecordType),
                        "Search record file", "Search record file fail, ret is %ld.", plq::Limits().ktpwCallMs.load(),
                        &reply);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return nullptr;
    PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateList();
    if (!list) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_CREATE_LIST, "Search record file create list fail.");
        return nullptr;
    }
    for (const PLQ_S_VPI_RECORD_FILE& r : ktpw::ReadSearchReply(reply)) {
        // Records are stored as raw bytes of the whole structure, and RecordFileList_GetNext
        // copies the same size back out, so both sides must use the same type.
        if (!PLQ_F_TOOLS_LIST_AddData(list, &r, static_cast<int>(sizeof r))) {
            PLQ_F_TOOLS_LIST_DestroyList(list);
            SetLastError(PLQ_MPI_MON_CAMERA_ERR_FILL_LIST, "Search record file add data to list fail.");
            return nullptr;
        }
    }
    // Sets the cursor on the first record; without it the caller's first GetNext would find a null
    // cursor and report the end.
    PLQ_F_TOOLS_LIST_MoveFirst(list);
    return list;
}

void PLQ_C_VPI_KTPW_Camera::ReleaseRecordFileList(PLQ_S_TOOLS_LIST* in_pList) { PLQ_F_TOOLS_LIST_DestroyList(in_pList); }

int PLQ_C_VPI_KTPW_Camera::RecordFileList_MoveFirst(PLQ_S_TOOLS_LIST* in_pList) {
    PLQ_F_TOOLS_LIST_MoveFirst(in_pList);
    // The answer is 1 for an empty or null list too, so the end is recognised only by GetNext
    // returning 0.
    return 1;
}

int PLQ_C_VPI_KTPW_Camera::RecordFileList_GetNext(PLQ_S_TOOLS_LIST* in_pList, PLQ_S_VPI_RECORD_FILE* out_pRecordFile) {
    const void* rec = PLQ_F_TOOLS_LIST_GetNext(in_pList);
    if (!rec) return 0;
    // A null output skips the copy, but the cursor has already moved on, which passes over one
    // record.
    if (out_pRecordFile) std::memcpy(out_pRecordFile, rec, sizeof *out_pRecordFile);
    return 1;
}

// Starts live playback. It needs a connection and no playback under way, since live and recorded
// playback share one play state.
int PLQ_C_VPI_KTPW_Camera::Realplay(int in_iStream) {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Realplay no connect camera.");
        return PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    }
    if (m_iPlayState.load() != PLQ_MPI_MON_CAMERA_PLAY_STOPPED) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_PLAYING, "Realplay fail, playing.");
        return PLQ_MPI_MON_CAMERA_ERR_PLAYING;
    }
    const int rc = Call(ktpw::kMsgRealplay, ktpw::BuildRealplay(m_dwLoginHandle, in_iStream), "Realplay",
                        "Realplay fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), nullptr);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return rc;
    // The kind of playback is stored before the play state, so a StopPlay that sees PLAYING also
    // picks the matching stop message.
    m_iBackplay.store(0);
    m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_PLAYING);
    // Starts the media clock now rather than at the first frame, so OnTimer also notices a stream
    // that never delivers anything.
    m_llLastMediaTime.store(NowMs());
    Info("Realplay success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

void PLQ_C_VPI_KTPW_Camera::SetMediaCallback(PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) {
    // Callback and user value change together under the mutex, so OnRecvData never pairs a new
    // function with an old value.
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_pMediaCallBack = in_pCallBack;
    m_dwMediaUser = in_dwUser;
}

int PLQ_C_VPI_KTPW_Camera::RealplayEx(int in_iStream, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) {
    const int rc = Realplay(in_iStream);
    // Registered only after a successful start, so a refused call leaves the callback of the
    // running playback alone. While a callback is set, media goes to it and not to the frame list.
    if (rc == PLQ_MPI_MON_CAMERA_OK) SetMediaCallback(in_pCallBack, in_dwUser);
    return rc;
}

// Starts playing a recorded file under the same conditions as Realplay. The reply must also hold a
// playback id, which StopPlay and PlayControl send back to name this playback.
int PLQ_C_VPI_KTPW_Camera::Backplay(const char* in_pFileName) {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Backplay no connect camera.");
        return PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    }
    if (m_iPlayState.load() != PLQ_MPI_MON_CAMERA_PLAY_STOPPED) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_PLAYING, "Backplay fail, playing.");
        return PLQ_MPI_MON_CAMERA_ERR_PLAYING;
    }
    std::vector<uint8_t> reply;
    const int rc = Call(ktpw::kMsgBackplay, ktpw::BuildBackplay(m_dwLoginHandle, in_pFileName), "Backplay",
                        "Backplay fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), &reply);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return rc;
    uint32_t id = 0;
    // Checked before any state changes, so a reply without an id leaves the play state at STOPPED.
    if (!ktpw::ReadPlaybackId(reply, &id)) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_CALL, PLQ_F_MPI_MON_CLT_FormatCallError("Backplay", kShortReply).c_str());
        return PLQ_MPI_MON_CAMERA_ERR_CALL;
    }
    m_dwPlaybackId = id;
    m_iBackplay.store(1);
    m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_PLAYING);
    m_llLastMediaTime.store(NowMs());
    Info("Backplay success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

int PLQ_C_VPI_KTPW_Camera::BackplayEx(const char* in_pFileName, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack,
                                      uint32_t in_dwUser) {
    const int rc = Backplay(in_pFileName);
    if (rc == PLQ_MPI_MON_CAMERA_OK) SetMediaCallback(in_pCallBack, in_dwUser);
    return rc;
}

// Sends the stop message that fits the kind of playback; only the recorded kind needs the playback
// id. The play state turns STOPPED only when the camera confirms, so after a failed stop it still
// counts as playing.
int PLQ_C_VPI_KTPW_Camera::StopPlay() {
    int rc = PLQ_MPI_MON_CAMERA_OK;
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Stop play no connect camera.");
        rc = PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    } else if (m_iPlayState.load() == PLQ_MPI_MON_CAMERA_PLAY_STOPPED) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NO_PLAY, "Stop play fail, no play.");
        rc = PLQ_MPI_MON_CAMERA_ERR_NO_PLAY;
    } else {
        const bool back = m_iBackplay.load() != 0;
        rc = Call(back ? ktpw::kMsgStopBackplay : ktpw::kMsgStopRealplay,
                  back ? ktpw::BuildStopBackplay(m_dwLoginHandle, m_dwPlaybackId)
                       : ktpw::BuildStopRealplay(m_dwLoginHandle),
                  "Stop play", "Stop play fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), nullptr);
        if (rc == PLQ_MPI_MON_CAMERA_OK) {
            m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_STOPPED);
            Info("Stop play success!");
        }
    }
    m_iBackplay.store(0);
    return rc;
}

// Sends a command with one value for the current playback and follows it in the local play state
// once the camera has accepted it.
int PLQ_C_VPI_KTPW_Camera::PlayControl(int in_iCommand, int in_iValue) {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Play control no connect camera.");
        return PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    }
    if (m_iPlayState.load() == PLQ_MPI_MON_CAMERA_PLAY_STOPPED) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_PLAYING, "Play control no play.");
        return PLQ_MPI_MON_CAMERA_ERR_PLAYING;
    }
    const int rc = Call(ktpw::kMsgPlayControl,
                        ktpw::BuildPlayControl(m_dwLoginHandle, m_dwPlaybackId, in_iCommand, in_iValue),
                        "Play control", "Play control fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), nullptr);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return rc;
    // Command 1 sets the state to PAUSED and command 2 back to PLAYING. Others leave it as it is,
    // and PAUSED still counts as playing for Realplay and StopPlay.
    if (in_iCommand == 1)
        m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_PAUSED);
    else if (in_iCommand == 2)
        m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_PLAYING);
    Info("Play control success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

// Takes a frame from the list that OnRecvData fills while no media callback is set. The caller
// returns it through ReleaseFrame.
PLQ_S_VPI_FRAME* PLQ_C_VPI_KTPW_Camera::GetFrame(int in_iTimeoutMs) {
    return PLQ_F_VPI_TOOLS_MFL_GetFrame(m_pFrameList.load(), in_iTimeoutMs);
}

void PLQ_C_VPI_KTPW_Camera::ReleaseFrame(PLQ_S_VPI_FRAME* in_pFrame) { PLQ_F_VPI_TOOLS_MFL_FreeFrame(in_pFrame); }

int PLQ_C_VPI_KTPW_Camera::GetFrameNum() { return PLQ_F_VPI_TOOLS_MFL_GetFrameNum(m_pFrameList.load()); }

// Passes the four values to the camera unchecked and keeps no state of them, so it needs a
// connection but no running playback.
int PLQ_C_VPI_KTPW_Camera::PtzControl(int in_iParam1, int in_iParam2, int in_iParam3, int in_iParam4) {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Ptz control no connect camera.");
        return PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    }
    const int rc = Call(ktpw::kMsgPtzControl,
                        ktpw::BuildPtzControl(m_dwLoginHandle, in_iParam1, in_iParam2, in_iParam3, in_iParam4),
                        "Ptz control", "Ptz control fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), nullptr);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return rc;
    Info("Ptz control success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

int PLQ_C_VPI_KTPW_Camera::StartRecord() {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Start record no connect camera.");
        return PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    }
    // The local flag makes a repeated start succeed without another request; StopRecord does the
    // same for a repeated stop. The flag changes only after the camera has accepted the request.
    if (m_iRecording.load()) {
        Info("Current recording!");
        return PLQ_MPI_MON_CAMERA_OK;
    }
    const int rc = Call(ktpw::kMsgStartRecord, ktpw::BuildStartRecord(m_dwLoginHandle), "Start record",
                        "Start record fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), nullptr);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return rc;
    m_iRecording.store(1);
    Info("Start record success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

int PLQ_C_VPI_KTPW_Camera::StopRecord() {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED, "Stop record no connect camera.");
        return PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED;
    }
    if (!m_iRecording.load()) {
        Info("Current no record!");
        return PLQ_MPI_MON_CAMERA_OK;
    }
    const int rc = Call(ktpw::kMsgStopRecord, ktpw::BuildStopRecord(m_dwLoginHandle), "Stop record",
                        "Stop record fail, ret is %ld.", plq::Limits().ktpwCallMs.load(), nullptr);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return rc;
    m_iRecording.store(0);
    Info("Stop record success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

// Shared by the start and stop of alarm delivery. Unlike the other requests it returns 1 for
// success and 0 for failure; the error code is found through GetLastError.
int PLQ_C_VPI_KTPW_Camera::DoSubscribe(bool in_bStart) {
    if (m_iConnState.load() == PLQ_MPI_MON_CAMERA_STATE_NONE) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_NOT_CONNECTED,
                     in_bStart ? "Start get alarm info no connect camera." : "Stop get alarm info no connect camera.");
        return 0;
    }
    // When the wanted state is already in force, such as a start while the flag is 1, it reports
    // success without asking the camera.
    if ((m_iAlarmOn.load() != 0) == in_bStart) {
        Info(in_bStart ? "Current alarm is opened!" : "Current alarm is closed!");
        return 1;
    }
    const int rc = Call(ktpw::kMsgAlarmSubscribe, ktpw::BuildAlarmSubscribe(m_dwLoginHandle, in_bStart),
                        in_bStart ? "Start get alarm info" : "Stop get alarm info",
                        in_bStart ? "Start get alarm info fail, ret is %ld." : "Stop get alarm info fail, ret is %ld.",
                        plq::Limits().ktpwCallMs.load(), nullptr);
    if (rc != PLQ_MPI_MON_CAMERA_OK) return 0;
    m_iAlarmOn.store(in_bStart ? 1 : 0);
    Info(in_bStart ? "Start get alarm info success!" : "Stop get alarm info success!");
    return 1;
}

int PLQ_C_VPI_KTPW_Camera::StartGetAlarmInfo() { return DoSubscribe(true); }

int PLQ_C_VPI_KTPW_Camera::StopGetAlarmInfo() { return DoSubscribe(false); }

// Takes an alarm from the list, which receives entries only while no alarm callback is set. The
// caller returns it through ReleaseAlarmInfo.
PLQ_S_VPI_ALARM* PLQ_C_VPI_KTPW_Camera::GetAlarmInfo(int in_iTimeoutMs) {
    return PLQ_F_VPI_TOOLS_MFL_GetAlarm(m_pAlarmList.load(), in_iTimeoutMs);
}

int PLQ_C_VPI_KTPW_Camera::SetAlarmCallback(PLQ_F_VPI_ALARM_CALLBACK in_pCallBack, uint32_t in_dwUser) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_pAlarmCallBack = in_pCallBack;
    m_dwAlarmUser = in_dwUser;
    return 1;
}

void PLQ_C_VPI_KTPW_Camera::ReleaseAlarmInfo(PLQ_S_VPI_ALARM* in_pAlarm) { PLQ_F_VPI_TOOLS_MFL_FreeAlarm(in_pAlarm); }

// Entry point for everything the camera sends unasked. It sorts the message into media or alarm
// and ignores other kinds.
void PLQ_C_VPI_KTPW_Camera::OnRecvData(const char* in_pMsg, int in_iMsgLen) {
    if (!in_pMsg || in_iMsgLen <= 0) return;
    const ktpw::Pushed msg =
        ktpw::ReadPushed(ktpw::Bytes(reinterpret_cast<const uint8_t*>(in_pMsg), static_cast<size_t>(in_iMsgLen)));
    if (msg.kind == ktpw::Pushed::kMedia) {
        PLQ_F_VPI_MEDIA_CALLBACK cb;
        uint32_t user;
        {
            // The pair is copied under the lock and called after it is released, so a callback may
            // itself call SetMediaCallback without locking the same mutex twice.
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            cb = m_pMediaCallBack;
            user = m_dwMediaUser;
        }
        const char* payload = reinterpret_cast<const char*>(msg.payload);
        const int len = static_cast<int>(msg.payloadLen);
        if (cb) {
            cb(user, &msg.head, payload, len);
        } else {
            PLQ_S_VPI_TOOLS_MFL_FRAMELIST* frames = m_pFrameList.load();
            // Bounds the memory used when nobody fetches frames: with 199 queued the new frame is
            // still added, with 200 it is dropped and the older ones stay.
            if (PLQ_F_VPI_TOOLS_MFL_GetFrameNum(frames) >= 200) {
                PLQ_F_LOG_Print("PLQ_F_MPI_MON_Camera_PR_DoNTData_KTPW_MEDIA_DATA PLQ_F_VPI_TOOLS_MFL_GetFrameNum > 200.", 2);
            } else if (!PLQ_F_VPI_TOOLS_MFL_AddFrameData(frames, &msg.head, payload, len)) {
                PLQ_F_LOG_Print("PLQ_F_MPI_MON_Camera_PR_DoNTData_KTPW_MEDIA_DATA PLQ_F_VPI_TOOLS_MFL_AddFrameData fail.", 2);
            }
        }
        // Noted for dropped frames too, since what matters to OnTimer is that the camera is still
        // sending.
        m_llLastMediaTime.store(NowMs());
    } else if (msg.kind == ktpw::Pushed::kAlarm) {
        PLQ_S_VPI_ALARM_HEAD head{};
        // The head starts zeroed and at most its size less one is copied, so the camera id always
        // keeps a terminator.
        std::memcpy(head.szCameraId, m_szCameraId, strnlen(m_szCameraId, sizeof head.szCameraId - 1));
        head.uiAlarmValue = msg.alarmValue;
        head.stTime.usYear = msg.time.usYear;
        head.stTime.usMonth = msg.time.usMonth;
        head.stTime.ucDay = msg.time.ucDay;
        head.stTime.ucHour = msg.time.ucHour;
        head.stTime.ucMinute = msg.time.ucMinute;
        head.stTime.ucSecond = msg.time.ucSecond;
        head.stTime.uiMilliSecond = msg.time.uiMilliSecond;
        PLQ_F_VPI_ALARM_CALLBACK cb;
        uint32_t user;
        {
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            cb = m_pAlarmCallBack;
            user = m_dwAlarmUser;
        }
        // The text is bounded to the message and carries its terminator.
        const int len = static_cast<int>(msg.text.size()) + 1;
        if (cb)
            cb(user, &head, msg.text.c_str(), len);
        else
            PLQ_F_VPI_TOOLS_MFL_AddAlarmData(m_pAlarmList.load(), &head, msg.text.c_str(), len);
    }
}

// Declares the connection lost when media has stayed away too long. It only resets states; the
// client and the lists remain for the next Connect or Disconnect to deal with.
void PLQ_C_VPI_KTPW_Camera::OnTimer() {
    int64_t last = m_llLastMediaTime.load();
    if (last == 0) return;
    // With a limit of 10000 and the last media noted at 5000, a turn at 14999 returns here and one
    // at 15000 goes on.
    if (NowMs() - last < plq::Limits().ktpwMediaTimeoutMs.load()) return;
    // Only the turn that clears the noted time reports it.
    if (!m_llLastMediaTime.compare_exchange_strong(last, 0)) return;
    m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_NONE);
    m_iBackplay.store(0);
    m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_STOPPED);
    PLQ_F_LOG_Print("Long time did not receive the media data!", 2);
}

// The reported state is not looked at: each report from the client counts as a loss of the
// connection.
void PLQ_C_VPI_KTPW_Camera::OnConnState(int /*in_iState*/) { DoDisconnected("Disconnected!"); }

// Makes the same reset as OnTimer, so that Connect is allowed again. The client itself is left
// running until Connect or Disconnect stops it.
void PLQ_C_VPI_KTPW_Camera::DoDisconnected(const char* in_pWhy) {
    m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_NONE);
    m_iBackplay.store(0);
    m_iPlayState.store(PLQ_MPI_MON_CAMERA_PLAY_STOPPED);
    PLQ_F_LOG_Print(in_pWhy, 2);
}
