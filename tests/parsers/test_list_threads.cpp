// Producer and consumer on one list at once, with a pool so small that every
// handed-back record is the producer's next one. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/AllStreamParser/RecordLists.h"

namespace {

constexpr uint32_t kFrames = 20000;

// Payload: the sequence number, then bytes derived from it.
void fill(FrameInfo* f, uint32_t seq) {
    const uint32_t len = 16 + seq % 300;
    f->pContent = static_cast<char*>(std::malloc(len));
    std::memcpy(f->pContent, &seq, 4);
    for (uint32_t i = 4; i < len; ++i) f->pContent[i] = static_cast<char>(seq + i);
    f->nLength = len;
    f->nTimeStamp = seq;
    f->nFrameType = seq % 50 == 0 ? 1 : 0;
    if (f->nFrameType == 1) {  // a real IDR start so the drop rule sees key frames
        const unsigned char idr[5] = {0, 0, 0, 1, 0x65};
        std::memcpy(f->pContent + 4, idr, 5);
    }
}

bool intact(const std::vector<char>& copy, uint32_t stamp) {
    uint32_t seq;
    std::memcpy(&seq, copy.data(), 4);
    if (seq != stamp || copy.size() != 16 + seq % 300) return false;
    for (uint32_t i = 4; i < copy.size(); ++i) {
        if (seq % 50 == 0 && i < 9) continue;
        if (copy[i] != static_cast<char>(seq + i)) return false;
    }
    return true;
}

void runFrameStress(bool twoStep) {
    CFrameList list(2);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint32_t seq = 1; seq <= kFrames; ++seq) {
            FrameInfo* f = list.GetFreeNote();
            fill(f, seq);
            list.AddDataNote(f);
            if (seq % 64 == 0) std::this_thread::yield();
        }
        done = true;
    });

    uint32_t last = 0, seen = 0, broken = 0;
    for (;;) {
        FrameInfo* f;
        if (twoStep) {
            f = list.GetDataNote();
            list.AddFreeNote(f);  // handed back at once, as every GetNext... does
        } else {
            f = list.GetNextNote();
        }
        if (f == nullptr) {
            if (done && list.GetLeftSize() == 0) break;
            std::this_thread::yield();
            continue;
        }
        // Copy as the player does; give the producer time to interfere.
        const uint32_t stamp = f->nTimeStamp;
        std::this_thread::yield();
        std::vector<char> copy(f->pContent, f->pContent + f->nLength);
        if (!intact(copy, stamp) || stamp <= last) ++broken;
        last = stamp;
        ++seen;
    }
    producer.join();
    EXPECT_EQ(broken, 0u);
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(last, kFrames);  // the newest frame is never dropped
}

TEST(ListThreads, FrameListHandBackAfterPop) { runFrameStress(true); }
TEST(ListThreads, FrameListLendingPop) { runFrameStress(false); }

TEST(ListThreads, AlarmListLosesNothing) {
    constexpr int kAlarms = 20000;
    // A bound out of reach: this is about the two threads, not about a flood.
    CAlarmList list(1, kAlarms);
    std::thread producer([&] {
        for (int i = 0; i < kAlarms; ++i) {
            AlarmInfo* a = list.GetFreeNote();
            a->nParam1 = static_cast<uint32_t>(i);
            a->nParam2 = ~static_cast<uint32_t>(i);
            list.AddDataNote(a);
        }
    });
    int expected = 0, broken = 0;
    while (expected < kAlarms) {
        AlarmInfo* a = list.GetDataNote();
        if (a == nullptr) {
            std::this_thread::yield();
            continue;
        }
        list.AddFreeNote(a);
        const AlarmInfo copy = *a;
        if (copy.nParam1 != static_cast<uint32_t>(expected) || copy.nParam2 != ~copy.nParam1) ++broken;
        ++expected;
    }
    producer.join();
    EXPECT_EQ(broken, 0);
}

}  // namespace
