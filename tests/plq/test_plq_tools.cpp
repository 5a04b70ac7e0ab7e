// PLQ record list and block queue.
#include "plq/PLQ_TOOLS.h"
#include "tests/plq/PlqTestLimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A new list has no record to return, and a refused size leaves nothing behind, so the cursor
// still finds no record after both failed adds.
TEST(PlqList, RecordSizesAndCursor) {
    PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateList();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_MoveFirst(list));
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_AddNode(list, 0));
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_AddNode(list, PLQ_TOOLS_LIST_MAX_RECORD + 1));
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_GetNext(list));
    auto* zero = static_cast<unsigned char*>(PLQ_F_TOOLS_LIST_AddNode(list, 16));
    ASSERT_NE(nullptr, zero);
    // AddNode hands out zeroed memory inside the list, which the caller then fills in place.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, zero[i]);
    // The length 6 counts the terminating zero, which the string comparisons below rely on.
    std::memcpy(zero, "first", 6);
    EXPECT_EQ(1, PLQ_F_TOOLS_LIST_AddData(list, "second", 7));
    EXPECT_EQ(0, PLQ_F_TOOLS_LIST_AddData(list, nullptr, 7));
    void* big = PLQ_F_TOOLS_LIST_AddNode(list, PLQ_TOOLS_LIST_MAX_RECORD);
    EXPECT_NE(nullptr, big);

    // MoveFirst returns the first record without stepping past it, so the GetNext that follows
    // yields "first" again and only then "second".
    EXPECT_STREQ("first", static_cast<char*>(PLQ_F_TOOLS_LIST_MoveFirst(list)));
    EXPECT_STREQ("first", static_cast<char*>(PLQ_F_TOOLS_LIST_GetNext(list)));
    EXPECT_STREQ("second", static_cast<char*>(PLQ_F_TOOLS_LIST_GetNext(list)));
    // Compared by address: the record is still where AddNode placed it.
    EXPECT_EQ(big, PLQ_F_TOOLS_LIST_GetNext(list));
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_GetNext(list));
    // The end is stable: further calls keep returning null until MoveFirst rewinds the cursor.
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_GetNext(list));
    PLQ_F_TOOLS_LIST_MoveFirst(list);
    EXPECT_STREQ("first", static_cast<char*>(PLQ_F_TOOLS_LIST_GetNext(list)));
    PLQ_F_TOOLS_LIST_DestroyList(list);
    EXPECT_EQ(nullptr, PLQ_F_TOOLS_LIST_AddNode(nullptr, 4));
}

// Four threads append 500 records each, so a lost append would show as fewer than 2000. The walk
// starts only after the joins, leaving the cursor to one thread.
TEST(PlqList, LockListTakesConcurrentAppends) {
    PLQ_S_TOOLS_LIST* list = PLQ_F_TOOLS_LIST_CreateLockList();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) PLQ_F_TOOLS_LIST_AddData(list, &t, sizeof t);
        });
    for (auto& t : ts) t.join();
    int n = 0;
    PLQ_F_TOOLS_LIST_MoveFirst(list);
    while (PLQ_F_TOOLS_LIST_GetNext(list)) ++n;
    EXPECT_EQ(2000, n);
    PLQ_F_TOOLS_LIST_DestroyList(list);
}

// Ties a queue to a test's scope, so it is also released when an ASSERT returns early. The
// constructor uses EXPECT because ASSERT needs a function returning void.
struct Queue {
    PLQ_S_TOOLS_QUEUE* q = nullptr;
    Queue() { EXPECT_EQ(1, PLQ_F_TOOLS_QUEUE_InitQueue(&q)); }
    ~Queue() {
        PLQ_F_TOOLS_QUEUE_UninitQueue(&q);
        EXPECT_EQ(nullptr, q);
    }
};

// With the default limit of 0 a full queue refuses at once instead of waiting.
int Add(PLQ_S_TOOLS_QUEUE* q, int v, int ms = 0) { return PLQ_F_TOOLS_QUEUE_AddData(q, &v, sizeof v, ms); }

TEST(PlqQueue, FifoEventsAndReadBufferGrowth) {
    Queue Q;
    PLQ_S_THREAD_EVENT* data = PLQ_F_TOOLS_QUEUE_GetDataEvent(Q.q);
    PLQ_S_THREAD_EVENT* space = PLQ_F_TOOLS_QUEUE_GetSpaceEvent(Q.q);
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(data, 0));
    // The space event is not set merely because there is room; it is seen set below, after a block
    // has been taken out.
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(space, 0));

    const std::string big(600, 'b');
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_AddData(Q.q, big.data(), 600, 0));
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_AddData(Q.q, "tail", 4, 0));
    EXPECT_EQ(2, PLQ_F_TOOLS_QUEUE_GetDataNum(Q.q));
    EXPECT_EQ(1, PLQ_F_THREAD_Event_Wait(data, 0));

    // Allocated on the heap because GetData may replace a buffer that is too small: 500 bytes
    // cannot hold the block of 600, so both pointer and size change.
    char* buf = static_cast<char*>(std::malloc(500));
    int size = 500;
    int len = 0;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetData(Q.q, &buf, &len, &size, 0));
    EXPECT_EQ(600, len);
    EXPECT_EQ(600, size);  // a block of 610 bytes, recorded as 600
    EXPECT_EQ(big, std::string(buf, 600));
    EXPECT_EQ(1, PLQ_F_THREAD_Event_Wait(space, 0));
    char* kept = buf;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetData(Q.q, &buf, &len, &size, 0));
    EXPECT_EQ(kept, buf);  // large enough: reused
    EXPECT_EQ("tail", std::string(buf, 4));
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(data, 0));  // empty again
    const auto t0 = Clock::now();
    EXPECT_EQ(0, PLQ_F_TOOLS_QUEUE_GetData(Q.q, &buf, &len, &size, 40));
    // The 40 ms wait is checked against 35 to allow for timer rounding.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 35);
    PLQ_F_TOOLS_QUEUE_FreeDataBuf(&buf);
    EXPECT_EQ(nullptr, buf);

    int nullLen = 0;
    EXPECT_EQ(0, PLQ_F_TOOLS_QUEUE_GetData(nullptr, &buf, &nullLen, &size, 0));
    EXPECT_EQ(0, PLQ_F_TOOLS_QUEUE_AddData(Q.q, nullptr, 4, 0));
}

TEST(PlqQueue, CapacityRefusesTheExtraBlock) {
    Queue Q;
    for (int i = 0; i < PLQ_TOOLS_QUEUE_CAPACITY; ++i) ASSERT_EQ(1, Add(Q.q, i));
    EXPECT_EQ(0, PLQ_F_THREAD_Event_Wait(PLQ_F_TOOLS_QUEUE_GetSpaceEvent(Q.q), 0));
    const auto t0 = Clock::now();
    EXPECT_EQ(0, Add(Q.q, -1, 50));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 45);
    EXPECT_EQ(PLQ_TOOLS_QUEUE_CAPACITY, PLQ_F_TOOLS_QUEUE_GetDataNum(Q.q));
    int v = -5;
    int size = sizeof v;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetDataEx(Q.q, reinterpret_cast<char*>(&v), &size, 0));
    // The refused -1 left the queue untouched, so the oldest value, 0, comes out and frees the one
    // place the next add takes without waiting.
    EXPECT_EQ(0, v);
    EXPECT_EQ(1, Add(Q.q, 10000));
}

TEST(PlqQueue, DropLimitKeepsTheNewest) {
    Queue Q;
    // Unlike the capacity, this limit does not refuse: the 101st add succeeds and pushes out value
    // 0, leaving 1 to 100.
    PLQ_F_TOOLS_QUEUE_SetMaxNum(Q.q, 100);
    for (int i = 0; i < 101; ++i) ASSERT_EQ(1, Add(Q.q, i));
    EXPECT_EQ(100, PLQ_F_TOOLS_QUEUE_GetDataNum(Q.q));
    int v = -1, size = sizeof v;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetDataEx(Q.q, reinterpret_cast<char*>(&v), &size, 0));
    EXPECT_EQ(1, v);
    // A too small fixed buffer loses the block.
    char tiny[2];
    size = sizeof tiny;
    EXPECT_EQ(0, PLQ_F_TOOLS_QUEUE_GetDataEx(Q.q, tiny, &size, 0));
    EXPECT_EQ(98, PLQ_F_TOOLS_QUEUE_GetDataNum(Q.q));
    // Value 1 was read, 2 was lost to the tiny buffer and 3 is deleted here, so the next read
    // gives 4.
    EXPECT_EQ(1, PLQ_F_TOOLS_QUEUE_DelHeadData(Q.q));
    size = sizeof v;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetDataEx(Q.q, reinterpret_cast<char*>(&v), &size, 0));
    EXPECT_EQ(4, v);
}

TEST(PlqQueue, ProducersAndConsumerAgree) {
    Queue Q;
    constexpr int kEach = 3000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            // Each producer owns its own range, for example p = 2 and i = 5 give 6005, so every
            // value from 0 to 8999 must be seen exactly once, whatever the interleaving.
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(1, Add(Q.q, p * kEach + i, plqtest::kWaitMs));
        });
    std::vector<int> seen(3 * kEach, 0);
    // Starting from null with size 0 leaves the first allocation to GetData; the same buffer is
    // then passed to each read and freed once at the end.
    char* buf = nullptr;
    int size = 0, len = 0;
    for (int n = 0; n < 3 * kEach; ++n) {
        ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetData(Q.q, &buf, &len, &size, plqtest::kWaitMs));
        int v;
        std::memcpy(&v, buf, sizeof v);
        ++seen[static_cast<size_t>(v)];
    }
    for (auto& t : producers) t.join();
    for (int c : seen) ASSERT_EQ(1, c);
    EXPECT_EQ(0, PLQ_F_TOOLS_QUEUE_GetDataNum(Q.q));
    PLQ_F_TOOLS_QUEUE_FreeDataBuf(&buf);
}

}  // namespace
