#pragma once
// The test kit's hand on StopStream's stops, through the session frame's probe:
// every stop counted can be held before it takes the session lock, and every
// stop made to linger once it has left the frame; each stop counted is noted,
// for a test to wait for. One probe at a time in a process.
#include <chrono>

namespace kit {

class ScopedStopProbe {
public:
    struct Values {
        // A stop counted waits this long (or until release()) before it takes the
        // session lock: whatever comes meanwhile (a destruction) comes first.
        int holdMs = 0;
        // A stop lingers this long once it has left the frame: an operation that
        // ends a session with a stop and takes the session lock again afterwards
        // shows the gap between the two.
        int lingerMs = 0;
    };
    explicit ScopedStopProbe(Values v);
    ~ScopedStopProbe();
    ScopedStopProbe(const ScopedStopProbe&) = delete;
    ScopedStopProbe& operator=(const ScopedStopProbe&) = delete;

    // Stops counted since the probe was set.
    unsigned counted() const;
    // Waits until n stops have been counted; false when the time is up.
    bool awaitCounted(unsigned n, std::chrono::milliseconds within = std::chrono::seconds(5)) const;
    // Ends the holds of the stops held now and of every later one.
    void release();
};

// Every stop lingers ms once it has left the frame, for one test.
class ScopedStopLinger : public ScopedStopProbe {
public:
    explicit ScopedStopLinger(int ms) : ScopedStopProbe({.lingerMs = ms}) {}
};

}  // namespace kit
