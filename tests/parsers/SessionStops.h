#pragma once
// What the session suites share to check stops: how long a call takes, the end
// of a session whose device went silent, and quick Prepare/Start/Stop cycles in
// which the stop comes from another thread while the start is anywhere in its
// connect, login or requests, and something else (camera commands, playback
// calls) runs beside them all along.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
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

// Ends a session whose device went silent: by StopStream with a second one from
// another thread at the same moment, or by destroying the parser. Each ends
// within a second; the times are printed under the class's name.
template <class Parser>
void EndAgainstASilentDevice(const char* name, std::unique_ptr<Parser>& p, bool destroy) {
    if (destroy) {
        const double ms = Millis([&] { p.reset(); });
        EXPECT_LT(ms, 1000) << "destruction";
        std::printf("[ stops ] %s silent device: destruction %.1f ms\n", name, ms);
        return;
    }
    double second = 0;
    std::thread other([&] { second = Millis([&] { p->StopStream(); }); });
    const double first = Millis([&] { p->StopStream(); });
    other.join();
    EXPECT_LT(first, 1000);
    EXPECT_LT(second, 1000);
    std::printf("[ stops ] %s silent device: stop %.1f ms, second stop %.1f ms\n", name, first, second);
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
