// The stop storm: every protocol class against its fake, stopped and destroyed
// the way a quick user and a failing device make it happen. One table of rows,
// each run for every class (search and playback only where the class has them):
//
//   cycles            Prepare and StartStream on a thread of their own, a stop
//                     from another after a seeded random pause (connecting,
//                     logging in or playing by then), as the player does it
//   stop-mute         the same against a device that accepts and never answers
//   stop-no-accept    the same against a listener that never accepts (queue full)
//   destroy-started   the class destroyed right after its StartStream; then
//                     destroyed from another thread 100 ms into a stop that
//                     waits on a device gone silent: the stop ends within 50 ms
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
//                     fields the operation then overwrites)
//   silent-stream     the device falls silent mid-stream (no FIN, no RST), then
//                     one stop and the destruction
//
// Every row checks: no sanitizer report and no crash; no call beyond its bound
// (a stop or a destruction 1 s, a camera command 1 s, anything else the row's
// limits); every call under way when a stop begins ends within 1 s of it; the
// stop times' 99th percentile within 1 s; threads and descriptors back to their
// count before the row; and the fake saw no message out of order.
//
// Each row runs in a process of its own (this program, started again with
// --storm-row), a few side by side: a sanitizer report or a hang ends that row
// alone, and the thread and descriptor counts are the row's own. A hung row is
// reported with the calls it was in.
//
// VOR_STORM_SEED=N changes the pauses; VOR_STORM_JOBS=N rows at once (default 3);
// VOR_STORM_ONLY=CLASS/ROW runs one row; VOR_STORM_STRICT=1 fails rows still
// marked as pending too; VOR_STORM_DEBUG=1 shows the classes' debug log.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/StatusCodes.h"
#include "VORudero/AllStreamParser/StreamRecords.h"
#include "base/Log.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rigs::Protocol;
using rigs::Reach;

using kit::kSlow;

// The goal: a stop or a destruction ends within a second whatever the device does.
constexpr auto kStopBound = 1000ms;
// A camera command waits behind at most one command's round trip.
constexpr auto kCommandBound = 1000ms;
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
constexpr auto kDestroyCutBound = 50ms * kSlow;
// A row's process that runs longer than this is hung.
constexpr auto kRowTimeout = 60s;
constexpr auto kCensusWait = 5s;

enum class Kind {
    Cycles,
    StopMute,
    StopNoAccept,
    DestroyStarted,
    PtzStorm,
    PlaybackStorm,
    PlaybackReplaced,
    StartInReplace,
    SilentStream,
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
    {"destroy-started", Kind::DestroyStarted, 4},
    {"ptz-storm", Kind::PtzStorm, 4},
    {"playback-storm", Kind::PlaybackStorm, 4},
    {"playback-replaced", Kind::PlaybackReplaced, 10},
    {"start-in-replace", Kind::StartInReplace, 6},
    {"silent-stream", Kind::SilentStream, 1},
};

bool applies(const RowDef& row, const Protocol& proto) {
    return (row.kind != Kind::PlaybackStorm && row.kind != Kind::PlaybackReplaced) || proto.playback;
}

// Rows that still fail on a class being mended, with what fails. They run and
// their faults are printed, but fail the suite only with VOR_STORM_STRICT=1;
// a marked row that passes says so. Remove a mark once its class is mended.
const std::map<std::string, std::string>& pending() {
    static const std::map<std::string, std::string> marks = {};
    return marks;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// ---- the row, in its own process ----

// What the row tells the test, one line each, on a descriptor of its own (the
// classes may write to stdout): BEGIN id call, END id, STOP ms, DESTROY ms,
// FAULT text, DONE.
class Report {
public:
    explicit Report(int fd) : m_fd(fd) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> l(m_mutex);
        const std::string s = text + "\n";
        size_t at = 0;
        while (at < s.size()) {
            const ssize_t k = ::write(m_fd, s.data() + at, s.size() - at);
            if (k <= 0) return;
            at += static_cast<size_t>(k);
        }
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
        m_report.line("BEGIN " + std::to_string(id) + " " + name);
        const Clock::time_point begin = Clock::now();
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
    bool operator==(const Census& o) const { return threads.size() == o.threads.size() && fds.size() == o.fds.size(); }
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
        m_rig = m_proto.make({.proxyMedia = true, .p2pTimeScale = 0.2 * kSlow});
        switch (m_def.kind) {
        // Against the device the stop may come at any point of the start.
        // Against the dead ones it finds the start well inside its connect or
        // login: a start that has not reached its session lock by then is rare.
        case Kind::Cycles: cycles(Reach::Device, 2, 400); break;
        case Kind::StopMute: cycles(Reach::Mute, 20, 150); break;
        case Kind::StopNoAccept: cycles(Reach::NoAccept, 20, 150); break;
        case Kind::DestroyStarted: destroyStarted(); break;
        case Kind::PtzStorm: withLoad([this](const std::atomic<bool>& done) { commands(done); }); break;
        case Kind::PlaybackStorm: withLoad([this](const std::atomic<bool>& done) { playback(done); }); break;
        case Kind::PlaybackReplaced: playbackReplaced(); break;
        case Kind::StartInReplace: startInReplace(); break;
        case Kind::SilentStream: silentStream(); break;
        }
        destroy("destruction");
        for (const std::string& m : m_rig->misordered()) m_report.fault("the fake took a message out of order: " + m);
        m_rig.reset();
        check();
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
    }

private:
    IUSParser& parser() { return m_rig->parser(); }
    int pauseMs(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    int loadPauseMs() { return std::uniform_int_distribution<int>(5, 40)(m_loadRng); }  // the load thread's own

    // Takes frames as the player's decode thread does, for ms milliseconds.
    size_t drainFor(int ms) {
        size_t frames = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            while (parser().GetNextFrame()) ++frames;
            while (parser().GetNextAudioFrame()) {
            }
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < until);
        return frames;
    }

    void stop(const std::string& what) {
        const auto t0 = Clock::now();
        m_timeline.run(what, [this] { parser().StopStream(); }, true);
        m_report.line("STOP " + std::to_string(ms(Clock::now() - t0)));
    }

    void destroy(const std::string& what) {
        const auto t0 = Clock::now();
        m_timeline.run(what, [this] { m_rig->destroyParser(); }, true);
        m_report.line("DESTROY " + std::to_string(ms(Clock::now() - t0)));
    }

    // Waits for the session to play (frames coming), taking them.
    bool playing() {
        size_t frames = 0;
        const auto t0 = Clock::now();
        while (frames < 3 && Clock::now() - t0 < kPlayWait) frames += drainFor(10);
        return frames >= 3;
    }
    // Waits for a session, live or playing back (a playback of a file the fake
    // does not hold may bring no frames).
    bool inSession() {
        auto up = [](int s) { return s == Statue_PLAYING || s == Statue_CONNECTED || s == Statue_PAUSE; };
        const auto t0 = Clock::now();
        while (!up(parser().GetStatus()) && Clock::now() - t0 < kPlayWait) drainFor(10);
        return up(parser().GetStatus());
    }

    // One session as the player runs it: Prepare and StartStream on a thread of
    // their own, neither begun once the stop is decided; the stop from here after
    // the pause; and a second stop when a call was under way, for what it may have
    // started after the first.
    void cycle(int n, Reach reach, int pauseMinMs, int pauseMaxMs, bool untilUp) {
        std::mutex m;
        bool cancel = false, inCall = false;
        auto enter = [&] {
            std::lock_guard<std::mutex> l(m);
            if (cancel) return false;
            inCall = true;
            return true;
        };
        auto leave = [&] {
            std::lock_guard<std::mutex> l(m);
            inCall = false;
        };
        std::atomic<bool> begun{false};
        const std::string c = " (cycle " + std::to_string(n) + ")";
        const uint16_t port = m_rig->reach(reach);
        std::thread starter([&] {
            if (!enter()) return;
            const int prepared = m_timeline.run("Prepare" + c, [&] {
                begun = true;
                return m_rig->prepare(port);
            });
            leave();
            if (prepared == 1 && enter()) {
                m_timeline.run("StartStream" + c, [&] { return parser().StartStream(); });
                leave();
            }
        });
        kit::waitFor([&] { return begun.load(); });
        // Under playback calls the session may have turned to a playback by then.
        if (untilUp && !(m_def.kind == Kind::PlaybackStorm ? inSession() : playing()))
            m_report.fault("no session in cycle " + std::to_string(n) + " (status " + std::to_string(parser().GetStatus()) + ")");
        drainFor(pauseMs(pauseMinMs, pauseMaxMs));
        bool wasInCall;
        {
            std::lock_guard<std::mutex> l(m);
            cancel = true;
            wasInCall = inCall;
        }
        stop("StopStream" + c);
        starter.join();
        if (wasInCall) stop("StopStream again" + c);
    }

    // The last cycle against the device stops a session that plays, whatever
    // the pauses before it hit.
    void cycles(Reach reach, int pauseMinMs, int pauseMaxMs) {
        for (int i = 0; i < m_def.cycles; ++i)
            cycle(i, reach, pauseMinMs, pauseMaxMs, reach == Reach::Device && i + 1 == m_def.cycles);
    }

    void destroyStarted() {
        for (int i = 0; i < m_def.cycles; ++i) {
            const std::string c = " (cycle " + std::to_string(i) + ")";
            if (m_timeline.run("Prepare" + c, [&] { return m_rig->prepareTo(Reach::Device); }) == 1)
                m_timeline.run("StartStream" + c, [&] { return parser().StartStream(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(0, 20)));
            destroy("destruction" + c);
            m_rig->makeParser();
        }
        destroyDuringStop();
    }

    // Prepare against the device, made again after a stop where it failed (a
    // P2P link not made in time on a loaded machine): false after three.
    bool prepareDevice(const std::string& c) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (m_timeline.run("Prepare" + c, [&] { return m_rig->prepareTo(Reach::Device); }) == 1) return true;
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

    // Cycles with another thread calling into the class throughout.
    void withLoad(const std::function<void(const std::atomic<bool>&)>& load) {
        m_loadRng.seed(m_rng());
        std::atomic<bool> done{false};
        std::thread t([&] { load(done); });
        cycles(Reach::Device, 2, 400);
        done = true;
        t.join();
    }

    // Moves and stops, 20 a second, as a held arrow key and its release.
    void commands(const std::atomic<bool>& done) {
        static constexpr int kCommands[][2] = {{9, 5}, {11, 5}, {10, 5}, {12, 5}, {0, 0}};
        auto due = Clock::now();
        for (size_t i = 0; !done; ++i) {
            const int* c = kCommands[i % std::size(kCommands)];
            m_timeline.run("DoPtzControl", [&] { return parser().DoPtzControl(c[0], c[1], m_rig->channel); });
            due += 50ms;
            std::this_thread::sleep_until(due);
        }
    }

    // Search, the files found, playback and its controls, over and over.
    void playback(const std::atomic<bool>& done) {
        while (!done) {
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
    // ends the old session, and the start lands on one side of it or the other.
    void startInReplace() {
        // An operation that stops and then takes the lock again leaves a gap this
        // wide, in which the start gets the lock.
        struct Linger {
            Linger() { vor::Limits().afterStopMs = 60; }
            ~Linger() { vor::Limits().afterStopMs = 0; }
        } linger;
        for (int i = 0; i < m_def.cycles; ++i) {
            const std::string c = " (cycle " + std::to_string(i) + ")";
            if (!prepareDevice(c)) continue;
            m_timeline.run("StartStream" + c, [&] { return parser().StartStream(); });
            if (!playing()) m_report.fault("no stream before the replacing operation" + c);
            const uint16_t port = m_rig->reach(Reach::Device);
            const bool viaPrepare = i % 2 == 0;
            std::atomic<bool> begun{false};
            std::thread replacing([&] {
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
            drainFor(pauseMs(50, 200));
            stop("StopStream" + c);
        }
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
            // within a second of that.
            for (const Call& s : calls) {
                if (!s.stop || s.end <= c.begin || s.begin >= c.end) continue;
                const auto from = std::max(c.begin, s.begin);
                if (c.end - from > kStopBound) {
                    m_report.fault(c.name + " went on " + std::to_string(ms(c.end - from)) + " ms after " + s.name +
                                   " began");
                    break;
                }
            }
        }
        if (!stops.empty()) {
            std::sort(stops.begin(), stops.end());
            const long long p99 = stops[(stops.size() * 99 + 99) / 100 - 1];
            if (std::chrono::milliseconds(p99) > kStopBound)
                m_report.fault("stop p99 " + std::to_string(p99) + " ms over " + std::to_string(stops.size()) + " stops");
        }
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
    bool done = false;
    long long seconds = 0;
};

uint64_t rowSeed(const std::string& row) {
    const char* s = std::getenv("VOR_STORM_SEED");
    return (s ? std::strtoull(s, nullptr, 10) : 20240611) ^ std::hash<std::string>{}(row);
}

// A row's process and what it said so far.
struct Running {
    Outcome out;
    pid_t pid = -1;
    int fd = -1;
    bool live = false, ended = false;
    std::string pending;
    Clock::time_point started;
    std::map<int, std::pair<std::string, Clock::time_point>> open;  // calls begun, not ended

    void launch() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {  // no other row's process holds them
            out.faults.push_back("no pipe");
            ended = true;
            return;
        }
        char exe[4096] = {};
        if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) exe[0] = 0;
        const std::string arg = "--storm-row=" + out.row;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            if (fds[1] == 3) fcntl(3, F_SETFD, 0);
            else dup2(fds[1], 3);  // open across the exec
            execl(exe, exe, arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        fd = fds[0];
        started = Clock::now();
        live = pid > 0;
        if (!live) {
            ::close(fd);
            out.faults.push_back("no process");
            ended = true;
        }
    }

    void take(const std::string& line) {
        const size_t sp = line.find(' ');
        const std::string word = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (word == "BEGIN") open[std::atoi(rest.c_str())] = {rest.substr(rest.find(' ') + 1), Clock::now()};
        else if (word == "END") open.erase(std::atoi(rest.c_str()));
        else if (word == "STOP" || word == "DESTROY") out.stops.push_back(std::atoll(rest.c_str()));
        else if (word == "FAULT") out.faults.push_back(rest);
        else if (word == "DONE") out.done = true;
    }

    // Takes what the row said; false at the end of its output.
    bool read() {
        char buf[4096];
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0) return false;
        pending.append(buf, static_cast<size_t>(k));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            take(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return true;
    }

    std::string openCalls() const {
        std::string s;
        for (const auto& [id, call] : open)
            s += (s.empty() ? "" : ", ") + call.first + " for " + std::to_string(ms(Clock::now() - call.second)) + " ms";
        return s.empty() ? "no call" : s;
    }

    void finish(bool hung) {
        if (hung) kill(pid, SIGKILL);  // the row's own process, by its id
        while (!hung && read()) {
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ::close(fd);
        live = false;
        ended = true;
        out.seconds = ms(Clock::now() - started) / 1000;
        if (hung)
            out.faults.push_back("hung: no end after " + std::to_string(ms(kRowTimeout) / 1000) + " s, in " + openCalls());
        else if (WIFSIGNALED(status))
            out.faults.push_back("the row's process died of signal " + std::to_string(WTERMSIG(status)) +
                                 " (a crash or a sanitizer's abort: see its output above) in " + openCalls());
        else if (WEXITSTATUS(status) != 0)
            out.faults.push_back("the row's process ended with status " + std::to_string(WEXITSTATUS(status)) +
                                 " (a sanitizer report: see its output above) in " + openCalls());
        else if (!out.done)
            out.faults.push_back("the row ended early, in " + openCalls());
    }
};

// Every selected row of every selected class, run `jobs` at a time in table
// order, whichever class's test waits: the rows of later classes fill the
// places the earlier ones leave.
class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }
    // Drives every row until those of `cls` have ended, and gives them.
    std::vector<Outcome> outcomes(const std::string& cls) {
        auto mine = [&](const Running& r) { return r.out.row.compare(0, cls.size() + 1, cls + "/") == 0; };
        for (;;) {
            bool all = true;
            for (const Running& r : m_runs)
                if (mine(r) && !r.ended) all = false;
            if (all) break;
            step();
        }
        std::vector<Outcome> out;
        for (const Running& r : m_runs)
            if (mine(r)) out.push_back(r.out);
        return out;
    }

private:
    Pool() {
        const char* jobs = std::getenv("VOR_STORM_JOBS");
        m_jobs = jobs ? std::max(1, std::atoi(jobs)) : 3;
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
                m_runs.emplace_back();
                m_runs.back().out.row = row;
            }
        }
    }

    void step() {
        size_t live = 0;
        for (const Running& r : m_runs) live += r.live;
        for (Running& r : m_runs) {
            if (live >= m_jobs) break;
            if (r.live || r.ended) continue;
            r.launch();
            live += r.live;
        }
        std::vector<pollfd> fds;
        std::vector<Running*> which;
        for (Running& r : m_runs)
            if (r.live) {
                fds.push_back({r.fd, POLLIN, 0});
                which.push_back(&r);
            }
        poll(fds.data(), fds.size(), 200);
        for (size_t k = 0; k < fds.size(); ++k) {
            Running& r = *which[k];
            const bool over = Clock::now() - r.started > kRowTimeout;
            if ((fds[k].revents != 0 && !r.read()) || over) r.finish(over);
        }
    }

    size_t m_jobs = 3;
    std::vector<Running> m_runs;
};

long long percentile(std::vector<long long> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(v.size() * p + 99) / 100 - 1];
}

class StopStorm : public ::testing::TestWithParam<Protocol> {};

TEST_P(StopStorm, EveryRow) {
    const Protocol& proto = GetParam();
    const std::vector<Outcome> outcomes = Pool::instance().outcomes(proto.name);
    if (outcomes.empty()) GTEST_SKIP() << "no row selected";
    const bool strict = std::getenv("VOR_STORM_STRICT") != nullptr;
    for (const Outcome& o : outcomes) {
        const auto mark = pending().find(o.row);
        const bool marked = mark != pending().end();
        std::printf("%-28s %-8s %3zu stops  p50 %5lld  p99 %5lld  max %5lld ms  %3lld s\n", o.row.c_str(),
                    o.faults.empty() ? "ok" : marked ? "pending" : "FAILED", o.stops.size(), percentile(o.stops, 50),
                    percentile(o.stops, 99), o.stops.empty() ? 0 : *std::max_element(o.stops.begin(), o.stops.end()),
                    o.seconds);
        for (const std::string& f : o.faults) {
            if (marked && !strict)
                std::printf("  pending (%s): %s\n", mark->second.c_str(), f.c_str());
            else
                ADD_FAILURE() << o.row << " (seed " << rowSeed(o.row) << "): " << f;
        }
        if (marked && o.faults.empty()) std::printf("  %s passed this run: its mark can go once its class is mended\n", o.row.c_str());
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
