/*
 * Keeps one media channel to a streaming server alive over TCP and hands its audio and video to a
 * callback. The first connect, with login and channel request, runs on the caller's thread; a
 * worker thread then receives, reconnects after a drop and watches for missing media. Received
 * bytes gather in the channel's history buffer, are cut into length-prefixed packets, decoded by
 * stateless readers and passed on. Callbacks are set under a lock, while the link, history and
 * times belong to the worker once it runs. Release stops the worker before freeing the channel.
 */
#include "plq/PLQ_VPI_QVSP.h"

#include "base/ByteBuffer.h"
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SYS.h"
#include "plq/PLQ_TOOLS.h"
#include "plq/PlqLimits.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// ---- login word ----

namespace {

std::mutex g_wordMutex;
// Shared by all channels in the process. BuildLogin reads it anew for each login, so a new word
// takes effect at the next connect or reconnect.
char g_loginWord[PLQ_VPI_QVSP_LOGIN_WORD_MAX + 1] = "mocha";

// Two byte orders meet in this protocol: packet lengths are big-endian, while ids, counts, chunk
// sizes and timestamps are little-endian.
uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

int PLQ_F_VPI_QVSP_SetLoginWord(const char* word) {
    if (!word || std::strlen(word) > PLQ_VPI_QVSP_LOGIN_WORD_MAX) return 0;
    std::lock_guard<std::mutex> lock(g_wordMutex);
    // Zeroing the whole buffer first supplies the terminator and removes the tail of a longer
    // earlier word. A null or too long word was turned away above with the old one kept.
    std::memset(g_loginWord, 0, sizeof g_loginWord);
    std::memcpy(g_loginWord, word, std::strlen(word));
    return 1;
}

void PLQ_F_VPI_QVSP_GetLoginWord(char* out, int size) {
    if (!out || size <= 0) return;
    std::lock_guard<std::mutex> lock(g_wordMutex);
    std::snprintf(out, static_cast<size_t>(size), "%s", g_loginWord);
}

// ---- wire codec ----

void PLQ_F_VPI_QVSP_BuildLogin(uint8_t out[PLQ_VPI_QVSP_LOGIN_SIZE]) {
    std::memset(out, 0, PLQ_VPI_QVSP_LOGIN_SIZE);
    char word[PLQ_VPI_QVSP_LOGIN_WORD_MAX + 1];
    PLQ_F_VPI_QVSP_GetLoginWord(word, sizeof word);
    const size_t n = std::strlen(word);
    PutBe32(out, PLQ_VPI_QVSP_LOGIN_SIZE - 4);
    out[4] = 1;
    std::memcpy(out + 5, word, n);   // user name field, 30 bytes
    std::memcpy(out + 35, word, n);  // password field, 20 bytes
    std::memcpy(out + 56, "PC", 2);  // client type, 8 bytes
}

void PLQ_F_VPI_QVSP_BuildChRequest(uint8_t out[PLQ_VPI_QVSP_CHREQ_SIZE], uint32_t acqId) {
    std::memset(out, 0, PLQ_VPI_QVSP_CHREQ_SIZE);
    PutBe32(out, PLQ_VPI_QVSP_CHREQ_SIZE - 4);
    out[4] = 3;
    PutLe32(out + 5, acqId);
}

PLQ_E_VPI_QVSP_LOGIN PLQ_F_VPI_QVSP_ReadLoginReply(const uint8_t* p, size_t n, PLQ_S_VPI_QVSP_LOGIN_REPLY* r) {
    PLQ_S_VPI_QVSP_LOGIN_REPLY local{};
    if (!r) r = &local;
    *r = {};
    if (!p || n < 10) return PLQ_VPI_QVSP_LOGIN_NEED_MORE;
    r->dwRawLen = Le32(p);
    // A length with the top bit set turns negative and fails the lower limit. dwRawLen keeps the
    // same four bytes in the other order for the log.
    r->iPacketLen = static_cast<int32_t>(Be32(p));
    if (r->iPacketLen < 1 || r->iPacketLen > PLQ_VPI_QVSP_LOGIN_REPLY_MAX) return PLQ_VPI_QVSP_LOGIN_BAD_LENGTH;
    r->iAcqIdNum = static_cast<int32_t>(Le32(p + 6));
    if (r->iAcqIdNum < 0 || r->iAcqIdNum > PLQ_VPI_QVSP_ACQID_NUM_MAX) return PLQ_VPI_QVSP_LOGIN_BAD_COUNT;
    r->ucRespCode = p[5];
    // The entries take 5 bytes each after a 10-byte head, so a reply with 3 of them needs 5 * 3 +
    // 10 = 25 bytes before the result is judged.
    const size_t entries = 5 * static_cast<size_t>(r->iAcqIdNum) + 10;
    if (n < entries) return PLQ_VPI_QVSP_LOGIN_NEED_MORE;
    r->uiConsumed = static_cast<size_t>(r->iPacketLen) + 4;
    // A refusal is reported once the entries are there, without waiting for the rest of the
    // packet, since the caller closes the link anyway.
    if (r->ucRespCode != 1) return PLQ_VPI_QVSP_LOGIN_REFUSED;
    // The reply leaves the buffer only once all of it is there.
    if (n < r->uiConsumed) return PLQ_VPI_QVSP_LOGIN_NEED_MORE;
    return PLQ_VPI_QVSP_LOGIN_ACCEPTED;
}

PLQ_E_VPI_QVSP_CUT PLQ_F_VPI_QVSP_CutPacket(const uint8_t* p, size_t n, size_t* size, uint32_t* raw) {
    if (!p || n < 4) return PLQ_VPI_QVSP_CUT_NEED_MORE;
    // Example: the bytes 00 00 00 14 give a length of 20, so the packet is cut once 24 bytes are
    // present and size becomes 24. On a bad length, size receives the length alone, without the 4,
    // for the log.
    const uint32_t len = Be32(p);
    if (raw) *raw = Le32(p);
    if (len < 1 || len > PLQ_VPI_QVSP_PACKET_MAX) {
        if (size) *size = len;
        return PLQ_VPI_QVSP_CUT_BAD_LENGTH;
    }
    if (n < static_cast<size_t>(len) + 4) return PLQ_VPI_QVSP_CUT_NEED_MORE;
    if (size) *size = static_cast<size_t>(len) + 4;
    return PLQ_VPI_QVSP_CUT_PACKET;
}

PLQ_E_VPI_QVSP_PACKET PLQ_F_VPI_QVSP_ReadPacket(const uint8_t* p, size_t n, PLQ_S_VPI_QVSP_PACKET* out) {
    PLQ_S_VPI_QVSP_PACKET local{};
    if (!out) out = &local;
    *out = {};
    // Each field is read only when the packet holds it.
    if (!p || n < 6 || p[4] != 4) return PLQ_VPI_QVSP_PKT_IGNORED;
    // The result is judged before the type, so any packet of kind 4 whose result is not 1 counts
    // as a refusal, whatever else it holds.
    out->ucResult = p[5];
    if (out->ucResult != 1) return PLQ_VPI_QVSP_PKT_REFUSED;
    if (n < 8) return PLQ_VPI_QVSP_PKT_IGNORED;
    out->ucType = p[7];
    switch (out->ucType) {
        case 'a':
            if (n < 28) return PLQ_VPI_QVSP_PKT_IGNORED;
            out->dwAttribute = p[27];
            return PLQ_VPI_QVSP_PKT_ATTRIBUTE;
        case 'b': {
            if (n < 14) return PLQ_VPI_QVSP_PKT_BAD_AUDIO;
            // The chunk size must match what follows the 14-byte audio head: a 174-byte packet has
            // to state 160. A mismatch rejects the packet rather than trimming it.
            if (Le16(p + 12) != n - 14) return PLQ_VPI_QVSP_PKT_BAD_AUDIO;
            out->iMediaType = 1;
            out->iFrameType = 0;
            out->dwTimeStamp = Le32(p + 8);
            out->pPayload = p + 14;
            out->iPayloadLen = static_cast<int32_t>(n - 14);
            return PLQ_VPI_QVSP_PKT_MEDIA;
        }
        case 'c':
        case 'd':
        case 'e':
        case 'f': {
            if (n < 24) return PLQ_VPI_QVSP_PKT_BAD_VIDEO;
            if (Le16(p + 22) != n - 24) return PLQ_VPI_QVSP_PKT_BAD_VIDEO;
            out->iMediaType = 0;
            out->iFrameType = (out->ucType == 'e' || out->ucType == 'f') ? 1 : 0;
            out->dwTimeStamp = Le32(p + 18);
            // Points into the caller's buffer, so the packet has to stay in place until the
            // payload has been used.
            out->pPayload = p + 24;
            out->iPayloadLen = static_cast<int32_t>(n - 24);
            return PLQ_VPI_QVSP_PKT_MEDIA;
        }
        default:
            return PLQ_VPI_QVSP_PKT_IGNORED;
    }
}

// ---- channel ----

namespace {
// A whole packet of the largest size plus one receive.
constexpr size_t kHistoryCapacity = size_t(PLQ_VPI_QVSP_PACKET_MAX) + 4 + PLQ_VPI_QVSP_RECV_SIZE;
constexpr int kMsgSize = 4096;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// State of one channel. The caller's thread fills it and makes the first connect; after the thread
// starts, the worker uses the link, the receive buffer, history and times until Release has
// stopped it. Outside calls reach the media callback through cbMutex and stop the worker through
// iRun.
struct PLQ_S_VPI_QVSP_CHANNEL {
    // Between receives less than one whole packet remains, at most PLQ_VPI_QVSP_PACKET_MAX + 3
    // bytes, so the capacity leaves room for a full receive on top.
    PLQ_S_VPI_QVSP_CHANNEL() : history(kHistoryCapacity) {}

    std::atomic<int32_t> iRun{0};
    PLQ_S_THREAD* hThread = nullptr;
    PLQ_H_VP_COM_SERVER hVpComSrv = nullptr;     // not owned
    PLQ_H_VP_COM_TCPCLIENT hTcpClient = nullptr;  // owned; null while not connected
    PLQ_S_TOOLS_QUEUE* hQueue = nullptr;
    char szAddr[40] = {};
    uint16_t usPort = 0;
    char szUser[64] = {};
    char szPwd[64] = {};  // kept, never sent or logged
    uint32_t dwAcqId = 0;

    // Each callback travels with its user value; both are read and written together.
    std::mutex cbMutex;
    PLQ_F_VPI_QVSP_STATE_CALLBACK pStateCallBack = nullptr;
    void* pStateUser = nullptr;
    PLQ_F_VPI_QVSP_MEDIA_CALLBACK pMediaCallBack = nullptr;
    void* pMediaUser = nullptr;

    uint32_t dwMediaAttr = 0;
    // Used in the log text; the limit that CheckMediaTimeout applies is qvspMediaTimeoutMs.
    int32_t iMediaTimeout = 5;  // seconds, as logged
    // The flag marks whether the time below was ever taken, because no steady-clock value is
    // reserved to mean unset.
    bool bHasLastConnect = false;
    int64_t llLastConnectMs = 0;
    bool bHasLastMedia = false;
    int64_t llLastMediaMs = 0;

    char* pRecvBuf = nullptr;
    int iRecvBufSize = 0;
    int iRecvLen = 0;
    vor::ByteBuffer history;  // received bytes not yet cut into packets
    char* pReadBuf = nullptr;
    int iReadBufSize = 0;
    int iReadLen = 0;
    char* pMsgBuf = nullptr;

    bool bDetached = false;  // test seam: no link, no thread
    bool bDropped = false;
};

namespace {

using Channel = PLQ_S_VPI_QVSP_CHANNEL;

void LogLine(Channel* ch, int info, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void LogLine(Channel* ch, int info, const char* fmt, ...) {
    char local[512];
    char* buf = ch && ch->pMsgBuf ? ch->pMsgBuf : local;
    const size_t size = ch && ch->pMsgBuf ? kMsgSize : sizeof local;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (info)
        PLQ_F_LOG_PrintInfo(buf);
    else
        PLQ_F_LOG_Print(buf, 2);
}

void Notify(Channel* ch, int state) {
    PLQ_F_VPI_QVSP_STATE_CALLBACK cb;
    void* user;
    {
        // The pair is copied under the lock and called outside it, so a callback may itself call
        // OpenRealplay or CloseRealplay without blocking on cbMutex.
        std::lock_guard<std::mutex> lock(ch->cbMutex);
        cb = ch->pStateCallBack;
        user = ch->pStateUser;
    }
    if (cb) cb(ch->dwAcqId, 0, state, user);
}

int InitData(Channel* ch) {
    ch->pRecvBuf = static_cast<char*>(std::malloc(PLQ_VPI_QVSP_RECV_SIZE));
    ch->pMsgBuf = static_cast<char*>(std::malloc(kMsgSize));
    if (!ch->pRecvBuf || !ch->pMsgBuf) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_InitData malloc fail.", 2);
        return 0;
    }
    ch->iRecvBufSize = PLQ_VPI_QVSP_RECV_SIZE;
    if (!PLQ_F_TOOLS_QUEUE_InitQueue(&ch->hQueue)) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_InitData PLQ_F_TOOLS_QUEUE_InitQueue fail.", 2);
        return 0;
    }
    return 1;
}

void UninitData(Channel* ch) {
    std::free(ch->pRecvBuf);
    ch->pRecvBuf = nullptr;
    std::free(ch->pMsgBuf);
    ch->pMsgBuf = nullptr;
    std::free(ch->pReadBuf);
    ch->pReadBuf = nullptr;
    ch->history.clear();
    if (ch->hQueue) PLQ_F_TOOLS_QUEUE_UninitQueue(&ch->hQueue);
}

void DisConnectServer(Channel* ch) {
    if (ch->hTcpClient) PLQ_F_VP_COM_TcpClient_Destroy(ch->hTcpClient);
    // The null handle is what makes the next CheckConnect start a reconnection, and it makes a
    // second call here do nothing.
    ch->hTcpClient = nullptr;
}

// Drops the link and tells the user.
void DoDisconnect(Channel* ch) {
    DisConnectServer(ch);
    ch->bDropped = true;
    Notify(ch, 0);
}

int SendBytes(Channel* ch, const uint8_t* data, int len, const char* name) {
    if (!ch->hTcpClient) {
        LogLine(ch, 0, "%s no connect.", name);
        return 0;
    }
    if (PLQ_F_VP_COM_TcpClient_SendData(ch->hTcpClient, reinterpret_cast<const char*>(data), len, 500) != 0) {
        LogLine(ch, 0, "%s PLQ_F_VP_COM_TcpClient_SendData fail.", name);
        return 0;
    }
    return 1;
}

int SendRequest_Login(Channel* ch) {
    uint8_t packet[PLQ_VPI_QVSP_LOGIN_SIZE];
    PLQ_F_VPI_QVSP_BuildLogin(packet);
    const int ok = SendBytes(ch, packet, sizeof packet, "PLQ_F_VPI_QVSP_PR_CHS_SendRequest_Login");
    std::memset(packet, 0, sizeof packet);
    return ok;
}

int SendRequest_ChRequest(Channel* ch) {
    uint8_t packet[PLQ_VPI_QVSP_CHREQ_SIZE];
    PLQ_F_VPI_QVSP_BuildChRequest(packet, ch->dwAcqId);
    return SendBytes(ch, packet, sizeof packet, "PLQ_F_VPI_QVSP_PR_CHS_SendRequest_ChRequest");
}

// Connects, logs in and requests the channel; at once when a link exists.
int ConnectServer(Channel* ch, int connMs) {
    if (ch->hTcpClient) return 1;
    ch->hTcpClient = PLQ_F_VP_COM_TcpClient_Create(ch->hVpComSrv, PLQ_VP_COM_CONN_DIRECT_SYN, ch->szAddr, ch->usPort,
                                                   connMs);
    if (!ch->hTcpClient) {
        LogLine(ch, 0, "连接流媒体服务器失败，服务器IP地址：%s，端口号：%d，ACQID：%d.", ch->szAddr, ch->usPort,
                static_cast<int>(ch->dwAcqId));
        return 0;
    }
    if (!SendRequest_Login(ch)) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_ConnectServer PLQ_F_VPI_QVSP_PR_CHS_SendRequest_Login fail.", 2);
        DisConnectServer(ch);
        return 0;
    }
    ch->history.clear();
    const int64_t start = NowMs();
    while (ch->iRun.load()) {
        const int n = PLQ_F_VP_COM_TcpClient_RecvData(ch->hTcpClient, ch->pRecvBuf, ch->iRecvBufSize, 200);
        if (n < 0) break;
        ch->iRecvLen = n;
        if (n == 0) {
            // The wait is checked when a receive brings nothing, and it starts after the login was
            // sent, so connect time is not counted.
            if (NowMs() - start > plq::Limits().qvspLoginWaitMs.load()) {
                LogLine(ch, 0, "等待流媒体服务器登录应答消息超时，服务器IP地址：%s，端口号：%d，ACQID：%d.", ch->szAddr,
                        ch->usPort, static_cast<int>(ch->dwAcqId));
                break;
            }
            continue;
        }
        if (!ch->history.append(reinterpret_cast<const uint8_t*>(ch->pRecvBuf), static_cast<size_t>(n))) {
            PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_ConnectServer PLQ_F_MEM_MG_AddDataToBuf fail.", 2);
            break;
        }
        PLQ_S_VPI_QVSP_LOGIN_REPLY reply;
        const PLQ_E_VPI_QVSP_LOGIN r = PLQ_F_VPI_QVSP_ReadLoginReply(ch->history.data(), ch->history.size(), &reply);
        if (r == PLQ_VPI_QVSP_LOGIN_NEED_MORE) continue;
        if (r == PLQ_VPI_QVSP_LOGIN_BAD_LENGTH) {
            LogLine(ch, 0,
                    "ERROR: PLQ_F_VPI_QVSP_PR_CHS_SendRequest_Login iPacketLen error, iPacketLen: %d | %8.8X, "
                    "iTcpHisDataLen: %d.",
                    reply.iPacketLen, reply.dwRawLen, static_cast<int>(ch->history.size()));
            break;
        }
        if (r == PLQ_VPI_QVSP_LOGIN_BAD_COUNT) {
            LogLine(ch, 0, "PLQ_F_VPI_QVSP_PR_CHS_ConnectServer iAcqIdNum error, iAcqIdNum: %d.", reply.iAcqIdNum);
            break;
        }
        if (r == PLQ_VPI_QVSP_LOGIN_REFUSED) {
            LogLine(ch, 0, "PLQ_F_VPI_QVSP_PR_CHS_ConnectServer login fail, ucRespCode: %d, iAcqIdNum: %d.",
                    reply.ucRespCode, reply.iAcqIdNum);
            break;
        }
        // Removes the reply alone. Packets that came in right behind it stay in history and are
        // cut after the next receive.
        ch->history.consume(reply.uiConsumed);
        if (!SendRequest_ChRequest(ch)) break;
        // Without this a media time from the previous link could trigger the timeout at once.
        ch->bHasLastMedia = false;
        return 1;
    }
    // The link is left open here for Release to close. The 1 does not mean connected, so
    // CheckConnect tests iRun again before it reports state 1.
    if (!ch->iRun.load()) return 1;  // stopping: the thread ends anyway
    DisConnectServer(ch);
    return 0;
}

void SendMediaData(Channel* ch, const PLQ_S_VPI_QVSP_PACKET& pkt) {
    PLQ_F_VPI_QVSP_MEDIA_CALLBACK cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(ch->cbMutex);
        cb = ch->pMediaCallBack;
        user = ch->pMediaUser;
    }
    // With no callback set the media is dropped here, though it has already renewed the media
    // time.
    if (!cb) return;
    const size_t blockLen = PLQ_VPI_QVSP_MEDIA_HEAD_SIZE + static_cast<size_t>(pkt.iPayloadLen);
    auto* block = static_cast<char*>(std::malloc(blockLen));
    if (!block) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_SendMediaData malloc fail.", 2);
        return;
    }
    // The block starts with these four words, 16 bytes, in the machine's own byte order, and the
    // payload follows at sizeof head. PLQ_VPI_QVSP_MEDIA_HEAD_SIZE must equal that size, or
    // blockLen no longer fits the copy.
    const uint32_t head[4] = {ch->dwAcqId, 0, ch->dwMediaAttr, static_cast<uint32_t>(pkt.iPayloadLen)};
    std::memcpy(block, head, sizeof head);
    if (pkt.iPayloadLen > 0) std::memcpy(block + sizeof head, pkt.pPayload, static_cast<size_t>(pkt.iPayloadLen));
    cb(pkt.iMediaType, pkt.iFrameType, pkt.dwTimeStamp, block, static_cast<int>(blockLen), user);
    // The block lives for the callback's duration; a user who needs the data later has to copy it.
    std::free(block);
}

// 1 when the packet dropped the link.
int DoSingleTcpPacket(Channel* ch, const uint8_t* p, size_t n) {
    PLQ_S_VPI_QVSP_PACKET pkt;
    switch (PLQ_F_VPI_QVSP_ReadPacket(p, n, &pkt)) {
        case PLQ_VPI_QVSP_PKT_REFUSED:
            LogLine(ch, 1, "ACQID: %d, 通道请求失败，返回数据结果值为；%d", static_cast<int>(ch->dwAcqId), pkt.ucResult);
            DoDisconnect(ch);
            return 1;
        case PLQ_VPI_QVSP_PKT_ATTRIBUTE:
            ch->dwMediaAttr = pkt.dwAttribute;
            return 0;
        // A bad chunk is logged and skipped while the link stays up: the outer length still tells
        // where the next packet starts.
        case PLQ_VPI_QVSP_PKT_BAD_AUDIO:
            PLQ_F_LOG_Print(
                "PLQ_F_VPI_QVSP_PR_CHS_DoSingleTcpPacket Audio iMediaDataLen != (PLQ_INT)(pRecAudio->usChunkSize).", 2);
            return 0;
        case PLQ_VPI_QVSP_PKT_BAD_VIDEO:
            PLQ_F_LOG_Print(
                "PLQ_F_VPI_QVSP_PR_CHS_DoSingleTcpPacket Vedio iMediaDataLen != (PLQ_INT)(pRecAudio->usChunkSize).", 2);
            return 0;
        case PLQ_VPI_QVSP_PKT_MEDIA:
            ch->bHasLastMedia = true;
            // Taken before the callback runs, so time spent in the callback counts towards the
            // media timeout.
            ch->llLastMediaMs = NowMs();
            SendMediaData(ch, pkt);
            return 0;
        case PLQ_VPI_QVSP_PKT_IGNORED:
            return 0;
    }
    return 0;
}

void DoTcpRecvData(Channel* ch) {
    while (ch->iRun.load()) {
        size_t size = 0;
        uint32_t raw = 0;
        const PLQ_E_VPI_QVSP_CUT r = PLQ_F_VPI_QVSP_CutPacket(ch->history.data(), ch->history.size(), &size, &raw);
        if (r == PLQ_VPI_QVSP_CUT_NEED_MORE) return;
        if (r == PLQ_VPI_QVSP_CUT_BAD_LENGTH) {
            LogLine(ch, 0, "ERROR: PLQ_F_VPI_QVSP_PR_CHS_DoTcpRecvData iPacketLen error, iPacketLen: %8.8X | %d, "
                           "iTcpHisDataLen: %d",
                    raw, static_cast<int>(static_cast<uint32_t>(size)), static_cast<int>(ch->history.size()));
            // After a bad length there is no marker to find the next packet by, so everything
            // buffered goes; the link stays and parsing resumes with the next receive.
            ch->history.clear();
            return;
        }
        if (DoSingleTcpPacket(ch, ch->history.data(), size)) {
            ch->history.clear();
            return;
        }
        // Consumed after handling, because the payload pointer refers to this memory.
        ch->history.consume(size);
    }
}

int AppendReceived(Channel* ch, const uint8_t* data, size_t n) {
    if (!ch->history.append(data, n)) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_DoTcpRecvEvent PLQ_F_MEM_MG_AddDataToBuf fail.", 2);
        return 0;
    }
    return 1;
}

void DoTcpRecvEvent(Channel* ch) {
    const int n = PLQ_F_VP_COM_TcpClient_RecvData(ch->hTcpClient, ch->pRecvBuf, ch->iRecvBufSize, 100);
    ch->iRecvLen = n > 0 ? n : 0;
    if (n == 0) return;
    if (n < 0) {
        // Not reported: the reconnection that follows reports state 1.
        DisConnectServer(ch);
        return;
    }
    if (!AppendReceived(ch, reinterpret_cast<const uint8_t*>(ch->pRecvBuf), static_cast<size_t>(n))) return;
    DoTcpRecvData(ch);
}

int CheckConnect(Channel* ch) {
    const int64_t now = NowMs();
    if (!ch->hTcpClient) {
        if (ch->bHasLastConnect && now - ch->llLastConnectMs < plq::Limits().qvspReconnectGapMs.load()) return 0;
        // Noted before the attempt, so failures count too: with a gap of 3000 ms, after an attempt
        // begun at 10000 the next waits until 13000, or starts on the following round if the
        // attempt itself took longer.
        ch->bHasLastConnect = true;
        ch->llLastConnectMs = now;
        if (!ConnectServer(ch, plq::Limits().qvspReconnectMs.load())) return 0;
        if (!ch->iRun.load()) return 0;  // stopping
        Notify(ch, 1);
        return 1;
    }
    if (PLQ_F_VP_COM_TcpClient_IsDisconnect(ch->hTcpClient)) {
        DoDisconnect(ch);
        // Restarts the gap from the drop. Drops found elsewhere leave the time alone, so after a
        // long-lived link they are followed by a reconnection without this wait.
        ch->bHasLastConnect = true;
        ch->llLastConnectMs = now;
        return 0;
    }
    return 1;
}

void CheckMediaTimeout(Channel* ch) {
    // The timeout starts with the first media packet of a link; a channel that has sent none is
    // left connected.
    if (!ch->hTcpClient || !ch->bHasLastMedia) return;
    if (NowMs() - ch->llLastMediaMs < plq::Limits().qvspMediaTimeoutMs.load()) return;
    LogLine(ch, 0, "%d秒未接收到媒体数据，则断开连接，重新建立连接，ACQID：%d.", ch->iMediaTimeout,
            static_cast<int>(ch->dwAcqId));
    ch->bHasLastMedia = false;
    DoDisconnect(ch);
}

void* ThreadProc(void* arg) {
    auto* ch = static_cast<Channel*>(arg);
    while (ch->iRun.load()) {
        // A 1 from CheckConnect guarantees a link handle for DoTcpRecvEvent, which uses it
        // unchecked. A 0 covers a failed attempt, a running gap, a drop or a stop, and the sleep
        // keeps the loop from spinning.
        if (!CheckConnect(ch)) {
            PLQ_F_SYS_Sleep(100);
            continue;
        }
        DoTcpRecvEvent(ch);
        if (ch->hTcpClient) CheckMediaTimeout(ch);
    }
    return nullptr;
}

void CopyText(char* out, size_t size, const char* in) {
    std::memset(out, 0, size);
    if (in) std::snprintf(out, size, "%s", in);
}

Channel* NewChannel() {
    try {
        return new Channel;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Release(Channel* ch) {
    if (!ch) return;
    // The order matters: the flag ends the loops in ThreadProc, DoTcpRecvData and ConnectServer,
    // the thread is then stopped, and the link and buffers go once the thread no longer uses them.
    ch->iRun.store(0);
    if (ch->hThread && !PLQ_F_THREAD_Stop(ch->hThread, 5000)) {
        // The thread still uses the record: leave it rather than free it under the thread.
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_StopThread fail.", 2);
        return;
    }
    ch->hThread = nullptr;
    DisConnectServer(ch);
    UninitData(ch);
    std::memset(ch->szPwd, 0, sizeof ch->szPwd);
    delete ch;
}

}  // namespace

PLQ_H_VPI_QVSP_CHANNEL PLQ_F_VPI_QVSP_PR_ConnectQvsServer(PLQ_H_VP_COM_SERVER srv, const char* addr, uint16_t port,
                                                          const char* user, const char* pwd, uint32_t acqId,
                                                          PLQ_F_VPI_QVSP_STATE_CALLBACK stateCb, void* stateUser,
                                                          int connMs) {
    Channel* ch = NewChannel();
    if (!ch) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_ConnectQvsServer malloc fail.", 2);
        return nullptr;
    }
    CopyText(ch->szAddr, sizeof ch->szAddr, addr);
    ch->usPort = port;
    CopyText(ch->szUser, sizeof ch->szUser, user);
    CopyText(ch->szPwd, sizeof ch->szPwd, pwd);
    ch->dwAcqId = acqId;
    ch->hVpComSrv = srv;
    if (!InitData(ch)) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_ConnectQvsServer PLQ_F_VPI_QVSP_PR_CHS_InitData fail.", 2);
        Release(ch);
        return nullptr;
    }
    // Must be 1 before ConnectServer: with 0 its wait loop is skipped and it returns 1 without
    // having seen a login reply.
    ch->iRun.store(1);
    ch->bHasLastConnect = true;
    ch->llLastConnectMs = NowMs();
    // Blocks the caller through connect and login. Success is told by the returned handle and not
    // by state 1, which CheckConnect reports for later reconnections.
    if (!ConnectServer(ch, connMs)) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_ConnectQvsServer PLQ_F_VPI_QVSP_PR_CHS_ConnectServer fail.", 2);
        Release(ch);
        return nullptr;
    }
    // Stored before the thread runs, so no state change goes unreported.
    {
        std::lock_guard<std::mutex> lock(ch->cbMutex);
        ch->pStateCallBack = stateCb;
        ch->pStateUser = stateUser;
    }
    ch->hThread = PLQ_F_THREAD_Create(ThreadProc, ch);
    if (!ch->hThread) {
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_CHS_StartChServer PLQ_F_VPI_QVSP_PR_CHS_StartThread fail.", 2);
        PLQ_F_LOG_Print("PLQ_F_VPI_QVSP_PR_ConnectQvsServer PLQ_F_VPI_QVSP_PR_CHS_StartChServer fail.", 2);
        Release(ch);
        return nullptr;
    }
    return ch;
}

void PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(PLQ_H_VPI_QVSP_CHANNEL ch) { Release(ch); }

int PLQ_F_VPI_QVSP_PR_OpenRealplay(PLQ_H_VPI_QVSP_CHANNEL ch, int, PLQ_F_VPI_QVSP_MEDIA_CALLBACK cb, void* user) {
    if (!ch) return 0;
    std::lock_guard<std::mutex> lock(ch->cbMutex);
    // Nothing is sent to the server: the channel was requested at connect, and this replaces the
    // receiver of its media. The unnamed int has no effect.
    ch->pMediaCallBack = cb;
    ch->pMediaUser = user;
    return 1;
}

int PLQ_F_VPI_QVSP_PR_CloseRealplay(PLQ_H_VPI_QVSP_CHANNEL ch, int) {
    if (!ch) return 0;
    std::lock_guard<std::mutex> lock(ch->cbMutex);
    // A delivery that already copied the old pair still completes, possibly after this returns, so
    // the user value has to outlive it.
    ch->pMediaCallBack = nullptr;
    ch->pMediaUser = nullptr;
    return 1;
}

int PLQ_F_VPI_QVSP_PR_CHS_GetQueueData(PLQ_H_VPI_QVSP_CHANNEL ch, const char** data, int* len) {
    if (!ch || !ch->hQueue) return 0;
    if (!PLQ_F_TOOLS_QUEUE_GetData(ch->hQueue, &ch->pReadBuf, &ch->iReadLen, &ch->iReadBufSize, 0)) return 0;
    // The buffer stays the channel's: the next call hands it to the queue again and Release frees
    // it, so the caller copies what it keeps.
    if (data) *data = ch->pReadBuf;
    if (len) *len = ch->iReadLen;
    return 1;
}

// ---- test seam ----

PLQ_H_VPI_QVSP_CHANNEL PLQ_F_VPI_QVSP_TEST_CreateDetached(uint32_t acqId) {
    Channel* ch = NewChannel();
    if (!ch) return nullptr;
    ch->dwAcqId = acqId;
    ch->bDetached = true;
    if (!InitData(ch)) {
        Release(ch);
        return nullptr;
    }
    // DoTcpRecvData cuts packets only while this is 1, though no thread runs here.
    ch->iRun.store(1);
    return ch;
}

int PLQ_F_VPI_QVSP_TEST_Feed(PLQ_H_VPI_QVSP_CHANNEL ch, const uint8_t* data, size_t n) {
    if (!ch || ch->hThread) return 0;
    // Fed in receive-sized steps, as the link delivers them.
    while (n > 0 && !ch->bDropped) {
        const size_t step = n < size_t(PLQ_VPI_QVSP_RECV_SIZE) ? n : size_t(PLQ_VPI_QVSP_RECV_SIZE);
        if (AppendReceived(ch, data, step)) DoTcpRecvData(ch);
        data += step;
        n -= step;
    }
    // A refused packet sets bDropped, ends the loop and gives 0; later calls feed nothing until
    // TEST_Reset.
    return ch->bDropped ? 0 : 1;
}

void PLQ_F_VPI_QVSP_TEST_Reset(PLQ_H_VPI_QVSP_CHANNEL ch) {
    if (!ch || ch->hThread) return;
    ch->history.clear();
    ch->dwMediaAttr = 0;
    ch->bDropped = false;
    ch->bHasLastMedia = false;
}

size_t PLQ_F_VPI_QVSP_TEST_Buffered(PLQ_H_VPI_QVSP_CHANNEL ch) { return ch ? ch->history.size() : 0; }

uint32_t PLQ_F_VPI_QVSP_TEST_MediaAttribute(PLQ_H_VPI_QVSP_CHANNEL ch) { return ch ? ch->dwMediaAttr : 0; }
