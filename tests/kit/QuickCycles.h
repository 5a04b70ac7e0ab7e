#pragma once
// A quick user's start/stop cycles on one protocol class, as the player makes
// them: Prepare and StartStream on a thread of their own, neither begun once
// the stop is decided; StopStream from the calling thread after a seeded pause
// (the start connecting, logging in or playing by then), taking frames
// meanwhile as the player's decode thread does, given again while the starter
// is still in a call; and one more stop when a call was under way, for what it
// may have started after the last (vor::CallerStop). A load may call
// into the class from another thread all along.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IUSParser;

namespace kit {

// Every member has an initialiser, so a designated initialiser names only what
// a suite sets.
struct QuickCycles {
    // The class, and its Prepare against the device (StartStream follows only
    // when it gives 1).
    IUSParser* parser = nullptr;
    std::function<int()> prepare{};
    // What a cycle starts with, when not StartStream alone (a start over a
    // running one, a playback taking over).
    std::function<int(int cycle)> start{};
    int cycles = 20;
    // The pause from the beginning of Prepare to the stop.
    int minPauseMs = 0, maxPauseMs = 20;
    uint64_t seed = 51;
    // Beside the cycles, on a thread of its own: load(0), load(1), ... every
    // loadEveryMs, from before the first cycle until the last one has ended.
    std::function<void(int n)> load{};
    int loadEveryMs = 2;
    // Every destroyEvery-th cycle ends in the destruction of the class after the
    // pause, once its start has returned: remake() destroys it and gives a new
    // one, the load held off meanwhile.
    int destroyEvery = 0;
    std::function<IUSParser&()> remake{};
    // The last cycle calls this before its pause: a wait for the session to
    // play, so that the last stop finds one whatever the pauses before it hit.
    std::function<void()> awaitUp{};
    // Runs right before each cycle's stop, after its pause: a wait for the
    // start to reach a point of the test's.
    std::function<void(int cycle)> beforeStop{};
    // Runs after each cycle's stops.
    std::function<void(int cycle)> afterStop{};
    // Every call of a cycle goes through this when given, by its name
    // ("Prepare (cycle 2)", "StartStream (cycle 2)", "StopStream (cycle 2)",
    // "StopStream while in a call (cycle 2)", "StopStream again (cycle 2)",
    // "destruction (cycle 2)"); `stop` for a stop or a destruction.
    std::function<int(const std::string& name, bool stop, const std::function<int()>& call)> through{};
};

struct CyclesRun {
    std::vector<double> stopMs;  // each stop and destruction
    int prepared = 0;            // Prepare calls that gave 1
    int failedPrepares = 0;      // Prepare calls that failed before their cycle's stop began
    int started = 0;             // starts that gave 1
    double longestStopMs() const;
};

CyclesRun RunQuickCycles(const QuickCycles& c);

// A load: a held arrow key (a move and its stop in turn, at `speed`), and a
// StopStream every seventh press, as a second user's.
std::function<void(int n)> KeyAndStops(IUSParser& p, int speed = 0);

// Takes frames from the class as the player's decode thread does, for `ms`
// milliseconds; the video frames taken.
size_t TakeFrames(IUSParser& p, int ms);
// Takes frames until n video frames have come, or the time is up; whether they came.
bool AwaitFrames(IUSParser& p, size_t n, std::chrono::milliseconds within);

}  // namespace kit
