#pragma once
// The library's fixed time limits and counts in one place, so tests can shrink
// them. Production values are the defaults below.
#include <atomic>
#include <cstdint>

namespace plq {

struct PlqLimits {
    // A send that got part of a block out keeps going this long for the rest.
    std::atomic<int> partialSendMs{2000};
    // Log file: emptied once this many lines went into it since the count restarted.
    std::atomic<int> logMaxLines{500000};
    // Log server: wait for a line per pass, client check period, stop limit.
    std::atomic<int> logQueueWaitMs{100};
    std::atomic<int> logClientCheckMs{5000};
    std::atomic<int> logStopMs{1000};
    // Seconds since 1970 that the log module takes as "now"; 0 reads the clock.
    std::atomic<int64_t> logFixedTime{0};
};

PlqLimits& Limits();

}  // namespace plq
