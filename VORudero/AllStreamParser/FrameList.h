#pragma once
// Queue of media frames between a protocol's receive thread and the player, with
// the drop rule that keeps live video close to real time.
#include <chrono>
#include <condition_variable>
#include <memory>

#include "base/PooledList.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace vor {

// The wake-up of a consumer thread that waits for frames. The consumer binds its
// waiter to its own thread (FrameWaiter::Binding); every frame list that thread
// then pops from remembers the waiter and signals it on each push. The consumer
// thus sleeps until a frame arrives instead of polling, without the protocol
// interface between player and parser having to hand out its lists.
class FrameWaiter {
public:
    // Wakes the waiting thread, or the next wait when none waits now.
    void Notify();
    // Waits until notified since the last wait, or until the time-out. True when notified.
    bool WaitFor(std::chrono::milliseconds timeout);

    // Binds a waiter to the current thread for the binding's lifetime.
    class Binding {
    public:
        explicit Binding(std::shared_ptr<FrameWaiter> waiter);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        std::shared_ptr<FrameWaiter> m_previous;
    };
    // The waiter bound to the current thread, if any.
    static const std::shared_ptr<FrameWaiter>& Current();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled = false;
};
struct FramePolicy {
    // Payloads are freed lazily: when the pool hands the record out again.
    static void Recycle(FrameInfo* r);
    static void Release(FrameInfo* r);
};

// The clock of the arrival stamps the lists set (monotonic, nanoseconds).
uint64_t FrameArrivalClockNs();

// True when the first 516 payload bytes hold a start code (00 00 01, or
// 00 00 00 01) followed by an IDR slice NAL unit's header byte.
bool FrameHoldsIdrStart(const FrameInfo* r);
}  // namespace vor

class CFrameList : public vor::PooledList<FrameInfo, vor::FramePolicy> {
public:
    static constexpr int kPoolSize = 300;
    static constexpr int kFlushAbove = 100;
    static constexpr int kTrimAbove = 60;

    // Frames waiting unread beyond this are dropped oldest first, whichever push is
    // used (a playback or download that nobody reads must not grow without end).
    static constexpr int kMaxQueued = 2000;

    explicit CFrameList(int preallocated = kPoolSize) : PooledList(preallocated, kMaxQueued, "frame list") {}
    ~CFrameList() override = default;

    // Push with the drop rule: a true IDR key frame arriving while more than 100
    // frames wait flushes the queue; above 60 the front is trimmed to a true key frame.
    // Both pushes stamp the record with its arrival (FrameArrivalNs): the one place
    // every protocol class hands its frames through.
    void AddDataNote(FrameInfo* record) override;
    // Push with the flush step only.
    void AddDataNoteNoTrim(FrameInfo* record);

private:
    // The consumer's pops (GetNextNote, GetDataNote): a waiter bound to the calling
    // thread becomes the one this list wakes on every push, and the record tells
    // how many frames were dropped unread before it (nDiscardedBefore).
    void poppedLocked(FrameInfo* record) override;
    void flushLocked(const FrameInfo* record);
    void rememberConsumerLocked();
    void wakeConsumer();

    std::shared_ptr<vor::FrameWaiter> m_waiter;  // under m_mutex
    uint64_t m_droppedToldOf = 0;  // under m_mutex: dropped before the consumer's last frame
};
