#pragma once
// VP_COM: the connection layer under the platform client API. A server handle
// owns one transaction-protocol client to the monitoring platform; a TCP client
// handle is a plain TCP connection (type 0, "PrDirect_Syn") opened under a
// server handle, with sends and receives bounded by a limit in milliseconds.
#include "plq/PLQ_SMP_COM_TRANS.h"
#include "plq/PLQ_THREAD.h"

#include <atomic>
#include <cstdint>

// Receive callback of a server handle: every message from the server that is
// neither a heartbeat nor a reply to a pending call. The pointer is the message
// header (24 bytes) followed by the body; the length is the packet's total
// length less its 16-byte net header. The result is ignored.
typedef PLQ_F_SMP_COM_TRANS_RecvCallBack PLQ_F_VP_COM_RECV_CALLBACK;

struct PLQ_S_VP_COM_SERVER {
    char szServerAddr[128];  // at most 127 characters
    uint16_t usServerPort;
    PLQ_H_SMP_COM_TRANS_CLIENT hTransClient;  // owned
};

enum { PLQ_VP_COM_CONN_DIRECT_SYN = 0 };

struct PLQ_S_VP_COM_TCPCLIENT {
    PLQ_S_VP_COM_SERVER* hVpComSrv;  // not owned, never null
    int32_t iConnType;               // 0: direct
    char szPeerAddr[40];
    uint16_t usPeerPort;
    std::atomic<int32_t> iRecvNotify;  // 0: off (the default)
    PLQ_S_THREAD_MUTEX* hMutex;
    PLQ_S_THREAD_EVENT* hDataReadyEvent;  // manual reset, made reset
    PLQ_S_THREAD_EVENT* hArmedEvent;      // manual reset, made set
    std::atomic<int32_t> iThreadRunning;
    PLQ_S_THREAD* hThread;
    int32_t iConnSocketId = -1;  // -1: closed; guarded by hMutex
};

typedef PLQ_S_VP_COM_SERVER* PLQ_H_VP_COM_SERVER;
typedef PLQ_S_VP_COM_TCPCLIENT* PLQ_H_VP_COM_TCPCLIENT;

// Server handle.
PLQ_H_VP_COM_SERVER PLQ_F_VP_COM_StartServer(const char* in_pServerAddr, uint16_t in_usServerPort,
                                             PLQ_F_VP_COM_RECV_CALLBACK in_pRecvCallBack, void* in_pUserData,
                                             int in_iConnTimeoutMs);
void PLQ_F_VP_COM_StopServer(PLQ_H_VP_COM_SERVER in_hVpComSrv);
// 0 on success with the reply's result and body; the transaction codes -1 to -6
// otherwise; -9 for a null handle. The reply buffer is freed with
// PLQ_F_VP_COM_FreeData.
int PLQ_F_VP_COM_CallRemoteProcess(PLQ_H_VP_COM_SERVER in_hVpComSrv, uint32_t in_dwMsgId, const char* in_pBody,
                                   int in_iBodyLen, int* out_piResult, char** inout_ppReplyBuf,
                                   int* inout_piReplyBufSize, int* inout_piReplyLen, int in_iTimeoutMs);
int PLQ_F_VP_COM_SendRequData(PLQ_H_VP_COM_SERVER in_hVpComSrv, uint32_t in_dwMsgId, const char* in_pBody,
                              int in_iBodyLen, uint32_t* out_pdwTransId, uint32_t* out_pdwSeq, int in_iTimeoutMs);
void PLQ_F_VP_COM_FreeData(char* in_pReplyBuf);
int PLQ_F_VP_COM_IsConnected(PLQ_H_VP_COM_SERVER in_hVpComSrv);

// TCP client handle (type 0 only).
PLQ_H_VP_COM_TCPCLIENT PLQ_F_VP_COM_TcpClient_Create(PLQ_H_VP_COM_SERVER in_hVpComSrv, int in_iConnType,
                                                     const char* in_pAddr, uint16_t in_usPort,
                                                     int in_iConnTimeoutMs);
void PLQ_F_VP_COM_TcpClient_Destroy(PLQ_H_VP_COM_TCPCLIENT in_hClient);
// 0 sent; -1 not sent within the limit or would block (kept); -2 no socket or
// a send error (closed); -10 null client, -11 no server handle, -12 bad type.
int PLQ_F_VP_COM_TcpClient_SendData(PLQ_H_VP_COM_TCPCLIENT in_hClient, const char* in_pData, int in_iDataLen,
                                    int in_iTimeoutMs);
// Bytes received; 0 nothing within the limit; -1 peer closed or no socket;
// -2 receive error or a size of 0 or less; -10, -11, -12 as above.
int PLQ_F_VP_COM_TcpClient_RecvData(PLQ_H_VP_COM_TCPCLIENT in_hClient, char* out_pBuf, int in_iBufSize,
                                    int in_iTimeoutMs);
int PLQ_F_VP_COM_TcpClient_IsDisconnect(PLQ_H_VP_COM_TCPCLIENT in_hClient);
int PLQ_F_VP_COM_TcpClient_SetRecvNotify(PLQ_H_VP_COM_TCPCLIENT in_hClient, int in_iFlag);
PLQ_S_THREAD_EVENT* PLQ_F_VP_COM_TcpClient_GetRecvEvent(PLQ_H_VP_COM_TCPCLIENT in_hClient);
