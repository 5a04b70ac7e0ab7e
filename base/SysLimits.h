#pragma once
// Every time limit of the protocol layer in one place, so tests can shrink them.
// Production values are 15 s for connects, receives and sends, and half a
// second for a stop's courtesy messages.
#include <atomic>
#include <chrono>

namespace vor {

struct SysLimits {
    std::atomic<int> connectMs{15000};
    std::atomic<int> recvMs{15000};
    std::atomic<int> sendMs{15000};
    // SysSleepMs sleeps this percentage of what it is asked: the protocol classes'
    // fixed sleep loops (idle counts, stop polls) run faster in tests.
    std::atomic<int> sleepPercent{100};
    // The stop deadline: how long a stop gives the device to take its courtesy
    // messages (stop-live, logout, unsubscribe) and answer them, all together.
    // A healthy device answers in milliseconds; a silent one must not hold a stop.
    std::atomic<int> stopMs{500};
    // How long a connection signed off at a stop stays open for the device's last
    // answers (CloseSignedOff) when the device does not end it first.
    std::atomic<int> signedOffHoldMs{3000};
};

SysLimits& Limits();

// What a protocol's pause of ms milliseconds lasts on the scaled clock: the one
// place sleepPercent applies. SysSleepMs and the session kit's pauses take it.
inline std::chrono::microseconds ScaledPause(int ms) {
    return std::chrono::microseconds(static_cast<long long>(ms) * 1000 * Limits().sleepPercent.load() / 100);
}

// The same in whole milliseconds, at least 1 for a wait of any length: for the
// time limits of socket waits that count a protocol's cycles.
inline int ScaledMs(int ms) {
    const long long v = std::chrono::duration_cast<std::chrono::milliseconds>(ScaledPause(ms)).count();
    return v < 1 && ms > 0 ? 1 : static_cast<int>(v);
}

}  // namespace vor
