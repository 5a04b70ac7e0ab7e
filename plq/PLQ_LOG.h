#pragma once
// PLQ log module: one process-wide log object writing each message to the
// console, a daily file "<dir>/Log<%Y%m%d>.txt", an optional TCP log server and
// an optional record queue. Levels: 0 severe, 1 important, 2 general, 3 info.
#include "plq/PLQ_TOOLS.h"

#include <cstddef>
#include <cstdint>

struct PLQ_S_LOG_RECORD {
    char szLogTime[20];   // "%Y-%m-%d %H:%M:%S"
    int32_t iLogLevel;
    char szLogText[512];  // time text, two blanks, the message's first 489 bytes
};
static_assert(sizeof(PLQ_S_LOG_RECORD) == 536);
static_assert(offsetof(PLQ_S_LOG_RECORD, iLogLevel) == 20);
static_assert(offsetof(PLQ_S_LOG_RECORD, szLogText) == 24);

void PLQ_F_LOG_SetLogDir(const char* in_pDir);
void PLQ_F_LOG_SetLogQueue(PLQ_S_TOOLS_QUEUE* in_pQueue);
void PLQ_F_LOG_SetConsolePrint(int in_iPrint);
void PLQ_F_LOG_SetFileLog(int in_iFileLog);
void PLQ_F_LOG_PrintInfo(const char* in_pText);
void PLQ_F_LOG_Print(const char* in_pText, int in_iLevel);
void PLQ_F_LOG_WriteFile(const char* in_pText, int in_iLevel);
// The log server listens on this address ("127.0.0.1" unless set); it takes
// effect at the next start.
void PLQ_F_LOG_SetLogServerAddr(const char* in_pAddr);
int PLQ_F_LOG_StartLogServer(uint16_t in_usPort);
void PLQ_F_LOG_StopLogServer();
