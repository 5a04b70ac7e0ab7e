#pragma once
// PLQ transaction protocol client: one TCP connection to a platform server with
// framed messages both ways, request/reply transactions matched by transaction
// id and sequence, heartbeats with a dead-connection rule, one-second timers, a
// non-blocking writer with a bounded pending buffer and a reassembling reader.
// One client thread does all reading, pending writes, heartbeats, timers and
// callbacks; caller threads send requests and wait for their replies.
#include <cstddef>
#include <cstdint>

struct PLQ_S_SMP_COM_TRANS_CLIENT;
// The client handle: made by a Start function, released by StopClient.
typedef PLQ_S_SMP_COM_TRANS_CLIENT* PLQ_H_SMP_COM_TRANS_CLIENT;

// Receive callback: every message that is neither a heartbeat nor the reply to a
// pending call. in_pMsgHead points at the 24-byte message header of the packet
// (16 bytes into it); in_iMsgLen is the packet's total length less 16. The data
// is valid only during the call. The result is ignored.
typedef int (*PLQ_F_SMP_COM_TRANS_RecvCallBack)(void* in_pUser, const char* in_pMsgHead, int in_iMsgLen);
// State callback: 1 when a connection has been made, 0 when it was lost.
typedef void (*PLQ_F_SMP_COM_TRANS_StateCallBack)(void* in_pUser, int in_iState);
// Timer callback: the timer's id and user value.
typedef void (*PLQ_F_SMP_COM_TRANS_TimerCallBack)(int in_iTimerId, void* in_pUser);

// Results of PLQ_F_SMP_COM_TRANS_CallRemoteProcess.
enum {
    PLQ_SMP_COM_TRANS_OK = 0,
    PLQ_SMP_COM_TRANS_ERR_NULL_CLIENT = -1,
    PLQ_SMP_COM_TRANS_ERR_NOT_CONNECTED = -2,
    PLQ_SMP_COM_TRANS_ERR_NO_SLOT = -3,
    PLQ_SMP_COM_TRANS_ERR_SEND = -4,
    PLQ_SMP_COM_TRANS_ERR_TIMEOUT = -5,
    PLQ_SMP_COM_TRANS_ERR_COPY = -6,
};

// Connects on the caller's thread within the limit, then starts the client
// thread. Null on failure. Auto-reconnect is off.
PLQ_H_SMP_COM_TRANS_CLIENT PLQ_F_SMP_COM_TRANS_StartClient(const char* in_pServerAddr, uint16_t in_usServerPort,
                                                           PLQ_F_SMP_COM_TRANS_RecvCallBack in_pRecvCallBack,
                                                           void* in_pUser, int in_iConnTimeoutMs);
// Starts the client thread without connecting: the thread makes the first
// attempt at once and reports its outcome through the state callback.
PLQ_H_SMP_COM_TRANS_CLIENT PLQ_F_SMP_COM_TRANS_StartClientEx(const char* in_pServerAddr, uint16_t in_usServerPort,
                                                             PLQ_F_SMP_COM_TRANS_RecvCallBack in_pRecvCallBack,
                                                             void* in_pUser,
                                                             PLQ_F_SMP_COM_TRANS_StateCallBack in_pStateCallBack,
                                                             void* in_pStateUser, int in_iAutoReConnect);
// Ends the client and frees it. No call on the client may be in progress or follow.
void PLQ_F_SMP_COM_TRANS_StopClient(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient);

void PLQ_F_SMP_COM_TRANS_SetStateCallBack(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient,
                                          PLQ_F_SMP_COM_TRANS_StateCallBack in_pStateCallBack, void* in_pUser);
void PLQ_F_SMP_COM_TRANS_SetAutoReConnect(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, int in_iAutoReConnect);
// 1 while connected, else 0.
int PLQ_F_SMP_COM_TRANS_IsConnected(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient);

// One request and its reply. 0 on success, with the reply's result field in
// *out_pResult and its body in the caller's growable buffer (pointer, capacity,
// length; free it with PLQ_F_SMP_COM_TRANS_FreeBuf); else a negative code above.
// The limit applies once to the send and once more to the reply.
int PLQ_F_SMP_COM_TRANS_CallRemoteProcess(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, uint32_t in_dwMsgId,
                                          const char* in_pBody, int in_iBodyLen, int* out_pResult,
                                          char** inout_ppReplyBuf, int* inout_pReplyBufSize,
                                          int* inout_pReplyLen, int in_iTimeoutMs);
// A one-way request (no reply is matched). 1 when sent, else 0. The ids used
// are written to the optional out-parameters.
int PLQ_F_SMP_COM_TRANS_SendRequData(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, uint32_t in_dwMsgId,
                                     const char* in_pBody, int in_iBodyLen, uint32_t* out_pTransId,
                                     uint32_t* out_pSeq, int in_iTimeoutMs);
// Sends the data behind a 16-byte net header alone. 1 when sent, 0 when not.
int PLQ_F_SMP_COM_TRANS_SendPacketData(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, const char* in_pData,
                                       int in_iDataLen, int in_iTimeoutMs);
// Frees a reply buffer of PLQ_F_SMP_COM_TRANS_CallRemoteProcess; null is ignored.
void PLQ_F_SMP_COM_TRANS_FreeBuf(char* in_pBuf);

// Periodic timers run on the client thread. AddTimer: 1, or 0 when all 256 are
// in use; the period starts now. DelTimer frees the first timer with that id.
int PLQ_F_SMP_COM_TRANS_AddTimer(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, int in_iPeriodSec, int in_iTimerId,
                                 PLQ_F_SMP_COM_TRANS_TimerCallBack in_pCallBack, void* in_pUser);
void PLQ_F_SMP_COM_TRANS_DelTimer(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, int in_iTimerId);

// Wire layout and the pure framing functions, shared by the client and its
// tests. All integers little-endian.
namespace plq::trans {

constexpr uint32_t kNetHeadFlag = 0xFFFFFFFFu;
constexpr size_t kNetHeadSize = 16;
constexpr size_t kMsgHeadSize = 24;
constexpr size_t kHeadSize = kNetHeadSize + kMsgHeadSize;  // 40
constexpr uint16_t kVersion = 0x0100;
constexpr uint32_t kHeartbeatMsgId = 1;
// Largest total length a packet may declare; also the reassembly bound.
constexpr size_t kMaxPacket = 0x1400000;
constexpr size_t kMaxPending = 0x400000;
constexpr size_t kSendPiece = 1460;
constexpr size_t kRecvChunk = 4096;
constexpr int kSlots = 512;
constexpr int kTimers = 256;

// Offsets of the fields.
constexpr size_t kOffFlag = 0, kOffTotal = 4, kOffThird = 8;
constexpr size_t kOffVersion = 16, kOffReply = 18, kOffMsgId = 20, kOffTransId = 24, kOffSeq = 28,
                 kOffResult = 32, kOffBodyLen = 36, kOffBody = 40;

struct MsgHeader {
    uint16_t version = 0;
    uint16_t replyFlag = 0;
    uint32_t msgId = 0;
    uint32_t transId = 0;
    uint32_t seq = 0;
    uint32_t result = 0;
    uint32_t bodyLen = 0;
};

enum class Cut { NeedMore, Packet, BadFlag, BadLength };
// Looks at the front of a reassembly buffer: Packet with *out_total set when
// one whole packet is there, NeedMore while it is incomplete (or fewer than 16
// bytes are there), BadFlag for a first word other than the flag, BadLength for
// a total length below 40 or above kMaxPacket.
Cut CutPacket(const uint8_t* in_p, size_t in_n, size_t* out_total);
// Writes the 40 header bytes of a message packet with a body of in_bodyLen.
void WriteHeader(uint8_t* out_p, const MsgHeader& in_h, size_t in_bodyLen);
// Reads the message header of a whole packet (at least 40 bytes).
MsgHeader ReadHeader(const uint8_t* in_p);

// Test seam: a client with no socket and no thread whose reader is fed bytes
// directly. FeedDetached returns 0 once a framing error closed the stream.
PLQ_H_SMP_COM_TRANS_CLIENT MakeDetached(PLQ_F_SMP_COM_TRANS_RecvCallBack in_pRecvCallBack, void* in_pUser);
int FeedDetached(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, const uint8_t* in_p, size_t in_n);
// Opens a transaction slot on a detached client as a call would; the ids go
// out. Returns the slot index or -1.
int OpenSlotDetached(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, uint32_t* out_pTransId, uint32_t* out_pSeq);
// 1 when that slot received its reply (result and body out), else 0; frees it.
int CloseSlotDetached(PLQ_H_SMP_COM_TRANS_CLIENT in_hTransClient, int in_iSlot, int* out_pResult,
                      size_t* out_pBodyLen);

}  // namespace plq::trans
