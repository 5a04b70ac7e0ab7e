// The program's real window (vZavikSuper) under X with 16 live 720p25 channels,
// each from its own fake DVRIP device on loopback, started on the live page as
// the user starts channels. Measured over a window of the run: the GUI thread's
// CPU for uploading and drawing the 16 tiles, and the latency from the fake's
// send of a frame's last byte to the tile hand-off and to the picture drawn,
// paired by frame number; then the time the page takes to stop all 16 players.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_live_window [seconds = 4]
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "BenchStream.h"
#include "LiveMeasure.h"
#include "LiveWindow.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORudero.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/QVSAppDelegate.h"
#include "host/Allocator.h"
#include "host/GuiThread.h"
#include "tests/fakes/DvripFake.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTiles = 16;

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// What one tile saw: pictures handed over by its player and drawn by the GUI thread.
struct Tile {
    std::mutex mutex;
    bench::LoopCounter loops;
    std::map<uint64_t, std::pair<int64_t, uint64_t>> handed;  // picture number -> frame, hand-off time
    std::vector<std::pair<uint64_t, uint64_t>> drawn;         // picture number, drawn time (GUI thread)
};

}  // namespace

int main(int argc, char** argv) {
    host::tuneAllocator();  // as the program does
    const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 4;
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    QTemporaryDir home;
    setenv("HOME", qPrintable(home.path()), 1);
    setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    QApplication app(argc, argv);
    host::installGuiThreadQueue();
    ConfigParamTool::setAppName("vZavikSuper");

    const std::string path = bench::benchFixture();
    const kit::Bytes annexB = bench::readFile(path);
    const bench::FrameIndex index(annexB);
    fakes::FakeOptions o;
    o.password = "pw";
    std::vector<std::unique_ptr<fakes::DvripFake>> devices;
    for (int i = 0; i < kTiles; ++i) {
        fakes::DvripFakeConfig cfg;
        cfg.streamPath = path;
        cfg.framesPerSecond = 25;
        cfg.loop = true;
        cfg.audio = false;
        cfg.channels = 1;
        devices.push_back(std::make_unique<fakes::DvripFake>(o, cfg));
    }

    QVSAppDelegate delegate;
    LiveViewController* live = bench::openLivePage(delegate, kTiles, out);
    if (!live) return 2;

    std::vector<std::unique_ptr<Tile>> tiles;
    std::map<const OpenDisplay*, int> tileIndex;
    for (int i = 0; i < kTiles; ++i) {
        tiles.push_back(std::make_unique<Tile>());
        OpenDisplay* d = live->displayManager()->displayAtChannel(i);
        tileIndex[d] = i;
        Tile* t = tiles.back().get();
        d->setDrawObserver([t](uint64_t picture) {
            const uint64_t now = bench::steadyNs(Clock::now());
            std::lock_guard<std::mutex> l(t->mutex);
            t->drawn.push_back({picture, now});
        });
    }
    if (!live->displayManager()->displayAtChannel(0)->isValid()) {
        std::fprintf(out, "no GL tiles (is there an X server?)\n");
        return 2;
    }
    live->setPlayerFactory([&](int type) {
        auto p = VORudero::create(type);
        VORudero* raw = p.get();
        p->setFrameObserver([&, raw](const VORudero::FrameHandOff& h) {
            const std::shared_ptr<OpenDisplay> d = raw->openDisplay();
            const auto it = tileIndex.find(d.get());
            const int at = index.find(h.payload, h.length);
            if (it == tileIndex.end() || at < 0) return;
            Tile& t = *tiles[it->second];
            std::lock_guard<std::mutex> l(t.mutex);
            // Only this player hands pictures to this tile: the count is this picture's number.
            t.handed[d->pictureCount()] = {t.loops.number(at, index.size()), h.handedNs};
        });
        return p;
    });
    for (int i = 0; i < kTiles; ++i) {
        live->displayManager()->changeSelectedToChannel(i);
        live->onStartChannel({{"kName", QString("Fake %1").arg(i)},
                              {"kAddress", "127.0.0.1"},
                              {"kPort", devices[i]->port()},
                              {"kUserName", "admin"},
                              {"kPassword", "pw"},
                              {"kMaxChannelNumber", 1},
                              {"kStreamType", 0},
                              {"kChannelNumber", 0}});
        live->waitForWorkers();
    }
    bench::spin(2500);  // logged in, decoding, past the first key frame

    const uint64_t window0 = bench::steadyNs(Clock::now());
    const double gui0 = threadCpu();
    size_t drawn0 = 0;
    for (auto& t : tiles) {
        std::lock_guard<std::mutex> l(t->mutex);
        drawn0 += t->drawn.size();
    }
    bench::spin(runSeconds * 1000);
    const double gui1 = threadCpu();
    const uint64_t window1 = bench::steadyNs(Clock::now());
    size_t drawn1 = 0, handed = 0;
    std::vector<double> toHand, toDrawn;
    for (int i = 0; i < kTiles; ++i) {
        const auto sentAt = devices[i]->videoCompleteTimes();
        Tile& t = *tiles[i];
        std::lock_guard<std::mutex> l(t.mutex);
        drawn1 += t.drawn.size();
        for (const auto& [picture, h] : t.handed) {
            const auto [frame, handedNs] = h;
            if (handedNs < window0 || handedNs > window1 || frame >= int64_t(sentAt.size())) continue;
            toHand.push_back((double(handedNs) - double(bench::steadyNs(sentAt[frame]))) / 1e6);
            ++handed;
        }
        for (const auto& [picture, drawnNs] : t.drawn) {
            if (drawnNs < window0 || drawnNs > window1) continue;
            const auto it = t.handed.find(picture);
            if (it == t.handed.end() || it->second.first >= int64_t(sentAt.size())) continue;
            toDrawn.push_back((double(drawnNs) - double(bench::steadyNs(sentAt[it->second.first]))) / 1e6);
        }
    }
    const size_t drawn = drawn1 - drawn0;

    const auto s0 = Clock::now();
    live->onStopDeviceLive({});
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();

    std::fprintf(out, "16 x 720p25 in the program's window, %d s: GUI thread %.1f%% busy, %.2f ms per picture drawn "
                      "(%zu drawn, %zu handed over)\n",
                 runSeconds, 100 * (gui1 - gui0) / ((window1 - window0) / 1e9),
                 drawn ? 1000 * (gui1 - gui0) / drawn : 0.0, drawn, handed);
    std::fprintf(out, "latency from send: to hand-off p50 %.1f ms, p99 %.1f ms; to drawn picture p50 %.1f ms, p99 %.1f ms\n",
                 bench::percentile(toHand, 0.5), bench::percentile(toHand, 0.99), bench::percentile(toDrawn, 0.5),
                 bench::percentile(toDrawn, 0.99));
    std::fprintf(out, "stopping all 16 players from the page: %.0f ms\n", stopMs);
    delegate.windowController()->close();
    bench::spin(100);
    return 0;
}
