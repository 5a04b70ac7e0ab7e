#pragma once
// The idle count of a receive loop: how many of its cycles have passed since it
// last cut a frame. Bytes that make no frame do not reset it, so a device that
// sends junk times out like one that sends nothing. The count follows the clock
// (elapsed time over the loop's cadence on the scaled clock): a loop that wakes
// early whenever bytes come would otherwise run through its count far sooner
// than its limit means.
#include <chrono>
#include <cstdint>

#include "base/SysLimits.h"

namespace vor {

class IdleCount {
public:
    using Clock = std::chrono::steady_clock;

    explicit IdleCount(int cycleMs) : m_cycleMs(cycleMs) { reset(); }

    // Starts the count again (a frame was cut).
    void reset() {
        m_since = m_last = Clock::now();
    }
    // One pass of the loop. A pass that does not count (a paused playback) holds
    // the count where it was.
    void pass(bool counts) {
        const Clock::time_point now = Clock::now();
        if (!counts) m_since += now - m_last;
        m_last = now;
    }
    // Whole cycles without a frame so far.
    int64_t cycles() const {
        const int64_t cycleMs = ScaledMs(m_cycleMs);
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_last - m_since).count();
        return ms / (cycleMs > 0 ? cycleMs : 1);
    }

private:
    int m_cycleMs;
    Clock::time_point m_since;
    Clock::time_point m_last;
};

}  // namespace vor
