/*
 * Exercises the pooled frame queue: which frames it drops, what it reports about them, and who
 * owns a record at each moment. Helpers take a record with GetFreeNote and give it a heap payload;
 * a test then pushes it with AddDataNote, which trims a queue of more than 60, or with
 * AddDataNoteNoTrim, which doesn't. By either push a true key frame replaces a queue of more than
 * 100 video frames. GetNextNote lends frames to the consumer in order, while AddFreeNote returns a
 * record to the pool and frees its payload.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "VORudero/AllStreamParser/FrameList.h"

namespace {

// A frame whose payload is zeros except an optional 00 00 00 01 <nal> at startCode.
FrameInfo* makeFrame(CFrameList& list, uint32_t length, uint32_t frameType, int startCode = -1,
                     unsigned char nal = 0x65, uint32_t stamp = 0) {
    FrameInfo* f = list.GetFreeNote();
    // The payload comes from calloc because it is released with free, and a length of 0 still
    // allocates one byte so that the pointer isn't null.
    f->pContent = static_cast<char*>(std::calloc(length ? length : 1, 1));
    if (startCode >= 0) {
        // The zeros of the start code are already there from calloc, so only the 1 and the NAL
        // byte are written. The caller must keep startCode + 4 below length: 15 in a 20-byte frame
        // puts the NAL byte at 19, the last one.
        auto* p = reinterpret_cast<unsigned char*>(f->pContent);
        p[startCode + 3] = 1;
        p[startCode + 4] = nal;
    }
    f->nLength = length;
    f->nFrameType = frameType;
    f->nCodecType = CODEC_H264;
    f->nTimeStamp = stamp;
    return f;
}

// A true key frame needs both the mark, type 1, and an IDR start in its payload; tests that want a
// false one set only the mark.
FrameInfo* keyFrame(CFrameList& l, uint32_t stamp = 0) { return makeFrame(l, 100, 1, 0, 0x65, stamp); }
FrameInfo* pFrame(CFrameList& l, uint32_t stamp = 0) { return makeFrame(l, 100, 0, 0, 0x41, stamp); }

// Taken frames are not handed back here, because those from GetNextNote stay the list's to free.
std::vector<uint32_t> drainStamps(CFrameList& l) {
    std::vector<uint32_t> out;
    while (FrameInfo* f = l.GetNextNote()) out.push_back(f->nTimeStamp);
    return out;
}

struct IdrCase {
    const char* name;
    uint32_t length;
    int startCode;
    unsigned char nal;
    bool expected;
};

TEST(FrameList, IdrStartTable) {
    // Only the low five bits of the NAL byte count, and 5 means IDR: 0x65, 0x05 and 0x85 all give
    // 5, while 0x41 gives 1 and 0x67 gives 7. The search also has a limit: a start code at 511
    // puts the NAL byte at 515, the last position accepted, and one at 512 puts it at 516.
    const IdrCase cases[] = {
        {"idr at 0", 100, 0, 0x65, true},
        {"idr nal without ref bits", 100, 0, 0x05, true},
        {"idr with forbidden bit", 100, 0, 0x85, true},
        {"p slice", 100, 0, 0x41, false},
        {"sps", 100, 0, 0x67, false},
        {"idr at 507 of 600", 600, 507, 0x65, true},
        {"idr at 511 of 600", 600, 511, 0x65, true},
        {"idr at 512 of 600", 600, 512, 0x65, false},
        {"5 bytes, idr at 0", 5, 0, 0x65, true},
        {"4 bytes", 4, -1, 0, false},
        {"idr ends at the last byte", 20, 15, 0x65, true},
        {"no start code", 600, -1, 0, false},
    };
    for (const IdrCase& c : cases) {
        CFrameList list(1);
        FrameInfo* f = makeFrame(list, c.length, 1, c.startCode, c.nal);
        EXPECT_EQ(vor::FrameHoldsIdrStart(f), c.expected) << c.name;
        list.AddFreeNote(f);
    }
    // A three-byte start code counts too, up to the same last header byte; a 4-byte
    // payload of 00 00 00 01 does not.
    CFrameList list(1);
    for (const auto& [at, expected] : {std::pair{1u, true}, std::pair{512u, true}, std::pair{513u, false}}) {
        FrameInfo* f = makeFrame(list, 600, 1);
        // The leading 0x55 replaces the zero that calloc left in front; without it the code would
        // be a four-byte one. With the code at 512 the NAL byte is at 515, at 513 it is at 516.
        const unsigned char three[] = {0x55, 0, 0, 1, 0x65};
        std::memcpy(f->pContent + at - 1, three, sizeof three);
        EXPECT_EQ(vor::FrameHoldsIdrStart(f), expected) << at;
        list.AddFreeNote(f);
    }
    FrameInfo* f = makeFrame(list, 100, 1);
    // A parameter set comes first, so the search must go on past the first start code to reach the
    // IDR.
    const unsigned char mixed[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65};
    std::memcpy(f->pContent, mixed, sizeof mixed);
    EXPECT_TRUE(vor::FrameHoldsIdrStart(f));
    FrameInfo* g = makeFrame(list, 4, 1);
    // The start code fills the payload, and reading a NAL byte would go past its end.
    g->pContent[3] = 1;
    EXPECT_FALSE(vor::FrameHoldsIdrStart(g));
    list.AddFreeNote(f);
    list.AddFreeNote(g);
}

TEST(FrameList, TrimEmptiesAQueueWithoutKeyFrameAbove60) {
    CFrameList list;
    // The size is tested before the new frame is added: the last of these finds 60 queued, which
    // isn't above 60, and makes it 61.
    for (uint32_t i = 0; i < 61; ++i) list.AddDataNote(pFrame(list, i));
    EXPECT_EQ(list.GetLeftSize(), 61);
    // Now 61 are queued and none is a key frame, so all go and only the new one remains.
    list.AddDataNote(pFrame(list, 61));
    EXPECT_EQ(drainStamps(list), std::vector<uint32_t>{61});
}

TEST(FrameList, TrimStopsAtATrueKeyFrameAndFlushReplacesTheQueue) {
    CFrameList list;
    // The push of stamp 61 is the first to find 61 frames queued. It drops 0 to 9, leaving 10 to
    // 60, which is 51 frames; stamps 61 to 69 then bring the queue to 60.
    for (uint32_t i = 0; i < 10; ++i) list.AddDataNote(pFrame(list, i));
    list.AddDataNote(keyFrame(list, 10));
    for (uint32_t i = 11; i < 70; ++i) list.AddDataNote(pFrame(list, i));
    // The first push past 60 dropped everything before the key frame; after that the
    // true key frame at the front stops every trim.
    EXPECT_EQ(list.GetLeftSize(), 60);
    for (uint32_t i = 70; i < 110; ++i) list.AddDataNote(pFrame(list, i));
    EXPECT_EQ(list.GetLeftSize(), 100);
    list.AddDataNote(keyFrame(list, 110));  // 100 queued: not more than 100, no flush
    EXPECT_EQ(list.GetLeftSize(), 101);
    list.AddDataNote(pFrame(list, 111));
    EXPECT_EQ(list.GetLeftSize(), 102);
    // With 102 queued, the true key frame makes everything before it unnecessary, so the queue is
    // emptied first.
    list.AddDataNote(keyFrame(list, 112));
    EXPECT_EQ(drainStamps(list), std::vector<uint32_t>{112});
}

TEST(FrameList, KeyMarkWithoutIdrNeitherFlushesNorSurvivesTheTrim) {
    CFrameList list;
    list.AddDataNote(keyFrame(list, 0));
    for (uint32_t i = 1; i <= 101; ++i) list.AddDataNote(pFrame(list, i));
    // Marked key, but its start code sits at 512: no flush.
    list.AddDataNote(makeFrame(list, 600, 1, 512, 0x65, 200));
    EXPECT_EQ(list.GetLeftSize(), 103);

    CFrameList fake;
    // Marked as a key frame but without any start code, so the trim must look into the payload
    // rather than trust the mark.
    FrameInfo* falseKey = makeFrame(fake, 600, 1, -1, 0, 0);
    fake.AddDataNote(falseKey);
    for (uint32_t i = 1; i <= 60; ++i) fake.AddDataNote(pFrame(fake, i));
    fake.AddDataNote(keyFrame(fake, 61));
    // Reading the dropped record is possible because it went back to the pool, fields intact, and
    // the frame being pushed had already taken its own record.
    EXPECT_EQ(falseKey->nFrameType, 0u);  // unmarked for good
    EXPECT_EQ(drainStamps(fake), std::vector<uint32_t>{61});
}

TEST(FrameList, AudioIsNeverFlushedButTrimmedAbove60) {
    CFrameList list;
    for (uint32_t i = 0; i < 61; ++i) {
        FrameInfo* a = makeFrame(list, 160, 0, -1, 0, i);
        a->nCodecType = CODEC_G711A;
        list.AddDataNote(a);
    }
    FrameInfo* a = makeFrame(list, 160, 0, -1, 0, 61);
    list.AddDataNote(a);
    EXPECT_EQ(list.GetLeftSize(), 1);
}

TEST(FrameList, NoTrimGrowsAndStillFlushes) {
    CFrameList list;
    for (uint32_t i = 0; i < 150; ++i) list.AddDataNoteNoTrim(pFrame(list, i));
    EXPECT_EQ(list.GetLeftSize(), 150);
    // Turning the trim off doesn't turn off the flush: 150 queued is above 100.
    list.AddDataNoteNoTrim(keyFrame(list, 150));
    EXPECT_EQ(drainStamps(list), std::vector<uint32_t>{150});
}

TEST(FrameList, UnreadFramesStopAtTheBoundOldestDropped) {
    // Audio is never flushed and the no-trim push never trims: only the bound holds them.
    CFrameList list;
    const uint32_t pushed = CFrameList::kMaxQueued + 500;
    for (uint32_t i = 0; i < pushed; ++i) {
        FrameInfo* f = makeFrame(list, 8, 0);
        f->nCodecType = CODEC_G711A;
        f->nTimeStamp = i;
        list.AddDataNoteNoTrim(f);
    }
    EXPECT_EQ(list.GetLeftSize(), CFrameList::kMaxQueued);
    const std::vector<uint32_t> left = drainStamps(list);
    ASSERT_EQ(left.size(), size_t(CFrameList::kMaxQueued));
    // Exactly 500 too many were pushed, so the oldest left is stamp 500.
    EXPECT_EQ(left.front(), pushed - CFrameList::kMaxQueued);
    EXPECT_EQ(left.back(), pushed - 1);
}

// Every frame the consumer takes tells how many were dropped unread since the
// frame it took before, whichever way they went.
struct DropCase {
    const char* name;
    std::function<void(CFrameList&)> fill;  // may take frames itself: those are not counted below
    size_t taken;                           // frames the consumer then takes
    std::vector<std::pair<uint32_t, uint32_t>> after;  // (stamp, dropped before it) of those with a drop
};

TEST(FrameList, EachFrameTellsTheFramesDroppedBeforeIt) {
    const uint32_t bound = CFrameList::kMaxQueued;
    const DropCase cases[] = {
        {"none dropped, whatever the reused record held",
         [](CFrameList& l) {
             for (uint32_t i = 0; i < 60; ++i) {
                 FrameInfo* f = pFrame(l, i);
                 // A reused record can still hold an old count; unless the push overwrites it,
                 // these frames would report 7.
                 f->nDiscardedBefore = 7;
                 l.AddDataNote(f);
             }
         },
         60, {}},
        {"trim empties the queue",
         [](CFrameList& l) {
             for (uint32_t i = 0; i < 62; ++i) l.AddDataNote(pFrame(l, i));
         },
         1, {{61, 61}}},
        {"trim up to a key frame",
         [](CFrameList& l) {
             for (uint32_t i = 0; i < 10; ++i) l.AddDataNote(pFrame(l, i));
             l.AddDataNote(keyFrame(l, 10));
             for (uint32_t i = 11; i < 70; ++i) l.AddDataNote(pFrame(l, i));
         },
         60, {{10, 10}}},
        {"flush",
         [](CFrameList& l) {
             l.AddDataNote(keyFrame(l, 0));
             for (uint32_t i = 1; i <= 101; ++i) l.AddDataNote(pFrame(l, i));
             // 102 frames wait, stamps 0 to 101, and the flush charges all of them to this one.
             l.AddDataNote(keyFrame(l, 102));
         },
         1, {{102, 102}}},
        {"clear",
         [](CFrameList& l) {
             for (uint32_t i = 0; i < 3; ++i) l.AddDataNote(pFrame(l, i));
             EXPECT_EQ(l.GetNextNote()->nDiscardedBefore, 0u);
             // One of three was taken, so clearing drops two. The count has to outlive the empty
             // queue until the next frame arrives.
             l.ClearDataNote();
             l.AddDataNote(pFrame(l, 3));
         },
         1, {{3, 2}}},
        {"the bound",
         [&](CFrameList& l) {
             // The five oldest go one at a time as the last five arrive. The count belongs to the
             // frame now in front, stamp 5, not to the frames whose push caused the drops.
             for (uint32_t i = 0; i < bound + 5; ++i) l.AddDataNoteNoTrim(pFrame(l, i));
         },
         bound, {{5, 5}}},
        {"told once: since the frame taken before",
         [](CFrameList& l) {
             for (uint32_t i = 0; i < 62; ++i) l.AddDataNote(pFrame(l, i));
             EXPECT_EQ(l.GetNextNote()->nDiscardedBefore, 61u);
             // The last push drops 62 to 122, which is 61 frames. The first 61 were already
             // reported, so the answer is 61, not 122.
             for (uint32_t i = 62; i < 124; ++i) l.AddDataNote(pFrame(l, i));
         },
         1, {{123, 61}}},
        // Pushes through the pooled list underneath are the frame list's own.
        {"pushed as a pooled list, none dropped",
         [](CFrameList& l) {
             // A base reference must reach the same push, or frames queued this way would miss the
             // count and the drop rule.
             vor::PooledList<FrameInfo, vor::FramePolicy>& base = l;
             for (uint32_t i = 0; i < 3; ++i) base.AddDataNote(pFrame(l, i));
             EXPECT_EQ(l.GetNextNote()->nDiscardedBefore, 0u);
             l.AddDataNote(pFrame(l, 3));
         },
         3, {}},
        {"pushed as a pooled list, the drop rule",
         [](CFrameList& l) {
             vor::PooledList<FrameInfo, vor::FramePolicy>& base = l;
             for (uint32_t i = 0; i < 62; ++i) base.AddDataNote(pFrame(l, i));
         },
         1, {{61, 61}}},
    };
    for (const DropCase& c : cases) {
        CFrameList list;
        c.fill(list);
        size_t taken = 0;
        std::vector<std::pair<uint32_t, uint32_t>> after;
        while (FrameInfo* f = list.GetNextNote()) {
            ++taken;
            if (f->nDiscardedBefore) after.emplace_back(f->nTimeStamp, f->nDiscardedBefore);
        }
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST(FrameList, PoolOf300GrowsAndReusedRecordsKeepTheirFields) {
    CFrameList list;
    EXPECT_EQ(list.GetFreeSize(), 300);
    std::vector<FrameInfo*> taken;
    for (int i = 0; i < 300; ++i) taken.push_back(list.GetFreeNote());
    // The pool is empty now, so this record is newly made, and it must be zeroed.
    FrameInfo* extra = list.GetFreeNote();
    for (FrameInfo* f : taken) EXPECT_NE(f, extra);
    const FrameInfo zero{};
    EXPECT_EQ(std::memcmp(extra, &zero, sizeof zero), 0);
    for (FrameInfo* f : taken) list.AddFreeNote(f);
    list.AddFreeNote(extra);
    // The pool keeps the extra record instead of shrinking back to 300.
    EXPECT_EQ(list.GetFreeSize(), 301);

    // With a single record in the pool, the next GetFreeNote has to return the same one.
    CFrameList small(1);
    FrameInfo* f = makeFrame(small, 64, 1, 0, 0x65, 42);
    f->nWidth = 704;
    f->nFrameRate = 25;
    small.AddFreeNote(f);
    FrameInfo* again = small.GetFreeNote();
    ASSERT_EQ(again, f);
    EXPECT_EQ(again->pContent, nullptr);  // payload freed
    // The length stays although the payload is gone, so a reused record needs its fields set again
    // before anyone trusts them.
    EXPECT_EQ(again->nLength, 64u);
    EXPECT_EQ(again->nTimeStamp, 42u);
    EXPECT_EQ(again->nWidth, 704);
    EXPECT_EQ(again->nFrameRate, 25u);
    EXPECT_EQ(again->nFrameType, 1u);
    small.AddFreeNote(again);
}

TEST(FrameList, EveryPushStampsItsArrival) {
    // Whatever the record held from its last use: the time of this push, by either push.
    CFrameList list(2);
    for (const bool trim : {true, false}) {
        FrameInfo* f = pFrame(list);
        SetFrameArrivalNs(*f, 7);
        // Clock readings on both sides enclose the push; equal values are allowed, since two
        // readings may fall on the same tick.
        const uint64_t before = vor::FrameArrivalClockNs();
        trim ? list.AddDataNote(f) : list.AddDataNoteNoTrim(f);
        const uint64_t after = vor::FrameArrivalClockNs();
        FrameInfo* got = list.GetNextNote();
        ASSERT_EQ(got, f);
        EXPECT_GE(FrameArrivalNs(*got), before) << trim;
        EXPECT_LE(FrameArrivalNs(*got), after) << trim;
    }
}

TEST(FrameList, DestructionFreesRecordsInEveryPlaceOnce) {
    // Leak and double-free checks come from the sanitizer build.
    CFrameList list(4);
    // Of these three, one is lent to the consumer, one is popped for good and one stays queued;
    // with the pooled frame below, each place a record can be is covered.
    for (uint32_t i = 0; i < 3; ++i) list.AddDataNote(pFrame(list, i));
    FrameInfo* lent = list.GetNextNote();
    ASSERT_NE(lent, nullptr);
    FrameInfo* pooled = pFrame(list, 9);
    list.AddFreeNote(pooled);
    FrameInfo* popped = list.GetDataNote();  // never handed back: the caller owns it
    ASSERT_NE(popped, nullptr);
    // The popped record needs both steps: free for the payload, delete for the record itself.
    std::free(popped->pContent);
    delete popped;
}

}  // namespace
