#pragma once
// Queue of media frames between a protocol's receive thread and the player, with
// the drop rule that keeps live video close to real time.
#include "PooledList.h"
#include "StreamRecords.h"

namespace vor {
struct FramePolicy {
    // Payloads are freed lazily: when the pool hands the record out again.
    static void Recycle(FrameInfo* r);
    static void Release(FrameInfo* r);
};

// True when one of the first 516 payload bytes starts 00 00 00 01 followed by an
// IDR slice NAL unit (start positions below min(512, nLength - 4)).
bool FrameHoldsIdrStart(const FrameInfo* r);
}  // namespace vor

class CFrameList : public vor::PooledList<FrameInfo, vor::FramePolicy> {
public:
    static constexpr int kPoolSize = 300;
    static constexpr int kFlushAbove = 100;
    static constexpr int kTrimAbove = 60;

    explicit CFrameList(int preallocated = kPoolSize) : PooledList(preallocated) {}
    ~CFrameList() override = default;

    // Push with the drop rule: a true IDR key frame arriving while more than 100
    // frames wait flushes the queue; above 60 the front is trimmed to a true key frame.
    void AddDataNote(FrameInfo* record);
    // Push with the flush step only.
    void AddDataNoteNoTrim(FrameInfo* record);

private:
    void flushLocked(const FrameInfo* record);
};
