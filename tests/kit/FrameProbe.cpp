/*
 * Keeps one process-wide record of what threads do at the points of the session frame, and holds
 * chosen threads there so that a test can force an order between them. The constructor resets that
 * record before it installs the probe function; the frame's threads then run through it, each
 * counting its point, waking the waiters and perhaps waiting itself. One mutex and one condition
 * variable serve every hold, so each arrival makes all held threads test their conditions again.
 */
#include "tests/kit/FrameProbe.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "tests/kit/Wait.h"

namespace kit {

namespace {

// Entered must stay the highest value of the enum, since the points index the counter array
// directly.
constexpr size_t kPoints = static_cast<size_t>(vor::FramePoint::Entered) + 1;

struct State {
    std::mutex mutex;
    std::condition_variable released;
    ScopedFrameProbe::Values values;           // under mutex
    bool free = false;                         // under mutex
    std::vector<ScopedFrameProbe::Event> events;  // under mutex
    std::thread::id heldEntries;               // under mutex
    std::atomic<unsigned> reached[kPoints] = {};  // by point
};

State& state() {
    static State s;
    return s;
}

void probe(vor::FramePoint at) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.values.record) s.events.push_back({at, std::this_thread::get_id()});
    // Counted under the mutex and before the wake-up, so a waiter cannot miss it between its test
    // and its sleep.
    ++s.reached[static_cast<size_t>(at)];
    s.released.notify_all();  // a hold that waits for this point
    const auto count = [&](vor::FramePoint p) { return s.reached[static_cast<size_t>(p)].load(); };
    if (at == vor::FramePoint::StopCounted) {
        // With holdMs at 0 the wait ends at once; after release() the flag stays set, so later
        // stops pass too.
        s.released.wait_for(lock, std::chrono::milliseconds(s.values.holdMs), [&] { return s.free; });
    } else if (at == vor::FramePoint::StopBody && (s.values.bodyAwaitsBegun > 0 || s.values.bodyAwaitsEntered > 0)) {
        s.released.wait_for(lock, kWaitLimit, [&] {
            return count(vor::FramePoint::StopCounted) + count(vor::FramePoint::Closing) >= s.values.bodyAwaitsBegun &&
                   count(vor::FramePoint::Entered) + count(vor::FramePoint::CallBegun) >= s.values.bodyAwaitsEntered;
        });
    } else if (at == vor::FramePoint::Entered && s.heldEntries == std::this_thread::get_id()) {
        // Only a body counted after this snapshot ends the hold: with 2 bodies already seen, it
        // takes the third.
        const unsigned bodies = count(vor::FramePoint::StopBody);
        s.released.wait_for(lock, kWaitLimit, [&] { return s.free || count(vor::FramePoint::StopBody) > bodies; });
    } else if (at == vor::FramePoint::CallBegun && s.values.holdCalls) {
        s.released.wait_for(lock, kWaitLimit, [&] { return s.free; });
    } else if (at == vor::FramePoint::StopLeft) {
        const auto linger = std::chrono::milliseconds(s.values.lingerMs);
        // Sleeping with the mutex held would block every other thread that reaches a point.
        lock.unlock();
        if (linger.count() > 0) std::this_thread::sleep_for(linger);
    }
}

}  // namespace

ScopedFrameProbe::ScopedFrameProbe(Values v) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.values = v;
        s.free = false;
        s.heldEntries = {};
        s.events.clear();
        for (auto& n : s.reached) n = 0;
    }
    vor::SetFrameProbe(&probe);
}

ScopedFrameProbe::~ScopedFrameProbe() {
    // Unhooked before the release, so that threads arriving later are not sent into the probe.
    vor::SetFrameProbe(nullptr);
    release();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values = {};
    s.heldEntries = {};
    s.events.clear();
}

unsigned ScopedFrameProbe::counted() const { return reached(vor::FramePoint::StopCounted); }

bool ScopedFrameProbe::awaitCounted(unsigned n, std::chrono::milliseconds within) const {
    return awaitReached(vor::FramePoint::StopCounted, n, within);
}

unsigned ScopedFrameProbe::reached(vor::FramePoint point) const {
    return state().reached[static_cast<size_t>(point)].load();
}

bool ScopedFrameProbe::awaitReached(vor::FramePoint point, unsigned n, std::chrono::milliseconds within) const {
    return waitFor([&] { return reached(point) >= n; }, within, std::chrono::milliseconds(1));
}

void ScopedFrameProbe::holdEntriesOf(std::thread::id t) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.heldEntries = t;
}

void ScopedFrameProbe::release() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.free = true;
    }
    s.released.notify_all();
}

std::vector<ScopedFrameProbe::Event> ScopedFrameProbe::takeEvents() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Leaves an empty list behind, so the next call returns only what came after this one.
    return std::exchange(s.events, {});
}

}  // namespace kit
