// Stop times: how long StopStream takes in every protocol class, at production
// limits, against a healthy device and against one that falls silent mid-stream
// (no FIN, no RST: the rig's proxies, or the P2P relay, stop passing anything).
// Each cycle starts a session, waits for its stream, lets it play a seeded
// random while (for the silent device: freezes it, then waits a little more, so
// the class is in the middle of its reads) and times one StopStream. The goal:
// p99 within 1 s whatever the device does (the stop deadline is 500 ms).
//
// Each class and device is a child process of its own, --jobs at a time; a run
// ends after --cycles stops or --budget seconds, whichever comes first (a class
// that waits out a silent device gets fewer stops, and says so).
//
//   bench_stop_times [--cycles N, default 200] [--budget S, default 120]
//       [--jobs N, default 6] [--only NAME] [--seed S]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LiveMeasure.h"
#include "base/Log.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/ChildRuns.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPlayWait = 10s;  // for a session's stream to come
constexpr int kMaxStops = 2000;

struct Options {
    int cycles = 200;
    int budget = 120;
    int jobs = 6;
    std::string only;
    uint64_t seed = 20240611;
};

// What a run sends back through its pipe.
struct Result {
    int stops = 0;
    int noStream = 0;  // cycles whose session never played (stopped all the same)
    int us[kMaxStops];  // each stop, in microseconds
};

bool streams(IUSParser& p) {
    int frames = 0;
    const auto t0 = Clock::now();
    while (frames < 3 && Clock::now() - t0 < kPlayWait) {
        while (p.GetNextFrame()) ++frames;
        while (p.GetNextAudioFrame()) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return frames >= 3;
}

void playFor(IUSParser& p, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        while (p.GetNextFrame()) {
        }
        while (p.GetNextAudioFrame()) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

Result runOne(const rigs::Protocol& proto, bool silent, const Options& o) {
    Result r;
    rigs::Settings settings;
    std::mt19937_64 rng(o.seed ^ std::hash<std::string>{}(proto.name) ^ (silent ? 1 : 0));
    auto pause = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto end = Clock::now() + std::chrono::seconds(o.budget);
    // A frozen device stays frozen: the silent runs take a new rig each cycle.
    std::unique_ptr<rigs::Rig> rig;
    while (r.stops < std::min(o.cycles, kMaxStops) && Clock::now() < end) {
        if (!rig || silent) {
            rig.reset();
            rig = proto.make({.proxyMedia = silent});
        }
        IUSParser& p = rig->parser();
        // The healthy device is met without the proxy in between.
        if ((silent ? rig->prepareTo(rigs::Reach::Device) : rig->prepare(rig->devicePort())) == 1) p.StartStream();
        if (!streams(p)) ++r.noStream;
        playFor(p, pause(0, 200));
        if (silent) {
            rig->freeze();
            playFor(p, pause(50, 250));
        }
        const auto t0 = Clock::now();
        p.StopStream();
        r.us[r.stops++] = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    }
    return r;
}

struct Run {
    size_t protocol = 0;
    bool silent = false;
    Result result{};
    bool failed = false;
};

// "n p50 p99 max" of a run in ms, or what went wrong.
std::string cells(const Run& run) {
    char buf[96];
    const Result& r = run.result;
    if (run.failed) return "   (the run crashed or hung)     ";
    if (r.stops == 0) return "   (no stop in the budget)       ";
    const std::vector<double> v(r.us, r.us + r.stops);
    const double p99 = bench::percentile(v, 0.99);
    std::snprintf(buf, sizeof buf, "%4d %8.1f %8.1f %8.1f%s", r.stops, bench::percentile(v, 0.5) / 1000.0, p99 / 1000.0,
                  *std::max_element(v.begin(), v.end()) / 1000.0, p99 > 1000000 ? " !" : "  ");
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--cycles") o.cycles = std::max(1, std::atoi(next("--cycles")));
        else if (a == "--budget") o.budget = std::max(1, std::atoi(next("--budget")));
        else if (a == "--jobs") o.jobs = std::max(1, std::atoi(next("--jobs")));
        else if (a == "--only") o.only = next("--only");
        else if (a == "--seed") o.seed = std::strtoull(next("--seed"), nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--budget S] [--jobs N] [--only NAME] [--seed S]\n", argv[0]);
            return 2;
        }
    }
    // The protocols' own diagnostic lines go to stdout; the table to stderr.
    std::freopen("/dev/null", "w", stdout);
    if (!std::getenv("VOR_LOG")) vor::SetLogLevel(vor::LogLevel::Error);
    signal(SIGPIPE, SIG_IGN);

    const std::vector<rigs::Protocol> protocols = rigs::AllProtocols();
    std::vector<Run> runs;
    for (size_t i = 0; i < protocols.size(); ++i)
        for (bool silent : {false, true})
            if (o.only.empty() || protocols[i].name == o.only) {
                Run r;
                r.protocol = i;
                r.silent = silent;
                runs.push_back(r);
            }
    std::fprintf(stderr, "Stop times: up to %d stops per class and device within %d s, %d runs at a time, seed %llu\n",
                 o.cycles, o.budget, o.jobs, static_cast<unsigned long long>(o.seed));
    std::vector<std::function<Result()>> jobs;
    for (const Run& r : runs) jobs.push_back([&o, &proto = protocols[r.protocol], silent = r.silent] { return runOne(proto, silent, o); });
    // The budget, then the last cycle and the teardown.
    const auto done = kit::RunInChildren(jobs, static_cast<size_t>(o.jobs), std::chrono::seconds(o.budget) + 120s);
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].result = done[i].result;
        runs[i].failed = !done[i].complete;
    }

    std::fprintf(stderr, "%-8s | %-33s | %-33s | %s\n", "", "healthy device: stops, ms", "silent device: stops, ms", "");
    std::fprintf(stderr, "%-8s | %4s %8s %8s %8s   | %4s %8s %8s %8s   | %s\n", "class", "n", "p50", "p99", "max", "n", "p50",
                 "p99", "max", "no stream");
    for (size_t i = 0; i < protocols.size(); ++i) {
        const Run* healthy = nullptr;
        const Run* silent = nullptr;
        for (const Run& r : runs)
            if (r.protocol == i) (r.silent ? silent : healthy) = &r;
        if (!healthy || !silent) continue;
        std::fprintf(stderr, "%-8s | %s | %s | %d/%d\n", protocols[i].name.c_str(), cells(*healthy).c_str(),
                     cells(*silent).c_str(), healthy->result.noStream, silent->result.noStream);
    }
    std::fprintf(stderr,
                 "!: p99 beyond 1 s. no stream: cycles whose session never played within %lld s (healthy/silent),\n"
                 "stopped all the same.\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPlayWait).count()));
    return 0;
}
