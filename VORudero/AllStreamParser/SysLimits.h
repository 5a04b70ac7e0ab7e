#pragma once
// Every time limit of the protocol layer in one place, so tests can shrink them.
// Production values are 15 s for connects, receives and sends.
#include <atomic>

namespace vor {

struct SysLimits {
    std::atomic<int> connectMs{15000};
    std::atomic<int> recvMs{15000};
    std::atomic<int> sendMs{15000};
    // SysSleepMs sleeps this percentage of what it is asked: the protocol classes'
    // fixed sleep loops (idle counts, stop polls) run faster in tests.
    std::atomic<int> sleepPercent{100};
};

SysLimits& Limits();

}  // namespace vor
