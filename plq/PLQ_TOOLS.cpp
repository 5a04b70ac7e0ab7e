/*
 * Keeps two heap-backed containers: a linked list of records read through one built-in cursor, and
 * a bounded first-in, first-out queue of byte blocks passed between threads. A queue writer takes
 * a slot from the space semaphore, links a copy of its block under the mutex and releases the
 * items semaphore; a reader takes an item, copies the oldest block out and gives the slot back.
 * Two manual-reset events are updated along the way and handed out for callers that wait on them.
 * A queue has to be created by InitQueue and may be torn down only when no thread uses it any
 * more.
 */
#include "plq/PLQ_TOOLS.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---- record list ----

namespace {
struct ListNode {
    void* data = nullptr;
    int size = 0;
    ListNode* next = nullptr;
};
}  // namespace

// The mutex exists only when lock is 1. The cursor belongs to the list and not to a reader, so two
// loops over one list would move each other's position.
struct PLQ_S_TOOLS_LIST {
    ListNode* first = nullptr;
    ListNode* last = nullptr;
    ListNode* cursor = nullptr;
    int lock = 0;
    PLQ_S_THREAD_MUTEX* mutex = nullptr;
};

PLQ_S_TOOLS_LIST* PLQ_F_TOOLS_LIST_CreateList() { return new (std::nothrow) PLQ_S_TOOLS_LIST; }

PLQ_S_TOOLS_LIST* PLQ_F_TOOLS_LIST_CreateLockList() {
    PLQ_S_TOOLS_LIST* list = new (std::nothrow) PLQ_S_TOOLS_LIST;
    if (!list) return nullptr;
    list->mutex = PLQ_F_THREAD_Mutex_Create();
    if (!list->mutex) {
        delete list;
        return nullptr;
    }
    list->lock = 1;
    return list;
}

void* PLQ_F_TOOLS_LIST_AddNode(PLQ_S_TOOLS_LIST* list, int size) {
    // The upper limit 0x63FFFFF is 104857599 bytes, one short of 100 MiB, so 104857600 is refused
    // just like 0 or a negative size.
    if (!list || size < 1 || size > PLQ_TOOLS_LIST_MAX_RECORD) return nullptr;
    ListNode* node = new (std::nothrow) ListNode;
    if (!node) return nullptr;
    // The record starts zero-filled and stays owned by the list: the returned pointer is valid
    // until DestroyList, since single records are never removed.
    node->data = std::calloc(static_cast<size_t>(size), 1);
    if (!node->data) {
        delete node;
        return nullptr;
    }
    node->size = size;
    if (list->lock) PLQ_F_THREAD_Mutex_Lock(list->mutex);
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    if (list->lock) PLQ_F_THREAD_Mutex_Unlock(list->mutex);
    return node->data;
}

int PLQ_F_TOOLS_LIST_AddData(PLQ_S_TOOLS_LIST* list, const void* data, int size) {
    if (!data) return 0;
    void* rec = PLQ_F_TOOLS_LIST_AddNode(list, size);
    if (!rec) return 0;
    std::memcpy(rec, data, static_cast<size_t>(size));
    return 1;
}

// Rewinds without stepping past the first record: with records A and B it returns A, and the
// GetNext calls after it return A, B and then null.
void* PLQ_F_TOOLS_LIST_MoveFirst(PLQ_S_TOOLS_LIST* list) {
    if (!list) return nullptr;
    list->cursor = list->first;
    return list->cursor ? list->cursor->data : nullptr;
}

void* PLQ_F_TOOLS_LIST_GetNext(PLQ_S_TOOLS_LIST* list) {
    // The cursor is null until MoveFirst sets it, so a filled list also yields null here before
    // the first rewind.
    if (!list || !list->cursor) return nullptr;
    void* rec = list->cursor->data;
    list->cursor = list->cursor->next;
    return rec;
}

void PLQ_F_TOOLS_LIST_DestroyList(PLQ_S_TOOLS_LIST* list) {
    if (!list) return;
    for (ListNode* n = list->first; n;) {
        ListNode* next = n->next;
        std::free(n->data);
        delete n;
        n = next;
    }
    PLQ_F_THREAD_Mutex_Destroy(list->mutex);
    delete list;
}

// ---- block queue ----

namespace {
struct QueueNode {
    char* data = nullptr;
    int len = 0;
    QueueNode* next = nullptr;
};
}  // namespace

// The items semaphore counts blocks ready to read and space counts free slots. The fields count,
// first and last change only under the mutex.
struct PLQ_S_TOOLS_QUEUE {
    QueueNode* first = nullptr;
    QueueNode* last = nullptr;
    PLQ_S_THREAD_MUTEX* mutex = nullptr;
    PLQ_S_THREAD_SEMAPHORE* items = nullptr;
    PLQ_S_THREAD_SEMAPHORE* space = nullptr;
    PLQ_S_THREAD_EVENT* hasData = nullptr;
    PLQ_S_THREAD_EVENT* hasSpace = nullptr;
    int capacity = PLQ_TOOLS_QUEUE_CAPACITY;
    int count = 0;
    int maxNum = 0;
};

namespace {
// Also cleans up a half-built queue, because the thread kit's destroy calls accept the parts that
// are still null.
void FreeQueueParts(PLQ_S_TOOLS_QUEUE* q) {
    for (QueueNode* n = q->first; n;) {
        QueueNode* next = n->next;
        std::free(n->data);
        delete n;
        n = next;
    }
    PLQ_F_THREAD_Mutex_Destroy(q->mutex);
    PLQ_F_THREAD_Semaphore_Destroy(q->items);
    PLQ_F_THREAD_Semaphore_Destroy(q->space);
    PLQ_F_THREAD_Event_Destroy(q->hasData);
    PLQ_F_THREAD_Event_Destroy(q->hasSpace);
    delete q;
}

// Under the queue mutex: unlinks and frees the oldest block.
void RemoveHead(PLQ_S_TOOLS_QUEUE* q) {
    QueueNode* n = q->first;
    if (!n) return;
    q->first = n->next;
    // Without this, last would keep pointing at the node freed below and the next append would
    // write into it.
    if (!q->first) q->last = nullptr;
    std::free(n->data);
    delete n;
    --q->count;
    // Only the space slot is given back here; the caller must already have taken the matching
    // count from items.
    PLQ_F_THREAD_Semaphore_Release(q->space, 1);
    PLQ_F_THREAD_Event_Set(q->hasSpace);
    if (!q->first) {
        q->count = 0;
        PLQ_F_THREAD_Event_Reset(q->hasData);
    }
}
}  // namespace

int PLQ_F_TOOLS_QUEUE_InitQueue(PLQ_S_TOOLS_QUEUE** out) {
    if (!out) return 0;
    *out = nullptr;
    PLQ_S_TOOLS_QUEUE* q = new (std::nothrow) PLQ_S_TOOLS_QUEUE;
    if (!q) return 0;
    q->mutex = PLQ_F_THREAD_Mutex_Create();
    q->items = PLQ_F_THREAD_Semaphore_Create(0, q->capacity);
    q->space = PLQ_F_THREAD_Semaphore_Create(q->capacity, q->capacity);
    q->hasData = PLQ_F_THREAD_Event_Create(1, 0);
    q->hasSpace = PLQ_F_THREAD_Event_Create(1, 0);
    if (!q->mutex || !q->items || !q->space || !q->hasData || !q->hasSpace) {
        FreeQueueParts(q);
        return 0;
    }
    *out = q;
    return 1;
}

int PLQ_F_TOOLS_QUEUE_AddData(PLQ_S_TOOLS_QUEUE* q, const void* data, int len, int ms) {
    if (!q || !data || len < 0) return 0;
    // The wait comes before the mutex: a writer waiting for space while holding it would block the
    // very readers that free a slot.
    if (!PLQ_F_THREAD_Semaphore_Wait(q->space, ms)) return 0;
    PLQ_F_THREAD_Mutex_Lock(q->mutex);
    // With a limit of 3 and 3 blocks queued, the oldest is dropped and the new one appended, so
    // the count stays 3. The zero wait keeps this from blocking under the mutex.
    if (q->maxNum > 0 && q->count >= q->maxNum) {
        if (PLQ_F_THREAD_Semaphore_Wait(q->items, 0)) RemoveHead(q);
    }
    QueueNode* node = new (std::nothrow) QueueNode;
    char* copy = node ? static_cast<char*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1)) : nullptr;
    if (!node || !copy) {
        // Out of memory fails this append; the process goes on.
        delete node;
        PLQ_F_THREAD_Mutex_Unlock(q->mutex);
        // The slot taken at the start is returned, or each failed append would shrink the usable
        // capacity by one.
        PLQ_F_THREAD_Semaphore_Release(q->space, 1);
        return 0;
    }
    if (len > 0) std::memcpy(copy, data, static_cast<size_t>(len));
    node->data = copy;
    node->len = len;
    if (q->last)
        q->last->next = node;
    else
        q->first = node;
    q->last = node;
    ++q->count;
    PLQ_F_THREAD_Semaphore_Release(q->items, 1);
    PLQ_F_THREAD_Event_Set(q->hasData);
    if (q->count >= q->capacity) PLQ_F_THREAD_Event_Reset(q->hasSpace);
    PLQ_F_THREAD_Mutex_Unlock(q->mutex);
    return 1;
}

int PLQ_F_TOOLS_QUEUE_GetData(PLQ_S_TOOLS_QUEUE* q, char** buf, int* len, int* size, int ms) {
    if (!q || !buf || !len || !size) return 0;
    if (!PLQ_F_THREAD_Semaphore_Wait(q->items, ms)) return 0;
    PLQ_F_THREAD_Mutex_Lock(q->mutex);
    QueueNode* n = q->first;
    if (!n) {
        PLQ_F_THREAD_Mutex_Unlock(q->mutex);
        return 0;
    }
    // The buffer must be null or come from malloc, as it may be freed here. With a recorded size
    // of 100, a 40-byte block reuses it; a 150-byte block gets 160 new bytes, recorded as 150.
    if (!*buf || *size < n->len) {
        std::free(*buf);
        *buf = static_cast<char*>(std::malloc(static_cast<size_t>(n->len) + 10));
        *size = 0;
        if (!*buf) {
            // Out of memory fails this read; the block and its count stay.
            PLQ_F_THREAD_Mutex_Unlock(q->mutex);
            PLQ_F_THREAD_Semaphore_Release(q->items, 1);
            return 0;
        }
        *size = n->len;
    }
    if (n->len > 0) std::memcpy(*buf, n->data, static_cast<size_t>(n->len));
    *len = n->len;
    RemoveHead(q);
    PLQ_F_THREAD_Mutex_Unlock(q->mutex);
    return 1;
}

int PLQ_F_TOOLS_QUEUE_GetDataEx(PLQ_S_TOOLS_QUEUE* q, char* buf, int* size, int ms) {
    if (!q || !buf || !size) return 0;
    if (!PLQ_F_THREAD_Semaphore_Wait(q->items, ms)) return 0;
    PLQ_F_THREAD_Mutex_Lock(q->mutex);
    QueueNode* n = q->first;
    int ok = 0;
    if (n) {
        // A block larger than the caller's buffer is not copied: the result is 0 and the size
        // stays unchanged, but the block still leaves the queue.
        if (n->len <= *size) {
            if (n->len > 0) std::memcpy(buf, n->data, static_cast<size_t>(n->len));
            *size = n->len;
            ok = 1;
        }
        RemoveHead(q);
    }
    PLQ_F_THREAD_Mutex_Unlock(q->mutex);
    return ok;
}

void PLQ_F_TOOLS_QUEUE_FreeDataBuf(char** buf) {
    if (!buf) return;
    std::free(*buf);
    *buf = nullptr;
}

int PLQ_F_TOOLS_QUEUE_DelHeadData(PLQ_S_TOOLS_QUEUE* q) {
    if (!q) return 0;
    if (!PLQ_F_THREAD_Semaphore_Wait(q->items, 0)) return 0;
    PLQ_F_THREAD_Mutex_Lock(q->mutex);
    const int ok = q->first ? 1 : 0;
    RemoveHead(q);
    PLQ_F_THREAD_Mutex_Unlock(q->mutex);
    return ok;
}

int PLQ_F_TOOLS_QUEUE_GetDataNum(PLQ_S_TOOLS_QUEUE* q) {
    if (!q) return 0;
    PLQ_F_THREAD_Mutex_Lock(q->mutex);
    const int n = q->count;
    PLQ_F_THREAD_Mutex_Unlock(q->mutex);
    return n;
}

void PLQ_F_TOOLS_QUEUE_SetMaxNum(PLQ_S_TOOLS_QUEUE* q, int n) {
    if (!q || n < 0) return;
    PLQ_F_THREAD_Mutex_Lock(q->mutex);
    // Zero turns the limit off and leaves just the fixed capacity. Nothing is removed here;
    // AddData applies the limit.
    q->maxNum = n;
    PLQ_F_THREAD_Mutex_Unlock(q->mutex);
}

PLQ_S_THREAD_EVENT* PLQ_F_TOOLS_QUEUE_GetDataEvent(PLQ_S_TOOLS_QUEUE* q) { return q ? q->hasData : nullptr; }
PLQ_S_THREAD_EVENT* PLQ_F_TOOLS_QUEUE_GetSpaceEvent(PLQ_S_TOOLS_QUEUE* q) { return q ? q->hasSpace : nullptr; }

void PLQ_F_TOOLS_QUEUE_UninitQueue(PLQ_S_TOOLS_QUEUE** pq) {
    if (!pq || !*pq) return;
    FreeQueueParts(*pq);
    *pq = nullptr;
}
