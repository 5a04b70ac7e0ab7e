#pragma once
// One StopStream, not repeated, against calls in the places a stop may find
// them, ordered by the session frame's probe: a call that waits on the device
// with a second one queued for the session lock behind the stop's body, and a
// call that enters while the stop's body runs. The tables of the session
// suites and of the player's waiting calls run their calls through these and
// judge the times beside the machine's lateness measured meanwhile.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/SessionKit.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Wait.h"

namespace kit {

using OneStopClock = std::chrono::steady_clock;

inline long long MsOf(OneStopClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A call on a thread of its own, begun when told, keeping when it returned.
class CallOnItsOwn {
public:
    explicit CallOnItsOwn(std::function<int()> call)
        : m_call(std::move(call)), m_thread([this] {
              while (!m_go) std::this_thread::yield();
              m_result = m_call();
              m_ended = OneStopClock::now();
              m_returned = true;
          }) {}
    ~CallOnItsOwn() { join(); }
    CallOnItsOwn(const CallOnItsOwn&) = delete;
    CallOnItsOwn& operator=(const CallOnItsOwn&) = delete;
    std::thread::id id() const { return m_id; }
    void go() { m_go = true; }
    bool returned() const { return m_returned; }
    void join() {
        m_go = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // After join().
    OneStopClock::time_point ended() const { return m_ended; }
    int result() const { return m_result; }

private:
    std::function<int()> m_call;
    std::atomic<bool> m_go{false}, m_returned{false};
    OneStopClock::time_point m_ended;
    int m_result = 0;
    std::thread m_thread;
    const std::thread::id m_id = m_thread.get_id();
};

// What one stop came to, with the bound set beside the lateness seen.
struct QueuedStop {
    std::string fault;  // the row could not be set up as it says; empty when it was
    OneStopClock::duration stopTook{}, firstEnded{}, secondEnded{};  // the ends counted from the stop
    int firstResult = 0, secondResult = 0;
    std::chrono::microseconds bound{};
    std::string told;
};

// The same call twice: the first until waits() says it waits on the device,
// then the second, held at its entry until the stop's body has the lock; then
// `stop` (the one StopStream).
inline QueuedStop StopWithACallQueued(const std::function<int()>& call, const std::function<bool()>& waits,
                                      const std::function<void()>& stop) {
    QueuedStop out;
    ScopedFrameProbe probe({.record = true});
    std::vector<ScopedFrameProbe::Event> events;
    const auto collect = [&] {
        for (const auto& e : probe.takeEvents()) events.push_back(e);
    };
    const auto reached = [&](vor::FramePoint point, std::thread::id t) {
        for (const auto& e : events)
            if (e.point == point && e.thread == t) return true;
        return false;
    };
    CallOnItsOwn first(call), second(call);
    probe.holdEntriesOf(second.id());
    first.go();
    const bool firstWaits = waitFor([&] {
        collect();
        return first.returned() || ((reached(vor::FramePoint::Locked, first.id()) ||
                                     reached(vor::FramePoint::Replaced, first.id())) &&
                                    waits());
    });
    second.go();
    const bool secondEntered = waitFor([&] {
        collect();
        return second.returned() || reached(vor::FramePoint::Entered, second.id());
    });
    const bool early = first.returned() || second.returned();
    Lateness lateness;
    const auto stopped = OneStopClock::now();
    stop();
    out.stopTook = OneStopClock::now() - stopped;
    first.join();
    second.join();
    probe.release();
    collect();
    out.firstEnded = first.ended() - stopped;
    out.secondEnded = second.ended() - stopped;
    out.firstResult = first.result();
    out.secondResult = second.result();
    out.bound = lateness.stopBound();
    out.told = lateness.told();
    if (!firstWaits) out.fault = "the first call never waited on the device";
    else if (!secondEntered) out.fault = "the second call never entered";
    else if (early) out.fault = "a call returned before the stop";
    if (!out.fault.empty()) return out;
    // The row holds what it says: the stop's body had the lock before the second call.
    for (const auto& e : events) {
        if (e.point == vor::FramePoint::StopBody) return out;
        if (e.thread == second.id() && (e.point == vor::FramePoint::Locked || e.point == vor::FramePoint::Replaced))
            break;
    }
    out.fault = "the second call took the lock before the stop's body";
    return out;
}

struct EnteringStop {
    std::string fault;
    OneStopClock::duration stopTook{}, callRan{};  // the stop from its start, the call from its own
    int result = 0;
    std::chrono::microseconds bound{};
    std::string told;
};

// `stop` on a thread of its own, its body held until the call has entered.
inline EnteringStop StopWithACallEntering(const std::function<int()>& call, const std::function<void()>& stop) {
    EnteringStop out;
    ScopedFrameProbe probe({.bodyAwaitsEntered = 1});
    Lateness lateness;
    const auto stopped = OneStopClock::now();
    std::thread stopper(stop);
    const bool bodyRuns = probe.awaitReached(vor::FramePoint::StopBody, 1);
    CallOnItsOwn entering(call);
    const auto began = OneStopClock::now();
    entering.join();
    stopper.join();
    out.stopTook = OneStopClock::now() - stopped;
    out.callRan = entering.ended() - began;
    out.result = entering.result();
    out.bound = lateness.stopBound();
    out.told = lateness.told();
    if (!bodyRuns) out.fault = "the stop's body never ran";
    return out;
}

}  // namespace kit
