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

// A protocol's fixed wait of ms milliseconds on the scaled clock.
inline int ScaledMs(int ms) {
    const long long v = static_cast<long long>(ms) * Limits().sleepPercent.load() / 100;
    return v < 1 && ms > 0 ? 1 : static_cast<int>(v);
}

}  // namespace vor
