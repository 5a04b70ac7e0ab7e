// N live channels of a 720p25 stream through the whole path: a fake DVRIP device
// per channel on loopback, the DVRIP protocol class, the frame list, the player's
// decode and conversion, and the hand-off to a tile (headless: the tile copies the
// picture into its staging buffer; the GL upload is measured by bench_tile_upload).
// The reference is `ffmpeg -threads 1` decoding the same stream alone, in the same run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchStream.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/DvripWire.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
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
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        unsigned long utime = 0, stime = 0;
        std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        total += static_cast<double>(utime + stime) / tick;
    }
    closedir(dir);
    return total;
}

// CPU seconds that `ffmpeg -threads 1` needs to decode the stream alone.
double ffmpegDecodeCpu(const std::string& path) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const std::string cmd = "ffmpeg -v error -threads 1 -i '" + path + "' -f null - >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed\n");
    getrusage(RUSAGE_CHILDREN, &after);
    return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
}

class Quiet : public VORuderoDelegate {
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedRecord&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedRecord&, int, int) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedRecord&, int) override {}
};

struct Result {
    double cpuPerChannelSecond = 0;
    double p50ms = 0, p99ms = 0;
    long sent = 0, shown = 0;
};

Result run(int channels, int runSeconds, const std::string& path) {
    fakes::FakeOptions o;
    o.password = "pw";
    std::vector<std::unique_ptr<fakes::DvripFake>> devices;
    std::vector<std::shared_ptr<OpenDisplay>> tiles;
    std::vector<std::shared_ptr<VORudero>> players;
    Quiet quiet;
    std::mutex latMutex;
    std::vector<double> latencies;
    for (int i = 0; i < channels; ++i) {
        fakes::DvripFakeConfig cfg;
        cfg.streamPath = path;
        cfg.framesPerSecond = 25;
        cfg.loop = true;
        cfg.audio = false;
        devices.push_back(std::make_unique<fakes::DvripFake>(o, cfg));
        tiles.push_back(std::make_shared<OpenDisplay>());
        auto p = VORudero::create(PLAYER_HZXM);
        p->setOpenDisplay(tiles.back());
        p->setDelegate(&quiet);
        p->setFrameObserver([&](uint64_t taken, uint64_t handed) {
            std::lock_guard<std::mutex> l(latMutex);
            latencies.push_back((handed - taken) / 1e6);
        });
        players.push_back(p);
    }
    for (int i = 0; i < channels; ++i)
        players[i]->start({{"kAddress", "127.0.0.1"}, {"kPort", devices[i]->port()}, {"kUserName", "admin"},
                           {"kPassword", "pw"}, {"kChannelNumber", 0}},
                          0);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // logged in, decoding, past the first key frame
    {
        std::lock_guard<std::mutex> l(latMutex);
        latencies.clear();
    }
    const double cpu0 = processCpu() - fakeThreadsCpu();
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    for (auto& d : devices) d->pauseStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frames arrive and are shown
    const double cpu1 = processCpu() - fakeThreadsCpu();
    uint64_t shown1 = 0, sent1 = 0;
    for (auto& t : tiles) shown1 += t->pictureCount();
    for (auto& d : devices) sent1 += d->videoUnitsSent();
    for (auto& p : players) p->stop();

    Result r;
    r.cpuPerChannelSecond = (cpu1 - cpu0) / (channels * (runSeconds + 0.5));
    // Every frame sent since the start, against every picture shown.
    r.sent = static_cast<long>(sent1);
    r.shown = static_cast<long>(shown1);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        r.p50ms = latencies[latencies.size() / 2];
        r.p99ms = latencies[latencies.size() * 99 / 100];
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string path = bench::benchFixture();
    // The results go to the terminal; the protocol's and the player's own lines do not.
    FILE* out = fdopen(dup(STDERR_FILENO), "w");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);

    // Stream seconds of the fixture at 25 frames per second.
    size_t frames = 0;
    bench::mediaStream(bench::readFile(path), &frames);
    const double streamSeconds = frames / 25.0;
    const double reference = ffmpegDecodeCpu(path) / streamSeconds;

    std::fprintf(out, "720p25, %d s per run; reference: ffmpeg -threads 1 decoding alone, %.4f CPU s per stream s\n",
                 runSeconds, reference);
    std::fprintf(out, "%-9s %14s %8s %15s %15s %8s %8s %7s\n", "channels", "CPU s/ch-s", "ratio", "p50 hand-off",
                 "p99 hand-off", "sent", "shown", "dropped");
    int bad = 0;
    for (int channels : {1, 4, 16}) {
        const Result r = run(channels, runSeconds, path);
        std::fprintf(out, "%-9d %14.4f %7.2fx %12.2f ms %12.2f ms %8ld %8ld %7ld\n", channels, r.cpuPerChannelSecond,
                     r.cpuPerChannelSecond / reference, r.p50ms, r.p99ms, r.sent, r.shown, r.sent - r.shown);
        std::fflush(out);
        if (r.sent != r.shown) ++bad;
    }
    return bad ? 1 : 0;
}
