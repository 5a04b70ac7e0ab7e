#pragma once
// A caller's stop of the calls its own threads make into a protocol object
// (Prepare, StartStream, a playback's open, a search, a worker's operation).
//
// A thread marks its call with enter() before it calls, and once a stop has
// begun (refuse()) the mark refuses it. Between the mark and the object's
// session lock the scheduler may hold that thread for as long as it likes: a
// StopStream that runs meanwhile finds an idle object and ends before the call
// has entered it, and the call then takes the lock and sets up a whole session against
// a device that may never answer. So end() gives the stop again while a call
// marked before the refusal is under way, every kRecutInterval, and wakes at
// once when the call leaves: a call that reaches the lock late is cut as soon
// as it waits. It then joins the caller's thread or worker, and gives the stop
// once more: a call that finished between two stops may have set up a session
// after the last one.
//
// This leans on StopStream being safe to give again at any time, doing nothing
// and sending nothing on an idle object (IUSParser.h).
//
// The lock and the event are the caller's own: what else the caller guards with
// that lock is read together with the refusal (stoppingLocked()), and its waits
// on that event wake when a stop begins and when a call leaves.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vor {

// How often a stop is given again while a call it must end is still under way.
inline constexpr std::chrono::milliseconds kRecutInterval{20};

class CallerStop {
public:
    CallerStop(std::mutex& lock, std::condition_variable& changed) : m_lock(lock), m_changed(changed) {}
    CallerStop(const CallerStop&) = delete;
    CallerStop& operator=(const CallerStop&) = delete;

    // On the thread that calls, before the call: false once a stop has begun,
    // and nothing is called.
    [[nodiscard]] bool enter() {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_stopping) return false;
        ++m_calls;
        return true;
    }
    // With the caller's lock held: a call counted whatever the stop, for a
    // worker that reads the stop itself and counts from before its thread runs.
    void admitLocked() { ++m_calls; }
    // After the call; a stop waiting for it wakes.
    void leave() {
        {
            std::lock_guard<std::mutex> l(m_lock);
            --m_calls;
        }
        m_changed.notify_all();
    }

    // With the caller's lock held: a stop has begun and no start has opened
    // the calls again since.
    bool stoppingLocked() const { return m_stopping; }
    // With the caller's lock held: calls are taken again (a new start).
    void reopenLocked() { m_stopping = false; }

    // The stop begins: every enter() is refused from now on, and the caller's
    // waits on its event wake. Whether a call was under way then: end() acts on
    // it, and the caller may too.
    bool refuse() {
        bool began;
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stopping = true;
            began = m_began = m_calls > 0;
        }
        m_changed.notify_all();
        return began;
    }
    // After refuse(): ends what the calls under way then may start. stop() once
    // and again every kRecutInterval until no call is under way, join(), and
    // stop() once more. Only join() when no call was under way: a session the
    // caller runs besides its calls is its own to stop.
    template <class Stop, class Join>
    void end(Stop&& stop, Join&& join) {
        bool began;
        {
            std::lock_guard<std::mutex> l(m_lock);
            began = m_began;
        }
        if (began) {
            do stop();
            while (!awaitLeft(kRecutInterval));
        }
        join();
        if (began) stop();
    }

private:
    // Waits up to d: whether no call is under way by then (none enters anew:
    // the mark refuses it).
    bool awaitLeft(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, d, [&] { return m_calls == 0; });
    }

    std::mutex& m_lock;
    std::condition_variable& m_changed;
    int m_calls = 0;          // under m_lock
    bool m_stopping = false;  // under m_lock
    bool m_began = false;     // a call was under way when the stop began; under m_lock
};

}  // namespace vor
