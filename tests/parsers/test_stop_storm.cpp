// The stop storm: every protocol class against its fake, stopped and destroyed
// the way a quick user and a failing device make it happen. One table of rows,
// each run for every class (search and playback only where the class has them):
//
//   cycles            Prepare and StartStream on a thread of their own, a stop
//                     from another after a seeded random pause (connecting,
//                     logging in or playing by then), as the player does it
//   stop-mute         the same against a device that accepts and never answers
//   stop-no-accept    the same against a listener that never accepts (queue full)
//   held-call-mute,   the same, the start's call held between the caller's
//   held-call-no-accept "in a call" mark and the class until the cycle's first
//                     stop has ended (as the scheduler may hold it): the call
//                     then enters the object after that stop, uncut, and
//                     the stops given again while it is under way cut it. The
//                     held call is Prepare, or StartStream once a held Prepare
//                     gave 1 against the dead device (it only keeps the address)
//   destroy-started   the class destroyed right after its StartStream; then
//                     destroyed while a StopStream on another thread has
//                     begun and waits for the session lock (held there by the
//                     kit): the destruction ends the session and that stop
//                     leaves without touching the class; then destroyed from
//                     another thread 100 ms into a stop that waits on a device
//                     gone silent: the stop ends within 50 ms
//   ptz-storm         cycles with camera commands at 20 a second throughout
//   playback-storm    cycles with search and playback calls throughout
//   playback-replaced two PlayVideoFile calls in quick succession, the second
//                     before the device answered the first's start: every
//                     start the device takes names a file asked for, whole, in
//                     the order asked, and the last file taken up starts
//   start-in-replace  a session plays; Prepare or InitConnect replaces it on one
//                     thread while StartStream comes on another: the operation
//                     ends the old session and sets up its own under one hold
//                     of the session lock, so the start runs before or after it,
//                     never in between (where a start's session would run on
//                     fields the operation then overwrites): the row checks
//                     where the start took the session lock
//   silent-stream     the device falls silent mid-stream (no FIN, no RST), then
//                     one stop and the destruction
//   sign-off          a playing session's stop overtaken by a second stop, or by
//                     the destruction (in turn), once it has the session lock
//                     and before its body (the kit holds it there until the
//                     other has begun and cut its window): the device still
//                     takes the class's sign-off, once (a class that signs off
//                     only a camera left moving has moved it first; classes
//                     whose stop sends nothing have no such row)
//   sign-off-in-turn  the class talks to its fake directly, and the fake reads
//                     one message at a time, answering each before it reads
//                     the next, and drops a connection whose answer meets a
//                     reset (as many a device does): each cycle stops a
//                     playing session alone, overtaken by a second stop, or
//                     overtaken by the destruction, in turn, the later half
//                     with the device paused from just before the stop until
//                     the stop has returned. A class whose fake counts its
//                     playback stops plays a record back when the stop
//                     comes, so that the stop sends the playback's stop
//                     behind the camera's stop form, and the device answers
//                     it. The device still takes the sign-off, once (and the
//                     playback's stop): the answers it gives after the stop
//                     must meet an open socket, never a reset (classes whose
//                     stop sends nothing, and the P2P class, whose links no
//                     system resets, have no such row)
//   by-name           the device (and the servers a class finds through its
//                     settings) given by a name whose every lookup the row's
//                     name server holds: each cycle stops a start waiting on
//                     its name, and the class is destroyed with the lookups
//                     still held; let go afterwards, they start nothing (no
//                     connection reaches the device). The row's process then
//                     ends with one more lookup held, which nothing waits for
//
// Every row checks: no sanitizer report and no crash; no call beyond its bound
// (a stop or a destruction the kit's stop bound, 1 s, 2 s under a sanitizer; a
// camera command 1 s; anything else the row's limits); every call under way
// when a stop begins ends within the stop bound of it; the stop times' 99th
// percentile within it; threads and descriptors back to their
// count before the row; and the fake saw no message out of order.
//
// Each row runs in a process of its own (this program, started again with
// --storm-row, by the kit's child runner), a few side by side: a sanitizer
// report or a hang ends that row alone, and the thread and descriptor counts
// are the row's own. A hung row is reported with the calls it was in.
//
// VOR_STORM_SEED=N changes the pauses; VOR_STORM_JOBS=N rows at once (default 3);
// VOR_STORM_ONLY=CLASS/ROW runs one row; VOR_STORM_DEBUG=1 shows the classes'
// debug log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/StatusCodes.h"
#include "VORudero/AllStreamParser/StreamRecords.h"
#include "base/Log.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/ChildRuns.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/HeldNames.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rigs::Protocol;
using rigs::Reach;

using kit::kSlow;

// The goal: a stop or a destruction ends within a second whatever the device
// does, its own work slowed by the sanitizers.
using kit::kStopBound;
// A camera command waits behind at most one command's round trip, which the
// sanitizers slow.
constexpr auto kCommandBound = 1000ms * kSlow;
// Connects, receives and sends give up after this in the rows: long enough
// that a wait a stop does not cut stands out, short enough to keep a failing
// row quick.
constexpr int kLimitMs = 4000;
// Any other call: a few of those limits in a row, and the sanitizer's slowness.
constexpr auto kCallBound = std::chrono::milliseconds(3 * kLimitMs + 2000 * kSlow);
// Long enough for a session to play under a sanitizer on a loaded machine.
constexpr auto kPlayWait = 5000ms * kSlow;
// The pauses between two playbacks asked for one after the other run from 0
// to this (the device's answers to the first come within it, on loopback).
constexpr auto kReplacedSweep = 20ms;
// A destruction that comes during a stop cuts it: the stop ends within this.
// Uncut, it would go on to its deadline, 400 ms after the destruction began;
// cut, it still closes and frees, which the sanitizers slow (the P2P class
// stops its client and frees its lists in 150 to 280 ms under ThreadSanitizer
// on a loaded machine).
constexpr auto kDestroyCutBound = 120ms * kSlow;
// A stop held between its start and the session lock, for a destruction to come
// first: long enough for it to, well inside a stop's bound.
constexpr int kStopHoldMs = 200;
// A row's process that runs longer than this is hung.
constexpr auto kRowTimeout = 60s * kSlow;
// How long the threads and descriptors a row leaves may take to go.
constexpr auto kCensusWait = kit::kWaitLimit;

enum class Kind {
    Cycles,
    StopMute,
    StopNoAccept,
    HeldCallMute,
    HeldCallNoAccept,
    DestroyStarted,
    PtzStorm,
    PlaybackStorm,
    PlaybackReplaced,
    StartInReplace,
    SilentStream,
    SignOff,
    SignOffInTurn,
    ByName,
};

struct RowDef {
    const char* name;
    Kind kind;
    int cycles;
};

const RowDef kRows[] = {
    {"cycles", Kind::Cycles, 6},
    {"stop-mute", Kind::StopMute, 4},
    {"stop-no-accept", Kind::StopNoAccept, 4},
    {"held-call-mute", Kind::HeldCallMute, 4},
    {"held-call-no-accept", Kind::HeldCallNoAccept, 4},
    {"destroy-started", Kind::DestroyStarted, 4},
    {"ptz-storm", Kind::PtzStorm, 4},
    {"playback-storm", Kind::PlaybackStorm, 4},
    {"playback-replaced", Kind::PlaybackReplaced, 10},
    {"start-in-replace", Kind::StartInReplace, 6},
    {"silent-stream", Kind::SilentStream, 1},
    {"sign-off", Kind::SignOff, 4},
    {"sign-off-in-turn", Kind::SignOffInTurn, 6},
    {"by-name", Kind::ByName, 3},
};

bool applies(const RowDef& row, const Protocol& proto) {
    if (row.kind == Kind::SignOff) return proto.signOff != rigs::SignOff::None;
    if (row.kind == Kind::SignOffInTurn) return proto.signOff != rigs::SignOff::None && proto.overTcp;
    return (row.kind != Kind::PlaybackStorm && row.kind != Kind::PlaybackReplaced) || proto.playback;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

long long percentile(std::vector<long long> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(v.size() * p + 99) / 100 - 1];
}

// ---- the row, in its own process ----

// What the row tells the test, one line each, on a descriptor of its own (the
// classes may write to stdout): BEGIN id ms call (ms on the steady clock, which
// every process shares), END id, STOP ms (a stop or a destruction), FAULT text,
// DONE.
class Report {
public:
    explicit Report(int fd) : m_fd(fd) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> l(m_mutex);
        const std::string s = text + "\n";
        kit::WriteAll(m_fd, s.data(), s.size());
    }
    void fault(const std::string& text) { line("FAULT " + text); }

private:
    int m_fd;
    std::mutex m_mutex;
};

struct Call {
    std::string name;
    Clock::time_point begin, end;
    bool stop = false;  // a StopStream or the destruction
};

// Every call of the row with its times; each is announced before it runs, so a
// hung row names the calls it is in.
class Timeline {
public:
    explicit Timeline(Report& r) : m_report(r) {}
    template <class F>
    auto run(const std::string& name, F&& f, bool stop = false) {
        int id;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            id = m_next++;
        }
        const Clock::time_point begin = Clock::now();
        m_report.line("BEGIN " + std::to_string(id) + " " + std::to_string(ms(begin.time_since_epoch())) + " " + name);
        struct Record {
            Timeline& t;
            std::string name;
            Clock::time_point begin;
            bool stop;
            int id;
            ~Record() {
                const Clock::time_point end = Clock::now();
                std::lock_guard<std::mutex> l(t.m_mutex);
                t.m_calls.push_back({name, begin, end, stop});
                t.m_report.line("END " + std::to_string(id));
            }
        } record{*this, name, begin, stop, id};
        return f();
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }

private:
    Report& m_report;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    int m_next = 0;
};

// Threads and descriptors of this process, with their names.
struct Census {
    std::vector<std::string> threads, fds;
};

std::string firstLine(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "?";
    char buf[64] = {};
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string s = ok ? buf : "?";
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<std::string> entries(const char* dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

Census census() {
    Census c;
    for (const std::string& t : entries("/proc/self/task")) c.threads.push_back(firstLine("/proc/self/task/" + t + "/comm"));
    for (const std::string& f : entries("/proc/self/fd")) {
        char target[256] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + f).c_str(), target, sizeof target - 1);
        c.fds.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    std::sort(c.threads.begin(), c.threads.end());
    std::sort(c.fds.begin(), c.fds.end());
    return c;
}

// What `now` has beyond `before`, by name.
std::string extra(std::vector<std::string> before, const std::vector<std::string>& now) {
    std::string out;
    for (const std::string& n : now) {
        auto it = std::find(before.begin(), before.end(), n);
        if (it != before.end()) before.erase(it);
        else out += (out.empty() ? "" : ", ") + n;
    }
    return out.empty() ? "none by name" : out;
}

// A time on the fakes' day.
TimeInfo timeOf(int h, int m, int s) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return TimeInfoOf(t);
}

class Row {
public:
    Row(const Protocol& proto, const RowDef& def, uint64_t seed, Report& report)
        : m_proto(proto), m_def(def), m_rng(seed), m_report(report), m_timeline(report) {}

    void run() {
        // A sanitizer's own thread starts with the first thread: it is there before the count.
        std::thread([] {}).join();
        const Census before = census();
        m_rig = makeRig();
        switch (m_def.kind) {
        // Against the device the stop may come at any point of the start.
        // Against the dead ones it finds the start well inside its connect or
        // login: a start that has not reached its session lock by then is rare.
        case Kind::Cycles: kit::RunQuickCycles(quickCycles(Reach::Device, 2, 400)); break;
        case Kind::StopMute: kit::RunQuickCycles(quickCycles(Reach::Mute, 20, 150)); break;
        case Kind::StopNoAccept: kit::RunQuickCycles(quickCycles(Reach::NoAccept, 20, 150)); break;
        case Kind::HeldCallMute: heldCall(Reach::Mute); break;
        case Kind::HeldCallNoAccept: heldCall(Reach::NoAccept); break;
        case Kind::DestroyStarted: destroyStarted(); break;
        case Kind::PtzStorm: {
            kit::QuickCycles q = quickCycles(Reach::Device, 2, 400);
            q.load = [this](int n) { command(n); };
            q.loadEveryMs = 50;
            kit::RunQuickCycles(q);
            break;
        }
        case Kind::PlaybackStorm: {
            kit::QuickCycles q = quickCycles(Reach::Device, 2, 400);
            m_loadRng.seed(m_rng());
            q.load = [this](int) { playback(); };
            q.loadEveryMs = 0;
            kit::RunQuickCycles(q);
            break;
        }
        case Kind::PlaybackReplaced: playbackReplaced(); break;
        case Kind::StartInReplace: startInReplace(); break;
        case Kind::SilentStream: silentStream(); break;
        case Kind::SignOff: signOffOvertaken(); break;
        case Kind::SignOffInTurn: signOffInTurn(); break;
        case Kind::ByName: byName(); break;
        }
        destroy("destruction");
        for (const std::string& m : m_rig->misordered()) m_report.fault("the fake took a message out of order: " + m);
        m_rig.reset();
        Census after = census();
        // Only growth counts: a thread joined just before the first count may still
        // be listed in it while the system reaps it.
        const auto grew = [&] {
            after = census();
            return after.threads.size() > before.threads.size() || after.fds.size() > before.fds.size();
        };
        if (!kit::waitFor([&] { return !grew(); }, kCensusWait, 20ms)) {
            if (after.threads.size() > before.threads.size())
                m_report.fault("threads " + std::to_string(before.threads.size()) + " before, " +
                               std::to_string(after.threads.size()) + " after: " + extra(before.threads, after.threads));
            if (after.fds.size() > before.fds.size())
                m_report.fault("descriptors " + std::to_string(before.fds.size()) + " before, " +
                               std::to_string(after.fds.size()) + " after: " + extra(before.fds, after.fds));
        }
        if (m_def.kind == Kind::ByName) exitWithALookupHeld();
        check();
    }

private:
    std::unique_ptr<rigs::Rig> makeRig() { return m_proto.make({.proxyMedia = true, .p2pTimeScale = 0.2 * kSlow}); }

    IUSParser& parser() { return m_rig->parser(); }
    int pauseMs(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    int loadPauseMs() { return std::uniform_int_distribution<int>(5, 40)(m_loadRng); }  // the load thread's own

    // Takes frames as the player's decode thread does, for ms milliseconds.
    void drainFor(int ms) { kit::TakeFrames(parser(), ms); }

    // A call of the row, on its timeline; a stop's or a destruction's time is reported.
    int call(const std::string& name, bool stop, const std::function<int()>& f) {
        if (!stop) return m_timeline.run(name, f);
        const auto t0 = Clock::now();
        m_timeline.run(name, f, true);
        m_report.line("STOP " + std::to_string(ms(Clock::now() - t0)));
        return 0;
    }

    void stop(const std::string& what) {
        call(what, true, [this] {
            parser().StopStream();
            return 0;
        });
    }

    void destroy(const std::string& what) {
        call(what, true, [this] {
            m_rig->destroyParser();
            return 0;
        });
    }

    // Waits for the session to play (frames coming), taking them.
    bool playing() { return kit::AwaitFrames(parser(), 3, std::chrono::duration_cast<std::chrono::milliseconds>(kPlayWait)); }
    // Waits for a session, live or playing back (a playback of a file the fake
    // does not hold may bring no frames).
    bool inSession() {
        auto up = [](int s) { return s == Statue_PLAYING || s == Statue_CONNECTED || s == Statue_PAUSE; };
        const auto t0 = Clock::now();
        while (!up(parser().GetStatus()) && Clock::now() - t0 < kPlayWait) drainFor(10);
        return up(parser().GetStatus());
    }

    // The row's quick cycles against `reach`, every call on the timeline. The
    // last cycle against the device stops a session that plays, whatever the
    // pauses before it hit.
    kit::QuickCycles quickCycles(Reach reach, int minPauseMs, int maxPauseMs) {
        const uint16_t port = m_rig->reach(reach);
        kit::QuickCycles q{.parser = &parser(),
                           .prepare = [this, port] { return m_rig->prepare(port); },
                           .cycles = m_def.cycles,
                           .minPauseMs = minPauseMs,
                           .maxPauseMs = maxPauseMs,
                           .seed = m_rng()};
        q.through = [this](const std::string& name, bool stop, const std::function<int()>& f) { return call(name, stop, f); };
        if (reach == Reach::Device)
            q.awaitUp = [this] {
                // Under playback calls the session may have turned to a playback by then.
                if (!(m_def.kind == Kind::PlaybackStorm ? inSession() : playing()))
                    m_report.fault("no session in cycle " + std::to_string(m_def.cycles - 1) + " (status " +
                                   std::to_string(parser().GetStatus()) + ")");
            };
        return q;
    }

    // Quick cycles against a dead device whose start's call is held after the
    // caller's mark, before the class, until the cycle's first stop has ended.
    void heldCall(Reach reach) {
        kit::QuickCycles q = quickCycles(reach, 0, 20);
        std::mutex m;
        std::condition_variable changed;
        bool holding = false, released = false;  // under m
        std::atomic<bool> holdStart{false};      // StartStream is the call that meets the device
        auto hold = [&] {
            std::unique_lock<std::mutex> l(m);
            holding = true;
            changed.notify_all();
            changed.wait_for(l, kit::kWaitLimit, [&] { return released; });
        };
        q.prepare = [&, prepare = q.prepare] {
            const bool held = !holdStart;
            if (held) hold();
            const int r = prepare();
            if (held && r == 1) holdStart = true;
            return r;
        };
        q.start = [&](int) {
            if (holdStart) hold();
            return parser().StartStream();
        };
        q.beforeStop = [&](int cycle) {
            std::unique_lock<std::mutex> l(m);
            if (!changed.wait_for(l, kit::kWaitLimit, [&] { return holding; }))
                m_report.fault("the start never reached its held call (cycle " + std::to_string(cycle) + ")");
        };
        q.through = [&, through = q.through](const std::string& name, bool stop, const std::function<int()>& f) {
            const int r = through(name, stop, f);
            if (stop && name.rfind("StopStream (cycle ", 0) == 0) {
                std::lock_guard<std::mutex> l(m);
                released = true;
                changed.notify_all();
            }
            return r;
        };
        q.afterStop = [&](int) {
            std::lock_guard<std::mutex> l(m);
            holding = released = false;
        };
        kit::RunQuickCycles(q);
    }

    // Quick cycles against a mute device named "<prefix>-<cycle>.slow.test",
    // whose lookup `names` holds: each stop comes once the start waits on it.
    void heldNameCycles(kit::HeldNames& names, const std::string& prefix, int cycles) {
        const auto name = [prefix](int i) { return prefix + "-" + std::to_string(i) + ".slow.test"; };
        m_rig->host = name(0);
        kit::QuickCycles q = quickCycles(Reach::Mute, 0, 50);
        q.cycles = cycles;
        q.beforeStop = [&](int i) {
            if (!names.awaitAsked(name(i))) {
                std::string asked;
                {
                    std::lock_guard<std::mutex> l(names.mu);
                    for (const std::string& a : names.asked) asked += " " + a;
                }
                m_report.fault("the start never looked " + name(i) + " up (status " + std::to_string(parser().GetStatus()) +
                               "; asked:" + (asked.empty() ? " none" : asked) + ")");
            }
        };
        q.afterStop = [&](int i) { m_rig->host = name(i + 1); };
        kit::RunQuickCycles(q);
    }

    // The device given by names whose lookups hang: the stops and the
    // destruction come while they are held, and once let go they start nothing.
    void byName() {
        std::shared_ptr<kit::HeldNames> names;
        {
            const kit::ScopedHeldLookup held;
            names = held.names;
            heldNameCycles(*names, "cam", m_def.cycles);
            destroy("destruction with its lookups held");
            m_rig->makeParser();
        }
        if (!names->release()) m_report.fault("the held lookups did not end once let go");
        if (const size_t n = m_rig->muteConnections())
            m_report.fault("the lookups let go made " + std::to_string(n) + " connection(s) to the device");
    }

    // After the row's census: a class whose lookup is held is stopped and
    // destroyed, and the process ends with that lookup still held.
    void exitWithALookupHeld() {
        const kit::ScopedHeldLookup held;
        m_rig = makeRig();
        heldNameCycles(*held.names, "last", 1);  // short: the P2P client keeps 19 characters of a host
        destroy("destruction with a lookup held to the exit");
        m_rig.reset();
    }

    // Cycles that end in the destruction of the class right after its start,
    // then a destruction that cuts a stop.
    void destroyStarted() {
        kit::QuickCycles q = quickCycles(Reach::Device, 0, 20);
        q.awaitUp = nullptr;
        q.destroyEvery = 1;
        q.remake = [this]() -> IUSParser& {
            m_rig->destroyParser();
            m_rig->makeParser();
            return parser();
        };
        kit::RunQuickCycles(q);
        destroyWhileAStopWaits();
        destroyDuringStop();  // the device stays silent after it
    }

    // Prepare against the device, made again after a stop where it failed (a
    // P2P link not made in time on a loaded machine): false after three.
    bool prepareDevice(const std::string& c, bool direct = false) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto prepare = [&] { return direct ? m_rig->prepare(m_rig->devicePort()) : m_rig->prepareTo(Reach::Device); };
            if (m_timeline.run("Prepare" + c, prepare) == 1) return true;
            stop("StopStream after a failed Prepare" + c);
        }
        m_report.fault("Prepare failed three times" + c);
        return false;
    }

    // A stop on one thread that waits on a device gone silent, and the
    // destruction from another 100 ms into it: the destruction cuts the stop,
    // which then ends at once. The destruction as a whole keeps the bound of
    // every stop: it also frees the class, which sanitizers make slow.
    void destroyDuringStop() {
        if (prepareDevice("")) m_timeline.run("StartStream", [&] { return parser().StartStream(); });
        if (!playing()) m_report.fault("no stream before the silence (status " + std::to_string(parser().GetStatus()) + ")");
        m_rig->freeze();
        // The stopping thread is given the class itself: the rig's hold on it changes
        // with the destruction.
        IUSParser& p = parser();
        std::atomic<bool> begun{false};
        Clock::time_point stopEnd;
        std::thread stopper([&] {
            const auto t0 = Clock::now();
            m_timeline.run("StopStream (device silent)", [&] {
                begun = true;
                p.StopStream();
            }, true);
            stopEnd = Clock::now();
            m_report.line("STOP " + std::to_string(ms(stopEnd - t0)));
        });
        kit::waitFor([&] { return begun.load(); });
        std::this_thread::sleep_for(100ms);
        const auto t0 = Clock::now();
        destroy("destruction during the stop");
        stopper.join();
        if (stopEnd - t0 > kDestroyCutBound)
            m_report.fault("the stop went on " + std::to_string(ms(stopEnd - t0)) +
                           " ms after the destruction began 100 ms into it (bound " + std::to_string(ms(kDestroyCutBound)) +
                           " ms)");
        m_rig->makeParser();
    }

    // A StopStream on another thread, counted and held before the session lock,
    // and the destruction from this one meanwhile: the destruction ends the
    // session first, and the stop then leaves the frame without running the
    // class's stop on members the destruction takes away. Both end within the
    // bound of every stop.
    void destroyWhileAStopWaits() {
        const std::string c = " (a stop waiting for the lock)";
        if (prepareDevice(c)) m_timeline.run("StartStream" + c, [&] { return parser().StartStream(); });
        if (!playing()) m_report.fault("no stream" + c + " (status " + std::to_string(parser().GetStatus()) + ")");
        IUSParser& p = parser();
        kit::ScopedFrameProbe probe({.holdMs = kStopHoldMs});
        std::thread stopper([&] {
            call("StopStream" + c, true, [&] {
                p.StopStream();
                return 0;
            });
        });
        if (!probe.awaitCounted(1)) m_report.fault("the stop was never counted" + c);
        destroy("destruction" + c);
        stopper.join();
        m_rig->makeParser();
    }

    // Moves and stops, 20 a second, as a held arrow key and its release.
    void command(int n) {
        static constexpr int kCommands[][2] = {{9, 5}, {11, 5}, {10, 5}, {12, 5}, {0, 0}};
        const int* c = kCommands[static_cast<size_t>(n) % std::size(kCommands)];
        m_timeline.run("DoPtzControl", [&] { return parser().DoPtzControl(c[0], c[1], m_rig->channel); });
    }

    // Search, the files found, playback and its controls.
    void playback() {
        m_timeline.run("SearchVideoFile", [&] { return parser().SearchVideoFile(timeOf(0, 0, 0), timeOf(23, 59, 59), m_rig->channel, 0); });
        VideoFileInfo file{};
        bool found = false;
        m_timeline.run("GetNextVideoFile", [&] {
            while (VideoFileInfo* f = parser().GetNextVideoFile()) {
                if (!found) file = *f;
                found = true;
            }
            return 0;
        });
        file.pFileName = nullptr;  // the list's own text
        if (!found) {
            file.StartTime = timeOf(10, 0, 0);
            file.EndTime = timeOf(10, 30, 0);
            file.Channel = static_cast<int16_t>(m_rig->channel);
            std::snprintf(reinterpret_cast<char*>(file.VideoFileName), sizeof file.VideoFileName, "20261214100000.h264");
            file.nFileNameLength = static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(file.VideoFileName)));
            file.nFileSize = 1 << 20;
        }
        m_timeline.run("PlayVideoFile", [&] { return parser().PlayVideoFile(file); });
        std::this_thread::sleep_for(std::chrono::milliseconds(loadPauseMs()));
        m_timeline.run("PausePlayBack", [&] { return parser().PausePlayBack(); });
        m_timeline.run("ResumePlayBack", [&] { return parser().ResumePlayBack(); });
        m_timeline.run("SeekPlayBack", [&] { return parser().SeekPlayBack(timeOf(10, 5, 0)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(loadPauseMs()));
    }

    // The k-th record asked for in the row: it shares no field a playback start
    // may carry with any other.
    VideoFileInfo record(size_t k) const {
        const int i = static_cast<int>(k);
        VideoFileInfo f{};
        auto at = [&](int hour) {
            std::tm t{};
            t.tm_year = 2026 - 1900;
            t.tm_mon = i / 28 % 12;
            t.tm_mday = 1 + i % 28;
            t.tm_hour = hour;
            t.tm_min = (7 * i + 3) % 60;
            t.tm_sec = (11 * i + 5) % 60;
            return TimeInfoOf(t);
        };
        f.StartTime = at(8 + i % 7);
        f.EndTime = at(9 + i % 7);
        f.Channel = static_cast<int16_t>(m_rig->channel);
        std::snprintf(reinterpret_cast<char*>(f.VideoFileName), sizeof f.VideoFileName, "rec_%02d_%03d.h264",
                      f.StartTime.day, i);
        f.nFileNameLength = static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(f.VideoFileName)));
        f.nFileSize = 1 << 20;
        return f;
    }

    // Whether the start names that record in every field it carries.
    static bool names(const fakes::PlaybackStart& s, const VideoFileInfo& f) {
        using Unset = fakes::PlaybackStart;
        auto same = [](const fakes::PlaybackStart::Moment& m, const TimeInfo& t) {
            const int v[] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
            for (size_t i = 0; i < m.size(); ++i)
                if (m[i] != Unset::kUnset && m[i] != v[i]) return false;
            return true;
        };
        if (s.name && *s.name != reinterpret_cast<const char*>(f.VideoFileName)) return false;
        if (s.channel != Unset::kUnset && s.channel != f.Channel) return false;
        return same(s.begin, f.StartTime) && same(s.end, f.EndTime);
    }

    // Pairs of playbacks in a session each, the second asked for a few
    // milliseconds after the first was taken up, before the device answered its
    // start (the player's playback threads of two quick choices do the same).
    void playbackReplaced() {
        std::vector<VideoFileInfo> asked;
        auto play = [&](const std::string& what) {
            asked.push_back(record(asked.size()));
            const VideoFileInfo f = asked.back();
            return m_timeline.run(what, [&] { return parser().PlayVideoFile(f); }) > 0;
        };
        auto starts = [&] { return m_rig->playbackStarts().value_or(std::vector<fakes::PlaybackStart>{}); };
        auto started = [&](size_t k) {
            const auto all = starts();
            return std::any_of(all.begin(), all.end(), [&](const fakes::PlaybackStart& s) { return names(s, asked[k]); });
        };
        if (!m_rig->playbackStarts()) m_report.fault("the fake keeps no account of its playback starts");
        for (int i = 0; i < m_def.cycles; ++i) {
            const std::string c = " (pair " + std::to_string(i) + ")";
            if (!prepareDevice(c)) continue;
            // The first one the session takes up (a login may still be on its way).
            bool taken = false;
            const auto t0 = Clock::now();
            while (!(taken = play("PlayVideoFile" + c)) && Clock::now() - t0 < kPlayWait) std::this_thread::sleep_for(20ms);
            if (!taken) {
                m_report.fault("no playback taken up" + c + " (status " + std::to_string(parser().GetStatus()) + ")");
                stop("StopStream" + c);
                continue;
            }
            size_t last = asked.size() - 1;
            // The pairs sweep the pause across the device's answers to the first
            // playback (its opening, then its start), with some jitter.
            const int sweepUs = static_cast<int>(kReplacedSweep.count() * 1000 * i / m_def.cycles);
            const int jitterUs = std::uniform_int_distribution<int>(0, 2000)(m_rng);
            std::this_thread::sleep_for(std::chrono::microseconds(sweepUs + jitterUs));
            if (play("PlayVideoFile again" + c)) last = asked.size() - 1;
            if (!kit::waitFor([&] { return started(last); }, kPlayWait))
                m_report.fault("no start of " + std::string(reinterpret_cast<const char*>(asked[last].VideoFileName)) +
                               ", the last file taken up" + c);
            stop("StopStream" + c);
        }
        // Each start names one file asked for, later in the list than the one before it.
        size_t next = 0;
        std::string order;  // the starts by the file they name, for a fault's report
        bool faulty = false;
        for (const fakes::PlaybackStart& s : starts()) {
            size_t k = next;
            while (k < asked.size() && !names(s, asked[k])) ++k;
            if (k < asked.size()) {
                next = k + 1;
                order += " " + std::to_string(k);
                continue;
            }
            const auto it = std::find_if(asked.begin(), asked.end(), [&](const VideoFileInfo& f) { return names(s, f); });
            order += it == asked.end() ? " ?" : " " + std::to_string(it - asked.begin()) + "!";
            m_report.fault("the device took a start of " + fakes::Describe(s) +
                           (it != asked.end() ? ", a file asked for before the one it last started" : ", no file asked for"));
            faulty = true;
        }
        if (faulty)
            m_report.fault("the starts by the file asked for (from 0, of " + std::to_string(asked.size()) + "):" + order);
    }

    // A playing session replaced by Prepare or InitConnect (in turn) on one thread,
    // and StartStream on this one a seeded moment after: the replacing operation
    // ends the old session, and the start lands on one side of it or the other,
    // never between the end of the old session and the setting up of the new one.
    void startInReplace() {
        // An operation that stops and then takes the lock again leaves a gap this
        // wide, in which the start gets the lock.
        kit::ScopedFrameProbe probe({.lingerMs = 60, .record = true});
        for (int i = 0; i < m_def.cycles; ++i) {
            const std::string c = " (cycle " + std::to_string(i) + ")";
            if (!prepareDevice(c)) continue;
            m_timeline.run("StartStream" + c, [&] { return parser().StartStream(); });
            if (!playing()) m_report.fault("no stream before the replacing operation" + c);
            const uint16_t port = m_rig->reach(Reach::Device);
            const bool viaPrepare = i % 2 == 0;
            std::atomic<bool> begun{false};
            std::thread::id replacer;
            probe.takeEvents();
            std::thread replacing([&] {
                replacer = std::this_thread::get_id();
                if (viaPrepare) {
                    m_timeline.run("Prepare replacing the session" + c, [&] {
                        begun = true;
                        return m_rig->prepare(port);
                    });
                } else {
                    std::string address = "127.0.0.1";
                    m_timeline.run("InitConnect replacing the session" + c, [&] {
                        begun = true;
                        return parser().InitConnect(address.data(), port);
                    });
                }
            });
            kit::waitFor([&] { return begun.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(0, 30)));
            m_timeline.run("StartStream during the replacing operation" + c, [&] { return parser().StartStream(); });
            replacing.join();
            if (const std::string between = startBetween(probe.takeEvents(), replacer); !between.empty())
                m_report.fault("StartStream took the session lock " + between + c);
            drainFor(pauseMs(50, 200));
            stop("StopStream" + c);
        }
    }

    // Where this thread (the start) took the session lock between the end of the
    // replacing thread's stop and the setting up of its session, in the frame's
    // points in order: empty when it did not. Under restart() the setup follows
    // the stop under the same hold (no room between); an operation that stopped
    // with a StopStream and took the lock again would leave a gap.
    static std::string startBetween(const std::vector<kit::ScopedFrameProbe::Event>& events, std::thread::id replacer) {
        using P = vor::FramePoint;
        const std::thread::id start = std::this_thread::get_id();
        bool gap = false;  // the replacer's stop has ended and its setup not begun
        for (const auto& e : events) {
            if (e.thread == replacer) {
                if (e.point == P::StopLeft) gap = true;
                else if (e.point == P::Locked) gap = false;
            } else if (e.thread == start && e.point == P::Locked && gap) {
                return "after the replacing operation's stop had ended and before it set up its session";
            }
        }
        return {};
    }

    void silentStream() {
        if (m_timeline.run("Prepare", [&] { return m_rig->prepareTo(Reach::Device); }) == 1)
            m_timeline.run("StartStream", [&] { return parser().StartStream(); });
        if (!playing()) m_report.fault("no stream before the silence (status " + std::to_string(parser().GetStatus()) + ")");
        drainFor(pauseMs(0, 100));
        m_rig->freeze();
        // The class is in the middle of its reads by the time the stop comes.
        drainFor(pauseMs(50, 250));
        stop("StopStream");
        destroy("destruction after the silence");
        m_rig->makeParser();
    }

    // How a sign-off cycle's stop comes.
    enum class StopWay { Alone, OvertakenByAStop, OvertakenByTheDestruction };

    // A playing session's stop overtaken by a second stop (even cycles) or by
    // the destruction (odd ones) before its body: the overtaking one cuts its window
    // at once, and the overtaken one still hands its sign-off to the socket. The
    // device takes it once; a duplicate would show by the next cycle's count.
    void signOffOvertaken() {
        SignOffCount taken(*this);
        for (int i = 0; i < m_def.cycles; ++i) {
            const std::string c = " (cycle " + std::to_string(i) + ")";
            if (!prepareDevice(c)) continue;
            signOffCycle(i % 2 == 1 ? StopWay::OvertakenByTheDestruction : StopWay::OvertakenByAStop, false, c, taken);
        }
    }

    // The class against a device that reads one message at a time and drops a
    // connection at a reset: a stop alone, overtaken by a stop, overtaken by the
    // destruction, in turn; the later half of the cycles with the device paused
    // until the stop has returned. Its answers after the stop meet the class's
    // socket still open, or the sign-off behind them is lost.
    void signOffInTurn() {
        kit::OneAtATimeDevices devices;
        SignOffCount taken(*this);
        for (int i = 0; i < m_def.cycles; ++i) {
            const bool paused = i >= m_def.cycles / 2;
            const std::string c = std::string(" (cycle ") + std::to_string(i) + (paused ? ", device paused" : "") + ")";
            if (!prepareDevice(c, true)) continue;
            signOffCycle(static_cast<StopWay>(i % 3), paused, c, taken, true);
        }
    }

    // The sign-offs the fake had taken at the end of the last cycle.
    struct SignOffCount {
        explicit SignOffCount(Row& r) : n(r.m_rig->signOffs()) {}
        size_t n;
    };

    // One cycle: the session plays (a class that signs off only a camera left
    // moving has moved it), then its stop comes the given way; the device must
    // take the sign-off once. In turn, the session plays a record back by then
    // where the fake counts playback stops, and no answer of the device meets
    // a reset.
    void signOffCycle(StopWay way, bool paused, const std::string& c, SignOffCount& taken, bool inTurn = false) {
        const bool afterMove = m_proto.signOff == rigs::SignOff::AMove;
        m_timeline.run("StartStream" + c, [&] { return parser().StartStream(); });
        if (!playing()) m_report.fault("no stream before the stops" + c);
        if (m_rig->signOffs() != taken.n)
            m_report.fault("the device took " + std::to_string(m_rig->signOffs() - taken.n) +
                           " more sign-off(s) after the last cycle's" + c);
        taken.n = m_rig->signOffs();
        const std::optional<size_t> playbackStops = inTurn ? m_rig->playbackStops() : std::nullopt;
        // A move held as long as a device's user holds it (not shrunk as the
        // row's pauses are), which outlasts the stops, and the set-up of a
        // playback before them: its stop form is theirs to send.
        std::optional<kit::ScopedLimits> fullHold;
        if (afterMove) {
            const auto& l = vor::Limits();
            fullHold.emplace(kit::ScopedLimits::Values{l.connectMs, l.recvMs, l.sendMs, (playbackStops ? 1000 : 100) * kSlow, l.stopMs});
            m_timeline.run("DoPtzControl", [&] { return parser().DoPtzControl(9, 5, m_rig->channel); });
            if (!kit::waitFor([&] { return m_rig->signOffs() > taken.n; }))
                m_report.fault("the device never took the camera's move" + c);
            taken.n = m_rig->signOffs();
        }
        // The playback's start taken before the stop: a stop overtaken cuts its
        // wait for the start's answer, and the device would read a start still
        // on its way after the stream's connection had closed.
        if (playbackStops) {
            const size_t starts = m_rig->playbackStarts().value_or(std::vector<fakes::PlaybackStart>{}).size();
            if (m_timeline.run("PlayVideoFile" + c, [&] { return parser().PlayVideoFile(record(0)); }) <= 0)
                m_report.fault("no playback taken up before the stop" + c);
            else if (!kit::waitFor([&] { return m_rig->playbackStarts().value_or(std::vector<fakes::PlaybackStart>{}).size() > starts; }))
                m_report.fault("the device never took the playback's start" + c);
        }
        const size_t refused = kit::LoopbackServer::AnswersRefused();
        if (paused) kit::LoopbackServer::PauseAll();
        const bool destroying = way == StopWay::OvertakenByTheDestruction;
        if (way == StopWay::Alone) {
            stop("StopStream" + c);
        } else {
            IUSParser& p = parser();
            kit::ScopedFrameProbe probe({.bodyAwaitsBegun = 2});
            std::thread overtaken([&] {
                call("StopStream (overtaken)" + c, true, [&] {
                    p.StopStream();
                    return 0;
                });
            });
            if (!probe.awaitReached(vor::FramePoint::StopBody, 1)) m_report.fault("the first stop never took the lock" + c);
            if (destroying) destroy("destruction overtaking a stop" + c);
            else stop("StopStream overtaking a stop" + c);
            overtaken.join();
        }
        if (paused) kit::LoopbackServer::ResumeAll();
        if (destroying) m_rig->makeParser();
        const std::string by = way == StopWay::Alone             ? "a stop"
                               : way == StopWay::OvertakenByAStop ? "a stop overtaken by a second stop"
                                                                  : "a stop overtaken by the destruction";
        if (!kit::waitFor([&] { return m_rig->signOffs() > taken.n; }))
            m_report.fault("the device took no sign-off from " + by + c);
        else if (m_rig->signOffs() != taken.n + 1)
            m_report.fault("the device took " + std::to_string(m_rig->signOffs() - taken.n) + " sign-offs, not one" + c);
        taken.n = m_rig->signOffs();
        if (playbackStops) {
            const size_t before = *playbackStops;
            if (!kit::waitFor([&] { return m_rig->playbackStops() > before; }))
                m_report.fault("the device took no playback stop from " + by + c);
            else if (const size_t now = m_rig->playbackStops().value_or(before); now != before + 1)
                m_report.fault("the device took " + std::to_string(now - before) + " playback stops, not one" + c);
        }
        if (!inTurn) return;
        // Once the device is done with every connection, a refused answer would have shown.
        if (!kit::waitFor([] { return kit::LoopbackServer::AllConnectionsDone(); }))
            m_report.fault("the device's connections did not end after " + by + c);
        if (const size_t n = kit::LoopbackServer::AnswersRefused() - refused; n > 0)
            m_report.fault(std::to_string(n) + " answer(s) of the device met a reset after " + by + c);
    }

    // The other calls that ran while c went on past `from`, with their times
    // from then on: what c may have waited behind.
    static std::string meanwhile(const std::vector<Call>& calls, const Call& c, Clock::time_point from) {
        std::string out;
        for (const Call& o : calls) {
            if (&o == &c || o.end <= from || o.begin >= c.end) continue;
            out += (out.empty() ? " (meanwhile " : ", ") + o.name + " " + std::to_string(ms(o.begin - from)) + " to " +
                   std::to_string(ms(o.end - from)) + " ms";
        }
        return out.empty() ? out : out + ")";
    }

    void check() {
        const std::vector<Call> calls = m_timeline.calls();
        std::vector<long long> stops;
        for (const Call& c : calls) {
            const auto took = c.end - c.begin;
            const auto bound = c.stop ? kStopBound : c.name == "DoPtzControl" ? kCommandBound : kCallBound;
            if (took > bound)
                m_report.fault(c.name + " took " + std::to_string(ms(took)) + " ms (bound " + std::to_string(ms(bound)) + " ms)");
            if (c.stop) {
                stops.push_back(ms(took));
                continue;
            }
            // A call under way when a stop begins, or begun while it runs, ends
            // within the stop bound of that.
            for (const Call& s : calls) {
                if (!s.stop || s.end <= c.begin || s.begin >= c.end) continue;
                const auto from = std::max(c.begin, s.begin);
                if (c.end - from > kStopBound) {
                    m_report.fault(c.name + " went on " + std::to_string(ms(c.end - from)) + " ms after " + s.name +
                                   " began" + meanwhile(calls, c, from));
                    break;
                }
            }
        }
        const long long p99 = percentile(stops, 99);
        if (std::chrono::milliseconds(p99) > kStopBound)
            m_report.fault("stop p99 " + std::to_string(p99) + " ms over " + std::to_string(stops.size()) + " stops");
    }

    const Protocol& m_proto;
    const RowDef& m_def;
    std::mt19937_64 m_rng, m_loadRng;
    Report& m_report;
    Timeline m_timeline;
    std::unique_ptr<rigs::Rig> m_rig;
};

// ---- the test: every row in a process of its own, a few at a time ----

struct Outcome {
    std::string row;
    std::vector<std::string> faults;
    std::vector<long long> stops;  // StopStream and destruction, ms
    long long seconds = 0;
};

uint64_t rowSeed(const std::string& row) {
    const char* s = std::getenv("VOR_STORM_SEED");
    return (s ? std::strtoull(s, nullptr, 10) : 20240611) ^ std::hash<std::string>{}(row);
}

// What a row's process said, and how it ended.
Outcome outcomeOf(const std::string& row, const kit::ChildEnd& end) {
    Outcome out;
    out.row = row;
    out.seconds = ms(end.ended - end.started) / 1000;
    bool done = false;
    std::map<int, std::pair<std::string, long long>> open;  // calls begun and not ended: name, ms begun
    std::istringstream lines(end.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "BEGIN") {
            int id = 0;
            long long at = 0;
            std::string name;
            in >> id >> at >> std::ws;
            std::getline(in, name);
            open[id] = {name, at};
        } else if (word == "END") {
            int id = 0;
            in >> id;
            open.erase(id);
        } else if (word == "STOP") {
            long long took = 0;
            in >> took;
            out.stops.push_back(took);
        } else if (word == "FAULT") {
            std::string text;
            std::getline(in >> std::ws, text);
            out.faults.push_back(text);
        } else if (word == "DONE") {
            done = true;
        }
    }
    std::string calls;
    for (const auto& [id, call] : open)
        calls += (calls.empty() ? "" : ", ") + call.first + " for " +
                 std::to_string(ms(end.ended.time_since_epoch()) - call.second) + " ms";
    if (calls.empty()) calls = "no call";
    if (!end.error.empty())
        out.faults.push_back("the row's process did not start: " + end.error);
    else if (end.hung)
        out.faults.push_back("hung: no end after " + std::to_string(ms(kRowTimeout) / 1000) + " s, in " + calls);
    else if (WIFSIGNALED(end.status))
        out.faults.push_back("the row's process died of signal " + std::to_string(WTERMSIG(end.status)) +
                             " (a crash or a sanitizer's abort: see its output above) in " + calls);
    else if (WEXITSTATUS(end.status) != 0)
        out.faults.push_back("the row's process ended with status " + std::to_string(WEXITSTATUS(end.status)) +
                             " (a sanitizer report: see its output above) in " + calls);
    else if (!done)
        out.faults.push_back("the row ended early, in " + calls);
    return out;
}

// The row's process: this program again, its report on descriptor 3.
kit::ChildRuns::Job rowProcess(const std::string& row) {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) exe[0] = 0;
    return [exe = std::string(exe), arg = "--storm-row=" + row](int fd) {
        if (fd == 3) fcntl(3, F_SETFD, 0);
        else dup2(fd, 3);  // open across the exec
        execl(exe.c_str(), exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
        return 127;
    };
}

// Every selected row of every selected class, run `jobs` at a time in table
// order, whichever class's test waits: the rows of later classes fill the
// places the earlier ones leave.
class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }
    // The rows of `cls`, once they have ended.
    std::vector<Outcome> outcomes(const std::string& cls) {
        std::vector<Outcome> out;
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].compare(0, cls.size() + 1, cls + "/") == 0) out.push_back(outcomeOf(m_rows[i], m_runs.await(i)));
        return out;
    }

private:
    static size_t jobs() {
        const char* jobs = std::getenv("VOR_STORM_JOBS");
        return jobs ? static_cast<size_t>(std::max(1, std::atoi(jobs))) : 3;
    }

    Pool() : m_runs(jobs(), kRowTimeout) {
        const char* only = std::getenv("VOR_STORM_ONLY");
        std::vector<std::string> classes;
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i)
            for (int j = 0; j < unit.GetTestSuite(i)->total_test_count(); ++j) {
                const ::testing::TestInfo& t = *unit.GetTestSuite(i)->GetTestInfo(j);
                if (t.should_run() && t.value_param()) classes.push_back(t.value_param());
            }
        for (const Protocol& proto : rigs::AllProtocols()) {
            if (std::find(classes.begin(), classes.end(), proto.name) == classes.end()) continue;
            for (const RowDef& def : kRows) {
                const std::string row = proto.name + "/" + def.name;
                if (!applies(def, proto) || (only && row != only)) continue;
                m_rows.push_back(row);
                m_runs.add(rowProcess(row));
            }
        }
    }

    std::vector<std::string> m_rows;
    kit::ChildRuns m_runs;
};

class StopStorm : public ::testing::TestWithParam<Protocol> {};

TEST_P(StopStorm, EveryRow) {
    const Protocol& proto = GetParam();
    const std::vector<Outcome> outcomes = Pool::instance().outcomes(proto.name);
    if (outcomes.empty()) GTEST_SKIP() << "no row selected";
    for (const Outcome& o : outcomes) {
        std::printf("%-28s %-8s %3zu stops  p50 %5lld  p99 %5lld  max %5lld ms  %3lld s\n", o.row.c_str(),
                    o.faults.empty() ? "ok" : "FAILED", o.stops.size(), percentile(o.stops, 50), percentile(o.stops, 99),
                    o.stops.empty() ? 0 : *std::max_element(o.stops.begin(), o.stops.end()), o.seconds);
        for (const std::string& f : o.faults) ADD_FAILURE() << o.row << " (seed " << rowSeed(o.row) << "): " << f;
    }
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Classes, StopStorm, ::testing::ValuesIn(rigs::AllProtocols()),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

// The row named CLASS/ROW, in this process; its report goes to descriptor 3.
int runRowHere(const std::string& name) {
    Report report(3);
    const size_t slash = name.find('/');
    const std::string cls = name.substr(0, slash), row = name.substr(slash + 1);
    const std::vector<Protocol> all = rigs::AllProtocols();
    const auto proto = std::find_if(all.begin(), all.end(), [&](const Protocol& p) { return p.name == cls; });
    const auto def = std::find_if(std::begin(kRows), std::end(kRows), [&](const RowDef& d) { return row == d.name; });
    if (proto == all.end() || def == std::end(kRows)) {
        report.fault("no row " + name);
        return 2;
    }
    // The classes' own diagnostic lines go to stdout: only when looking into a row.
    const bool debug = std::getenv("VOR_STORM_DEBUG") != nullptr;
    if (!debug) std::freopen("/dev/null", "w", stdout);
    vor::SetLogLevel(debug ? vor::LogLevel::Debug : vor::LogLevel::Error);
    {
        rigs::Settings settings;
        kit::ScopedLimits limits{{.connectMs = kLimitMs,
                                  .recvMs = kLimitMs,
                                  .sendMs = kLimitMs,
                                  .sleepPercent = proto->sleepPercent * kSlow,
                                  .stopMs = 500}};
        Row(*proto, *def, rowSeed(name), report).run();
    }
    report.line("DONE");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--storm-row=", 12) == 0) return runRowHere(argv[i] + 12);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
