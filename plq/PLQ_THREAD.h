#pragma once
// PLQ concurrency kit: threads with a time-limited stop, mutexes, events with
// manual or automatic reset, counting semaphores with a maximum and event groups.
// Every wait is bounded by a limit in milliseconds; every operation accepts null.

struct PLQ_S_THREAD;
struct PLQ_S_THREAD_MUTEX;
struct PLQ_S_THREAD_EVENT;
struct PLQ_S_THREAD_SEMAPHORE;
struct PLQ_S_THREAD_EVENT_GROUP;

typedef void* (*PLQ_F_THREAD_FUNC)(void* in_pArg);

enum { PLQ_THREAD_MAX_GROUP_EVENTS = 64 };

PLQ_S_THREAD* PLQ_F_THREAD_Create(PLQ_F_THREAD_FUNC in_pFunc, void* in_pArg);
// Waits up to the limit (0 means 5000 ms) for the thread function to return and
// releases the record. 1 when the thread ended in time, 0 when the limit passed
// (the thread then finishes on its own).
int PLQ_F_THREAD_Stop(PLQ_S_THREAD* in_pThread, int in_iTimeoutMs);
void PLQ_F_THREAD_Destroy(PLQ_S_THREAD* in_pThread);

PLQ_S_THREAD_MUTEX* PLQ_F_THREAD_Mutex_Create();
void PLQ_F_THREAD_Mutex_Lock(PLQ_S_THREAD_MUTEX* in_pMutex);
void PLQ_F_THREAD_Mutex_Unlock(PLQ_S_THREAD_MUTEX* in_pMutex);
void PLQ_F_THREAD_Mutex_Destroy(PLQ_S_THREAD_MUTEX* in_pMutex);

PLQ_S_THREAD_EVENT* PLQ_F_THREAD_Event_Create(int in_iManualReset, int in_iInitialState);
void PLQ_F_THREAD_Event_Set(PLQ_S_THREAD_EVENT* in_pEvent);
void PLQ_F_THREAD_Event_Reset(PLQ_S_THREAD_EVENT* in_pEvent);
int PLQ_F_THREAD_Event_Wait(PLQ_S_THREAD_EVENT* in_pEvent, int in_iTimeoutMs);
void PLQ_F_THREAD_Event_ClearGroups(PLQ_S_THREAD_EVENT* in_pEvent);
void PLQ_F_THREAD_Event_Destroy(PLQ_S_THREAD_EVENT* in_pEvent);

PLQ_S_THREAD_SEMAPHORE* PLQ_F_THREAD_Semaphore_Create(int in_iInitCount, int in_iMaxCount);
void PLQ_F_THREAD_Semaphore_Release(PLQ_S_THREAD_SEMAPHORE* in_pSem, int in_iCount);
int PLQ_F_THREAD_Semaphore_Wait(PLQ_S_THREAD_SEMAPHORE* in_pSem, int in_iTimeoutMs);
void PLQ_F_THREAD_Semaphore_Destroy(PLQ_S_THREAD_SEMAPHORE* in_pSem);

PLQ_S_THREAD_EVENT_GROUP* PLQ_F_THREAD_EventGroup_Create();
int PLQ_F_THREAD_EventGroup_AddEvent(PLQ_S_THREAD_EVENT_GROUP* in_pGroup, PLQ_S_THREAD_EVENT* in_pEvent);
void PLQ_F_THREAD_EventGroup_DelEvent(PLQ_S_THREAD_EVENT_GROUP* in_pGroup, PLQ_S_THREAD_EVENT* in_pEvent);
void PLQ_F_THREAD_EventGroup_Clear(PLQ_S_THREAD_EVENT_GROUP* in_pGroup);
void PLQ_F_THREAD_EventGroup_Destroy(PLQ_S_THREAD_EVENT_GROUP* in_pGroup);
// Any mode: the slot index of a set event; all mode: the number of events once
// all are set; -1 otherwise; -2 for a null group.
int PLQ_F_THREAD_WaitForMultipleEvents(PLQ_S_THREAD_EVENT_GROUP* in_pGroup, int in_iWaitAll, int in_iTimeoutMs);

// Test hook: how many group slots of the event are taken.
int PLQ_F_THREAD_Event_GroupCount(PLQ_S_THREAD_EVENT* in_pEvent);
