#pragma once
// The test kit's hand on the session frame, through its probe: every StopStream
// counted can be held before it takes the session lock, its body (and the
// destructor's) held until later stops have begun, and every one made to
// linger once it has left the frame; an operation's call without the session
// lock can be held at its start, and one that takes the lock at its entry
// until a stop's body runs; stops counted are noted, for a test to wait
// for, and the points threads reached can be kept in order. One probe at a time
// in a process.
#include <chrono>
#include <thread>
#include <vector>

#include "base/SessionKit.h"
#include "tests/kit/Slowdown.h"

namespace kit {

class ScopedFrameProbe {
public:
    struct Values {
        // A stop counted waits this long (or until release()) before it takes the
        // session lock: whatever comes meanwhile (a destruction) comes first.
        int holdMs = 0;
        // A stop lingers this long once it has left the frame: an operation that
        // ends a session with a stop and takes the session lock again afterwards
        // shows the gap between the two.
        int lingerMs = 0;
        // Every point reached is kept, in order (events()).
        bool record = false;
        // A stop that has the session lock (StopStream's or the destructor's)
        // waits before its body until this many stops have begun, the
        // destructor's among them (or the kit's wait limit passes): each later
        // one has cut its window by then.
        unsigned bodyAwaitsBegun = 0;
        // An operation that waits without the session lock waits at its start
        // (call(), before its first wait looks) until release().
        bool holdCalls = false;
        // A stop that has the session lock waits before its body until this many
        // operations have entered the frame (lock(), restart(), call()) since the
        // probe was set (or the kit's wait limit passes): they enter while the
        // stop runs.
        unsigned bodyAwaitsEntered = 0;
    };
    struct Event {
        vor::FramePoint point;
        std::thread::id thread;
    };
    explicit ScopedFrameProbe(Values v);
    ~ScopedFrameProbe();
    ScopedFrameProbe(const ScopedFrameProbe&) = delete;
    ScopedFrameProbe& operator=(const ScopedFrameProbe&) = delete;

    // Stops counted since the probe was set.
    unsigned counted() const;
    // Waits until n stops have been counted; false when the time is up.
    bool awaitCounted(unsigned n, std::chrono::milliseconds within = kWaitLimit) const;
    // Times the point was reached since the probe was set, and a wait until it
    // has been n times (an operation on another thread has taken the session
    // lock: Locked).
    unsigned reached(vor::FramePoint point) const;
    bool awaitReached(vor::FramePoint point, unsigned n, std::chrono::milliseconds within = kWaitLimit) const;
    // Every operation that enters the frame (lock(), restart()) on thread `t`
    // from now on waits at its entry, before it waits for the session lock,
    // until a stop's body runs (the stop has the lock: the operation then
    // queues behind it) or release().
    void holdEntriesOf(std::thread::id t);
    // Ends the holds of the stops held now and of every later one.
    void release();
    // The points reached since the probe was set or last taken, in order; taken.
    std::vector<Event> takeEvents();
};

// Every stop lingers ms once it has left the frame, for one test.
class ScopedStopLinger : public ScopedFrameProbe {
public:
    explicit ScopedStopLinger(int ms) : ScopedFrameProbe({.lingerMs = ms}) {}
};

}  // namespace kit
