/*
 * Drives one parser through repeated rounds in which a starter thread prepares and starts it while
 * the calling thread drains frames and then stops or replaces it. The two threads meet in a
 * CallerStop made anew for each cycle, and an optional load thread runs across the cycles, sharing
 * loadMutex with the replacement. Counters written by the starter are read only after its join,
 * and the loader is joined before the result is returned.
 */
#include "tests/kit/QuickCycles.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/CallerStop.h"
#include "tests/kit/Wait.h"

namespace kit {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double CyclesRun::longestStopMs() const { return stopMs.empty() ? 0 : *std::max_element(stopMs.begin(), stopMs.end()); }

size_t TakeFrames(IUSParser& p, int ms) {
    size_t frames = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        while (p.GetNextFrame()) ++frames;
        while (p.GetNextAudioFrame()) {
        }
        const auto now = Clock::now();
        // Looked at after the draining, so a window of 0 ms still takes once what is there.
        if (now >= until) return frames;
        std::this_thread::sleep_for(std::min<Clock::duration>(5ms, until - now));
    }
}

bool AwaitFrames(IUSParser& p, size_t n, std::chrono::milliseconds within) {
    size_t frames = 0;
    const auto t0 = Clock::now();
    while (frames < n && Clock::now() - t0 < within) frames += TakeFrames(p, 10);
    // Frames are added a 10 ms window at a time, so more than n may have been taken by now; n = 0
    // gives true without taking one.
    return frames >= n;
}

std::function<void(int)> KeyAndStops(IUSParser& p, int speed) {
    // Holds p by reference, so p must outlive the function. With n = 0 the call passes 0 and also
    // stops; n = 7 passes 9 and stops.
    return [&p, speed](int n) {
        p.DoPtzControl(n % 2 ? 9 : 0, speed, 0);
        if (n % 7 == 0) p.StopStream();
    };
}

CyclesRun RunQuickCycles(const QuickCycles& c) {
    CyclesRun run;
    IUSParser* parser = c.parser;
    auto call = [&](const std::string& name, bool stop, const std::function<int()>& f) {
        return c.through ? c.through(name, stop, f) : f();
    };
    auto timed = [&](const std::string& name, const std::function<int()>& f) {
        const auto t0 = Clock::now();
        call(name, true, f);
        run.stopMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };

    std::mutex loadMutex;  // the load against a destruction
    std::atomic<bool> done{false};
    std::thread loader;
    if (c.load)
        loader = std::thread([&] {
            auto due = Clock::now();
            for (int n = 0; !done; ++n) {
                {
                    std::lock_guard<std::mutex> l(loadMutex);
                    c.load(n);
                }
                // A call that took long is followed by the next at once, not by a burst.
                due = std::max(due + std::chrono::milliseconds(c.loadEveryMs), Clock::now());
                std::this_thread::sleep_until(due);
            }
        });

    std::mt19937_64 rng(c.seed);
    for (int i = 0; i < c.cycles; ++i) {
        const std::string n = " (cycle " + std::to_string(i) + ")";
        IUSParser& p = *parser;
        std::mutex m;
        std::condition_variable changed;
        vor::CallerStop calls(m, changed);  // the starter's
        std::atomic<bool> begun{false};
        std::thread starter([&] {
            if (!calls.enter()) return;
            const int prepared = call("Prepare" + n, false, [&] {
                begun = true;
                return c.prepare();
            });
            {
                std::lock_guard<std::mutex> l(m);
                // A failure counts only while no stop is decided; one that comes later may be the
                // stop's own doing.
                if (prepared != 1 && !calls.stoppingLocked()) ++run.failedPrepares;
            }
            calls.leave();
            if (prepared != 1) return;
            ++run.prepared;
            if (!calls.enter()) return;
            if (call("StartStream" + n, false, [&] { return c.start ? c.start(i) : p.StartStream(); }) == 1) ++run.started;
            calls.leave();
        });
        waitFor([&] { return begun.load(); });
        if (i + 1 == c.cycles && c.awaitUp) c.awaitUp();
        const int pauseMs = std::uniform_int_distribution<int>(c.minPauseMs, c.maxPauseMs)(rng);
        // With destroyEvery = 3 this holds for i = 2, 5, 8 and so on; such a cycle gets no
        // StopStream from here.
        if (c.destroyEvery > 0 && i % c.destroyEvery == c.destroyEvery - 1) {
            starter.join();
            TakeFrames(p, pauseMs);
            // Taken before the clock starts in timed, so waiting for a load call to end does not
            // count as destruction time.
            std::lock_guard<std::mutex> l(loadMutex);
            timed("destruction" + n, [&] {
                parser = &c.remake();
                return 0;
            });
            // p still refers to the object that remake() replaced; the next cycle binds it anew
            // from parser.
            continue;
        }
        TakeFrames(p, pauseMs);
        if (c.beforeStop) c.beforeStop(i);
        // As the player: the session's stop, given again while the starter is
        // still in a call (which may reach the class only after the first stop
        // has ended), and once more after the join.
        int stops = 0;
        bool joined = false;
        const auto stop = [&] {
            // stops++ runs only while joined is false: the first stop gets the plain name, further
            // ones before the join "while in a call", and those after it "again".
            timed((joined ? "StopStream again" : stops++ == 0 ? "StopStream" : "StopStream while in a call") + n, [&] {
                p.StopStream();
                return 0;
            });
        };
        if (!calls.refuse()) stop();
        calls.end(stop, [&] {
            starter.join();
            joined = true;
        });
        if (c.afterStop) c.afterStop(i);
    }
    done = true;
    if (loader.joinable()) loader.join();
    return run;
}

}  // namespace kit
