// Media frame and alarm lists: bounded FIFO, copies on append, timed takes,
// several takers.
#include "plq/PLQ_VPI_TOOLS.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Slowdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fills each word with 100 * stamp + i, so both the record and the position show in the value:
// Head(2) holds 200, 201 and so on. A swapped record or a shifted word then fails the comparison.
PLQ_S_VPI_FRAME_HEAD Head(int stamp) {
    PLQ_S_VPI_FRAME_HEAD h{};
    for (int i = 0; i < PLQ_VPI_FRAME_HEAD_WORDS; ++i) h.aiWord[i] = 100 * stamp + i;
    return h;
}

// Ties the list to the scope of a test. A failed ASSERT returns from the test body at once, and
// the destructor still destroys the list.
struct FrameListPtr {
    PLQ_S_VPI_TOOLS_MFL_FRAMELIST* p;
    explicit FrameListPtr(int capacity) : p(PLQ_F_VPI_TOOLS_MFL_CreateFrameList(capacity)) {}
    ~FrameListPtr() { PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(p); }
};

TEST(PlqFrameList, FullListRefusesAndKeepsOrderAndCopies) {
    FrameListPtr list(2);
    ASSERT_NE(list.p, nullptr);
    char payload[] = "abcdef";
    PLQ_S_VPI_FRAME_HEAD h1 = Head(1), h2 = Head(2), h3 = Head(3);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddFrameData(list.p, &h1, payload, 3), 1);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddFrameData(list.p, &h2, payload + 3, 3), 1);
    // With capacity 2 and two records queued, the append is refused with 0 and the count below
    // stays at 2, so neither the oldest nor the newest record is pushed out.
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddFrameData(list.p, &h3, payload, 6), 0);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrameNum(list.p), 2);
    std::memset(payload, 'x', 6);  // the list holds its own copies

    PLQ_S_VPI_FRAME* a = PLQ_F_VPI_TOOLS_MFL_GetFrame(list.p, 0);
    // The second take comes before the first record is freed, so the two records must not share
    // storage. Each taken record belongs to the caller until FreeFrame.
    PLQ_S_VPI_FRAME* b = PLQ_F_VPI_TOOLS_MFL_GetFrame(list.p, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::memcmp(&a->stHead, &h1, sizeof h1), 0);
    EXPECT_EQ(std::memcmp(&b->stHead, &h2, sizeof h2), 0);
    ASSERT_EQ(a->iDataLen, 3);
    EXPECT_EQ(std::string(a->pData, 3), "abc");
    EXPECT_EQ(std::string(b->pData, 3), "def");
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrameNum(list.p), 0);
    // Room again once taken.
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddFrameData(list.p, &h3, nullptr, 50), 1);
    PLQ_S_VPI_FRAME* c = PLQ_F_VPI_TOOLS_MFL_GetFrame(list.p, 0);
    ASSERT_NE(c, nullptr);
    // The append above passed a null payload with a length of 50. The record is still queued for
    // its head, but its length is stored as 0, so nobody reads 50 bytes through a null pointer.
    EXPECT_EQ(c->pData, nullptr);
    EXPECT_EQ(c->iDataLen, 0);
    PLQ_F_VPI_TOOLS_MFL_FreeFrame(a);
    PLQ_F_VPI_TOOLS_MFL_FreeFrame(b);
    PLQ_F_VPI_TOOLS_MFL_FreeFrame(c);
}

TEST(PlqFrameList, TakeWaitsUpToItsLimitAndWakesOnAppend) {
    FrameListPtr list(8);
    kit::Lateness lateness;
    auto t0 = Clock::now();
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrame(list.p, 100), nullptr);
    const auto waited = Clock::now() - t0;
    // The limit is 100 ms; 5 ms of slack allows for a wait that ends slightly early.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, lateness.stretch(std::chrono::milliseconds(1000))) << lateness.told();

    PLQ_S_VPI_FRAME_HEAD h = Head(7);
    // The 50 ms sleep gives the main thread time to be blocked inside GetFrame before the append
    // happens.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PLQ_F_VPI_TOOLS_MFL_AddFrameData(list.p, &h, "z", 1);
    });
    t0 = Clock::now();
    // The limit is kept well above the 2000 ms bound checked below, so a taker that slept through
    // the append and returned at its limit would be told apart from one that was woken.
    PLQ_S_VPI_FRAME* f = PLQ_F_VPI_TOOLS_MFL_GetFrame(list.p, 5000 * kit::kSlow);
    const auto took = Clock::now() - t0;
    // Joined before the ASSERT, because an early return with a joinable std::thread would end the
    // process through std::terminate.
    producer.join();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stHead.aiWord[0], 700);
    EXPECT_LT(took, lateness.stretch(std::chrono::milliseconds(2000))) << "woken at the append, not at the limit; "
                                                                     << lateness.told();
    PLQ_F_VPI_TOOLS_MFL_FreeFrame(f);
}

TEST(PlqFrameList, SeveralTakersEachGetDistinctRecords) {
    // The capacity exceeds the 400 frames, so a full list does not disturb this test.
    FrameListPtr list(1024);
    constexpr int kTakers = 4, kFrames = 400;
    std::atomic<int> got{0};
    std::vector<std::vector<int>> seen(kTakers);
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t)
        takers.emplace_back([&, t] {
            // The 20 ms limit on each take brings a taker back to this condition. Without it, a
            // taker waiting on an empty list would not notice that another one had taken the last
            // frame.
            while (got.load() < kFrames) {
                if (PLQ_S_VPI_FRAME* f = PLQ_F_VPI_TOOLS_MFL_GetFrame(list.p, 20)) {
                    // Each thread appends only to its own vector, and the outer vector is sized
                    // before the threads start, so no lock is needed.
                    seen[t].push_back(f->stHead.aiWord[1]);
                    PLQ_F_VPI_TOOLS_MFL_FreeFrame(f);
                    ++got;
                }
            }
        });
    for (int i = 0; i < kFrames; ++i) {
        PLQ_S_VPI_FRAME_HEAD h{};
        h.aiWord[1] = i;
        while (!PLQ_F_VPI_TOOLS_MFL_AddFrameData(list.p, &h, &i, sizeof i)) std::this_thread::yield();
    }
    // The vectors in seen may be read only after all takers have ended.
    for (auto& t : takers) t.join();
    std::set<int> all;
    size_t total = 0;
    for (auto& s : seen) {
        total += s.size();
        all.insert(s.begin(), s.end());
        // One taker sees records in list order.
        for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]);
    }
    EXPECT_EQ(total, size_t(kFrames));
    // The two totals work together: one frame lost and another delivered twice would still give a
    // total of 400, but only 399 distinct values.
    EXPECT_EQ(all.size(), size_t(kFrames));
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrameNum(list.p), 0);
}

TEST(PlqFrameList, ClearAndDestroyLeaveTakenRecordsAlone) {
    // Held as a plain pointer because the list is destroyed in the middle of the test, while a
    // taken record is still in use.
    auto* list = PLQ_F_VPI_TOOLS_MFL_CreateFrameList(4);
    PLQ_S_VPI_FRAME_HEAD h = Head(1);
    PLQ_F_VPI_TOOLS_MFL_AddFrameData(list, &h, "keep", 4);
    PLQ_F_VPI_TOOLS_MFL_AddFrameData(list, &h, "drop", 4);
    PLQ_S_VPI_FRAME* taken = PLQ_F_VPI_TOOLS_MFL_GetFrame(list, 0);
    // Removes only "drop", which is still queued; "keep" already belongs to the caller.
    PLQ_F_VPI_TOOLS_MFL_ClearFrameList(list);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrameNum(list), 0);
    kit::Lateness lateness;
    const auto t0 = Clock::now();
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrame(list, 0), nullptr);
    EXPECT_LT(Clock::now() - t0, lateness.stretch(std::chrono::milliseconds(500) * kit::kSlow))
        << "a zero limit is no wait; " << lateness.told();
    PLQ_F_VPI_TOOLS_MFL_AddFrameData(list, &h, "more", 4);
    PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(list);  // frees the queued one
    // Checked after the list is destroyed, so a failure here does not leave the list behind.
    ASSERT_NE(taken, nullptr);
    // The payload was added with length 4, without its terminator, so the string is built with an
    // explicit length.
    EXPECT_EQ(std::string(taken->pData, 4), "keep");
    PLQ_F_VPI_TOOLS_MFL_FreeFrame(taken);
}

TEST(PlqFrameList, NullListAndNullRecordsAreHarmless) {
    PLQ_S_VPI_FRAME_HEAD h{};
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddFrameData(nullptr, &h, "a", 1), 0);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrame(nullptr, 10), nullptr);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetFrameNum(nullptr), 0);
    PLQ_F_VPI_TOOLS_MFL_ClearFrameList(nullptr);
    PLQ_F_VPI_TOOLS_MFL_DestroyFrameList(nullptr);
    PLQ_F_VPI_TOOLS_MFL_FreeFrame(nullptr);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddAlarmData(nullptr, nullptr, "a", 2), 0);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetAlarm(nullptr, 10), nullptr);
    PLQ_F_VPI_TOOLS_MFL_ClearAlarmList(nullptr);
    PLQ_F_VPI_TOOLS_MFL_DestroyAlarmList(nullptr);
    PLQ_F_VPI_TOOLS_MFL_FreeAlarm(nullptr);
}

TEST(PlqAlarmList, RefusesEmptyTextsAndFullListKeepsOrder) {
    auto* list = PLQ_F_VPI_TOOLS_MFL_CreateAlarmList(2);
    ASSERT_NE(list, nullptr);
    PLQ_S_VPI_ALARM_HEAD head{};
    std::strcpy(head.szCameraId, "cam-1");
    head.uiAlarmValue = 9;
    head.stTime.usYear = 2013;
    // Neither refused append may use up a slot: both valid appends below must still fit into the
    // capacity of 2.
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddAlarmData(list, &head, nullptr, 5), 0);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddAlarmData(list, &head, "x", 0), 0);
    // The length counts the terminator, 5 characters plus 1, which is what lets the text be
    // compared as a C string later.
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddAlarmData(list, &head, "first", 6), 1);
    // Changes the same head that was passed for the first alarm. The 9 expected below shows that
    // the head was copied at the append.
    head.uiAlarmValue = 10;
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddAlarmData(list, &head, "second", 7), 1);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_AddAlarmData(list, &head, "third", 6), 0);
    PLQ_S_VPI_ALARM* a = PLQ_F_VPI_TOOLS_MFL_GetAlarm(list, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->stHead.szCameraId, "cam-1");
    EXPECT_EQ(a->stHead.uiAlarmValue, 9u);
    EXPECT_EQ(a->stHead.stTime.usYear, 2013);
    EXPECT_EQ(a->iDataLen, 6);
    EXPECT_STREQ(a->pData, "first");
    // Drops "second", still queued, so the next take finds nothing; the taken alarm stays valid
    // even after the list is destroyed.
    PLQ_F_VPI_TOOLS_MFL_ClearAlarmList(list);
    EXPECT_EQ(PLQ_F_VPI_TOOLS_MFL_GetAlarm(list, 0), nullptr);
    PLQ_F_VPI_TOOLS_MFL_DestroyAlarmList(list);
    EXPECT_STREQ(a->pData, "first");
    PLQ_F_VPI_TOOLS_MFL_FreeAlarm(a);
}

}  // namespace
