// N live channels through the whole path: a fake DVRIP device per channel on
// loopback, the DVRIP protocol class, the frame list, the player's decode and
// YUYV conversion, and the hand-off to a tile (headless: the tile takes the
// picture by reference; drawing is measured by bench_live_window).
//
// CPU, twice, each against a reference that does the same decoding and
// conversion in this process over the same streams, in the same run:
// - unpaced: every device sends its next frame as soon as the path has handed
//   over all but one of those sent, so the path runs flat out, as does the
//   reference (one thread per channel, repeated: min and median). The ratio is
//   the path's own cost over the work it cannot avoid.
// - paced at 25 frames/s as devices send: the reference then decodes paced too,
//   one thread per channel, its caches as cold between frames as the path's.
// Latency (paced) runs from the fake's send of a frame's last byte to the tile
// hand-off, paired by frame number; the same split at the moment the player
// takes the frame from the list shows the queue and the decode apart.
//
//   bench_player_channels [seconds per run = 4] [reference repeats = 3] [only, e.g. 720p25/16]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchStream.h"
#include "LiveMeasure.h"
#include "host/Allocator.h"
#include "VORudero/FfmpegH264Decoder.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/DvripWire.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFps = 25;

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU seconds of this process's threads named fake-*: the devices, not the path.
double fakeThreadsCpu() {
    const long tick = sysconf(_SC_CLK_TCK);
    double total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm.rfind("fake-", 0) != 0) continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long utime = 0, stime = 0;
        std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        total += static_cast<double>(utime + stime) / tick;
    }
    closedir(dir);
    return total;
}

struct Reference {
    double minCpu = 0, medianCpu = 0;  // CPU seconds per stream second
};

// The player's decoder and conversion over every access unit of the stream,
// twice, unpaced, in one thread per channel at once.
Reference referenceDecode(const kit::Bytes& annexB, int channels, int repeats) {
    const auto units = fakes::dvrip::CutAccessUnits(annexB);
    constexpr int kPasses = 2;
    std::vector<double> runs;
    for (int r = 0; r < repeats; ++r) {
        std::vector<double> cpu(static_cast<size_t>(channels), 0);
        std::vector<std::thread> threads;
        for (int c = 0; c < channels; ++c) {
            threads.emplace_back([&, c] {
                std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
                std::vector<uint8_t> picture;
                const double t0 = threadCpu();
                for (int pass = 0; pass < kPasses; ++pass) {
                    for (const auto& u : units) {
                        int out = 0, w = 0, h = 0;
                        decoder->decode(reinterpret_cast<const char*>(annexB.data() + u.offset),
                                        static_cast<int>(u.length), picture, &out, &w, &h);
                    }
                }
                cpu[static_cast<size_t>(c)] = threadCpu() - t0;
            });
        }
        for (auto& t : threads) t.join();
        double total = 0;
        for (double c : cpu) total += c;
        runs.push_back(total / (channels * kPasses * (units.size() / kFps)));
    }
    return {*std::min_element(runs.begin(), runs.end()), bench::median(runs)};
}

// The same decoder and conversion paced as the devices send: one thread per
// channel, a frame every 40 ms, for as many channels as the path runs. Between
// frames its caches go cold and the core idles just as the path's do, which the
// unpaced loop never sees; the path over this is the cost of the path's own code.
double pacedReferenceDecode(const kit::Bytes& annexB, int channels, int runSeconds) {
    const auto units = fakes::dvrip::CutAccessUnits(annexB);
    std::vector<double> cpu(static_cast<size_t>(channels), 0), streamSeconds(static_cast<size_t>(channels), 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < channels; ++c) {
        threads.emplace_back([&, c] {
            std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
            std::vector<uint8_t> picture;
            const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / kFps));
            // Channels start spread over one period, as devices do.
            auto next = Clock::now() + period * c / channels;
            const auto end = next + std::chrono::seconds(runSeconds);
            const double t0 = threadCpu();
            size_t decoded = 0;
            for (size_t i = 0; Clock::now() < end; ++i) {
                std::this_thread::sleep_until(next);
                next += period;
                const auto& u = units[i % units.size()];
                int out = 0, w = 0, h = 0;
                decoder->decode(reinterpret_cast<const char*>(annexB.data() + u.offset), static_cast<int>(u.length),
                                picture, &out, &w, &h);
                ++decoded;
            }
            cpu[static_cast<size_t>(c)] = threadCpu() - t0;
            streamSeconds[static_cast<size_t>(c)] = decoded / kFps;
        });
    }
    for (auto& t : threads) t.join();
    double totalCpu = 0, totalSeconds = 0;
    for (int c = 0; c < channels; ++c) {
        totalCpu += cpu[static_cast<size_t>(c)];
        totalSeconds += streamSeconds[static_cast<size_t>(c)];
    }
    return totalSeconds > 0 ? totalCpu / totalSeconds : 0;
}

class Quiet : public VORuderoDelegate {
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}
};

// Holds an unpaced device's next frame while the path has more than one of
// its frames in hand. A frame that never comes out (none should) holds the
// device back 200 ms at most.
class Gate {
public:
    void beforeFrame() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait_for(l, std::chrono::milliseconds(200), [&] { return m_inFlight < kWindow || m_open; });
        ++m_inFlight;
    }
    void handed() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_inFlight > 0) --m_inFlight;
        }
        m_cv.notify_one();
    }
    void open() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    static constexpr int kWindow = 2;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_inFlight = 0;
    bool m_open = false;
};

struct HandOff {
    int64_t frame;
    uint64_t takenNs, handedNs;
};

struct Channel {
    std::mutex mutex;
    bench::LoopCounter loops;
    std::vector<HandOff> handed;
    long unknown = 0;  // pictures whose frame was not recognised
};

struct Result {
    double cpuPerStreamSecond = 0;
    double cpuMin = 0;
    double sendToHandP50 = 0, sendToHandP99 = 0;
    double sendToTakeP50 = 0, sendToTakeP99 = 0;
    double takeToHandP50 = 0, takeToHandP99 = 0;
    long sent = 0, handed = 0, unknown = 0;
    double residentMbPerChannel = 0;
    double stopAllMs = 0;
};

void startPlayer(VORudero& p, uint16_t port) {
#ifdef BENCH_OLD_PLAYER_API
    p.start({{"kAddress", "127.0.0.1"}, {"kPort", port}, {"kUserName", "admin"}, {"kPassword", "pw"},
             {"kChannelNumber", 0}},
            0);
#else
    DeviceEndpoint e;
    e.address = "127.0.0.1";
    e.port = port;
    e.user = "admin";
    e.password = "pw";
    e.playerType = PLAYER_HZXM;
    p.start(e);
#endif
}

// Paced: every figure, over one window. Unpaced: the CPU only, median and min of windowCount windows.
Result run(int channels, int runSeconds, const std::string& path, const bench::FrameIndex& index, bool paced,
           int windowCount = 1) {
    fakes::FakeOptions o;
    o.password = "pw";
    std::vector<std::unique_ptr<Gate>> gates;
    std::vector<std::unique_ptr<fakes::DvripFake>> devices;
    for (int i = 0; i < channels; ++i) {
        gates.push_back(std::make_unique<Gate>());
        fakes::DvripFakeConfig cfg;
        cfg.streamPath = path;
        cfg.framesPerSecond = paced ? kFps : 0;
        if (!paced) cfg.beforeFrame = [g = gates.back().get()] { g->beforeFrame(); };
        cfg.loop = true;
        cfg.audio = false;
        devices.push_back(std::make_unique<fakes::DvripFake>(o, cfg));
    }
    const long residentBefore = bench::residentKb();
    std::vector<std::shared_ptr<OpenDisplay>> tiles;
    std::vector<std::shared_ptr<VORudero>> players;
    std::vector<std::unique_ptr<Channel>> tracks;
    Quiet quiet;
    for (int i = 0; i < channels; ++i) {
        tracks.push_back(std::make_unique<Channel>());
        tiles.push_back(std::make_shared<OpenDisplay>());
        auto p = VORudero::create(PLAYER_HZXM);
        p->setOpenDisplay(tiles.back());
        p->setDelegate(&quiet);
        Channel* track = tracks.back().get();
        p->setFrameObserver([track, &index, gate = gates[i].get()](const VORudero::FrameHandOff& h) {
            gate->handed();
            const int at = index.find(h.payload, h.length);
            std::lock_guard<std::mutex> l(track->mutex);
            if (at < 0) {
                ++track->unknown;
                return;
            }
            track->handed.push_back({track->loops.number(at, index.size()), h.takenNs, h.handedNs});
        });
        players.push_back(p);
    }
    for (int i = 0; i < channels; ++i) startPlayer(*players[i], devices[i]->port());
    std::this_thread::sleep_for(std::chrono::seconds(2));  // logged in, decoding, past the first key frame

    auto handedSoFar = [&] {
        size_t n = 0;
        for (auto& t : tracks) {
            std::lock_guard<std::mutex> l(t->mutex);
            n += t->handed.size();
        }
        return n;
    };
    // CPU of the path (the fakes' threads left out) per second of stream handed over.
    uint64_t window0 = 0, window1 = 0;
    auto measure = [&] {
        const size_t handed0 = handedSoFar();
        window0 = bench::steadyNs(Clock::now());
        const double cpu0 = processCpu() - fakeThreadsCpu();
        std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
        const double cpu1 = processCpu() - fakeThreadsCpu();
        window1 = bench::steadyNs(Clock::now());
        const size_t handed1 = handedSoFar();
        return (cpu1 - cpu0) / std::max(1.0, (handed1 - handed0) / kFps);
    };

    Result r;
    if (!paced) {
        std::vector<double> windows;
        for (int w = 0; w < windowCount; ++w) windows.push_back(measure());
        r.cpuPerStreamSecond = bench::median(windows);
        r.cpuMin = *std::min_element(windows.begin(), windows.end());
        for (auto& g : gates) g->open();
        for (auto& p : players) p->stop();  // before the tracks their observers write to go
        return r;
    }
    r.cpuPerStreamSecond = measure();
    const long residentDuring = bench::residentKb();

    // Frames lost: every frame sent against every frame handed over, once the
    // last ones have arrived.
    for (auto& d : devices) d->pauseStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    r.residentMbPerChannel = (residentDuring - residentBefore) / 1024.0 / channels;
    std::vector<double> sendToHand, sendToTake, takeToHand;
    for (int i = 0; i < channels; ++i) {
        const auto sentAt = devices[i]->videoCompleteTimes();
        r.sent += static_cast<long>(sentAt.size());
        std::lock_guard<std::mutex> l(tracks[i]->mutex);
        r.unknown += tracks[i]->unknown;
        std::set<int64_t> distinct;
        for (const HandOff& h : tracks[i]->handed) {
            if (h.frame < 0 || h.frame >= static_cast<int64_t>(sentAt.size())) continue;
            distinct.insert(h.frame);
            if (h.handedNs < window0 || h.handedNs > window1) continue;
            const uint64_t sent = bench::steadyNs(sentAt[h.frame]);
            sendToHand.push_back((double(h.handedNs) - double(sent)) / 1e6);
            sendToTake.push_back((double(h.takenNs) - double(sent)) / 1e6);
            takeToHand.push_back((double(h.handedNs) - double(h.takenNs)) / 1e6);
        }
        r.handed += static_cast<long>(distinct.size());
    }
    r.sendToHandP50 = bench::percentile(sendToHand, 0.5);
    r.sendToHandP99 = bench::percentile(sendToHand, 0.99);
    r.sendToTakeP50 = bench::percentile(sendToTake, 0.5);
    r.sendToTakeP99 = bench::percentile(sendToTake, 0.99);
    r.takeToHandP50 = bench::percentile(takeToHand, 0.5);
    r.takeToHandP99 = bench::percentile(takeToHand, 0.99);

    // Time to stop every player while all of them play, side by side as the
    // live page stops them.
    for (auto& d : devices) d->resumeStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto s0 = Clock::now();
    std::vector<std::thread> stops;
    for (auto& p : players) stops.emplace_back([p] { p->stop(); });
    for (auto& t : stops) t.join();
    r.stopAllMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    host::tuneAllocator();  // as the program does
    const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 4;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string only = argc > 3 ? argv[3] : "";  // one stream and channel count, for a profiler
    // The results go to the terminal; the protocol's and the player's own lines do not.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);

    struct Stream {
        const char* label;
        const char* file;
        std::vector<int> channels;
    };
    const Stream streams[] = {{"720p25", "h264-720p25.h264", {1, 16}}, {"1080p25", "h264-1080p25.h264", {16, 32}}};
    std::fprintf(out,
                 "%d s per run. CPU seconds per stream second. unpaced: the path with every device sending flat out\n"
                 "(one frame waiting at most), over the same decoder and YUYV conversion unpaced in one thread per\n"
                 "channel (%d runs each: median, min). paced: the path at 25 frames/s over the same work paced alike.\n"
                 "Latency (paced) in ms from the fake's send of a frame's last byte, paired by frame number;\n"
                 "lost = frames sent - frames handed over.\n",
                 runSeconds, repeats);
    int bad = 0;
    for (const Stream& s : streams) {
        const std::string path = bench::fixturePath(s.file);
        if (!bench::exists(path)) {
            std::fprintf(out, "%s: missing %s (bench/run makes it)\n", s.label, path.c_str());
            continue;
        }
        auto chosen = [&](int channels) {
            return only.empty() || only == std::string(s.label) + "/" + std::to_string(channels);
        };
        if (std::none_of(s.channels.begin(), s.channels.end(), chosen)) continue;
        const kit::Bytes annexB = bench::readFile(path);
        const bench::FrameIndex index(annexB);
        std::fprintf(out, "\n%s\n%-3s %-30s %-22s %16s %16s %16s %6s %6s %4s %6s %8s\n", s.label, "ch",
                     "unpaced: path  ref med/min  ratio", "paced: path  ref ratio", "send>hand p50/99", "send>take p50/99",
                     "take>hand p50/99", "sent", "handed", "lost", "MiB/ch", "stop all");
        for (int channels : s.channels) {
            if (!chosen(channels)) continue;
            const Result r = run(channels, runSeconds, path, index, true);
            const double paced = pacedReferenceDecode(annexB, channels, runSeconds);
            const Result flat = run(channels, runSeconds, path, index, false, repeats);
            const Reference ref = referenceDecode(annexB, channels, repeats);
            std::fprintf(out,
                         "%-3d %6.4f %6.4f/%6.4f %4.2f/%4.2f %6.4f %6.4f %4.2f %7.1f/%7.1f  %7.1f/%7.1f  %7.1f/%7.1f  %6ld "
                         "%6ld %4ld %6.1f %5.0f ms\n",
                         channels, flat.cpuPerStreamSecond, ref.medianCpu, ref.minCpu,
                         flat.cpuPerStreamSecond / ref.medianCpu, flat.cpuMin / ref.minCpu,
                         r.cpuPerStreamSecond, paced, paced > 0 ? r.cpuPerStreamSecond / paced : 0, r.sendToHandP50,
                         r.sendToHandP99, r.sendToTakeP50, r.sendToTakeP99, r.takeToHandP50, r.takeToHandP99, r.sent,
                         r.handed, r.sent - r.handed, r.residentMbPerChannel, r.stopAllMs);
            if (r.unknown) std::fprintf(out, "    (%ld pictures not matched to a frame)\n", r.unknown);
            std::fflush(out);
            if (r.sent != r.handed) ++bad;
        }
    }
    return bad ? 1 : 0;
}
