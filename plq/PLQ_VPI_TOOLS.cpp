/*
 * Two bounded queues, one for media frames and one for alarms, run on one shared set of templates.
 * An add copies the payload into a new record under the list's mutex and sets the event; a take
 * waits on that event if the list looks empty, unhooks the oldest node and hands its record to the
 * caller. First, last, count and event change together under the mutex, which keeps them in step.
 * Destroying a list takes no lock, so other threads must have stopped using it by then.
 */
#include "plq/PLQ_VPI_TOOLS.h"

#include "plq/PLQ_SYS.h"
#include "plq/PLQ_THREAD.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

template <typename Record>
struct Node {
    Record* record = nullptr;
    Node* next = nullptr;
};

// The same list for both kinds. The event is set exactly while a record is queued.
template <typename Record>
struct List {
    // Also read without the mutex, to decide whether to wait.
    std::atomic<Node<Record>*> first{nullptr};
    // Null whenever first is null; Add relies on this to tell an empty list from one it can append
    // to.
    Node<Record>* last = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    PLQ_S_THREAD_MUTEX* mutex = nullptr;
    PLQ_S_THREAD_EVENT* event = nullptr;
};

template <typename Record>
void FreeRecord(Record* r) {
    if (!r) return;
    std::free(r->pData);
    std::free(r);
}

// Builds the handle type rather than its List base, so that Destroy can delete that same type;
// List has no virtual destructor.
template <typename Handle>
Handle* Create(int capacity) {
    auto* list = new (std::nothrow) Handle;
    if (!list) return nullptr;
    list->capacity = capacity;
    list->mutex = PLQ_F_THREAD_Mutex_Create();
    list->event = PLQ_F_THREAD_Event_Create(1, 0);
    if (!list->mutex || !list->event) {
        PLQ_F_THREAD_Mutex_Destroy(list->mutex);
        PLQ_F_THREAD_Event_Destroy(list->event);
        delete list;
        return nullptr;
    }
    return list;
}

// Appends a record built from head and payload; 1 or 0.
template <typename Record, typename Head>
int Add(List<Record>* list, const Head* head, const void* data, int len) {
    if (!list) return 0;
    if (!data) len = 0;
    PLQ_F_THREAD_Mutex_Lock(list->mutex);
    // A full list refuses the newcomer and keeps what it holds: with capacity 2 and two records
    // queued, a third add returns 0.
    if (list->count >= list->capacity) {
        PLQ_F_THREAD_Mutex_Unlock(list->mutex);
        return 0;
    }
    auto* node = new (std::nothrow) Node<Record>;
    // Zeroed, so without a payload pData is null and the length 0, and a null head leaves a zero
    // head.
    auto* record = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (!node || !record) {
        delete node;
        std::free(record);
        PLQ_F_THREAD_Mutex_Unlock(list->mutex);
        return 0;
    }
    if (data && len > 0) {
        char* buf = nullptr;
        int cap = 0;
        int used = 0;
        if (!PLQ_F_MEM_MG_SetDataToBuf(&buf, &cap, &used, data, len)) {
            // A failed copy may still have left a buffer; nothing is linked yet, so all three
            // pieces are freed here.
            std::free(buf);
            delete node;
            std::free(record);
            PLQ_F_THREAD_Mutex_Unlock(list->mutex);
            return 0;
        }
        record->pData = buf;
        record->iDataLen = used;
    }
    if (head) std::memcpy(&record->stHead, head, sizeof(Head));
    node->record = record;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    ++list->count;
    // Set before the unlock; otherwise a taker could empty the list and reset the event first, and
    // this set would then announce a record already gone.
    PLQ_F_THREAD_Event_Set(list->event);
    PLQ_F_THREAD_Mutex_Unlock(list->mutex);
    return 1;
}

template <typename Record>
Record* Take(List<Record>* list, int timeoutMs) {
    if (!list) return nullptr;
    // Looked at without the mutex: only decides whether to wait.
    if (!list->first.load()) {
        if (!PLQ_F_THREAD_Event_Wait(list->event, timeoutMs < 0 ? 0 : timeoutMs)) return nullptr;
    }
    PLQ_F_THREAD_Mutex_Lock(list->mutex);
    Node<Record>* node = list->first;
    if (!node) {
        // Another taker was quicker.
        list->count = 0;
        PLQ_F_THREAD_Event_Reset(list->event);
        PLQ_F_THREAD_Mutex_Unlock(list->mutex);
        // Null comes back even if part of the time limit is left; there is no second wait.
        return nullptr;
    }
    list->first.store(node->next);
    if (!list->first) {
        // Without this the next Add would link its node behind a deleted one.
        list->last = nullptr;
        PLQ_F_THREAD_Event_Reset(list->event);
    }
    --list->count;
    PLQ_F_THREAD_Mutex_Unlock(list->mutex);
    Record* record = node->record;
    delete node;
    return record;
}

// Needs the mutex held, as in Clear, or a list no other thread uses, as in Destroy. Resetting the
// event is left to the caller.
template <typename Record>
void FreeNodes(List<Record>* list) {
    Node<Record>* node = list->first;
    while (node) {
        Node<Record>* next = node->next;
        FreeRecord(node->record);
        delete node;
        node = next;
    }
    list->first.store(nullptr);
    list->last = nullptr;
    list->count = 0;
}

template <typename Record>
void Clear(List<Record>* list) {
    if (!list) return;
    PLQ_F_THREAD_Mutex_Lock(list->mutex);
    FreeNodes(list);
    PLQ_F_THREAD_Event_Reset(list->event);
    PLQ_F_THREAD_Mutex_Unlock(list->mutex);
}

// Frees the records still queued; those already taken belong to their takers and stay valid.
template <typename Handle>
void Destroy(Handle* list) {
    if (!list) return;
    FreeNodes(list);
    PLQ_F_THREAD_Mutex_Destroy(list->mutex);
    PLQ_F_THREAD_Event_Destroy(list->event);
    delete list;
}

using FrameList = List<PLQ_S_VPI_FRAME>;
using AlarmList = List<PLQ_S_VPI_ALARM>;

}  // namespace

// The opaque handles are the lists themselves.
struct PLQ_S_VPI_TOOLS_MFL_FRAMELIST : FrameList {};
struct PLQ_S_VPI_TOOLS_MFL_ALARMLIST : AlarmList {};

PLQ_S_VPI_TOOLS_MFL_FRAMELIST* PLQ_F_VPI_TOOLS_MFL_CreateFrameList(int capacity) {
    return Create<PLQ_S_VPI_TOOLS_MFL_FRAMELIST>(capacity);
}

int PLQ_F_VPI_TOOLS_MFL_AddFrameData(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* list, const PLQ_S_VPI_FRAME_HEAD* head,
                                     const void* data, int len) {
    return Add<PLQ_S_VPI_FRAME>(static_cast<FrameList*>(list), head, data, len);
}

PLQ_S_VPI_FRAME* PLQ_F_VPI_TOOLS_MFL_GetFrame(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* list, int timeoutMs) {
    return Take<PLQ_S_VPI_FRAME>(static_cast<FrameList*>(list), timeoutMs);
}

// The number is a snapshot: another thread may add or take before the caller acts on it.
int PLQ_F_VPI_TOOLS_MFL_GetFrameNum(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* list) {
    if (!list) return 0;
    PLQ_F_THREAD_Mutex_Lock(list->mutex);
    const int n = list->count;
    PLQ_F_THREAD_Mutex_Unlock(list->mutex);
    return n;
}

void PLQ_F_VPI_TOOLS_MFL_ClearFrameList(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* list) {
    Clear<PLQ_S_VPI_FRAME>(static_cast<FrameList*>(list));
}

void PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(PLQ_S_VPI_TOOLS_MFL_FRAMELIST* list) {
    Destroy(list);
}

void PLQ_F_VPI_TOOLS_MFL_FreeFrame(PLQ_S_VPI_FRAME* frame) { FreeRecord(frame); }

PLQ_S_VPI_TOOLS_MFL_ALARMLIST* PLQ_F_VPI_TOOLS_MFL_CreateAlarmList(int capacity) {
    return Create<PLQ_S_VPI_TOOLS_MFL_ALARMLIST>(capacity);
}

int PLQ_F_VPI_TOOLS_MFL_AddAlarmData(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* list, const PLQ_S_VPI_ALARM_HEAD* head,
                                     const void* text, int len) {
    // Unlike a frame, an alarm without content is not queued. Nothing here adds a NUL, so len must
    // count it: "AB" goes in with 3.
    if (!text || len <= 0) return 0;
    return Add<PLQ_S_VPI_ALARM>(static_cast<AlarmList*>(list), head, text, len);
}

PLQ_S_VPI_ALARM* PLQ_F_VPI_TOOLS_MFL_GetAlarm(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* list, int timeoutMs) {
    return Take<PLQ_S_VPI_ALARM>(static_cast<AlarmList*>(list), timeoutMs);
}

void PLQ_F_VPI_TOOLS_MFL_ClearAlarmList(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* list) {
    Clear<PLQ_S_VPI_ALARM>(static_cast<AlarmList*>(list));
}

void PLQ_F_VPI_TOOLS_MFL_DestroyAlarmList(PLQ_S_VPI_TOOLS_MFL_ALARMLIST* list) {
    Destroy(list);
}

void PLQ_F_VPI_TOOLS_MFL_FreeAlarm(PLQ_S_VPI_ALARM* alarm) { FreeRecord(alarm); }
