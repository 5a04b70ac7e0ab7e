#pragma once
// How late the machine runs threads just now, for the time bounds that tell a
// hang from a slow run: a thread of its own sleeps 1 ms at a time and keeps the
// most any of its sleeps overran since it was made or restarted.
//
// One rule for every bound set beside it: the bound, plus kHandOvers times the
// worst overrun seen while the timed work ran (restart() as it begins: a late
// wake before says nothing of it). Timed work goes from thread to thread: a
// stop wakes the class's threads, they send the courtesy messages, the device's
// thread wakes to read them and answer, the class's wakes to read the answers,
// the joins return. Each of those waits for the scheduler as the sleeper's wake
// does, and a busy machine postpones them one after another, not all at once;
// the longest chain among the suites' stops (a stop whose three courtesy
// messages the device answers in turn, then the joins) has eight. Work with a
// shorter chain gets the same allowance: a hang still shows, as it takes far
// longer than eight late wakes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/kit/Slowdown.h"

namespace kit {

class Lateness {
public:
    static constexpr int kHandOvers = 8;

    Lateness() : m_thread([this] { run(); }) {}
    ~Lateness() {
        m_done = true;
        m_thread.join();
    }
    Lateness(const Lateness&) = delete;
    Lateness& operator=(const Lateness&) = delete;

    void restart() { m_worstUs = 0; }
    std::chrono::microseconds worst() const { return std::chrono::microseconds(m_worstUs.load()); }
    // The rule, for a bound of the test's own and for the kit's stop bound.
    std::chrono::microseconds stretch(std::chrono::microseconds bound) const { return bound + kHandOvers * worst(); }
    std::chrono::microseconds stopBound() const { return stretch(kStopBound); }
    // Waits until the thread has ended the sleep it is in: a late wake during
    // work that has just ended is seen by then (work of microseconds ends
    // before the thread has woken once).
    void catchUp() const {
        const uint64_t seen = m_samples.load();
        const auto until = std::chrono::steady_clock::now() + kWaitLimit;
        while (m_samples.load() == seen && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // For a failure's message.
    std::string told() const { return "threads ran up to " + std::to_string(worst().count()) + " us late"; }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        while (!m_done) {
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const long long late =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() - 1000;
            long long seen = m_worstUs.load();
            while (late > seen && !m_worstUs.compare_exchange_weak(seen, late)) {
            }
            ++m_samples;
        }
    }
    std::atomic<bool> m_done{false};
    std::atomic<long long> m_worstUs{0};
    std::atomic<uint64_t> m_samples{0};  // sleeps measured
    std::thread m_thread;  // last: it runs before the constructor returns
};

}  // namespace kit
