#pragma once
// Waiting for what other threads do: the condition is polled until it holds or
// the time is up (the kit's wait limit unless told), and looked at once more at
// the deadline so that a late change still counts. waitFor sleeps between polls;
// waitForEvents (in suites that link Qt's test library) keeps the Qt event loop
// turning, for conditions that need queued calls, repaints or timers to run on
// the GUI thread.
#include <chrono>
#include <thread>

#include "tests/kit/Slowdown.h"

#if defined(QT_TESTLIB_LIB)
#include <QTest>
#endif

namespace kit {

namespace detail {
template <class Done, class Pause>
bool pollUntil(Done&& done, std::chrono::milliseconds timeout, Pause&& pause) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        pause();
    }
    return true;
}
}  // namespace detail

template <class Done>
bool waitFor(Done&& done, std::chrono::milliseconds timeout = kWaitLimit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    return detail::pollUntil(done, timeout, [poll] { std::this_thread::sleep_for(poll); });
}

#if defined(QT_TESTLIB_LIB)
template <class Done>
bool waitForEvents(Done&& done, std::chrono::milliseconds timeout = 2 * kWaitLimit) {
    return detail::pollUntil(done, timeout, [] { QTest::qWait(20); });
}
#endif

}  // namespace kit
