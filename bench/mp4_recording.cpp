// Local recording on the live path: 16 channels of a 720p25 stream (a fake DVRIP
// device per channel on loopback, protocol class, frame list, decode, tile hand-off)
// with 4 of them recording to MP4 files, against the same 16 channels with none
// recording, in the same run and alternated (a, b, a, b ...). Reported: CPU per
// channel-second of each, their ratio (the recording's cost), pictures sent and
// shown, bytes written, and whether every file reads back whole with ffmpeg.
//
//   bench_mp4_recording [seconds per run = 4] [pairs of runs = 2]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/OpenDisplay.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/DvripFake.h"

namespace {

constexpr int kChannels = 16;
constexpr int kRecording = 4;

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
        unsigned long utime = 0, stime = 0;
        std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        total += static_cast<double>(utime + stime) / tick;
    }
    closedir(dir);
    return total;
}

// True when ffmpeg decodes the whole file without a message.
bool readsBackWhole(const std::string& path) {
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[256];
    const bool quiet = std::fread(buf, 1, sizeof buf, p) == 0;
    return pclose(p) == 0 && quiet;
}

class Quiet : public VORuderoDelegate {
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}
};

struct Result {
    double cpuPerChannelSecond = 0;
    long sent = 0, shown = 0;
    double megabytes = 0;
    int files = 0, whole = 0;
};

Result run(int recording, int runSeconds, const std::string& stream, const std::string& folder) {
    fakes::FakeOptions o;
    o.password = "pw";
    std::vector<std::unique_ptr<fakes::DvripFake>> devices;
    std::vector<std::shared_ptr<OpenDisplay>> tiles;
    std::vector<std::shared_ptr<VORudero>> players;
    Quiet quiet;
    for (int i = 0; i < kChannels; ++i) {
        fakes::DvripFakeConfig cfg;
        cfg.streamPath = stream;
        cfg.framesPerSecond = 25;
        cfg.loop = true;
        cfg.audio = false;
        devices.push_back(std::make_unique<fakes::DvripFake>(o, cfg));
        tiles.push_back(std::make_shared<OpenDisplay>());
        auto p = VORudero::create(PLAYER_HZXM);
        p->setOpenDisplay(tiles.back());
        p->setDelegate(&quiet);
        p->setMaxRecordTime(3600);
        players.push_back(p);
    }
    for (int i = 0; i < kChannels; ++i) {
        DeviceEndpoint e;
        e.address = "127.0.0.1";
        e.port = devices[i]->port();
        e.user = "admin";
        e.password = "pw";
        e.playerType = PLAYER_HZXM;
        players[i]->start(e);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // logged in, decoding, past the first key frame
    for (int i = 0; i < recording; ++i) players[i]->startRecordToPath(folder + "/" + std::to_string(i));
    const double cpu0 = processCpu() - fakeThreadsCpu();
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    for (auto& d : devices) d->pauseStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frames arrive and are shown
    const double cpu1 = processCpu() - fakeThreadsCpu();
    uint64_t shown1 = 0, sent1 = 0;
    for (auto& t : tiles) shown1 += t->pictureCount();
    for (auto& d : devices) sent1 += d->videoUnitsSent();

    Result r;
    for (int i = 0; i < recording; ++i)
        if (auto path = players[i]->stopRecordToPath()) {
            ++r.files;
            std::error_code ec;
            r.megabytes += static_cast<double>(std::filesystem::file_size(*path, ec)) / 1e6;
            r.whole += readsBackWhole(*path);
        }
    for (auto& p : players) p->stop();
    r.cpuPerChannelSecond = (cpu1 - cpu0) / (kChannels * (runSeconds + 0.5));
    // Every frame sent since the start, against every picture shown.
    r.sent = static_cast<long>(sent1);
    r.shown = static_cast<long>(shown1);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 4;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::string stream = std::string(VOR_FIXTURE_DIR) + "/generated/h264-720p25.h264";
    if (!std::filesystem::exists(stream)) {
        std::fprintf(stderr, "missing %s: run tests/fixtures/make-fixtures.sh --bench\n", stream.c_str());
        return 2;
    }
    char tmpl[] = "/tmp/bench-mp4-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const std::string folder = tmpl;
    // The results go to the terminal; the protocol's and the player's own lines do not.
    FILE* out = fdopen(dup(STDERR_FILENO), "w");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);

    std::fprintf(out, "720p25, %d channels, %d s per run, %d pairs; reference: the same channels with none recording\n",
                 kChannels, runSeconds, pairs);
    std::fprintf(out, "%-12s %12s %8s %8s %8s %8s %10s %12s\n", "recording", "CPU s/ch-s", "vs none", "sent", "shown",
                 "dropped", "MB written", "files whole");
    int bad = 0;
    std::vector<double> none, some;
    for (int pair = 0; pair < pairs; ++pair) {
        for (int recording : {0, kRecording}) {
            const Result r = run(recording, runSeconds, stream, folder + "/run" + std::to_string(pair));
            (recording ? some : none).push_back(r.cpuPerChannelSecond);
            const double ratio = recording && !none.empty() ? r.cpuPerChannelSecond / none.back() : 1.0;
            char label[32];
            std::snprintf(label, sizeof label, "%d of %d", recording, kChannels);
            std::fprintf(out, "%-12s %12.4f %7.3fx %8ld %8ld %8ld %10.1f %8d/%d\n", label, r.cpuPerChannelSecond, ratio,
                         r.sent, r.shown, r.sent - r.shown, r.megabytes, r.whole, r.files);
            std::fflush(out);
            if (r.whole != r.files || r.files != recording) ++bad;
        }
    }
    std::sort(none.begin(), none.end());
    std::sort(some.begin(), some.end());
    std::fprintf(out, "median CPU s/ch-s: none %.4f, %d of %d recording %.4f, ratio %.3fx\n", none[none.size() / 2],
                 kRecording, kChannels, some[some.size() / 2], some[some.size() / 2] / none[none.size() / 2]);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return bad ? 1 : 0;
}
