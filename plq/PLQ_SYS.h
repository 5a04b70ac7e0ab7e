#pragma once
// PLQ system layer: growable buffers, local time, sleeps and a thin IPv4 socket
// wrapper whose waits are all bounded by a limit in milliseconds.
#include <cstdint>

// Growable buffers. The caller owns pointer, capacity and length. Blocks are
// replaced only when too small, by one of exactly the size needed.
int PLQ_F_MEM_MG_AddDataToBuf(char** inout_ppBuf, int* inout_pBufSize, int* inout_pDataLen,
                              const void* in_pData, int in_iDataLen);
int PLQ_F_MEM_MG_SetDataToBuf(char** inout_ppBuf, int* inout_pBufSize, int* inout_pDataLen,
                              const void* in_pData, int in_iDataLen);
int PLQ_F_MEM_MG_ReallocBuf(char** inout_ppBuf, int* inout_pBufSize, int in_iKeepLen, int in_iSize);
int PLQ_F_MEM_MG_MallocBuf(char** inout_ppBuf, int* inout_pBufSize, int in_iSize);

// Local time. Years in full, months from 1.
void PLQ_F_SYS_TIME_TimeToDateTime(int in_iTime, int* out_pYear, int* out_pMonth, int* out_pDay,
                                   int* out_pHour, int* out_pMinute, int* out_pSecond);
int PLQ_F_SYS_TIME_DateTimeToTime(int in_iYear, int in_iMonth, int in_iDay, int in_iHour,
                                  int in_iMinute, int in_iSecond);
int PLQ_F_SYS_TIME_TextToTime(const char* in_pText);
// out_pText must hold at least 20 bytes.
void PLQ_F_SYS_TIME_TimeToText(int in_iTime, char* out_pText);
// Time of day in milliseconds.
int64_t PLQ_F_SYS_TIME_GetMsTime();
void PLQ_F_SYS_Sleep(int in_iMs);

// Sockets: -1 is no socket. Addresses are dotted IPv4 texts, ports host order.
int PLQ_F_SYS_SOCKET_InitSocketLib();
void PLQ_F_SYS_SOCKET_UninitSocketLib();
int PLQ_F_SYS_SOCKET_Create(int in_iDatagram);
int PLQ_F_SYS_SOCKET_SetBlockMode(int in_iSocket, int in_iBlock);
int PLQ_F_SYS_SOCKET_SetRecvBufSize(int in_iSocket, int in_iBytes);
int PLQ_F_SYS_SOCKET_SetSendBufSize(int in_iSocket, int in_iBytes);
int PLQ_F_SYS_SOCKET_Bind(int in_iSocket, const char* in_pAddr, uint16_t in_usPort);
int PLQ_F_SYS_SOCKET_Listen(int in_iSocket);
int PLQ_F_SYS_SOCKET_Accept(int in_iSocket, char* out_pAddr, uint16_t* out_pPort);
int PLQ_F_SYS_SOCKET_StartConnect(int in_iSocket, const char* in_pAddr, uint16_t in_usPort);
int PLQ_F_SYS_SOCKET_Connect(int in_iSocket, const char* in_pAddr, uint16_t in_usPort, int in_iTimeoutMs);
// 0 writable, 1 time-out, 2 failed wait.
int PLQ_F_SYS_SOCKET_WaitWritable(int in_iSocket, int in_iTimeoutMs);
int PLQ_F_SYS_SOCKET_Send(int in_iSocket, const char* in_pData, int in_iDataLen, int* out_pErrCode,
                          char* out_pErrText, int in_iErrTextSize);
int PLQ_F_SYS_SOCKET_SendData(int in_iSocket, char* inout_pData, int* inout_pDataLen, int* out_pErrCode,
                              char* out_pErrText, int in_iErrTextSize);
int PLQ_F_SYS_SOCKET_WaitSend(int in_iSocket, const char* in_pData, int in_iDataLen, int* out_pErrCode,
                              char* out_pErrText, int in_iErrTextSize, int in_iTimeoutMs);
int PLQ_F_SYS_SOCKET_Recv(int in_iSocket, char* out_pRecvDataBuf, int* inout_pRecvDataLen, int* out_pErrCode,
                          char* out_pErrText, int in_iErrTextSize);
int PLQ_F_SYS_SOCKET_WaitRecv(int in_iSocket, char* out_pRecvDataBuf, int* inout_pRecvDataLen, int* out_pErrCode,
                              char* out_pErrText, int in_iErrTextSize, int in_iTimeoutMs);
int PLQ_F_SYS_SOCKET_SendTo(int in_iSocket, const char* in_pData, int in_iDataLen, const char* in_pAddr,
                            uint16_t in_usPort, int* out_pErrCode, char* out_pErrText, int in_iErrTextSize);
int PLQ_F_SYS_SOCKET_RecvFrom(int in_iSocket, char* out_pRecvDataBuf, int* inout_pRecvDataLen, char* out_pAddr,
                              uint16_t* out_pPort, char* out_pErrText, int in_iErrTextSize);
int PLQ_F_SYS_SOCKET_GetSocketLocalAddr(int in_iSocket, char* out_pAddr, uint16_t* out_pPort);
int PLQ_F_SYS_SOCKET_GetSocketPeerAddr(int in_iSocket, char* out_pAddr, uint16_t* out_pPort);
void PLQ_F_SYS_SOCKET_Close(int in_iSocket);
int PLQ_F_SYS_SOCKET_CheckIpAddr(const char* in_pAddr, char* out_pErrText);
