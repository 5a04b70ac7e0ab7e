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
    // Transaction client: heartbeat interval, silence after which a connection
    // is dead, least gap between reconnection attempts (more than 3 whole
    // seconds, so at least 4 s), reconnection connect limit, the length of one
    // timer second, and the stop limit.
    std::atomic<int> transHeartbeatMs{30000};
    std::atomic<int> transDeadMs{90000};
    std::atomic<int> transReconnectGapMs{4000};
    std::atomic<int> transReconnectMs{6000};
    std::atomic<int> transSecondMs{1000};
    std::atomic<int> transStopMs{5000};
    // KTPW camera: silence of media after which the camera counts as
    // disconnected, and the limit of every request but the login.
    std::atomic<int> ktpwMediaTimeoutMs{60000};
    std::atomic<int> ktpwCallMs{10000};
    // QVSP media channel: the wait for the login reply (fails once more than
    // this has passed), the least gap between two connection attempts, the
    // reconnection's connect limit, and the media silence that drops a link.
    std::atomic<int> qvspLoginWaitMs{29000};
    std::atomic<int> qvspReconnectGapMs{5000};
    std::atomic<int> qvspReconnectMs{4000};
    std::atomic<int> qvspMediaTimeoutMs{5000};
    // Platform client API: the limit of every call but the login, and the login's.
    std::atomic<int> monCallMs{6000};
    std::atomic<int> monLoginMs{12000};
};

PlqLimits& Limits();

}  // namespace plq
