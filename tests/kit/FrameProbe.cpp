#include "tests/kit/FrameProbe.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "tests/kit/Wait.h"

namespace kit {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable released;
    ScopedFrameProbe::Values values;           // under mutex
    bool free = false;                         // under mutex
    std::vector<ScopedFrameProbe::Event> events;  // under mutex
    std::atomic<unsigned> counted{0};
};

State& state() {
    static State s;
    return s;
}

void probe(vor::FramePoint at) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.values.record) s.events.push_back({at, std::this_thread::get_id()});
    if (at == vor::FramePoint::StopCounted) {
        ++s.counted;
        s.released.wait_for(lock, std::chrono::milliseconds(s.values.holdMs), [&] { return s.free; });
    } else if (at == vor::FramePoint::StopLeft) {
        const auto linger = std::chrono::milliseconds(s.values.lingerMs);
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
        s.events.clear();
        s.counted = 0;
    }
    vor::SetFrameProbe(&probe);
}

ScopedFrameProbe::~ScopedFrameProbe() {
    vor::SetFrameProbe(nullptr);
    release();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values = {};
    s.events.clear();
}

unsigned ScopedFrameProbe::counted() const { return state().counted.load(); }

bool ScopedFrameProbe::awaitCounted(unsigned n, std::chrono::milliseconds within) const {
    return waitFor([&] { return counted() >= n; }, within, std::chrono::milliseconds(1));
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
    return std::exchange(s.events, {});
}

}  // namespace kit
