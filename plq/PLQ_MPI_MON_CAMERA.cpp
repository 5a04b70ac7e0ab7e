/*
 * Runs live media for a directly reached camera over a QVSP channel. Connect opens the channel and
 * Realplay starts the media; the channel then calls the two free handlers on its own thread, with
 * the camera as their user value, and they pass on to OnMediaData and OnConnState. Media goes
 * either to the user's callback or into the frame list that GetFrame reads. Failures in Connect,
 * Realplay and StopPlay are kept through SetLastError, which also logs them.
 */
#include "plq/PLQ_MPI_MON_CAMERA.h"

#include "plq/PLQ_LOG.h"
#include "plq/PLQ_MPI_MON_VCP.h"
#include "plq/PLQ_VPI_QVSP.h"

#include <cstring>

namespace {

// Head of a media block from the channel: ACQID, 0, media attribute, length.
constexpr int kBlockHeadSize = 16;

}  // namespace

// Returns the code whether or not text is copied. The text is cut to fit: a size of 5 turns
// "Connect" into "Conn" and a terminator, and a null text gives an empty string.
int PLQ_F_MPI_MON_Camera_PR_CopyError(int in_iCode, const char* in_pText, int in_iTextSize, char* out_pText) {
    if (out_pText && in_iTextSize > 0) {
        const size_t n = in_pText ? strnlen(in_pText, static_cast<size_t>(in_iTextSize) - 1) : 0;
        if (n) std::memcpy(out_pText, in_pText, n);
        out_pText[n] = '\0';
    }
    return in_iCode;
}

// Media handler of the channel: (media kind, frame kind, time stamp, block,
// block length, camera).
void PLQ_F_MPI_MON_Camera_PR_DoQVSPMediaData(int in_iMediaKind, int in_iFrameKind, uint32_t in_dwTimeStamp,
                                             const char* in_pBlock, int in_iBlockLen, void* in_pUser) {
    // The user value is the pointer Realplay passed when it opened the stream, so the camera must
    // outlive the channel.
    if (in_pUser)
        static_cast<PLQ_C_VPI_QVSP_Camera*>(in_pUser)->OnMediaData(in_iMediaKind, in_iFrameKind, in_dwTimeStamp,
                                                                   in_pBlock, in_iBlockLen);
}

// State handler of the channel: (ACQID, 0, state, camera).
void PLQ_F_MPI_MON_Camera_PR_DoQVSPConnState(uint32_t /*in_dwAcqId*/, int /*in_iReserved*/, int in_iState,
                                             void* in_pUser) {
    if (in_pUser) static_cast<PLQ_C_VPI_QVSP_Camera*>(in_pUser)->OnConnState(in_iState);
}

// The channel's thread calls into this object, so it has to end before the members are destroyed.
PLQ_C_VPI_QVSP_Camera::~PLQ_C_VPI_QVSP_Camera() { Disconnect(); }

// Keeps at most 511 characters and logs the kept text at level 2. A success does not reset the
// code, so GetLastError goes on giving the last failure.
void PLQ_C_VPI_QVSP_Camera::SetLastError(int in_iCode, const char* in_pText) {
    m_iLastErrorCode = in_iCode;
    const char* text = in_pText ? in_pText : "";
    const size_t n = strnlen(text, sizeof m_szLastError - 1);
    std::memcpy(m_szLastError, text, n);
    m_szLastError[n] = '\0';
    PLQ_F_LOG_Print(m_szLastError, 2);
}

int PLQ_C_VPI_QVSP_Camera::GetLastError(int in_iTextSize, char* out_pText) {
    return PLQ_F_MPI_MON_Camera_PR_CopyError(m_iLastErrorCode, m_szLastError, in_iTextSize, out_pText);
}

// While a channel handle is held this returns OK at once and opens no second channel. Otherwise it
// needs both handles and the connection text that PLQ_F_MPI_MON_CreateCamera fills in.
int PLQ_C_VPI_QVSP_Camera::Connect(int in_iTimeoutMs) {
    if (m_hTcpConnect) return PLQ_MPI_MON_CAMERA_OK;
    if (!m_hMonClient || !m_hVpComSrv) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_MISSING, "m_hMonClient or m_hVpComSrv is NULL.");
        return PLQ_MPI_MON_CAMERA_ERR_MISSING;
    }
    // Made before the channel, so that media finds a list as soon as it arrives. If a later step
    // fails the list stays and the next Connect uses it again; Disconnect frees it.
    if (!m_pFrameList.load()) {
        PLQ_S_VPI_TOOLS_MFL_FRAMELIST* frames = PLQ_F_VPI_TOOLS_MFL_CreateFrameList(PLQ_MPI_MON_CAMERA_LIST_CAPACITY);
        if (!frames) {
            SetLastError(PLQ_MPI_MON_CAMERA_ERR_MISSING, "PLQ_F_VPI_TOOLS_MFL_CreateFrameList fail.");
            return PLQ_MPI_MON_CAMERA_ERR_MISSING;
        }
        m_pFrameList.store(frames);
    }
    char addr[40] = {};
    char user[64] = {};
    char pwd[64] = {};
    uint16_t port = 0;
    int channel = 0;
    const int ok = PLQ_F_MPI_MON_VCP_QVSP_GetConnParam(m_szConnParam, addr, &port, user, pwd, &channel);
    if (!ok) {
        std::memset(pwd, 0, sizeof pwd);
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_MISSING, "PLQ_F_MPI_MON_VCP_QVSP_GetConnParam fail.");
        return PLQ_MPI_MON_CAMERA_ERR_MISSING;
    }
    // Lets GetConnectState report 1 while the connect call below is running.
    m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_CONNECTING);
    m_hTcpConnect = PLQ_F_VPI_QVSP_PR_ConnectQvsServer(m_hVpComSrv, addr, port, user, pwd,
                                                       static_cast<uint32_t>(channel),
                                                       PLQ_F_MPI_MON_Camera_PR_DoQVSPConnState, this, in_iTimeoutMs);
    std::memset(pwd, 0, sizeof pwd);
    if (!m_hTcpConnect) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_CONNECT, "Connect server fail.");
        return PLQ_MPI_MON_CAMERA_ERR_CONNECT;
    }
    m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_CONNECTED);
    PLQ_F_LOG_PrintInfo("Connect camera success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

void PLQ_C_VPI_QVSP_Camera::Disconnect() {
    // The channel's thread ends before the frame list it feeds goes away.
    if (m_hTcpConnect) {
        PLQ_S_VPI_QVSP_CHANNEL* channel = m_hTcpConnect;
        m_hTcpConnect = nullptr;
        PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(channel);
    }
    if (PLQ_S_VPI_TOOLS_MFL_FRAMELIST* frames = m_pFrameList.exchange(nullptr))
        PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(frames);
    // The exchange makes the message appear only when the state was not already "none".
    if (m_iConnState.exchange(PLQ_MPI_MON_CAMERA_STATE_NONE) != PLQ_MPI_MON_CAMERA_STATE_NONE)
        PLQ_F_LOG_PrintInfo("Disconnect camera over!");
}

// Needs a channel from Connect. The stream argument is ignored.
int PLQ_C_VPI_QVSP_Camera::Realplay(int /*in_iStream*/) {
    if (!m_hTcpConnect) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_MISSING, "m_hTcpConnect is NULL.");
        return PLQ_MPI_MON_CAMERA_ERR_MISSING;
    }
    // A second start is refused until StopPlay, or a state report of 0 from the channel, clears
    // the flag.
    if (m_iPlaying.load()) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_PLAYING, "Playing.");
        return PLQ_MPI_MON_CAMERA_ERR_PLAYING;
    }
    if (!PLQ_F_VPI_QVSP_PR_OpenRealplay(m_hTcpConnect, 0, PLQ_F_MPI_MON_Camera_PR_DoQVSPMediaData, this)) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_PLAY, "Play fail.");
        return PLQ_MPI_MON_CAMERA_ERR_PLAY;
    }
    m_iPlaying.store(1);
    PLQ_F_LOG_PrintInfo("Realplay success!");
    return PLQ_MPI_MON_CAMERA_OK;
}

// The callback and its user value are replaced under one lock, so OnMediaData cannot pair a new
// callback with an old value. If Realplay fails, both stay as they were.
int PLQ_C_VPI_QVSP_Camera::RealplayEx(int in_iStream, PLQ_F_VPI_MEDIA_CALLBACK in_pCallBack, uint32_t in_dwUser) {
    const int rc = Realplay(in_iStream);
    if (rc == PLQ_MPI_MON_CAMERA_OK) {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_pMediaCallBack = in_pCallBack;
        m_dwMediaUser = in_dwUser;
    }
    return rc;
}

// Stopping when nothing plays is a success; only a missing channel is an error. The channel itself
// stays open, so Realplay can follow without another Connect.
int PLQ_C_VPI_QVSP_Camera::StopPlay() {
    if (!m_hTcpConnect) {
        SetLastError(PLQ_MPI_MON_CAMERA_ERR_MISSING, "m_hTcpConnect is NULL.");
        return PLQ_MPI_MON_CAMERA_ERR_MISSING;
    }
    if (m_iPlaying.load()) {
        PLQ_F_VPI_QVSP_PR_CloseRealplay(m_hTcpConnect, 0);
        m_iPlaying.store(0);
        PLQ_F_LOG_PrintInfo("Stop play success!");
    }
    return PLQ_MPI_MON_CAMERA_OK;
}

// The list gets frames only while no media callback is set, because OnMediaData delivers to one or
// the other.
PLQ_S_VPI_FRAME* PLQ_C_VPI_QVSP_Camera::GetFrame(int in_iTimeoutMs) {
    return PLQ_F_VPI_TOOLS_MFL_GetFrame(m_pFrameList.load(), in_iTimeoutMs);
}

void PLQ_C_VPI_QVSP_Camera::ReleaseFrame(PLQ_S_VPI_FRAME* in_pFrame) { PLQ_F_VPI_TOOLS_MFL_FreeFrame(in_pFrame); }

int PLQ_C_VPI_QVSP_Camera::GetFrameNum() { return PLQ_F_VPI_TOOLS_MFL_GetFrameNum(m_pFrameList.load()); }

void PLQ_C_VPI_QVSP_Camera::ReleaseAlarmInfo(PLQ_S_VPI_ALARM* in_pAlarm) { PLQ_F_VPI_TOOLS_MFL_FreeAlarm(in_pAlarm); }

// Runs on the channel's thread. Strips the 16-byte block head and passes on the rest with a new
// frame head: a block of 1016 bytes gives 1000 bytes of payload. Blocks shorter than the head are
// dropped; one of exactly 16 gives an empty payload.
void PLQ_C_VPI_QVSP_Camera::OnMediaData(int in_iMediaKind, int in_iFrameKind, uint32_t in_dwTimeStamp,
                                        const char* in_pBlock, int in_iBlockLen) {
    PLQ_S_VPI_TOOLS_MFL_FRAMELIST* frames = m_pFrameList.load();
    if (!frames || !in_pBlock || in_iBlockLen < kBlockHeadSize) return;
    // Zeroed first, so the words that the chosen branch does not set read as 0.
    PLQ_S_VPI_FRAME_HEAD head{};
    // Kind 1 is audio and any other value is treated as video. For video, frame kind 0 becomes 1
    // and all other kinds become 2.
    if (in_iMediaKind == 1) {
        head.aiWord[PLQ_VPI_FRAME_WORD_MEDIA_KIND] = 1;
        head.aiWord[PLQ_VPI_FRAME_WORD_AUDIO_CODEC] = 20;
        head.aiWord[PLQ_VPI_FRAME_WORD_AUDIO_FLAG] = 1;
    } else {
        head.aiWord[PLQ_VPI_FRAME_WORD_VIDEO_CODEC] = 10;
        head.aiWord[PLQ_VPI_FRAME_WORD_VIDEO_KIND] = in_iFrameKind == 0 ? 1 : 2;
    }
    // The cast keeps the 32 bits, so a stamp of 3000000000 is stored as -1294967296; converting
    // back to unsigned restores it.
    head.aiWord[PLQ_VPI_FRAME_WORD_TIMESTAMP] = static_cast<int32_t>(in_dwTimeStamp);
    const char* payload = in_pBlock + kBlockHeadSize;
    const int len = in_iBlockLen - kBlockHeadSize;
    PLQ_F_VPI_MEDIA_CALLBACK cb;
    uint32_t user;
    {
        // Copied under the lock and called after it is released, so a slow callback does not hold
        // up RealplayEx.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        cb = m_pMediaCallBack;
        user = m_dwMediaUser;
    }
    if (cb)
        cb(user, &head, payload, len);
    else
        PLQ_F_VPI_TOOLS_MFL_AddFrameData(frames, &head, payload, len);  // a full list drops it
}

// State 0 clears the playing flag as well, so Realplay is accepted again. State 1 restores only
// the connection state, and other values are ignored.
void PLQ_C_VPI_QVSP_Camera::OnConnState(int in_iState) {
    if (in_iState == 0) {
        m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_NONE);
        m_iPlaying.store(0);
        PLQ_F_LOG_Print("Disconnect!", 2);
    } else if (in_iState == 1) {
        // The channel reconnected by itself: the camera is connected again.
        m_iConnState.store(PLQ_MPI_MON_CAMERA_STATE_CONNECTED);
    }
}
