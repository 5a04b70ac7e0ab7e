// Robustness: every protocol class plays its fake device's stream (the CIF
// fixture, looped at 25 frames a second) through the hostile proxy of the test
// kit, once clean and then with a seeded corrupter damaging 1 % and 5 % of the
// chunks the device's sockets give (bit flips, an overwritten 4-byte field,
// inserted and deleted bytes, junk bursts, rarely a close). DVRIP over P2P
// links has datagrams, not a stream: its device peer damages the media link's
// messages (one per picture) the same way. Damage starts with the session's
// first frame. A consumer takes frames as the player's decode
// thread does (every 20 ms while none is queued); a session that fails (status
// 3, -9 or -10) is stopped and started again after --restart-ms, as the live
// page would (it waits 21 polls; the wait here is short so the figure is the
// class's, not the page's).
//
// Per class and rate it prints: video frames delivered, and against the clean
// run; frames that are no piece of the stream (cut out of step); the longest
// stall (time between two frames while the device's bytes kept arriving, that
// is, no gap of 500 ms in them); the status at the end; the longest time the
// status stayed 1 without a frame, marked when it passed the class's idle
// limit; restarts; the damage done; resident memory growth from 3 s into the
// run to its end; the log the session writes at the program's level (info),
// per minute of damage. The goal: at 5 % every class delivers at least 90 % of
// its clean run, stalls no longer than 2 s and never stays at 1 beyond its idle
// limit while nothing plays; at every rate it writes at most 100 KB of log a
// minute.
//
// Each run is a child process of its own (its fake, proxy and class, and its
// own memory figure); runs go side by side, --jobs at a time.
//
//   bench_robustness [seconds per run, default 25] [--short] [--jobs N]
//       [--only NAME] [--seed S] [--restart-ms MS] [--rate PERCENT]
// --rate adds a damage rate of its own (heavier junk, say 50) after 1 % and 5 %.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LiveMeasure.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/ChildRuns.h"
#include "tests/kit/HostileProxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRates[] = {0.0, 0.01, 0.05};
constexpr auto kBytesGap = 500ms;       // a longer gap in the device's bytes is silence, not a stall
constexpr auto kRssBaseline = 3s;       // into the run
constexpr auto kStartLimit = 20s;       // for a session to deliver its first frame
constexpr auto kPollEmpty = 20ms;       // the decode thread's sleep when nothing is queued
constexpr int kIdleSlackMs = 1000;      // cadence and poll jitter beyond a class's idle limit
constexpr long kLogPerMinute = 100 * 1024;

struct Options {
    int seconds = 25;
    int jobs = 12;
    std::string only;
    uint64_t seed = 20240611;
    int restartMs = 1000;
    double extraRate = 0;
};

// What a run reports to the parent, through a pipe.
struct Result {
    int ok = 0;  // 1 when the session played at all
    long frames = 0;
    long foreign = 0;
    long maxStallMs = 0;
    int finalStatus = 0;
    long longestOneMs = 0;  // status 1 without a frame
    int restarts = 0;
    long damaged = 0;
    long closes = 0;
    long rssGrowthKb = 0;
    long rssKb = 0;
    long logBytes = 0;  // from the first frame (the damage's start) on
    long logMs = 0;
};

bool failure(int s) { return s == Statue_CONNECT_FAIL || s == Statue_NET_ERROR || s == Statue_NODATA_ERROR; }

const std::vector<uint8_t>& streamBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(rigs::StreamPath(), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// A frame is a piece of the stream when a window from its middle is in the fixture.
bool fromStream(const uint8_t* p, size_t n) {
    if (n < 40) return true;
    const auto& s = streamBytes();
    const uint8_t* w = p + n / 2 - 12;
    return std::search(s.begin(), s.end(), w, w + 24) != s.end();
}

long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// One class with its device, as the run sees it.
class Subject {
public:
    virtual ~Subject() = default;
    virtual IUSParser& parser() = 0;
    // Prepare and StartStream (again).
    virtual void start() = 0;
    // Damage from now on, at this rate.
    virtual void damage(double rate, uint64_t seed) = 0;
    // When the device's bytes last reached the class, on any of its connections.
    virtual Clock::time_point lastBytes() = 0;
    // Chunks damaged, by corrupter action.
    virtual std::vector<uint64_t> corruptions() = 0;
};

// A TCP class: its fake behind the hostile proxy (and a proxy before a media port
// of the fake's own).
class TcpSubject : public Subject {
public:
    explicit TcpSubject(const rigs::Protocol& proto)
        : m_rig(proto.make({.proxyMedia = true})), m_proxy(m_rig->devicePort(), kit::Mutation{}, proto.first) {}
    IUSParser& parser() override { return m_rig->parser(); }
    void start() override {
        if (m_rig->prepare(m_proxy.port()) == 1) parser().StartStream();
    }
    void damage(double rate, uint64_t seed) override {
        m_proxy.corrupt(rate, seed);
        for (kit::HostileProxy* m : m_rig->mediaProxies()) m->corrupt(rate, seed + 1);
    }
    Clock::time_point lastBytes() override {
        Clock::time_point t = m_proxy.lastToClient();
        for (kit::HostileProxy* m : m_rig->mediaProxies()) t = std::max(t, m->lastToClient());
        return t;
    }
    std::vector<uint64_t> corruptions() override {
        std::vector<uint64_t> n = m_proxy.corruptions();
        for (kit::HostileProxy* m : m_rig->mediaProxies()) {
            const std::vector<uint64_t> k = m->corruptions();
            for (size_t a = 0; a < n.size(); ++a) n[a] += k[a];
        }
        return n;
    }

private:
    rigs::Settings m_settings;
    std::unique_ptr<rigs::Rig> m_rig;
    kit::HostileProxy m_proxy;
};

p2p::NatConfig loopbackNat() {
    p2p::NatConfig c;
    c.lanInterfaces = {};
    c.localIpInterfaces = {"lo"};
    c.bindAddress = htonl(INADDR_LOOPBACK);
    return c;
}

// DVRIP over P2P links: datagrams, no byte stream to proxy. The device peer
// damages its media link's messages (one per picture) before they go out; a
// close ends the media link.
class P2pSubject : public Subject {
public:
    P2pSubject() {
        p2p::SetProcessNatConfig(loopbackNat());
        vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
        vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(m_server.port()));
        fakes::HzxmNetFakeConfig c;
        c.serial = kSerial;
        c.serverPort = m_server.port();
        c.user = rigs::kUser;
        c.password = rigs::kPassword;
        c.streamPath = rigs::StreamPath();
        c.nat = loopbackNat();
        c.framesPerSecond = 25;
        c.loop = true;
        c.mediaFilter = [this](std::vector<uint8_t>& message) {
            std::lock_guard<std::mutex> l(m_mutex);
            m_lastBytes = Clock::now();
            return !m_corrupter || m_corrupter->apply(message) != kit::Corrupter::Close;
        };
        m_device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, c);
        const auto t0 = Clock::now();
        while (m_server.mainAddress(kSerial).sin_port == 0 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(5ms);
    }
    IUSParser& parser() override { return m_parser; }
    void start() override {
        std::string s = kSerial, u = rigs::kUser, pw = rigs::kPassword;
        if (m_parser.Prepare(s.data(), 0, u.data(), pw.data(), 0, 0) == 1) m_parser.StartStream();
    }
    void damage(double rate, uint64_t seed) override {
        std::lock_guard<std::mutex> l(m_mutex);
        m_corrupter = std::make_unique<kit::Corrupter>(rate, seed);
    }
    Clock::time_point lastBytes() override {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lastBytes;
    }
    std::vector<uint64_t> corruptions() override {
        std::vector<uint64_t> n(kit::Corrupter::kActionCount, 0);
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_corrupter)
            for (int a = 0; a < kit::Corrupter::kActionCount; ++a) n[a] = m_corrupter->count(static_cast<kit::Corrupter::Action>(a));
        return n;
    }
    ~P2pSubject() override { m_parser.StopStream(); }

private:
    static constexpr const char* kSerial = "HZXMNET0001";
    std::mutex m_mutex;
    std::unique_ptr<kit::Corrupter> m_corrupter;
    Clock::time_point m_lastBytes{};
    fakes::P2pServerFake m_server;
    std::unique_ptr<fakes::HzxmNetFake> m_device;
    HzxmNetParser m_parser;
};

// The classes of the table: the TCP rigs, then DVRIP over P2P links.
struct Entry {
    std::string name;
    int idleMs;
    std::function<std::unique_ptr<Subject>()> make;
};

std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (const rigs::Protocol& p : rigs::Protocols())
        out.push_back({p.name, p.idleMs, [p] { return std::unique_ptr<Subject>(std::make_unique<TcpSubject>(p)); }});
    // Idle: 161 passes of the media link without a media message, about 14.5 s.
    out.push_back({"HzxmNet", 14500, [] { return std::unique_ptr<Subject>(std::make_unique<P2pSubject>()); }});
    return out;
}

// Every line the program would write is counted; those at the level asked
// for (VOR_LOG, else errors) are shown.
std::atomic<long> g_logBytes{0};
void countLog() {
    const vor::LogLevel shown = vor::GetLogLevel();
    vor::SetLogLevel(std::min(shown, vor::LogLevel::Info));
    vor::SetLogSink([shown](vor::LogLevel level, const std::string& line) {
        g_logBytes += static_cast<long>(line.size());
        if (level >= shown) std::fwrite(line.data(), 1, line.size(), stderr);
    });
}

Result runOne(const Entry& entry, double rate, const Options& o) {
    Result r;
    countLog();
    std::unique_ptr<Subject> subject = entry.make();
    IUSParser& p = subject->parser();
    subject->start();

    const auto t0 = Clock::now();
    Clock::time_point first{};
    Clock::time_point stallFrom = t0;    // last frame, or the end of the device's last silence
    Clock::time_point lastFrame = t0;    // last frame, or the session's (re)start
    Clock::time_point failedSince{};
    bool baseline = false;
    long rss0 = 0;
    for (;;) {
        const auto now = Clock::now();
        if (first != Clock::time_point{} && now - first >= std::chrono::seconds(o.seconds)) break;
        if (first == Clock::time_point{} && now - t0 > kStartLimit) break;

        bool got = false;
        while (FrameInfo* f = p.GetNextFrame()) {
            got = true;
            ++r.frames;
            if (!fromStream(reinterpret_cast<const uint8_t*>(f->pContent), f->nLength)) ++r.foreign;
        }
        while (p.GetNextAudioFrame()) {
        }
        const auto at = Clock::now();
        if (got) {
            if (first == Clock::time_point{}) {
                first = at;
                g_logBytes = 0;
                if (rate > 0) subject->damage(rate, o.seed);
            }
            stallFrom = lastFrame = at;
        } else if (at - subject->lastBytes() > kBytesGap) {
            stallFrom = at;  // the device is silent (or gone): no stall of the class
        } else {
            r.maxStallMs = std::max(r.maxStallMs, ms(at - stallFrom));
        }

        const int s = p.GetStatus();
        if (s == Statue_PLAYING && !got) r.longestOneMs = std::max(r.longestOneMs, ms(at - lastFrame));
        if (failure(s)) {
            if (failedSince == Clock::time_point{}) failedSince = at;
            if (at - failedSince >= std::chrono::milliseconds(o.restartMs)) {
                p.StopStream();
                ++r.restarts;
                subject->start();
                failedSince = Clock::time_point{};
                stallFrom = lastFrame = Clock::now();
            }
        } else {
            failedSince = Clock::time_point{};
        }
        if (!baseline && first != Clock::time_point{} && at - first >= kRssBaseline) {
            baseline = true;
            rss0 = bench::residentKb();
        }
        if (!got) std::this_thread::sleep_for(kPollEmpty);
    }
    r.ok = first != Clock::time_point{};
    r.logBytes = g_logBytes;
    r.logMs = r.ok ? ms(Clock::now() - first) : 0;
    r.finalStatus = p.GetStatus();
    r.rssKb = bench::residentKb();
    r.rssGrowthKb = baseline ? r.rssKb - rss0 : 0;
    const std::vector<uint64_t> c = subject->corruptions();
    for (size_t a = kit::Corrupter::BitFlips; a < c.size(); ++a) r.damaged += static_cast<long>(c[a]);
    r.closes = static_cast<long>(c[kit::Corrupter::Close]);
    p.StopStream();
    return r;
}

struct Run {
    size_t protocol = 0;
    double rate = 0;
    Result result;
    bool hung = false;
};

long logPerMinute(const Result& r) { return r.logMs > 0 ? static_cast<long>(r.logBytes * 60000LL / r.logMs) : r.logBytes; }

const char* verdict(const Entry& entry, const Run& run, const Run* clean) {
    const Result& r = run.result;
    if (run.hung) return "hung";
    if (!r.ok) return "never played";
    // The log's bound holds at every rate, the rest at 5 %.
    const bool log = logPerMinute(r) <= kLogPerMinute;
    if (run.rate != 0.05) return log ? "" : "log goal missed";
    const bool frames = clean && clean->result.frames > 0 && r.frames * 10 >= clean->result.frames * 9;
    const bool stall = r.maxStallMs <= 2000;
    const bool one = r.longestOneMs <= entry.idleMs + kIdleSlackMs;
    return frames && stall && one && log ? "goal met" : "goal missed";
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
        if (a == "--short") o.seconds = 5;
        else if (a == "--jobs") o.jobs = std::max(1, std::atoi(next("--jobs")));
        else if (a == "--only") o.only = next("--only");
        else if (a == "--seed") o.seed = std::strtoull(next("--seed"), nullptr, 10);
        else if (a == "--restart-ms") o.restartMs = std::atoi(next("--restart-ms"));
        else if (a == "--rate") o.extraRate = std::clamp(std::atof(next("--rate")), 0.0, 100.0) / 100;
        else if (!a.empty() && a[0] != '-') o.seconds = std::max(1, std::atoi(a.c_str()));
        else {
            std::fprintf(stderr, "usage: %s [seconds] [--short] [--jobs N] [--only NAME] [--seed S] [--restart-ms MS] [--rate PERCENT]\n", argv[0]);
            return 2;
        }
    }
    // The protocols' own diagnostic lines go to stdout and the log; the table to stderr.
    std::freopen("/dev/null", "w", stdout);
    if (!std::getenv("VOR_LOG")) vor::SetLogLevel(vor::LogLevel::Error);  // VOR_LOG=warning shows the classes' losses
    signal(SIGPIPE, SIG_IGN);

    const std::vector<Entry> protocols = entries();
    std::vector<Run> runs;
    std::vector<double> rates(std::begin(kRates), std::end(kRates));
    if (o.extraRate > 0) rates.push_back(o.extraRate);
    for (double rate : rates)  // one rate after the other: the clean runs first
        for (size_t i = 0; i < protocols.size(); ++i)
            if (o.only.empty() || protocols[i].name == o.only) {
                Run r;
                r.protocol = i;
                r.rate = rate;
                runs.push_back(r);
            }

    std::fprintf(stderr, "Robustness: %zu runs of %d s of stream, %d at a time, seed %llu\n", runs.size(), o.seconds, o.jobs,
                 static_cast<unsigned long long>(o.seed));
    std::vector<std::function<Result()>> jobs;
    for (const Run& r : runs) jobs.push_back([&o, &entry = protocols[r.protocol], rate = r.rate] { return runOne(entry, rate, o); });
    const auto done = kit::RunInChildren(jobs, static_cast<size_t>(o.jobs), std::chrono::seconds(o.seconds) + kStartLimit + 60s);
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].result = done[i].result;
        runs[i].hung = done[i].hung;
    }

    std::fprintf(stderr, "%-7s %5s %7s %7s %7s %9s %6s %11s %8s %9s %8s %10s  %s\n", "class", "rate", "frames", "/clean",
                 "foreign", "stall ms", "final", "1 idle ms", "restarts", "damaged", "RSS+ MB", "log KB/min", "");
    for (const Run& run : runs) {
        const Entry& proto = protocols[run.protocol];
        const Run* clean = nullptr;
        for (const Run& c : runs)
            if (c.protocol == run.protocol && c.rate == 0) clean = &c;
        const Result& r = run.result;
        char ratio[16] = "-";
        if (clean && clean->result.frames > 0)
            std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(r.frames) / static_cast<double>(clean->result.frames));
        char one[24];
        std::snprintf(one, sizeof one, "%ld%s", r.longestOneMs, r.longestOneMs > proto.idleMs + kIdleSlackMs ? "!" : "");
        char damage[24];
        std::snprintf(damage, sizeof damage, "%ld/%ld", r.damaged, r.closes);
        std::fprintf(stderr, "%-7s %4.0f%% %7ld %7s %7ld %9ld %6d %11s %8d %9s %8.1f %10.1f  %s\n", proto.name.c_str(),
                     run.rate * 100, r.frames, ratio, r.foreign, r.maxStallMs, r.finalStatus, one, r.restarts, damage,
                     static_cast<double>(r.rssGrowthKb) / 1024.0, static_cast<double>(logPerMinute(r)) / 1024.0,
                     verdict(proto, run, clean));
    }
    std::fprintf(stderr,
                 "frames: video frames delivered; foreign: frames that are no piece of the stream; stall: longest time\n"
                 "between frames while bytes kept coming; 1 idle: longest time in status 1 without a frame ('!' beyond\n"
                 "the class's idle limit); damaged: chunks damaged / of them closes; RSS+: from 3 s in to the end;\n"
                 "log: the lines the program writes (info and up) a minute, from the first frame on.\n");
    return 0;
}
