#pragma once
// What the session suites share to check stops: how long a call takes, the end
// of a session whose device went silent, a second stop during the first. (Quick
// start/stop cycles are the kit's: tests/kit/QuickCycles.h.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "VORudero/AllStreamParser/StatusCodes.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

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
// within the kit's stop bound; the times are printed under the class's name.
template <class Parser>
void EndAgainstASilentDevice(const char* name, std::unique_ptr<Parser>& p, bool destroy) {
    constexpr double kBoundMs = static_cast<double>(kit::kStopBound.count());
    if (destroy) {
        const double ms = Millis([&] { p.reset(); });
        EXPECT_LT(ms, kBoundMs) << "destruction";
        std::printf("[ stops ] %s silent device: destruction %.1f ms\n", name, ms);
        return;
    }
    double second = 0;
    std::thread other([&] { second = Millis([&] { p->StopStream(); }); });
    const double first = Millis([&] { p->StopStream(); });
    other.join();
    EXPECT_LT(first, kBoundMs);
    EXPECT_LT(second, kBoundMs);
    std::printf("[ stops ] %s silent device: stop %.1f ms, second stop %.1f ms\n", name, first, second);
}

// A stop on a thread of its own, then a second one from here once the first has
// begun (camera commands are refused from then on; a tour has no hold): the
// second cuts the first one's wait, both end within the kit's stop bound, and
// the class is stopped.
template <class Parser>
void SecondStopCutsTheFirst(Parser& p) {
    std::chrono::steady_clock::time_point firstEnded;
    std::thread first([&] {
        p.StopStream();
        firstEnded = std::chrono::steady_clock::now();
    });
    const bool begun = kit::waitFor([&] { return p.DoPtzControlEx(15, 0, 0) == 0; });
    const auto second = std::chrono::steady_clock::now();
    p.StopStream();
    first.join();
    ASSERT_TRUE(begun) << "camera commands still taken after the first stop began";
    EXPECT_LT(firstEnded - second, kit::kStopBound);
    EXPECT_LT(std::chrono::steady_clock::now() - second, kit::kStopBound);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

}  // namespace stops
