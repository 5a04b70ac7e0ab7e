/*
 * Installs a function in the session layer's stop path that counts, holds or delays the threads
 * passing through it. The hook is a plain function, so its settings live in one static State
 * shared by all probe objects. The constructor fills that state before setting the hook; the
 * destructor removes the hook before it releases the held threads.
 */
#include "tests/kit/StopProbe.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/SessionKit.h"
#include "tests/kit/Wait.h"

namespace kit {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable released;
    ScopedStopProbe::Values values;  // under mutex
    bool free = false;               // under mutex
    std::atomic<unsigned> counted{0};
};

State& state() {
    static State s;
    return s;
}

void probe(vor::StopPoint at) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (at == vor::StopPoint::Counted) {
        ++s.counted;
        // The wait gives up the mutex, so several stops can be held at once; after release() free
        // stays true and later ones pass straight through.
        s.released.wait_for(lock, std::chrono::milliseconds(s.values.holdMs), [&] { return s.free; });
        return;
    }
    const auto linger = std::chrono::milliseconds(s.values.lingerMs);
    // Sleeping with the mutex held would make lingering stops queue up and block release().
    lock.unlock();
    if (linger.count() > 0) std::this_thread::sleep_for(linger);
}

}  // namespace

ScopedStopProbe::ScopedStopProbe(Values v) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.values = v;
        s.free = false;
        s.counted = 0;
    }
    vor::SetStopProbe(&probe);
}

ScopedStopProbe::~ScopedStopProbe() {
    vor::SetStopProbe(nullptr);
    release();
}

unsigned ScopedStopProbe::counted() const { return state().counted.load(); }

bool ScopedStopProbe::awaitCounted(unsigned n, std::chrono::milliseconds within) const {
    return waitFor([&] { return counted() >= n; }, within, std::chrono::milliseconds(1));
}

void ScopedStopProbe::release() {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.free = true;
    }
    s.released.notify_all();
}

}  // namespace kit
