/*
 * Builds threads, mutexes, events, semaphores and event groups on the standard library, behind
 * handles that the caller creates and destroys. A thread and its handle share one state block,
 * through which Stop learns that the function has returned. Events are pushed to groups: a group
 * wait enters the group in events that are not yet set, Event_Set marks the group's slots, and the
 * wait takes the group out again before it returns. Where two locks are held, the event's mutex is
 * taken before the group's; the reverse order could deadlock.
 */
#include "plq/PLQ_THREAD.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

// A fixed end point, so repeated wake-ups do not lengthen a wait. Zero and negative limits give
// the present moment, which makes a wait test once and return.
Clock::time_point Deadline(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
}
}  // namespace

// ---- threads ----

// The part of a thread record that the thread itself reaches. The thread holds
// its own reference, so a stop that gives up never frees what a late thread
// still touches.
struct PlqThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool alive = true;
    std::thread thread;
    PLQ_F_THREAD_FUNC func = nullptr;
    void* arg = nullptr;
};

// The caller's handle. Stop and Destroy both delete it, so only one of them may be called, and
// only once.
struct PLQ_S_THREAD {
    int running = 1;
    std::shared_ptr<PlqThreadState> state;
};

namespace {
void ThreadEntry(std::shared_ptr<PlqThreadState> state) {
    state->func(state->arg);
    // The lock is declared after the parameter and so released first: the mutex is unlocked while
    // this thread's reference still keeps it alive.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->alive = false;
    state->ended.notify_all();
}
}  // namespace

PLQ_S_THREAD* PLQ_F_THREAD_Create(PLQ_F_THREAD_FUNC func, void* arg) {
    if (!func) return nullptr;
    PLQ_S_THREAD* rec = new (std::nothrow) PLQ_S_THREAD;
    if (!rec) return nullptr;
    try {
        rec->state = std::make_shared<PlqThreadState>();
        rec->state->func = func;
        rec->state->arg = arg;
        // The record is complete before the thread starts.
        std::lock_guard<std::mutex> lock(rec->state->mutex);
        // Passing state by value gives the thread its own reference. The lock held here keeps a
        // very short function from marking its end before the thread member is assigned.
        rec->state->thread = std::thread(ThreadEntry, rec->state);
    } catch (...) {  // no memory or no thread: nothing is left behind
        delete rec;
        return nullptr;
    }
    return rec;
}

// The handle is gone after this call, whatever the result. 1 means the thread ended and was
// joined; after a time-out it runs on, and arg must stay valid for it. Nothing here interrupts
// func. An ms of 0 or less means 5000.
int PLQ_F_THREAD_Stop(PLQ_S_THREAD* rec, int ms) {
    if (!rec) return 0;
    rec->running = 0;
    std::shared_ptr<PlqThreadState> state = std::move(rec->state);
    delete rec;
    if (!state) return 0;
    const auto deadline = Deadline(ms > 0 ? ms : 5000);
    bool ended;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        ended = state->ended.wait_until(lock, deadline, [&] { return !state->alive; });
    }
    // Destroying a std::thread that is still joinable terminates the process, hence join or
    // detach. Once ended is true, join waits only for the last steps of ThreadEntry.
    if (state->thread.joinable()) {
        if (ended)
            state->thread.join();
        else
            state->thread.detach();
    }
    return ended ? 1 : 0;
}

// Does not wait: the thread runs on detached, and arg must outlive its use there.
void PLQ_F_THREAD_Destroy(PLQ_S_THREAD* rec) {
    if (!rec) return;
    rec->running = 0;
    if (rec->state && rec->state->thread.joinable()) rec->state->thread.detach();
    delete rec;
}

// ---- mutexes ----

struct PLQ_S_THREAD_MUTEX {
    std::mutex mutex;
};

PLQ_S_THREAD_MUTEX* PLQ_F_THREAD_Mutex_Create() { return new (std::nothrow) PLQ_S_THREAD_MUTEX; }
void PLQ_F_THREAD_Mutex_Lock(PLQ_S_THREAD_MUTEX* m) {
    if (m) m->mutex.lock();
}
void PLQ_F_THREAD_Mutex_Unlock(PLQ_S_THREAD_MUTEX* m) {
    if (m) m->mutex.unlock();
}
void PLQ_F_THREAD_Mutex_Destroy(PLQ_S_THREAD_MUTEX* m) { delete m; }

// ---- events and groups ----

struct PLQ_S_THREAD_EVENT {
    std::mutex mutex;
    std::condition_variable cond;
    int state = 0;
    int manualReset = 0;
    // Groups with a wait in progress on this event, not all groups that contain it; guarded by
    // mutex.
    PLQ_S_THREAD_EVENT_GROUP* groups[PLQ_THREAD_MAX_GROUP_EVENTS] = {};
};

struct PLQ_S_THREAD_EVENT_GROUP {
    int count = 0;
    std::mutex mutex;
    std::condition_variable cond;
    PLQ_S_THREAD_EVENT* events[PLQ_THREAD_MAX_GROUP_EVENTS] = {};
    int signalled[PLQ_THREAD_MAX_GROUP_EVENTS] = {};
};

namespace {
void GroupNotify(PLQ_S_THREAD_EVENT_GROUP* g, PLQ_S_THREAD_EVENT* e) {
    std::lock_guard<std::mutex> lock(g->mutex);
    for (int i = 0; i < g->count; ++i)
        if (g->events[i] == e) g->signalled[i] = 1;
    g->cond.notify_all();
}
}  // namespace

PLQ_S_THREAD_EVENT* PLQ_F_THREAD_Event_Create(int manual, int initial) {
    PLQ_S_THREAD_EVENT* e = new (std::nothrow) PLQ_S_THREAD_EVENT;
    if (!e) return nullptr;
    e->manualReset = manual ? 1 : 0;
    e->state = initial ? 1 : 0;
    return e;
}

void PLQ_F_THREAD_Event_Set(PLQ_S_THREAD_EVENT* e) {
    if (!e) return;
    std::lock_guard<std::mutex> lock(e->mutex);
    e->state = 1;
    // Every waiter looks again; an automatic-reset event still lets only one through.
    e->cond.notify_all();
    // Groups are told while the event's mutex is held: a group that has removed
    // itself from the slots (and may be gone) is never reached afterwards.
    for (auto* g : e->groups)
        if (g) GroupNotify(g, e);
}

void PLQ_F_THREAD_Event_Reset(PLQ_S_THREAD_EVENT* e) {
    if (!e) return;
    std::lock_guard<std::mutex> lock(e->mutex);
    e->state = 0;
}

// An automatic-reset event is cleared under the same lock that saw it set, so one Set releases one
// waiter. Sets are not counted: two before a wait still release only one.
int PLQ_F_THREAD_Event_Wait(PLQ_S_THREAD_EVENT* e, int ms) {
    if (!e) return 0;
    std::unique_lock<std::mutex> lock(e->mutex);
    if (!e->cond.wait_until(lock, Deadline(ms), [&] { return e->state == 1; })) return 0;
    if (!e->manualReset) e->state = 0;
    return 1;
}

void PLQ_F_THREAD_Event_ClearGroups(PLQ_S_THREAD_EVENT* e) {
    if (!e) return;
    std::lock_guard<std::mutex> lock(e->mutex);
    for (auto& g : e->groups) g = nullptr;
}

int PLQ_F_THREAD_Event_GroupCount(PLQ_S_THREAD_EVENT* e) {
    if (!e) return 0;
    std::lock_guard<std::mutex> lock(e->mutex);
    int n = 0;
    for (auto* g : e->groups) n += g ? 1 : 0;
    return n;
}

// Groups keep plain pointers, so the event must first leave them through DelEvent or Clear, and no
// wait on it may be running.
void PLQ_F_THREAD_Event_Destroy(PLQ_S_THREAD_EVENT* e) { delete e; }

// ---- semaphores ----

struct PLQ_S_THREAD_SEMAPHORE {
    std::mutex mutex;
    std::condition_variable cond;
    int count = 0;
    int max = 0;
};

PLQ_S_THREAD_SEMAPHORE* PLQ_F_THREAD_Semaphore_Create(int initial, int max) {
    PLQ_S_THREAD_SEMAPHORE* s = new (std::nothrow) PLQ_S_THREAD_SEMAPHORE;
    if (!s) return nullptr;
    s->max = max;
    s->count = initial < max ? initial : max;
    if (s->count < 0) s->count = 0;
    return s;
}

void PLQ_F_THREAD_Semaphore_Release(PLQ_S_THREAD_SEMAPHORE* s, int n) {
    if (!s || n <= 0) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    // 64 bits keep the sum from overflowing. Count 2 plus 5 with max 3 gives 3, and the surplus is
    // dropped.
    const long long c = static_cast<long long>(s->count) + n;
    s->count = c < s->max ? static_cast<int>(c) : s->max;
    if (n == 1)
        s->cond.notify_one();
    else
        s->cond.notify_all();
}

int PLQ_F_THREAD_Semaphore_Wait(PLQ_S_THREAD_SEMAPHORE* s, int ms) {
    if (!s) return 0;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (!s->cond.wait_until(lock, Deadline(ms), [&] { return s->count > 0; })) return 0;
    --s->count;
    return 1;
}

void PLQ_F_THREAD_Semaphore_Destroy(PLQ_S_THREAD_SEMAPHORE* s) { delete s; }

// ---- event groups ----

PLQ_S_THREAD_EVENT_GROUP* PLQ_F_THREAD_EventGroup_Create() { return new (std::nothrow) PLQ_S_THREAD_EVENT_GROUP; }

// The slot number is what an any-mode wait returns. Slots emptied by DelEvent are not refilled, so
// the numbers of the others hold; only Clear makes room again.
int PLQ_F_THREAD_EventGroup_AddEvent(PLQ_S_THREAD_EVENT_GROUP* g, PLQ_S_THREAD_EVENT* e) {
    if (!g || !e) return 0;
    std::lock_guard<std::mutex> lock(g->mutex);
    if (g->count >= PLQ_THREAD_MAX_GROUP_EVENTS) return 0;
    g->events[g->count] = e;
    g->signalled[g->count] = 0;
    ++g->count;
    return 1;
}

void PLQ_F_THREAD_EventGroup_DelEvent(PLQ_S_THREAD_EVENT_GROUP* g, PLQ_S_THREAD_EVENT* e) {
    if (!g || !e) return;
    std::lock_guard<std::mutex> lock(g->mutex);
    for (int i = 0; i < g->count; ++i)
        if (g->events[i] == e) {
            g->events[i] = nullptr;
            g->signalled[i] = 0;
        }
}

void PLQ_F_THREAD_EventGroup_Clear(PLQ_S_THREAD_EVENT_GROUP* g) {
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mutex);
    for (int i = 0; i < PLQ_THREAD_MAX_GROUP_EVENTS; ++i) {
        g->events[i] = nullptr;
        g->signalled[i] = 0;
    }
    g->count = 0;
}

void PLQ_F_THREAD_EventGroup_Destroy(PLQ_S_THREAD_EVENT_GROUP* g) { delete g; }

namespace {
// Under the group's mutex: any mode gives the first signalled slot, all mode the
// number of events when no occupied slot is unsignalled; else -1.
int ScanGroup(PLQ_S_THREAD_EVENT_GROUP* g, int all) {
    bool every = true;
    for (int i = 0; i < g->count; ++i) {
        if (!g->events[i]) continue;
        if (g->signalled[i]) {
            if (!all) return i;
        } else {
            every = false;
        }
    }
    return (all && every) ? g->count : -1;
}

// Must run without the group's mutex, as Event_Set takes that one while holding the event's. Once
// an event has been passed here, no Set on it can reach g through its slots.
void Unregister(PLQ_S_THREAD_EVENT_GROUP* g, PLQ_S_THREAD_EVENT* const* events, int n) {
    for (int i = 0; i < n; ++i) {
        PLQ_S_THREAD_EVENT* e = events[i];
        if (!e) continue;
        std::lock_guard<std::mutex> lock(e->mutex);
        for (auto& slot : e->groups)
            if (slot == g) slot = nullptr;
    }
}
}  // namespace

// Returns -2 for no group, -1 on time-out, the slot number in any mode and the number of slots in
// all mode. An empty group satisfies all mode at once with 0. The events' own states are not
// changed, even with automatic reset. Only one thread at a time may wait on a group, since each
// wait clears the marks.
int PLQ_F_THREAD_WaitForMultipleEvents(PLQ_S_THREAD_EVENT_GROUP* g, int all, int ms) {
    if (!g) return -2;
    const auto deadline = Deadline(ms);
    PLQ_S_THREAD_EVENT* events[PLQ_THREAD_MAX_GROUP_EVENTS] = {};
    int n;
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        n = g->count;
        for (int i = 0; i < n; ++i) {
            events[i] = g->events[i];
            g->signalled[i] = 0;
        }
    }
    int answer = -1;
    bool allSet = true;
    for (int i = 0; i < n && answer < 0; ++i) {
        PLQ_S_THREAD_EVENT* e = events[i];
        if (!e) continue;
        // Test and registration share one lock: a Set comes either before, and is seen in state,
        // or after, and finds the registered group.
        std::lock_guard<std::mutex> lock(e->mutex);
        if (e->state == 1) {
            if (!all) {
                answer = i;
                break;
            }
            std::lock_guard<std::mutex> glock(g->mutex);
            // An event already set is marked here and needs no registration. With three events of
            // which the first is set, the marks begin as 1, 0, 0, and the wait ends with 3 once
            // the other two follow.
            g->signalled[i] = 1;
            continue;
        }
        allSet = false;
        bool there = false;
        for (auto* slot : e->groups) there = there || slot == g;
        if (!there)
            for (auto& slot : e->groups)
                if (!slot) {
                    slot = g;
                    break;
                }
    }
    if (answer < 0 && all && allSet) answer = n;
    if (answer < 0) {
        std::unique_lock<std::mutex> lock(g->mutex);
        // Loops to the deadline: a wake-up that finds nothing new waits on.
        g->cond.wait_until(lock, deadline, [&] { return (answer = ScanGroup(g, all)) >= 0; });
    }
    Unregister(g, events, n);
    return answer;
}
