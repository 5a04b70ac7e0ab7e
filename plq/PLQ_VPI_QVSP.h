#pragma once
// QVSP media channel: one TCP link to a streaming media server for one camera
// channel (its ACQID). The channel logs in, requests the channel, and hands
// every audio and video payload to a media callback; its own thread reconnects
// after a loss (attempts at least 5 s apart) and drops a link that carried no
// media for 5 s. Packets carry a 4-byte big-endian length that counts the bytes
// behind it; the other multi-byte fields are little-endian.
#include "plq/PLQ_VP_COM.h"

#include <cstddef>
#include <cstdint>

enum {
    PLQ_VPI_QVSP_LOGIN_SIZE = 68,
    PLQ_VPI_QVSP_CHREQ_SIZE = 10,
    PLQ_VPI_QVSP_LOGIN_WORD_MAX = 19,  // characters; the password field holds 20 bytes
    PLQ_VPI_QVSP_LOGIN_REPLY_MAX = 1023,
    PLQ_VPI_QVSP_ACQID_NUM_MAX = 100000,
    PLQ_VPI_QVSP_PACKET_MAX = 0x4FFFFF,
    PLQ_VPI_QVSP_RECV_SIZE = 4096,
    PLQ_VPI_QVSP_MEDIA_HEAD_SIZE = 16,
};

// State callback: (ACQID, 0, state, user value); state 1 after a reconnection,
// 0 after a lost connection. Called on the channel's thread.
typedef void (*PLQ_F_VPI_QVSP_STATE_CALLBACK)(uint32_t in_dwAcqId, int in_iReserved, int in_iState, void* in_pUser);
// Media callback: (media kind 0 video / 1 audio, frame kind, time stamp, media
// block, block length, user value). The block is four u32 in the machine's
// order (ACQID, 0, media attribute, payload length) followed by the payload; it
// lives only for the call. Called on the channel's thread.
typedef void (*PLQ_F_VPI_QVSP_MEDIA_CALLBACK)(int in_iMediaType, int in_iFrameType, uint32_t in_dwTimeStamp,
                                              const char* in_pBlock, int in_iBlockLen, void* in_pUser);

struct PLQ_S_VPI_QVSP_CHANNEL;
typedef PLQ_S_VPI_QVSP_CHANNEL* PLQ_H_VPI_QVSP_CHANNEL;

// A connected, running channel, or null. User and password are kept, not sent.
PLQ_H_VPI_QVSP_CHANNEL PLQ_F_VPI_QVSP_PR_ConnectQvsServer(PLQ_H_VP_COM_SERVER in_hVpComSrv, const char* in_pAddr,
                                                          uint16_t in_usPort, const char* in_pUserName,
                                                          const char* in_pPwd, uint32_t in_dwAcqId,
                                                          PLQ_F_VPI_QVSP_STATE_CALLBACK in_pStateCallBack,
                                                          void* in_pUser, int in_iConnTimeoutMs);
void PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(PLQ_H_VPI_QVSP_CHANNEL in_hChannel);
// 1 stored, 0 for a null channel.
int PLQ_F_VPI_QVSP_PR_OpenRealplay(PLQ_H_VPI_QVSP_CHANNEL in_hChannel, int in_iReserved,
                                   PLQ_F_VPI_QVSP_MEDIA_CALLBACK in_pMediaCallBack, void* in_pUser);
int PLQ_F_VPI_QVSP_PR_CloseRealplay(PLQ_H_VPI_QVSP_CHANNEL in_hChannel, int in_iReserved);
// One block from the channel's block queue without waiting (nothing fills it),
// read into the channel's read buffer; 1 with the block, 0 when none.
int PLQ_F_VPI_QVSP_PR_CHS_GetQueueData(PLQ_H_VPI_QVSP_CHANNEL in_hChannel, const char** out_ppData, int* out_pLen);

// The login word sent as user name and password (a setting; "mocha" unless
// set). At most PLQ_VPI_QVSP_LOGIN_WORD_MAX characters; 1 set, 0 refused.
int PLQ_F_VPI_QVSP_SetLoginWord(const char* in_pWord);
// Copies the current word (terminated) into a buffer of the given size.
void PLQ_F_VPI_QVSP_GetLoginWord(char* out_pWord, int in_iSize);

// ---- wire codec: pure functions over bytes ----

// The 68-byte login request with the current login word.
void PLQ_F_VPI_QVSP_BuildLogin(uint8_t out_pPacket[PLQ_VPI_QVSP_LOGIN_SIZE]);
// The 10-byte channel request.
void PLQ_F_VPI_QVSP_BuildChRequest(uint8_t out_pPacket[PLQ_VPI_QVSP_CHREQ_SIZE], uint32_t in_dwAcqId);

enum PLQ_E_VPI_QVSP_LOGIN {
    PLQ_VPI_QVSP_LOGIN_NEED_MORE = 0,
    PLQ_VPI_QVSP_LOGIN_ACCEPTED = 1,
    PLQ_VPI_QVSP_LOGIN_REFUSED = 2,
    PLQ_VPI_QVSP_LOGIN_BAD_LENGTH = 3,
    PLQ_VPI_QVSP_LOGIN_BAD_COUNT = 4,
};
struct PLQ_S_VPI_QVSP_LOGIN_REPLY {
    int32_t iPacketLen;    // the length field
    uint32_t dwRawLen;     // the first word as it came (big-endian read)
    int32_t iAcqIdNum;
    uint8_t ucRespCode;
    size_t uiConsumed;     // bytes that make up the whole reply (when accepted or refused)
};
// Reads a login reply from the front of the buffered bytes. Needs more until
// both the length's bytes and the channel entries are present.
PLQ_E_VPI_QVSP_LOGIN PLQ_F_VPI_QVSP_ReadLoginReply(const uint8_t* in_pData, size_t in_uiLen,
                                                   PLQ_S_VPI_QVSP_LOGIN_REPLY* out_pReply);

enum PLQ_E_VPI_QVSP_CUT {
    PLQ_VPI_QVSP_CUT_NEED_MORE = 0,
    PLQ_VPI_QVSP_CUT_PACKET = 1,
    PLQ_VPI_QVSP_CUT_BAD_LENGTH = 2,
};
// Cuts one packet off the front: its whole size (prefix included) in *out_pSize.
// On a bad length, *out_pSize holds the length and *out_pRaw the raw first word.
PLQ_E_VPI_QVSP_CUT PLQ_F_VPI_QVSP_CutPacket(const uint8_t* in_pData, size_t in_uiLen, size_t* out_pSize,
                                            uint32_t* out_pRaw);

enum PLQ_E_VPI_QVSP_PACKET {
    PLQ_VPI_QVSP_PKT_IGNORED = 0,      // other command, other letter, or too short to hold a type
    PLQ_VPI_QVSP_PKT_REFUSED = 1,      // the channel request failed (result other than 1)
    PLQ_VPI_QVSP_PKT_ATTRIBUTE = 2,    // 'a': media attribute
    PLQ_VPI_QVSP_PKT_MEDIA = 3,        // audio or video payload
    PLQ_VPI_QVSP_PKT_BAD_AUDIO = 4,    // audio whose chunk size does not match (or shorter than its head)
    PLQ_VPI_QVSP_PKT_BAD_VIDEO = 5,    // video likewise
};
struct PLQ_S_VPI_QVSP_PACKET {
    uint8_t ucResult;
    uint8_t ucType;
    uint32_t dwAttribute;
    int32_t iMediaType;  // 0 video, 1 audio
    int32_t iFrameType;  // 0 for 'b', 'c', 'd'; 1 for 'e', 'f'
    uint32_t dwTimeStamp;
    const uint8_t* pPayload;
    int32_t iPayloadLen;
};
// Reads one whole packet (prefix included, as cut above).
PLQ_E_VPI_QVSP_PACKET PLQ_F_VPI_QVSP_ReadPacket(const uint8_t* in_pPacket, size_t in_uiSize,
                                                PLQ_S_VPI_QVSP_PACKET* out_pPacket);

// ---- test seam: a channel without link or thread, fed bytes directly ----

// A channel record as the thread would hold it, never connected.
PLQ_H_VPI_QVSP_CHANNEL PLQ_F_VPI_QVSP_TEST_CreateDetached(uint32_t in_dwAcqId);
// Appends received bytes and cuts and handles packets as the thread does.
// 1 while the channel would stay connected, 0 once a packet dropped it.
int PLQ_F_VPI_QVSP_TEST_Feed(PLQ_H_VPI_QVSP_CHANNEL in_hChannel, const uint8_t* in_pData, size_t in_uiLen);
// Back to a fresh channel's state (buffered bytes, attribute, dropped link);
// callbacks stay.
void PLQ_F_VPI_QVSP_TEST_Reset(PLQ_H_VPI_QVSP_CHANNEL in_hChannel);
// Bytes buffered and not yet cut, and the media attribute.
size_t PLQ_F_VPI_QVSP_TEST_Buffered(PLQ_H_VPI_QVSP_CHANNEL in_hChannel);
uint32_t PLQ_F_VPI_QVSP_TEST_MediaAttribute(PLQ_H_VPI_QVSP_CHANNEL in_hChannel);
