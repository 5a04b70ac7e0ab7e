#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "base/Log.h"
#include "VORudero/AllStreamParser/RecordLists.h"

namespace {

template <class T>
bool allZero(const T& r) {
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof(T); ++i)
        if (p[i]) return false;
    return true;
}

template <class L>
struct ListTraits;
template <>
struct ListTraits<CAlarmList> {
    static constexpr int kPool = 100;
    static constexpr size_t kSize = 24;
};
template <>
struct ListTraits<CVideoFileList> {
    static constexpr int kPool = 100;
    static constexpr size_t kSize = sizeof(VideoFileInfo);
};
template <>
struct ListTraits<CDeviceInfoList> {
    static constexpr int kPool = 32;
    static constexpr size_t kSize = 228;
};
template <>
struct ListTraits<CNetworkList> {
    static constexpr int kPool = 32;
    static constexpr size_t kSize = 4920;
};

template <class L>
class RecordListTest : public ::testing::Test {};
using Lists = ::testing::Types<CAlarmList, CVideoFileList, CDeviceInfoList, CNetworkList>;
TYPED_TEST_SUITE(RecordListTest, Lists);

TYPED_TEST(RecordListTest, PoolQueueAndGrowth) {
    using Tr = ListTraits<TypeParam>;
    TypeParam list;
    EXPECT_EQ(list.GetFreeSize(), Tr::kPool);
    EXPECT_EQ(list.GetDataNote(), nullptr);
    EXPECT_EQ(list.GetLeftSize(), 0);
    list.ClearDataNote();
    EXPECT_EQ(list.GetFreeSize(), Tr::kPool);

    // Drain the pool into the queue; the next record is new, zeroed and of the right size.
    using Rec = std::remove_pointer_t<decltype(list.GetFreeNote())>;
    EXPECT_EQ(sizeof(Rec), Tr::kSize);
    for (int i = 0; i < Tr::kPool; ++i) {
        Rec* r = list.GetFreeNote();
        std::memset(static_cast<void*>(r), 0, sizeof(Rec));
        reinterpret_cast<unsigned char*>(r)[sizeof(Rec) - 1] = static_cast<unsigned char>(i + 1);
        list.AddDataNote(r);
    }
    EXPECT_EQ(list.GetFreeSize(), 0);
    Rec* extra = list.GetFreeNote();
    ASSERT_NE(extra, nullptr);
    EXPECT_TRUE(allZero(*extra));
    list.AddFreeNote(extra);  // joins the list for good
    EXPECT_EQ(list.GetFreeSize(), 1);

    // Nothing queued was lost or overwritten, and order is kept.
    Rec* first = list.GetDataNote();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(first)[sizeof(Rec) - 1], 1);
    list.AddFreeNote(first);
    EXPECT_EQ(list.GetLeftSize(), Tr::kPool - 1);
    list.ClearDataNote();
    EXPECT_EQ(list.GetLeftSize(), 0);
    EXPECT_EQ(list.GetFreeSize(), Tr::kPool);  // the lent record returns on the next pop
    EXPECT_EQ(list.GetDataNote(), nullptr);
    EXPECT_EQ(list.GetFreeSize(), Tr::kPool + 1);
}

TYPED_TEST(RecordListTest, HandedBackRecordIsNotReusedBeforeTheNextPop) {
    TypeParam list(1);
    auto* a = list.GetFreeNote();
    list.AddDataNote(a);
    auto* b = list.GetFreeNote();  // pool empty: a new one
    list.AddDataNote(b);

    auto* popped = list.GetDataNote();
    EXPECT_EQ(popped, a);
    list.AddFreeNote(popped);  // the consumer still reads it
    auto* fresh = list.GetFreeNote();
    EXPECT_NE(fresh, a);
    list.AddFreeNote(fresh);

    EXPECT_EQ(list.GetNextNote(), b);  // a is back in the pool now, b is lent
    EXPECT_EQ(list.GetFreeNote(), fresh);
    EXPECT_EQ(list.GetFreeNote(), a);
    auto* c = list.GetFreeNote();
    EXPECT_NE(c, b);
    list.AddFreeNote(fresh);
    list.AddFreeNote(a);
    list.AddFreeNote(c);
}

// A device that sends without end while nobody reads (unsolicited file lists,
// alarms before the stream starts): the queue stops at its bound, the oldest
// records make way, the pool does not grow, and the drop is logged once when it
// starts and once, with the count, when the consumer reads again.
TYPED_TEST(RecordListTest, FloodStopsAtTheBoundDroppingTheOldest) {
    std::vector<std::string> lines;
    vor::SetLogSink([&](vor::LogLevel, const std::string& line) { lines.push_back(line); });
    TypeParam list;
    const int bound = TypeParam::kMaxQueued;
    ASSERT_EQ(list.MaxQueued(), bound);
    using Rec = std::remove_pointer_t<decltype(list.GetFreeNote())>;
    const int pushes = bound + 2 * ListTraits<TypeParam>::kPool + 7;
    for (int i = 0; i < pushes; ++i) {
        Rec* r = list.GetFreeNote();
        std::memset(static_cast<void*>(r), 0, sizeof(Rec));
        std::memcpy(reinterpret_cast<unsigned char*>(r) + sizeof(Rec) - sizeof(int), &i, sizeof(int));
        list.AddDataNote(r);
    }
    EXPECT_EQ(list.GetLeftSize(), bound);
    EXPECT_EQ(list.DroppedCount(), uint64_t(pushes - bound));
    // Every record that ever existed: the queue plus the pool, no more than the bound and the preallocation.
    EXPECT_LE(list.GetLeftSize() + list.GetFreeSize(), std::max(bound, ListTraits<TypeParam>::kPool) + 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dropping the oldest"), std::string::npos) << lines[0];

    // The newest are kept, in order.
    Rec* front = list.GetDataNote();
    ASSERT_NE(front, nullptr);
    int first = -1;
    std::memcpy(&first, reinterpret_cast<unsigned char*>(front) + sizeof(Rec) - sizeof(int), sizeof(int));
    EXPECT_EQ(first, pushes - bound);
    list.AddFreeNote(front);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(std::to_string(pushes - bound) + " unread records dropped"), std::string::npos)
        << lines[1];
    vor::SetLogSink({});
}

TEST(VideoFileList, ReusedRecordIsZeroAndItsNameFreed) {
    CVideoFileList list(1);
    VideoFileInfo* r = list.GetFreeNote();
    r->pFileName = static_cast<char*>(std::malloc(32));
    std::strcpy(r->pFileName, "/idea0/2013-01-01/001/x.h264");
    r->nFileSize = 1234;
    std::memset(r->VideoFileName, 'x', sizeof(r->VideoFileName));
    r->StartTime.year = 2013;
    list.AddDataNote(r);
    list.AddFreeNote(list.GetDataNote());
    EXPECT_EQ(list.GetDataNote(), nullptr);  // returns the lent record to the pool

    VideoFileInfo* again = list.GetFreeNote();
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->pFileName, nullptr);
    EXPECT_TRUE(allZero(*again));
    // A record with a name still queued at destruction is freed with its name.
    again->pFileName = static_cast<char*>(std::malloc(8));
    list.AddDataNote(again);
}

TEST(AlarmList, PoolRecordKeepsItsOldContents) {
    CAlarmList list(1);
    AlarmInfo* r = list.GetFreeNote();
    r->nAlarmType = ALARM_MOTION;
    r->Channel = 3;
    list.AddFreeNote(r);
    AlarmInfo* again = list.GetFreeNote();
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->nAlarmType, ALARM_MOTION);
    EXPECT_EQ(again->Channel, 3);
    list.AddFreeNote(again);
}

}  // namespace
