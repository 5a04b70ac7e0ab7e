#pragma once
// Bounded, self-locking FIFO lists of media frames and alarms that the camera
// classes hand to their user. Every append copies its payload; a record taken
// out belongs to the taker, who frees the payload and then the record (the
// cameras' ReleaseFrame / ReleaseAlarmInfo, or PLQ_F_VPI_TOOLS_MFL_FreeFrame /
// PLQ_F_VPI_TOOLS_MFL_FreeAlarm here). Every operation accepts a null list.
#include <cstddef>
#include <cstdint>

// Calendar time as the platform sends it: passed through unchanged.
struct PLQ_S_VPI_TIME {
    uint16_t usYear;
    uint16_t usMonth;
    uint8_t ucDay;
    uint8_t ucHour;
    uint8_t ucMinute;
    uint8_t ucSecond;
    uint32_t uiMilliSecond;
};
static_assert(sizeof(PLQ_S_VPI_TIME) == 12);
static_assert(offsetof(PLQ_S_VPI_TIME, usMonth) == 2);
static_assert(offsetof(PLQ_S_VPI_TIME, ucDay) == 4);
static_assert(offsetof(PLQ_S_VPI_TIME, ucSecond) == 7);
static_assert(offsetof(PLQ_S_VPI_TIME, uiMilliSecond) == 8);

// Frame head: 15 words that the list carries without looking at them.
enum {
    PLQ_VPI_FRAME_HEAD_WORDS = 15,
    PLQ_VPI_FRAME_WORD_MEDIA_KIND = 0,   // 0 video, 1 audio
    PLQ_VPI_FRAME_WORD_TIMESTAMP = 1,    // as the source gives it
    PLQ_VPI_FRAME_WORD_VIDEO_CODEC = 2,  // 10 from the QVSP camera
    PLQ_VPI_FRAME_WORD_VIDEO_KIND = 7,   // 1 or 2
    PLQ_VPI_FRAME_WORD_AUDIO_CODEC = 8,  // 20 from the QVSP camera
    PLQ_VPI_FRAME_WORD_AUDIO_FLAG = 11,  // 1 for the QVSP camera's audio
};
struct PLQ_S_VPI_FRAME_HEAD {
    int32_t aiWord[PLQ_VPI_FRAME_HEAD_WORDS];
};
static_assert(sizeof(PLQ_S_VPI_FRAME_HEAD) == 60);

struct PLQ_S_VPI_FRAME {
    PLQ_S_VPI_FRAME_HEAD stHead;
    char* pData;  // own copy of the payload; null without payload
    int32_t iDataLen;
};

struct PLQ_S_VPI_ALARM_HEAD {
    char szCameraId[32];
    uint32_t uiAlarmValue;
    PLQ_S_VPI_TIME stTime;
};
static_assert(sizeof(PLQ_S_VPI_ALARM_HEAD) == 48);
static_assert(offsetof(PLQ_S_VPI_ALARM_HEAD, uiAlarmValue) == 32);
static_assert(offsetof(PLQ_S_VPI_ALARM_HEAD, stTime) == 36);

struct PLQ_S_VPI_ALARM {
    PLQ_S_VPI_ALARM_HEAD stHead;
    char* pData;       // own copy of the alarm text
    int32_t iDataLen;  // text length including its terminating NUL
};

struct PLQ_S_VPI_TOOLS_MFL_FRAMELIST;
struct PLQ_S_VPI_TOOLS_MFL_ALARMLIST;

// Frame list.
PLQ_S_VPI_TOOLS_MFL_FRAMELIST* PLQ_F_VPI_TOOLS_MFL_CreateFrameList(int in_iCapacity);
// 1 appended, 0 refused (null list, full list, no memory). A null payload counts as length 0.
int PLQ_F_VPI_TOOLS_MFL_AddFrameData(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* in_pList, const PLQ_S_VPI_FRAME_HEAD* in_pHead,
                                     const void* in_pData, int in_iDataLen);
// The oldest record, removed; null when none came within the limit.
PLQ_S_VPI_FRAME* PLQ_F_VPI_TOOLS_MFL_GetFrame(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* in_pList, int in_iTimeoutMs);
int PLQ_F_VPI_TOOLS_MFL_GetFrameNum(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* in_pList);
void PLQ_F_VPI_TOOLS_MFL_ClearFrameList(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* in_pList);
void PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* in_pList);
// Frees a taken record: payload, then record (null ignored).
void PLQ_F_VPI_TOOLS_MFL_FreeFrame(PLQ_S_VPI_FRAME* in_pFrame);

// Alarm list. A null text or a length of 0 or less is refused.
PLQ_S_VPI_TOOLS_MFL_ALARMLIST* PLQ_F_VPI_TOOLS_MFL_CreateAlarmList(int in_iCapacity);
int PLQ_F_VPI_TOOLS_MFL_AddAlarmData(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* in_pList, const PLQ_S_VPI_ALARM_HEAD* in_pHead,
                                     const void* in_pText, int in_iTextLen);
PLQ_S_VPI_ALARM* PLQ_F_VPI_TOOLS_MFL_GetAlarm(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* in_pList, int in_iTimeoutMs);
void PLQ_F_VPI_TOOLS_MFL_ClearAlarmList(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* in_pList);
void PLQ_F_VPI_TOOLS_MFL_DestroyAlarmList(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* in_pList);
void PLQ_F_VPI_TOOLS_MFL_FreeAlarm(PLQ_S_VPI_ALARM* in_pAlarm);
