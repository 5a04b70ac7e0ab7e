#pragma once
// PLQ record list with a read cursor, and the bounded block queue (two
// semaphores, two events) that carries log records and lines.
#include "plq/PLQ_THREAD.h"

struct PLQ_S_TOOLS_LIST;
struct PLQ_S_TOOLS_QUEUE;

enum {
    PLQ_TOOLS_LIST_MAX_RECORD = 0x63FFFFF,
    PLQ_TOOLS_QUEUE_CAPACITY = 10000,
};

PLQ_S_TOOLS_LIST* PLQ_F_TOOLS_LIST_CreateList();
PLQ_S_TOOLS_LIST* PLQ_F_TOOLS_LIST_CreateLockList();
void* PLQ_F_TOOLS_LIST_AddNode(PLQ_S_TOOLS_LIST* in_pList, int in_iSize);
int PLQ_F_TOOLS_LIST_AddData(PLQ_S_TOOLS_LIST* in_pList, const void* in_pData, int in_iSize);
void* PLQ_F_TOOLS_LIST_MoveFirst(PLQ_S_TOOLS_LIST* in_pList);
void* PLQ_F_TOOLS_LIST_GetNext(PLQ_S_TOOLS_LIST* in_pList);
void PLQ_F_TOOLS_LIST_DestroyList(PLQ_S_TOOLS_LIST* in_pList);

int PLQ_F_TOOLS_QUEUE_InitQueue(PLQ_S_TOOLS_QUEUE** out_ppQueue);
int PLQ_F_TOOLS_QUEUE_AddData(PLQ_S_TOOLS_QUEUE* in_pQueue, const void* in_pData, int in_iDataLen, int in_iTimeoutMs);
// Copies the oldest block into *inout_ppBuf (replaced by one of length + 10
// bytes when its recorded size is too small) and removes it.
int PLQ_F_TOOLS_QUEUE_GetData(PLQ_S_TOOLS_QUEUE* in_pQueue, char** inout_ppBuf, int* out_pDataLen,
                              int* inout_pBufSize, int in_iTimeoutMs);
int PLQ_F_TOOLS_QUEUE_GetDataEx(PLQ_S_TOOLS_QUEUE* in_pQueue, char* out_pBuf, int* inout_pBufSize, int in_iTimeoutMs);
void PLQ_F_TOOLS_QUEUE_FreeDataBuf(char** inout_ppBuf);
int PLQ_F_TOOLS_QUEUE_DelHeadData(PLQ_S_TOOLS_QUEUE* in_pQueue);
int PLQ_F_TOOLS_QUEUE_GetDataNum(PLQ_S_TOOLS_QUEUE* in_pQueue);
void PLQ_F_TOOLS_QUEUE_SetMaxNum(PLQ_S_TOOLS_QUEUE* in_pQueue, int in_iMaxNum);
PLQ_S_THREAD_EVENT* PLQ_F_TOOLS_QUEUE_GetDataEvent(PLQ_S_TOOLS_QUEUE* in_pQueue);
PLQ_S_THREAD_EVENT* PLQ_F_TOOLS_QUEUE_GetSpaceEvent(PLQ_S_TOOLS_QUEUE* in_pQueue);
void PLQ_F_TOOLS_QUEUE_UninitQueue(PLQ_S_TOOLS_QUEUE** inout_ppQueue);
