#pragma once
// What the session suites share to check stops: how long a call takes, and quick
// Prepare/Start/Stop cycles in which the stop comes from another thread while
// the start is anywhere in its connect, login or requests, and something else
// (camera commands, playback calls) runs beside them all along.
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "VORudero/AllStreamParser/IUSParser.h"

namespace stops {

// Milliseconds fn takes.
template <class Fn>
double Millis(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// n cycles of prepare() then StartStream on a thread of their own, and a
// StopStream from the calling thread after a pause of 0 to maxPauseMs (seeded);
// beside() runs again and again on a third thread, every 2 ms, until the last
// cycle has ended. The longest stop, in milliseconds.
inline double QuickCycles(IUSParser& p, const std::function<int()>& prepare, int n, int maxPauseMs,
                          const std::function<void()>& beside, unsigned seed = 51) {
    std::atomic<bool> done{false};
    std::thread side([&] {
        while (!done) {
            if (beside) beside();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause(0, maxPauseMs);
    double longest = 0;
    for (int i = 0; i < n; ++i) {
        std::thread start([&] {
            if (prepare() == 1) p.StartStream();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        const double ms = Millis([&] { p.StopStream(); });
        start.join();
        longest = std::max(longest, ms);
    }
    p.StopStream();
    done = true;
    side.join();
    return longest;
}

}  // namespace stops
