// PLQ concurrency kit: thread stop, events, semaphores and event groups.
#include "plq/PLQ_THREAD.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A limit a wait given up on or ended by its event comes back well within, on
// a loaded machine too; and one far beyond any run, for waits whose event comes.
constexpr long long kBackWithinMs = 2000LL * kit::kSlow;
constexpr int kWideLimitMs = 30000;

struct Worker {
    std::atomic<int> stop{0};
    std::atomic<int> release{0};  // ends the linger early
    std::atomic<int> done{0};
    int lingerMs = 0;
};

void* WorkerFunc(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    while (!w->stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Clock::now();
    while (!w->release.load() && MsSince(t0) < w->lingerMs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w->done = 1;
    return nullptr;
}

TEST(PlqThread, StopJoinsAThreadThatEnds) {
    Worker w;
    PLQ_S_THREAD* t = PLQ_F_THREAD_Create(WorkerFunc, &w);
    ASSERT_NE(nullptr, t);
    w.stop = 1;
    EXPECT_EQ(1, PLQ_F_THREAD_Stop(t, kWideLimitMs));
    EXPECT_EQ(1, w.done.load());
    EXPECT_EQ(nullptr, PLQ_F_THREAD_Create(nullptr, nullptr));
    EXPECT_EQ(0, PLQ_F_THREAD_Stop(nullptr, 10));
}

// The thread outlives the stop's limit and then still reaches its record's
// state: nothing it touches may be gone (the sanitizers watch).
TEST(PlqThread, StopGivesUpAfterLimitAndThreadEndsLater) {
    static Worker w;  // outlives the test: the thread ends after the stop returns
    w.stop = 0;
    w.release = 0;
    w.done = 0;
    w.lingerMs = 10000;  // until let go: a stop that waited for it would take this long
    PLQ_S_THREAD* t = PLQ_F_THREAD_Create(WorkerFunc, &w);
    ASSERT_NE(nullptr, t);
    w.stop = 1;
    const auto t0 = Clock::now();
    EXPECT_EQ(0, PLQ_F_THREAD_Stop(t, 50));
    const long long took = MsSince(t0);
    EXPECT_GE(took, 45);
    EXPECT_LT(took, 50 + kBackWithinMs);
    EXPECT_EQ(0, w.done.load());
    w.release = 1;
    EXPECT_TRUE(kit::waitFor([&] { return w.done.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(PlqThread, StopWithZeroLimitWaitsUpToFiveSeconds) {
    Worker w;
    w.lingerMs = 600;  // beyond any short default, well within 5000 ms
    PLQ_S_THREAD* t = PLQ_F_THREAD_Create(WorkerFunc, &w);
    w.stop = 1;
    EXPECT_EQ(1, PLQ_F_THREAD_Stop(t, 0));
    EXPECT_EQ(1, w.done.load());
}

TEST(PlqEvent, ManualAndAutomaticReset) {
    PLQ_S_THREAD_EVENT* manual = PLQ_F_THREAD_Event_Create(1, 0);
    PLQ_S_THREAD_EVENT* automatic = PLQ_F_THREAD_Event_Create(0, 1);
    ASSERT_TRUE(manual && automatic);
    const auto t0 = Clock::now();
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(manual, 0));
    EXPECT_LT(MsSince(t0), kBackWithinMs);  // at once: a zero limit is no wait
    PLQ_F_THREAD_Event_Set(manual);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, PLQ_F_THREAD_Event_Wait(manual, 0));
    PLQ_F_THREAD_Event_Reset(manual);
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(manual, 20));

    EXPECT_EQ(1, PLQ_F_THREAD_Event_Wait(automatic, 0));  // created set
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(automatic, 20));
    PLQ_F_THREAD_Event_Set(automatic);
    EXPECT_EQ(1, PLQ_F_THREAD_Event_Wait(automatic, 0));
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(automatic, 0));
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(nullptr, 0));
    PLQ_F_THREAD_Event_Destroy(manual);
    PLQ_F_THREAD_Event_Destroy(automatic);
}

// A set manual event lets every waiter through; an automatic one exactly one
// per set, and the others keep waiting rather than returning early. The
// waiters' limit is far beyond any run, so a loaded machine that holds this
// thread cannot let it pass before the set; only the last check times a wait.
TEST(PlqEvent, SetWakesWaitersThatCanProceed) {
    constexpr int kWaiters = 4;
    for (int manual : {1, 0}) {
        SCOPED_TRACE(manual);
        PLQ_S_THREAD_EVENT* e = PLQ_F_THREAD_Event_Create(manual, 0);
        std::atomic<int> ready{0}, woken{0}, returned{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                ++ready;
                woken += PLQ_F_THREAD_Event_Wait(e, kWideLimitMs);
                ++returned;
            });
        ASSERT_TRUE(kit::waitFor([&] { return ready.load() == kWaiters; }));
        PLQ_F_THREAD_Event_Set(e);
        if (manual) {
            ASSERT_TRUE(kit::waitFor([&] { return returned.load() == kWaiters; }));
            EXPECT_EQ(kWaiters, woken.load());
        } else {
            ASSERT_TRUE(kit::waitFor([&] { return returned.load() >= 1; }));
            // The rest were woken too (notify_all) and must go back to waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(1, woken.load());
            EXPECT_EQ(1, returned.load());
            for (int k = 2; k <= kWaiters; ++k) {
                PLQ_F_THREAD_Event_Set(e);
                ASSERT_TRUE(kit::waitFor([&] { return returned.load() >= k; }));
                EXPECT_EQ(k, woken.load());
            }
        }
        for (auto& t : waiters) t.join();
        EXPECT_EQ(kWaiters, returned.load());

        // Unset (manual: reset by hand), a wait runs out its whole limit.
        PLQ_F_THREAD_Event_Reset(e);
        const auto t0 = Clock::now();
        EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(e, 100));
        EXPECT_GE(MsSince(t0), 100);
        PLQ_F_THREAD_Event_Destroy(e);
    }
}

TEST(PlqSemaphore, ClampAndTimedWait) {
    PLQ_S_THREAD_SEMAPHORE* s = PLQ_F_THREAD_Semaphore_Create(9, 10);
    ASSERT_NE(nullptr, s);
    PLQ_F_THREAD_Semaphore_Release(s, 3);
    int taken = 0;
    while (PLQ_F_THREAD_Semaphore_Wait(s, 0)) ++taken;
    EXPECT_EQ(10, taken);
    const auto t0 = Clock::now();
    EXPECT_EQ(0, PLQ_F_THREAD_Semaphore_Wait(s, 60));
    EXPECT_GE(MsSince(t0), 55);

    // Releasing n counts lets n waiters through.
    std::atomic<int> got{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { got += PLQ_F_THREAD_Semaphore_Wait(s, kWideLimitMs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PLQ_F_THREAD_Semaphore_Release(s, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PLQ_F_THREAD_Semaphore_Release(s, 1);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, got.load());
    EXPECT_EQ(0, PLQ_F_THREAD_Semaphore_Wait(nullptr, 0));
    PLQ_F_THREAD_Semaphore_Destroy(s);
}

TEST(PlqMutex, GuardsACounter) {
    PLQ_S_THREAD_MUTEX* m = PLQ_F_THREAD_Mutex_Create();
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                PLQ_F_THREAD_Mutex_Lock(m);
                ++counter;
                PLQ_F_THREAD_Mutex_Unlock(m);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(8000, counter);
    PLQ_F_THREAD_Mutex_Destroy(m);
}

struct Group {
    PLQ_S_THREAD_EVENT_GROUP* g = PLQ_F_THREAD_EventGroup_Create();
    std::vector<PLQ_S_THREAD_EVENT*> events;
    explicit Group(int n, int manual = 1) {
        for (int i = 0; i < n; ++i) {
            events.push_back(PLQ_F_THREAD_Event_Create(manual, 0));
            PLQ_F_THREAD_EventGroup_AddEvent(g, events.back());
        }
    }
    ~Group() {
        PLQ_F_THREAD_EventGroup_Destroy(g);
        for (auto* e : events) PLQ_F_THREAD_Event_Destroy(e);
    }
};

TEST(PlqEventGroup, AnyModeAnswersASetEventAndLeavesNoRegistration) {
    Group grp(3);
    PLQ_F_THREAD_Event_Set(grp.events[1]);
    EXPECT_EQ(1, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 0, kWideLimitMs));
    for (auto* e : grp.events) EXPECT_EQ(0, PLQ_F_THREAD_Event_GroupCount(e));
    EXPECT_EQ(-2, PLQ_F_THREAD_WaitForMultipleEvents(nullptr, 0, 0));

    // The group wait never resets an automatic event.
    Group autoGrp(2, 0);
    PLQ_F_THREAD_Event_Set(autoGrp.events[0]);
    EXPECT_EQ(0, PLQ_F_THREAD_WaitForMultipleEvents(autoGrp.g, 0, 0));
    EXPECT_EQ(1, PLQ_F_THREAD_Event_Wait(autoGrp.events[0], 0));
}

TEST(PlqEventGroup, WaitsForASetFromAnotherThread) {
    Group grp(3);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        PLQ_F_THREAD_Event_Set(grp.events[2]);
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(2, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 0, kWideLimitMs));
    EXPECT_LT(MsSince(t0), 60 + kBackWithinMs);  // at the set, not at the limit
    setter.join();
    for (auto* e : grp.events) EXPECT_EQ(0, PLQ_F_THREAD_Event_GroupCount(e));

    // Nothing set: -1 after the whole limit.
    PLQ_F_THREAD_Event_Reset(grp.events[2]);
    const auto t1 = Clock::now();
    EXPECT_EQ(-1, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 0, 80));
    EXPECT_GE(MsSince(t1), 75);
}

TEST(PlqEventGroup, AllModeCountsEveryEvent) {
    Group grp(3);
    PLQ_F_THREAD_Event_Set(grp.events[0]);
    EXPECT_EQ(-1, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 1, 30));
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PLQ_F_THREAD_Event_Set(grp.events[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PLQ_F_THREAD_Event_Set(grp.events[2]);
    });
    EXPECT_EQ(3, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 1, kWideLimitMs));
    setter.join();
    for (auto* e : grp.events) EXPECT_EQ(0, PLQ_F_THREAD_Event_GroupCount(e));
    EXPECT_EQ(3, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 1, 0));
}

TEST(PlqEventGroup, SlotsLimitDeleteAndClear) {
    Group grp(64);
    PLQ_S_THREAD_EVENT* extra = PLQ_F_THREAD_Event_Create(1, 1);
    EXPECT_EQ(0, PLQ_F_THREAD_EventGroup_AddEvent(grp.g, extra));
    PLQ_F_THREAD_Event_Set(grp.events[5]);
    PLQ_F_THREAD_EventGroup_DelEvent(grp.g, grp.events[5]);
    EXPECT_EQ(-1, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 0, 0));
    PLQ_F_THREAD_Event_Set(grp.events[63]);
    EXPECT_EQ(63, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 0, 0));
    PLQ_F_THREAD_EventGroup_Clear(grp.g);
    EXPECT_EQ(1, PLQ_F_THREAD_EventGroup_AddEvent(grp.g, extra));
    EXPECT_EQ(0, PLQ_F_THREAD_WaitForMultipleEvents(grp.g, 0, 0));
    PLQ_F_THREAD_Event_Destroy(extra);
}

}  // namespace
